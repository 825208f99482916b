// PngRgn on PNG files written by libpng's own encoder, and on forged headers.
#include "launcher_web/png_rgn.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "support/png_writer.h"

#include <string>
#include <vector>

namespace launcher {
namespace {

using platform::ShapeRect;
using testing_support::Encode;
using testing_support::Image;

// A PNG signature and an IHDR chunk with a correct checksum, claiming any size, and nothing else.
std::string ForgedHeader(uint32_t width, uint32_t height) {
  // Appends v most significant byte first, as PNG stores every integer; for example 13 becomes the
  // bytes 00 00 00 0D.
  auto be32 = [](std::string* s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  // The CRC covers the chunk type and body but not the length, so both go into chunk first and the
  // length is written straight to out.
  std::string chunk = "IHDR";
  be32(&chunk, width);
  be32(&chunk, height);
  // The five bytes follow IHDR's order of bit depth, colour type, compression method, filter
  // method and interlace method, with compression and filter set to 0.
  chunk += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, no interlacing
  std::string out = "\x89PNG\r\n\x1a\n";
  // 13 is the IHDR body length: 4 bytes of width, 4 of height and the 5 one-byte fields.
  be32(&out, 13);
  out += chunk;
  // zlib's crc32 seeded with 0 is the CRC that PNG uses, so the header passes a checksum test and
  // only size limits can turn it away.
  be32(&out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  return out;
}

// Decodes png once and hands back both outcomes; the return type is a value, so the rectangles
// outlive region.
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
  // Black pixels are left out and each run of other pixels in a row becomes one rectangle, read as
  // x, y, width and height; in "00000011110" the ones fill columns 6 to 9, giving {6, 0, 4, 1}.
  // Only 1-bit, non-interlaced greyscale or palette images give a region, a palette without black
  // or with a single entry is refused, and an all-black image is a region with no rectangles.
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
    // ASSERT returns from the whole test, so a failed encoding skips the remaining cases too.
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
  // Signature 8 + length 4 + type 4 + body 13 puts IHDR's CRC at bytes 29 to 32, so byte 30 is a
  // CRC byte and the stored checksum no longer matches.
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
  // Even with a claimed size of 100, a null pointer gives no region.
  PngRgn null_data(nullptr, 100);
  EXPECT_FALSE(null_data.HasRegion());
  bool has_region = false;
  // The untouched image still decodes, rows "0110" and "1111" giving {1, 0, 2, 1} and {0, 1, 4,
  // 1}, so the failures above come from the damage alone.
  EXPECT_EQ(Rects(good, &has_region).size(), 2u);
  EXPECT_TRUE(has_region);
}

}  // namespace
}  // namespace launcher
