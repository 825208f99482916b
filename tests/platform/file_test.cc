#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace platform {
namespace {

using testing_support::TempDir;

// The batch look must answer for every path exactly what a look at the whole path answers:
// files, folders, missing names, names under a file, links, and the spellings that a lookup by
// name inside the folder would answer differently.
TEST(FileInfoTest, TheBatchAnswersAsOneLookAtEachPathDoes) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.Write("a/one.bin", "1");
  dir.Write("a/two.bin", "22");
  dir.Write("a/b/three.bin", "333");
  dir.Write("top.bin", "4444");
  ASSERT_EQ(::symlink((root + "/a/two.bin").c_str(), (root + "/a/link.bin").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a/b").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/a/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/shut").c_str(), 0755), 0);
  dir.Write("shut/inside.bin", "5");
  ASSERT_EQ(::chmod((root + "/shut").c_str(), 0), 0);

  const std::vector<std::string> names = {
      "a/one.bin", "a/b/three.bin", "a/two.bin",  // one folder's files met apart
      "a/missing.bin", "gone/x.bin", "gone/y.bin", "top.bin/x", "a/b", "a/link.bin", "linked/three.bin",
      "a/dangling", "a/.", "a/..", "a/", "a//one.bin", "a/./one.bin", "top.bin", "shut/inside.bin",
  };
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(root + "/" + name);
  std::string with_nul = root + "/a/one.bin";
  with_nul.push_back('\0');
  paths.push_back(with_nul + "x");
  paths.push_back("relative-name");
  paths.push_back("");
  paths.push_back("/");

  std::vector<FileInfo> batch(paths.size());
  GetFileInfos(paths, 0, paths.size(), &batch);
  for (size_t i = 0; i < paths.size(); ++i) {
    const FileInfo one = GetFileInfo(paths[i]);
    EXPECT_EQ(batch[i].exists, one.exists) << paths[i];
    EXPECT_EQ(batch[i].is_directory, one.is_directory) << paths[i];
    EXPECT_EQ(batch[i].size, one.size) << paths[i];
    EXPECT_EQ(batch[i].error, one.error) << paths[i];
  }
  EXPECT_EQ(batch[0].size, 1) << "a/one.bin";
  EXPECT_EQ(batch[8].size, 2) << "a/link.bin";
  EXPECT_EQ(batch[9].size, 3) << "linked/three.bin";
  EXPECT_EQ(batch[4].error, ENOENT) << "gone/x.bin";
  EXPECT_EQ(batch[6].error, ENOTDIR) << "top.bin/x";
  ::chmod((root + "/shut").c_str(), 0755);

  // Only the range asked for is written.
  std::vector<FileInfo> part(paths.size());
  part[0].size = part[3].size = -7;
  GetFileInfos(paths, 1, 3, &part);
  EXPECT_EQ(part[0].size, -7);
  EXPECT_EQ(part[3].size, -7);
  EXPECT_TRUE(part[1].exists && part[2].exists);
  GetFileInfos(paths, 2, 2, &part);
}

}  // namespace
}  // namespace platform
