// Path rules of the launcher on Linux. The separator is "/"; a backslash in a relative path that
// comes from the catalogue, the descriptor, the page or the string table is read as a separator.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Limits kept from the Windows build, counted in UTF-16 code units including the terminator.
inline constexpr size_t kMaxPath = 260;
inline constexpr size_t kMaxUrl = 1024;

// Backslashes become "/".
std::string ToSlashes(std::string_view path);

// "/x", "\x" and drive-letter forms ("C:", "C:\x") are absolute.
bool IsAbsolutePath(std::string_view path);

// True for a relative path that names something inside its folder: not empty, not absolute, no
// drive letter, no ".." element (with "\" read as a separator) and no NUL.
bool IsContainedRelativePath(std::string_view path);

// folder + "/" + path with backslashes read as separators. No containment check: for paths the
// launcher made itself.
std::string JoinPath(std::string_view folder, std::string_view path);

// Like JoinPath, but refuses (returns false, *out untouched) a path that is not contained.
bool JoinUnder(std::string_view folder, std::string_view path, std::string* out);

// The path made absolute against the current directory, with "." elements and doubled
// separators removed. ".." elements are kept as they are.
std::string MakeAbsolute(std::string_view path);

// Everything before the last "/" ("" when there is none; "/" for a file in the root).
std::string ParentFolder(std::string_view path);

// The running executable's full path (empty when it cannot be read).
std::string ExecutablePath();
// The current directory (empty when it cannot be read).
std::string CurrentDirectory();
bool SetCurrentDirectory(const std::string& folder);

}  // namespace platform
