// The CPU half of the texture upload over guest memory: the tiled order against the test
// tiler's forward mapping, byte swaps, the packed tail, geometry, linear rows, footprints
// larger than the data, mip chains and their checks, and the refusals.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/guard_hash.h"
#include "runtime/gpu/cache/texture_decode.h"
#include "tests/support/guest_memory.h"
#include "tests/support/xenos_tiling.h"

namespace {
constexpr uint32_t kBase = 0x00100000;  // guest physical address of the test textures

uint8_t* Window() { return EnsureTestGuestMemory() + kTexWindowBase; }
constexpr uint64_t kWindowBytes = uint64_t(kTexWindowEnd) - kTexWindowBase;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = uint8_t(s >> 24);
  }
  return v;
}

xenos::TextureFetch Fetch(const FetchSpec& s) {
  const auto w = FetchWords(s);
  return xenos::DecodeTextureFetchWords(w.data());
}

TexDecoded Decode(const FetchSpec& s, bool cube = false, bool replicated = false,
                  TexDecodeOptions o = {}) {
  TexDecoded d;
  DecodeTexture(Window(), kWindowBytes, Fetch(s), cube, replicated, o, d);
  return d;
}

bool HasEvent(const TexDecoded& d, const char* name) {
  return std::any_of(d.events.begin(), d.events.end(),
                     [&](const char* e) { return std::strcmp(e, name) == 0; });
}

TEST(Untile, KnownBlocksAndTheForwardMappingAgree) {
  EXPECT_EQ(TiledOffset(1, 0, 32, 2), 4u);
  EXPECT_EQ(TiledOffset(0, 1, 32, 2), 16u);
  for (uint32_t L = 0; L <= 4; ++L)
    for (uint32_t pitch : {32u, 64u, 96u, 160u})
      for (uint32_t y = 0; y < 80; ++y)
        for (uint32_t x = 0; x < pitch; ++x)
          ASSERT_EQ(TiledOffset(x, y, pitch, L), ForwardTiledOffset(x, y, pitch, L))
              << "L=" << L << " pitch=" << pitch << " (" << x << ", " << y << ")";
}

TEST(Untile, PowerOfTwoFootprintsReadEverySourceBlockOnce) {
  for (uint32_t L = 0; L <= 4; ++L)
    for (uint32_t w : {32u, 64u, 128u, 256u})
      for (uint32_t h : {32u, 64u, 128u}) {
        const uint64_t faceBytes = uint64_t(w) * h << L;
        if (faceBytes < 4096) continue;  // smaller faces are not covered by the order
        std::vector<uint8_t> seen(w * h, 0);
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) {
            const uint64_t off = TiledOffset(x, y, w, L);
            ASSERT_LT(off, faceBytes);
            ASSERT_EQ(seen[off >> L]++, 0) << "L=" << L << " " << w << "x" << h;
          }
      }
}

