/*
 * Table-driven checks of the patch paths code. The first test reads and validates the [Download]
 * values of a descriptor. The second builds every local path and URL the engine uses from one
 * install folder and one base URL. The third feeds relative paths and over-long inputs that must
 * be refused, and checks that a refused builder leaves its output string as it was. Each case
 * carries its own name or input, so a failing expectation names the row that broke.
 */
#include "launcher_web/patch/patch_paths.h"

#include <gtest/gtest.h>

#include <functional>

namespace patch {
namespace {

// Parses the text as an INI document with an empty name; the table loop asserts on the reference
// before using it, so a parse failure shows as a failed row.
IniRef Descriptor(const std::string& text) {
  return IniRef(IniDocument::Create("", text.data(), text.size()));
}

TEST(DescriptorValuesTest, ReadsAndValidates) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    bool root_absolute;
    bool db_absolute;
  };
  const Case kCases[] = {
      {"relative", "[Download]\nVersion=3\nDL root=patch\nDB file=db/server.db.cab\n", true, false, false},
      {"absolute upper case", "[Download]\nVersion=3\nDL root=HTTP://cdn/p\nDB file=http://cdn/db\n", true, true, true},
      {"secure scheme is absolute", "[Download]\nVersion=3\nDL root=https://cdn/p\nDB file=x\n", true, true, false},
      {"lower-case key names", "[download]\nversion=3\ndl root=p\ndb file=d\n", true, false, false},
      {"zero version", "[Download]\nVersion=0\nDL root=p\nDB file=d\n", false, false, false},
      {"no root", "[Download]\nVersion=3\nDB file=d\n", false, false, false},
      {"no db file", "[Download]\nVersion=3\nDL root=p\n", false, false, false},
      {"http prefix too short", "[Download]\nVersion=3\nDL root=http:/x\nDB file=d\n", true, false, false},
  };
  for (const Case& c : kCases) {
    IniRef doc = Descriptor(c.text);
    ASSERT_TRUE(doc) << c.name;
    DescriptorValues values;
    // The absolute flags are checked for refused rows too, so a refused descriptor must leave both
    // flags false.
    EXPECT_EQ(ReadDescriptorValues(*doc, &values), c.valid) << c.name;
    EXPECT_EQ(values.dl_root_absolute, c.root_absolute) << c.name;
    EXPECT_EQ(values.db_file_absolute, c.db_absolute) << c.name;
  }
  // Optional keys: a negative Retry is kept as it is, and Wait is stored in wait_ms unchanged (250
  // stays 250).
  IniRef doc = Descriptor("[Download]\nVersion=5\nDL root=p\nDB file=d\nRetry=-1\nWait=250\n");
  DescriptorValues values;
  ASSERT_TRUE(ReadDescriptorValues(*doc, &values));
  EXPECT_EQ(values.version, 5);
  EXPECT_EQ(values.retry, -1);
  EXPECT_EQ(values.wait_ms, 250);
}

