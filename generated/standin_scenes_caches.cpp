// Scenes of the shader, pipeline and texture caches: what the title's binds and draws make
// of them with the renderer up. The shader scene passes the same with the renderer off.
#include <cstdint>
#include <cstring>

#include "standin_gpu.h"
#include "tools/ucode_writer/standin_shaders.h"

namespace {
constexpr uint32_t kFrame = 0x400;

uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }
}  // namespace

// 790: shader first sight. A vertex and a pixel shader the disc archives hold (the vertex
// one through its recipe) and two they lack, each loaded by IM_LOAD_IMMEDIATE; the fence
// after them, whose write follows the binds, so the translations are queued once it lands
// (the runtime's exit waits for them).
PPC_FUNC_IMPL(sub_829BA000) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  pm4::Pm4Writer w;
  w.ImLoadImmediate(0, ucode::GuestDwords(set.heldVs));
  w.ImLoadImmediate(1, ucode::GuestDwords(set.heldPs));
  w.ImLoadImmediate(0, ucode::GuestDwords(set.newVs));
  w.ImLoadImmediate(1, ucode::GuestDwords(set.newPs));
  w.MemWrite(Physical(gpu.fence) | 2, {790});
  StandinGpuSubmit(base, gpu, w);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, 790), 2);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.fence) == 790, 3);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BA000);

namespace {
constexpr uint32_t kQuadFence = 791;
constexpr uint32_t kFrontBuffer = 0x1F400000;
// Where the textured quad's data lies in the title's buffer area.
constexpr uint32_t kColourBase = 0x0000;  // 64x64 RGBA8, tiled: 16 KiB
constexpr uint32_t kColourMip = 0x4000;   // its level 1, 32x32, tiled: 4 KiB
constexpr uint32_t kBlocks = 0x5000;      // 64x64 BC1, linear rows of 16 blocks: 2 KiB
constexpr uint32_t kVertices = 0x6000;    // four vertices of x, y, u, v
constexpr uint32_t kReadBack = 0x6100;    // the fetch constants as the processor holds them
constexpr uint32_t kCorner = 0x7000;      // the resolved 8x8 corner
constexpr uint32_t kVertexConstant = 95;  // two words at 0x4800 + 2 * 95
constexpr uint8_t kSentinel = 0x5A;

// The colour texture's texel (x, y) of level `level`: red, green, blue, alpha.
void ColourTexel(uint32_t x, uint32_t y, uint32_t level, uint8_t out[4]) {
  out[0] = uint8_t(4 * x + 7 * level + 1);
  out[1] = uint8_t(4 * y + 7 * level + 2);
  out[2] = uint8_t(x ^ y ^ (level << 5));
  out[3] = 0xFF;
}
// The block texture's blue at texel (x, y): every BC1 block has the endpoints pure blue and
// black, so index 0 or 1 gives 255 or 0 exactly.
uint8_t BlockBlue(uint32_t x, uint32_t y) { return ((x >> 1) + y) % 3 == 0 ? 0xFF : 0; }

void WriteColourLevel(uint8_t* host, uint32_t size, uint32_t level) {
  const uint32_t pitch = (size + 31) & ~31u;
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      uint8_t texel[4];
      ColourTexel(x, y, level, texel);
      StandinStoreSwapped(host, StandinTiledOffset(x, y, pitch, 2), texel, 4, 2);
    }
}

void WriteBlocks(uint8_t* host) {
  for (uint32_t by = 0; by < 16; ++by)
    for (uint32_t bx = 0; bx < 16; ++bx) {
      uint32_t indices = 0;
      for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i)
          if (BlockBlue(4 * bx + i, 4 * by + j) == 0) indices |= 1u << (2 * (4 * j + i));
      // c0 = pure blue above c1 = black: the four-colour mode.
      const uint8_t block[8] = {0x1F,
                                0x00,
                                0x00,
                                0x00,
                                uint8_t(indices),
                                uint8_t(indices >> 8),
                                uint8_t(indices >> 16),
                                uint8_t(indices >> 24)};
      StandinStoreSwapped(host, by * 128 + bx * 8, block, 8, 1);
    }
}

// Texture fetch constant words: 2D, the default RGBA swizzle.
void TextureWords(uint32_t words[6], uint32_t base, uint32_t format, uint32_t endian, bool tiled,
                  uint32_t mipMax, uint32_t mipAddress) {
  constexpr uint32_t kPitch = 64 / 32, kSize = 64;
  constexpr uint32_t kSwizzle = 0 | (1u << 3) | (2u << 6) | (3u << 9);
  words[0] = 2 | (kPitch << 22) | (tiled ? 1u << 31 : 0);
  words[1] = format | (endian << 6) | (base & 0xFFFFF000u);
  words[2] = (kSize - 1) | ((kSize - 1) << 13);
  words[3] = kSwizzle << 1;
  words[4] = mipMax << 6;
  words[5] = (1u << 9) | (mipAddress & 0xFFFFF000u);
}

// A copy-mode draw that copies nothing and clears colour and depth.
void ClearOnly(pm4::Pm4Writer& w) {
  w.Registers(0x2081, {0});
  w.Registers(0x2082, {(720u << 16) | 1280});
  w.Registers(0x2319, {0});
  w.Registers(0x231A, {0});
  w.Registers(0x231D, {0xFFFFFF00});
  w.Registers(0x231E, {0x40102030});
  w.Registers(0x2318, {(1u << 8) | (1u << 9)});
  w.Registers(0x2208, {6});
  w.DrawIndx2(8, 3);
  w.Registers(0x2208, {0});
  w.Registers(0x2318, {0});
}

