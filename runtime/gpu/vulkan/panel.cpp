// The debug-overlay panel over the swapchain image: the host draws the panel, the pixels
// under it come back from the GPU, the host composites them and the result is blitted in.
// Each frame slot has its own upload buffer and under-panel readback, so the host never
// rewrites a buffer the GPU may still read nor reads a copy still in flight.
#include <algorithm>
#include <cstring>

#include <immintrin.h>

#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
// RecordPanel drives the work: it asks the current source for the panel's pixels and placement,
// scales that placement to the swapchain and has EnsurePanel keep the images and buffers at the
// panel's size. CompositePanel then blends the panel on the host over the background this slot
// read back earlier, through AVX2 or SSE2 code that hands leftover pixels to a scalar tail. The
// recorded commands first grab a new background and only then blit the composite in, so the panel
// never ends up in its own background. The image has to arrive in the transfer-destination layout
// and is left in it.
PanelSource g_source = Host_DebugOverlayRender;

// Leaves the panel in the state EnsurePanel treats as not allocated. The caller has to wait for
// the frames in flight first, because the buffers are destroyed here.
void FreePanel() {
  auto& p = R->panel;
  RetireImage(p.panel);
  RetireImage(p.under);
  for (int s = 0; s < 3; ++s) {
    // Only reached after a slot wait of every slot in flight: see EnsurePanel.
    DestroyBuffer(p.upload[s]);
    DestroyBuffer(p.underReadback[s]);
    // A new readback buffer holds no picture yet, so the slot must record a grab before its bytes
    // may be used.
    p.underValid[s] = false;
  }
  // A zero size tells the next EnsurePanel that there is nothing to wait for or free.
  p.width = p.height = 0;
}

// Makes the images and per-slot buffers fit a w by h panel and returns false when they cannot be
// had. The size is in the panel's own pixels, so a window resize alone reallocates nothing.
bool EnsurePanel(uint32_t w, uint32_t h) {
  auto& p = R->panel;
  if (p.panel.image && p.width == w && p.height == h) return true;
  // Old resources exist only when a size is recorded; the first call therefore skips the wait.
  if (p.width || p.height) {
    WaitAllFramesIdle();
    FreePanel();
  }
  const VkMemoryPropertyFlags host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Four bytes a pixel, widened before the multiply: a 640 by 360 panel takes 921600 bytes.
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
  // Buffers are made only for the slots in use, and the first failure ends the loop.
  for (uint32_t s = 0; ok && s < R->framesInFlight; ++s)
    ok = CreateBuffer(p.upload[s], bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host, false, nullptr) &&
         CreateBuffer(p.underReadback[s], bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                      ReadbackMemoryProps(), false, nullptr);
  // Recorded before the result is looked at; on failure FreePanel sets both back to zero, so the
  // next call tries the allocation again.
  p.width = w;
  p.height = h;
  if (!ok) {
    // FreePanel needs idle slots here too, since the wait further up is skipped on a first
    // allocation.
    WaitAllFramesIdle();
    FreePanel();
    TG_COUNT("swap: debug overlay allocation FAILED");
  }
  return ok;
}
}  // namespace

// Null puts the default source back, so RecordPanel can call g_source without a check.
void SetPanelSource(PanelSource source) { g_source = source ? source : Host_DebugOverlayRender; }