// Neither the folder nor the base URL ends in a slash; every expected value shows the builders put
// exactly one '/' between parts.
TEST(PatchPathsTest, Builders) {
  PatchPaths paths("/games/orna", "http://patch.example/orna");
  DescriptorValues relative;
  relative.dl_root = "pkg";
  relative.db_file = "db/server.db.cab";
  DescriptorValues absolute;
  absolute.dl_root = "http://cdn.example/pkg";
  absolute.dl_root_absolute = true;
  absolute.db_file = "http://cdn.example/server.db.cab";
  absolute.db_file_absolute = true;
  // The release's own DB file looks absolute, so the rows below can show that ReleaseCatalogueUrl
  // ignores its form.
  ReleaseValues release;
  release.base_version = 7;
  release.dl_root = "up8";
  release.db_file = "http://elsewhere/update.db.cab";

  struct Case {
    const char* name;
    std::function<bool(std::string*)> build;
    const char* expected;
  };
  // Worked names: FullPackageName(12, 3) gives 12-3.cab, DeltaPackageName(12, 1, 3) gives
  // 12-1-3.cab, and the release variants start with 00-, as in 00-4-7-8.cab. The local file row
  // turns backslashes into slashes. After a 404 the version becomes a folder between root and name
  // (pkg/3/12-1-3.cab). With an absolute main root, the release package URL is the release's DL
  // root joined to the name with nothing in front, here up8/00-4-8.cab.
  const std::vector<Case> kCases = {
      {"local file", [&](std::string* o) { return paths.LocalFile("Binaries\\ORNA.exe", o); },
       "/games/orna/Binaries/ORNA.exe"},
      {"descriptor url", [&](std::string* o) { return paths.DescriptorUrl(o); },
       "http://patch.example/orna/version.ini"},
      {"local descriptor", [&](std::string* o) { return paths.LocalDescriptor(o); },
       "/games/orna/version.ini"},
      {"install db", [&](std::string* o) { return paths.InstallDatabase(o); }, "/games/orna/local.db"},
      {"check db", [&](std::string* o) { return paths.CheckDatabase(o); }, "/games/orna/check.db"},
      {"patch folder", [&](std::string* o) { return paths.PatchFolder(o); }, "/games/orna/$Patch"},
      {"catalogue", [&](std::string* o) { return paths.Catalogue(o); }, "/games/orna/$Patch/server.db"},
      {"compressed catalogue", [&](std::string* o) { return paths.CompressedCatalogue(o); },
       "/games/orna/$Patch/server.db.cab"},
      {"catalogue url, relative", [&](std::string* o) { return paths.CatalogueUrl(relative, o); },
       "http://patch.example/orna/db/server.db.cab"},
      {"catalogue url, absolute", [&](std::string* o) { return paths.CatalogueUrl(absolute, o); },
       "http://cdn.example/server.db.cab"},
      {"package folder", [&](std::string* o) { return paths.PackageFolder(o); },
       "/games/orna/$Patch/patch"},
      {"package path", [&](std::string* o) { return paths.PackagePath(FullPackageName(12, 3), o); },
       "/games/orna/$Patch/patch/12-3.cab"},
      {"full package url, relative",
       [&](std::string* o) { return paths.PackageUrl(relative, FullPackageName(12, 3), o); },
       "http://patch.example/orna/pkg/12-3.cab"},
      {"delta package url, absolute",
       [&](std::string* o) { return paths.PackageUrl(absolute, DeltaPackageName(12, 1, 3), o); },
       "http://cdn.example/pkg/12-1-3.cab"},
      {"404 url, relative",
       [&](std::string* o) { return paths.PackageUrlAfter404(relative, 3, DeltaPackageName(12, 1, 3), o); },
       "http://patch.example/orna/pkg/3/12-1-3.cab"},
      {"404 url, absolute",
       [&](std::string* o) { return paths.PackageUrlAfter404(absolute, 3, FullPackageName(12, 3), o); },
       "http://cdn.example/pkg/3/12-3.cab"},
      {"temporary output",
       [&](std::string* o) { return TemporaryOutput("/games/orna/$Patch/patch/12-3.cab", o); },
       "/games/orna/$Patch/patch/12-3.cab.tmp"},
      {"release folder", [&](std::string* o) { return paths.ReleaseFolder(7, o); }, "/games/orna/$Update_7"},
      {"release catalogue", [&](std::string* o) { return paths.ReleaseCatalogue(7, o); },
       "/games/orna/$Update_7/update.db"},
      {"compressed release catalogue", [&](std::string* o) { return paths.CompressedReleaseCatalogue(7, o); },
       "/games/orna/$Update_7/update.db.cab"},
      {"release package path",
       [&](std::string* o) { return paths.ReleasePackagePath(7, ReleaseDeltaPackageName(4, 7, 8), o); },
       "/games/orna/$Update_7/00-4-7-8.cab"},
      // The release catalogue follows the main root's form, whatever its own "DB file" looks like.
      {"release catalogue url, main root relative",
       [&](std::string* o) { return paths.ReleaseCatalogueUrl(release, false, o); },
       "http://patch.example/orna/http://elsewhere/update.db.cab"},
      {"release catalogue url, main root absolute",
       [&](std::string* o) { return paths.ReleaseCatalogueUrl(release, true, o); },
       "http://elsewhere/update.db.cab"},
      {"release package url, relative",
       [&](std::string* o) { return paths.ReleasePackageUrl(release, false, ReleaseFullPackageName(4, 8), o); },
       "http://patch.example/orna/up8/00-4-8.cab"},
      {"release package url, absolute",
       [&](std::string* o) { return paths.ReleasePackageUrl(release, true, ReleaseFullPackageName(4, 8), o); },
       "up8/00-4-8.cab"},
  };
  // Each builder must report success and produce exactly the expected string.
  for (const Case& c : kCases) {
    std::string out;
    EXPECT_TRUE(c.build(&out)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(PatchPathsTest, RefusedPaths) {
  PatchPaths paths("/games/orna", "http://patch.example/orna");
  struct Case {
    std::string relative;
  };
  // Refused inputs: an absolute POSIX path, parent steps with either separator, a drive letter, an
  // embedded NUL (the three units a, NUL, b), an empty path, and 250 units that become 262 once
  // joined to the 12-unit folder prefix.
  const Case kCases[] = {
      {"/etc/passwd"},         {"..\\..\\etc\\passwd"}, {"data/../../x"},
      {"C:\\Windows\\x.dll"},  {std::string("a\0b", 3)}, {""},
      {std::string(250, 'x')},  // too long once joined
  };
  for (const Case& c : kCases) {
    // Pre-filled, so a builder that writes before refusing is caught.
    std::string out = "untouched";
    EXPECT_FALSE(paths.LocalFile(c.relative, &out)) << c.relative;
    EXPECT_EQ(out, "untouched") << c.relative;
  }
  std::string out;
  EXPECT_TRUE(paths.LocalFile(std::string(247, 'x'), &out));  // 12 + 247 = 259 units
  // A null output pointer is refused as well.
  EXPECT_FALSE(paths.LocalFile("x", nullptr));
  // URLs are limited to 1023 units.
  PatchPaths long_base("/g", "http://h/" + std::string(1010, 'u'));
  // The base is 9 + 1010 = 1019 units; appending /version.ini (12 units) makes 1031, over the
  // limit.
  EXPECT_FALSE(long_base.DescriptorUrl(&out));
  PatchPaths deep(std::string(255, 'd'), "http://h");
  // A 255-unit folder joined with /$Patch/server.db.cab (21 units) comes to 276, beyond the 259
  // accepted above.
  EXPECT_FALSE(deep.CompressedCatalogue(&out));
}

}  // namespace
}  // namespace patch