void QuadState(pm4::Pm4Writer& w) {
  w.Registers(0x2000, {1280});  // surface pitch, single sample
  w.Registers(0x2001, {0});     // 8:8:8:8 colour at EDRAM 0
  w.Registers(0x2080, {0});     // no window offset
  w.Registers(0x2081, {0});     // scissor from (0, 0)
  w.Registers(0x2082, {(64u << 16) | 64});
  w.Registers(0x2104, {0xF});         // all four channels written
  w.Registers(0x2200, {0});           // no depth or stencil
  w.Registers(0x2201, {0x00010001});  // one times source, zero times destination
  w.Registers(0x2205, {0});           // nothing culled
  w.Registers(0x2206, {0});           // positions are window coordinates
  w.Registers(0x2208, {4});           // colour and depth
}
}  // namespace

// 791: textured quad. A 64x64 RGBA8 texture, tiled under endian mode 2 with its level 1, and
// a 64x64 BC1 texture in linear rows under mode 1 go into physical memory; fetch constants 0
// and 1 and the vertex constant by register writes; a corpus pair that samples both draws one
// quad of 64x64 pixels into EDRAM, texel for pixel; an 8x8 corner resolved to guest memory
// (small enough to be written back) must hold red and green of the first texture's texels and
// blue and alpha of the second's. The processor's fetch constants, read back after the draw,
// must be the ones written (check 3). Needs the renderer for the write-back (check 4) and the
// quad drawn at the guest's resolution for its texels (check 5): a scaled internal resolution
// resolves a resampled corner.
PPC_FUNC_IMPL(sub_829BA100) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t area = gpu.buffers;
  uint8_t* host = base + area;
  std::memset(host, 0, 0x8000);
  WriteColourLevel(host + kColourBase, 64, 0);
  WriteColourLevel(host + kColourMip, 32, 1);
  WriteBlocks(host + kBlocks);
  const float quad[4][4] = {{0, 0, 0, 0}, {64, 0, 1, 0}, {64, 64, 1, 1}, {0, 64, 0, 1}};
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &quad[i / 4][i % 4], 4);
    PPC_STORE_U32(area + kVertices + 4 * i, bits);
  }
  std::memset(host + kCorner, kSentinel, 8 * 8 * 4);

  uint32_t fetch[14];
  TextureWords(fetch, Physical(area + kColourBase), 6, 2, true, 1, Physical(area + kColourMip));
  TextureWords(fetch + 6, Physical(area + kBlocks), 18, 1, false, 0, 0);
  fetch[12] = Physical(area + kVertices) | 3;
  fetch[13] = (16u << 2) | 2;  // sixteen words, each big-endian
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  pm4::Pm4Writer w;
  ClearOnly(w);  // EDRAM holds no texel before the quad
  w.ImLoadImmediate(0, ucode::GuestDwords(set.quadVs));
  w.ImLoadImmediate(1, ucode::GuestDwords(set.quadPs));
  w.RegisterRun(0x4800, std::vector<uint32_t>(fetch, fetch + 12));
  w.RegisterRun(0x4800 + 2 * kVertexConstant, {fetch[12], fetch[13]});
  QuadState(w);
  w.DrawIndx2(13, 4);  // one quad list of four vertices
  // The 8x8 corner into guest memory: 8:8:8:8, no swap.
  w.Registers(0x2081, {0});
  w.Registers(0x2082, {(8u << 16) | 8});
  w.Registers(0x2319, {Physical(area + kCorner)});
  w.Registers(0x231A, {(8u << 16) | 8});
  w.Registers(0x231B, {6u << 7});
  w.Registers(0x2318, {0});
  w.Registers(0x2208, {6});
  w.DrawIndx2(8, 3);
  w.Registers(0x2208, {0});
  for (uint32_t i = 0; i < 12; ++i)
    w.Packet(pm4::kRegToMem, {0x4800 + i, Physical(area + kReadBack + 4 * i) | 2});
  for (uint32_t i = 0; i < 2; ++i)
    w.Packet(pm4::kRegToMem,
             {0x4800 + 2 * kVertexConstant + i, Physical(area + kReadBack + 48 + 4 * i) | 2});
  w.Swap(kFrontBuffer, 1280, 720);
  // A second frame, so that the first one's slot is waited and its write-back lands.
  ClearOnly(w);
  w.Swap(kFrontBuffer, 1280, 720);
  w.MemWrite(Physical(gpu.fence) | 2, {kQuadFence});
  StandinGpuSubmit(base, gpu, w);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kQuadFence), 2);
  for (uint32_t i = 0; i < 14; ++i)
    STANDIN_CHECK(PPC_LOAD_U32(area + kReadBack + 4 * i) == fetch[i], 3);
  bool writtenBack = true;
  for (uint32_t i = 0; i < 8 * 8 * 4; ++i) writtenBack &= host[kCorner + i] != kSentinel;
  STANDIN_CHECK(writtenBack, 4);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t texel[4];
      ColourTexel(x, y, 0, texel);
      const uint8_t want[4] = {texel[0], texel[1], BlockBlue(x, y), 0xFF};
      STANDIN_CHECK(std::memcmp(host + kCorner + 32 * y + 4 * x, want, 4) == 0, 5);
    }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BA100);
