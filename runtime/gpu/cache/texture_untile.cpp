// Decoding a texture fetch's texels out of guest memory: untiling, byte swaps, the packed
// tail and the mip chain, into the dense buffer the upload copies.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <immintrin.h>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/texture_decode.h"

namespace {
// Format numbers 0..63.
struct FormatRow {
  uint8_t format;
  TexFormatInfo info;
};
// Each row gives the Vulkan format, the block edge in texels and the bytes per block, so format 18
// is 4 x 4 texels in 8 bytes. Numbers without a row are reported as unmapped by DecodeTexture. The
// tiled walk takes the log2 of the byte count, so a tiled format needs a power of two here.
constexpr FormatRow kFormats[] = {
    {2, {VK_FORMAT_R8_UNORM, 1, 1}},
    {3, {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 2}},
    {4, {VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 2}},
    {6, {VK_FORMAT_R8G8B8A8_UNORM, 1, 4}},
    {7, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 4}},
    {8, {VK_FORMAT_R8_UNORM, 1, 1}},
    {9, {VK_FORMAT_R8_UNORM, 1, 1}},
    {10, {VK_FORMAT_R8G8_UNORM, 1, 2}},
    {14, {VK_FORMAT_R8G8B8A8_UNORM, 1, 4}},
    {15, {VK_FORMAT_R4G4B4A4_UNORM_PACK16, 1, 2}},
    {18, {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 8}},
    {19, {VK_FORMAT_BC2_UNORM_BLOCK, 4, 16}},
    {20, {VK_FORMAT_BC3_UNORM_BLOCK, 4, 16}},
    {22, {VK_FORMAT_R8G8B8A8_UNORM, 1, 4}},
    {24, {VK_FORMAT_R16_UNORM, 1, 2}},
    {25, {VK_FORMAT_R16G16_UNORM, 1, 4}},
    {26, {VK_FORMAT_R16G16B16A16_UNORM, 1, 8}},
    {27, {VK_FORMAT_R16_UNORM, 1, 2}},
    {28, {VK_FORMAT_R16G16_UNORM, 1, 4}},
    {29, {VK_FORMAT_R16G16B16A16_UNORM, 1, 8}},
    {30, {VK_FORMAT_R16_SFLOAT, 1, 2}},
    {31, {VK_FORMAT_R16G16_SFLOAT, 1, 4}},
    {32, {VK_FORMAT_R16G16B16A16_SFLOAT, 1, 8}},
    {36, {VK_FORMAT_R32_SFLOAT, 1, 4}},
    {37, {VK_FORMAT_R32G32_SFLOAT, 1, 8}},
    {38, {VK_FORMAT_R32G32B32A32_SFLOAT, 1, 16}},
    {49, {VK_FORMAT_BC5_UNORM_BLOCK, 4, 16}},
    {50, {VK_FORMAT_R8G8B8A8_UNORM, 1, 4}},
    {51, {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 8}},
    {52, {VK_FORMAT_BC2_UNORM_BLOCK, 4, 16}},
    {53, {VK_FORMAT_BC3_UNORM_BLOCK, 4, 16}},
    {54, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 4}},
    {58, {VK_FORMAT_BC2_UNORM_BLOCK, 4, 16}},
    {59, {VK_FORMAT_BC4_UNORM_BLOCK, 4, 8}},
};

uint32_t Align32(uint32_t v) { return (v + 31) & ~31u; }
// Rounds up, so a partly covered block counts as a whole one: 5 texels in blocks of 4 give 2.
uint32_t Blocks(uint32_t texels, uint32_t block) { return (texels + block - 1) / block; }
// Counts trailing zeros, which is the logarithm only for a power of two and is undefined for 0.
// DecodeTexture turns away other unit sizes before a tiled decode gets here.
uint32_t Log2(uint32_t v) { return uint32_t(__builtin_ctz(v)); }
// The smallest n with 2^n >= v: 16 gives 4, 17 gives 5, and both 0 and 1 give 0. The shift is 64
// bits wide so the loop also ends for values above 2^31.
uint32_t CeilLog2(uint32_t v) {
  uint32_t n = 0;
  while ((1ull << n) < v) ++n;
  return n;
}

// One bit per format number. It is set atomically, so a number is printed once per process even
// when several threads decode.
std::atomic<uint64_t> g_unmappedSeen{0};
// Process-wide counts that cap the stderr reports: 20 for blocks outside the footprint, 8 for
// levels rejected by luma.
std::atomic<uint32_t> g_untileReports{0}, g_lumaReports{0};

// The value to XOR into a byte's offset to find its source byte. Mode 1 swaps neighbours (0 and
// 1), mode 2 reverses four bytes (0 and 3), and the remaining case swaps 16-bit halves (0 and 2).
// Mode 0 must be handled before calling, since it would get the mask of mode 3.
uint32_t SwapMask(uint32_t endian) { return endian == 1 ? 1 : endian == 2 ? 3 : 2; }
uint32_t SwapUnit(uint32_t endian) { return endian == 1 ? 2 : 4; }

// Goes through memcpy because the address may have any alignment.
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// For 0xAABBCCDD, mode 1 gives 0xBBAADDCC, mode 2 gives 0xDDCCBBAA and mode 3 gives 0xCCDDAABB.
// This must agree with SwapMask, Swap16Bytes and ShuffleOrder, because one texture can pass
// through several of them.
uint32_t Swap32(uint32_t v, uint32_t endian) {
  switch (endian) {
    case 1:
      return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    case 2:
      return __builtin_bswap32(v);
    case 3:
      return (v << 16) | (v >> 16);
    default:
      return v;
  }
}

