// The window's swapchain: its choices over the surface's capabilities, creation over the old
// one, destruction, and the wait for every frame in flight.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

// Turns what a surface offers into a working swapchain held in R->swapchain. CreateSwapchain
// queries the surface, passes the lists to ChooseSwapchain, which touches no shared state, and
// builds from the result. The new chain is created while the old one still exists, then
// DestroySwapchainObjects clears the old objects and the new handle takes their place.
// R->framesInFlight must be decided beforehand, since it sizes the acquire semaphores.
// PlacePresent is separate arithmetic that fits a picture into a surface.
SwapchainChoice ChooseSwapchain(const VkSurfaceCapabilitiesKHR& caps,
                                const std::vector<VkSurfaceFormatKHR>& formats,
                                const std::vector<VkPresentModeKHR>& modes, uint32_t wantW,
                                uint32_t wantH, bool fifo, bool dump) {
  SwapchainChoice c;
  // Vulkan reports this width when the surface takes its size from the swapchain. The wanted size
  // then counts, clamped to the surface's limits: 5000 wanted with a maximum of 4096 gives 4096.
  // In the other case the surface's own size is binding and the wanted one is ignored.
  if (caps.currentExtent.width == 0xFFFFFFFFu) {
    c.width = std::min(std::max(caps.minImageExtent.width, wantW), caps.maxImageExtent.width);
    c.height = std::min(std::max(caps.minImageExtent.height, wantH), caps.maxImageExtent.height);
  } else {
    c.width = caps.currentExtent.width;
    c.height = caps.currentExtent.height;
  }
  // A zero side, as a minimised window can report, or an empty format list returns before ok is
  // set, so CreateSwapchain stops without touching the existing chain.
  if (c.width == 0 || c.height == 0 || formats.empty()) return c;
  c.format = formats[0];
  // The first 8-bit UNORM format in the surface's own order wins; without one, the surface's first
  // format stays.
  for (const VkSurfaceFormatKHR& f : formats)
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) {
      c.format = f;
      break;
    }
  const bool mailbox =
      std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes.end();
  // FIFO needs no search in the list because Vulkan requires each surface that can present to
  // support it.
  c.mode = !fifo && mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
  const uint32_t base = c.mode == VK_PRESENT_MODE_MAILBOX_KHR ? 3 : 2;
  // One image above the surface's minimum, and at least 3 for MAILBOX or 2 for FIFO. A minimum of
  // 2 gives 3 in both modes. A maxImageCount of 0 means no upper limit, so the cap is applied just
  // for other values: with a maximum of 2 the 3 becomes 2.
  c.imageCount = std::max(base, caps.minImageCount + 1);
  if (caps.maxImageCount != 0) c.imageCount = std::min(c.imageCount, caps.maxImageCount);
  c.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // The dump copies the images out and the debug panel reads the pixels under it: both
  // need a transfer source where the surface allows one.
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)
    c.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  else if (dump)
    c.dumpRefused = true;
  c.ok = true;
  return c;
}

// Fits a pw x ph picture into an sw x sh surface, keeping its shape and centring it. With stretch
// or any zero side it returns the full surface and no clear.
Placement PlacePresent(uint32_t pw, uint32_t ph, uint32_t sw, uint32_t sh, bool stretch) {
  Placement p{0, 0, sw, sh, false};
  if (stretch || !pw || !ph || !sw || !sh) return p;
  // Cross-multiplied in 64 bits, so the shapes are compared without rounding or overflow. For
  // 1280x720 on 2560x1080, 1382400 < 1843200 holds, so the width shrinks to 1920 and x is 320. On
  // 1920x1200 the test fails, so the height shrinks to 1080 and y is 60.
  if (uint64_t(sh) * pw < uint64_t(sw) * ph) {
    p.width = std::max<uint32_t>(1, uint32_t(uint64_t(sh) * pw / ph));
  } else {
    p.height = std::max<uint32_t>(1, uint32_t(uint64_t(sw) * ph / pw));
  }
  p.x = int32_t((sw - p.width) / 2);
  p.y = int32_t((sh - p.height) / 2);
  // Bars are left around the picture whenever a side shrank, and those pixels need clearing.
  p.clear = p.width != sw || p.height != sh;
  return p;
}

