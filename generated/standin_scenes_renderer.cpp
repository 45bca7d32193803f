// Scenes of the renderer: what the title gives the GPU once the renderer is up behind the
// command processor. They pass the same with the renderer off (no driver, a refusal).
#include <cstdint>
#include <cstring>

#include "standin_gpu.h"

namespace {
constexpr uint32_t kFrame = 0x400;
constexpr uint32_t kFrontBuffer = 0x1F400000;
constexpr uint32_t kFenceBase = 0x7800;

uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }

// A copy-mode draw that copies nothing and clears colour and depth, the way the title
// starts every frame.
void ClearOnlyResolve(pm4::Pm4Writer& w) {
  w.Registers(0x2081, {0});                    // window scissor from (0, 0)
  w.Registers(0x2082, {(720u << 16) | 1280});  // to 1280x720
  w.Registers(0x2319, {0});                    // no destination surface
  w.Registers(0x231A, {0});
  w.Registers(0x231D, {0xFFFFFF00});  // far depth, stencil 0
  w.Registers(0x231E, {0xFF102030});  // opaque dark blue-grey
  w.Registers(0x2318, {(1u << 8) | (1u << 9)});
  w.Registers(0x2208, {6});
  w.DrawIndx2(8, 3);
  w.Registers(0x2208, {0});
  w.Registers(0x2318, {0});
}
}  // namespace

// 780: video started, two frames of a clear-only resolve and a swap each, then the last
// frame's fence.
PPC_FUNC_IMPL(sub_829B8000) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  for (uint32_t frame = 1; frame <= 2; ++frame) {
    pm4::Pm4Writer w;
    ClearOnlyResolve(w);
    w.Swap(kFrontBuffer, 1280, 720);
    w.MemWrite(Physical(gpu.fence) | 2, {kFenceBase + frame});
    StandinGpuSubmit(base, gpu, w);
  }
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 2), 2);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 3);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B8000);

namespace {
struct Copy {
  uint32_t dest;  // physical
  uint32_t pitch, height;
  uint32_t format, endian;
  uint32_t control;
};

// One copy-mode draw of the window (x0, y0)..(x1, y1) into a destination surface.
void Resolve(pm4::Pm4Writer& w, const Copy& c, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
             uint32_t colorClear) {
  w.Registers(0x2081, {(y0 << 16) | x0});
  w.Registers(0x2082, {(y1 << 16) | x1});
  w.Registers(0x2319, {c.dest});
  w.Registers(0x231A, {(c.height << 16) | c.pitch});
  w.Registers(0x231B, {(c.format << 7) | c.endian});
  w.Registers(0x231D, {0xFFFFFF00});
  w.Registers(0x231E, {colorClear});
  w.Registers(0x2318, {c.control});
  w.Registers(0x2208, {6});
  w.DrawIndx2(8, 3);
  w.Registers(0x2208, {0});
  w.Registers(0x2318, {0});
}

bool RowsHold(const uint8_t* p, uint32_t rows, uint32_t rowBytes, uint32_t splitAt,
              const uint8_t* left, const uint8_t* right, uint32_t pixelBytes) {
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < rowBytes / pixelBytes; ++x) {
      const uint8_t* want = x < splitAt ? left : right;
      if (std::memcmp(p + y * rowBytes + x * pixelBytes, want, pixelBytes) != 0) return false;
    }
  return true;
}
}  // namespace

// 781: resolves whose tiny destinations come back to guest memory after the frame's fence:
// two clears, four copies of the cleared window in three encodings (one too large to write
// back), a depth clear and copy; a second frame so that the first one's slot is waited.
// Needs the renderer: the bytes come from its write-back.
PPC_FUNC_IMPL(sub_829B8100) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t area = Physical(gpu.buffers + 0x20000);
  uint8_t* host = base + 0xA0000000ull + area;
  constexpr uint8_t kSentinel = 0x5A;
  std::memset(host, kSentinel, 0x2000);
  const Copy a{area + 0x1000000, 1280, 720, 6, 0, 1u << 8};
  const Copy b{area + 0x1800, 3, 8, 6, 0, 1u << 8};
  const Copy c{area + 0x0000, 8, 8, 6, 0, 0};
  const Copy d{area + 0x0400, 4, 4, 6, 2, 0};
  const Copy e{area + 0x0800, 8, 8, 30, 1, 0};
  const Copy f{area + 0x0C00, 8, 16, 6, 0, 0};
  const Copy z{area + 0x1C00, 8, 8, 6, 0, 4u | (1u << 9)};
  {
    pm4::Pm4Writer w;
    Resolve(w, a, 0, 0, 0, 0, 0xFF336699);
    Resolve(w, b, 0, 0, 0, 0, 0x80CC0000);
    for (const Copy* s : {&c, &d, &e, &f}) Resolve(w, *s, 0, 0, 8, 8, 0);
    Resolve(w, z, 0, 0, 8, 8, 0);
    w.Swap(kFrontBuffer, 1280, 720);
    w.MemWrite(Physical(gpu.fence) | 2, {kFenceBase + 11});
    StandinGpuSubmit(base, gpu, w);
  }
  {
    pm4::Pm4Writer w;
    Resolve(w, c, 0, 0, 8, 8, 0);
    w.Swap(kFrontBuffer, 1280, 720);
    w.MemWrite(Physical(gpu.fence) | 2, {kFenceBase + 12});
    StandinGpuSubmit(base, gpu, w);
  }
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 12), 2);
  const uint8_t bClear[4] = {0xCC, 0x00, 0x00, 0x80}, aClear[4] = {0x33, 0x66, 0x99, 0xFF};
  STANDIN_CHECK(RowsHold(host + 0x0000, 8, 32, 3, bClear, aClear, 4), 3);
  const uint8_t bSwapped[4] = {0x80, 0x00, 0x00, 0xCC}, aSwapped[4] = {0xFF, 0x99, 0x66, 0x33};
  STANDIN_CHECK(RowsHold(host + 0x0400, 4, 16, 3, bSwapped, aSwapped, 4), 4);
  const uint8_t bHalf[2] = {0x3A, 0x6A}, aHalf[2] = {0x32, 0x76};
  STANDIN_CHECK(RowsHold(host + 0x0800, 8, 16, 3, bHalf, aHalf, 2), 5);
  for (uint32_t i = 0; i < 8 * 16 * 4; ++i) STANDIN_CHECK(host[0x0C00 + i] == kSentinel, 6);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B8100);

