// The overlay drawn into a picture on SwiftShader with validation on: what a frame leaves
// in the image, the textures, and the swapchain and format changes.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui/imgui.h>
#include <vulkan/vulkan.h>

#include "overlay/imgui_vulkan.h"
#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"
#include "overlay/theme.h"
#include "tests/support/imgui_cpu_raster.h"
#include "tests/support/overlay_fake_client.h"
#include "tests/support/png_fixture.h"
#include "tests/support/vulkan_env.h"

using qnet_overlay::Overlay;

namespace {

std::mutex g_lock;
uint32_t g_messages = 0;
std::string g_first;

VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_messages++ == 0) g_first = data->pMessage ? data->pMessage : "?";
  return VK_FALSE;
}

struct Pixel {
  uint8_t r, g, b, a;
};

// A device with validation, one picture standing in for a swapchain image, and the frame
// the present path records around the overlay: clear to the game colour in TRANSFER_DST,
// the overlay, then a copy out that expects TRANSFER_DST again.
struct VkRig {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice gpu = VK_NULL_HANDLE;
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
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  std::string error;

  VkRig() {
    setenv("VK_ICD_FILENAMES", SwiftShaderIcd().c_str(), 1);
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    mi.pfnUserCallback = OnMessage;
    VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ii.pNext = &mi;
    ii.pApplicationInfo = &app;
    ii.enabledLayerCount = 1;
    ii.ppEnabledLayerNames = layers;
    ii.enabledExtensionCount = 1;
    ii.ppEnabledExtensionNames = exts;
    if (vkCreateInstance(&ii, nullptr, &instance) != VK_SUCCESS) {
      error = "vkCreateInstance";
      return;
    }
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (!create || create(instance, &mi, nullptr, &messenger) != VK_SUCCESS) {
      error = "messenger";
      return;
    }
    uint32_t n = 1;
    VkResult r = vkEnumeratePhysicalDevices(instance, &n, &gpu);
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) {
      error = "no device";
      return;
    }
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, props.data());
    for (uint32_t i = 0; i < families; ++i)
      if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family = i;
        break;
      }
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.dynamicRendering = VK_TRUE;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.pNext = &f13;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    if (vkCreateDevice(gpu, &di, nullptr, &device) != VK_SUCCESS) {
      error = "vkCreateDevice";
      return;
    }
    vkGetDeviceQueue(device, family, 0, &queue);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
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
    vkDeviceWaitIdle(device);
    DropPicture();
    vkDestroyFence(device, fence, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyDevice(device, nullptr);
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy && messenger) destroy(instance, messenger, nullptr);
    vkDestroyInstance(instance, nullptr);
  }

  int Memory(uint32_t bits, VkMemoryPropertyFlags want) const {
    return qnet_overlay::FindMemoryType(gpu, bits, want);
  }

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
    vkDeviceWaitIdle(device);
    DropPicture();
    width = w, height = h, format = f;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    vkCreateImage(device, &ii, nullptr, &image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex =
        static_cast<uint32_t>(Memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    vkAllocateMemory(device, &ai, nullptr, &image_memory);
    vkBindImageMemory(device, image, image_memory, 0);
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = VkDeviceSize(w) * h * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vkCreateBuffer(device, &bi, nullptr, &readback);
    vkGetBufferMemoryRequirements(device, readback, &req);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex =
        static_cast<uint32_t>(Memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
    vkAllocateMemory(device, &ai, nullptr, &readback_memory);
    vkBindBufferMemory(device, readback, readback_memory, 0);
  }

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

  static void Barrier(VkCommandBuffer c, VkImage image, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags src, VkAccessFlags dst,
                      VkPipelineStageFlags src_stage = VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VkPipelineStageFlags dst_stage = VK_PIPELINE_STAGE_TRANSFER_BIT) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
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
          return overlay.Render(Handles(image_count), c, image, width, height, swapchain);
        },
        out);
  }

  // The same frame with `draw` in the middle, given the picture in TRANSFER_DST.
  bool Record(const std::function<bool(VkCommandBuffer)>& draw, std::vector<Pixel>& out) {
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    Barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT);
    VkClearColorValue game{};
    const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM;
    game.float32[0] = 0x20 / 255.0f;
    game.float32[1] = 0x40 / 255.0f;
    game.float32[2] = 0x60 / 255.0f;
    game.float32[3] = 1;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &game, 1, &range);
    const bool drawn = draw(cmd);
    // The overlay promises TRANSFER_DST on return; validation checks this barrier's source.
    Barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    vkResetFences(device, 1, &fence);
    vkQueueSubmit(queue, 1, &si, fence);
    vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    out.assign(size_t(width) * height, Pixel{});
    void* map = nullptr;
    vkMapMemory(device, readback_memory, 0, VK_WHOLE_SIZE, 0, &map);
    const auto* bytes = static_cast<const uint8_t*>(map);
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t* p = bytes + i * 4;
      out[i] = bgra ? Pixel{p[2], p[1], p[0], p[3]} : Pixel{p[0], p[1], p[2], p[3]};
    }
    vkUnmapMemory(device, readback_memory);
    return drawn;
  }
};

