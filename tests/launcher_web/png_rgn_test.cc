// PngRgn on PNG files written by libpng's own encoder, and on forged headers.
#include "launcher_web/png_rgn.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

using platform::ShapeRect;

struct Image {
  int width = 0, height = 0;
  int bit_depth = 1;
  int colour_type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<std::string> rows;  // one character per pixel: '0'/'1' (or any digit for depth 8)
};

void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

std::string Encode(const Image& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.colour_type,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  }
  png_write_info(png, info);
  int channels = image.colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  std::vector<std::vector<png_byte>> packed;
  for (const std::string& row : image.rows) {
    std::vector<png_byte> bytes(static_cast<size_t>(image.width * channels * image.bit_depth + 7) / 8, 0);
    for (int x = 0; x < image.width; ++x) {
      int v = row[static_cast<size_t>(x)] - '0';
      if (image.bit_depth == 1) {
        bytes[static_cast<size_t>(x / 8)] |= static_cast<png_byte>(v << (7 - x % 8));
      } else {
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

// A PNG signature and an IHDR chunk with a correct checksum, claiming any size, and nothing else.
std::string ForgedHeader(uint32_t width, uint32_t height) {
  auto be32 = [](std::string* s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  std::string chunk = "IHDR";
  be32(&chunk, width);
  be32(&chunk, height);
  chunk += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, no interlacing
  std::string out = "\x89PNG\r\n\x1a\n";
  be32(&out, 13);
  out += chunk;
  be32(&out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  return out;
}

std::vector<ShapeRect> Rects(const std::string& png, bool* has_region) {
  PngRgn region(png.data(), png.size());
  *has_region = region.HasRegion();
  return region.rects();
}

TEST(PngRgnTest, RunsOfOpaquePixelsBecomeRectangles) {
  const png_color kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0};
  struct Case {
    const char* name;
    Image image;
    bool has_region;
    std::vector<ShapeRect> rects;
  };
  const Case kCases[] = {
      {"grey 0110", {4, 1, 1, PNG_COLOR_TYPE_GRAY, false, {}, {"0110"}}, true, {{1, 0, 2, 1}}},
      {"run to the row's end", {4, 1, 1, PNG_COLOR_TYPE_GRAY, false, {}, {"1011"}}, true,
       {{0, 0, 1, 1}, {2, 0, 2, 1}}},
      {"across byte boundaries, two rows", {11, 2, 1, PNG_COLOR_TYPE_GRAY, false, {}, {"00000011110", "11111111111"}},
       true, {{6, 0, 4, 1}, {0, 1, 11, 1}}},
      {"all transparent", {3, 2, 1, PNG_COLOR_TYPE_GRAY, false, {}, {"000", "000"}}, true, {}},
      {"palette black first", {4, 1, 1, PNG_COLOR_TYPE_PALETTE, false, {kBlack, kWhite}, {"0110"}}, true,
       {{1, 0, 2, 1}}},
      {"palette black second", {4, 1, 1, PNG_COLOR_TYPE_PALETTE, false, {kWhite, kBlack}, {"0110"}}, true,
       {{0, 0, 1, 1}, {3, 0, 1, 1}}},
      {"palette without black", {4, 1, 1, PNG_COLOR_TYPE_PALETTE, false, {kWhite, kRed}, {"0110"}}, false, {}},
      {"palette of one entry", {4, 1, 1, PNG_COLOR_TYPE_PALETTE, false, {kBlack}, {"0000"}}, false, {}},
      {"24-bit", {4, 1, 8, PNG_COLOR_TYPE_RGB, false, {}, {"0110"}}, false, {}},
      {"8-bit grey", {4, 1, 8, PNG_COLOR_TYPE_GRAY, false, {}, {"0110"}}, false, {}},
      {"interlaced", {4, 1, 1, PNG_COLOR_TYPE_GRAY, true, {}, {"0110"}}, false, {}},
  };
  for (const Case& c : kCases) {
    std::string png = Encode(c.image);
    ASSERT_FALSE(png.empty()) << c.name;
    bool has_region = false;
    EXPECT_EQ(Rects(png, &has_region), c.rects) << c.name;
    EXPECT_EQ(has_region, c.has_region) << c.name;
  }
}

TEST(PngRgnTest, BrokenAndHostileDataGiveNoRegion) {
  std::string good = Encode({4, 2, 1, PNG_COLOR_TYPE_GRAY, false, {}, {"0110", "1111"}});
  struct Case {
    const char* name;
    std::string data;
  };
  std::string bad_crc = good;
  bad_crc[30] ^= 0x40;  // inside IHDR
  const Case kCases[] = {
      {"empty", ""},
      {"seven bytes of signature", good.substr(0, 7)},
      {"signature only", good.substr(0, 8)},
      {"not a PNG", "GIF89a" + std::string(40, 'x')},
      {"cut in the image data", good.substr(0, good.size() - 20)},
      {"header checksum wrong", bad_crc},
      // The pixel cap refuses these from the header alone, before a row is read or allocated.
      {"100000 x 100000", ForgedHeader(100000, 100000)},
      {"16384 x 16384 (over the pixel cap)", ForgedHeader(16384, 16384)},
      {"20000 x 1 (over the side cap)", ForgedHeader(20000, 1)},
  };
  for (const Case& c : kCases) {
    PngRgn region(c.data.data(), c.data.size());
    EXPECT_FALSE(region.HasRegion()) << c.name;
    EXPECT_TRUE(region.rects().empty()) << c.name;
  }
  PngRgn null_data(nullptr, 100);
  EXPECT_FALSE(null_data.HasRegion());
  bool has_region = false;
  EXPECT_EQ(Rects(good, &has_region).size(), 2u);
  EXPECT_TRUE(has_region);
}

}  // namespace
}  // namespace launcher
