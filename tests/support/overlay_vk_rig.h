// A Vulkan device with validation on SwiftShader, one picture standing in for a swapchain
// image, and the frame the present path records around the overlay; validation messages
// are counted. Shared by the overlay's tests and its child program.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <imgui/imgui.h>
#include <vulkan/vulkan.h>

#include "overlay/imgui_vulkan.h"
#include "overlay/overlay_internal.h"
#include "tests/support/vk_validated.h"

namespace overlay_vk {

// VK_ICD_FILENAMES when set, else SwiftShader's manifest from the chromium package ("" when
// neither is there).
inline std::string IcdFromEnvOrSwiftShader() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("VK_ICD_FILENAMES"); env && *env) return env;
  return FindSwiftShaderIcd();
}

using qnet_overlay::Overlay;

// Inline, so the files of one program that include this header share a single counter, as do the
// rigs they create.
inline VkMessageCount g_messages;

// Held in this order whatever the picture's format; Record swaps the channels when it reads a BGRA
// picture.
struct Pixel {
  uint8_t r, g, b, a;
};

// A device with validation, one picture standing in for a swapchain image, and the frame
// the present path records around the overlay: clear to the game colour in TRANSFER_DST,
// the overlay, then a copy out that expects TRANSFER_DST again.
struct VkRig : VkValidatedInstance {
  VkDevice device = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory image_memory = VK_NULL_HANDLE;
  VkBuffer readback = VK_NULL_HANDLE;
  VkDeviceMemory readback_memory = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0;
  // Also tells Record the byte order: this format is swapped on reading, others are taken as RGBA.
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  // Names the failed call when the device cannot be created; a constructor that returns early
  // leaves device null, so check before using the rig.
  std::string error;

