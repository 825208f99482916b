// The engine's codes: the page's category and code of each state, and the reserved keys.
#include <gtest/gtest.h>

#include "launcher_web/patch/patcher_api.h"

namespace patch {
namespace {

TEST(StatusMappingTest, Table) {
  struct Case {
    int state, a, b, code, category;
  };
  const Case kCases[] = {
      {6, 404, 0, 640400, 14},  {6, 0, -3, 600003, 11},  {6, 503, 0, 650300, 15},
      {6, 200, -1, 620001, 1},  {6, 0, -2, 600002, 12},  {6, 0, -4, 600004, 5},
      {6, 0, -5, 600005, 7},    {6, 0, -6, 600006, 3},   {6, 0, -7, 600007, 13},
      {6, 200, -33, 620033, -1}, {6, 500, 0, 650000, 0},
      {7, 8, 0, 700008, 8},     {7, 2, 0, 700002, 0},    {7, 9, 0, 700009, 0},
      {8, 9, 0, 800009, 9},     {8, 8, 0, 800008, 0},    {8, 1, 0, 800001, 1},
      {9, 8, 0, 900008, 10},    {9, 4, 0, 900004, 4},
      {13, 10, 778, 1300010, 7}, {13, 10, 522, 1300010, 6}, {12, 1, 8, 1200001, 7},
      {12, 1, 266, 1200001, 6}, {12, 1, 5, 1200001, 0},
      {14, 0, 0, 1400000, 0},   {17, 0, 0, 1700000, 0},  {0, 0, 0, 0, 0},
  };
  // Every row's code is the state times 100000 plus a, except state 6, where a times 100 and the
  // negated b are added instead: (6, 404, 0) gives 640400 and (6, 200, -1) gives 620001. Both
  // outputs start at 99, so a mapping that skips writing either fails the row.
  for (const Case& c : kCases) {
    int category = 99, code = 99;
    // The rows for states 12 and 13 show that b can change the category while leaving the code
    // alone.
    MapStatus(c.state, c.a, c.b, &category, &code);
    EXPECT_EQ(code, c.code) << c.state << "/" << c.a << "/" << c.b;
    EXPECT_EQ(category, c.category) << c.state << "/" << c.a << "/" << c.b;
  }
}

TEST(ReservedSettingTest, OnlyTheEnginesKeys) {
  EXPECT_TRUE(IsReservedSetting("version"));
  EXPECT_TRUE(IsReservedSetting("check"));
  // Matching is case-sensitive ("Version" is not reserved), and an empty key is not reserved.
  for (const char* key : {"file_group", "use_bg_download", "Version", ""}) {
    EXPECT_FALSE(IsReservedSetting(key)) << key;
  }
}

}  // namespace
}  // namespace patch