uint32_t Messages() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_messages;
}
std::string FirstMessage() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_first;
}

bool Near(Pixel p, int r, int g, int b, int tolerance) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
         std::abs(p.b - b) <= tolerance;
}

struct Extent {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  size_t count = 0;
};
Extent Find(const std::vector<Pixel>& px, uint32_t width, int r, int g, int b, int tolerance) {
  Extent e;
  for (size_t i = 0; i < px.size(); ++i) {
    if (!Near(px[i], r, g, b, tolerance)) continue;
    const int x = int(i % width), y = int(i / width);
    e.x0 = std::min(e.x0, x), e.y0 = std::min(e.y0, y);
    e.x1 = std::max(e.x1, x), e.y1 = std::max(e.y1, y);
    ++e.count;
  }
  return e;
}

// The overlay under test with its scripted client; Shutdown before the device goes.
struct Scene {
  OverlayFakeClient port;
  qnet::Client client;
  Overlay overlay;
  Scene() {
    qnet_overlay::InstallClientPort(&port);
    setenv("QNET_LANGUAGE", "en", 1);
    overlay.SetClient(&client, 0x1234);
    // A clock of its own keeps toasts alive however slow the software device is.
    overlay.impl().now = [] { return 100.0; };
  }
  ~Scene() {
    overlay.Shutdown();
    qnet_overlay::InstallClientPort(nullptr);
    unsetenv("QNET_LANGUAGE");
    qnet::i18n::Set(qnet::i18n::English);
  }
};

constexpr int kLimeR = 0x8F, kLimeG = 0xCC, kLimeB = 0x42;

}  // namespace

