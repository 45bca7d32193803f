// Scenes of the draw path: the title's own draws, of every primitive form it uses, turned
// into pictures. What is drawn is the data of standin_draw_scene.h; the scene checks what
// needs no pixels (fences, write-backs) and prints the resolved window for the tests, which
// hold the pixels against the CPU renderer's picture of the same data.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "standin_draw_scene.h"
#include "standin_draw_ucode.inc"
#include "standin_gpu.h"
#include "tools/ucode_writer/standin_shaders.h"

namespace {
constexpr uint32_t kFrame = 0x400;
constexpr uint32_t kLocals = 0x100;
constexpr uint32_t kFrontBuffer = 0x1F400000;
constexpr uint32_t kFenceBase = 0x8000;
// The scene's part of the title's buffer area.
constexpr uint32_t kArea = 0x18000;
constexpr uint32_t kDrawBytes = 0x400;  // per draw: positions, colours at +0x100, indices at +0x200
constexpr uint32_t kCorners = 0x3000;   // the resolved window of each frame, 0x100 apart
constexpr uint32_t kSwapPacket = 0x3200;
constexpr uint32_t kText = 0x3400;
constexpr uint8_t kSentinel = 0x5A;
constexpr uint32_t kVte = 0xF;  // x and y scale and offset enabled: positions in clip space

uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
std::vector<uint32_t> Words(const float* f, uint32_t n) {
  std::vector<uint32_t> w(n);
  for (uint32_t i = 0; i < n; ++i) w[i] = Bits(f[i]);
  return w;
}

uint32_t DrawAt(uint32_t area, uint32_t i) { return area + kDrawBytes * i; }
static_assert(drawscene::kDrawCount * kDrawBytes <= kCorners, "the draws' data meets the corners");

// Streams and index buffers of every draw, as the title leaves them in memory: big-endian
// dwords for both streams, indices big-endian in their width.
void PlaceGeometry(uint8_t* base, uint32_t area) {
  for (uint32_t i = 0; i < drawscene::kDrawCount; ++i) {
    const drawscene::Draw& d = drawscene::kDraws[i];
    const uint32_t at = DrawAt(area, i);
    for (uint32_t v = 0; v < d.vertexCount; ++v) {
      const drawscene::Vertex& x = d.vertices[v];
      PPC_STORE_U32(at + 12 * v, Bits(x.x));
      PPC_STORE_U32(at + 12 * v + 4, Bits(x.y));
      PPC_STORE_U32(at + 12 * v + 8, Bits(x.z));
      PPC_STORE_U32(at + 0x100 + 4 * v,
                    uint32_t(x.r) | uint32_t(x.g) << 8 | uint32_t(x.b) << 16 | uint32_t(x.a) << 24);
    }
    for (uint32_t k = 0; d.indices != nullptr && k < d.count; ++k) {
      if (d.indexBytes == 4)
        PPC_STORE_U32(at + 0x200 + 4 * k, d.indices[k]);
      else
        PPC_STORE_U16(at + 0x200 + 2 * k, uint16_t(d.indices[k]));
    }
  }
}

struct Copy {
  uint32_t dest;  // physical
  uint32_t pitch, height;
};

// One copy-mode draw of the window (0, 0)..(x1, y1) into an 8:8:8:8 surface, optionally
// clearing colour and depth after it.
void Resolve(pm4::Pm4Writer& w, const Copy& c, uint32_t x1, uint32_t y1, bool clear,
             uint32_t colour) {
  w.Registers(0x2081, {0});
  w.Registers(0x2082, {(y1 << 16) | x1});
  w.Registers(0x2319, {c.dest});
  w.Registers(0x231A, {(c.height << 16) | c.pitch});
  w.Registers(0x231B, {6u << 7});
  w.Registers(0x231D, {0xFFFFFF00});
  w.Registers(0x231E, {colour});
  w.Registers(0x2318, {clear ? (1u << 8) | (1u << 9) : 0u});
  w.Registers(0x2208, {6});
  w.DrawIndx2(8, 3);
  w.Registers(0x2208, {0});
  w.Registers(0x2318, {0});
}

// The render state every draw starts from: single-sample 8:8:8:8 at EDRAM 0, the whole
// picture as scissor, no depth, stencil, blending or culling, clip-space positions through
// the viewport transform, the vertex window at row 0 and the pixel window at row 256.
void DrawState(pm4::Pm4Writer& w) {
  w.Registers(0x2000, {drawscene::kWidth});
  w.Registers(0x2001, {0});
  w.Registers(0x2080, {0});
  w.Registers(0x2081, {0});
  w.Registers(0x2082, {(drawscene::kHeight << 16) | drawscene::kWidth});
  w.Registers(0x2102, {0});
  w.Registers(0x2104, {0xF});
  w.Registers(0x2200, {0});
  w.Registers(0x2201, {0x00010001});
  w.Registers(0x2202, {0});
  w.Registers(0x2204, {0});
  w.Registers(0x2205, {0});
  w.Registers(0x2206, {kVte});
  w.Registers(0x2208, {4});
  w.RegisterRun(0x210F, Words(drawscene::kViewport, 4));
  w.Registers(0x2307, {0});
  w.Registers(0x2308, {256});
  w.RegisterRun(0x4000, Words(drawscene::kProjection, 16));
}

void OneDraw(pm4::Pm4Writer& w, uint32_t at, const drawscene::Draw& d) {
  const uint32_t positions = d.emptyStream ? 0 : d.vertexCount * 12;
  // Colour stream then position stream: fetch constants 94 and 95 are neighbours.
  static_assert(drawscene::kColourFetch + 1 == drawscene::kPositionFetch);
  w.RegisterRun(0x4800 + 2 * drawscene::kColourFetch,
                {Physical(at + 0x100) | 3, d.vertexCount * 4 | drawscene::kStreamEndian,
                 Physical(at) | 3, positions | drawscene::kStreamEndian});
  if (d.window) {
    w.Registers(0x2206, {0});
    w.RegisterRun(0x4000, Words(drawscene::kIdentity, 16));
  }
  if (d.baseVertex != 0) w.Registers(0x2102, {d.baseVertex});
  if (d.alphaGreater) {
    w.Registers(0x2202, {8u | 4u});  // alpha test on, function GREATER
    w.Registers(0x210E, {Bits(drawscene::kAlphaRef)});
  }
  if (d.clipPlane0) {
    w.RegisterRun(0x2388, Words(drawscene::kClipPlane, 4));
    w.Registers(0x2204, {1});
  }
  if (d.indices != nullptr)
    w.DrawIndexed(d.prim, d.count, Physical(at + 0x200), d.indexBytes == 4, d.indexEndian);
  else
    w.DrawIndx2(d.prim, d.count);
  if (d.window) {
    w.Registers(0x2206, {kVte});
    w.RegisterRun(0x4000, Words(drawscene::kProjection, 16));
  }
  if (d.baseVertex != 0) w.Registers(0x2102, {0});
  if (d.alphaGreater) w.Registers(0x2202, {0});
  if (d.clipPlane0) w.Registers(0x2204, {0});
}

void AppendSwap(uint8_t* base, pm4::Pm4Writer& w, uint32_t packet) {
  for (uint32_t i = 0; i < 64; ++i) w.Raw(PPC_LOAD_U32(packet + 4 * i));
}

// Prints the resolved window as hexadecimal bytes, rows top to bottom, for the tests.
void PrintCorner(PPCContext& ctx, uint8_t* base, uint32_t frame, uint32_t corner, uint32_t text,
                 const char* scene = "draw-primitives") {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s frame %u corner ", scene, frame);
  for (uint32_t i = 0; i < drawscene::kCornerSize * drawscene::kCornerSize * 4; ++i)
    n += std::snprintf(line + n, sizeof line - size_t(n), "%02x", PPC_LOAD_U8(corner + i));
  std::snprintf(line + n, sizeof line - size_t(n), "\n");
  for (uint32_t i = 0;; ++i) {
    PPC_STORE_U8(text + i, uint8_t(line[i]));
    if (line[i] == 0) break;
  }
  Kcall(ctx, base, STANDIN_THUNK(DbgPrint), {text}, 0x829BB004);
}

// The title's first VdSwap, which names the front buffer: true when the import answered 64
// (the packet's dwords).
bool FirstSwap(PPCContext& ctx, uint8_t* base, uint32_t packet, uint32_t lr) {
  const uint32_t front = ctx.r1.u32 + kLocals;
  PPC_STORE_U32(front, kFrontBuffer);
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0);
  PPC_STORE_U32(ctx.r1.u32 + 0x5C, 0);
  Kcall(ctx, base, STANDIN_THUNK(VdSwap), {packet, 0, 0, 0, 0, front}, lr);
  return ctx.r3.u32 == 64;
}