// One block of `bytes` at src, known to lie inside its source; swap units fit the block.
inline void CopyBlock(uint8_t* dst, const uint8_t* src, uint32_t bytes, uint32_t endian) {
  if (endian == 0) {
    std::memcpy(dst, src, bytes);
  } else if (bytes == 2) {  // mode 1 only reaches here
    dst[0] = src[1];
    dst[1] = src[0];
  } else {
    // Works in whole words, so a block shorter than four bytes would be overrun here. TiledBlock's
    // `whole` flag sends those to CopySwapped instead.
    for (uint32_t i = 0; i < bytes; i += 4) Store32(dst + i, Swap32(Load32(src + i), endian));
  }
}

// Sixteen bytes with endian mode 0..3 applied to each of their 2- or 4-byte units.
inline __m128i Swap16Bytes(__m128i v, uint32_t endian) {
  // 0xB1 exchanges the two 16-bit halves of each 32-bit unit, which is all of mode 3. Mode 2 also
  // takes the byte exchange below, and the two together reverse four bytes.
  if (endian == 2 || endian == 3) v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
  if (endian == 1 || endian == 2) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return v;
}

// Reads and writes a full 16 bytes whatever the block size, so callers check first that both the
// source and the destination row have that much left.
inline void Copy16Swapped(uint8_t* dst, const uint8_t* src, uint32_t endian) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Swap16Bytes(v, endian));
}

// Guards the calls into the functions built for SSSE3, whose byte shuffle is an illegal
// instruction on a processor without it. The other branch gives the same bytes with SSE2 alone.
const bool g_ssse3 = __builtin_cpu_supports("ssse3");

// A square of pieces (rows of `perRow` 16-byte pieces at the table's offsets from src) with
// the endian mode as one byte shuffle.
__attribute__((target("ssse3"))) inline __m128i ShuffleOrder(uint32_t endian) {
  // Each entry is the source index of the byte that lands there. Anything other than 1 or 2 gets
  // the order of mode 3, so mode 0 must not be passed.
  return endian == 1   ? _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)
         : endian == 2 ? _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                       : _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
}

// A square of pieces (rows of `perRow` 16-byte pieces at the table's offsets from src) with
// the endian mode (1 to 3) as one byte shuffle.
__attribute__((target("ssse3"))) void SquareShuffled(uint8_t* d, uint64_t rowBytes,
                                                     const uint8_t* src,
                                                     const uint64_t (*table)[32], uint32_t rows,
                                                     uint32_t perRow, uint32_t endian) {
  const __m128i order = ShuffleOrder(endian);
  // Only the destination advances by rows. The source position comes entirely from the table,
  // since tiled rows are not a fixed distance apart.
  for (uint32_t r = 0; r < rows; ++r, d += rowBytes) {
    const uint64_t* t = table[r];
    for (uint32_t j = 0; j < perRow; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t[j]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * j), _mm_shuffle_epi8(v, order));
    }
  }
}

// The whole 16-byte pieces of n bytes, swapped by one shuffle each; returns the bytes done.
__attribute__((target("ssse3"))) uint64_t RunShuffled(uint8_t* dst, const uint8_t* src, uint64_t n,
                                                      uint32_t endian) {
  const __m128i order = ShuffleOrder(endian);
  uint64_t i = 0;
  // Stops before a piece that would pass n. The up to 15 bytes left over are for the caller, which
  // continues from the returned count.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(v, order));
  }
  return i;
}

// One block of the tiled walk: copied when inside the source, else counted as skipped.
inline void TiledBlock(uint8_t* dst, const uint8_t* src, uint64_t off, uint64_t limit, uint32_t bpb,
                       uint32_t endian, bool whole, uint64_t& skipped) {
  // The destination was zero-filled beforehand, so a skipped block stays black instead of holding
  // stray data.
  if (off + bpb > limit) {
    ++skipped;
    return;
  }
  // When the swap unit is wider than the block, the bytes come from a neighbouring block.
  // CopySwapped finds them from the absolute source offset: in mode 2, a 1-byte block at offset 5
  // is read from offset 6.
  if (whole)
    CopyBlock(dst, src + off, bpb, endian);
  else
    CopySwapped(dst, src, off, bpb, endian, limit);
}

