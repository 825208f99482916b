#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* AllocateLargeBlock(size_t bytes) {
  if (bytes < kHugePage) return std::malloc(bytes == 0 ? 1 : bytes);
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, bytes) != 0) return nullptr;
  // Only advice: without huge pages (switched off, or none free) the block is still good.
  madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

void FreeLargeBlock(void* block) { std::free(block); }

}  // namespace platform