TEST(Untile, EndianModesExchangeBytesInsideTheirUnits) {
  const uint8_t src[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const struct {
    uint32_t mode;
    uint8_t out[8];
  } rows[] = {{0, {0, 1, 2, 3, 4, 5, 6, 7}},
              {1, {1, 0, 3, 2, 5, 4, 7, 6}},
              {2, {3, 2, 1, 0, 7, 6, 5, 4}},
              {3, {2, 3, 0, 1, 6, 7, 4, 5}}};
  for (const auto& r : rows) {
    uint8_t dst[8] = {};
    CopySwapped(dst, src, 0, 8, r.mode, 8);
    EXPECT_EQ(0, std::memcmp(dst, r.out, 8)) << "mode " << r.mode;
    // A unit cut by the limit stays as it was; the whole units before it are swapped.
    uint8_t cut[8] = {};
    CopySwapped(cut, src, 0, 8, r.mode, 6);
    const uint32_t whole = r.mode == 0 ? 6 : r.mode == 1 ? 6 : 4;
    for (uint32_t i = 0; i < 8; ++i)
      EXPECT_EQ(cut[i], i < whole ? r.out[i] : 0) << "mode " << r.mode << " byte " << i;
  }
}

TEST(Untile, PackedLevelOffsets) {
  struct Case {
    uint32_t w, h, block, level;
    bool packed;
    uint32_t x, y;
  } cases[] = {
      {64, 16, 4, 0, true, 0, 4},    {64, 16, 4, 3, true, 8, 0},   {16, 64, 4, 0, true, 4, 0},
      {256, 256, 4, 0, false, 0, 0}, {256, 256, 4, 4, true, 4, 0}, {32, 32, 1, 1, true, 16, 0},
  };
  for (const Case& c : cases) {
    uint32_t x = 99, y = 99;
    const bool packed = PackedLevelOffset(c.w, c.h, c.block, c.level, x, y);
    EXPECT_EQ(packed, c.packed) << c.w << "x" << c.h << " level " << c.level;
    if (!c.packed) {
      EXPECT_EQ(x, 99u);  // untouched
      continue;
    }
    EXPECT_EQ(x, c.x) << c.w << "x" << c.h << " level " << c.level;
    EXPECT_EQ(y, c.y) << c.w << "x" << c.h << " level " << c.level;
  }
}

TEST(Untile, GeometryOfTiledBc1AndLinearRows) {
  FetchSpec bc1;
  bc1.format = 18;
  bc1.width = bc1.height = 256;
  const TexGeometry g = TexGeometryFor(Fetch(bc1), *XenosTextureFormat(18), false, false);
  EXPECT_EQ(g.widthBlocks, 64u);
  EXPECT_EQ(g.heightBlocks, 64u);
  EXPECT_EQ(g.fpPitch, 64u);
  EXPECT_EQ(g.fpRows, 64u);
  EXPECT_EQ(g.faceBytes, 32768u);

  // Linear 100x10 RGBA8 rows lie 128 texels apart and come out as dense 400-byte rows.
  uint8_t* face = Window() + kBase;
  std::memset(face, 0xEE, 128 * 4 * 10);
  const std::vector<uint8_t> dense = Pattern(400 * 10, 1);
  GuestTexture t;
  t.wb = 100;
  t.hb = 10;
  t.tiled = false;
  t.fpPitch = 128;
  WriteGuestTexture(face, t, dense.data());
  FetchSpec lin;
  lin.width = 100;
  lin.height = 10;
  lin.tiled = false;
  lin.base = kBase;
  const TexDecoded d = Decode(lin);
  ASSERT_EQ(d.status, TexDecodeStatus::kOk);
  EXPECT_EQ(d.geo.pitchBlocks, 128u);
  EXPECT_EQ(d.geo.faceBytes, 128u * 4 * 10);
  EXPECT_EQ(d.data, dense);
  EXPECT_TRUE(HasEvent(d, "texture: linear"));
}

TEST(Untile, SmallBlocksUnderEveryEndianModeComeBack) {
  // R8 (one byte) and R5G6B5 (two) are smaller than the swap unit of some modes: they come
  // back through the stream swap, not black.
  for (uint32_t format : {2u, 4u})
    for (uint32_t endian = 0; endian < 4; ++endian)
      for (bool tiled : {true, false}) {
        const uint32_t bpb = format == 2 ? 1 : 2;
        GuestTexture t;
        t.wb = t.hb = 64;
        t.bpb = bpb;
        t.tiled = tiled;
        t.endian = endian;
        std::memset(Window() + kBase, 0, GuestFaceBytes(t));
        const std::vector<uint8_t> dense = Pattern(64 * 64 * bpb, format + endian);
        WriteGuestTexture(Window() + kBase, t, dense.data());
        FetchSpec s;
        s.format = format;
        s.width = s.height = 64;
        s.tiled = tiled;
        s.endian = endian;
        s.base = kBase;
        const TexDecoded d = Decode(s);
        ASSERT_EQ(d.status, TexDecodeStatus::kOk);
        EXPECT_EQ(d.data, dense) << "format " << format << " endian " << endian << " tiled "
                                 << tiled;
      }
}

// The block-by-block walk the piecewise untile replaces, kept as its reference: the base
// level of a fetch decoded one block (tiled) or one row (linear) at a time.
std::vector<uint8_t> ReferenceBaseLevel(const FetchSpec& s, uint64_t& skipped) {
  const xenos::TextureFetch f = Fetch(s);
  const TexFormatInfo& info = *XenosTextureFormat(f.format);
  const TexGeometry g = TexGeometryFor(f, info, false, false);
  const uint32_t bpb = info.bytes, L = uint32_t(__builtin_ctz(bpb));
  const uint8_t* src = Window() + (s.base & 0x1FFFFFFFu);
  const uint64_t rowBytes = uint64_t(g.widthBlocks) * bpb, limit = g.faceBytes;
  std::vector<uint8_t> out(rowBytes * g.heightBlocks, 0);
  uint32_t ox = 0, oy = 0;
  if (f.packedMips && f.tiled) PackedLevelOffset(f.width, f.height, info.block, 0, ox, oy);
  skipped = 0;
  for (uint32_t y = 0; y < g.heightBlocks; ++y) {
    if (!f.tiled) {
      const uint64_t start = uint64_t(y) * g.pitchBlocks * bpb;
      if (start >= limit) break;
      CopySwapped(out.data() + y * rowBytes, src, start, rowBytes, f.endian,
                  std::min(start + rowBytes, limit));
      continue;
    }
    for (uint32_t x = 0; x < g.widthBlocks; ++x) {
      const uint64_t off = TiledOffset(x + ox, y + oy, g.fpPitch, L);
      if (off + bpb > limit) {
        ++skipped;
        continue;
      }
      CopySwapped(out.data() + y * rowBytes + uint64_t(x) * bpb, src, off, bpb, f.endian, limit);
    }
  }
  return out;
}

TEST(Untile, PiecewiseUntileMatchesTheBlockByBlockWalk) {
  // Every block size from 1 to 16 bytes, each endian mode, tiled and linear, extents that end
  // inside a macro tile, faces smaller than the tiled order (blocks outside the footprint),
  // the small-packed offset and a pitch wider than the texture.
  struct Layout {
    uint32_t w, h;
    bool packed;
    uint32_t pitch;  // in 32-texel units; 0 derives it from the width
  };
  const Layout layouts[] = {{64, 64, false, 0},  {40, 24, false, 0},   {100, 60, false, 0},
                            {256, 96, false, 0}, {1024, 32, false, 0}, {32, 32, false, 0},
                            {8, 8, false, 0},    {16, 16, true, 0},    {64, 32, true, 0},
                            {64, 72, false, 4}};
  for (uint32_t format : {2u, 4u, 6u, 18u, 26u, 20u})
    for (const Layout& l : layouts)
      for (uint32_t endian = 0; endian < 4; ++endian)
        for (bool tiled : {true, false}) {
          FetchSpec s;
          s.format = format;
          s.width = l.w;
          s.height = l.h;
          s.tiled = tiled;
          s.endian = endian;
          s.base = kBase;
          s.packedMips = l.packed;
          s.pitch = l.pitch;
          const TexFormatInfo& info = *XenosTextureFormat(format);
          const TexGeometry g = TexGeometryFor(Fetch(s), info, false, false);
          const std::vector<uint8_t> bytes = Pattern(g.span, format * 16 + endian + l.w);
          std::memcpy(Window() + kBase, bytes.data(), bytes.size());
          uint64_t skipped = 0;
          const std::vector<uint8_t> want = ReferenceBaseLevel(s, skipped);
          testing::internal::CaptureStderr();
          const TexDecoded d = Decode(s);
          testing::internal::GetCapturedStderr();
          ASSERT_EQ(d.status, TexDecodeStatus::kOk);
          const std::vector<uint8_t> got(d.data.begin(), d.data.begin() + want.size());
          ASSERT_EQ(got, want) << "format " << format << " " << l.w << "x" << l.h << " endian "
                               << endian << " tiled " << tiled << " packed " << l.packed;
          ASSERT_EQ(d.skippedBlocks, skipped) << "format " << format << " " << l.w << "x" << l.h;
        }
}

TEST(Untile, ZeroAndUniformScansMatchTheByteByByteDefinition) {
  // Linear R8 textures whose decoded bytes are the written ones: all zero, zero but one byte,
  // eight bytes repeated, and repeated but one byte, at the first word, the word edges, the
  // 32-byte steps and the tail.
  struct Extent {
    uint32_t w, h;
  };
  for (const Extent e : {Extent{13, 7}, Extent{64, 1}, Extent{5, 1}, Extent{40, 3}}) {
    const uint32_t n = e.w * e.h;
    std::vector<std::vector<uint8_t>> contents;
    contents.push_back(std::vector<uint8_t>(n, 0));
    std::vector<uint8_t> repeated(n);
    for (uint32_t i = 0; i < n; ++i) repeated[i] = uint8_t(0x31 + (i & 7) * 17);
    contents.push_back(repeated);
    for (uint32_t at : {0u, 7u, 8u, 15u, 31u, 32u, 40u, 63u, n - 1}) {
      if (at >= n) continue;
      std::vector<uint8_t> one(n, 0);
      one[at] = 0x80;
      contents.push_back(one);
      std::vector<uint8_t> broken = repeated;
      broken[at] ^= 0x04;
      contents.push_back(broken);
    }
    for (const std::vector<uint8_t>& dense : contents) {
      GuestTexture t;
      t.wb = e.w;
      t.hb = e.h;
      t.bpb = 1;
      t.tiled = false;
      std::memset(Window() + kBase, 0xEE, GuestFaceBytes(t));
      WriteGuestTexture(Window() + kBase, t, dense.data());
      FetchSpec s;
      s.format = 2;
      s.width = e.w;
      s.height = e.h;
      s.tiled = false;
      s.base = kBase;
      const TexDecoded d = Decode(s);
      ASSERT_EQ(d.status, TexDecodeStatus::kOk);
      ASSERT_EQ(d.data, dense);
      const bool zero = std::all_of(dense.begin(), dense.end(), [](uint8_t b) { return b == 0; });
      bool same = true;
      for (size_t i = 8; i < dense.size(); ++i) same = same && dense[i] == dense[i & 7];
      EXPECT_EQ(d.allZero, zero) << e.w << "x" << e.h;
      EXPECT_EQ(d.uniform, !zero && same) << e.w << "x" << e.h;
    }
  }
}

TEST(Untile, FootprintLargerThanTheDataLosesOnlyTheOutsideBlocks) {
  // A 32x32 R8 face is 1,024 bytes, but the tiled order places the rows with y bit 4 set
  // beyond them: exactly those blocks stay black.
  GuestTexture t;
  t.wb = t.hb = 32;
  t.bpb = 1;
  std::vector<uint8_t> scratch(8192, 0);
  const std::vector<uint8_t> dense = Pattern(32 * 32, 7);
  WriteGuestTexture(scratch.data(), t, dense.data());
  std::memcpy(Window() + kBase, scratch.data(), scratch.size());
  FetchSpec s;
  s.format = 2;
  s.width = s.height = 32;
  s.base = kBase;
  testing::internal::CaptureStderr();
  const TexDecoded d = Decode(s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(d.status, TexDecodeStatus::kOk);
  EXPECT_EQ(d.skippedBlocks, 512u);
  EXPECT_TRUE(
      HasEvent(d, "texture: units left BLACK \xe2\x80\x94 tiled offset outside the footprint"));
  EXPECT_NE(err.find("512 of 1024 units (50.0%) fell OUTSIDE the footprint"), std::string::npos)
      << err;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const bool outside = ForwardTiledOffset(x, y, 32, 0) + 1 > 1024;
      ASSERT_EQ(d.data[y * 32 + x], outside ? 0 : dense[y * 32 + x]) << x << "," << y;
    }
}

TEST(Untile, RefusalsCarryTheirCounters) {
  struct Case {
    FetchSpec s;
    TexDecodeStatus status;
    const char* event;
  };
  auto spec = [](uint32_t format, uint32_t w, uint32_t h, uint32_t base) {
    FetchSpec s;
    s.format = format;
    s.width = w;
    s.height = h;
    s.base = base;
    return s;
  };
  const Case cases[] = {
      {spec(23, 16, 16, kBase), TexDecodeStatus::kUnmapped, "texture: unmapped format"},
      {spec(6, 4097, 16, kBase), TexDecodeStatus::kExtent, "texture: implausible extent"},
      {spec(6, 16, 4097, kBase), TexDecodeStatus::kExtent, "texture: implausible extent"},
      {spec(6, 256, 256, 0x1FFE0000), TexDecodeStatus::kOutside,
       "texture: source outside the physical arena"},
      {spec(6, 4096, 4096, kBase), TexDecodeStatus::kTooLarge,
       "texture: larger than the staging buffer"},
  };
  for (const Case& c : cases) {
    const TexDecoded d = Decode(c.s);
    EXPECT_EQ(d.status, c.status) << c.event;
    EXPECT_TRUE(HasEvent(d, c.event)) << c.event;
  }
  EXPECT_EQ(Decode(spec(6, 4096, 16, kBase)).status, TexDecodeStatus::kOk);
  // The unmapped format is reported once however often it is met.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) Decode(spec(13, 8, 8, kBase));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("unmapped Xenos texture format 13"),
            err.rfind("unmapped Xenos texture format 13"))
      << err;
  EXPECT_NE(err.find("[vk] unmapped Xenos texture format 13 (8x8)"), std::string::npos) << err;
}

