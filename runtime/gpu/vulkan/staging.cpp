// The staging ring: three 32 MiB slots of the staging buffer rotate so that the CPU fills one
// while the GPU may still copy out of the two before it; the CPU waits only on coming back to
// a slot whose copies have not finished. One-shot submissions serve the work that must be
// complete before the caller goes on.
#include <chrono>
#include <cstdio>

#include "runtime/gpu/caches.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"

std::vector<TexUploadJob> g_texBatch;
StagingStats g_stagingStats;

namespace {
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

bool RingExists() { return g_texSlots[0].cmd != VK_NULL_HANDLE; }

// Reported like every failing call, and recorded as the first reason when it is the first.
void AllocationFailed(VkResult r) {
  std::fprintf(stderr, "[vk] %s failed: VkResult %d\n", "vkAllocateCommandBuffers", int(r));
  NoteBringupFailure("%s failed: %s (%d)", "vkAllocateCommandBuffers", ResultName(r), int(r));
}

VkCommandBuffer AllocateOneShot() {
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = R->commandPool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  const VkResult r = vkAllocateCommandBuffers(R->device, &ai, &cmd);
  if (r != VK_SUCCESS) {
    AllocationFailed(r);
    return VK_NULL_HANDLE;
  }
  return cmd;
}

void BeginOneTime(VkCommandBuffer cmd) {
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
}

// Submits without a fence and waits for the queue; the counted immediate submission.
void SubmitAndIdle(VkCommandBuffer cmd, uint64_t t0) {
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  const uint64_t t1 = NowNs();
  VkResult r = vkQueueSubmit(R->queue, 1, &si, VK_NULL_HANDLE);
  if (r == VK_SUCCESS) r = vkQueueWaitIdle(R->queue);
  const uint64_t t2 = NowNs();
  vkFreeCommandBuffers(R->device, R->commandPool, 1, &cmd);
  if (r != VK_SUCCESS) VkFailed("vkQueueSubmit", r);
  ++g_stagingStats.immN;
  g_stagingStats.immWaitNs += t2 - t1;
  g_stagingStats.immTotalNs += NowNs() - t0;
}

void RecordBatch(VkCommandBuffer cmd) {
  for (const TexUploadJob& job : g_texBatch) RecordTextureCopy(cmd, job);
}
}  // namespace

uint64_t StagingCapacity() {
  if (!R) return 0;
  return RingExists() ? kStagingSlotBytes : R->staging.size;
}

uint64_t StagingReserve(uint64_t n) {
  const uint64_t capacity = StagingCapacity();
  if (n > capacity) return ~0ull;
  uint64_t start = (g_stagingCursor + 15) & ~15ull;
  const uint64_t slotBase = RingExists() ? g_texSlots[g_texSlot].stagingOffset : 0;
  if (start + n > slotBase + capacity) {
    ++g_stagingStats.forcedFlushes;
    FlushTextureUploads();
    start = RingExists() ? g_texSlots[g_texSlot].stagingOffset : 0;
  }
  g_stagingCursor = start + n;
  return start;
}

void RecordTextureCopy(VkCommandBuffer cmd, const TexUploadJob& job) {
  Image img;
  img.image = job.image;
  img.format = job.format;
  img.layers = job.layers;
  img.mips = job.mips;
  img.layout = job.layout;
  Barrier(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  vkCmdCopyBufferToImage(cmd, R->staging.buffer, job.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         uint32_t(job.regions.size()), job.regions.data());
  Barrier(cmd, img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
}

void QueueTextureCopy(Image& img, std::vector<VkBufferImageCopy> regions) {
  TexUploadJob job;
  job.image = img.image;
  job.format = img.format;
  job.layers = img.layers;
  job.mips = img.mips;
  job.layout = img.layout;
  job.regions = std::move(regions);
  if (g_sw.noTexBatch) {
    RunImmediate([&](VkCommandBuffer cmd) { RecordTextureCopy(cmd, job); });
    // The bytes are in the image: the slot's staging space is free again.
    g_stagingCursor = RingExists() ? g_texSlots[g_texSlot].stagingOffset : 0;
  } else {
    g_texBatch.push_back(std::move(job));
  }
  img.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void RunImmediate(const std::function<void(VkCommandBuffer)>& f) {
  const uint64_t t0 = NowNs();
  const VkCommandBuffer cmd = AllocateOneShot();
  if (!cmd) return;
  BeginOneTime(cmd);
  f(cmd);
  vkEndCommandBuffer(cmd);
  SubmitAndIdle(cmd, t0);
}

void FlushTextureUploads() {
  if (!R || g_texBatch.empty()) return;
  const uint64_t t0 = NowNs();
  ++g_stagingStats.flushesWithWork;
  g_stagingStats.jobsFlushed += g_texBatch.size();
  if (g_texBatch.size() > g_stagingStats.largestBatch)
    g_stagingStats.largestBatch = g_texBatch.size();
  if (g_sw.texFlushWait || !RingExists()) {
    const VkCommandBuffer cmd = AllocateOneShot();
    if (cmd) {
      BeginOneTime(cmd);
      RecordBatch(cmd);
      vkEndCommandBuffer(cmd);
      SubmitAndIdle(cmd, t0);
    }
    g_texBatch.clear();
    g_stagingCursor = RingExists() ? g_texSlots[g_texSlot].stagingOffset : 0;
    g_stagingStats.flushNs += NowNs() - t0;
    return;
  }
  TexUploadSlot& slot = g_texSlots[g_texSlot];
  vkResetCommandBuffer(slot.cmd, 0);
  BeginOneTime(slot.cmd);
  RecordBatch(slot.cmd);
  vkEndCommandBuffer(slot.cmd);
  vkResetFences(R->device, 1, &slot.fence);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &slot.cmd;
  const VkResult r = vkQueueSubmit(R->queue, 1, &si, slot.fence);
  g_texBatch.clear();
  if (r != VK_SUCCESS) {
    // Nothing will signal the fence: the slot is not waited for.
    VkFailed("vkQueueSubmit (texture upload slot)", r);
  } else {
    slot.pending = 1;
  }
  g_texSlot = (g_texSlot + 1) % 3;
  TexUploadSlot& next = g_texSlots[g_texSlot];
  if (next.pending) {
    const uint64_t w0 = NowNs();
    vkWaitForFences(R->device, 1, &next.fence, VK_TRUE, UINT64_MAX);
    const uint64_t waited = NowNs() - w0;
    if (waited > 20000) {
      ++g_stagingStats.stalls;
      g_stagingStats.stallNs += waited;
    }
    next.pending = 0;
  }
  g_stagingCursor = next.stagingOffset;
  g_stagingStats.flushNs += NowNs() - t0;
}
