// PngRgn: the shape of the launcher window, read from a 1-bit PNG. Pixels of the transparent
// value are cut away; every run of other pixels in a row becomes one rectangle, and the window
// shape is the union of the rectangles. Portable code: the desktop adapter turns the rectangles
// into its own region type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host.h"

namespace launcher {

class PngRgn {
 public:
  // Images above this many pixels (or wider or higher than kMaxSide) are refused from their
  // header, before any row is decoded: a window shape never needs more, and a forged header
  // must not make the launcher allocate or walk gigapixels.
  static constexpr uint32_t kMaxSide = 16384;
  static constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

  // Decodes the PNG bytes (not kept). No region when the data is shorter than 8 bytes, lacks the
  // PNG signature, is not of bit depth 1 greyscale or 2-entry palette without interlacing, has
  // no black palette entry, is too large, or is broken.
  PngRgn(const void* data, size_t length);
  PngRgn(const PngRgn&) = delete;
  PngRgn& operator=(const PngRgn&) = delete;

  bool HasRegion() const { return has_region_; }
  // The rectangles, row by row, left to right; empty without a region (or for an image with no
  // opaque pixel, which is a region of nothing).
  const std::vector<platform::ShapeRect>& rects() const { return rects_; }

 private:
  bool has_region_ = false;
  std::vector<platform::ShapeRect> rects_;
};

}  // namespace launcher
