// Large working tables that are read at random (an LZMA encoder's match finder): asked of the
// kernel in 2 MiB pages where it allows them (transparent huge pages on request), so that random
// reads across tens of MiB miss the address translation cache far less often. Any thread.
#pragma once

#include <cstddef>

namespace platform {

// A block of at least `bytes` (not zeroed), aligned to 2 MiB from 2 MiB on; nullptr when there is
// not enough memory. Released with FreeLargeBlock only.
void* AllocateLargeBlock(size_t bytes);
// Releases a block of AllocateLargeBlock; nullptr is ignored.
void FreeLargeBlock(void* block);

}  // namespace platform