// The tiled walk in 16-byte pieces (see DecodeLevel), for log2 block sizes 1 to 4 and an x
// offset that is a multiple of a piece. In squares of 32 x 32 blocks, the size of a macro
// tile, so the source is read a few kilobytes at a time instead of a few bytes from every
// tile along a row; blocks land in the same places in any order. From 4-byte blocks up a
// macro tile to the right is the same offset plus 1 << (L + 10) and one below plus a row of
// them, so the pieces' offsets of the first square are computed once.
template <uint32_t E>
uint64_t UntilePieces(uint8_t* dst, const uint8_t* src, uint64_t limit, uint32_t fpPitch,
                      uint64_t rowBytes, uint32_t wb, uint32_t hb, uint32_t ox, uint32_t oy,
                      uint32_t L, bool whole) {
  // A piece of 16 bytes holds `run` blocks: with 8-byte blocks L is 3, run is 2, and a square is
  // 16 pieces wide. With 16-byte blocks it is 32 pieces wide, which fills a table row.
  const uint32_t bpb = 1u << L, run = 16u >> L;
  const bool stepped = L >= 2;
  uint64_t skipped = 0;
  const uint32_t perRow = 32 / run;
  // Left uninitialised. Entries are written only for stepped sizes and only for the rows the first
  // square has, and later bands have no more rows than that.
  uint64_t table[32][32];
  // The band below is the same offsets plus a row of macro tiles.
  const uint64_t bandStep = uint64_t(fpPitch >> 5) << (L + 10);
  uint64_t reach = 0;  // the end of the first square's farthest piece
  if (stepped)
    for (uint32_t y = 0; y < std::min(hb, 32u); ++y)
      for (uint32_t j = 0; j < perRow; ++j) {
        // The packed-tail offsets ox and oy are already in the table, so the steps added later
        // count squares from x0 and y0 alone.
        table[y][j] = TiledOffset(ox + j * run, y + oy, fpPitch, L);
        reach = std::max(reach, table[y][j] + 16);
      }
  for (uint32_t y0 = 0; y0 < hb; y0 += 32) {
    const uint32_t y1 = std::min(hb, y0 + 32);
    // With a footprint 128 blocks wide and 4-byte blocks, a row of macro tiles is 4 x 4096 bytes,
    // so the band at y0 = 64 starts 32768 bytes on.
    const uint64_t band = uint64_t(y0 >> 5) * bandStep;
    for (uint32_t x0 = 0; x0 < wb; x0 += 32) {
      const uint32_t x1 = std::min(wb, x0 + 32);
      const uint64_t step = band + (uint64_t(x0 >> 5) << (L + 10));
      // `reach` is the farthest end in the first square, so one comparison covers all pieces of
      // this one. In a last band with fewer rows it may overstate the need, which merely sends the
      // square to the checked path below.
      if (stepped && x1 - x0 == 32 && reach + step <= limit) {
        // A whole square inside the source: no checks per piece.
        uint8_t* d = dst + y0 * rowBytes + uint64_t(x0) * bpb;
        // Both branches write the same bytes. This one swaps with a single shuffle per piece, and
        // E is a template argument, so the test on it costs nothing at run time.
        if (E != 0 && g_ssse3) {
          SquareShuffled(d, rowBytes, src + step, table, y1 - y0, perRow, E);
          continue;
        }
        for (uint32_t y = y0; y < y1; ++y, d += rowBytes) {
          const uint8_t* from = src + step;
          const uint64_t* t = table[y - y0];
          for (uint32_t j = 0; j < perRow; ++j) Copy16Swapped(d + 16 * j, from + t[j], E);
        }
        continue;
      }
      // Squares that are cut off at the right edge, that may pass the source's end, or that hold
      // 2-byte blocks, whose offsets are not stepped.
      for (uint32_t y = y0; y < y1; ++y) {
        uint8_t* row = dst + y * rowBytes;
        uint32_t x = x0;
        // A piece must fit in the remaining width, because a 16-byte store past x1 would spill
        // into the next row or past the buffer. With 4-byte blocks and wb = 37, the second square
        // takes blocks 32 to 35 as a piece and block 36 alone.
        for (; x + run <= x1; x += run) {
          const uint64_t off = stepped ? table[y - y0][(x - x0) / run] + step
                                       : TiledOffset(x + ox, y + oy, fpPitch, L);
          if (off + 16 <= limit) {
            Copy16Swapped(row + uint64_t(x) * bpb, src + off, E);
            continue;
          }
          // The piece straddles the end of the source. Its blocks are contiguous, so those still
          // inside are copied and the rest are counted as skipped.
          for (uint32_t j = 0; j < run; ++j)
            TiledBlock(row + uint64_t(x + j) * bpb, src, off + uint64_t(j) * bpb, limit, bpb, E,
                       whole, skipped);
        }
        for (; x < x1; ++x)
          TiledBlock(row + uint64_t(x) * bpb, src, TiledOffset(x + ox, y + oy, fpPitch, L), limit,
                     bpb, E, whole, skipped);
      }
    }
  }
  return skipped;
}

// Decodes a level of wb x hb blocks from a face source of `limit` bytes. Tiled: the block at
// (x + ox, y + oy) of a footprint fpPitch blocks wide. Linear: rows pitchBytes apart.
// Returns the blocks that fell outside the source.
uint64_t DecodeLevel(uint8_t* dst, const uint8_t* src, uint64_t limit, bool tiled, uint32_t fpPitch,
                     uint64_t pitchBytes, uint32_t wb, uint32_t hb, uint32_t ox, uint32_t oy,
                     uint32_t bpb, uint32_t endian) {
  // Output rows are packed with no padding, which is the layout that Region describes to the copy
  // command.
  const uint64_t rowBytes = uint64_t(wb) * bpb;
  if (!tiled) {
    for (uint32_t y = 0; y < hb; ++y) {
      const uint64_t start = uint64_t(y) * pitchBytes;
      // Offsets only grow with y, so no later row can be inside either. Those rows keep the zeros
      // they were filled with.
      if (start >= limit) break;
      // A pitch narrower than the row must not read past the face.
      CopySwapped(dst + y * rowBytes, src, start, rowBytes, endian,
                  std::min(start + rowBytes, limit));
    }
    // Linear rows that are cut short are not counted, so a skipped total always comes from the
    // tiled walk.
    return 0;
  }
  const uint32_t L = Log2(bpb);
  // True when each block holds complete swap units and can be swapped on its own. It is false, for
  // example, for 2-byte blocks in mode 2, whose unit is 4 bytes.
  const bool whole = endian == 0 || bpb >= SwapUnit(endian);
  uint64_t skipped = 0;
  // From 2-byte blocks up, the 16/bpb blocks from an x that is a multiple of 16/bpb lie
  // contiguous and 16-byte aligned in the tile, so they go as one 16-byte piece (swapped in
  // a vector); a piece reaching past the source falls back to block by block.
  const uint32_t run = L >= 1 && L <= 4 ? 16u >> L : 0;
  // An x offset inside a piece would make each 16-byte load cover blocks from two pieces that need
  // not be adjacent. With 8-byte blocks run is 2, so an offset of 4 qualifies and 1 does not.
  if (run != 0 && (ox & (run - 1)) == 0) {
    // Turns the run-time mode into a template argument, so the inner loops carry no branch on it.
    switch (endian) {
      case 0:
        return UntilePieces<0>(dst, src, limit, fpPitch, rowBytes, wb, hb, ox, oy, L, whole);
      case 1:
        return UntilePieces<1>(dst, src, limit, fpPitch, rowBytes, wb, hb, ox, oy, L, whole);
      case 2:
        return UntilePieces<2>(dst, src, limit, fpPitch, rowBytes, wb, hb, ox, oy, L, whole);
      default:
        return UntilePieces<3>(dst, src, limit, fpPitch, rowBytes, wb, hb, ox, oy, L, whole);
    }
  }
  // The block-by-block walk, for 1-byte blocks and for x offsets that do not line up with a piece.
  for (uint32_t y = 0; y < hb; ++y) {
    uint8_t* row = dst + y * rowBytes;
    for (uint32_t x = 0; x < wb; ++x)
      TiledBlock(row + uint64_t(x) * bpb, src, TiledOffset(x + ox, y + oy, fpPitch, L), limit, bpb,
                 endian, whole, skipped);
  }
  return skipped;
}