// A BC1 or BC3 texture with a chain whose levels follow one another from the mip address.
struct Chain {
  uint32_t format, size;
  std::vector<std::vector<uint8_t>> levels;  // dense level 0, 1, ...
};

// Writes a chain: base at kBase, levels from kBase + 1 MiB, each at the running footprint.
FetchSpec WriteChain(const Chain& c, uint32_t mipMax) {
  const uint32_t bpb = c.format == 18 ? 8 : 16;
  const uint32_t mipBase = kBase + 0x100000;
  std::memset(Window() + kBase, 0, 0x200000);
  uint64_t running = 0;
  for (uint32_t l = 0; l < c.levels.size(); ++l) {
    const uint32_t texels = std::max(1u, c.size >> l);
    GuestTexture t;
    t.wb = t.hb = (texels + 3) / 4;
    t.bpb = bpb;
    uint8_t* at = l == 0 ? Window() + kBase : Window() + mipBase + running;
    WriteGuestTexture(at, t, c.levels[l].data());
    if (l > 0) running += GuestFaceBytes(t);
  }
  FetchSpec s;
  s.format = c.format;
  s.width = s.height = c.size;
  s.base = kBase;
  s.mipAddress = mipBase;
  s.mipMax = mipMax;
  return s;
}

// Blocks whose colour endpoints have one RGB565 value (alpha part zero for BC3).
std::vector<uint8_t> FlatBlocks(uint32_t format, uint32_t blocks, uint16_t colour) {
  const uint32_t stride = format == 18 ? 8 : 16, at = format == 18 ? 0 : 8;
  std::vector<uint8_t> v(blocks * stride, 0);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* p = v.data() + b * stride + at;
    p[0] = p[2] = uint8_t(colour);
    p[1] = p[3] = uint8_t(colour >> 8);
    p[4] = 0x55;
  }
  return v;
}