  // `icd`: the Vulkan driver manifest to load (VK_ICD_FILENAMES), or empty to keep the
  // environment's.
  explicit VkRig(const std::string& icd) {
    // Has to come before Create, since the Vulkan loader reads the variable when it looks for
    // drivers. The value stays set for the rest of the process.
    if (!icd.empty()) setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
    if (!Create(g_messages, nullptr, error)) return;
    uint32_t families = 0;
    // With a null array the call gives only the count, which sizes props for the second call.
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, props.data());
    for (uint32_t i = 0; i < families; ++i)
      if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family = i;
        break;
      }
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // vkCmdBeginRendering, used by RecordImGui, is only allowed on a device created with this
    // feature.
    f13.dynamicRendering = VK_TRUE;
    if (CreateOneQueueDevice(gpu, family, &f13, &device) != VK_SUCCESS) {
      error = "vkCreateDevice";
      return;
    }
    vkGetDeviceQueue(device, family, 0, &queue);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets Record reset its one command buffer by itself; without the flag only the whole pool
    // could be reset.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = family;
    vkCreateCommandPool(device, &pi, nullptr, &pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &ai, &cmd);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(device, &fi, nullptr, &fence);
  }

  ~VkRig() {
    if (!device) return;
    // Vulkan objects may not be destroyed while the GPU still uses them. What was made from the
    // device goes first, then the device, and Destroy of the base struct comes last.
    vkDeviceWaitIdle(device);
    DropPicture();
    vkDestroyFence(device, fence, nullptr);
    // Destroying the pool frees cmd with it.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyDevice(device, nullptr);
    Destroy();
  }

  int Memory(uint32_t bits, VkMemoryPropertyFlags want) const {
    return qnet_overlay::FindMemoryType(gpu, bits, want);
  }

  // Does nothing when there is no picture, since null handles are skipped. Nulling the handles
  // afterwards keeps a second call from destroying the same objects again. The device must be idle
  // when this runs.
  void DropPicture() {
    if (image) vkDestroyImage(device, image, nullptr);
    if (image_memory) vkFreeMemory(device, image_memory, nullptr);
    if (readback) vkDestroyBuffer(device, readback, nullptr);
    if (readback_memory) vkFreeMemory(device, readback_memory, nullptr);
    image = VK_NULL_HANDLE;
    image_memory = readback_memory = VK_NULL_HANDLE;
    readback = VK_NULL_HANDLE;
  }

  // A new "swapchain image" of this size and format.
  void NewPicture(uint32_t w, uint32_t h, VkFormat f) {
    // Needed before the first Frame or Record, because the constructor makes no picture. A view of
    // the old picture is of no use after this, so RecordImGui needs a new one.
    vkDeviceWaitIdle(device);
    DropPicture();
    // Kept for Record, Frame and Handles, which have to agree with the picture actually made.
    width = w, height = h, format = f;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // One use for each stage of a frame: TRANSFER_DST for the clear, COLOR_ATTACHMENT for the
    // drawing and TRANSFER_SRC for the copy out. The matching layouts are only valid for an image
    // created with these uses.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    vkCreateImage(device, &ii, nullptr, &image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver's size, not width x height x 4: padding and alignment can make it larger.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex =
        static_cast<uint32_t>(Memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    vkAllocateMemory(device, &ai, nullptr, &image_memory);
    vkBindImageMemory(device, image, image_memory, 0);
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Four bytes a pixel with no row padding, so 640 x 480 takes 1228800 bytes, and the format
    // must be a four-byte one. The cast comes first so that the product is computed in 64 bits.
    bi.size = VkDeviceSize(w) * h * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vkCreateBuffer(device, &bi, nullptr, &readback);
    vkGetBufferMemoryRequirements(device, readback, &req);
    ai.allocationSize = req.size;
    // Host-visible memory can be mapped by Record, and coherent memory needs no invalidation
    // before the CPU reads it.
    ai.memoryTypeIndex =
        static_cast<uint32_t>(Memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
    vkAllocateMemory(device, &ai, nullptr, &readback_memory);
    vkBindBufferMemory(device, readback, readback_memory, 0);
  }

  // `image_count` is only what the overlay is told; the rig has one picture whatever the number.
  // The format is the current picture's, so handles taken before NewPicture may name the old one.
  qnet_overlay::VulkanHandles Handles(uint32_t image_count = 3) const {
    qnet_overlay::VulkanHandles h;
    h.instance = instance;
    h.physical_device = gpu;
    h.device = device;
    h.queue_family = family;
    h.queue = queue;
    h.image_count = image_count;
    h.format = format;
    h.api_version = 0x403000;
    return h;
  }

  // The default stages suit a step from one transfer to another. When either side is an attachment
  // access, pass its stage too, since Vulkan requires each access mask to be supported by its
  // stage.
  static void Barrier(VkCommandBuffer c, VkImage image, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags src, VkAccessFlags dst,
                      VkPipelineStageFlags src_stage = VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VkPipelineStageFlags dst_stage = VK_PIPELINE_STAGE_TRANSFER_BIT) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    // Ignored on both sides because the picture stays with one queue family.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(c, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  // One presented frame: the game colour 20 40 60, the overlay, the picture read back.
  bool Frame(Overlay& overlay, uint64_t swapchain, std::vector<Pixel>& out,
             uint32_t image_count = 3) {
    return Record(
        [&](VkCommandBuffer c) {
          // `swapchain` is just passed on: a test can change the number while the picture behind
          // it stays the same.
          return overlay.Render(Handles(image_count), c, image, width, height, swapchain);
        },
        out);
  }

  // The same frame with `draw` in the middle, given the picture in TRANSFER_DST.
  bool Record(const std::function<bool(VkCommandBuffer)>& draw, std::vector<Pixel>& out) {
    // The last Record waited for its fence, so the buffer is no longer in use and may be reset.
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    // UNDEFINED drops the old pixels, which the clear rewrites anyway. It also makes the barrier
    // valid both for a new picture and for one the last frame left in TRANSFER_SRC.
    Barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT);
    VkClearColorValue game{};
    const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM;
    // Divided by 255 so that a UNORM picture stores the bytes 20 40 60. Clear values are given as
    // red, green, blue, alpha even when the format is BGRA.
    game.float32[0] = 0x20 / 255.0f;
    game.float32[1] = 0x40 / 255.0f;
    game.float32[2] = 0x60 / 255.0f;
    game.float32[3] = 1;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &game, 1, &range);
    // The result is kept but not acted on: the frame is still submitted and read back when `draw`
    // returns false, so a test can see what the picture holds then.
    const bool drawn = draw(cmd);
    // The overlay promises TRANSFER_DST on return; validation checks this barrier's source.
    Barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    // The zero row length and image height mean tightly packed rows, which is what the buffer's
    // size and the i * 4 below rely on.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // The last frame left the fence signalled, and a submit needs it unsignalled. The wait below
    // has no time limit, so the copy is complete before the memory is mapped.
    vkResetFences(device, 1, &fence);
    vkQueueSubmit(queue, 1, &si, fence);
    vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    out.assign(size_t(width) * height, Pixel{});
    void* map = nullptr;
    vkMapMemory(device, readback_memory, 0, VK_WHOLE_SIZE, 0, &map);
    const auto* bytes = static_cast<const uint8_t*>(map);
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t* p = bytes + i * 4;
      // BGRA memory has blue first: the bytes 60 40 20 FF become r = 20, g = 40, b = 60, a = FF.
      out[i] = bgra ? Pixel{p[2], p[1], p[0], p[3]} : Pixel{p[0], p[1], p[2], p[3]};
    }
    vkUnmapMemory(device, readback_memory);
    return drawn;
  }

  // The same frame with ImGui's current draw data drawn by `renderer` through `view`, a
  // colour view of the picture.
  bool RecordImGui(qnet_overlay::ImGuiVk& renderer, VkImageView view, std::vector<Pixel>& out) {
    return Record(
        [&](VkCommandBuffer c) {
          // Record hands over the picture in TRANSFER_DST with the clear just recorded. This makes
          // the attachment writes wait for the clear and puts the picture in the layout named in
          // `color` below.
          Barrier(c, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
          VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
          color.imageView = view;
          color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
          // LOAD keeps the game colour under the drawing; CLEAR or DONT_CARE would lose it, and
          // blending needs it.
          color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
          color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
          VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
          ri.renderArea = {{0, 0}, {width, height}};
          ri.layerCount = 1;
          ri.colorAttachmentCount = 1;
          ri.pColorAttachments = &color;
          vkCmdBeginRendering(c, &ri);
          // ImGui::Render() must have been called for this frame, because GetDrawData is only
          // valid from then until the next NewFrame.
          renderer.RenderDrawData(ImGui::GetDrawData(), c);
          vkCmdEndRendering(c);
          // Back to TRANSFER_DST, which Record's next barrier names as the old layout; leaving the
          // picture as an attachment would draw a validation message.
          Barrier(c, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT);
          return true;
        },
        out);
  }
};