// Counts the blocks with at least one nonzero byte. DecodeTexture uses the share of such blocks to
// tell whether a mip level holds data.
uint64_t NonEmptyBlocks(const uint8_t* data, uint64_t blocks, uint32_t bpb) {
  uint64_t n = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* p = data + b * bpb;
    uint8_t any = 0;
    for (uint32_t i = 0; i < bpb; ++i) any |= p[i];
    n += any != 0;
  }
  return n;
}

// The second way of the verify arm: words instead of bytes, integers instead of doubles.
uint64_t NonEmptyBlocksByWords(const uint8_t* data, uint64_t blocks, uint32_t bpb) {
  // Must count exactly what NonEmptyBlocks counts for the same input, since DecodeTexture records
  // a disagreement on any difference.
  uint64_t n = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* p = data + b * bpb;
    bool any = false;
    uint32_t i = 0;
    for (; i + 4 <= bpb; i += 4) any = any || Load32(p + i) != 0;
    for (; i < bpb; ++i) any = any || p[i] != 0;
    n += any;
  }
  return n;
}

double EndpointLumaByInts(uint32_t stride, uint32_t colourOffset, const uint8_t* data,
                          uint64_t bytes) {
  // A trailing part of a block is ignored. As in EndpointLuma, -1 means there was nothing to
  // measure, and the two must match in that too.
  const uint64_t blocks = bytes / stride;
  if (blocks == 0) return -1;
  // Luma * 1000 * 31 * 63 stays an integer per channel: R and B scale by 255/31, G by 255/63.
  long double sum = 0;
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint32_t e = 0; e < 2; ++e) {
      const uint8_t* p = data + b * stride + colourOffset + 2 * e;
      // Endpoints are 16-bit little-endian values with five bits of red at the top, six of green
      // and five of blue. The bytes are combined by hand, so the host's byte order does not
      // matter.
      const uint32_t c = uint32_t(p[0]) | (uint32_t(p[1]) << 8);
      const uint64_t r = c >> 11, g = (c >> 5) & 63, bl = c & 31;
      // A white endpoint (31, 63, 31) makes the numerator 255 x 1000 x 31 x 63, so the result is
      // 255, the top of the scale.
      sum += (299.0L * r * 255 * 63 + 587.0L * g * 255 * 31 + 114.0L * bl * 255 * 63) /
             (1000.0L * 31 * 63);
    }
  return double(sum / (2 * blocks));
}

bool IsBc1(VkFormat f) { return f == VK_FORMAT_BC1_RGBA_UNORM_BLOCK; }
bool IsBc3(VkFormat f) { return f == VK_FORMAT_BC3_UNORM_BLOCK; }

// Overwrites compressed blocks with one solid colour per mip level, so the level being sampled
// shows on screen. It knows the block layouts of BC1 and BC3, and its caller passes no others.
void Tint(uint8_t* data, uint64_t bytes, VkFormat format, uint32_t level) {
  static const uint16_t kColours[6] = {0xF800, 0x07E0, 0x001F, 0xFFE0, 0xF81F, 0x07FF};
  // Levels 1 to 6 are red, green, blue, yellow, magenta and cyan in 5:6:5. Other levels are white.
  const uint16_t c = level >= 1 && level <= 6 ? kColours[level - 1] : 0xFFFF;
  const uint32_t stride = IsBc1(format) ? 8 : 16, colour = IsBc1(format) ? 0 : 8;
  for (uint64_t b = 0; b + stride <= bytes; b += stride) {
    uint8_t* p = data + b;
    // The first half of a BC3 block is alpha. Two endpoints of 0xFF with all indices zero make it
    // fully opaque.
    if (!IsBc1(format)) {
      std::memset(p, 0, 8);
      p[0] = p[1] = 0xFF;
    }
    p[colour] = p[colour + 2] = uint8_t(c);
    p[colour + 1] = p[colour + 3] = uint8_t(c >> 8);
    // Zero indices pick the first endpoint for all sixteen texels. That matters for BC1, where
    // equal endpoints select the mode in which index 3 is transparent.
    std::memset(p + colour + 4, 0, 4);
  }
}

// Whether all n bytes are zero.
bool AllZero(const uint8_t* d, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Four words are combined before one test, and memcpy allows any alignment. An empty range
    // never enters the loops and counts as zero.
    uint64_t w[4];
    std::memcpy(w, d + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) return false;
  }
  for (; i < n; ++i)
    if (d[i] != 0) return false;
  return true;
}

// Whether every byte equals the byte at its offset modulo 8 (the first eight repeat).
bool RepeatsFirstEight(const uint8_t* d, size_t n) {
  if (n <= 8) return true;
  uint64_t first, w;
  std::memcpy(&first, d, 8);
  size_t i = 8;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, d + i, 8);
    if (w != first) return false;
  }
  // The loop above leaves i at a multiple of 8, so i & 7 pairs each leftover byte with its place
  // in the first eight.
  for (; i < n; ++i)
    if (d[i] != d[i & 7]) return false;
  return true;
}

