// Small PNG files written by libpng's own encoder, for the window shape tests.
#pragma once

#include <png.h>

#include <string>
#include <vector>

namespace testing_support {

// Encode reads the first width characters of each row, so every row needs at least width
// characters, and rows.size() should equal height.
struct Image {
  int width = 0, height = 0;
  int bit_depth = 1;
  int colour_type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<std::string> rows;  // one character per pixel: '0'/'1' (or any digit for depth 8)
};

// libpng's write callback: the io pointer given to png_set_write_fn is the output string, so each
// encoded chunk is appended to it.
inline void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

inline std::string Encode(const Image& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here; the structs are freed and an empty string
  // returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &out, AppendPng, nullptr);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.colour_type,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  }
  png_write_info(png, info);
  // Only RGB gets three channels; gray and palette images use one.
  int channels = image.colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  std::vector<std::vector<png_byte>> packed;
  for (const std::string& row : image.rows) {
    // Bits are rounded up to whole bytes: width 10 at depth 1 gives (10 + 7) / 8 = 2 bytes.
    std::vector<png_byte> bytes(static_cast<size_t>(image.width * channels * image.bit_depth + 7) / 8, 0);
    for (int x = 0; x < image.width; ++x) {
      int v = row[static_cast<size_t>(x)] - '0';
      if (image.bit_depth == 1) {
        // Depth 1 packs pixels from the most significant bit: x = 10 sets bit 7 - 2 = 5 of byte 1.
        bytes[static_cast<size_t>(x / 8)] |= static_cast<png_byte>(v << (7 - x % 8));
      } else {
        // Other depths write one byte per channel, v * 255, so '1' becomes 255 and '0' becomes 0.
        for (int c = 0; c < channels; ++c) bytes[static_cast<size_t>(x * channels + c)] = static_cast<png_byte>(v * 255);
      }
    }
    packed.push_back(bytes);
  }
  std::vector<png_bytep> pointers;
  for (auto& row : packed) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace testing_support