std::vector<uint32_t> DrawSceneVs() { return {std::begin(kDrawSceneVs), std::end(kDrawSceneVs)}; }
std::vector<uint32_t> DrawScenePs() { return {std::begin(kDrawScenePs), std::end(kDrawScenePs)}; }
std::vector<uint32_t> DrawManyWideVs() {
  return {std::begin(kDrawManyWideVs), std::end(kDrawManyWideVs)};
}
// Loads a shader pair, waits for the load's fence and gives the pair a moment, so that a run
// that translates it at first sight draws with it.
bool LoadPairAndPause(PPCContext& ctx, uint8_t* base, StandinGpu& gpu,
                      const std::vector<uint32_t>& vs, const std::vector<uint32_t>& ps,
                      uint32_t fence) {
  pm4::Pm4Writer w;
  w.ImLoadImmediate(0, vs);
  w.ImLoadImmediate(1, ps);
  w.MemWrite(Physical(gpu.fence) | 2, {fence});
  StandinGpuSubmit(base, gpu, w);
  if (!StandinGpuWaitWord(ctx, base, gpu.fence, fence)) return false;
  StandinGpuSleep(ctx, base, 1000);
  return true;
}
}  // namespace

// 800: draw-primitives. Every draw of standin_draw_scene.h in two frames (the second with
// other pixel constants) after a clear, each frame's strip corner resolved to guest memory
// and the picture copied to the front buffer and swapped through VdSwap; a third, clear-only
// frame lets the second one's write-back land. The shaders are loaded first and given a
// moment, so that a run that translates them at first sight draws its frames; a test that
// must see them drawn holds the second frame (TG_STANDIN_PRESENT_UNTIL) until it has.
PPC_FUNC_IMPL(sub_829BB000) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t area = gpu.buffers + kArea;
  std::memset(base + area, 0, kCorners);
  PlaceGeometry(base, area);
  std::memset(base + area + kCorners, kSentinel, 0x200);

  STANDIN_CHECK(FirstSwap(ctx, base, area + kSwapPacket, 0x829BB008), 2);
  STANDIN_CHECK(LoadPairAndPause(ctx, base, gpu, DrawSceneVs(), DrawScenePs(), kFenceBase), 3);

  const Copy frontCopy{Physical(kFrontBuffer), drawscene::kWidth, drawscene::kHeight};
  // Frame `frame`'s draws, its corner resolve and swap; the fence's value marks its end.
  const auto drawFrame = [&](uint32_t frame, uint32_t fence) {
    pm4::Pm4Writer w;
    Resolve(w, Copy{0, 0, 0}, drawscene::kWidth, drawscene::kHeight, true, drawscene::kClearColour);
    DrawState(w);
    w.RegisterRun(0x4400, Words(drawscene::kPixelC0[frame], 4));
    for (uint32_t i = 0; i < drawscene::kDrawCount; ++i)
      OneDraw(w, DrawAt(area, i), drawscene::kDraws[i]);
    const Copy corner{Physical(area + kCorners + 0x100 * frame), drawscene::kCornerSize,
                      drawscene::kCornerSize};
    Resolve(w, corner, drawscene::kCornerSize, drawscene::kCornerSize, false, 0);
    Resolve(w, frontCopy, drawscene::kWidth, drawscene::kHeight, false, 0);
    AppendSwap(base, w, area + kSwapPacket);
    w.MemWrite(Physical(gpu.fence) | 2, {fence});
    StandinGpuSubmit(base, gpu, w);
    return StandinGpuWaitWord(ctx, base, gpu.fence, fence);
  };
  for (uint32_t frame = 0; frame < 2; ++frame) {
    STANDIN_CHECK(drawFrame(frame, kFenceBase + 1 + frame), 4 + frame);
    // Pipelines built in the background after the first frame are ready for the second.
    if (frame == 0) StandinGpuSleep(ctx, base, 500);
  }
  // A test that waits for what the draws report (the machine's load can delay the background
  // pipelines past both frames) holds the scene: the second frame again, until it says.
  for (uint32_t again = 1;; ++again) {
    const StandinHold hold = StandinPresentHold(800);
    if (hold == StandinHold::kDone) break;
    STANDIN_CHECK(hold == StandinHold::kMore, 9);
    STANDIN_CHECK(drawFrame(1, kFenceBase + 0x1000 + again), 10);
    StandinGpuSleep(ctx, base, 16);
  }
  {
    pm4::Pm4Writer w;
    Resolve(w, Copy{0, 0, 0}, drawscene::kWidth, drawscene::kHeight, true, drawscene::kClearColour);
    Resolve(w, frontCopy, drawscene::kWidth, drawscene::kHeight, false, 0);
    AppendSwap(base, w, area + kSwapPacket);
    w.MemWrite(Physical(gpu.fence) | 2, {kFenceBase + 3});
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 3), 6);
  }
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 7);
  // Both corners came back (their pixels are the tests' to judge).
  for (uint32_t frame = 0; frame < 2; ++frame) {
    const uint32_t corner = area + kCorners + 0x100 * frame;
    STANDIN_CHECK(!StandinAllBytes(base, corner,
                                   4 * drawscene::kCornerSize * drawscene::kCornerSize, kSentinel),
                  8);
    PrintCorner(ctx, base, frame + 1, corner, area + kText);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BB000);