TEST(MipChain, AMostlyEmptyLevelEndsTheChain) {
  Chain c{18, 256, {}};
  for (uint32_t l = 0; l < 4; ++l) {
    const uint32_t b = (256 >> l) / 4;
    c.levels.push_back(FlatBlocks(18, b * b, 0x8410));
  }
  // Level 3: only the first quarter of its blocks are non-zero.
  std::fill(c.levels[3].begin() + c.levels[3].size() / 4, c.levels[3].end(), 0);
  const TexDecoded d = Decode(WriteChain(c, 8));
  ASSERT_EQ(d.status, TexDecodeStatus::kOk);
  EXPECT_EQ(d.levels, 3u);
  EXPECT_TRUE(
      HasEvent(d, "mip: PACKED TAIL REACHED \xe2\x80\x94 level mostly empty, chain ends here"));
  EXPECT_TRUE(HasEvent(d, "mip: chain uploaded"));
  // The levels taken are the ones written.
  for (uint32_t l = 1; l < 3; ++l)
    EXPECT_EQ(0, std::memcmp(d.data.data() + d.regions[l].bufferOffset, c.levels[l].data(),
                             c.levels[l].size()))
        << "level " << l;
}

TEST(MipChain, ALevelBrighterThanItsParentIsDroppedWithTheRest) {
  Chain c{20, 256, {}};
  // Luma of 0x4208 (8, 16, 8) is about 65.2; of 0x6B4D (13, 26, 13) about 105.9: level 2
  // is 40 above level 1.
  for (uint32_t l = 0; l < 4; ++l) {
    const uint32_t b = (256 >> l) / 4;
    c.levels.push_back(FlatBlocks(20, b * b, l == 2 ? 0x6B4D : 0x4208));
  }
  testing::internal::CaptureStderr();
  const TexDecoded d = Decode(WriteChain(c, 8));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(d.status, TexDecodeStatus::kOk);
  EXPECT_EQ(d.levels, 2u);
  EXPECT_TRUE(HasEvent(d, "mip: level REJECTED \xe2\x80\x94 diverges from the level above"));
  EXPECT_NE(err.find("level 2: endpoint luma"), std::string::npos) << err;
  EXPECT_NEAR(EndpointLuma(16, 8, FlatBlocks(20, 1, 0x6B4D).data(), 16) -
                  EndpointLuma(16, 8, FlatBlocks(20, 1, 0x4208).data(), 16),
              40.7, 0.1);
  EXPECT_EQ(EndpointLuma(16, 8, nullptr, 15), -1);
}

