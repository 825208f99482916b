// PngRgn on arbitrary bytes: the shape image is downloaded, so it is outside input.
#include <cstddef>
#include <cstdint>

#include "launcher_web/png_rgn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  launcher::PngRgn region(data, size);
  // Every rectangle lies inside the limits the header was allowed to claim.
  for (const auto& r : region.rects()) {
    if (r.x < 0 || r.width <= 0 || r.height != 1 || r.x + r.width > static_cast<int>(launcher::PngRgn::kMaxSide)) {
      __builtin_trap();
    }
  }
  return 0;
}