namespace {
// The textured-streams scene's part of the title's buffer area.
constexpr uint32_t kTexArea = 0x0;
constexpr uint32_t kTex0 = 0x0000;    // 64x64 RGBA8, tiled: 16 KiB
constexpr uint32_t kTex1 = 0x4000;    // 64x64 RGBA8, linear rows of 256 bytes: 16 KiB
constexpr uint32_t kLarge = 0x8000;   // the 40 KiB stream
constexpr uint32_t kSmall = 0x12000;  // the 2 KiB stream
constexpr uint32_t kTexCorner = 0x12800;
constexpr uint32_t kTexSwap = 0x12A00;
constexpr uint32_t kTexText = 0x12C00;
constexpr uint32_t kTexFence = 0x8100;
constexpr uint32_t kDepQuad = 0x13000;     // the third quad's 64-byte stream
constexpr uint32_t kDepColours = 0x13100;  // the dependent fetch's stream: four colours
constexpr uint32_t kQuadFetch = 95;

// Texture fetch constant words: 2D, 64x64, RGBA8, the default swizzle; clamp and filters as
// the scene's description gives them.
void TexWords(uint32_t words[6], uint32_t address, uint32_t endian, bool tiled, uint32_t clamp,
              uint32_t filter) {
  constexpr uint32_t kSwizzle = 0 | (1u << 3) | (2u << 6) | (3u << 9);
  words[0] = 2 | (clamp << 10) | (clamp << 13) | (2u << 22) | (tiled ? 1u << 31 : 0);
  words[1] = 6 | (endian << 6) | (address & 0xFFFFF000u);
  words[2] = (drawtex::kSize - 1) | ((drawtex::kSize - 1) << 13);
  words[3] = (kSwizzle << 1) | (filter << 19) | (filter << 21);
  words[4] = 0;
  words[5] = 1u << 9;
}

// A stream of `bytes`: the quad at x0 (x, y, u, v per vertex), then padding.
void PlaceStream(uint8_t* base, uint32_t at, uint32_t bytes, float x0) {
  (void)base;
  for (uint32_t i = 0; i < bytes / 4; ++i)
    PPC_STORE_U32(at + 4 * i, Bits(drawtex::StreamFloat(x0, i)));
}

void TexQuadState(pm4::Pm4Writer& w) {
  w.Registers(0x2000, {drawscene::kWidth});
  w.Registers(0x2001, {0});
  w.Registers(0x2080, {0});
  w.Registers(0x2081, {0});
  w.Registers(0x2082, {(drawscene::kHeight << 16) | drawscene::kWidth});
  w.Registers(0x2102, {0});
  w.Registers(0x2104, {0xF});
  w.Registers(0x2200, {0});
  w.Registers(0x2201, {0x00010001});
  w.Registers(0x2202, {0});
  w.Registers(0x2204, {0});
  w.Registers(0x2205, {0});
  w.Registers(0x2206, {0});  // window coordinates
  w.Registers(0x2208, {4});
}

void QuadFrom(pm4::Pm4Writer& w, uint32_t stream, uint32_t bytes) {
  w.RegisterRun(0x4800 + 2 * kQuadFetch, {Physical(stream) | 3, bytes | 2});
  w.DrawIndx2(drawscene::kQuadList, 4);
}
}  // namespace

