// The frame end: closing the frame's recording, the submit with the slot's fence, the wait
// for the next slot, the guest write-backs of tiny resolved surfaces, the GPU times and the
// destruction of retired images. The present paths join at the marked points.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
struct SwapSwitches {
  bool noSubmit, texBatchBreak, pointSample, presentAlways, presentStaging, instrument;
};
const SwapSwitches& Sw() {
  static const SwapSwitches s = [] {
    SwapSwitches w{Env_Present("TG_VK_NO_SUBMIT"),       Env_Present("TG_VK_TEX_BATCH_BREAK"),
                   Env_Present("TG_VK_WB_POINT_SAMPLE"), Env_Present("TG_VK_PRESENT_ALWAYS"),
                   Env_Present("TG_VK_PRESENT_STAGING"), false};
    for (const char* name :
         {"TG_VK_FRAME_STATS", "TG_VK_FRAME_DUMP", "TG_VK_SNAP_DUMP", "TG_VK_SNAP_ON_BLACK",
          "TG_VK_SNAP_ON_DARK", "TG_VK_SNAP_FRAME", "TG_VK_SKY_ASYM"})
      w.instrument = w.instrument || Env_Present(name);
    return w;
  }();
  return s;
}

// What the frame shows: the front-buffer snapshot, else the EDRAM colour.
struct Present {
  Image* source = nullptr;
  uint32_t width = 0, height = 0;
  bool readback = false;
};

Present ChoosePresent() {
  Present p;
  Snapshot* front = FindSnapshot(R->frontAddr & 0x1FFFFFFFu);
  if (!front) R->frontMatched = false;
  uint32_t sw = R->titleWidth, sh = R->titleHeight;
  if (front && R->frontMatched) {
    p.source = &front->image;
    sw = R->frontWidth;
    sh = R->frontHeight;
  } else {
    FlushPendingClears("clear: deferred FLUSHED for the EDRAM present fallback");
    p.source = R->msaaSamples == 1 ? &R->edramColor : &R->edramColorResolve;
  }
  const Resolution res = InternalRes();
  p.width = uint32_t(uint64_t(sw) * res.width / 1280);
  p.height = uint32_t(uint64_t(sh) * res.height / 720);
  // Never read past the source image.
  p.width = std::min(p.width, p.source->width);
  p.height = std::min(p.height, p.source->height);
  if (front && R->frontMatched) {
    TG_COUNT("swap: presented the front-buffer resolve");
  } else {
    TG_COUNT("swap: presented raw EDRAM (no resolve matched)");
    if (R->msaaSamples != 1) {
      Barrier(R->cmd, R->edramColor, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
      Barrier(R->cmd, R->edramColorResolve, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
      VkImageResolve r{};
      r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      r.extent = {std::min(R->edramColor.width, p.width), std::min(R->edramColor.height, p.height),
                  1};
      vkCmdResolveImage(R->cmd, R->edramColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        R->edramColorResolve.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
      TG_COUNT("swap: EDRAM fallback resolved for present (TG_VK_MSAA)");
    }
  }
  // The present paths through a swapchain arrive later; until then every frame is read back.
  const bool haveSwapchain = false;
  const bool armed = BugReport_WantsPixels();
  p.readback = armed || Sw().presentAlways || Sw().instrument || !haveSwapchain;
  return p;
}

void RecordReadback(const Present& p, FrameSlot& slot) {
  GpuSeg seg(GpuSegBegin(), 8);
  Barrier(R->cmd, *p.source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkBufferImageCopy c{};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {p.width, p.height, 1};
  vkCmdCopyImageToBuffer(R->cmd, p.source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         slot.presentReadback.buffer, 1, &c);
  VkBufferMemoryBarrier hb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = slot.presentReadback.buffer;
  hb.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &hb, 0, nullptr);
  // Snapshots stay sampleable between resolves.
  if (p.source != &R->edramColor && p.source != &R->edramColorResolve)
    Barrier(R->cmd, *p.source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
}

// The read-back present of a slot whose fence was just waited.
void PresentReadBack(FrameSlot& slot) {
  if (!slot.valid) return;
  if (!slot.readbackDone) {
    TG_COUNT("swap: presented through the swapchain (no host readback)");
    R->frontMatched = false;
    return;
  }
  VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = slot.presentReadback.memory;
  range.size = VK_WHOLE_SIZE;
  vkInvalidateMappedMemoryRanges(R->device, 1, &range);
  const auto* pixels = static_cast<const uint8_t*>(slot.presentReadback.mapped);
  if (!g_readbackCached || Sw().presentStaging) {
    // Uncached memory is read once, in bulk.
    if (R->windowPixels.size() < slot.presentBytes) R->windowPixels.resize(slot.presentBytes);
    std::memcpy(R->windowPixels.data(), pixels, slot.presentBytes);
    pixels = R->windowPixels.data();
  }
  if (slot.pixelsFrame != slot.frameNo) {
    TG_COUNT("PRESENT PIXELS ARE FROM A DIFFERENT FRAME — a stale readback slot");
    static int printed = 0;
    if (printed++ < 8)
      std::fprintf(stderr,
                   "[vk] !! present slot describes frame %llu but holds frame %llu's pixels — "
                   "every picture instrument reading this frame is looking at the wrong one\n",
                   (unsigned long long)slot.frameNo, (unsigned long long)slot.pixelsFrame);
  }
  Host_PresentPixels(pixels, slot.presentWidth, slot.presentHeight);
  BugReport_OfferPixels(pixels, slot.presentWidth, slot.presentHeight, slot.frameNo);
  R->frontMatched = false;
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

// Waits for the slot the next frame reuses, then settles what its frame left behind; the
// slot whose fence was waited, or null.
FrameSlot* WaitNextSlot() {
  if (Sw().noSubmit) return nullptr;
  const uint32_t next = (R->currentSlot + 1) % R->framesInFlight;
  FrameSlot& slot = R->slots[next];
  if (!slot.submitted) return nullptr;
  if (!FrameCallOk("vkWaitForFences",
                   vkWaitForFences(R->device, 1, &slot.fence, VK_TRUE, UINT64_MAX)))
    return nullptr;
  WriteBack(slot);
  // The slot's queries were stamped when its frame opened, one frame number earlier.
  GpuReadSlot(next, slot.frameNo - 1);
  slot.submitted = false;
  DestroyRetiredImages();
  return &slot;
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
  const Present present = ChoosePresent();
  slot.presentWidth = present.width;
  slot.presentHeight = present.height;
  slot.presentBytes = uint64_t(present.width) * 4 * present.height;
  slot.readbackDone =
      present.readback && slot.presentBytes != 0 && slot.presentBytes <= slot.presentReadback.size;
  if (slot.readbackDone) {
    RecordReadback(present, slot);
    slot.pixelsFrame = R->frameNo;
  }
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
  FrameSlot* waited = WaitNextSlot();
  if (!g_active) return;
  R->currentSlot = (R->currentSlot + 1) % R->framesInFlight;
  R->frameVerts = R->drawHash = R->cameraHash = 0;
  if (waited) PresentReadBack(*waited);
}

void VkRenderer_OnSwap(uint8_t*, uint32_t frontBuffer, uint32_t, uint32_t) {
  if (!g_active || g_d3dMode || !R) return;
  DoSwapImpl(frontBuffer);
}
