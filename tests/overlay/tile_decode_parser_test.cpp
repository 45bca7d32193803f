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
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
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