// 801: draw-textured-streams. Two textures (64x64 RGBA8 tiled in byte-order mode 2 with wrap
// and point filtering; a linear 8x8 checker with clamp-to-edge and linear filtering) set by
// register writes into fetch constants 0 and 1, sampled by the textured-quad pair over two
// quads, one from a 2 KiB stream and one from a 40 KiB stream, in five frames. The command
// stream edits the streams after frame 3's draws (one vertex of the small stream's padding, a
// dword of the large one inside its first sampled window, and both quads, their texture
// coordinates moved by whole texels) and after frame 4's (a dword of the large one between two
// windows). Each frame also draws a third quad, from a 64-byte stream of its own, with
// the scene's own pair, whose vertex shader fetches its corners' colours from a third
// stream by a dependent fetch through vertex fetch constant 37. Frame 4's corner is resolved to
// guest memory and checked texel for pixel. A sixth, clear-only frame lets frame 4's write-back
// land.
PPC_FUNC_IMPL(sub_829BB100) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t area = gpu.buffers + kTexArea;
  uint8_t* host = base + area;
  for (uint32_t y = 0; y < drawtex::kSize; ++y)
    for (uint32_t x = 0; x < drawtex::kSize; ++x) {
      uint8_t t[4];
      drawtex::Texel0(x, y, t);
      StandinStoreSwapped(host + kTex0, StandinTiledOffset(x, y, drawtex::kSize, 2), t, 4, 2);
      drawtex::Texel1(x, y, t);
      std::memcpy(host + kTex1 + 4 * (drawtex::kSize * y + x), t, 4);
    }
  PlaceStream(base, area + kLarge, drawtex::kLargeBytes, drawtex::kLargeQuadX);
  PlaceStream(base, area + kSmall, drawtex::kSmallBytes, drawtex::kSmallQuadX);
  PlaceStream(base, area + kDepQuad, drawtex::kDepQuadBytes, drawtex::kDepQuadX);
  for (uint32_t i = 0; i < 4; ++i)
    PPC_STORE_U32(area + kDepColours + 4 * i, drawtex::kDepColours[i]);
  std::memset(host + kTexCorner, kSentinel, 4 * drawtex::kCornerSize * drawtex::kCornerSize);

  STANDIN_CHECK(FirstSwap(ctx, base, area + kTexSwap, 0x829BB108), 2);
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  const std::vector<uint32_t> quadVs = ucode::GuestDwords(set.quadVs),
                              quadPs = ucode::GuestDwords(set.quadPs);
  const std::vector<uint32_t> depVs(std::begin(kDrawTexDepVs), std::end(kDrawTexDepVs)),
      depPs(std::begin(kDrawTexDepPs), std::end(kDrawTexDepPs));
  STANDIN_CHECK(LoadPairAndPause(ctx, base, gpu, depVs, depPs, kTexFence + 0x80), 3);
  STANDIN_CHECK(LoadPairAndPause(ctx, base, gpu, quadVs, quadPs, kTexFence), 3);

  uint32_t fetch[12];
  TexWords(fetch, Physical(area + kTex0), 2, true, 0, 0);
  TexWords(fetch + 6, Physical(area + kTex1), 0, false, 2, 1);
  const Copy frontCopy{Physical(kFrontBuffer), drawscene::kWidth, drawscene::kHeight};
  for (uint32_t frame = 1; frame <= drawtex::kFrames + 1; ++frame) {
    pm4::Pm4Writer w;
    Resolve(w, Copy{0, 0, 0}, drawscene::kWidth, drawscene::kHeight, true, drawscene::kClearColour);
    if (frame <= drawtex::kFrames) {
      TexQuadState(w);
      w.RegisterRun(0x4800, std::vector<uint32_t>(fetch, fetch + 12));
      w.ImLoadImmediate(0, quadVs);
      w.ImLoadImmediate(1, quadPs);
      QuadFrom(w, area + kSmall, drawtex::kSmallBytes);
      QuadFrom(w, area + kLarge, drawtex::kLargeBytes);
      w.ImLoadImmediate(0, depVs);
      w.ImLoadImmediate(1, depPs);
      w.RegisterRun(0x4800 + 2 * drawtex::kDepFetch, {Physical(area + kDepColours) | 3, 16 | 2});
      QuadFrom(w, area + kDepQuad, drawtex::kDepQuadBytes);
    }
    if (frame == drawtex::kCornerFrame) {
      const Copy corner{Physical(area + kTexCorner), drawtex::kCornerSize, drawtex::kCornerSize};
      Resolve(w, corner, drawtex::kCornerSize, drawtex::kCornerSize, false, 0);
    }
    if (frame == 3) {
      w.MemWrite(Physical(area + kSmall + 16 * drawtex::kSmallEditVertex) | 2,
                 {Bits(drawtex::kSmallEditX)});
      w.MemWrite(Physical(area + kLarge + drawtex::kLargeEditInWindow) | 2,
                 {drawtex::kLargeEditInWindowValue});
      for (const bool large : {false, true})
        for (uint32_t i = 0; i < 16; ++i)
          w.MemWrite(Physical(area + (large ? kLarge : kSmall) + 4 * i) | 2,
                     {Bits(drawtex::EditedQuadFloat(
                         large ? drawtex::kLargeQuadX : drawtex::kSmallQuadX, large, i))});
    }
    if (frame == 4)
      w.MemWrite(Physical(area + kLarge + drawtex::kLargeEditBetweenWindows) | 2,
                 {drawtex::kLargeEditBetweenWindowsValue});
    Resolve(w, frontCopy, drawscene::kWidth, drawscene::kHeight, false, 0);
    AppendSwap(base, w, area + kTexSwap);
    w.MemWrite(Physical(gpu.fence) | 2, {kTexFence + frame});
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kTexFence + frame), 4);
    if (frame == 1) StandinGpuSleep(ctx, base, 500);
  }
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 5);
  STANDIN_CHECK(
      PPC_LOAD_U32(area + kSmall + 16 * drawtex::kSmallEditVertex) == Bits(drawtex::kSmallEditX),
      6);
  const uint32_t corner = area + kTexCorner;
  STANDIN_CHECK(
      !StandinAllBytes(base, corner, 4 * drawtex::kCornerSize * drawtex::kCornerSize, kSentinel),
      7);
  PrintCorner(ctx, base, drawtex::kCornerFrame, corner, area + kTexText, "draw-textured-streams");
  // Texel for pixel at the guest's resolution; at another internal resolution the resolve
  // blends neighbours, so each channel must lie within its 3x3 neighbourhood of texels.
  for (uint32_t y = 0; y < drawtex::kCornerSize; ++y)
    for (uint32_t x = 0; x < drawtex::kCornerSize; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        uint8_t lo = 0xFF, hi = 0;
        for (uint32_t ny = y ? y - 1 : 0; ny <= y + 1; ++ny)
          for (uint32_t nx = x ? x - 1 : 0; nx <= x + 1; ++nx) {
            uint8_t t[4];
            drawtex::ShiftedQuadPixel(nx, ny, drawtex::QuadShiftX(drawtex::kCornerFrame, false), 0,
                                      t);
            lo = std::min(lo, t[c]);
            hi = std::max(hi, t[c]);
          }
        const uint8_t got = host[kTexCorner + 4 * (drawtex::kCornerSize * y + x) + c];
        STANDIN_CHECK(got >= lo && got <= hi, 8);
      }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BB100);