TEST(MipChain, SquareBcTailLevelsAreTakenAndOthersEndTheChain) {
  // 64x64 BC1: levels 1 (32), 2 (16: the tail), 3 (8), 4 (4) ; the tail levels are read from
  // one tile at column offset = their width in blocks.
  Chain c{18, 64, {}};
  c.levels.push_back(FlatBlocks(18, 16 * 16, 0x4208));
  c.levels.push_back(FlatBlocks(18, 8 * 8, 0x4208));
  FetchSpec s = WriteChain(c, 4);
  const uint32_t tail = kBase + 0x100000 + 32 * 32 * 8;  // after level 1's footprint
  for (uint32_t l = 2; l <= 4; ++l) {
    const uint32_t wb = (64 >> l) / 4;
    GuestTexture t;
    t.wb = t.hb = wb;
    t.bpb = 8;
    t.ox = wb;
    t.fpPitch = 32;
    const std::vector<uint8_t> lv = FlatBlocks(18, wb * wb, 0x4208);
    WriteGuestTexture(Window() + tail, t, lv.data());
  }
  const TexDecoded d = Decode(s);
  ASSERT_EQ(d.status, TexDecodeStatus::kOk);
  EXPECT_EQ(d.levels, 5u);
  EXPECT_EQ(std::count_if(
                d.events.begin(), d.events.end(),
                [](const char* e) { return std::strcmp(e, "mip: packed tail level TAKEN") == 0; }),
            3);
  // A non-BC format reaching the tail ends there; so does a non-square BC level.
  FetchSpec rgba;
  rgba.format = 6;
  rgba.width = rgba.height = 64;
  rgba.base = kBase;
  rgba.mipAddress = kBase + 0x100000;
  rgba.mipMax = 6;
  std::memset(Window() + kBase + 0x100000, 0x11, 0x10000);
  const TexDecoded r = Decode(rgba);
  EXPECT_EQ(r.levels, 2u);
  EXPECT_TRUE(HasEvent(r, "mip: packed tail UNDERIVED for this format \xe2\x80\x94 chain ends"));
  FetchSpec wide = s;
  wide.height = 16;
  const TexDecoded w = Decode(wide);
  EXPECT_TRUE(HasEvent(w, "mip: packed tail NON-SQUARE \xe2\x80\x94 underived, chain ends"));
  // Outside the window: the chain ends there.
  FetchSpec far = s;
  far.mipAddress = 0x1FFF0000;
  EXPECT_TRUE(HasEvent(Decode(far), "mip: level source outside the physical arena"));
  EXPECT_TRUE(HasEvent(Decode(far), "mip: chain declared but no level taken"));
}