// The row length and image height stay 0, which tells Vulkan that the buffer is tightly packed to
// the extent. The offset is in bytes, while w and h are in texels even for block formats.
VkBufferImageCopy Region(uint64_t offset, uint32_t level, uint32_t layers, uint32_t w, uint32_t h) {
  VkBufferImageCopy r{};
  r.bufferOffset = offset;
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, layers};
  r.imageExtent = {w, h, 1};
  return r;
}

// The readable bytes at a window address, or null when [address, address + n) is not inside.
const uint8_t* InWindow(const uint8_t* window, uint64_t windowBytes, uint64_t address, uint64_t n) {
  // The sum is 64-bit, so an address near the top of the 32-bit range cannot wrap around and pass.
  // An empty range is refused as well.
  if (n == 0 || address < kTexWindowBase || address + n > kTexWindowEnd) return nullptr;
  // The mapped bytes may end before the address range does, so the range is also checked against
  // the real size of the window.
  if (address - kTexWindowBase + n > windowBytes) return nullptr;
  return window + (address - kTexWindowBase);
}
}  // namespace

// Returns a pointer into the constant table, valid for the whole run, or null for a number without
// a row.
const TexFormatInfo* XenosTextureFormat(uint32_t format) {
  for (const FormatRow& r : kFormats)
    if (r.format == format) return &r.info;
  return nullptr;
}

TexGeometry TexGeometryFor(const xenos::TextureFetch& f, const TexFormatInfo& info, bool cube,
                           bool replicated) {
  TexGeometry g;
  g.widthBlocks = Blocks(f.width, info.block);
  g.heightBlocks = Blocks(f.height, info.block);
  // The pitch field counts units of 32 texels: a pitch of 8 with 4-texel blocks is 256 / 4 = 64
  // blocks. A pitch of 0 falls back to the width rounded up to 32 blocks.
  g.pitchBlocks = f.pitch ? f.pitch * 32 / info.block : Align32(g.widthBlocks);
  // Tiled data occupies whole macro tiles of 32 x 32 blocks, so both sides round up. UntilePieces
  // relies on this when it divides fpPitch by 32.
  g.fpPitch = f.tiled ? Align32(g.pitchBlocks) : g.pitchBlocks;
  g.fpRows = f.tiled ? Align32(g.heightBlocks) : g.heightBlocks;
  g.faceBytes = uint64_t(g.fpPitch) * info.bytes * g.fpRows;
  // With a stride of 0 all six faces of a replicated cube read the same bytes, and the span below
  // shrinks to one face.
  g.faceStride = replicated ? 0 : g.faceBytes;
  g.faces = cube ? 6 : 1;
  g.span = g.faceBytes + (cube ? 5 * g.faceStride : 0);
  return g;
}

// Finds where a level sits, in blocks, inside the footprint shared by the small levels. Returns
// false and leaves x and y untouched when the level's shorter edge is still above 16 texels. For
// 16 x 16 texels in blocks of 4, level 0 is at x = 4, level 1 at x = 2 and level 3 at y = 2.
bool PackedLevelOffset(uint32_t width, uint32_t height, uint32_t block, uint32_t level, uint32_t& x,
                       uint32_t& y) {
  const uint32_t logW = CeilLog2(width), logH = CeilLog2(height);
  const uint32_t m = std::min(logW, logH);
  if (m > level + 4) return false;
  // The first level in the shared footprint. The test above ensures that level >= tail, so the
  // unsigned subtraction below cannot wrap.
  const uint32_t tail = m < 4 ? 0 : m - 4;
  const uint32_t rel = level - tail;
  uint32_t ox = 0, oy = 0;
  if (rel <= 2) {
    // The first three levels sit 16, 8 and 4 texels along one axis: down for a wide texture,
    // otherwise across.
    const uint32_t v = 16u >> rel;
    (logH < logW ? oy : ox) = v;
  } else {
    // Later levels use the other axis, starting from half the long edge of the tail's first level
    // and halving each time. The range test avoids a shift by 32 or more, which is undefined.
    const uint32_t shift = std::max(logW, logH) - tail;
    const uint32_t v = shift < 32 && rel - 2 < 32 ? (1u << shift) >> (rel - 2) : 0;
    (logH < logW ? ox : oy) = v;
  }
  // Texels become blocks by integer division, so an offset smaller than a block becomes 0.
  x = ox / block;
  y = oy / block;
  return true;
}

// The mean brightness, 0 to 255, of the two colour endpoints in each block. Indices are ignored,
// so it is an estimate that needs no decompression. -1 means no complete block, and callers test
// for that before comparing.
double EndpointLuma(uint32_t stride, uint32_t colourOffset, const uint8_t* data, uint64_t bytes) {
  const uint64_t blocks = bytes / stride;
  if (blocks == 0) return -1;
  double sum = 0;
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint32_t e = 0; e < 2; ++e) {
      const uint8_t* p = data + b * stride + colourOffset + 2 * e;
      const uint32_t c = uint32_t(p[0]) | (uint32_t(p[1]) << 8);
      // The factors are 255/31 for the five-bit channels and 255/63 for green, bringing all three
      // to the same range.
      const double r = double(c >> 11) * 8.225806451612904;
      const double g = double((c >> 5) & 63) * 4.0476190476190474;
      const double bl = double(c & 31) * 8.225806451612904;
      sum += 0.299 * r + 0.587 * g + 0.114 * bl;
    }
  return sum / double(2 * blocks);
}