// Covers the program's rigs together, since they share g_messages.
inline uint32_t Messages() { return g_messages.count(); }
inline std::string FirstMessage() { return g_messages.first(); }

// The tolerance is inclusive and applies to each channel alone: with 3, a red of 0x23 matches 0x20
// and 0x24 does not. Alpha is not compared.
inline bool Near(Pixel p, int r, int g, int b, int tolerance) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
         std::abs(p.b - b) <= tolerance;
}

struct Extent {
  // Starting values are turned inside out so that the first match sets all four. The bounds are
  // inclusive, making the width x1 - x0 + 1; check count first, as with no match they keep these
  // values.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  size_t count = 0;
};
inline Extent Find(const std::vector<Pixel>& px, uint32_t width, int r, int g, int b,
                   int tolerance) {
  Extent e;
  for (size_t i = 0; i < px.size(); ++i) {
    if (!Near(px[i], r, g, b, tolerance)) continue;
    // Pixels run row by row: at width 100, index 250 is x = 50, y = 2. `width` must be the one the
    // picture was recorded with.
    const int x = int(i % width), y = int(i / width);
    e.x0 = std::min(e.x0, x), e.y0 = std::min(e.y0, y);
    e.x1 = std::max(e.x1, x), e.y1 = std::max(e.y1, y);
    ++e.count;
  }
  return e;
}

}  // namespace overlay_vk