// The GPU must be done with these objects before the call. The images are just forgotten, because
// the swapchain owns them and frees them with itself. Lists are emptied and the handle nulled, so
// a repeated call finds nothing left; the surface stays for the next creation.
void DestroySwapchainObjects() {
  auto& sc = R->swapchain;
  for (VkSemaphore s : sc.renderDoneSems)
    if (s) vkDestroySemaphore(R->device, s, nullptr);
  for (VkSemaphore s : sc.acquireSems)
    if (s) vkDestroySemaphore(R->device, s, nullptr);
  sc.renderDoneSems.clear();
  sc.acquireSems.clear();
  sc.images.clear();
  sc.presentedBefore.clear();
  if (sc.handle) vkDestroySwapchainKHR(R->device, sc.handle, nullptr);
  sc.handle = VK_NULL_HANDLE;
}

void WaitAllFramesIdle() {
  // Slots that were not submitted are skipped: nothing would signal their fence, and the wait has
  // no timeout.
  for (FrameSlot& slot : R->slots)
    if (slot.submitted) vkWaitForFences(R->device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
}

namespace {
// Two texts are enough, since ChooseSwapchain picks no mode besides MAILBOX and FIFO.
const char* ModeText(VkPresentModeKHR mode) {
  return mode == VK_PRESENT_MODE_MAILBOX_KHR
             ? "MAILBOX (the queue never blocks; the newest finished frame wins)"
             : "FIFO — THE DISPLAY IS PACING US and the frame rate above the refresh rate will be "
               "the refresh rate";
}

// Semaphores of a new swapchain; false (with the made ones destroyed) on a failure.
bool MakeSemaphores(std::vector<VkSemaphore>& out, size_t count) {
  // All entries start null so that a partly filled list can be cleaned up. After a failure the
  // semaphores already made are still in out; CreateSwapchain then calls DestroySwapchainObjects,
  // which destroys them and skips the nulls.
  out.assign(count, VK_NULL_HANDLE);
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  for (VkSemaphore& s : out)
    if (vkCreateSemaphore(R->device, &si, nullptr, &s) != VK_SUCCESS) {
      s = VK_NULL_HANDLE;
      return false;
    }
  return true;
}
}  // namespace

bool CreateSwapchain(uint32_t wantW, uint32_t wantH) {
  auto& sc = R->swapchain;
  VkSurfaceCapabilitiesKHR caps{};
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(R->physicalDevice, sc.surface, &caps) != VK_SUCCESS)
    return false;
  uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(R->physicalDevice, sc.surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(R->physicalDevice, sc.surface, &n, formats.data());
  // The second query may write fewer entries than the first announced, so the list is cut to the
  // count it returned.
  formats.resize(n);
  n = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(R->physicalDevice, sc.surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(R->physicalDevice, sc.surface, &n, modes.data());
  modes.resize(n);
  // The two environment switches are read once per run, while Settings_VSync is asked at each
  // creation, so a changed setting takes effect with the next rebuild.
  static const bool fifoSwitch = Env_Present("TG_VK_SWAPCHAIN_FIFO");
  static const bool dump = Env_Present("TG_VK_SWAPCHAIN_DUMP");
  const SwapchainChoice c =
      ChooseSwapchain(caps, formats, modes, wantW, wantH, fifoSwitch || Settings_VSync(), dump);
  std::fprintf(stderr,
               "[vk] swapchain caps: want %ux%u, currentExtent %ux%u, min %ux%u, max %ux%u -> "
               "using %ux%u\n",
               wantW, wantH, caps.currentExtent.width, caps.currentExtent.height,
               caps.minImageExtent.width, caps.minImageExtent.height, caps.maxImageExtent.width,
               caps.maxImageExtent.height, c.width, c.height);
  if (!c.ok) return false;
  if (c.dumpRefused)
    std::fprintf(stderr,
                 "[vk] TG_VK_SWAPCHAIN_DUMP: this surface does not allow TRANSFER_SRC on its "
                 "images — the dump cannot run.\n");
  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = sc.surface;
  ci.minImageCount = c.imageCount;
  ci.imageFormat = c.format.format;
  ci.imageColorSpace = c.format.colorSpace;
  ci.imageExtent = {c.width, c.height};
  ci.imageArrayLayers = 1;
  ci.imageUsage = c.usage;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = c.mode;
  ci.clipped = VK_TRUE;
  // Handing over the old chain lets the driver reuse its resources for the same surface. It has to
  // be alive during the create call, which is why its destruction comes afterwards.
  ci.oldSwapchain = sc.handle;
  VkSwapchainKHR handle = VK_NULL_HANDLE;
  const VkResult r = vkCreateSwapchainKHR(R->device, &ci, nullptr, &handle);
  if (r != VK_SUCCESS) {
    std::fprintf(stderr, "[vk] vkCreateSwapchainKHR failed (%d)\n", int(r));
    return false;
  }
  // Frames of the old chain may still be using its images and semaphores, so the device is drained
  // before they are destroyed. The first creation has nothing to wait for.
  if (sc.handle) vkDeviceWaitIdle(R->device);
  DestroySwapchainObjects();
  // Stored after the destruction, which would otherwise destroy the new chain through this same
  // field.
  sc.handle = handle;
  sc.format = c.format.format;
  sc.presentMode = c.mode;
  sc.width = c.width;
  sc.height = c.height;
  sc.transferSrc = (c.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  uint32_t count = 0;
  VkResult q = vkGetSwapchainImagesKHR(R->device, handle, &count, nullptr);
  if (q == VK_SUCCESS) {
    sc.images.resize(count);
    q = vkGetSwapchainImagesKHR(R->device, handle, &count, sc.images.data());
  }
  // A swapchain without its images or semaphores cannot present: it goes again, and the
  // frame is dropped.
  if ((q != VK_SUCCESS && q != VK_INCOMPLETE) || count == 0 ||
      !MakeSemaphores(sc.renderDoneSems, count) ||
      !MakeSemaphores(sc.acquireSems, R->framesInFlight + 1)) {
    std::fprintf(stderr,
                 "[vk] swapchain images or semaphores unavailable — the frame is dropped\n");
    DestroySwapchainObjects();
    return false;
  }
  // VK_INCOMPLETE is accepted above, and count then holds the number of handles written, so the
  // list is trimmed to it.
  sc.images.resize(count);
  sc.presentedBefore.assign(count, false);
  sc.nextAcquire = 0;
  ++sc.rebuilds;
  // Once dumpDir holds a path, later rebuilds skip this set-up.
  if (dump && R->dumpDir.empty()) {
    R->dumpDir = Env_Value("TG_VK_SWAPCHAIN_DUMP");
    std::error_code ec;
    std::filesystem::create_directories(R->dumpDir, ec);
    const uint64_t every = Swapchain_DumpEverySwitch();
    // Intervals 0 and 1 both mean each image.
    R->dumpEvery = every < 2 ? 1 : every;
    std::fprintf(stderr,
                 "[vk] TG_VK_SWAPCHAIN_DUMP: every %llu-th SWAPCHAIN IMAGE -> %s. This is the "
                 "picture gate for this arm — correlate the PPMs against capture E3.\n",
                 (unsigned long long)R->dumpEvery, R->dumpDir.c_str());
  }
  std::fprintf(stderr, "[vk] swapchain %ux%u, %u images, format %d, present mode %s%s\n", c.width,
               c.height, count, int(c.format.format), ModeText(c.mode),
               fifoSwitch ? " (TG_VK_SWAPCHAIN_FIFO=1)" : "");
  return true;
}