TEST(OverlayVulkan, FramesWithNothingToDrawRecordNothingAndLeaveThePicture) {
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  vk.NewPicture(320, 180, VK_FORMAT_B8G8R8A8_UNORM);
  std::vector<Pixel> px;
  {
    Overlay no_client;
    EXPECT_FALSE(vk.Frame(no_client, 1, px));
    EXPECT_FALSE(no_client.impl().initialized);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  }
  Scene scene;
  EXPECT_FALSE(vk.Frame(scene.overlay, 1, px));  // closed, no toasts
  EXPECT_TRUE(scene.overlay.impl().initialized);
  EXPECT_TRUE(scene.overlay.impl().views.empty());  // no view made for nothing
  for (const Pixel& p : px) ASSERT_TRUE(Near(p, 0x20, 0x40, 0x60, 0));
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// The toast's lime bar where DrawToasts puts it, the picture elsewhere untouched.
TEST(OverlayVulkan, AToastsBarStandsAtTheBottomRightAtEveryScale) {
  struct Case {
    uint32_t width, height;
    float scale;
  } cases[] = {{1280, 720, 1}, {2560, 1440, 2}};
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  for (const Case& c : cases) {
    vk.NewPicture(c.width, c.height, VK_FORMAT_B8G8R8A8_UNORM);
    Scene scene;
    scene.overlay.Notify("Achievement unlocked: #12", 9, "");
    std::vector<Pixel> px;
    bool drawn = false;
    for (int frame = 0; frame < 3; ++frame)  // new auto-sized windows settle first
      drawn = vk.Frame(scene.overlay, 7, px);
    EXPECT_TRUE(drawn) << c.height;
    const Extent bar = Find(px, c.width, kLimeR, kLimeG, kLimeB, 2);
    ASSERT_GT(bar.count, 0u) << c.height;
    const float s16 = 16 * c.scale;
    EXPECT_NEAR(bar.y1, float(c.height) - s16, 1.5f) << c.height;
    EXPECT_GE(bar.x1 - bar.x0 + 1, int(5 * c.scale) - 1) << c.height;
    EXPECT_LE(bar.x1 - bar.x0 + 1, int(5 * c.scale) + 1) << c.height;
    EXPECT_LE(bar.x0, int(float(c.width) - s16 - 220 * c.scale) + 1) << c.height;  // minimum width
    EXPECT_GT(bar.y0, int(c.height / 2)) << c.height;
    // The picture left of and above the toast is the game's, exactly.
    for (uint32_t y = 0; y < c.height / 2; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        ASSERT_TRUE(Near(px[y * c.width + x], 0x20, 0x40, 0x60, 0)) << x << "," << y;
    EXPECT_EQ(scene.overlay.impl().views.size(), 1u);
  }
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// An achievement toast whose picture arrived: the solid tile fills its 64 s square.
TEST(OverlayVulkan, ASolidPictureFillsTheToastsSquare) {
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  const struct {
    uint32_t width, height;
    int side;
  } cases[] = {{1280, 720, 64}, {2560, 1440, 128}};
  PngFixture png;
  png.width = png.height = 16;
  png.colour = 2;
  for (int i = 0; i < 16 * 16; ++i) png.samples.insert(png.samples.end(), {0x10, 0xE0, 0xA0});
  const std::vector<uint8_t> bytes = PngFixture_Build(png);
  for (const auto& c : cases) {
    vk.NewPicture(c.width, c.height, VK_FORMAT_B8G8R8A8_UNORM);
    Scene scene;
    std::vector<Pixel> px;
    EXPECT_FALSE(vk.Frame(scene.overlay, 3, px));  // initialises the context
    Overlay::Impl& s = scene.overlay.impl();
    ASSERT_TRUE(s.UploadTile(5, std::string(bytes.begin(), bytes.end())));
    ASSERT_EQ(s.textures.count(5), 1u);
    EXPECT_EQ(s.textures[5].width, 16);
    qnet_overlay::Toast t;
    t.kind = 1;
    t.tile = 5;
    t.title = "Twelve";
    t.text = "Achievement unlocked: Twelve";
    t.expires_at = 1e9;
    s.Append(t);
    for (int frame = 0; frame < 3; ++frame) vk.Frame(scene.overlay, 3, px);
    const Extent tile = Find(px, c.width, 0x10, 0xE0, 0xA0, 1);
    EXPECT_NEAR(tile.x1 - tile.x0 + 1, c.side, 1) << c.height;
    EXPECT_NEAR(tile.y1 - tile.y0 + 1, c.side, 1) << c.height;
    EXPECT_GE(tile.count, size_t((c.side - 1) * (c.side - 1))) << c.height;
    EXPECT_GT(tile.y0, int(c.height / 2)) << c.height;
  }
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

TEST(OverlayVulkan, RefusedPicturesMakeNoTexture) {
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  vk.NewPicture(320, 180, VK_FORMAT_B8G8R8A8_UNORM);
  Scene scene;
  std::vector<Pixel> px;
  vk.Frame(scene.overlay, 1, px);
  Overlay::Impl& s = scene.overlay.impl();
  PngFixture huge;
  huge.width = 1025;
  huge.height = 1;
  huge.colour = 0;
  huge.samples.assign(1025, 0x80);
  const std::vector<uint8_t> wide = PngFixture_Build(huge);
  const std::string refused[] = {"", "not a picture", std::string(wide.begin(), wide.end())};
  for (const std::string& bytes : refused) EXPECT_FALSE(s.UploadTile(9, bytes)) << bytes.size();
  EXPECT_TRUE(s.textures.empty());
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// A new swapchain drops the views only; a new format rebuilds context, fonts and textures.
TEST(OverlayVulkan, SwapchainAndFormatChanges) {
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  vk.NewPicture(1280, 720, VK_FORMAT_B8G8R8A8_UNORM);
  Scene scene;
  Overlay::Impl& s = scene.overlay.impl();
  scene.overlay.Notify("hello", 9, "");
  std::vector<Pixel> px;
  EXPECT_FALSE(vk.Frame(scene.overlay, 1, px));  // a new toast window is hidden on its first frame
  EXPECT_TRUE(vk.Frame(scene.overlay, 1, px));
  PngFixture png;
  png.width = png.height = 2;
  png.samples.assign(12, 0xFF);
  const std::vector<uint8_t> bytes = PngFixture_Build(png);
  ASSERT_TRUE(s.UploadTile(4, std::string(bytes.begin(), bytes.end())));
  ImGuiContext* context = ImGui::GetCurrentContext();
  vk.NewPicture(1280, 720, VK_FORMAT_B8G8R8A8_UNORM);  // re-created, same format
  EXPECT_TRUE(vk.Frame(scene.overlay, 2, px));
  EXPECT_EQ(s.swapchain, 2u);
  EXPECT_EQ(s.views.size(), 1u);
  EXPECT_EQ(s.views.count(vk.image), 1u);
  EXPECT_EQ(s.textures.count(4), 1u);
  EXPECT_EQ(ImGui::GetCurrentContext(), context);
  vk.NewPicture(1280, 720, VK_FORMAT_R8G8B8A8_UNORM);
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(vk.Frame(scene.overlay, 3, px), frame > 0);
  EXPECT_TRUE(s.textures.empty());
  EXPECT_EQ(s.handles.format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(s.views.size(), 1u);
  EXPECT_GT(Find(px, 1280, kLimeR, kLimeG, kLimeB, 2).count, 0u);  // red stays red
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// Reported image counts below two still give the renderer a ring of three frames.
TEST(OverlayVulkan, ImageCountsBelowTwoCountAsTwo) {
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  const struct { uint32_t reported, ring; } cases[] = {{1, 3}, {2, 3}, {3, 4}, {5, 6}};
  for (const auto& c : cases) {
    vk.NewPicture(320, 180, VK_FORMAT_B8G8R8A8_UNORM);
    Scene scene;
    std::vector<Pixel> px;
    vk.Frame(scene.overlay, 1, px, c.reported);
    EXPECT_EQ(scene.overlay.impl().backend.ring_size(), c.ring) << c.reported;
  }
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// A backend that cannot start leaves no context and is tried again on the next frame.
TEST(OverlayVulkan, AFailedInitIsRetriedEveryFrameWithItsLine) {
  OverlayFakeClient port;
  qnet_overlay::InstallClientPort(&port);
  qnet::Client client;
  Overlay overlay;
  overlay.SetClient(&client, 1);
  qnet_overlay::VulkanHandles none;  // no device
  testing::internal::CaptureStderr();
  EXPECT_FALSE(overlay.Render(none, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 720, 1));
  EXPECT_FALSE(overlay.Render(none, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 720, 1));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[overlay] ImGui_ImplVulkan_Init failed; overlay disabled\n";
  EXPECT_EQ(err, line + line);
  EXPECT_FALSE(overlay.impl().initialized);
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  qnet_overlay::InstallClientPort(nullptr);
  qnet::i18n::Set(qnet::i18n::English);
}

// The renderer against a CPU rasterisation of the same draw data: text, a window clipping
// its content, and a second texture beside the font atlas.
TEST(OverlayVulkan, TheRendererMatchesACpuRasterisation) {
  VkRig vk;
  ASSERT_EQ(vk.error, "");
  const uint32_t W = 640, H = 360;
  vk.NewPicture(W, H, VK_FORMAT_R8G8B8A8_UNORM);
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  qnet::theme::Apply(ImGui::GetStyle(), 1.0f, 0.94f);
  qnet::theme::LoadFonts(io, 20, nullptr, nullptr, nullptr);
  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  io.Fonts->GetTexDataAsRGBA32(&atlas, &aw, &ah);
  std::map<const void*, CpuTexture> cpu;
  CpuTexture font{aw, ah, std::vector<uint8_t>(atlas, atlas + size_t(aw) * ah * 4)};

  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;
  qnet_overlay::ImGuiVkInit init;
  init.api_version = 0x403000;
  init.instance = vk.instance;
  init.physical_device = vk.gpu;
  init.device = vk.device;
  init.queue_family = vk.family;
  init.queue = vk.queue;
  init.descriptor_pool_size = 8;
  init.min_image_count = init.image_count = 2;
  init.rendering = &rendering;
  qnet_overlay::ImGuiVk renderer;
  ASSERT_TRUE(renderer.Init(init));
  cpu[io.Fonts->TexID] = font;

  CpuTexture tile{4, 4, {}};
  for (int i = 0; i < 16; ++i) {
    const bool on = ((i % 4) + (i / 4)) % 2;
    tile.rgba.insert(tile.rgba.end(), {uint8_t(on ? 250 : 30), uint8_t(on ? 40 : 200),
                                       uint8_t(i * 15), uint8_t(on ? 255 : 160)});
  }
  qnet_overlay::UploadedImage image;
  ASSERT_TRUE(qnet_overlay::UploadImage(vk.gpu, vk.device, vk.queue, vk.pool, tile.rgba.data(), 4,
                                        4, image));
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 1.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSampler(vk.device, &si, nullptr, &sampler), VK_SUCCESS);
  VkDescriptorSet set =
      renderer.AddTexture(sampler, image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  ASSERT_NE(set, VK_NULL_HANDLE);
  cpu[reinterpret_cast<const void*>(set)] = tile;

  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = vk.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateImageView(vk.device, &vi, nullptr, &view), VK_SUCCESS);

  io.DisplaySize = ImVec2(float(W), float(H));
  io.DeltaTime = 1.0f / 60;
  std::vector<Pixel> gpu;
  for (int frame = 0; frame < 3; ++frame) {  // windows settle their sizes first
    ASSERT_TRUE(renderer.NewFrame());
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(12, 10));
    ImGui::SetNextWindowSize(ImVec2(300, 190));
    ImGui::Begin("Text");
    ImGui::Text("The quick brown fox jumps over the lazy dog");
    ImGui::TextColored(qnet::theme::kLime, "Achievement unlocked: #12");
    ImGui::Button("A button");
    ImGui::Image(reinterpret_cast<ImTextureID>(set), ImVec2(96, 96));
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(250, 150));
    ImGui::SetNextWindowSize(ImVec2(180, 120));
    ImGui::Begin("Clipped", nullptr, ImGuiWindowFlags_NoScrollbar);
    for (int i = 0; i < 12; ++i)
      ImGui::Text("A line much wider than this small window, number %d", i);
    ImGui::End();
    ImGui::Render();
    vk.Record(
        [&](VkCommandBuffer c) {
          VkRig::Barrier(c, vk.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
          VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
          color.imageView = view;
          color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
          color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
          color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
          VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
          ri.renderArea = {{0, 0}, {W, H}};
          ri.layerCount = 1;
          ri.colorAttachmentCount = 1;
          ri.pColorAttachments = &color;
          vkCmdBeginRendering(c, &ri);
          renderer.RenderDrawData(ImGui::GetDrawData(), c);
          vkCmdEndRendering(c);
          VkRig::Barrier(c, vk.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
          return true;
        },
        gpu);
  }
  std::vector<uint8_t> ref;
  for (size_t i = 0; i < size_t(W) * H; ++i) ref.insert(ref.end(), {0x20, 0x40, 0x60, 0xFF});
  RasterImGui(*ImGui::GetDrawData(), cpu, W, H, ref);
  size_t close = 0, drawn = 0;
  for (size_t i = 0; i < gpu.size(); ++i) {
    const uint8_t* r = &ref[i * 4];
    if (!Near(Pixel{r[0], r[1], r[2], r[3]}, 0x20, 0x40, 0x60, 0)) ++drawn;
    if (Near(gpu[i], r[0], r[1], r[2], 3)) ++close;
  }
  EXPECT_GT(drawn, gpu.size() / 5);  // the comparison covers real drawing
  EXPECT_GE(double(close), 0.995 * double(gpu.size())) << close << " of " << gpu.size();
  // The clipped window's text stops at its right edge.
  for (uint32_t y = 160; y < 260; ++y)
    for (uint32_t x = 440; x < W; ++x) ASSERT_TRUE(Near(gpu[y * W + x], 0x20, 0x40, 0x60, 0)) << x;
  vkDeviceWaitIdle(vk.device);
  vkDestroyImageView(vk.device, view, nullptr);
  renderer.RemoveTexture(set);
  vkDestroySampler(vk.device, sampler, nullptr);
  qnet_overlay::DestroyImage(vk.device, image);
  renderer.Shutdown();
  ImGui::DestroyContext();
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}
