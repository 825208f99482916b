// The cheapest-chain search of the patch planner and the property bits it reads. Pure functions,
// any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace patch {

// A file's content group: the top byte of its property as a signed number.
inline int32_t ContentGroup(int32_t property) {
  return static_cast<int8_t>(static_cast<uint32_t>(property) >> 24);
}
// Flag 1 in the low byte: never patched by delta, local size not compared.
inline bool NeverDelta(int32_t property) { return (property & 0xFF) == 1; }

// One delta of the cheapest-chain search: node indexes (version - source) and its size.
struct DeltaEdge {
  int from;
  int to;
  int32_t size;
};

// The cheapest chain of deltas from node 0 to node n: on equal cost fewer steps win, and on a
// full tie the entry through the higher version made first stays. Edges of 0 or less are
// ignored; costs are 32-bit sums. Empty when there is no chain or it is not cheaper than full.
std::vector<DeltaEdge> CheapestDeltaChain(int n, const std::vector<DeltaEdge>& edges, int32_t full_size);

}  // namespace patch
