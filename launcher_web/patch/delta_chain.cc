#include "launcher_web/patch/delta_chain.h"

#include <map>

namespace patch {

std::vector<DeltaEdge> CheapestDeltaChain(int n, const std::vector<DeltaEdge>& edges, int32_t full_size) {
  if (n <= 0) return {};
  // Versions may be numbered by build or by date, so the span n can be huge while only a few
  // versions occur: the search works over the nodes that edges touch, never over the span.
  // incoming[i][m] is the edge m -> i (a later listed duplicate replaces an earlier one).
  std::map<int, std::map<int, int32_t>> incoming;
  for (const DeltaEdge& e : edges) {
    if (e.from >= 0 && e.to <= n && e.from < e.to && e.size > 0) incoming[e.to][e.from] = e.size;
  }
  struct Node {
    bool has = false;
    int32_t cost = 0;
    int steps = 0;
    int next = -1;
  };
  std::map<int, Node> nodes;
  nodes[n].has = true;
  // From the target backwards: a node's entry is final once every higher node was looked at.
  // Higher nodes are visited first, and within one the lower sources first in descending order,
  // so that on a full tie the entry made first (through the higher version) stays.
  for (auto in = incoming.rbegin(); in != incoming.rend(); ++in) {
    const int i = in->first;
    auto at = nodes.find(i);
    if (at == nodes.end() || !at->second.has) continue;
    const Node target = at->second;
    for (auto edge = in->second.rbegin(); edge != in->second.rend(); ++edge) {
      auto candidate = static_cast<int32_t>(static_cast<uint32_t>(edge->second) +
                                            static_cast<uint32_t>(target.cost));
      int candidate_steps = target.steps + 1;
      Node& m = nodes[edge->first];
      if (!m.has || candidate < m.cost || (candidate == m.cost && candidate_steps < m.steps)) {
        m = {true, candidate, candidate_steps, i};
      }
    }
  }
  std::vector<DeltaEdge> chain;
  auto start = nodes.find(0);
  if (start == nodes.end() || !start->second.has || start->second.next < 0 || start->second.cost >= full_size) {
    return chain;
  }
  for (int m = 0; m != n; m = nodes[m].next) {
    int i = nodes[m].next;
    chain.push_back({m, i, incoming[i][m]});
  }
  return chain;
}

}  // namespace patch
