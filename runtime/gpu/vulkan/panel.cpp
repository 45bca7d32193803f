// The debug-overlay panel over the swapchain image: the host draws the panel, the pixels
// under it come back from the GPU, the host composites them and the result is blitted in.
// Each frame slot has its own upload buffer and under-panel readback, so the host never
// rewrites a buffer the GPU may still read nor reads a copy still in flight.
#include <algorithm>
#include <cstring>

#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
PanelSource g_source = Host_DebugOverlayRender;

void FreePanel() {
  auto& p = R->panel;
  RetireImage(p.panel);
  RetireImage(p.under);
  for (int s = 0; s < 3; ++s) {
    // Only reached after a slot wait of every slot in flight: see EnsurePanel.
    DestroyBuffer(p.upload[s]);
    DestroyBuffer(p.underReadback[s]);
    p.underValid[s] = false;
  }
  p.width = p.height = 0;
}

bool EnsurePanel(uint32_t w, uint32_t h) {
  auto& p = R->panel;
  if (p.panel.image && p.width == w && p.height == h) return true;
  if (p.width || p.height) {
    WaitAllFramesIdle();
    FreePanel();
  }
  const VkMemoryPropertyFlags host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const uint64_t bytes = uint64_t(w) * h * 4;
  RecoverableFailures recoverable;
  // Sampled as well: every image of the renderer carries a view.
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  bool ok =
      CreateImage(p.panel, w, h, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1, false,
                  VK_SAMPLE_COUNT_1_BIT) &&
      CreateImage(p.under, w, h, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1, false, VK_SAMPLE_COUNT_1_BIT);
  for (uint32_t s = 0; ok && s < R->framesInFlight; ++s)
    ok = CreateBuffer(p.upload[s], bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host, false, nullptr) &&
         CreateBuffer(p.underReadback[s], bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      ReadbackMemoryProps(), false, nullptr);
  p.width = w;
  p.height = h;
  if (!ok) {
    WaitAllFramesIdle();
    FreePanel();
    TG_COUNT("swap: debug overlay allocation FAILED");
  }
  return ok;
}
}  // namespace

void SetPanelSource(PanelSource source) { g_source = source ? source : Host_DebugOverlayRender; }

void CompositePanel(const uint8_t* panel, const uint8_t* under, uint8_t* out, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* c = panel + i * 4;
    const uint8_t* u = under ? under + i * 4 : c;
    const uint32_t a = c[3];
    for (int k = 0; k < 3; ++k) out[i * 4 + k] = uint8_t((c[k] * a + u[k] * (255 - a)) / 255);
    out[i * 4 + 3] = 255;
  }
}

void RecordPanel(VkImage image, uint32_t sw, uint32_t sh) {
  auto& p = R->panel;
  const uint32_t slot = R->currentSlot;
  static std::vector<uint8_t> pixels, composite;
  uint32_t pw = 0, ph = 0, px = 0, py = 0, refW = 0, refH = 0;
  if (!g_source(pixels, pw, ph, px, py, refW, refH) || !pw || !ph || !refW || !refH ||
      pixels.size() < size_t(pw) * ph * 4) {
    for (bool& v : p.underValid) v = false;
    return;
  }
  const double scale = double(sh) / refH;
  const double margin = std::max(0.0, (double(sw) - refW * scale) / 2);
  const int32_t x0 = std::max(0, int32_t(px * scale + margin));
  const int32_t y0 = std::max(0, int32_t(py * scale));
  const int32_t x1 = std::min(int32_t(sw), int32_t((px + pw) * scale + margin));
  const int32_t y1 = std::min(int32_t(sh), int32_t((py + ph) * scale));
  if (x1 <= x0 || y1 <= y0) {
    TG_COUNT("swap: debug overlay declined, window too small for the panel");
    return;
  }
  // Reading the pixels under the panel needs images that allow a transfer source.
  if (!R->swapchain.transferSrc || !EnsurePanel(pw, ph)) return;
  auto barrier = [&](VkImage img, VkImageLayout from, VkImageLayout to, VkAccessFlags srcAccess,
                     VkAccessFlags dstAccess) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &b);
    g_barrierN.fetch_add(1, std::memory_order_relaxed);
  };
  // The host composites over the pixels this slot read back framesInFlight frames ago; the
  // slot's fence has been waited since.
  const size_t n = size_t(pw) * ph;
  composite.resize(n * 4);
  const uint8_t* under = nullptr;
  if (p.underValid[slot]) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = p.underReadback[slot].memory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(R->device, 1, &range);
    under = static_cast<const uint8_t*>(p.underReadback[slot].mapped);
  }
  CompositePanel(pixels.data(), under, composite.data(), n);
  std::memcpy(p.upload[slot].mapped, composite.data(), n * 4);
  // This frame's under-panel pixels, for the frame that reuses this slot.
  barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  Barrier(R->cmd, p.under, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkImageBlit grab{};
  grab.srcSubresource = grab.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  grab.srcOffsets[0] = {x0, y0, 0};
  grab.srcOffsets[1] = {x1, y1, 1};
  grab.dstOffsets[1] = {int32_t(pw), int32_t(ph), 1};
  vkCmdBlitImage(R->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, p.under.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &grab, VK_FILTER_LINEAR);
  Barrier(R->cmd, p.under, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkBufferImageCopy c{};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {pw, ph, 1};
  vkCmdCopyImageToBuffer(R->cmd, p.under.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         p.underReadback[slot].buffer, 1, &c);
  VkBufferMemoryBarrier hb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = p.underReadback[slot].buffer;
  hb.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &hb, 0, nullptr);
  barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  p.underValid[slot] = true;
  // The composite into the panel image and onto the swapchain image.
  Barrier(R->cmd, p.panel, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  vkCmdCopyBufferToImage(R->cmd, p.upload[slot].buffer, p.panel.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  Barrier(R->cmd, p.panel, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkImageBlit put{};
  put.srcSubresource = put.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  put.srcOffsets[1] = {int32_t(pw), int32_t(ph), 1};
  put.dstOffsets[0] = {x0, y0, 0};
  put.dstOffsets[1] = {x1, y1, 1};
  vkCmdBlitImage(R->cmd, p.panel.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &put, VK_FILTER_LINEAR);
  TG_COUNT("swap: debug overlay drawn");
}
