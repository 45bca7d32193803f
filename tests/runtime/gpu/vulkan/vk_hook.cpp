// A child program for the renderer's device tests: it brings the renderer up the way the pump
// does and reports on stdout, so a test can read the [vk] lines and the validation layer's
// output (which goes to stdout) from outside.
//   init       VkRenderer_Init twice; "first=%d second=%d msaa=%d why=%s"
//   window     the same after the host window is up (run under xvfb-run)
//   pool       pooled and dedicated images: offsets, block sizes, reuse after destruction
//   dummies    the four dummies read back, one texel per layer
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
bool Pooled(Image& img, uint32_t width, uint32_t height) {
  return CreateImage(img, width, height, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1,
                     true, VK_SAMPLE_COUNT_1_BIT);
}

int Pool() {
  if (!VkRenderer_Init()) return 3;
  Image a, b, big;
  if (!Pooled(a, 512, 512) || !Pooled(b, 512, 512) || !Pooled(big, 2560, 4096)) return 4;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(R->device, a.image, &req);
  auto& blocks = ImageBlocks();
  std::printf("alignment=%" PRIu64 " a=%d@%" PRIu64 " b=%d@%" PRIu64 " big=%d@%" PRIu64 "\n",
              uint64_t(req.alignment), a.block, a.offset, b.block, b.offset, big.block, big.offset);
  for (size_t i = 0; i < blocks.size(); ++i)
    std::printf("block %zu size=%" PRIu64 " live=%u\n", i, blocks[i].size, blocks[i].live);
  DestroyImage(a);
  DestroyImage(b);
  Image c;
  if (!Pooled(c, 512, 512)) return 5;
  std::printf("reuse=%d@%" PRIu64 " blocks=%zu\n", c.block, c.offset, blocks.size());
  return 0;
}

int Dummies() {
  if (!VkRenderer_Init()) return 3;
  Buffer out;
  if (!CreateBuffer(out, 4 * 6 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    false, nullptr))
    return 4;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = R->commandPool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  vkAllocateCommandBuffers(R->device, &ai, &cmd);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(cmd, &bi);
  uint64_t offset = 0;
  for (Image& d : R->dummies) {
    Barrier(cmd, d, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, d.layers};
    copy.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, d.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1,
                           &copy);
    offset += 4 * d.layers;
  }
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  vkQueueSubmit(R->queue, 1, &si, VK_NULL_HANDLE);
  vkQueueWaitIdle(R->queue);
  const auto* texels = static_cast<const uint32_t*>(out.mapped);
  for (uint64_t i = 0; i < offset / 4; ++i) std::printf("%08X\n", texels[i]);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "window" && !Host_WindowInit()) return 6;
  if (mode == "init" || mode == "window") {
    const bool first = VkRenderer_Init();
    std::fflush(stderr);
    std::fprintf(stderr, "---second---\n");
    const bool second = VkRenderer_Init();
    std::printf("first=%d second=%d msaa=%d why=%s\n", first, second, VkRenderer_MsaaSamples(),
                g_bringupWhy);
    return 0;
  }
  if (mode == "pool") return Pool();
  if (mode == "dummies") return Dummies();
  return 2;
}