namespace {
// x / 255 for x <= 255 * 255 is exactly ((x + 1) + ((x + 1) >> 8)) >> 8, so the vector
// paths give the scalar blend's bytes.
void CompositeTail(const uint8_t* panel, const uint8_t* u8, uint8_t* out, size_t i, size_t n) {
  // Starts at the pixel where the vector loop stopped, so it handles what is left of the row of
  // pixels, or nothing when i equals n.
  for (; i < n; ++i) {
    const uint8_t* c = panel + i * 4;
    const uint8_t* u = u8 + i * 4;
    const uint32_t a = c[3];
    // Weighted by the panel's alpha: panel 200 over 100 at alpha 128 is (25600 + 12700) / 255 =
    // 150. The vector form agrees: 38301 + 149 = 38450, and 38450 >> 8 is 150.
    for (int k = 0; k < 3; ++k) out[i * 4 + k] = uint8_t((c[k] * a + u[k] * (255 - a)) / 255);
    out[i * 4 + 3] = 255;
  }
}

// Blends four pixels widened to 16 bits a channel. The largest sum is 255 * 255 = 65025, and with
// the rounding terms 65025 + 1 + 254 = 65280, so an unsigned 16-bit lane never overflows.
__attribute__((target("avx2"))) inline __m256i Blend8(__m256i c, __m256i u) {
  // Copies lane 3 of each group of four, the pixel's alpha, over all four lanes.
  const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(c, 0xFF), 0xFF);
  __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(c, a),
                               _mm256_mullo_epi16(u, _mm256_sub_epi16(_mm256_set1_epi16(255), a)));
  x = _mm256_add_epi16(x, _mm256_set1_epi16(1));
  return _mm256_srli_epi16(_mm256_add_epi16(x, _mm256_srli_epi16(x, 8)), 8);
}

// Eight pixels a step with unaligned loads and stores, so the buffers need no special alignment.
__attribute__((target("avx2"))) void CompositeAvx2(const uint8_t* panel, const uint8_t* u8,
                                                   uint8_t* out, size_t pixels) {
  const __m256i zero = _mm256_setzero_si256();
  // The alpha is the top byte of a little-endian RGBA word; OR-ing it in replaces the blended
  // alpha with 255, as the tail does.
  const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
  size_t i = 0;
  // The bound keeps the 32-byte loads inside the buffers: 20 pixels take two steps and leave the
  // tail pixels 16 to 19.
  for (; i + 8 <= pixels; i += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + i * 4));
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u8 + i * 4));
    // Unpack and pack both work within 128-bit halves, so the pack below puts the pixels back in
    // their original order without a permute.
    const __m256i lo = Blend8(_mm256_unpacklo_epi8(c, zero), _mm256_unpacklo_epi8(u, zero));
    const __m256i hi = Blend8(_mm256_unpackhi_epi8(c, zero), _mm256_unpackhi_epi8(u, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4),
                        _mm256_or_si256(_mm256_packus_epi16(lo, hi), opaque));
  }
  CompositeTail(panel, u8, out, i, pixels);
}

}  // namespace

// The baseline instruction set's path, for machines without AVX2.
void CompositePanelSse2(const uint8_t* panel, const uint8_t* u8, uint8_t* out, size_t pixels) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i full = _mm_set1_epi16(255), opaque = _mm_set1_epi32(int(0xFF000000u));
  // The same arithmetic as Blend8 on two pixels; the two must stay in step or the picture would
  // depend on the processor.
  auto blend = [&](__m128i c, __m128i u) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, 0xFF), 0xFF);
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(c, a), _mm_mullo_epi16(u, _mm_sub_epi16(full, a)));
    x = _mm_add_epi16(x, one);
    return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
  };
  size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(panel + i * 4));
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u8 + i * 4));
    const __m128i lo = blend(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(u, zero));
    const __m128i hi = blend(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(u, zero));
    // The pack saturates, but the blended lanes are at most 255, so it changes no value.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4),
                     _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
  }
  CompositeTail(panel, u8, out, i, pixels);
}
// Without a background the panel is blended over itself: (c * a + c * (255 - a)) / 255 is c again,
// so its colours come out unblended and opaque until a readback exists.
void CompositePanel(const uint8_t* panel, const uint8_t* under, uint8_t* out, size_t pixels) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const uint8_t* u8 = under ? under : panel;
  if (avx2)
    CompositeAvx2(panel, u8, out, pixels);
  else
    CompositePanelSse2(panel, u8, out, pixels);
}

