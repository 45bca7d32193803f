// The overlay drawn into a picture on SwiftShader with validation on: what a frame leaves
// in the image, the textures, and the swapchain and format changes.
#include <cmath>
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
#include "tests/support/overlay_vk_rig.h"
#include "tests/support/png_fixture.h"
#include "tests/support/vulkan_env.h"

using qnet_overlay::Overlay;

using namespace overlay_vk;

namespace {

// The overlay under test with its scripted client; Shutdown before the device goes.
struct Scene {
  // The order matters: members are destroyed last to first, so the overlay goes while the client
  // and the port it was given still exist.
  OverlayFakeClient port;
  qnet::Client client;
  Overlay overlay;
  // The port is installed and the language set before SetClient, so the overlay meets the scripted
  // client from its first call.
  Scene() {
    qnet_overlay::InstallClientPort(&port);
    setenv("QNET_LANGUAGE", "en", 1);
    overlay.SetClient(&client, 0x1234);
    // A clock of its own keeps toasts alive however slow the software device is.
    overlay.impl().now = [] { return 100.0; };
  }
  // Shutdown runs while the port is still installed. The language is global to the process, so it
  // is put back to English for the tests that follow. A test declares its rig before its Scene,
  // which keeps the device alive until this has run.
  ~Scene() {
    overlay.Shutdown();
    qnet_overlay::InstallClientPort(nullptr);
    unsetenv("QNET_LANGUAGE");
    qnet::i18n::Set(qnet::i18n::English);
  }
};

// The colour of a toast's bar, which the tests search for in the picture to measure where the bar
// stands.
constexpr int kLimeR = 0x8F, kLimeG = 0xCC, kLimeB = 0x42;

// A fresh ImGui context in the overlay's theme, with no settings file.
ImGuiIO& NewThemedContext() {
  // The returned reference points into the new context, so it is valid until the caller's
  // ImGui::DestroyContext.
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  qnet::theme::Apply(ImGui::GetStyle(), 1.0f, 0.94f);
  return io;
}

// The overlay renderer's set-up on the rig's device, drawing into an RGBA8 picture; the
// structures point into each other, so they live together.
struct RendererSetup {
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  qnet_overlay::ImGuiVkInit init;
  explicit RendererSetup(const VkRig& vk) {
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    // Vulkan 1.3 in packed form, 1 << 22 | 3 << 12, the version that made dynamic rendering part
    // of the core; the rendering structure above takes the place of a render pass.
    init.api_version = 0x403000;
    init.instance = vk.instance;
    init.physical_device = vk.gpu;
    init.device = vk.device;
    init.queue_family = vk.family;
    init.queue = vk.queue;
    init.descriptor_pool_size = 8;
    init.min_image_count = init.image_count = 2;
    init.rendering = &rendering;
  }
  // A copy's pointers would still aim at the format and rendering members of the original.
  RendererSetup(const RendererSetup&) = delete;
  RendererSetup& operator=(const RendererSetup&) = delete;
};

}  // namespace