TEST(MipChain, VerifyArmAgreesAndItsPoisonDisagrees) {
  Chain c{18, 64, {}};
  c.levels.push_back(FlatBlocks(18, 16 * 16, 0x4208));
  c.levels.push_back(FlatBlocks(18, 8 * 8, 0x4208));
  const FetchSpec s = WriteChain(c, 1);
  TexDecodeOptions o;
  o.verifyMipGuard = true;
  EXPECT_EQ(Decode(s, false, false, o).mipDisagreements, 0u);
  o.verifyMipGuardPoison = true;
  EXPECT_GT(Decode(s, false, false, o).mipDisagreements, 0u);
}

TEST(GuardHash, ExactUpToTheLimitSampledAbove) {
  std::vector<uint8_t> v = Pattern(40000, 3);
  uint64_t counted = 0;
  const uint64_t exact = GuardOver(v.data(), 16384, 16384, &counted);
  EXPECT_EQ(exact, GuardFold(GuardSeed(16384), v.data(), 16384));
  EXPECT_EQ(counted, 16384u);
  // One byte changed anywhere in an exact range changes the hash.
  v[16383] ^= 1;
  EXPECT_NE(GuardOver(v.data(), 16384, 16384, nullptr), exact);
  v[16383] ^= 1;
  // Above the limit only the eight windows count: a byte between them does not.
  const uint64_t sampled = GuardOver(v.data(), 16385, 16384, &counted);
  EXPECT_EQ(counted, 32768u);
  v[3000] ^= 1;  // inside [2048, 4096)? window 1 starts at 14337 / 7 = 2048
  EXPECT_NE(GuardOver(v.data(), 16385, 16384, nullptr), sampled);
  v[3000] ^= 1;
  std::vector<uint8_t> big = Pattern(1 << 20, 4);
  const uint64_t h = GuardOver(big.data(), big.size(), 16384, nullptr);
  big[5000] ^= 0xFF;  // between window 0 [0, 2048) and window 1 at 149,796
  EXPECT_EQ(GuardOver(big.data(), big.size(), 16384, nullptr), h);
  big[big.size() - 1] ^= 0xFF;  // the last window ends at the range's end
  EXPECT_NE(GuardOver(big.data(), big.size(), 16384, nullptr), h);
}
}  // namespace