namespace {
// 802's own part of the buffer area: the quad and the triangle (positions, colours at +0x100).
constexpr uint32_t kManyShapes = 0x4000;
constexpr uint32_t kManyCorner = 0x4400;  // frame 1's resolved 8x8 corner
constexpr uint32_t kManyScratch = 0x4600;
constexpr uint32_t kManyFence = 0x8100;
constexpr uint32_t kManyPiece = 3000;  // dwords a submission holds, well inside the ring

// Submits what is written so far once it is long enough (or `force`), and waits for it.
bool ManyFlush(PPCContext& ctx, uint8_t* base, StandinGpu& gpu, pm4::Pm4Writer& w, uint32_t& fence,
               bool force) {
  if (!force && w.size() < kManyPiece) return true;
  ++fence;
  w.MemWrite(Physical(gpu.fence) | 2, {fence});
  StandinGpuSubmit(base, gpu, w);
  w = pm4::Pm4Writer();
  // A frame of 9,300 draws under validation (and the sanitizers) can outlast one wait.
  for (int i = 0; i < 6; ++i)
    if (StandinGpuWaitWord(ctx, base, gpu.fence, fence)) return true;
  return false;
}

void ManyShapes(uint8_t* base, uint32_t at) {
  for (uint32_t v = 0; v < 4; ++v) {
    PPC_STORE_U32(at + 12 * v, Bits(drawmany::kQuad[v][0]));
    PPC_STORE_U32(at + 12 * v + 4, Bits(drawmany::kQuad[v][1]));
    PPC_STORE_U32(at + 12 * v + 8, Bits(0));
    PPC_STORE_U32(at + 0x100 + 4 * v, 0xFFFFFFFFu);
  }
  for (uint32_t v = 0; v < 3; ++v) {
    PPC_STORE_U32(at + 0x80 + 12 * v, Bits(drawmany::kTriangle[v][0]));
    PPC_STORE_U32(at + 0x80 + 12 * v + 4, Bits(drawmany::kTriangle[v][1]));
    PPC_STORE_U32(at + 0x80 + 12 * v + 8, Bits(0));
  }
}

// The shape's streams and the translation to (x, y) pixels and pixel colour of one draw.
void ManyPlace(pm4::Pm4Writer& w, uint32_t shape, uint32_t vertices, float x, float y,
               uint32_t rgba) {
  w.RegisterRun(0x4800 + 2 * drawscene::kColourFetch,
                {Physical(shape + 0x100) | 3, vertices * 4 | drawscene::kStreamEndian,
                 Physical(shape) | 3, vertices * 12 | drawscene::kStreamEndian});
  w.Registers(0x4003, {Bits(-1.0f + x / 640.0f)});
  w.Registers(0x4007, {Bits(1.0f - y / 360.0f)});
  const float c[4] = {float(rgba & 0xFF) / 255.0f, float((rgba >> 8) & 0xFF) / 255.0f,
                      float((rgba >> 16) & 0xFF) / 255.0f, 1.0f};
  w.RegisterRun(0x4400, Words(c, 4));
}

// The wide shader's extra streams: every one the triangle's white colours.
void ManyWideStreams(pm4::Pm4Writer& w, uint32_t shape) {
  std::vector<uint32_t> words;
  for (uint32_t k = 0; k < drawmany::kWideStreams - 2; ++k) {
    words.push_back(Physical(shape + 0x100) | 3);
    words.push_back(3 * 4 | drawscene::kStreamEndian);
  }
  w.RegisterRun(0x4800 + 2 * drawmany::kWideFetchFirst, words);
}

// A triangle of frame 2 (draw i) and its streams.
void ManyTriangle(pm4::Pm4Writer& w, uint32_t shapes, uint32_t i) {
  ManyPlace(w, shapes + 0x80, 3,
            float(i % drawmany::kTriangleColumns * drawmany::kTriangleCellWidth),
            float(i / drawmany::kTriangleColumns * drawmany::kTriangleCellHeight),
            drawmany::Colour(i, 7));
  // The triangle's colours are the quad's (all white): the colour stream is shared.
  w.RegisterRun(0x4800 + 2 * drawscene::kColourFetch,
                {Physical(shapes + 0x100) | 3, 3 * 4 | drawscene::kStreamEndian});
  w.DrawIndx2(drawscene::kTriangleList, 3);
}

bool ManyQuads(PPCContext& ctx, uint8_t* base, StandinGpu& gpu, pm4::Pm4Writer& w, uint32_t& fence,
               uint32_t shapes, uint32_t count, uint32_t salt) {
  for (uint32_t i = 0; i < count; ++i) {
    const bool own = i % 4 == 0;
    if (own) {
      const uint32_t variant = (i / 4) % 3;
      if (variant == 0) w.Registers(0x2201, {drawmany::kBlendAlphaAdd});
      if (variant == 1) w.Registers(0x2104, {drawmany::kMaskRgb});
      if (variant == 2) {
        w.Registers(0x2200, {drawmany::kStencilAlways});
        w.Registers(0x210D, {0x00FFFF00u | (i & 0xFF)});
      }
    }
    ManyPlace(w, shapes, 4, float(i % drawmany::kQuadColumns * drawmany::kQuadWidth),
              float(i / drawmany::kQuadColumns * drawmany::kQuadHeight), drawmany::Colour(i, salt));
    w.DrawIndx2(drawscene::kQuadList, 4);
    if (own) {
      w.Registers(0x2201, {0x00010001});
      w.Registers(0x2104, {0xF});
      w.Registers(0x2200, {0});
    }
    if (!ManyFlush(ctx, base, gpu, w, fence, false)) return false;
  }
  return true;
}
}  // namespace

