// Scenes of the renderer: what the title gives the GPU once the renderer is up behind the
// command processor. They pass the same with the renderer off (no driver, a refusal).
#include <cstdint>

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
