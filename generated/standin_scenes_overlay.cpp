// Scenes of the overlay: what the title does that the overlay shows over its picture. They
// pass the same without an online client and without the renderer.
#include <algorithm>
#include <cstdint>

#include "standin_gpu.h"

namespace {
constexpr uint32_t kFrame = 0x1000;
constexpr uint32_t kFrontBuffer = 0x1F400000;
constexpr uint32_t kFenceBase = 0x7A00;

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BE004)

uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }

// A clear of the whole 1280x720 window to `colour`, copied into the front buffer and
// swapped, then the fence word `value`.
void ClearFrame(pm4::Pm4Writer& w, uint32_t colour, uint32_t fence, uint32_t value) {
  const uint32_t area = 0x02000000;
  struct Target {
    uint32_t dest, control;
  };
  for (const Target t : {Target{area, 1u << 8}, Target{Physical(kFrontBuffer), 0}}) {
    w.Registers(0x2081, {0});
    w.Registers(0x2082, {t.control ? 0u : (720u << 16) | 1280});
    w.Registers(0x2319, {t.dest});
    w.Registers(0x231A, {(720u << 16) | 1280});
    w.Registers(0x231B, {6u << 7});
    w.Registers(0x231D, {0xFFFFFF00});
    w.Registers(0x231E, {t.control ? colour : 0u});
    w.Registers(0x2318, {t.control});
    w.Registers(0x2208, {6});
    w.DrawIndx2(8, 3);
    w.Registers(0x2208, {0});
    w.Registers(0x2318, {0});
  }
  w.Swap(kFrontBuffer, 1280, 720);
  w.MemWrite(fence | 2, {value});
}
}  // namespace

// 1500: achievement 12 unlocked for user 0 through the achievement application's message,
// then eight frames of a clear, each waited for by its fence, for the toast to show over,
// and more for as long as a test holds it (until it saw the toast drawn).
PPC_FUNC_IMPL(sub_829BE000) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, request = sp + 0x100, array = sp + 0x120, ov = sp + 0x140;
  PPC_STORE_U32(array, 0);
  PPC_STORE_U32(array + 4, 12);
  PPC_STORE_U32(request, 1);
  PPC_STORE_U32(request + 4, array);
  StandinFill(base, ov, 28, 0);
  STANDIN_CHECK(K(XMsgStartIORequest, 0xFB, 0x000B0008, ov, request, 8) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(ov) == 0 && PPC_LOAD_U32(ov + 4) == 8, 2);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 3);
  for (uint32_t k = 1;; ++k) {
    if (k > 8) {
      const StandinHold hold = StandinPresentHold(1500);
      if (hold == StandinHold::kDone) break;
      STANDIN_CHECK(hold == StandinHold::kMore, 12);
    }
    pm4::Pm4Writer w;
    ClearFrame(w, 0xFF204060, Physical(gpu.fence), kFenceBase + k);
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + k),
                  3 + std::min<uint32_t>(k, 8));
    if (k > 8) StandinGpuSleep(ctx, base, 16);
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BE000);

// 1501: the presence context (user context 0x8001 = 2), then forty frames of the clear for
// the panel to be drawn over, each waited for by its fence, and more for as long as a test
// holds it (keys that toggle the panel).
PPC_FUNC_IMPL(sub_829BE100) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, request = sp + 0x100;
  StandinFill(base, request, 24, 0);
  PPC_STORE_U32(request + 16, 0x8001);
  PPC_STORE_U32(request + 20, 2);
  STANDIN_CHECK(K(XMsgStartIORequest, 0xFB, 0x000B0006, 0, request, 24) == 0, 1);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 2);
  for (uint32_t k = 1;; ++k) {
    if (k > 40) {
      const StandinHold hold = StandinPresentHold(1501);
      if (hold == StandinHold::kDone) break;
      STANDIN_CHECK(hold == StandinHold::kMore, 43);
    }
    pm4::Pm4Writer w;
    ClearFrame(w, 0xFF204060, Physical(gpu.fence), kFenceBase + 0x100 + k);
    StandinGpuSubmit(base, gpu, w);
    STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, kFenceBase + 0x100 + k),
                  2 + std::min<uint32_t>(k, 40));
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BE100);