// Records the panel into R->cmd. The pixel vectors are static and keep their capacity between
// frames, so two calls must not overlap.
void RecordPanel(VkImage image, uint32_t sw, uint32_t sh) {
  auto& p = R->panel;
  const uint32_t slot = R->currentSlot;
  static std::vector<uint8_t> pixels, composite;
  uint32_t pw = 0, ph = 0, px = 0, py = 0, refW = 0, refH = 0;
  if (!g_source(pixels, pw, ph, px, py, refW, refH) || !pw || !ph || !refW || !refH ||
      pixels.size() < size_t(pw) * ph * 4) {
    // With no panel to draw, no new background is grabbed, so the old ones would be out of date
    // when the panel comes back.
    for (bool& v : p.underValid) v = false;
    return;
  }
  // The height alone sets the scale and the width is centred. For a 1280 by 720 reference in a
  // 2560 by 1080 window the scale is 1.5 and the margin (2560 - 1920) / 2 = 320, so px 100 lands
  // at x 470.
  const double scale = double(sh) / refH;
  const double margin = std::max(0.0, (double(sw) - refW * scale) / 2);
  const int32_t x0 = std::max(0, int32_t(px * scale + margin));
  const int32_t y0 = std::max(0, int32_t(py * scale));
  // The far edges are clamped to the window, because a blit region must stay inside the image.
  const int32_t x1 = std::min(int32_t(sw), int32_t((px + pw) * scale + margin));
  const int32_t y1 = std::min(int32_t(sh), int32_t((py + ph) * scale));
  if (x1 <= x0 || y1 <= y0) {
    TG_COUNT("swap: debug overlay declined, window too small for the panel");
    return;
  }
  // Reading the pixels under the panel needs images that allow a transfer source.
  if (!R->swapchain.transferSrc || !EnsurePanel(pw, ph)) return;
  // For the swapchain image, which comes as a bare handle: both layouts are spelled out, whereas
  // Barrier is given only the new one.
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
  // False on the slot's first use after an allocation or a hidden panel; CompositePanel then gets
  // a null background.
  if (p.underValid[slot]) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = p.underReadback[slot].memory;
    range.size = VK_WHOLE_SIZE;
    // Makes the GPU's writes visible to the host where the readback memory is not coherent.
    vkInvalidateMappedMemoryRanges(R->device, 1, &range);
    under = static_cast<const uint8_t*>(p.underReadback[slot].mapped);
  }
  CompositePanel(pixels.data(), under, composite.data(), n);
  // The upload memory is host-coherent, so the copy needs no flush before the submit.
  std::memcpy(p.upload[slot].mapped, composite.data(), n * 4);
  // This frame's under-panel pixels, for the frame that reuses this slot.
  barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  Barrier(R->cmd, p.under, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // Scales the window rectangle to the panel's size, so background pixel i lies under panel pixel
  // i when the host blends them.
  VkImageBlit grab{};
  grab.srcSubresource = grab.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  grab.srcOffsets[0] = {x0, y0, 0};
  grab.srcOffsets[1] = {x1, y1, 1};
  grab.dstOffsets[1] = {int32_t(pw), int32_t(ph), 1};
  vkCmdBlitImage(R->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, p.under.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &grab, VK_FILTER_LINEAR);
  Barrier(R->cmd, p.under, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // The zero row length means tightly packed rows, which matches the n * 4 bytes of the host's
  // arrays; the same region serves the upload further down.
  VkBufferImageCopy c{};
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {pw, ph, 1};
  vkCmdCopyImageToBuffer(R->cmd, p.under.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         p.underReadback[slot].buffer, 1, &c);
  // Waiting on a fence does not by itself make the copy visible to host reads; this barrier does.
  VkBufferMemoryBarrier hb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = p.underReadback[slot].buffer;
  hb.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &hb, 0, nullptr);
  // Back to the layout the last blit writes to, and the one the caller handed the image over in.
  barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  p.underValid[slot] = true;
  // The composite into the panel image and onto the swapchain image.
  Barrier(R->cmd, p.panel, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  vkCmdCopyBufferToImage(R->cmd, p.upload[slot].buffer, p.panel.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  Barrier(R->cmd, p.panel, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // The way back: panel size to window rectangle. A blit overwrites and does not blend, which is
  // why the background had to be mixed in beforehand.
  VkImageBlit put{};
  put.srcSubresource = put.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  put.srcOffsets[1] = {int32_t(pw), int32_t(ph), 1};
  put.dstOffsets[0] = {x0, y0, 0};
  put.dstOffsets[1] = {x1, y1, 1};
  vkCmdBlitImage(R->cmd, p.panel.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &put, VK_FILTER_LINEAR);
  TG_COUNT("swap: debug overlay drawn");
}