namespace {
TEST(Untile, SwizzleSelectorsMapToComponents) {
  // R <- A, G <- ZERO, B <- ONE, A <- R; then G, B and the two identity codes.
  const VkComponentMapping m = XenosSwizzle(3 | (4u << 3) | (5u << 6) | (0u << 9));
  EXPECT_EQ(m.r, VK_COMPONENT_SWIZZLE_A);
  EXPECT_EQ(m.g, VK_COMPONENT_SWIZZLE_ZERO);
  EXPECT_EQ(m.b, VK_COMPONENT_SWIZZLE_ONE);
  EXPECT_EQ(m.a, VK_COMPONENT_SWIZZLE_R);
  const VkComponentMapping n = XenosSwizzle(1 | (2u << 3) | (6u << 6) | (7u << 9));
  EXPECT_EQ(n.r, VK_COMPONENT_SWIZZLE_G);
  EXPECT_EQ(n.g, VK_COMPONENT_SWIZZLE_B);
  EXPECT_EQ(n.b, VK_COMPONENT_SWIZZLE_IDENTITY);
  EXPECT_EQ(n.a, VK_COMPONENT_SWIZZLE_IDENTITY);
}
}  // namespace

namespace {
TEST(Untile, ALinearPitchNarrowerThanTheRowStaysInsideTheFace) {
  // Pitch 1 (32 texels) for a 100-texel row: the face holds 10 rows of 128 bytes, and the
  // rows read from it must end there (the window is exactly the face).
  std::vector<uint8_t> window = Pattern(32 * 4 * 10, 9);
  FetchSpec s;
  s.width = 100;
  s.height = 10;
  s.tiled = false;
  s.pitch = 1;
  TexDecoded d;
  DecodeTexture(window.data(), window.size(), Fetch(s), false, false, {}, d);
  ASSERT_EQ(d.status, TexDecodeStatus::kOk);
  ASSERT_EQ(d.data.size(), 400u * 10);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t i = 0; i < 400; ++i) {
      const uint64_t src = uint64_t(y) * 128 + i;
      ASSERT_EQ(d.data[y * 400 + i], src < window.size() ? window[src] : 0) << y << " " << i;
    }
}
}  // namespace