// Three bits per output channel, red lowest. 0x688 splits into 0, 1, 2, 3 and so keeps R, G, B, A
// in order, while selectors 4 and 5 give constant zero and one.
VkComponentMapping XenosSwizzle(uint32_t swizzle) {
  static const VkComponentSwizzle kSel[8] = {
      VK_COMPONENT_SWIZZLE_R,        VK_COMPONENT_SWIZZLE_G,       VK_COMPONENT_SWIZZLE_B,
      VK_COMPONENT_SWIZZLE_A,        VK_COMPONENT_SWIZZLE_ZERO,    VK_COMPONENT_SWIZZLE_ONE,
      VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  return {kSel[swizzle & 7], kSel[(swizzle >> 3) & 7], kSel[(swizzle >> 6) & 7],
          kSel[(swizzle >> 9) & 7]};
}

// Copies n bytes from src + offset with the swap applied, reading nothing at or past `limit`.
// Destination bytes whose source is out of range are left as they were, so callers zero the buffer
// first.
void CopySwapped(uint8_t* dst, const uint8_t* src, uint64_t offset, uint64_t n, uint32_t endian,
                 uint64_t limit) {
  if (offset >= limit) return;
  if (endian == 0) {
    std::memcpy(dst, src + offset, std::min(n, limit - offset));
    return;
  }
  const uint64_t unit = SwapUnit(endian), mask = SwapMask(endian);
  // Words can be swapped as a whole only if the copy starts and ends on a word boundary of the
  // source and lies fully inside it. Otherwise a unit would be split.
  if ((offset & 3) == 0 && (n & 3) == 0 && offset + n <= limit) {
    uint64_t i = 0;
    if (g_ssse3)
      i = RunShuffled(dst, src + offset, n, endian);
    else
      for (; i + 16 <= n; i += 16) Copy16Swapped(dst + i, src + offset + i, endian);
    for (; i < n; i += 4) Store32(dst + i, Swap32(Load32(src + offset + i), endian));
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t p = offset + i;
    // A byte's partner may lie anywhere in its swap unit, so the full unit must be inside. In mode
    // 2 with a limit of 10, bytes 8 and 9 are left alone because their unit ends at 12.
    if ((p & ~(unit - 1)) + unit > limit) continue;
    dst[i] = src[p ^ mask];
  }
}

TexDecodeOptions TexDecodeOptionsFromEnv() {
  // Built on the first call and then shared, so later changes to the environment have no effect.
  static const TexDecodeOptions o = [] {
    TexDecodeOptions t;
    t.noPackedSmall = Env_Present("TG_VK_NO_PACKED_SMALL");
    t.noMips = Env_Present("TG_VK_NO_MIPS");
    t.noMipTail = Env_Present("TG_VK_NO_MIP_TAIL");
    t.mipTint = Env_Present("TG_VK_MIP_TINT");
    t.verifyMipGuardPoison = Env_Present("TG_VK_VERIFY_MIP_GUARD_POISON");
    // Poisoning works only inside the guard, so it switches the guard on. It has to be read first
    // for that.
    t.verifyMipGuard = Env_Present("TG_VK_VERIFY_MIP_GUARD") || t.verifyMipGuardPoison;
    return t;
  }();
  return o;
}

// Checks the fetch, decodes the base level of each face into out.data, then appends mip levels
// from their own address or, for a small packed texture, from the base footprint. The checks run
// before any allocation, and each failure sets a status and an event and returns without data. A
// mip level that fails its checks ends the chain but keeps the levels already taken.
void DecodeTexture(const uint8_t* window, uint64_t windowBytes, const xenos::TextureFetch& f,
                   bool cube, bool replicated, const TexDecodeOptions& o, TexDecoded& out) {
  out = TexDecoded{};
  out.info = XenosTextureFormat(f.format);
  if (!out.info) {
    const uint64_t bit = 1ull << (f.format & 63);
    // fetch_or returns the previous bits, so only the first decode to meet a format prints. The &
    // 63 above keeps the shift in range.
    if (!(g_unmappedSeen.fetch_or(bit) & bit))
      std::fprintf(stderr,
                   "[vk] unmapped Xenos texture format %u (%ux%u) \xe2\x80\x94 using the dummy; "
                   "add it to XenosTextureFormat\n",
                   f.format, f.width, f.height);
    out.events.push_back("texture: unmapped format");
    out.status = TexDecodeStatus::kUnmapped;
    return;
  }
  // The size fields can hold up to 8192, so this is a real limit, not a formality.
  if (f.width < 1 || f.width > 4096 || f.height < 1 || f.height > 4096) {
    out.events.push_back("texture: implausible extent");
    out.status = TexDecodeStatus::kExtent;
    return;
  }
  const TexFormatInfo& info = *out.info;
  const TexGeometry g = TexGeometryFor(f, info, cube, replicated);
  out.geo = g;
  // Keeps the low 29 bits of the address and places them in the window, so addresses that differ
  // only in the top three bits read the same memory.
  out.source = kTexWindowBase | (f.baseAddress & 0x1FFFFFFFu);
  // The span covers all faces, so the face loop below needs no check of its own.
  const uint8_t* base = InWindow(window, windowBytes, out.source, g.span);
  if (!base) {
    out.events.push_back(cube ? "texture: CUBE source outside the physical arena"
                              : "texture: source outside the physical arena");
    out.status = TexDecodeStatus::kOutside;
    return;
  }
  const uint32_t bpb = info.bytes;
  const uint64_t denseFace = uint64_t(g.widthBlocks) * g.heightBlocks * bpb;
  if (denseFace * g.faces > o.maxBytes) {
    out.events.push_back(cube ? "texture: CUBE larger than the staging buffer"
                              : "texture: larger than the staging buffer");
    out.status = TexDecodeStatus::kTooLarge;
    return;
  }
  if (f.tiled && (bpb & (bpb - 1)) != 0) {
    out.events.push_back("texture: tiled with a non-power-of-two unit, skipped");
    out.status = TexDecodeStatus::kNonPow2;
    return;
  }
  // Zero filling is what makes skipped blocks black and the result repeatable.
  out.data.assign(denseFace * g.faces, 0);
  uint32_t ox = 0, oy = 0;
  // When the shorter edge is at most 16 texels, the base level itself sits at an offset inside the
  // footprint. A 16 x 16 texture in 4-texel blocks starts at block 4, not 0. If any condition
  // fails, both offsets stay 0.
  if (!o.noPackedSmall && f.packedMips && f.tiled && !cube &&
      PackedLevelOffset(f.width, f.height, info.block, 0, ox, oy)) {
    out.smallPacked = true;
    out.events.push_back("texture: small-packed BASE read at its tile offset");
  }
  const uint64_t pitchBytes = uint64_t(g.pitchBlocks) * bpb;
  for (uint32_t face = 0; face < g.faces; ++face) {
    out.skippedBlocks += DecodeLevel(out.data.data() + face * denseFace, base + face * g.faceStride,
                                     g.faceBytes, f.tiled, g.fpPitch, pitchBytes, g.widthBlocks,
                                     g.heightBlocks, ox, oy, bpb, f.endian);
    out.faceBlocks += uint64_t(g.widthBlocks) * g.heightBlocks;
  }
  if (f.tiled) {
    out.events.push_back("texture: untiled");
    if (out.skippedBlocks) {
      out.events.push_back(
          "texture: units left BLACK \xe2\x80\x94 tiled offset outside the footprint");
      // fetch_add returns the count before this report, so exactly the first 20 are printed.
      if (g_untileReports.fetch_add(1) < 20)
        std::fprintf(stderr,
                     "[vk] untile %08X %ux%u fmt=%u bpu=%u pitchUnits=%u srcRows=%u srcBytes=%llu: "
                     "%llu of %llu units (%.1f%%) fell OUTSIDE the footprint and are left black\n",
                     f.baseAddress, f.width, f.height, f.format, bpb, g.fpPitch, g.fpRows,
                     (unsigned long long)g.span, (unsigned long long)out.skippedBlocks,
                     (unsigned long long)out.faceBlocks,
                     100.0 * double(out.skippedBlocks) / double(out.faceBlocks));
    }
  } else {
    out.events.push_back("texture: linear");
  }
  // One region covers all faces as array layers. This works because the faces were written back to
  // back with no gap.
  out.regions.push_back(Region(0, 0, g.faces, f.width, f.height));
  out.levels = 1;

  const bool bc13 = IsBc1(info.vk) || IsBc3(info.vk);
  // A BC3 block has eight bytes of alpha ahead of its colour endpoints, while BC1 starts with the
  // colours.
  const uint32_t lumaStride = IsBc1(info.vk) ? 8 : 16, lumaOffset = IsBc1(info.vk) ? 0 : 8;
  if (cube && f.mipMaxLevel > 0) out.events.push_back("mip: CUBE chain not uploaded");
  if (!cube && !o.noMips && f.mipMaxLevel > 0 && f.mipAddress != 0) {
    const uint32_t mipBase = kTexWindowBase | (f.mipAddress & 0x1FFFFFFFu);
    uint32_t running = 0;
    // The last accepted level is remembered as an offset, because growing out.data can move the
    // buffer and would invalidate a pointer.
    uint64_t aboveOffset = 0, aboveBytes = denseFace;
    uint32_t taken = 0;
    for (uint32_t l = 1;; ++l) {
      const uint32_t lw = std::max(1u, f.width >> l), lh = std::max(1u, f.height >> l);
      const uint32_t wb = Blocks(lw, info.block), hb = Blocks(lh, info.block);
      // Mip levels ignore the fetch's pitch and use their own width rounded up to 32 blocks. A 256
      // x 256 BC1 texture has a level 1 of 32 x 32 blocks, which takes 8192 bytes, and level 2
      // takes 8192 too although only 16 x 16 blocks are used.
      const uint32_t pb = Align32(wb);
      const uint32_t fpPitch = f.tiled ? Align32(pb) : pb;
      const uint32_t fpRows = f.tiled ? Align32(hb) : hb;
      const uint64_t levelBytes = uint64_t(fpPitch) * bpb * fpRows;
      uint32_t tx = 0;
      const bool tail = f.tiled && !o.noMipTail && std::max(lw, lh) <= 16;
      if (tail) {
        // Square levels of 16, 8 and 4 texels sit as many blocks in as they are wide, at x = 4, 2
        // and 1, which agrees with PackedLevelOffset. Other shapes and formats end the chain.
        if ((f.format == 18 || f.format == 20) && lw == lh && lw >= 4) {
          tx = wb;
        } else {
          out.events.push_back(
              lw == lh && lw < 4 ? "mip: sub-block tail level \xe2\x80\x94 chain ends"
              : (f.format == 18 || f.format == 20)
                  ? "mip: packed tail NON-SQUARE \xe2\x80\x94 underived, chain ends"
                  : "mip: packed tail UNDERIVED for this format \xe2\x80\x94 chain ends");
          break;
        }
      }
      const uint32_t address = mipBase + running;
      const uint8_t* src = InWindow(window, windowBytes, address, levelBytes);
      if (!src) {
        out.events.push_back("mip: level source outside the physical arena");
        break;
      }
      const uint64_t dense = uint64_t(wb) * hb * bpb;
      const uint64_t at = out.data.size();
      // Grows the buffer before decoding, and the pointer is taken again afterwards because the
      // storage may have moved.
      out.data.resize(at + dense, 0);
      DecodeLevel(out.data.data() + at, src, levelBytes, f.tiled, fpPitch, uint64_t(pb) * bpb, wb,
                  hb, tx, 0, bpb, f.endian);
      const uint64_t blocks = uint64_t(wb) * hb;
      const uint64_t nonEmpty = NonEmptyBlocks(out.data.data() + at, blocks, bpb);
      double luma = -1, above = -1;
      if (bc13) {
        luma = EndpointLuma(lumaStride, lumaOffset, out.data.data() + at, dense);
        above = EndpointLuma(lumaStride, lumaOffset, out.data.data() + aboveOffset, aboveBytes);
      }
      if (o.verifyMipGuard) {
        // With poison on, one side of each comparison is shifted by 1, so a disagreement is
        // recorded even when both methods agree. This shows that the guard can fire.
        const uint64_t poison = o.verifyMipGuardPoison ? 1 : 0;
        if (NonEmptyBlocksByWords(out.data.data() + at, blocks, bpb) + poison != nonEmpty)
          ++out.mipDisagreements;
        if (bc13) {
          const double again =
              EndpointLumaByInts(lumaStride, lumaOffset, out.data.data() + at, dense);
          if (std::fabs(again + double(poison) - luma) > 1e-6) ++out.mipDisagreements;
        }
      }
      // With 16 blocks, 7 nonempty ones end the chain and 8 are enough to go on.
      if (2 * nonEmpty < blocks) {
        // Drops the level's bytes again, so out.data holds nothing that no region describes.
        out.data.resize(at);
        out.events.push_back(
            "mip: PACKED TAIL REACHED \xe2\x80\x94 level mostly empty, chain ends here");
        break;
      }
      // Downscaling roughly keeps the mean brightness, so a gap above 32 of 255 suggests unrelated
      // memory. Formats without endpoints have -1 on both sides and skip this test.
      if (luma >= 0 && above >= 0 && std::fabs(luma - above) > 32) {
        out.data.resize(at);
        out.events.push_back("mip: level REJECTED \xe2\x80\x94 diverges from the level above");
        if (g_lumaReports.fetch_add(1) < 8)
          std::fprintf(stderr,
                       "[vk] mip %08X %ux%u fmt=%u level %u: endpoint luma %.1f vs %.1f one level "
                       "up \xe2\x80\x94 this level is probably not this texture, dropping it and "
                       "the rest of the chain. chain=%08X off=%llu\n",
                       f.baseAddress, f.width, f.height, f.format, l, luma, above, f.mipAddress,
                       (unsigned long long)running);
        break;
      }
      // Added only after the level has passed the checks, so regions, levels and data stay in
      // step.
      out.regions.push_back(Region(at, l, 1, lw, lh));
      ++out.levels;
      ++taken;
      if (tail) out.events.push_back("mip: packed tail level TAKEN");
      aboveOffset = at;
      aboveBytes = dense;
      // Tail levels share one footprint and differ only in tx, so the source address moves on only
      // after a level with a footprint of its own.
      if (!tail) running += uint32_t(levelBytes);
      if (l >= 15 || l >= f.mipMaxLevel) break;
    }
    out.events.push_back(taken ? "mip: chain uploaded" : "mip: chain declared but no level taken");
  } else if (!cube && !o.noMips && out.smallPacked && f.mipMaxLevel > 0 && f.mipAddress == 0) {
    // Without a mip address, the levels of a small packed texture lie in the same footprint as the
    // base. They are read from `base` with the base's pitch and limit, and only the block offset
    // changes.
    for (uint32_t l = 1;; ++l) {
      const uint32_t lw = std::max(1u, f.width >> l), lh = std::max(1u, f.height >> l);
      if (lw < info.block || lh < info.block) {
        out.events.push_back("mip: small-packed sub-block level \xe2\x80\x94 chain ends");
        break;
      }
      uint32_t lx = 0, ly = 0;
      if (!PackedLevelOffset(f.width, f.height, info.block, l, lx, ly)) {
        out.events.push_back("mip: small-packed level claims UNPACKED \xe2\x80\x94 chain ends");
        break;
      }
      const uint32_t wb = Blocks(lw, info.block), hb = Blocks(lh, info.block);
      const uint64_t at = out.data.size();
      out.data.resize(at + uint64_t(wb) * hb * bpb, 0);
      // Tiling is passed as true because smallPacked is set only for tiled textures.
      DecodeLevel(out.data.data() + at, base, g.faceBytes, true, g.fpPitch, pitchBytes, wb, hb, lx,
                  ly, bpb, f.endian);
      out.regions.push_back(Region(at, l, 1, lw, lh));
      ++out.levels;
      out.events.push_back("mip: small-packed level TAKEN");
      if (l > 14 || l >= f.mipMaxLevel) break;
    }
  }
  // Tinting comes after the chain is complete, so the emptiness and luma checks saw the real
  // texels.
  if (o.mipTint && bc13 && out.levels > 1) {
    for (size_t r = 1; r < out.regions.size(); ++r) {
      // Levels were appended in order without gaps, so each one ends where the next region starts
      // and the last ends with the buffer.
      const uint64_t end =
          r + 1 < out.regions.size() ? out.regions[r + 1].bufferOffset : out.data.size();
      Tint(out.data.data() + out.regions[r].bufferOffset, end - out.regions[r].bufferOffset,
           info.vk, out.regions[r].imageSubresource.mipLevel);
    }
    out.events.push_back("texture: mip levels TINTED (TG_VK_MIP_TINT)");
  }
  const uint8_t* d = out.data.data();
  const size_t n = out.data.size();
  // Eight bytes a step: a texture nobody has written yet is all zeros, and a byte at a time
  // scanned it slower than it was untiled.
  out.allZero = AllZero(d, n);
  // Zeros also repeat every eight bytes, so this is tested only when allZero is false. Both flags
  // describe the whole buffer, including mip levels and any tint.
  if (!out.allZero) out.uniform = RepeatsFirstEight(d, n);
}
