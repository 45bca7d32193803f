// A child program for the texture tests: it brings the renderer up the way the pump does,
// drives the staging ring, the texture table and the upload over guest memory, reads images
// back and prints "FAIL: ..." for every check that does not hold, then "checks=%u failures=%u".
// The validation layer's output goes to stdout beside it.
//   staging          the ring: slot changes, forced flushes, capacity, fences, bytes arriving
//   staging-nobatch  TG_VK_NO_TEX_BATCH: every copy is complete when it returns
//   staging-wait     TG_VK_TEX_FLUSH_WAIT: every flush waits and the slot never moves
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/gpu/caches.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/runtime/gpu/vulkan/tex_hook_internal.h"

unsigned g_checks = 0, g_failures = 0;

void Check(bool ok, const char* what, const std::string& detail) {
  ++g_checks;
  if (ok) return;
  ++g_failures;
  std::printf("FAIL: %s %s\n", what, detail.c_str());
}

bool ReadImage(Image& img, uint32_t level, uint32_t layer, uint32_t bytes,
               std::vector<uint8_t>& out, VkImageAspectFlags aspect) {
  Buffer buf;
  if (!CreateBuffer(buf, bytes < 16 ? 16 : bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    false, nullptr))
    return false;
  const uint32_t w = std::max(1u, img.width >> level), h = std::max(1u, img.height >> level);
  RunImmediate([&](VkCommandBuffer cmd) {
    const uint32_t was = img.layout;
    Barrier(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, aspect);
    VkBufferImageCopy c{};
    c.imageSubresource = {aspect, level, layer, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf.buffer, 1, &c);
    Barrier(cmd, img, VkImageLayout(was), aspect);
  });
  out.assign(static_cast<uint8_t*>(buf.mapped), static_cast<uint8_t*>(buf.mapped) + bytes);
  DestroyBuffer(buf);
  return true;
}

