#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay_internal.h"
#include "tests/support/png_fixture.h"

using qnet_overlay::DecodedTile;
using qnet_overlay::DecodeTile;

namespace {

std::string SolidPng(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  PngFixture f;
  f.width = width;
  f.height = height;
  f.colour = 2;
  f.samples.reserve(size_t(width) * height * 3);
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    f.samples.push_back(r);
    f.samples.push_back(g);
    f.samples.push_back(b);
  }
  std::vector<uint8_t> bytes = PngFixture_Build(f);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(TileDecode, ASolidPictureDecodesToOpaqueRgba) {
  DecodedTile tile;
  ASSERT_TRUE(DecodeTile(SolidPng(64, 64, 0x8F, 0xCC, 0x42), tile));
  EXPECT_EQ(tile.width, 64);
  EXPECT_EQ(tile.height, 64);
  ASSERT_EQ(tile.rgba.size(), 64u * 64 * 4);
  for (size_t i = 0; i < tile.rgba.size(); i += 4) {
    ASSERT_EQ(tile.rgba[i], 0x8F);
    ASSERT_EQ(tile.rgba[i + 1], 0xCC);
    ASSERT_EQ(tile.rgba[i + 2], 0x42);
    ASSERT_EQ(tile.rgba[i + 3], 0xFF);
  }
}

TEST(TileDecode, RefusedPictures) {
  const std::string small = SolidPng(2, 2, 1, 2, 3);
  std::string padded = small;
  padded.resize(qnet_overlay::kMaxTileBytes + 1, '\0');  // decodable, but too many bytes
  std::string at_cap = small;
  at_cap.resize(qnet_overlay::kMaxTileBytes, '\0');
  // A JPEG Huffman table of 16 x 17 = 272 codes: the decoder's table holds 256.
  std::string big_table = "\xFF\xD8\xFF\xC4";
  big_table += char(0x01);
  big_table += char(0x23);  // segment length 291
  big_table += char(0x00);  // class 0, table 0
  big_table += std::string(16, char(17));
  big_table += std::string(272, char(1));
  big_table += "\xFF\xD9";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"JPEG Huffman table over 256 codes", big_table, false},
      {"JPEG segment longer than the file", std::string("\xFF\xD8\xFF\xC4\xFF\xFF\x00", 7), false},
      {"empty", "", false},
      {"not a picture", "hello, this is no image at all", false},
      {"truncated", small.substr(0, small.size() / 2), false},
      {"too wide", SolidPng(1025, 1, 0, 0, 0), false},
      {"too tall", SolidPng(1, 1025, 0, 0, 0), false},
      {"largest side", SolidPng(1024, 1024, 9, 9, 9), true},
      {"over 4 MiB of bytes", padded, false},
      {"exactly 4 MiB of bytes", at_cap, true},
  };
  for (const Case& c : cases) {
    DecodedTile tile;
    tile.width = 77;
    EXPECT_EQ(DecodeTile(c.bytes, tile), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(tile.width, 0) << c.name;
      EXPECT_TRUE(tile.rgba.empty()) << c.name;
    } else {
      EXPECT_EQ(tile.rgba.size(), size_t(tile.width) * size_t(tile.height) * 4) << c.name;
    }
  }
}

// A header that claims a huge picture is refused from its header alone: no pixel memory is
// asked for (under ASan a 64k x 64k decode would be a 16 GiB allocation).
TEST(TileDecode, AHugeHeaderIsRefusedBeforeDecoding) {
  PngFixture f;
  f.width = 65535;
  f.height = 65535;
  std::vector<uint8_t> head = PngFixture_Head(f);
  DecodedTile tile;
  EXPECT_FALSE(DecodeTile(std::string(head.begin(), head.end()), tile));
}

// Empty data chunks carry nothing: one before the real data decodes as if it were absent,
// and a picture whose only data chunk is empty is refused (stb_image would copy from a null
// buffer for it).
TEST(TileDecode, EmptyDataChunksAreSkipped) {
  const std::string png = SolidPng(3, 2, 10, 20, 30);
  const std::vector<uint8_t> empty = PngFixture_Chunk("IDAT", {});
  std::string with_empty = png;
  with_empty.insert(33, std::string(empty.begin(), empty.end()));  // after the header chunk
  DecodedTile tile;
  ASSERT_TRUE(DecodeTile(with_empty, tile));
  EXPECT_EQ(tile.width, 3);
  EXPECT_EQ(tile.rgba[0], 10);
  PngFixture f;
  f.width = 3;
  f.height = 2;
  std::vector<uint8_t> head = PngFixture_Head(f);
  std::string only_empty(head.begin(), head.end());
  only_empty += std::string(empty.begin(), empty.end());
  const std::vector<uint8_t> end = PngFixture_Chunk("IEND", {});
  only_empty += std::string(end.begin(), end.end());
  EXPECT_FALSE(DecodeTile(only_empty, tile));
}

// A chunk that claims a gigabyte in a small file is refused without the decoder asking for
// that much memory first.
TEST(TileDecode, AChunkLongerThanTheFileIsRefused) {
  std::string png = SolidPng(3, 2, 10, 20, 30);
  // The data chunk's length field follows the header chunk (8 + 25 bytes in).
  png[33] = 0x40;
  DecodedTile tile;
  EXPECT_FALSE(DecodeTile(png, tile));
}
