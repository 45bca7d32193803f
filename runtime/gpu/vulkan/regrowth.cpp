// Regrowth at the frame end: the per-frame arena, the shared sub-arena and the cross-frame
// stream store grow toward their ceilings when a frame overran them.
#include <chrono>
#include <cstdio>

#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Each step compares a buffer's size with the size asked for in R and swaps in a larger buffer
// only after the frames and the device are idle, because submitted work may still use the old
// handle. The arena and sub-arena share RegrowDecision and Replace. The store has its own path,
// since it also rebuilds its mirror, times its stages and starts empty after each request. No path
// copies the old contents across.
constexpr uint64_t kMiB = 1ull << 20;
// kMiB is 64-bit, so these products are too; 2048 MiB is 2^31 and would not fit a signed 32-bit
// int.
constexpr uint64_t kArenaCeiling = 2048 * kMiB, kSubArenaCeiling = 512 * kMiB,
                   kStoreCeiling = 1024 * kMiB;
// Coherent memory lets CPU writes through the mapping reach the device without explicit flushes.
constexpr VkMemoryPropertyFlags kHostMem =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The steady clock has an arbitrary start, so only differences between two readings mean anything.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// A new buffer in place of `buf`; the old one stays when the new one cannot be made.
bool Replace(Buffer& buf, uint64_t size, VkBufferUsageFlags usage, const char* name) {
  // The new buffer is made while the old one still exists, so for a moment memory has to hold
  // both. The caller must have idled the device first, because success destroys the old buffer at
  // once.
  Buffer fresh;
  {
    RecoverableFailures recoverable;
    if (!CreateBuffer(fresh, size, usage, kHostMem, true, name)) {
      // DestroyBuffer tests each handle separately, so a half-made buffer is released as well.
      DestroyBuffer(fresh);
      return false;
    }
  }
  DestroyBuffer(buf);
  buf = fresh;
  return true;
}

void GrowArena() {
  uint64_t target = 0;
  switch (RegrowDecision(R->arena.size, R->arenaWanted, kArenaCeiling, target)) {
    case Regrow::None:
      return;
    case Regrow::Ceiling:
      std::fprintf(stderr, "[vk] arena is at its %llu MB ceiling and a frame still overran it\n",
                   (unsigned long long)(kArenaCeiling / kMiB));
      // Clearing the request keeps this message from repeating at each frame end until another one
      // is recorded.
      R->arenaWanted = 0;
      return;
    case Regrow::Grow:
      break;
  }
  WaitAllFramesIdle();
  vkDeviceWaitIdle(R->device);
  // Read before Replace, which overwrites the size on success; the failure message needs the old
  // figure.
  const uint64_t before = R->arena.size;
  if (Replace(R->arena, target,
              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                  VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
              "per-frame arena (regrown)")) {
    std::fprintf(stderr, "[vk] arena grown to %llu MB\n", (unsigned long long)(target / kMiB));
  } else {
    std::fprintf(stderr,
                 "[vk] arena could NOT be grown to %llu MB — frames that overrun %llu MB will "
                 "keep losing their post chain\n",
                 (unsigned long long)(target / kMiB), (unsigned long long)(before / kMiB));
    // Without this, each later frame end would stall the device and try the same failed allocation
    // again.
    R->arenaWanted = 0;
  }
}

void GrowSubArena() {
  if (!g_sw.prezero) return;
  uint64_t target = 0;
  // With 512 MiB in place and 600 wanted, the target is clamped to 512, the size already meets it,
  // and the answer is Ceiling.
  switch (RegrowDecision(R->sharedSubArena.size, R->subArenaWanted, kSubArenaCeiling, target)) {
    case Regrow::None:
      return;
    case Regrow::Ceiling:
      std::fprintf(stderr,
                   "[vk] shared sub-arena is at its %llu MB ceiling; the overflow draws keep "
                   "taking the inline memset path\n",
                   (unsigned long long)(kSubArenaCeiling / kMiB));
      R->subArenaWanted = 0;
      return;
    case Regrow::Grow:
      break;
  }
  WaitAllFramesIdle();
  vkDeviceWaitIdle(R->device);
  if (Replace(R->sharedSubArena, target, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
              "shared sub-arena (regrown)")) {
    std::fprintf(stderr, "[vk] shared sub-arena grown to %llu MB\n",
                 (unsigned long long)(target / kMiB));
  } else {
    std::fprintf(stderr,
                 "[vk] shared sub-arena could NOT be grown to %llu MB — the overflow draws keep "
                 "taking the inline memset path\n",
                 (unsigned long long)(target / kMiB));
    R->subArenaWanted = 0;
  }
}