// 802: draw-many. Frame 1: 1,100 quads in one pass after a pending colour and depth clear,
// each with its own pixel colour and every fourth with its own pipeline state; its corner and
// picture resolved. Frame 2: a pass that only clears, then 9,300 triangles in four passes over
// that clear, the second and fourth with nine vertex streams a draw. Frame 3: frame 1 again
// with 600 quads. Each frame is resolved into the front buffer and swapped.
PPC_FUNC_IMPL(sub_829BB200) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t area = gpu.buffers + kArea;
  const uint32_t shapes = area + kManyShapes;
  ManyShapes(base, shapes);
  std::memset(base + area + kManyCorner, kSentinel, 0x100);
  STANDIN_CHECK(FirstSwap(ctx, base, area + kSwapPacket, 0x829BB208), 2);
  uint32_t fence = kManyFence + 1;
  STANDIN_CHECK(LoadPairAndPause(ctx, base, gpu, DrawSceneVs(), DrawScenePs(), fence), 3);
  {
    pm4::Pm4Writer w;
    // A quad in each of the four pipeline states and a triangle, then a moment: a run that
    // builds pipelines in the background skips these draws, not frame 1's. Frame 1's clear
    // covers them.
    DrawState(w);
    STANDIN_CHECK(ManyQuads(ctx, base, gpu, w, fence, shapes, 12, 0), 3);
    ManyTriangle(w, shapes, 0);
    // And one with the wide vertex shader.
    ManyWideStreams(w, shapes);
    w.ImLoadImmediate(0, DrawManyWideVs());
    ManyTriangle(w, shapes, 0);
    w.ImLoadImmediate(0, DrawSceneVs());
    STANDIN_CHECK(ManyFlush(ctx, base, gpu, w, fence, true), 3);
    StandinGpuSleep(ctx, base, 1000);
  }
  const Copy frontCopy{Physical(kFrontBuffer), drawscene::kWidth, drawscene::kHeight};
  const Copy scratch{Physical(area + kManyScratch), drawscene::kCornerSize, drawscene::kCornerSize};
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    pm4::Pm4Writer w;
    if (frame != 2) {
      Resolve(w, Copy{0, 0, 0}, drawscene::kWidth, drawscene::kHeight, true,
              drawmany::kClearColour);
    } else {
      // A pass that only clears: the clear is pending when its one draw, over an empty
      // position stream, is skipped after the pass opened; a copy closes it.
      Resolve(w, Copy{0, 0, 0}, drawscene::kWidth, drawscene::kHeight, true,
              drawmany::kSecondClear);
      DrawState(w);
      OneDraw(w, DrawAt(area, drawscene::kDrawCount - 1),
              drawscene::kDraws[drawscene::kDrawCount - 1]);
      Resolve(w, scratch, drawscene::kCornerSize, drawscene::kCornerSize, false, 0);
    }
    DrawState(w);
    if (frame != 2) {
      const uint32_t n = frame == 1 ? drawmany::kQuadsFrame1 : drawmany::kQuadsFrame3;
      STANDIN_CHECK(ManyQuads(ctx, base, gpu, w, fence, shapes, n, frame), 4);
    } else {
      const uint32_t per = drawmany::kTriangles / drawmany::kTrianglePasses;
      ManyWideStreams(w, shapes);
      for (uint32_t i = 0; i < drawmany::kTriangles; ++i) {
        const bool wide = drawmany::WidePass(i / per);
        if (wide && i % per == 0) w.ImLoadImmediate(0, DrawManyWideVs());
        ManyTriangle(w, shapes, i);
        if (wide && (i + 1) % per == 0) w.ImLoadImmediate(0, DrawSceneVs());
        // A copy ends each pass but the last.
        if ((i + 1) % per == 0 && i + 1 < drawmany::kTriangles) {
          Resolve(w, scratch, drawscene::kCornerSize, drawscene::kCornerSize, false, 0);
          DrawState(w);
        }
        STANDIN_CHECK(ManyFlush(ctx, base, gpu, w, fence, false), 5);
      }
    }
    if (frame == 1) {
      const Copy corner{Physical(area + kManyCorner), drawscene::kCornerSize,
                        drawscene::kCornerSize};
      Resolve(w, corner, drawscene::kCornerSize, drawscene::kCornerSize, false, 0);
    }
    Resolve(w, frontCopy, drawscene::kWidth, drawscene::kHeight, false, 0);
    AppendSwap(base, w, area + kSwapPacket);
    STANDIN_CHECK(ManyFlush(ctx, base, gpu, w, fence, true), 6);
    if (frame == 1) StandinGpuSleep(ctx, base, 500);
  }
  {
    pm4::Pm4Writer w;
    Resolve(w, Copy{0, 0, 0}, drawscene::kWidth, drawscene::kHeight, true, drawmany::kClearColour);
    AppendSwap(base, w, area + kSwapPacket);
    STANDIN_CHECK(ManyFlush(ctx, base, gpu, w, fence, true), 7);
  }
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 8);
  // Frame 1's corner lies inside quad 0: its colour over the whole 8x8 window.
  const uint32_t want = drawmany::Colour(0, 1);
  for (uint32_t p = 0; p < drawscene::kCornerSize * drawscene::kCornerSize; ++p) {
    const uint32_t at = area + kManyCorner + 4 * p;
    const uint32_t got = uint32_t(PPC_LOAD_U8(at)) | uint32_t(PPC_LOAD_U8(at + 1)) << 8 |
                         uint32_t(PPC_LOAD_U8(at + 2)) << 16;
    STANDIN_CHECK(got == (want & 0xFFFFFF), 9);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BB200);