TEST(OverlayVulkan, FramesWithNothingToDrawRecordNothingAndLeaveThePicture) {
  VkRig vk(SwiftShaderIcd());
  ASSERT_EQ(vk.error, "");
  vk.NewPicture(320, 180, VK_FORMAT_B8G8R8A8_UNORM);
  std::vector<Pixel> px;
  {
    // Without a client the overlay must not even set itself up. The scope ends this overlay before
    // the next one starts, and since ImGui's current context is global, the null check also relies
    // on earlier tests having destroyed theirs.
    Overlay no_client;
    EXPECT_FALSE(vk.Frame(no_client, 1, px));
    EXPECT_FALSE(no_client.impl().initialized);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  }
  Scene scene;
  // With a client the context is set up, but a frame with nothing to show returns false and makes
  // no image view.
  EXPECT_FALSE(vk.Frame(scene.overlay, 1, px));  // closed, no toasts
  EXPECT_TRUE(scene.overlay.impl().initialized);
  EXPECT_TRUE(scene.overlay.impl().views.empty());  // no view made for nothing
  // A tolerance of 0: the rig's background has to come back bit for bit.
  for (const Pixel& p : px) ASSERT_TRUE(Near(p, 0x20, 0x40, 0x60, 0));
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// The toast's lime bar where DrawToasts puts it, the picture elsewhere untouched.
TEST(OverlayVulkan, AToastsBarStandsAtTheBottomRightAtEveryScale) {
  // The scale is what the overlay is expected to derive from the picture, and all distances below
  // are multiplied by it.
  struct Case {
    uint32_t width, height;
    float scale;
  } cases[] = {{1280, 720, 1}, {2560, 1440, 2}};
  VkRig vk(SwiftShaderIcd());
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
    // The bar ends 16 units above the bottom edge: at 720 lines that is 704, at 1440 lines with
    // scale 2 it is 1408.
    EXPECT_NEAR(bar.y1, float(c.height) - s16, 1.5f) << c.height;
    // Both ends of the extent belong to the bar, hence the + 1. It is 5 units wide, give or take a
    // pixel: 4 to 6 at scale 1, 9 to 11 at scale 2.
    EXPECT_GE(bar.x1 - bar.x0 + 1, int(5 * c.scale) - 1) << c.height;
    EXPECT_LE(bar.x1 - bar.x0 + 1, int(5 * c.scale) + 1) << c.height;
    // A toast is at least 220 units wide and its right edge is 16 units in, so its bar starts at
    // 1280 - 16 - 220 = 1044 or further left; at scale 2 the limit is 2560 - 32 - 440 = 2088. One
    // pixel is allowed for rounding.
    EXPECT_LE(bar.x0, int(float(c.width) - s16 - 220 * c.scale) + 1) << c.height;  // minimum width
    EXPECT_GT(bar.y0, int(c.height / 2)) << c.height;
    // The picture left of and above the toast is the game's, exactly.
    for (uint32_t y = 0; y < c.height / 2; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        ASSERT_TRUE(Near(px[y * c.width + x], 0x20, 0x40, 0x60, 0)) << x << "," << y;
    // The three frames drew into the same image, so they share one view.
    EXPECT_EQ(scene.overlay.impl().views.size(), 1u);
  }
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// An achievement toast whose picture arrived: the solid tile fills its 64 s square.
TEST(OverlayVulkan, ASolidPictureFillsTheToastsSquare) {
  VkRig vk(SwiftShaderIcd());
  ASSERT_EQ(vk.error, "");
  const struct {
    uint32_t width, height;
    int side;
  } cases[] = {{1280, 720, 64}, {2560, 1440, 128}};
  PngFixture png;
  png.width = png.height = 16;
  png.colour = 2;
  // Three bytes a pixel, all pixels alike, so that stretching 16 pixels to 64 or 128 with
  // filtering cannot change the colour searched for below.
  for (int i = 0; i < 16 * 16; ++i) png.samples.insert(png.samples.end(), {0x10, 0xE0, 0xA0});
  const std::vector<uint8_t> bytes = PngFixture_Build(png);
  for (const auto& c : cases) {
    vk.NewPicture(c.width, c.height, VK_FORMAT_B8G8R8A8_UNORM);
    Scene scene;
    std::vector<Pixel> px;
    EXPECT_FALSE(vk.Frame(scene.overlay, 3, px));  // initialises the context
    Overlay::Impl& s = scene.overlay.impl();
    // Uploading needs the device the frame above handed over. The tile is stored under the id 5
    // that the toast then names.
    ASSERT_TRUE(s.UploadTile(5, std::string(bytes.begin(), bytes.end())));
    ASSERT_EQ(s.textures.count(5), 1u);
    EXPECT_EQ(s.textures[5].width, 16);
    qnet_overlay::Toast t;
    t.kind = 1;
    t.tile = 5;
    t.title = "Twelve";
    t.text = "Achievement unlocked: Twelve";
    // Far beyond the fixed clock's 100, so the toast cannot expire during the test.
    t.expires_at = 1e9;
    // The toast is appended directly, which lets the test choose its tile and its expiry itself.
    s.Append(t);
    for (int frame = 0; frame < 3; ++frame) vk.Frame(scene.overlay, 3, px);
    const Extent tile = Find(px, c.width, 0x10, 0xE0, 0xA0, 1);
    EXPECT_NEAR(tile.x1 - tile.x0 + 1, c.side, 1) << c.height;
    EXPECT_NEAR(tile.y1 - tile.y0 + 1, c.side, 1) << c.height;
    // The extent alone would accept a hollow frame, so the pixels are counted too: at least 63 *
    // 63 = 3969 at the small size and 127 * 127 = 16129 at the large one.
    EXPECT_GE(tile.count, size_t((c.side - 1) * (c.side - 1))) << c.height;
    EXPECT_GT(tile.y0, int(c.height / 2)) << c.height;
  }
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

TEST(OverlayVulkan, RefusedPicturesMakeNoTexture) {
  VkRig vk(SwiftShaderIcd());
  ASSERT_EQ(vk.error, "");
  vk.NewPicture(320, 180, VK_FORMAT_B8G8R8A8_UNORM);
  Scene scene;
  std::vector<Pixel> px;
  // Sets the overlay up first; without this frame a refusal could simply mean that there is no
  // device yet.
  vk.Frame(scene.overlay, 1, px);
  Overlay::Impl& s = scene.overlay.impl();
  // A well-formed greyscale picture 1025 pixels wide and one high, so that its size is what gets
  // it refused, unlike the empty and the garbage bytes beside it.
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
  VkRig vk(SwiftShaderIcd());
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
  // Kept to tell a context that lived on from one that was rebuilt.
  ImGuiContext* context = ImGui::GetCurrentContext();
  // The new image comes with a new swapchain number in the next Frame call. The toast is drawn at
  // once, with no hidden first frame, because its window lived on with the context.
  vk.NewPicture(1280, 720, VK_FORMAT_B8G8R8A8_UNORM);  // re-created, same format
  EXPECT_TRUE(vk.Frame(scene.overlay, 2, px));
  EXPECT_EQ(s.swapchain, 2u);
  EXPECT_EQ(s.views.size(), 1u);
  // Views are kept by image, so the one for the replaced image must be gone and the new image must
  // have its own.
  EXPECT_EQ(s.views.count(vk.image), 1u);
  EXPECT_EQ(s.textures.count(4), 1u);
  EXPECT_EQ(ImGui::GetCurrentContext(), context);
  vk.NewPicture(1280, 720, VK_FORMAT_R8G8B8A8_UNORM);
  // The rebuilt context knows no windows, so the toast is hidden on its first frame again: false,
  // true, true.
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(vk.Frame(scene.overlay, 3, px), frame > 0);
  EXPECT_TRUE(s.textures.empty());
  EXPECT_EQ(s.handles.format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(s.views.size(), 1u);
  // With red and blue mixed up the bar would be 42 CC 8F and nothing would be found.
  EXPECT_GT(Find(px, 1280, kLimeR, kLimeG, kLimeB, 2).count, 0u);  // red stays red
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

// Reported image counts below two still give the renderer a ring of three frames.
TEST(OverlayVulkan, ImageCountsBelowTwoCountAsTwo) {
  VkRig vk(SwiftShaderIcd());
  ASSERT_EQ(vk.error, "");
  // The ring is one more than the image count, the count being raised to 2 first: 1 and 2 both
  // give 3, while 5 gives 6.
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
  // Empty handles make the renderer's set-up fail before anything is recorded, which is why null
  // command buffer and image will do.
  qnet_overlay::VulkanHandles none;  // no device
  testing::internal::CaptureStderr();
  EXPECT_FALSE(overlay.Render(none, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 720, 1));
  EXPECT_FALSE(overlay.Render(none, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 720, 1));
  const std::string err = testing::internal::GetCapturedStderr();
  // The captured text must be this line exactly twice: once for each call, which shows that the
  // second frame tried again.
  const std::string line = "[overlay] ImGui_ImplVulkan_Init failed; overlay disabled\n";
  EXPECT_EQ(err, line + line);
  EXPECT_FALSE(overlay.impl().initialized);
  // The context made for the failed attempt has to be destroyed with it, or each retry would leave
  // one behind.
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  qnet_overlay::InstallClientPort(nullptr);
  qnet::i18n::Set(qnet::i18n::English);
}

// The renderer against a CPU rasterisation of the same draw data: text, a window clipping
// its content, and a second texture beside the font atlas.
TEST(OverlayVulkan, TheRendererMatchesACpuRasterisation) {
  VkRig vk(SwiftShaderIcd());
  ASSERT_EQ(vk.error, "");
  const uint32_t W = 640, H = 360;
  vk.NewPicture(W, H, VK_FORMAT_R8G8B8A8_UNORM);
  ImGuiIO& io = NewThemedContext();
  qnet::theme::LoadFonts(io, 20, nullptr, nullptr, nullptr);
  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  io.Fonts->GetTexDataAsRGBA32(&atlas, &aw, &ah);
  std::map<const void*, CpuTexture> cpu;
  // ImGui owns the atlas pixels, so the CPU side works on a copy of its own.
  CpuTexture font{aw, ah, std::vector<uint8_t>(atlas, atlas + size_t(aw) * ah * 4)};

  RendererSetup setup(vk);
  qnet_overlay::ImGuiVk renderer;
  ASSERT_TRUE(renderer.Init(setup.init));
  // The font's texture id is set by Init, so the CPU copy can be filed under it only now.
  cpu[io.Fonts->TexID] = font;

  // A 4 by 4 checkerboard with a blue that climbs by 15 a pixel, so a flipped or shifted tile
  // shows. Pixel 0 is off, (30, 200, 0, 160), and pixel 1 is on, (250, 40, 15, 255); the alpha of
  // 160 exercises blending.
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
  // The tile is drawn at 96 by 96, 24 screen pixels for each of its own, so the filter and the
  // clamping at the edges are plainly visible in the comparison.
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 1.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSampler(vk.device, &si, nullptr, &sampler), VK_SUCCESS);
  VkDescriptorSet set =
      renderer.AddTexture(sampler, image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  ASSERT_NE(set, VK_NULL_HANDLE);
  // The descriptor set serves as the texture id in the draw commands, so the CPU side files its
  // copy under the same handle.
  cpu[reinterpret_cast<const void*>(set)] = tile;

  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = vk.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = setup.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateImageView(vk.device, &vi, nullptr, &view), VK_SUCCESS);

  // No platform backend runs here, so the display size and a positive time step have to be given
  // by hand before ImGui::NewFrame.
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
    // Spans x 250 to 430 and y 150 to 270, overlapping the first window's corner, so the drawing
    // order counts as well. Its lines are too long for it; the last check of the picture looks
    // from x = 440 on, where nothing may have leaked.
    ImGui::SetNextWindowPos(ImVec2(250, 150));
    ImGui::SetNextWindowSize(ImVec2(180, 120));
    ImGui::Begin("Clipped", nullptr, ImGuiWindowFlags_NoScrollbar);
    for (int i = 0; i < 12; ++i)
      ImGui::Text("A line much wider than this small window, number %d", i);
    ImGui::End();
    ImGui::Render();
    vk.RecordImGui(renderer, view, gpu);
  }
  std::vector<uint8_t> ref;
  // The reference starts from the same background colour the rig gives the GPU's picture.
  for (size_t i = 0; i < size_t(W) * H; ++i) ref.insert(ref.end(), {0x20, 0x40, 0x60, 0xFF});
  // Reads the draw data of the last frame, the one still held in gpu, so both sides draw the same
  // commands.
  RasterImGui(*ImGui::GetDrawData(), cpu, W, H, ref);
  size_t close = 0, drawn = 0;
  for (size_t i = 0; i < gpu.size(); ++i) {
    const uint8_t* r = &ref[i * 4];
    if (!Near(Pixel{r[0], r[1], r[2], r[3]}, 0x20, 0x40, 0x60, 0)) ++drawn;
    if (Near(gpu[i], r[0], r[1], r[2], 3)) ++close;
  }
  // Of 230400 pixels more than 46080 must be drawn. The two windows cover about 75500, so this
  // fails if one of the pictures is nearly empty and agreement comes from the background alone.
  EXPECT_GT(drawn, gpu.size() / 5);  // the comparison covers real drawing
  // Half a percent, 1152 pixels, may be off by more than 3 in a channel, which leaves room for the
  // two rasterisers to differ along edges.
  EXPECT_GE(double(close), 0.995 * double(gpu.size())) << close << " of " << gpu.size();
  // The clipped window's text stops at its right edge.
  for (uint32_t y = 160; y < 260; ++y)
    for (uint32_t x = 440; x < W; ++x) ASSERT_TRUE(Near(gpu[y * W + x], 0x20, 0x40, 0x60, 0)) << x;
  // The device must be idle before anything it used is destroyed. The descriptor set goes before
  // the sampler and the image it refers to, and while the renderer it came from still exists; the
  // ImGui context goes last.
  vkDeviceWaitIdle(vk.device);
  vkDestroyImageView(vk.device, view, nullptr);
  renderer.RemoveTexture(set);
  vkDestroySampler(vk.device, sampler, nullptr);
  qnet_overlay::DestroyImage(vk.device, image);
  renderer.Shutdown();
  ImGui::DestroyContext();
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}

namespace {

// The bytes of a one-channel image in SHADER_READ_ONLY_OPTIMAL, read back through a buffer.
std::vector<uint8_t> ReadBackCoverage(VkRig& vk, VkImage image, uint32_t w, uint32_t h) {
  // Stays empty if the buffer cannot be made or mapped, so the caller has to check the size before
  // indexing.
  std::vector<uint8_t> out;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = VkDeviceSize(w) * h;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (vkCreateBuffer(vk.device, &bi, nullptr, &buffer) != VK_SUCCESS) return out;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(vk.device, buffer, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  // Coherent memory lets the CPU read the copy after the fence without invalidating the mapped
  // range first.
  ai.memoryTypeIndex =
      uint32_t(vk.Memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                 VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
  vkAllocateMemory(vk.device, &ai, nullptr, &memory);
  vkBindBufferMemory(vk.device, buffer, memory, 0);
  // Borrows the rig's command buffer, so no earlier recording may still be running on the device.
  vkResetCommandBuffer(vk.cmd, 0);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(vk.cmd, &begin);
  // Makes the copy wait for shader reads of the image and puts it in the layout a copy needs.
  VkRig::Barrier(vk.cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                 VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT);
  // Row length and image height stay zero, which means tightly packed: pixel (x, y) lands at byte
  // y * w + x.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(vk.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  // The image is put back as it was found, because the renderer still samples it when the test
  // draws afterwards.
  VkRig::Barrier(vk.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                 VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  vkEndCommandBuffer(vk.cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &vk.cmd;
  // The fence is reset before the submit, since one left signalled would end the wait before the
  // copy is done.
  vkResetFences(vk.device, 1, &vk.fence);
  vkQueueSubmit(vk.queue, 1, &si, vk.fence);
  vkWaitForFences(vk.device, 1, &vk.fence, VK_TRUE, UINT64_MAX);
  void* map = nullptr;
  if (vkMapMemory(vk.device, memory, 0, VK_WHOLE_SIZE, 0, &map) == VK_SUCCESS) {
    // Copies bi.size bytes, the pixels themselves, as the allocation may be larger than that.
    out.assign(static_cast<const uint8_t*>(map), static_cast<const uint8_t*>(map) + bi.size);
    vkUnmapMemory(vk.device, memory);
  }
  vkDestroyBuffer(vk.device, buffer, nullptr);
  vkFreeMemory(vk.device, memory, nullptr);
  return out;
}

}  // namespace

// The font atlas is uploaded as one coverage byte a pixel, a quarter of its RGBA form, with
// the coverage of every glyph what the RGBA atlas holds as alpha; drawn, it gives the very
// pixels the RGBA atlas gives.
TEST(OverlayVulkan, TheFontAtlasIsOneChannelWithTheRgbaAtlasesCoverage) {
  VkRig vk(SwiftShaderIcd());
  ASSERT_EQ(vk.error, "");
  const uint32_t W = 640, H = 200;
  vk.NewPicture(W, H, VK_FORMAT_R8G8B8A8_UNORM);
  ImGuiIO& io = NewThemedContext();
  // Korean: Latin from Selawik, kana, kanji and Hangul from the compiled-in subset.
  qnet::theme::FontSet fonts = qnet::theme::LoadFonts(io, 20, nullptr, nullptr, "ko");
  unsigned char* atlas = nullptr;
  int aw = 0, ah = 0;
  io.Fonts->GetTexDataAsRGBA32(&atlas, &aw, &ah);
  ASSERT_GT(aw, 0);
  // A copy, because it serves as the reference to the end of the test: for the glyphs, for the
  // whole atlas and for the second upload.
  const std::vector<uint8_t> rgba(atlas, atlas + size_t(aw) * ah * 4);
  size_t coloured = 0;  // the atlas is white glyphs: one channel loses nothing
  for (size_t i = 0; i < rgba.size(); i += 4)
    if (rgba[i] != 255 || rgba[i + 1] != 255 || rgba[i + 2] != 255) ++coloured;
  EXPECT_EQ(coloured, 0u);

  RendererSetup setup(vk);
  qnet_overlay::ImGuiVk renderer;
  ASSERT_TRUE(renderer.Init(setup.init));
  const qnet_overlay::UploadedImage& font = renderer.font_image();
  ASSERT_EQ(font.format, VK_FORMAT_R8_UNORM);
  // A quarter of what the same atlas takes as RGBA.
  VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // The probe gets no memory; it exists only to ask how much an RGBA image of this size would
  // take.
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {uint32_t(aw), uint32_t(ah), 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VkImage probe = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateImage(vk.device, &ii, nullptr, &probe), VK_SUCCESS);
  VkMemoryRequirements rgba_req;
  vkGetImageMemoryRequirements(vk.device, probe, &rgba_req);
  vkDestroyImage(vk.device, probe, nullptr);
  const VkDeviceSize pixels = VkDeviceSize(aw) * VkDeviceSize(ah);
  // The allocation may exceed one byte a pixel by up to 4096 for alignment. An atlas of 512 by 256
  // would have to lie between 131072 and 135168 bytes.
  EXPECT_GE(font.memory_bytes, pixels);
  EXPECT_LE(font.memory_bytes, pixels + 4096) << aw << "x" << ah;
  // Multiplying by four multiplies the allowance too: in the same example 4 * 135168 = 540672,
  // which is 524288 for RGBA plus 4 * 4096.
  EXPECT_LE(font.memory_bytes * 4, rgba_req.size + 4 * 4096) << rgba_req.size;

  // Each glyph's coverage is the RGBA atlas's alpha over its rectangle, and so is the rest.
  const std::vector<uint8_t> cover = ReadBackCoverage(vk, font.image, uint32_t(aw), uint32_t(ah));
  ASSERT_EQ(cover.size(), size_t(pixels));
  const struct {
    const char* name;
    ImWchar code;
  } glyphs[] = {{"A", 'A'},
                {"g", 'g'},
                {"e acute", 0xE9},
                {"hiragana a", 0x3042},
                {"katakana ka", 0x30AB},
                {"kanji nichi", 0x65E5},
                {"hangul han", 0xD55C},
                {"hangul guk", 0xAD6D}};
  for (const auto& g : glyphs) {
    // The lookup without fallback gives null for a missing glyph instead of the substitute, which
    // would hide a gap in the font.
    const ImFontGlyph* glyph = fonts.body->FindGlyphNoFallback(g.code);
    ASSERT_NE(glyph, nullptr) << g.name;
    // Texture coordinates are fractions of the atlas, so multiplying by its size gives pixels
    // again. Rounding is needed because a float product may fall just below the whole number,
    // which a plain cast would cut to one less.
    const int x0 = int(std::lround(glyph->U0 * aw)), x1 = int(std::lround(glyph->U1 * aw));
    const int y0 = int(std::lround(glyph->V0 * ah)), y1 = int(std::lround(glyph->V1 * ah));
    size_t ink = 0, differ = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t at = size_t(y) * size_t(aw) + size_t(x);
        if (rgba[at * 4 + 3] != 0) ++ink;
        if (cover[at] != rgba[at * 4 + 3]) ++differ;
      }
    // Two blank rectangles would agree as well, so the glyph must have some ink for the comparison
    // to mean anything.
    EXPECT_GT(ink, 10u) << g.name;
    EXPECT_EQ(differ, 0u) << g.name << " at " << x0 << "," << y0;
  }
  size_t differ = 0;
  for (size_t i = 0; i < cover.size(); ++i)
    if (cover[i] != rgba[i * 4 + 3]) ++differ;
  EXPECT_EQ(differ, 0u);

  // The same text drawn from the one-channel atlas and from an RGBA copy of it: the same bytes.
  qnet_overlay::UploadedImage reference;
  ASSERT_TRUE(qnet_overlay::UploadImage(vk.gpu, vk.device, vk.queue, vk.pool, rgba.data(), aw, ah,
                                        reference));
  // Has to sample as the renderer does for its own font, or the two pictures would differ for
  // reasons other than the atlas format.
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 1.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSampler(vk.device, &si, nullptr, &sampler), VK_SUCCESS);
  const VkDescriptorSet reference_set =
      renderer.AddTexture(sampler, reference.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  ASSERT_NE(reference_set, VK_NULL_HANDLE);
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = vk.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = setup.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateImageView(vk.device, &vi, nullptr, &view), VK_SUCCESS);
  const auto draw = [&](std::vector<Pixel>& out) { vk.RecordImGui(renderer, view, out); };
  io.DisplaySize = ImVec2(float(W), float(H));
  io.DeltaTime = 1.0f / 60;
  std::vector<Pixel> one_channel, from_rgba;
  for (int frame = 0; frame < 3; ++frame) {  // windows settle their sizes first
    ASSERT_TRUE(renderer.NewFrame());
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(600, 170));
    ImGui::Begin("Text");
    ImGui::TextUnformatted("Achievement unlocked: Zo\xC3\xAB, Caf\xC3\xA9");
    ImGui::TextColored(qnet::theme::kLime, "\xE3\x81\x82\xE3\x82\xAB\xE6\x97\xA5\xE6\x9C\xAC");
    ImGui::TextColored(qnet::theme::kAmber, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4");
    ImGui::SetWindowFontScale(1.7f);  // scaled text samples between the atlas's pixels
    ImGui::TextUnformatted("Quick \xED\x95\x9C \xE3\x81\x82");
    ImGui::End();
    ImGui::Render();
    // Each frame overwrites the picture, so what remains is the third one, whose draw data is
    // drawn again below.
    draw(one_channel);
  }
  // The draw data stays valid until the next ImGui::NewFrame. Only the texture of the font's
  // commands is swapped in place, so the vertices, clipping and order of both drawings are
  // identical.
  ImDrawData* data = ImGui::GetDrawData();
  const ImTextureID font_id = io.Fonts->TexID;
  for (int n = 0; n < data->CmdListsCount; ++n)
    for (ImDrawCmd& c : data->CmdLists[n]->CmdBuffer)
      if (c.TextureId == font_id) c.TextureId = reinterpret_cast<ImTextureID>(reference_set);
  draw(from_rgba);
  size_t drawn = 0, same = 0;
  for (size_t i = 0; i < one_channel.size(); ++i) {
    const Pixel a = one_channel[i], b = from_rgba[i];
    if (!Near(a, 0x20, 0x40, 0x60, 0)) ++drawn;
    // Compares all the bytes of a pixel with no tolerance, as both pictures come from the same
    // device and the same geometry.
    if (std::memcmp(&a, &b, sizeof a) == 0) ++same;
  }
  // Of 128000 pixels more than 12800 must differ from the background; the window alone covers 600
  // * 170 = 102000.
  EXPECT_GT(drawn, one_channel.size() / 10);  // the comparison covers real drawing
  EXPECT_EQ(same, one_channel.size());

  // Waits for the device, then destroys what the test made before the renderer: the reference set
  // is handed back while the renderer is alive, and before its sampler and image go.
  vkDeviceWaitIdle(vk.device);
  vkDestroyImageView(vk.device, view, nullptr);
  renderer.RemoveTexture(reference_set);
  vkDestroySampler(vk.device, sampler, nullptr);
  qnet_overlay::DestroyImage(vk.device, reference);
  renderer.Shutdown();
  ImGui::DestroyContext();
  EXPECT_EQ(Messages(), 0u) << FirstMessage();
}
