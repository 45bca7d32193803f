// The frame end: closing the frame's recording, the submit with the slot's fence, the wait
// for the next slot, the guest write-backs of tiny resolved surfaces, the GPU times and the
// destruction of retired images. The present paths join at the marked points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/const_race_internal.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/profiler_window_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

// Nanoseconds WaitNextSlot has spent blocked on slot fences, summed over the whole run and not
// reset here.
uint64_t g_fenceWaitNsTotal = 0;

namespace {
// The initialiser in Sw() is positional, so a field added or moved here must be added or moved
// there in the same place.
struct SwapSwitches {
  bool noSubmit, texBatchBreak, pointSample, presentAlways, presentStaging, instrument, stretch;
};
// The environment is read once, on the first call; changing a variable later in the run has no
// effect.
const SwapSwitches& Sw() {
  static const SwapSwitches s = [] {
    // The literal false fills `instrument`, which the loop below then sets if at least one of the
    // listed variables is present.
    SwapSwitches w{Env_Present("TG_VK_NO_SUBMIT"),       Env_Present("TG_VK_TEX_BATCH_BREAK"),
                   Env_Present("TG_VK_WB_POINT_SAMPLE"), Env_Present("TG_VK_PRESENT_ALWAYS"),
                   Env_Present("TG_VK_PRESENT_STAGING"), false,
                   Env_Present("TG_VK_STRETCH")};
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
  // Borrowed, not owned: it points into a snapshot, an EDRAM image or the gamma pass's output, and
  // is used only while this frame is being recorded.
  Image* source = nullptr;
  uint32_t width = 0, height = 0;
  // A request only: DoSwapImpl still refuses the copy when the picture is empty or larger than the
  // slot's readback buffer.
  bool readback = false;
};

// Besides choosing, this records commands (pending clears, the MSAA resolve, the gamma pass), so
// it needs an open command buffer with rendering already ended.
Present ChoosePresent() {
  Present p;
  // The mask drops the top three address bits, so 0xA1234000 and 0x01234000 look up the same
  // snapshot.
  Snapshot* front = FindSnapshot(R->frontAddr & 0x1FFFFFFFu);
  if (!front) R->frontMatched = false;
  uint32_t sw = R->titleWidth, sh = R->titleHeight;
  if (front && R->frontMatched) {
    p.source = &front->image;
    sw = R->frontWidth;
    sh = R->frontHeight;
  } else {
    // The fallback shows the EDRAM colour itself, so clears still being held back must be recorded
    // first or the picture would lack them.
    FlushPendingClears("clear: deferred FLUSHED for the EDRAM present fallback");
    p.source = R->msaaSamples == 1 ? &R->edramColor : &R->edramColorResolve;
  }
  // Title sizes are scaled from a 1280x720 base: a 1280x720 title at an internal 1920x1080 gives
  // 1280 * 1920 / 1280 = 1920 by 720 * 1080 / 720 = 1080. The products are 64-bit so they cannot
  // wrap before the division.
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
    // A multisampled image can be neither copied to a buffer nor blitted, so both present paths
    // need this single-sample copy. The resolve covers just the area that will be shown.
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
  // Runs after the resolve so that it reads finished pixels. When Apply returns null, the
  // unprocessed source is presented instead.
  if (gammaramp::On())
    if (Image* out = gammaramp::Apply(*p.source, p.width, p.height)) p.source = out;
  const bool armed = BugReport_WantsPixels() || picture::ReadbackArmed(R->frameNo);
  const bool continuous = Sw().presentAlways || Sw().instrument;
  // Without a swapchain the readback is the only way to the window, so it runs whatever is armed.
  // With one, it runs only for something that needs the pixels on the CPU.
  p.readback = armed || continuous || !R->swapchainPath;
  if (R->swapchainPath) {
    if (p.readback && armed && !continuous)
      TG_COUNT("readback: ran because F8/F9 armed it");
    else if (p.readback)
      TG_COUNT("readback: ran for a continuous picture instrument");
    else
      TG_COUNT("readback: skipped (swapchain, no picture instrument armed)");
    static bool told = false;
    if (continuous && !told) {
      told = true;
      std::fprintf(stderr,
                   "[vk] swapchain present with a CONTINUOUS picture instrument armed (or "
                   "TG_VK_PRESENT_ALWAYS=1): the present READBACK IS RUNNING ON EVERY FRAME, "
                   "because those instruments walk the frame on the CPU. This run pays for both "
                   "present paths and its `readback` column is NOT this arm's cost — take a "
                   "frame-time A/B without one. F8/F9 alone no longer do this (part 76): they arm "
                   "the readback for the frames they need.\n");
    }
  }
  return p;
}

// Records the copy only; the pixels may be read once the slot's fence has signalled, which is when
// PresentReadBack gets them.
void RecordReadback(const Present& p, FrameSlot& slot) {
  GpuSeg seg(GpuSegBegin(), 8);
  Barrier(R->cmd, *p.source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // Row length and image height stay zero, which means tightly packed rows. That is why DoSwapImpl
  // can size the data as width * 4 * height.
  VkBufferImageCopy c{};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {p.width, p.height, 1};
  vkCmdCopyImageToBuffer(R->cmd, p.source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         slot.presentReadback.buffer, 1, &c);
  // The fence alone does not make transfer writes visible to the host; this barrier does, together
  // with the invalidate in PresentReadBack for non-coherent memory.
  VkBufferMemoryBarrier hb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = slot.presentReadback.buffer;
  hb.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &hb, 0, nullptr);
}

// Takes a bare VkImage, so the caller must supply the true old layout; RecordSwapchainPresent
// works it out from presentedBefore and its own `last`.
void SwapchainImageBarrier(VkImage image, VkImageLayout from, VkImageLayout to,
                           VkPipelineStageFlags srcStage, VkAccessFlags srcAccess,
                           VkPipelineStageFlags dstStage, VkAccessFlags dstAccess) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = srcAccess;
  b.dstAccessMask = dstAccess;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(R->cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
  g_barrierN.fetch_add(1, std::memory_order_relaxed);
}

// Builds or rebuilds the swapchain as the drawable asks; false when the frame is dropped.
bool SettleSwapchain() {
  auto& sc = R->swapchain;
  // Takes the request and clears it in one step, so one that arrives during the rebuild is kept
  // for the next frame.
  if (g_swapRebuildRequest.exchange(false)) sc.rebuildPending = true;
  uint32_t dw = 0, dh = 0;
  Host_VulkanDrawableSize(&dw, &dh);
  bool rebuild;
  if (sc.handle) {
    // A zero drawable size does not count as a change, so a live swapchain is not rebuilt just
    // because the window reports no size.
    if (dw && dh && (dw != sc.width || dh != sc.height)) {
      std::fprintf(stderr,
                   "[vk] window drawable is now %ux%u, swapchain was %ux%u — rebuilding (a stale "
                   "swapchain is presented UPSCALED by the compositor and looks blurry)\n",
                   dw, dh, sc.width, sc.height);
      rebuild = true;
    } else {
      rebuild = sc.rebuildPending;
    }
  } else {
    if (!dw || !dh) {
      ++sc.dropped;
      TG_COUNT("swap: drawable size not yet published, frame DROPPED");
      return false;
    }
    rebuild = true;
  }
  if (!rebuild) return true;
  // Cleared before the attempt because the size check below may set it again to ask for another
  // try next frame.
  sc.rebuildPending = false;
  if (!CreateSwapchain(dw, dh)) {
    ++sc.dropped;
    TG_COUNT("swap: swapchain unavailable, frame DROPPED");
    return false;
  }
  // Compares what was created with what the window asked for. Each mismatch adds one to
  // sizeRetries up to 300; the next prints the message and moves it to 301, which matches no
  // branch, so the message is not repeated until a matching size resets the count to 0.
  if (!dw || !dh || (dw == sc.width && dh == sc.height)) {
    sc.sizeRetries = 0;
  } else if (sc.sizeRetries <= 299) {
    ++sc.sizeRetries;
    sc.rebuildPending = true;
    TG_COUNT("swap: created at a size the window disagrees with — retrying");
  } else if (sc.sizeRetries == 300) {
    sc.sizeRetries = 301;
    std::fprintf(stderr,
                 "[vk] swapchain is pinned at %ux%u while the window drawable is %ux%u after 300 "
                 "retries — giving up; the compositor will scale (this is the launch-stretch "
                 "defect, and on this machine it should never happen)\n",
                 sc.width, sc.height, dw, dh);
  }
  return true;
}

// On success imageIndex holds the image and acquireSems[nextAcquire] is due to signal. The submit
// must wait on that same semaphore, so nextAcquire may not move until PresentSwapchain advances
// it.
bool Acquire() {
  auto& sc = R->swapchain;
  uint32_t index = 0;
  VkResult r = vkAcquireNextImageKHR(R->device, sc.handle, UINT64_MAX,
                                     sc.acquireSems[sc.nextAcquire], VK_NULL_HANDLE, &index);
  // An out-of-date result acquires no image and leaves the semaphore unsignalled, so a second
  // acquire may follow at once on the rebuilt swapchain. There is one retry; a second failure
  // drops the frame below.
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    uint32_t dw = 0, dh = 0;
    Host_VulkanDrawableSize(&dw, &dh);
    if (!CreateSwapchain(dw, dh)) {
      ++sc.dropped;
      TG_COUNT("swap: swapchain out of date and could not be rebuilt, frame DROPPED");
      return false;
    }
    r = vkAcquireNextImageKHR(R->device, sc.handle, UINT64_MAX, sc.acquireSems[sc.nextAcquire],
                              VK_NULL_HANDLE, &index);
  }
  if (r == VK_ERROR_DEVICE_LOST) {
    RendererOff("vkAcquireNextImageKHR", r);
    return false;
  }
  // Suboptimal still hands over a usable image and signals the semaphore, so this frame goes on
  // and the rebuild waits for the next one.
  if (r == VK_SUBOPTIMAL_KHR) {
    ++sc.suboptimal;
    sc.rebuildPending = true;
  } else if (r != VK_SUCCESS) {
    ++sc.dropped;
    TG_COUNT("swap: vkAcquireNextImageKHR failed, frame DROPPED");
    return false;
  }
  sc.imageIndex = int32_t(index);
  return true;
}

// Copies the present source into the acquired swapchain image, with the overlay and the dump.
void RecordSwapchainPresent(const Present& p) {
  auto& sc = R->swapchain;
  // Returns before acquiring: with no submit, nothing would wait on the acquire semaphore or give
  // the image back.
  if (Sw().noSubmit) {
    TG_COUNT("swap: no acquire (TG_VK_NO_SUBMIT or nothing recorded) — nothing presented");
    return;
  }
  GpuSeg seg(GpuSegBegin(), 7);
  // Minus one means no image this frame. Set before the steps that can fail, it makes the submit
  // leave out the semaphores and PresentSwapchain return at once.
  sc.imageIndex = -1;
  if (!SettleSwapchain() || !Acquire()) return;
  const VkImage image = sc.images[size_t(sc.imageIndex)];
  Barrier(R->cmd, *p.source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // An image not yet presented has no contents to keep, so it starts from UNDEFINED. The
  // ALL_COMMANDS source stage includes the transfer stage at which the submit waits on the acquire
  // semaphore, which holds this layout change back until the image is really available.
  SwapchainImageBarrier(image,
                        sc.presentedBefore[size_t(sc.imageIndex)] ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR
                                                                  : VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  const Placement place = PlacePresent(p.width, p.height, sc.width, sc.height, Sw().stretch);
  if (place.clear) {
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(R->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // The layout does not change; this orders two transfer writes, so that the clear cannot land
    // on top of the blit that follows.
    SwapchainImageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_ACCESS_TRANSFER_WRITE_BIT);
  }
  // A blit rather than a copy, because the source and the placed rectangle may differ in size and
  // format.
  VkImageBlit blit{};
  blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {int32_t(p.width), int32_t(p.height), 1};
  blit.dstOffsets[0] = {place.x, place.y, 0};
  blit.dstOffsets[1] = {place.x + int32_t(place.width), place.y + int32_t(place.height), 1};
  vkCmdBlitImage(R->cmd, p.source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  // The panel and the overlay are recorded after the blit so they lie on top of the picture. Both
  // must leave the image in TRANSFER_DST, the layout `last` assumes below.
  RecordPanel(image, sc.width, sc.height);
  const TgOverlayVulkan vk{R->instance, R->physicalDevice,          R->device, R->queueFamily,
                           R->queue,    uint32_t(sc.images.size()), sc.format};
  if (TgOverlay_Render(vk, R->cmd, image, sc.width, sc.height, uint32_t(sc.rebuilds)))
    TG_COUNT("swap: quillnet overlay drawn");
  VkImageLayout last = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // Needs a swapchain created with transfer-source usage. The buffer must hold four bytes per
  // pixel, so 1920x1080 takes 8,294,400 bytes; a larger swapchain skips the dump but is still
  // presented.
  if (!R->dumpDir.empty() && sc.transferSrc && R->frameNo % R->dumpEvery == 0) {
    if (R->readback.size < uint64_t(sc.width) * sc.height * 4) {
      TG_COUNT("swap: DUMP declined, swapchain larger than the readback buffer");
    } else {
      SwapchainImageBarrier(image, last, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
      last = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      VkBufferImageCopy c{};
      c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.imageExtent = {sc.width, sc.height, 1};
      vkCmdCopyImageToBuffer(R->cmd, image, last, R->readback.buffer, 1, &c);
      // The copy is only recorded here; WriteDump writes the file after the submit and present.
      R->dumpPending = true;
    }
  }
  // `last` is TRANSFER_SRC if the dump copy was recorded and TRANSFER_DST otherwise; the old
  // layout given here has to match. No destination access is needed, as the render-done semaphore
  // covers the presentation engine.
  SwapchainImageBarrier(image, last, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
  sc.presentedBefore[size_t(sc.imageIndex)] = true;
}

// Uses the current frame number and swapchain size, so it has to run in the same swap that
// recorded the copy.
void WriteDump() {
  if (!R->dumpPending) return;
  R->dumpPending = false;
  // The copy belongs to the submit just made, whose fence has not been waited on yet, so the queue
  // is drained before the buffer is read. A dumped frame therefore stalls.
  vkQueueWaitIdle(R->queue);
  const auto& sc = R->swapchain;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/swap_%06llu.ppm", R->dumpDir.c_str(),
                (unsigned long long)R->frameNo);
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::fprintf(stderr, "[vk] TG_VK_SWAPCHAIN_DUMP: cannot write %s\n", path);
    return;
  }
  std::fprintf(f, "P6\n%u %u\n255\n", sc.width, sc.height);
  // PPM wants red first. For a BGRA pixel with bytes 10, 20, 30, 255 the row gets 30, 20, 10, and
  // alpha is dropped.
  const bool bgra = sc.format == VK_FORMAT_B8G8R8A8_UNORM || sc.format == VK_FORMAT_B8G8R8A8_SRGB;
  const auto* px = static_cast<const uint8_t*>(R->readback.mapped);
  std::vector<uint8_t> row(size_t(sc.width) * 3);
  for (uint32_t y = 0; y < sc.height; ++y) {
    for (uint32_t x = 0; x < sc.width; ++x) {
      const uint8_t* s = px + (size_t(y) * sc.width + x) * 4;
      row[x * 3 + 0] = bgra ? s[2] : s[0];
      row[x * 3 + 1] = s[1];
      row[x * 3 + 2] = bgra ? s[0] : s[2];
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
  TG_COUNT("swap: swapchain image dumped");
}

// Must follow a successful submit, since the present waits on the semaphore that submit signals.
// Render-done semaphores are chosen by image index and acquire semaphores by a rotating counter.
void PresentSwapchain() {
  auto& sc = R->swapchain;
  if (sc.imageIndex < 0) return;
  const auto index = uint32_t(sc.imageIndex);
  VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &sc.renderDoneSems[index];
  pi.swapchainCount = 1;
  pi.pSwapchains = &sc.handle;
  pi.pImageIndices = &index;
  const VkResult r = vkQueuePresentKHR(R->queue, &pi);
  // Leaves without advancing the counter or writing a dump; DoSwapImpl checks g_active straight
  // afterwards.
  if (r == VK_ERROR_DEVICE_LOST) {
    RendererOff("vkQueuePresentKHR", r);
    return;
  }
  if (r == VK_SUCCESS) {
    ++sc.presented;
  } else if (r == VK_SUBOPTIMAL_KHR) {
    ++sc.presented;
    ++sc.suboptimal;
    sc.rebuildPending = true;
  } else if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    TG_COUNT("swap: present out of date, swapchain will be rebuilt");
    ++sc.dropped;
    sc.rebuildPending = true;
  } else {
    TG_COUNT("swap: vkQueuePresentKHR FAILED");
    ++sc.dropped;
  }
  // Moves on only after a submit has used the semaphore. With three semaphores the order is 0, 1,
  // 2, 0; a frame dropped before acquiring keeps its place.
  sc.nextAcquire = (sc.nextAcquire + 1) % uint32_t(sc.acquireSems.size());
  sc.imageIndex = -1;
  WriteDump();
}

// The read-back present of a slot whose fence was just waited.
void PresentReadBack(FrameSlot& slot) {
  // The slot describes an older frame. With two slots and no skipped frames, closing frame 10
  // delivers frame 9 here, so use the slot's fields rather than the counters in R.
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
  // These pixels stay valid only until the slot is recorded into again, so the calls below run
  // before the next frame starts.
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
  picture::AfterPresent({pixels, slot.presentWidth, slot.presentHeight, slot.frameNo, slot.draws,
                         slot.verts, slot.drawHash, slot.cameraHash});
  // The match holds for one present. Unless it is set again before the next swap, ChoosePresent
  // falls back to the EDRAM colour.
  R->frontMatched = false;
}

// Call only after the slot's fence has signalled, because the staging bytes are written by the
// GPU.
void WriteBack(FrameSlot& slot) {
  if (R->writebackBase && !slot.writebacks.empty() && slot.writebackBuffer.mapped) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = slot.writebackBuffer.memory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(R->device, 1, &range);
    const auto* staging = static_cast<const uint8_t*>(slot.writebackBuffer.mapped);
    for (const WritebackRequest& q : slot.writebacks) {
      WritebackShape shape{q.width, q.height, q.pitch, q.srcWidth, q.srcHeight, q.format, q.endian};
      // The low 29 address bits are placed in the range at 0xA0000000, so request address
      // 0x01234000 lands at writebackBase + 0xA1234000.
      uint8_t* dest = R->writebackBase + 0xA0000000ull + (q.address & 0x1FFFFFFFu);
      ConvertWriteback(shape, staging + q.offset, dest, Sw().pointSample);
      TG_COUNT("resolve: bytes written back to guest memory");
    }
  }
  // Cleared even when nothing could be written, so that the reused slot does not replay old
  // requests or start part-way through its staging buffer.
  slot.writebacks.clear();
  slot.writebackUsed = 0;
}

// Waits for the slot the next frame reuses, then settles what its frame left behind; the
// slot whose fence was waited, or null.
FrameSlot* WaitNextSlot() {
  if (Sw().noSubmit) return nullptr;
  // With three slots, closing slot 2 waits for slot 0, the oldest. With one slot it waits for the
  // frame just submitted.
  const uint32_t next = (R->currentSlot + 1) % R->framesInFlight;
  FrameSlot& slot = R->slots[next];
  // Not submitted covers a slot not used yet, one whose submit failed, and one already waited on.
  // Its fence might not signal, and the wait below has no timeout.
  if (!slot.submitted) return nullptr;
  const auto waitStart = std::chrono::steady_clock::now();
  const VkResult waited = vkWaitForFences(R->device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
  // Single writer; the statistics report may read from an exit path's thread.
  std::atomic_ref<uint64_t>(g_fenceWaitNsTotal)
      .store(g_fenceWaitNsTotal + uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - waitStart)
                                               .count()),
             std::memory_order_relaxed);
  if (!FrameCallOk("vkWaitForFences", waited)) return nullptr;
  WriteBack(slot);
  // The slot's queries were stamped when its frame opened, one frame number earlier.
  GpuReadSlot(next, slot.frameNo - 1);
  // Stops a second wait on this fence until DoSwapImpl submits the slot again.
  slot.submitted = false;
  DestroyRetiredImages();
  return &slot;
}
}  // namespace

// Closes, submits and presents the current slot, then waits for the next one. An early return
// leaves currentSlot where it was, so the slot change comes only after the wait.
void DoSwapImpl(uint32_t frontBuffer) {
  R->frontAddr = frontBuffer;
  // Advanced first, so the frame closes under a number one higher than it opened with: opened at
  // 9, closed as 10. That is why WaitNextSlot passes slot.frameNo - 1 to GpuReadSlot. The atomic
  // store lets other threads read the counter.
  std::atomic_ref<uint64_t>(R->frameNo).store(R->frameNo + 1, std::memory_order_relaxed);
  if (PipelineJitAsyncOn() && BootDone()) PipelineJitDrain();
  PipelineStats_Publish();
  ThreadBudget_Report();
  if (frametiming::Timer& timer = frametiming::Global(); timer.On())
    timer.OnFrame({R->frameNo, uint32_t(R->frameDraws), uint32_t(g_gpuLastFrameNs / 1000)});
  // The frame's filed guard jobs go to the workers, who hash them while the next frame records.
  GuardPool_HandOff();
  if (!R->recording) {
    TG_COUNT("swap: nothing recorded");
    return;
  }
  // Copies, blits and resolves are not allowed inside a rendering scope, so it is closed before
  // the present work is recorded.
  EndRendering();
  FrameSlot& slot = R->slots[R->currentSlot];
  const Present present = ChoosePresent();
  slot.presentWidth = present.width;
  slot.presentHeight = present.height;
  slot.presentBytes = uint64_t(present.width) * 4 * present.height;
  // A 1280x720 picture needs 1280 * 4 * 720 = 3,686,400 bytes. If it does not fit the buffer, the
  // copy is skipped and PresentReadBack sees readbackDone as false.
  slot.readbackDone =
      present.readback && slot.presentBytes != 0 && slot.presentBytes <= slot.presentReadback.size;
  if (slot.readbackDone) {
    RecordReadback(present, slot);
    // Set only when pixels are really copied, whereas frameNo below is set for every closed frame;
    // PresentReadBack compares the two to detect stale pixels.
    slot.pixelsFrame = R->frameNo;
  }
  // Comes before the barrier below, since the blit still reads the source as TRANSFER_SRC.
  if (R->swapchainPath) RecordSwapchainPresent(present);
  // Snapshots stay sampleable between resolves.
  if (present.source != &R->edramColor && present.source != &R->edramColorResolve)
    Barrier(R->cmd, *present.source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
  // The totals are copied into the slot because its pixels are handed out in a later swap, when
  // the counters in R belong to another frame.
  slot.frameNo = R->frameNo;
  slot.draws = R->frameDraws;
  slot.verts = R->frameVerts;
  slot.drawHash = R->drawHash;
  slot.cameraHash = R->cameraHash;
  slot.valid = true;
  EndRendering();
  // Each slot has two queries, and the odd one closes the frame: slot 1 writes query 3.
  if (g_tsPool && g_timestampPeriodNs > 0)
    vkCmdWriteTimestamp(R->cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g_tsPool,
                        2 * R->currentSlot + 1);
  R->recording = false;
  if (!FrameCallOk("vkEndCommandBuffer", vkEndCommandBuffer(R->cmd))) return;
  // Parallel recording's chunks are all recorded before this: the frame's buffers in order.
  static std::vector<VkCommandBuffer> submitList;
  DrawPath_SubmitList(submitList);
  constrace::EndOfRecording(R->frameNo);
  if (Sw().noSubmit) {
    TG_COUNT("submit: SKIPPED (TG_VK_NO_SUBMIT — ceiling measurement, picture invalid)");
  } else {
    // Batched uploads have to be flushed before the frame's own submit; TG_VK_TEX_BATCH_BREAK
    // leaves this out.
    if (!Sw().texBatchBreak) FlushTextureUploads();
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = uint32_t(submitList.size());
    si.pCommandBuffers = submitList.data();
    auto& sc = R->swapchain;
    // The swapchain image is first touched by a transfer, so only that stage waits for it and the
    // frame's drawing can start earlier.
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    // A frame that got no image is still submitted, just without semaphores, so its GPU work runs
    // and its fence signals as usual.
    if (R->swapchainPath && sc.imageIndex >= 0) {
      si.waitSemaphoreCount = 1;
      si.pWaitSemaphores = &sc.acquireSems[sc.nextAcquire];
      si.pWaitDstStageMask = &waitStage;
      si.signalSemaphoreCount = 1;
      si.pSignalSemaphores = &sc.renderDoneSems[size_t(sc.imageIndex)];
    }
    // Reset directly before the submit: a fence reset on a path that then returned early would
    // stay unsignalled with no work behind it.
    if (!FrameCallOk("vkResetFences", vkResetFences(R->device, 1, &slot.fence))) return;
    // A slot whose submit failed is never waited for.
    if (!FrameCallOk("vkQueueSubmit", vkQueueSubmit(R->queue, 1, &si, slot.fence))) return;
    slot.submitted = true;
    PresentSwapchain();
    if (!g_active) return;
  }
  // Waiting after the present lets the frame just finished reach the screen without being held up
  // by the older one.
  FrameSlot* waited = WaitNextSlot();
  if (!g_active) return;
  R->currentSlot = (R->currentSlot + 1) % R->framesInFlight;
  // frameDraws is not cleared with the others, because picture::FrameEnd below still reads it.
  R->frameVerts = R->drawHash = R->cameraHash = 0;
  RegrowBuffers();
  // Null means no fence was waited on, so no finished picture is ready, as in the first frames or
  // with TG_VK_NO_SUBMIT.
  if (waited) PresentReadBack(*waited);
  picture::FrameEnd(R->frameNo, R->frameDraws);
  // Parsed once, on the first swap that gets this far.
  static const long statsEvery = frametiming::StatsEvery(std::getenv("TG_VK_STATS"));
  if (frametiming::StatsDue(R->frameNo, statsEvery)) frametiming::DumpStatsPeriodic();
  frametiming::ProfilerFrame(R->frameNo);
}

void VkRenderer_OnSwap(uint8_t*, uint32_t frontBuffer, uint32_t, uint32_t) {
  // The checks come before DoSwapImpl because it uses R without testing it.
  if (!g_active || g_d3dMode || !R) return;
  DoSwapImpl(frontBuffer);
}