namespace {
// One frame of the present-frames picture: four clear-only resolves (the last one's colour
// names frame k), the whole window copied into the front buffer, its swap and a fence.
void PresentFrame(pm4::Pm4Writer& w, uint32_t k, uint32_t fence, uint32_t value) {
  const uint32_t area = 0x02000000;
  const Copy surfaces[4] = {{area, 1280, 720, 6, 0, 1u << 8},
                            {area + 0x400000, 640, 360, 6, 0, 1u << 8},
                            {area + 0x800000, 320, 720, 6, 0, 1u << 8},
                            {area + 0xC00000, 16, 16, 6, 0, 1u << 8}};
  const Copy front{Physical(kFrontBuffer), 1280, 720, 6, 0, 0};
  const uint32_t grey = 16 * k;
  const uint32_t colours[4] = {0xFF204060, 0xFFC03030, 0xFF30C030,
                               0xFF000000 | (grey << 16) | (grey << 8) | 0xFF};
  for (int i = 0; i < 4; ++i) Resolve(w, surfaces[i], 0, 0, 0, 0, colours[i]);
  Resolve(w, front, 0, 0, 1280, 720, 0);
  w.Swap(kFrontBuffer, 1280, 720);
  w.MemWrite(fence | 2, {value});
}
}  // namespace

// 782: eight presented frames of the present-frames picture, each waited for by its fence.
PPC_FUNC_IMPL(sub_829B8200) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  for (uint32_t k = 1; k <= 8; ++k) {
    pm4::Pm4Writer w;
    PresentFrame(w, k, Physical(gpu.fence), kFenceBase + 20 + k);
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 20 + k), 1 + k);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B8200);

// 783: a display gamma table through the DC_LUT registers (red 1023 everywhere, green the
// identity, blue reversed), then two frames of the present-frames picture.
PPC_FUNC_IMPL(sub_829B8300) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  {
    pm4::Pm4Writer w;
    w.Registers(0x1927, {7});  // all three channels
    for (uint32_t j = 0; j < 256; ++j) {
      const uint32_t green = j * 1023 / 255, blue = (255 - j) * 1023 / 255;
      w.Registers(0x1922, {j});
      w.Registers(0x1925, {(1023u << 20) | (green << 10) | blue});
    }
    StandinGpuSubmit(base, gpu, w);
  }
  for (uint32_t k = 1; k <= 2; ++k) {
    pm4::Pm4Writer w;
    PresentFrame(w, k, Physical(gpu.fence), kFenceBase + 40 + k);
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 40 + k), 1 + k);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B8300);

// 784: the present-frames picture frame after frame for four seconds of guest time, so the
// frame-rate window has frames to act on, then for as long as a test holds it (the capture
// keys).
PPC_FUNC_IMPL(sub_829B8400) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  for (uint32_t k = 1;; ++k) {
    if (k > 240) {
      const StandinHold hold = StandinPresentHold(784);
      if (hold == StandinHold::kDone) break;
      STANDIN_CHECK(hold == StandinHold::kMore, 3);
    }
    pm4::Pm4Writer w;
    PresentFrame(w, 1 + k % 15, Physical(gpu.fence), kFenceBase + 0x1000 + k);
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 0x1000 + k), 2);
    StandinGpuSleep(ctx, base, 16);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B8400);

// 785: the present-frames picture for 600 paced frames (10 ms apart, so at least six
// seconds), then for as long as a test holds it, so that a window resize or a key press
// lands while it presents.
PPC_FUNC_IMPL(sub_829B8500) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  for (uint32_t k = 1;; ++k) {
    if (k > 600) {
      const StandinHold hold = StandinPresentHold(785);
      if (hold == StandinHold::kDone) break;
      STANDIN_CHECK(hold == StandinHold::kMore, 3);
    }
    pm4::Pm4Writer w;
    PresentFrame(w, k % 16, Physical(gpu.fence), kFenceBase + 0x100 + k);
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 0x100 + k), 2);
    StandinGpuSleep(ctx, base, 10);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B8500);
