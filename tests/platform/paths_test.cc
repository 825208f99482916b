/*
 * Tests the path helpers. Containment and JoinUnder refuse empty, absolute, drive-letter, climbing
 * and NUL-holding paths. Joining reads backslashes as separators, and the absolute and parent
 * helpers are checked on a few paths.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PathsTest, ContainmentRefusesEverythingThatLeavesTheFolder) {
  struct Case {
    std::string path;
    bool contained;
  };
  const Case kCases[] = {
      {"Binaries\\ORNA.exe", true},
      {"data/maps/a.pak", true},
      {"$config/x", true},
      {"./a", true},
      {"a..b/c", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\etc\\passwd", false},
      {"C:\\Windows\\x.dll", false},
      {"c:x", false},
      {"..", false},
      {"../x", false},
      {"a/../../x", false},
      {"a\\..\\..\\x", false},
      {"a/..", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsContainedRelativePath(c.path), c.contained) << c.path;
    std::string out = "untouched";
    EXPECT_EQ(JoinUnder("/games/orna", c.path, &out), c.contained) << c.path;
    // A refused join must leave the output string as it was.
    if (!c.contained) {
      EXPECT_EQ(out, "untouched") << c.path;
    }
  }
}

TEST(PathsTest, JoinReadsBackslashAsSeparator) {
  EXPECT_EQ(JoinPath("/games/orna", "Binaries\\ORNA.exe"), "/games/orna/Binaries/ORNA.exe");
  // A trailing slash on the base does not double the separator.
  EXPECT_EQ(JoinPath("/games/orna/", "a"), "/games/orna/a");
  EXPECT_EQ(JoinPath("", "a\\b"), "a/b");
}

TEST(PathsTest, AbsoluteAndParent) {
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_TRUE(IsAbsolutePath("D:\\x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_EQ(MakeAbsolute("/a/./b//c/"), "/a/b/c");
  EXPECT_EQ(MakeAbsolute("."), CurrentDirectory() == "/" ? "/" : MakeAbsolute(CurrentDirectory()));
  EXPECT_EQ(ParentFolder("/opt/orna/ornalaunch"), "/opt/orna");
  // A name directly under the root has "/" as its parent, and a bare name has an empty one.
  EXPECT_EQ(ParentFolder("/ornalaunch"), "/");
  EXPECT_EQ(ParentFolder("ornalaunch"), "");
}

}  // namespace
}  // namespace platform
