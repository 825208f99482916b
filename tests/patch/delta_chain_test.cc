// The cheapest-chain search of the planner, on its own.
#include "launcher_web/patch/delta_chain.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace patch {
namespace {

TEST(CheapestChainTest, Choices) {
  struct Case {
    const char* name;
    int n;
    std::vector<DeltaEdge> edges;
    int32_t full;
    std::vector<std::pair<int, int>> chain;  // empty: the full file
  };
  const Case kCases[] = {
      {"direct only", 1, {{0, 1, 10}}, 100, {{0, 1}}},
      {"two steps cheaper", 2, {{0, 2, 50}, {0, 1, 10}, {1, 2, 10}}, 100, {{0, 1}, {1, 2}}},
      {"equal totals: fewer steps", 2, {{0, 2, 20}, {0, 1, 10}, {1, 2, 10}}, 100, {{0, 2}}},
      {"chain as large as the full file", 2, {{0, 1, 50}, {1, 2, 50}}, 100, {}},
      {"no edge from the start", 3, {{1, 3, 5}, {2, 3, 5}}, 100, {}},
      {"zero and negative sizes ignored", 2, {{0, 2, 0}, {0, 1, -5}, {0, 1, 4}, {1, 2, 4}}, 100, {{0, 1}, {1, 2}}},
      {"full tie keeps the higher version", 3, {{0, 1, 5}, {1, 3, 5}, {0, 2, 5}, {2, 3, 5}}, 100, {{0, 2}, {2, 3}}},
      {"long chain", 4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {0, 4, 5}}, 100, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
  };
  for (const Case& c : kCases) {
    std::vector<DeltaEdge> chain = CheapestDeltaChain(c.n, c.edges, c.full);
    std::vector<std::pair<int, int>> got;
    for (const auto& e : chain) got.emplace_back(e.from, e.to);
    EXPECT_EQ(got, c.chain) << c.name;
  }
}

TEST(ContentGroupTest, TopByteIsSigned) {
  struct Case {
    const char* name;
    int32_t property;
    int32_t group;
    bool never_delta;
  };
  const Case kCases[] = {
      {"plain", 0x00000000, 0, false},
      {"group 1", 0x01000000, 1, false},
      {"group -1", static_cast<int32_t>(0xFF000000u), -1, false},
      {"flag 1 in the low byte", 0x02000001, 2, true},
      {"other low bits", 0x00000102, 0, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ContentGroup(c.property), c.group) << c.name;
    EXPECT_EQ(NeverDelta(c.property), c.never_delta) << c.name;
  }
}

}  // namespace
}  // namespace patch
