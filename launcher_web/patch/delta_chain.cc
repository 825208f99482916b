/*
 * Finds the cheapest chain of deltas from node 0 to node n by working backwards from n. Edge sizes
 * go into an (n+1)-square matrix. Each node then receives its best cost to n, its step count and
 * its successor, and the successor links from node 0 are walked into the returned list.
 */
#include "launcher_web/patch/delta_chain.h"

#include <cstddef>

namespace patch {

std::vector<DeltaEdge> CheapestDeltaChain(int n, const std::vector<DeltaEdge>& edges, int32_t full_size) {
  if (n <= 0) return {};
  const size_t width = static_cast<size_t>(n) + 1;
  std::vector<int32_t> weight(width * width, 0);  // weight[m * width + i] for the edge m -> i
  for (const DeltaEdge& e : edges) {
    // Only forward edges within 0..n with a positive size are stored. A later duplicate of the
    // same pair overwrites the earlier size.
    if (e.from >= 0 && e.to <= n && e.from < e.to && e.size > 0) {
      weight[static_cast<size_t>(e.from) * width + static_cast<size_t>(e.to)] = e.size;
    }
  }
  std::vector<bool> has(width, false);
  std::vector<int32_t> cost(width, 0);
  std::vector<int> steps(width, 0), next(width, -1);
  has[static_cast<size_t>(n)] = true;
  // Nodes are settled from n downward, so node i already holds its final cost when it relaxes its
  // predecessors m < i. On a full tie the first setter, the higher i, stays.
  for (int i = n; i >= 1; --i) {
    if (!has[static_cast<size_t>(i)]) continue;
    for (int m = i - 1; m >= 0; --m) {
      int32_t w = weight[static_cast<size_t>(m) * width + static_cast<size_t>(i)];
      if (w <= 0) continue;
      auto candidate = static_cast<int32_t>(static_cast<uint32_t>(w) +
                                            static_cast<uint32_t>(cost[static_cast<size_t>(i)]));
      int candidate_steps = steps[static_cast<size_t>(i)] + 1;
      size_t mm = static_cast<size_t>(m);
      // Example with n=2 and edges 0→1=5, 1→2=5, 0→2=10: node 0 first gets cost 10 via 2 in one
      // step. The two-step path through 1 also costs 10, so it does not replace it.
      if (!has[mm] || candidate < cost[mm] || (candidate == cost[mm] && candidate_steps < steps[mm])) {
        has[mm] = true;
        cost[mm] = candidate;
        steps[mm] = candidate_steps;
        next[mm] = i;
      }
    }
  }
  std::vector<DeltaEdge> chain;
  // With n of 0, next[0] stays -1, so the chain is empty. It is also empty when the chain costs
  // full_size or more.
  if (!has[0] || next[0] < 0 || cost[0] >= full_size) return chain;
  for (int m = 0; m != n; m = next[static_cast<size_t>(m)]) {
    int i = next[static_cast<size_t>(m)];
    chain.push_back({m, i, weight[static_cast<size_t>(m) * width + static_cast<size_t>(i)]});
  }
  return chain;
}

}  // namespace patch
