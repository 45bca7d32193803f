#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <zlib.h>

#include "runtime/host/png_icon_internal.h"
#include "tests/support/png_fixture.h"
#include "tests/support/temp_dir.h"

namespace {
// Noise with runs and repeats, so that every literal, length and distance path is used.
std::vector<uint8_t> Samples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng();
    if (i > 40 && (r & 3) == 0)
      v[i] = v[i - 1 - (r >> 8) % 40];
    else if ((r & 3) == 1)
      v[i] = uint8_t(i);
    else
      v[i] = uint8_t(r >> 16);
  }
  return v;
}

PngFixture Image(uint8_t colour, uint32_t w, uint32_t h, uint32_t seed) {
  PngFixture f;
  f.width = w;
  f.height = h;
  f.colour = colour;
  f.samples = Samples(size_t(w) * h * PngFixture_BytesPerPixel(colour, 8), seed);
  if (colour == 3) {
    f.palette = Samples(256 * 3, seed + 1);
  }
  return f;
}

struct DiffCase {
  const char* name;
  uint8_t colour;
  int level;
  int strategy;
  int filter;
  size_t idatChunk;
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class PngDifferential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(PngDifferential, DecodesLikeStbImage) {
  const DiffCase& c = GetParam();
  PngFixture f = Image(c.colour, 37, 23, uint32_t(c.level * 7 + c.filter + 100));
  f.level = c.level;
  f.strategy = c.strategy;
  f.filter = c.filter;
  f.idatChunk = c.idatChunk;
  const std::vector<uint8_t> png = PngFixture_Build(f);

  PngIcon::Image ours;
  const char* why = nullptr;
  ASSERT_TRUE(PngIcon::Decode(png.data(), png.size(), ours, &why)) << why;
  int w = 0, h = 0, n = 0;
  stbi_uc* ref = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ours.width, uint32_t(w));
  EXPECT_EQ(ours.height, uint32_t(h));
  ASSERT_EQ(ours.pixels.size(), size_t(w) * h * 4);
  EXPECT_EQ(0, std::memcmp(ours.pixels.data(), ref, ours.pixels.size()));
  stbi_image_free(ref);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngDifferential,
    ::testing::Values(DiffCase{"rgb_stored", 2, 0, Z_DEFAULT_STRATEGY, -1, 0},
                      DiffCase{"rgb_fast", 2, 1, Z_DEFAULT_STRATEGY, -1, 0},
                      DiffCase{"rgb_best", 2, 9, Z_DEFAULT_STRATEGY, -1, 0},
                      DiffCase{"rgb_fixed", 2, 9, Z_FIXED, -1, 0},
                      DiffCase{"rgba_none", 6, 6, Z_DEFAULT_STRATEGY, 0, 0},
                      DiffCase{"rgba_sub", 6, 6, Z_DEFAULT_STRATEGY, 1, 0},
                      DiffCase{"rgba_up", 6, 6, Z_DEFAULT_STRATEGY, 2, 0},
                      DiffCase{"rgba_average", 6, 6, Z_DEFAULT_STRATEGY, 3, 0},
                      DiffCase{"rgba_paeth", 6, 6, Z_DEFAULT_STRATEGY, 4, 0},
                      DiffCase{"rgba_split_idat", 6, 9, Z_DEFAULT_STRATEGY, -1, 7},
                      DiffCase{"palette", 3, 9, Z_DEFAULT_STRATEGY, -1, 0},
                      DiffCase{"palette_stored_paeth", 3, 0, Z_DEFAULT_STRATEGY, 4, 0},
                      DiffCase{"palette_rle", 3, 6, Z_RLE, -1, 0}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

std::vector<uint8_t> WithZlib(const PngFixture& f, const std::vector<uint8_t>& z) {
  std::vector<uint8_t> png = PngFixture_Head(f);
  auto add = [&png](const std::vector<uint8_t>& v) { png.insert(png.end(), v.begin(), v.end()); };
  if (!f.palette.empty()) add(PngFixture_Chunk("PLTE", f.palette));
  add(PngFixture_Chunk("IDAT", z));
  add(PngFixture_Chunk("IEND", {}));
  return png;
}

struct Refusal {
  const char* name;
  std::vector<uint8_t> png;
  const char* why;
};

std::vector<Refusal> Refusals() {
  std::vector<Refusal> r;
  PngFixture deep = Image(2, 4, 4, 1);
  deep.depth = 16;
  deep.samples = Samples(4 * 4 * 6, 2);
  r.push_back({"sixteen_bit", PngFixture_Build(deep), "only 8-bit channels are handled"});

  PngFixture grey = Image(0, 4, 4, 3);
  r.push_back({"grey", PngFixture_Build(grey), "colour type is not RGB, RGBA or palette"});

  PngFixture pal = Image(3, 2, 1, 4);
  pal.palette = {1, 2, 3, 4, 5, 6};  // two entries
  pal.samples = {1, 2};
  r.push_back({"bad_palette_index", PngFixture_Build(pal), "palette index out of range"});

  PngFixture noPlte = Image(3, 2, 1, 5);
  noPlte.palette.clear();
  r.push_back({"palette_without_plte", PngFixture_Build(noPlte), "palette image without a PLTE"});

  std::vector<uint8_t> cut = PngFixture_Build(Image(2, 8, 8, 6));
  cut.resize(cut.size() - 20);  // inside IDAT, IEND gone
  r.push_back({"truncated_chunk", cut, "truncated chunk"});

  PngFixture rgb = Image(2, 8, 8, 7);
  std::vector<uint8_t> z = PngFixture_Zlib(PngFixture_Scanlines(rgb), 6, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> badMethod = z;
  badMethod[0] = 0x79;  // method 9
  r.push_back({"bad_zlib_method", WithZlib(rgb, badMethod), "IDAT is not a zlib stream"});
  std::vector<uint8_t> dict = z;
  dict[1] |= 0x20;
  r.push_back({"zlib_preset_dictionary", WithZlib(rgb, dict), "IDAT is not a zlib stream"});

  std::vector<uint8_t> lessLines = PngFixture_Scanlines(rgb);
  lessLines.resize(lessLines.size() - 3);
  std::vector<uint8_t> shortData = PngFixture_Zlib(lessLines, 6, Z_DEFAULT_STRATEGY);
  r.push_back({"short_inflate", WithZlib(rgb, shortData),
               "the compressed image data did not inflate to the expected size"});

  PngFixture badFilter = Image(2, 3, 3, 8);
  std::vector<uint8_t> lines = PngFixture_Scanlines(badFilter);
  lines[0] = 5;
  r.push_back({"unknown_filter", WithZlib(badFilter, PngFixture_Zlib(lines, 6, 0)),
               "unknown scanline filter"});

  PngFixture huge = Image(2, 1, 1, 9);
  huge.width = 4097;
  huge.samples.resize(4097 * 3);
  r.push_back({"implausible_dimensions", PngFixture_Build(huge), "implausible dimensions"});

  std::vector<uint8_t> notPng = PngFixture_Build(Image(2, 2, 2, 10));
  notPng[1] = 'Q';
  r.push_back({"not_a_png", notPng, "not a PNG"});

  std::vector<uint8_t> interlaced = PngFixture_Build(Image(2, 2, 2, 11));
  interlaced[8 + 8 + 12] = 1;  // IHDR interlace byte; the CRC is not checked
  r.push_back({"interlaced", interlaced, "interlaced PNGs are not handled"});
  return r;
}

TEST(PngRefusals, EachNamesItsReason) {
  for (const Refusal& c : Refusals()) {
    PngIcon::Image out;
    const char* why = nullptr;
    EXPECT_FALSE(PngIcon::Decode(c.png.data(), c.png.size(), out, &why)) << c.name;
    EXPECT_STREQ(why, c.why) << c.name;
  }
}

TEST(PngRefusals, LoadPrintsOneLineAndKeepsTheDefault) {
  const TempDir scratch;
  const std::string path = (scratch / "grey_icon.png").string();
  ASSERT_TRUE(PngFixture_Write(path, PngFixture_Build(Image(0, 4, 4, 3))));
  ::testing::internal::CaptureStderr();
  PngIcon::Image out;
  EXPECT_FALSE(PngIcon::Load(path, out));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[icon] " + path +
                ": colour type is not RGB, RGBA or palette — keeping the default window icon\n");
  std::remove(path.c_str());
}

TEST(PngAccepts, WrongAdlerAndMissingIend) {
  PngFixture f = Image(6, 9, 5, 12);
  std::vector<uint8_t> z = PngFixture_Zlib(PngFixture_Scanlines(f), 6, 0);
  z.back() ^= 0xFF;
  PngIcon::Image out;
  EXPECT_TRUE(PngIcon::Decode(WithZlib(f, z).data(), WithZlib(f, z).size(), out));
  EXPECT_EQ(out.pixels, std::vector<uint8_t>(f.samples));

  f.iend = false;
  const std::vector<uint8_t> png = PngFixture_Build(f);
  PngIcon::Image out2;
  EXPECT_TRUE(PngIcon::Decode(png.data(), png.size(), out2));
  EXPECT_EQ(out2.pixels, f.samples);
}

TEST(Inflate, StoredBlockPastExpectedRefusesEvenWithTheBytes) {
  const std::vector<uint8_t> data(100, 0xAB);
  std::vector<uint8_t> z = PngFixture_Zlib(data, 0, 0);
  std::vector<uint8_t> out;
  EXPECT_TRUE(PngIcon::Inflate(z.data() + 2, z.size() - 6, out, 100));
  EXPECT_EQ(out, data);
  EXPECT_FALSE(PngIcon::Inflate(z.data() + 2, z.size() - 6, out, 99));
  EXPECT_LE(out.capacity(), 100u);
}

TEST(Inflate, RefusesMalformedStreams) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> z = PngFixture_Zlib(Samples(2000, 5), 9, 0);
  // Every proper prefix of a stream whose end is not zero-fill refuses.
  for (size_t cut : {size_t(3), size_t(100), z.size() - 8})
    EXPECT_FALSE(PngIcon::Inflate(z.data() + 2, cut, out, 2000)) << cut;
  const uint8_t type3[] = {0x07};  // final, type 3
  EXPECT_FALSE(PngIcon::Inflate(type3, 1, out, 10));
  const uint8_t badNlen[] = {0x01, 0x02, 0x00, 0xFD, 0xFE, 'a', 'b'};  // NLEN off by one
  EXPECT_FALSE(PngIcon::Inflate(badNlen, sizeof(badNlen), out, 10));
  const uint8_t goodStored[] = {0x01, 0x02, 0x00, 0xFD, 0xFF, 'a', 'b'};
  EXPECT_TRUE(PngIcon::Inflate(goodStored, sizeof(goodStored), out, 10));
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b'}));
  // Fixed block: a match at distance 1 with no output yet.
  const uint8_t distTooFar[] = {0x03, 0x02, 0x00};
  EXPECT_FALSE(PngIcon::Inflate(distTooFar, sizeof(distTooFar), out, 10));
}

TEST(Huffman, BuildRefusesEmptyAllZeroAndOversubscribed) {
  PngIcon::Huffman h;
  const uint8_t zeros[4] = {};
  const uint8_t over[3] = {1, 1, 1};
  const uint8_t incomplete[3] = {1, 2, 0};
  const uint8_t complete[4] = {1, 2, 3, 3};
  EXPECT_FALSE(h.Build(zeros, 0));
  EXPECT_FALSE(h.Build(zeros, 4));
  EXPECT_FALSE(h.Build(over, 3));
  EXPECT_TRUE(h.Build(incomplete, 3));
  EXPECT_TRUE(h.Build(complete, 4));
  EXPECT_EQ(h.sortedSymbols[0], 0);
  EXPECT_EQ(h.sortedSymbols[3], 3);
}

TEST(Paeth, PicksTheNearestNeighbour) {
  EXPECT_EQ(PngIcon::Paeth(10, 20, 10), 20);
  EXPECT_EQ(PngIcon::Paeth(20, 10, 10), 20);
  EXPECT_EQ(PngIcon::Paeth(10, 10, 30), 10);   // tie goes to a
  EXPECT_EQ(PngIcon::Paeth(50, 60, 100), 50);  // p = 10: a nearest
  EXPECT_EQ(PngIcon::Paeth(0, 100, 40), 40);   // p = 60: pa 60, pb 40, pc 20
}

TEST(StandinIcon, TheShippedTileDecodes) {
  PngIcon::Image out;
  ASSERT_TRUE(PngIcon::Load(TG_BUILD_DIR "/standin/X_IMAGEID_GAME.PNG", out));
  EXPECT_EQ(out.width, 64u);
  EXPECT_EQ(out.height, 64u);
  EXPECT_EQ(out.pixels[3], 0);                         // transparent rim
  EXPECT_EQ(out.pixels[(20 * 64 + 40) * 4 + 0], 250);  // the light
}
}  // namespace
