// The overlay's own Vulkan renderer of Dear ImGui draw data: dynamic rendering, one
// descriptor set per texture (the set is the ImTextureID), vertex and index buffers in a
// ring. Render thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

struct ImDrawData;

namespace qnet_overlay {

struct ImGuiVkInit {
  uint32_t api_version = 0;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t descriptor_pool_size = 0;  // combined image samplers of the renderer's own pool
  uint32_t min_image_count = 0;
  uint32_t image_count = 0;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  bool use_dynamic_rendering = true;
  // Must outlive the renderer's Init; names the one colour attachment's format.
  const VkPipelineRenderingCreateInfo* rendering = nullptr;
};

// The lowest memory type allowed by `type_bits` with all of `wanted` flags, or -1.
int FindMemoryType(VkPhysicalDevice gpu, uint32_t type_bits, uint32_t wanted);

// A sampled image made by UploadImage.
struct UploadedImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkDeviceSize memory_bytes = 0;  // the device memory the image holds
};
// What an uploaded image holds: RGBA8 pixels, or one coverage byte a pixel that the view
// samples as white with that alpha (an RGBA8 image of white pixels, in a quarter of the
// memory).
enum class PixelLayout { kRgba8, kCoverage8 };
// Copies tightly packed pixels into a new device-local image left in
// SHADER_READ_ONLY_OPTIMAL, through a staging buffer and one command buffer of `pool`
// submitted to `queue` and waited on. On failure everything made is released.
bool UploadImage(VkPhysicalDevice gpu, VkDevice device, VkQueue queue, VkCommandPool pool,
                 const uint8_t* pixels, int width, int height, UploadedImage& out,
                 PixelLayout layout = PixelLayout::kRgba8);
void DestroyImage(VkDevice device, UploadedImage& image);

class ImGuiVk {
 public:
  // Makes the pool, layouts and pipeline, and uploads the current font atlas. False (with
  // nothing left behind) on any failure.
  bool Init(const ImGuiVkInit& init);
  void Shutdown();
  bool initialized() const { return device_ != VK_NULL_HANDLE; }
  // Once per frame before ImGui::NewFrame: uploads the font atlas again after a rebuild.
  bool NewFrame();
  // Records the draw data inside the caller's dynamic rendering; `pipeline` null draws with
  // the renderer's own.
  void RenderDrawData(ImDrawData* data, VkCommandBuffer cmd, VkPipeline pipeline = VK_NULL_HANDLE);
  // A descriptor set sampling `view`, null when the pool is full.
  VkDescriptorSet AddTexture(VkSampler sampler, VkImageView view, VkImageLayout layout);
  void RemoveTexture(VkDescriptorSet set);
  uint32_t ring_size() const { return static_cast<uint32_t>(ring_.size()); }
  // The uploaded font atlas: its image and the device memory it holds.
  const UploadedImage& font_image() const { return font_; }

 private:
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
  };
  struct Frame {
    Buffer vertices, indices;
  };
  bool Grow(Buffer& b, VkDeviceSize bytes, VkBufferUsageFlags usage);
  void Free(Buffer& b);
  void SetupState(ImDrawData* data, VkCommandBuffer cmd, VkPipeline pipeline, Frame& f, int fb_w,
                  int fb_h);
  bool UploadFonts();
  void DestroyFonts();

  VkPhysicalDevice gpu_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkCommandPool cmd_pool_ = VK_NULL_HANDLE;
  VkSampler font_sampler_ = VK_NULL_HANDLE;
  UploadedImage font_;
  VkDescriptorSet font_set_ = VK_NULL_HANDLE;
  std::vector<Frame> ring_;
  uint32_t ring_index_ = 0;
};

}  // namespace qnet_overlay
