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

// The dense search over the whole version span, as a reference for small spans.
std::vector<DeltaEdge> DenseReference(int n, const std::vector<DeltaEdge>& edges, int32_t full_size) {
  const size_t width = static_cast<size_t>(n) + 1;
  std::vector<int32_t> weight(width * width, 0);
  for (const DeltaEdge& e : edges) {
    if (e.from >= 0 && e.to <= n && e.from < e.to && e.size > 0) weight[e.from * width + e.to] = e.size;
  }
  std::vector<bool> has(width, false);
  std::vector<int32_t> cost(width, 0);
  std::vector<int> steps(width, 0), next(width, -1);
  has[n] = true;
  for (int i = n; i >= 1; --i) {
    if (!has[i]) continue;
    for (int m = i - 1; m >= 0; --m) {
      int32_t w = weight[m * width + i];
      if (w <= 0) continue;
      int32_t candidate = static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(cost[i]));
      if (!has[m] || candidate < cost[m] || (candidate == cost[m] && steps[i] + 1 < steps[m])) {
        has[m] = true;
        cost[m] = candidate;
        steps[m] = steps[i] + 1;
        next[m] = i;
      }
    }
  }
  std::vector<DeltaEdge> chain;
  if (!has[0] || next[0] < 0 || cost[0] >= full_size) return chain;
  for (int m = 0; m != n; m = next[m]) chain.push_back({m, next[m], weight[m * width + next[m]]});
  return chain;
}

TEST(CheapestChainTest, SameChoicesAsTheDenseSearch) {
  uint32_t seed = 7;
  auto next = [&](uint32_t bound) { return ((seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFF) % bound; };
  for (int round = 0; round < 2000; ++round) {
    int n = 1 + static_cast<int>(next(12));
    std::vector<DeltaEdge> edges;
    int count = static_cast<int>(next(20));
    for (int k = 0; k < count; ++k) {
      int from = static_cast<int>(next(static_cast<uint32_t>(n + 1)));
      int to = static_cast<int>(next(static_cast<uint32_t>(n + 2)));
      edges.push_back({from, to, static_cast<int32_t>(next(8)) - 1});  // small sizes: many ties
    }
    int32_t full = static_cast<int32_t>(next(40));
    auto got = CheapestDeltaChain(n, edges, full);
    auto want = DenseReference(n, edges, full);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].from, want[k].from) << "round " << round;
      EXPECT_EQ(got[k].to, want[k].to) << "round " << round;
      EXPECT_EQ(got[k].size, want[k].size) << "round " << round;
    }
  }
}

TEST(CheapestChainTest, VersionsNumberedByBuildOrDate) {
  // Spans of millions or billions of versions with a handful of deltas: a matrix over the span
  // would need terabytes.
  const int kDate = 20261216 - 20250101;
  const int kBuild = 2000000000;
  auto chain = CheapestDeltaChain(kDate, {{0, 20261201 - 20250101, 30}, {20261201 - 20250101, kDate, 20}, {0, kDate, 60}}, 100);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].to, kDate);
  chain = CheapestDeltaChain(kBuild, {{0, 1000, 5}, {1000, kBuild, 5}, {0, kBuild, 10}}, 100);
  ASSERT_EQ(chain.size(), 1u);  // equal cost: fewer steps
  EXPECT_EQ(chain[0].size, 10);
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
