/*
 * Builds a window shape from PNG bytes held in memory. The constructor sets up libpng with a
 * reader over the buffer and silent error handlers. Decode checks the header and turns each row's
 * runs of non-transparent pixels into rectangles one pixel high. A libpng error jumps back into
 * Decode, which returns false, and the constructor then leaves no region.
 */
#include "launcher_web/png_rgn.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace launcher {
namespace {

// A cursor over the caller's buffer; offset never passes length.
struct Reader {
  const uint8_t* data;
  size_t length;
  size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // Comparing with the remaining bytes, not offset + count, cannot overflow, because offset stays
  // at most length.
  if (count > reader->length - reader->offset) png_error(png, "truncated");
  std::memcpy(out, reader->data + reader->offset, count);
  reader->offset += count;
}

// Broken images are an expected outcome (no region), not something to print.
void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

// Walks the rows into *rects. False on any decoding error (libpng jumps back here).
bool Decode(png_structp png, png_infop info, std::vector<platform::ShapeRect>* rects,
            std::vector<uint8_t>* row) {
  // setjmp returns nonzero when an error handler jumps back. rects may then hold the rows read so
  // far, but the constructor discards them.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
  if (bit_depth != 1 || interlace != PNG_INTERLACE_NONE) return false;
  if (colour_type != PNG_COLOR_TYPE_GRAY && colour_type != PNG_COLOR_TYPE_PALETTE) return false;
  // The product is taken in 64 bits so it cannot wrap. For example, 16384 x 16384 is 268435456
  // pixels, which is above kMaxPixels (67108864), so the image is refused.
  if (width > PngRgn::kMaxSide || height > PngRgn::kMaxSide ||
      static_cast<uint64_t>(width) * height > PngRgn::kMaxPixels) {
    return false;
  }
  // For greyscale, bit value 0 is transparent. For a palette, the index of the black entry is
  // transparent, with palette[0] checked first.
  int transparent = 0;
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != PNG_INFO_PLTE || entries != 2) return false;
    auto black = [](const png_color& c) { return c.red == 0 && c.green == 0 && c.blue == 0; };
    if (black(palette[0])) {
      transparent = 0;
    } else if (black(palette[1])) {
      transparent = 1;
    } else {
      return false;
    }
  }
  row->resize(png_get_rowbytes(png, info));
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row->data(), nullptr);
    long run_start = -1;
    for (png_uint_32 x = 0; x < width; ++x) {
      // Pixel x sits in byte x/8, most significant bit first. For example, x = 10 reads byte 1
      // shifted right by 5.
      int bit = ((*row)[x >> 3] >> (7 - (x & 7))) & 1;
      if (bit != transparent) {
        if (run_start < 0) run_start = static_cast<long>(x);
      } else if (run_start >= 0) {
        rects->push_back({static_cast<int>(run_start), static_cast<int>(y),
                          static_cast<int>(x - run_start), 1});
        run_start = -1;
      }
    }
    // Closes a run that reaches the right edge. For width 8, transparent 0 and bits 00111111, the
    // run starts at x=2 and gives {2, y, 6, 1}.
    if (run_start >= 0) {
      rects->push_back({static_cast<int>(run_start), static_cast<int>(y),
                        static_cast<int>(width - run_start), 1});
    }
  }
  return true;
}

}  // namespace

PngRgn::PngRgn(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // length <= 7 refuses anything shorter than the 8-byte signature that png_sig_cmp reads.
  if (bytes == nullptr || length <= 7 || png_sig_cmp(bytes, 0, 8) != 0) return;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietError, QuietWarning);
  if (png == nullptr) return;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return;
  }
  // libpng's own limits as a second guard (also for ancillary chunks).
  png_set_user_limits(png, kMaxSide, kMaxSide);
  // Caps any single chunk allocation at 8 MiB.
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  Reader reader{bytes, length, 0};
  png_set_read_fn(png, &reader, ReadFromMemory);
  std::vector<platform::ShapeRect> rects;
  std::vector<uint8_t> row;
  bool ok = Decode(png, info, &rects, &row);
  // The libpng structs are freed on both outcomes before has_region_ is set.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return;
  has_region_ = true;
  rects_ = std::move(rects);
}

}  // namespace launcher
