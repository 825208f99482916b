// File helpers shared by the patch engine.
#pragma once

#include <cstdint>
#include <string>

namespace transfer {

// Copies source with only A-Z lowered. False when an argument is missing.
bool LowerCasePath(const std::string* source, std::string* destination);
// The size of a file smaller than 2 GiB; -1 otherwise or when it cannot be read.
int64_t GetSmallFileSize(const std::string& path);
// True when the file is gone (or was never there); a folder is deleted as a whole tree.
bool DeletePath(const std::string& path);
// True when the empty folder is removed or does not exist.
bool RemoveFolder(const std::string& path);
// Looks for what a relative path (separators "/" or "\\") names under folder when the disk may
// spell its letters A-Z in another case: every entry equal to a component with A-Z folded is
// tried (the exact name first), depth first. True with *found (relative, "/"-separated, as spelt
// on the disk) when there is one.
bool FindCaseVariant(const std::string& folder, const std::string& relative, std::string* found);
// True when the folder and everything in it are gone. Links are removed, never followed; entry
// names are used as the disk gives them.
bool DeleteFolderTree(const std::string& folder);

}  // namespace transfer
