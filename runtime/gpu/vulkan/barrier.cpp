// Image layout transitions narrowed to the stages and accesses of the two layouts.
#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Moves images between layouts, recording one pipeline barrier for each change. Barrier takes the
// old layout from the image, has BarrierSides turn both layouts into stage and access masks
// through BarrierMasksFor, then stores the new layout in the image. That stored layout follows
// recording order, so command buffers that touch the same image must execute in the order they
// were recorded. The two counters are statistics and order nothing, hence their relaxed updates.
std::atomic<uint64_t> g_barrierN{0}, g_barrierWide{0};

BarrierMasks BarrierMasksFor(VkImageLayout layout, bool) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
    case VK_IMAGE_LAYOUT_PREINITIALIZED:
      // No earlier access is named: a transition from UNDEFINED may discard the contents, so there
      // are no writes to make available.
      return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
              VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      return {
          VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
              VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
      // Depth in this layout can be tested and sampled in the same pass, so the fragment shader
      // stage joins the two test stages.
      return {VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                  VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      return {VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
      // No access mask is needed towards presentation, whose reads are ordered by a semaphore and
      // not by this barrier.
      return {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
    default:  // GENERAL and every other layout
      return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
              VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
  }
}

void BarrierSides(VkImageLayout from, VkImageLayout to, bool wide, bool poison, BarrierMasks& src,
                  BarrierMasks& dst) {
  src = BarrierMasksFor(from, false);
  dst = BarrierMasksFor(to, true);
  if (wide) {
    src = dst = {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                 VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
  }
  // The poison arm orders nothing, so a working synchronisation check must complain.
  if (poison) {
    // Applied after the wide masks, so poison wins when both switches are set.
    src = {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    dst = {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
  }
}

// Vulkan wants both aspects named for a combined format unless separate depth and stencil layouts
// are enabled, so depth alone on D24_UNORM_S8_UINT becomes depth and stencil. D32_SFLOAT lies just
// below the range and keeps the aspect it came with.
VkImageAspectFlags BarrierAspect(VkFormat format, VkImageAspectFlags aspect) {
  const bool depthOrStencil = aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  if (depthOrStencil && format >= VK_FORMAT_S8_UINT && format <= VK_FORMAT_D32_SFLOAT_S8_UINT)
    return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  return aspect;
}

bool Barrier(VkCommandBuffer cmd, Image& img, VkImageLayout to, VkImageAspectFlags aspect) {
  const auto from = VkImageLayout(img.layout);
  // An unchanged layout records nothing, so two uses in the same layout get no ordering from this
  // call.
  if (from == to) return false;
  static const bool wide = Env_Present("TG_VK_WIDE_BARRIERS");
  static const bool poison = Env_Present("TG_VK_BARRIER_POISON");
  BarrierMasks src, dst;
  BarrierSides(from, to, wide, poison, src, dst);
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = src.access;
  b.dstAccessMask = dst.access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img.image;
  b.subresourceRange = {BarrierAspect(VkFormat(img.format), aspect), 0, img.mips, 0, img.layers};
  g_barrierN.fetch_add(1, std::memory_order_relaxed);
  // Judged by the final masks, not the switch: a move to GENERAL counts as wide even without
  // TG_VK_WIDE_BARRIERS.
  if (src.stage == VK_PIPELINE_STAGE_ALL_COMMANDS_BIT ||
      dst.stage == VK_PIPELINE_STAGE_ALL_COMMANDS_BIT)
    g_barrierWide.fetch_add(1, std::memory_order_relaxed);
  vkCmdPipelineBarrier(cmd, src.stage, dst.stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  img.layout = uint32_t(to);
  return true;
}
