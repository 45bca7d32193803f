// The frame end: closing the frame's recording, the submit with the slot's fence, the wait
// for the next slot, the guest write-backs of tiny resolved surfaces, the GPU times and the
// destruction of retired images. The present paths join at the marked points.
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
struct SwapSwitches {
  bool noSubmit, texBatchBreak, pointSample;
};
const SwapSwitches& Sw() {
  static const SwapSwitches s{Env_Present("TG_VK_NO_SUBMIT"), Env_Present("TG_VK_TEX_BATCH_BREAK"),
                              Env_Present("TG_VK_WB_POINT_SAMPLE")};
  return s;
}

void WriteBack(FrameSlot& slot) {
  if (R->writebackBase && !slot.writebacks.empty() && slot.writebackBuffer.mapped) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = slot.writebackBuffer.memory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(R->device, 1, &range);
    const auto* staging = static_cast<const uint8_t*>(slot.writebackBuffer.mapped);
    for (const WritebackRequest& q : slot.writebacks) {
      WritebackShape shape{q.width, q.height, q.pitch, q.srcWidth, q.srcHeight, q.format, q.endian};
      uint8_t* dest = R->writebackBase + 0xA0000000ull + (q.address & 0x1FFFFFFFu);
      ConvertWriteback(shape, staging + q.offset, dest, Sw().pointSample);
      TG_COUNT("resolve: bytes written back to guest memory");
    }
  }
  slot.writebacks.clear();
  slot.writebackUsed = 0;
}

// Waits for the slot the next frame reuses, then settles what its frame left behind.
void WaitNextSlot() {
  if (Sw().noSubmit) return;
  const uint32_t next = (R->currentSlot + 1) % R->framesInFlight;
  FrameSlot& slot = R->slots[next];
  if (!slot.submitted) return;
  if (!FrameCallOk("vkWaitForFences",
                   vkWaitForFences(R->device, 1, &slot.fence, VK_TRUE, UINT64_MAX)))
    return;
  WriteBack(slot);
  // The slot's queries were stamped when its frame opened, one frame number earlier.
  GpuReadSlot(next, slot.frameNo - 1);
  slot.submitted = false;
  DestroyRetiredImages();
}
}  // namespace

void DoSwapImpl(uint32_t frontBuffer) {
  R->frontAddr = frontBuffer;
  ++R->frameNo;
  if (PipelineJitAsyncOn() && BootDone()) PipelineJitDrain();
  ThreadBudget_Report();
  // The guard pool's frame boundary belongs to its workers, which the draw path starts.
  if (!R->recording) {
    TG_COUNT("swap: nothing recorded");
    return;
  }
  EndRendering();
  FrameSlot& slot = R->slots[R->currentSlot];
  slot.frameNo = R->frameNo;
  slot.draws = R->frameDraws;
  slot.verts = R->frameVerts;
  slot.drawHash = R->drawHash;
  slot.cameraHash = R->cameraHash;
  slot.valid = true;
  EndRendering();
  if (g_tsPool && g_timestampPeriodNs > 0)
    vkCmdWriteTimestamp(R->cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g_tsPool,
                        2 * R->currentSlot + 1);
  R->recording = false;
  if (!FrameCallOk("vkEndCommandBuffer", vkEndCommandBuffer(R->cmd))) return;
  if (Sw().noSubmit) {
    TG_COUNT("submit: SKIPPED (TG_VK_NO_SUBMIT — ceiling measurement, picture invalid)");
  } else {
    if (!Sw().texBatchBreak) FlushTextureUploads();
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &R->cmd;
    if (!FrameCallOk("vkResetFences", vkResetFences(R->device, 1, &slot.fence))) return;
    // A slot whose submit failed is never waited for.
    if (!FrameCallOk("vkQueueSubmit", vkQueueSubmit(R->queue, 1, &si, slot.fence))) return;
    slot.submitted = true;
  }
  WaitNextSlot();
  if (!g_active) return;
  R->currentSlot = (R->currentSlot + 1) % R->framesInFlight;
  R->frameVerts = R->drawHash = R->cameraHash = 0;
}

void VkRenderer_OnSwap(uint8_t*, uint32_t frontBuffer, uint32_t, uint32_t) {
  if (!g_active || g_d3dMode || !R) return;
  DoSwapImpl(frontBuffer);
}
