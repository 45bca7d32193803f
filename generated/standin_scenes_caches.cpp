// Scenes of the shader, pipeline and texture caches: what the title's binds make of them
// with the renderer up. They pass the same with the renderer off.
#include <cstdint>

#include "standin_gpu.h"
#include "tools/ucode_writer/standin_shaders.h"

namespace {
constexpr uint32_t kFrame = 0x400;
constexpr uint32_t kInterval = 0x100;  // frame offset of the delay's interval

uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }
}  // namespace

// 790: shader first sight. A vertex and a pixel shader the disc archives hold (the vertex
// one through its recipe) and two they lack, each loaded by IM_LOAD_IMMEDIATE; the fence
// after them, then two seconds for the translations nothing waits for at exit.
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
  const uint32_t interval = ctx.r1.u32 + kInterval;
  PPC_STORE_U64(interval, uint64_t(-int64_t(2000) * 10000));
  Kcall(ctx, base, STANDIN_THUNK(KeDelayExecutionThread), {1, 0, interval}, 0x829BA004);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BA000);