namespace {
TEST(MipChain, SubBlockTailAndTheSmallPackedChain) {
  // 64x64 BC1 down to level 5 (2x2 texels): the square tail level narrower than a block ends it.
  Chain c{18, 64, {}};
  c.levels.push_back(FlatBlocks(18, 16 * 16, 0x4208));
  c.levels.push_back(FlatBlocks(18, 8 * 8, 0x4208));
  FetchSpec s = WriteChain(c, 6);
  const uint32_t tail = kBase + 0x100000 + 32 * 32 * 8;
  for (uint32_t l = 2; l <= 4; ++l) {
    GuestTexture t;
    t.wb = t.hb = (64 >> l) / 4;
    t.bpb = 8;
    t.ox = t.wb;
    t.fpPitch = 32;
    const std::vector<uint8_t> lv = FlatBlocks(18, t.wb * t.wb, 0x4208);
    WriteGuestTexture(Window() + tail, t, lv.data());
  }
  const TexDecoded d = Decode(s);
  EXPECT_EQ(d.levels, 5u);
  EXPECT_TRUE(HasEvent(d, "mip: sub-block tail level \xe2\x80\x94 chain ends"));

  // A 16x16 BC1 whose base and levels all sit in one packed tile, with no mip address.
  std::memset(Window() + kBase, 0, 0x10000);
  std::vector<std::vector<uint8_t>> levels;
  for (uint32_t l = 0; l < 3; ++l) {
    GuestTexture t;
    t.wb = t.hb = (16 >> l) / 4;
    t.bpb = 8;
    t.ox = t.wb;  // 4, 2 and 1 blocks: the packed offsets of levels 0, 1 and 2
    t.fpPitch = 32;
    levels.push_back(Pattern(t.wb * t.wb * 8, 40 + l));
    WriteGuestTexture(Window() + kBase, t, levels.back().data());
  }
  FetchSpec p;
  p.format = 18;
  p.width = p.height = 16;
  p.base = kBase;
  p.packedMips = true;
  p.mipMax = 2;
  const TexDecoded q = Decode(p);
  ASSERT_EQ(q.status, TexDecodeStatus::kOk);
  EXPECT_TRUE(q.smallPacked);
  ASSERT_EQ(q.levels, 3u);
  for (uint32_t l = 0; l < 3; ++l)
    EXPECT_EQ(0, std::memcmp(q.data.data() + q.regions[l].bufferOffset, levels[l].data(),
                             levels[l].size()))
        << "level " << l;
  EXPECT_TRUE(HasEvent(q, "texture: small-packed BASE read at its tile offset"));
  // Without the switch the base is read at the tile's origin and no chain follows.
  TexDecodeOptions off;
  off.noPackedSmall = true;
  const TexDecoded r = Decode(p, false, false, off);
  EXPECT_FALSE(r.smallPacked);
  EXPECT_EQ(r.levels, 1u);
}
}  // namespace