namespace {
constexpr uint64_t kMiB = 1ull << 20;

bool Small(Image& img, uint32_t w, uint32_t h) {
  return CreateImage(img, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                         VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1,
                     false, VK_SAMPLE_COUNT_1_BIT);
}

// Writes an 8x8 RGBA8 pattern seeded by `seed` at the staging offset and queues its copy.
void QueuePattern(Image& img, uint64_t offset, uint8_t seed) {
  auto* p = static_cast<uint8_t*>(R->staging.mapped) + offset;
  for (uint32_t i = 0; i < 8 * 8 * 4; ++i) p[i] = uint8_t(seed + i);
  VkBufferImageCopy c{};
  c.bufferOffset = offset;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {8, 8, 1};
  QueueTextureCopy(img, {c});
}

bool HoldsPattern(Image& img, uint8_t seed) {
  std::vector<uint8_t> px;
  if (!ReadImage(img, 0, 0, 8 * 8 * 4, px, VK_IMAGE_ASPECT_COLOR_BIT)) return false;
  for (uint32_t i = 0; i < px.size(); ++i)
    if (px[i] != uint8_t(seed + i)) return false;
  return true;
}

std::string Num(uint64_t v) { return std::to_string(v); }

int Staging() {
  if (!VkRenderer_Init()) return 3;
  Check(g_texSlot == 0 && g_stagingCursor == 0, "ring starts at slot 0", Num(g_texSlot));
  Check(StagingCapacity() == 32 * kMiB, "capacity is one slot", Num(StagingCapacity()));
  Image a, b, c;
  if (!Small(a, 8, 8) || !Small(b, 8, 8) || !Small(c, 8, 8)) return 4;
  // Three 12 MiB reservations: the third flushes the first two into slot 0 and lands at the
  // next slot's base.
  const uint64_t oa = StagingReserve(12 * kMiB);
  QueuePattern(a, oa, 1);
  const uint64_t ob = StagingReserve(12 * kMiB);
  QueuePattern(b, ob, 2);
  Check(g_texBatch.size() == 2, "two jobs queued", Num(g_texBatch.size()));
  const uint64_t oc = StagingReserve(12 * kMiB);
  Check(oa == 0 && ob == 12 * kMiB, "first two in slot 0", Num(oa) + " " + Num(ob));
  Check(oc == 32 * kMiB, "third at slot 1's base", Num(oc));
  Check(g_texSlot == 1 && g_stagingStats.forcedFlushes == 1, "one forced flush to slot 1",
        Num(g_texSlot) + " " + Num(g_stagingStats.forcedFlushes));
  Check(g_texBatch.empty() && g_texSlots[0].pending == 1, "slot 0 submitted", "");
  QueuePattern(c, oc, 3);
  // A frame end with nothing queued changes nothing.
  FlushTextureUploads();
  Check(g_texSlot == 2, "the flush with work advances", Num(g_texSlot));
  const uint32_t before = g_texSlot;
  const uint64_t flushes = g_stagingStats.flushesWithWork;
  FlushTextureUploads();
  Check(g_texSlot == before && g_stagingStats.flushesWithWork == flushes,
        "an empty flush leaves the slot", Num(g_texSlot));
  // The slot the ring comes back to has its fence waited for before it is filled again.
  QueuePattern(a, StagingReserve(8 * 8 * 4), 4);
  FlushTextureUploads();
  Check(g_texSlot == 0, "back at slot 0", Num(g_texSlot));
  Check(
      g_texSlots[0].pending == 0 && vkGetFenceStatus(R->device, g_texSlots[0].fence) == VK_SUCCESS,
      "slot 0's fence was waited for on coming back", "");
  Check(g_texSlots[1].pending == 1 && g_texSlots[2].pending == 1, "slots 1 and 2 pending", "");
  Check(g_stagingCursor == 0, "the cursor is at slot 0's base", Num(g_stagingCursor));
  // Exactly one slot fits at an empty slot; one byte more never does.
  Check(StagingReserve(32 * kMiB) == 0, "32 MiB fits an empty slot", "");
  Check(StagingReserve(32 * kMiB + 1) == ~0ull, "32 MiB + 1 is refused", "");
  g_stagingCursor = g_texSlots[g_texSlot].stagingOffset;
  vkQueueWaitIdle(R->queue);
  Check(HoldsPattern(a, 4), "a holds its second copy", "");
  Check(HoldsPattern(b, 2), "b holds its copy", "");
  Check(HoldsPattern(c, 3), "c holds its copy from slot 1", "");
  std::printf("flushes=%" PRIu64 " jobs=%" PRIu64 " largest=%" PRIu64 " forced=%" PRIu64 "\n",
              g_stagingStats.flushesWithWork, g_stagingStats.jobsFlushed,
              g_stagingStats.largestBatch, g_stagingStats.forcedFlushes);
  return 0;
}

int StagingNoBatch() {
  if (!VkRenderer_Init()) return 3;
  Image a;
  if (!Small(a, 8, 8)) return 4;
  const uint64_t imm = g_stagingStats.immN;
  QueuePattern(a, StagingReserve(256), 9);
  Check(g_texBatch.empty(), "nothing queued", Num(g_texBatch.size()));
  Check(g_stagingStats.immN == imm + 1, "one immediate submission", Num(g_stagingStats.immN));
  Check(HoldsPattern(a, 9), "the bytes are there before any flush", "");
  Check(g_stagingCursor == 0, "the staging space is free again", Num(g_stagingCursor));
  return 0;
}

int StagingWait() {
  if (!VkRenderer_Init()) return 3;
  Image a;
  if (!Small(a, 8, 8)) return 4;
  for (uint8_t i = 0; i < 4; ++i) {
    const uint64_t imm = g_stagingStats.immN;
    QueuePattern(a, StagingReserve(256), uint8_t(20 + i));
    FlushTextureUploads();
    Check(g_texSlot == 0, "the slot never moves", Num(g_texSlot));
    Check(g_stagingStats.immN == imm + 1, "each flush waits for the queue", "");
    Check(HoldsPattern(a, uint8_t(20 + i)), "copied by the flush", Num(i));
  }
  Check(!g_texSlots[0].pending && !g_texSlots[1].pending, "no slot is pending", "");
  return 0;
}
}  // namespace

int RunMode(const std::string& mode) {
  if (mode == "staging") return Staging();
  if (mode == "staging-nobatch") return StagingNoBatch();
  if (mode == "staging-wait") return StagingWait();
  return RunTextureMode(mode);
}

int main(int argc, char** argv) {
  const int rc = RunMode(argc > 1 ? argv[1] : "");
  std::printf("checks=%u failures=%u\n", g_checks, g_failures);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