void GrowStore() {
  // Zero means no request is pending; without a buffer the request is left untouched.
  if (!R->streamStore.buffer || R->storeWanted == 0) return;
  const uint64_t wanted = R->storeWanted;
  // Taken before any outcome is known, so a failed or refused growth is not retried until a new
  // request arrives.
  R->storeWanted = 0;
  const uint64_t t0 = NowNs();
  // Needed even when the buffer stays: the store is emptied below, and refilling it could
  // overwrite data that a frame in flight still reads.
  WaitAllFramesIdle();
  const uint64_t target = wanted < kStoreCeiling ? wanted : kStoreCeiling;
  if (R->streamStore.size < target) {
    vkDeviceWaitIdle(R->device);
    const uint64_t t1 = NowNs();
    Buffer fresh;
    bool made;
    {
      RecoverableFailures recoverable;
      // Unlike the other two buffers, the store can also be the source of transfer copies.
      made = CreateBuffer(fresh, target,
                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                              VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          kHostMem, true, "cross-frame stream store (grown)");
    }
    const uint64_t t2 = NowNs();
    if (made) {
      DestroyBuffer(R->streamStore);
      R->streamStore = fresh;
      // Taken before the mirror is rebuilt, so the reported time leaves that work out. With t0 to
      // t3 at 0, 2, 10 and 11 ms, the line reads 11.0 = waits 2.0 + allocate 8.0 + free 1.0.
      const uint64_t t3 = NowNs();
      CreateStoreMirror();
      ++R->storeGrowths;
      R->storeGrowNs += t3 - t0;
      std::fprintf(stderr,
                   "[vk] stream store grown to %llu MB on frame %llu — %.1f ms of PUMP time "
                   "inside ONE frame = waits %.1f + allocate/map %.1f + free-old %.1f (the waits "
                   "can be fenced away; the allocate can only be removed by not growing)\n",
                   (unsigned long long)(target / kMiB), (unsigned long long)R->frameNo,
                   double(t3 - t0) / 1e6, double(t1 - t0) / 1e6, double(t2 - t1) / 1e6,
                   double(t3 - t2) / 1e6);
    } else {
      DestroyBuffer(fresh);
      std::fprintf(stderr,
                   "[vk] stream store could NOT be grown to %llu MB — streams fall back to the "
                   "per-frame arena\n",
                   (unsigned long long)(target / kMiB));
    }
  } else {
    std::fprintf(stderr,
                 "[vk] stream store is at its %llu MB ceiling and a frame still overran it — "
                 "dropping and refilling\n",
                 (unsigned long long)(kStoreCeiling / kMiB));
  }
  // In every case the store starts empty.
  DrawPath_StoreEmptied();
  // Counts failed and refused growths too, while storeGrowths counts successes only.
  ++R->storeFlushes;
}
}  // namespace

// The target is written only when more than the current size is wanted. For size 100, wanted 300
// and ceiling 200 it becomes 200 and the answer is Grow; at size 200 the same request gives
// Ceiling.
Regrow RegrowDecision(uint64_t size, uint64_t wanted, uint64_t ceiling, uint64_t& target) {
  if (wanted <= size) return Regrow::None;
  target = wanted < ceiling ? wanted : ceiling;
  return size >= target ? Regrow::Ceiling : Regrow::Grow;
}

// Accepts an empty or half-made buffer, and resetting the handles makes a second call harmless.
// Freeing the memory also ends any mapping of it, so pointers into it are dead afterwards.
void DestroyBuffer(Buffer& buf) {
  if (buf.buffer) vkDestroyBuffer(R->device, buf.buffer, nullptr);
  if (buf.memory) vkFreeMemory(R->device, buf.memory, nullptr);
  buf = Buffer{};
}

void RegrowBuffers() {
  GrowArena();
  GrowSubArena();
  GrowStore();
}
