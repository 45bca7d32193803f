// The overlay's Vulkan renderer of ImGui draw data.
#include "overlay/imgui_vulkan.h"

#include <algorithm>
#include <cstring>

#include <imgui/imgui.h>

// Draws ImGui's triangle lists through Vulkan with dynamic rendering and keeps the font atlas on
// the GPU. Init builds the pipeline, descriptor pool and buffer ring, then uploads the atlas;
// NewFrame uploads it again when its pixels have been rebuilt; RenderDrawData copies the frame's
// geometry into the next ring slot and records the draws. A texture id is a descriptor set made by
// AddTexture, so ids and sets are cast to each other. Shutdown releases everything, and Init uses
// it both to start over and to clean up after a failure.
extern const uint32_t kOverlayVertSpv[];
// The sizes are in bytes, as codeSize wants them, though the arrays hold 32-bit words.
extern const size_t kOverlayVertSpvSize;
extern const uint32_t kOverlayFragSpv[];
extern const size_t kOverlayFragSpvSize;

namespace qnet_overlay {

// Returns the lowest memory type that the resource allows and that has every wanted flag, or -1.
// With type_bits 0b0110, type 0 is passed over; if type 1 lacks a flag and type 2 has them all,
// the result is 2.
int FindMemoryType(VkPhysicalDevice gpu, uint32_t type_bits, uint32_t wanted) {
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(gpu, &props);
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    if ((type_bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted)
      return static_cast<int>(i);
  }
  return -1;
}

// Skips null handles, so a half-built image can be passed too. The view goes before its image and
// the image before its memory; the reset at the end makes a second call do nothing.
void DestroyImage(VkDevice device, UploadedImage& image) {
  if (image.view) vkDestroyImageView(device, image.view, nullptr);
  if (image.image) vkDestroyImage(device, image.image, nullptr);
  if (image.memory) vkFreeMemory(device, image.memory, nullptr);
  image = {};
}

namespace {

// Covers the one mip level and one layer that UploadImage creates. Both queue families are
// ignored, so no ownership transfer takes place.
VkImageMemoryBarrier ImageBarrier(VkImage image, VkAccessFlags src, VkAccessFlags dst,
                                  VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return b;
}

}  // namespace

// Copies pixels to a new sampled image through a staging buffer and blocks until the GPU is done.
// Rows must be tightly packed, with 1 byte per pixel for coverage and 4 otherwise: 512 x 64 reads
// 32,768 or 131,072 bytes. On success the caller owns `out` and frees it with DestroyImage; on
// failure `out` is empty.
bool UploadImage(VkPhysicalDevice gpu, VkDevice device, VkQueue queue, VkCommandPool pool,
                 const uint8_t* pixels, int width, int height, UploadedImage& out,
                 PixelLayout layout) {
  // Handles already in `out` are dropped here, not destroyed, so the caller must not pass an image
  // it still owns.
  out = {};
  if (width <= 0 || height <= 0) return false;
  const bool coverage = layout == PixelLayout::kCoverage8;
  UploadedImage img;
  img.format = coverage ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  const VkDeviceSize bytes =
      static_cast<VkDeviceSize>(width) * static_cast<VkDeviceSize>(height) * (coverage ? 1 : 4);
  bool ok = false;
  // A loop that runs once: each failure breaks out to the shared cleanup below, which releases
  // whatever handles have been set by then.
  do {
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = img.format;
    ii.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Readable as a transfer source too, so that what was uploaded can be checked.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &ii, nullptr, &img.image) != VK_SUCCESS) break;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, img.image, &req);
    int type = FindMemoryType(gpu, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) break;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = static_cast<uint32_t>(type);
    if (vkAllocateMemory(device, &ai, nullptr, &img.memory) != VK_SUCCESS) break;
    if (vkBindImageMemory(device, img.image, img.memory, 0) != VK_SUCCESS) break;
    // What the driver asked for, which can be more than the pixel bytes because of alignment and
    // tiling.
    img.memory_bytes = req.size;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = img.format;
    // Coverage samples as (1, 1, 1, coverage): what the shader would read from white pixels.
    if (coverage)
      vi.components = {VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE,
                       VK_COMPONENT_SWIZZLE_R};
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device, &vi, nullptr, &img.view) != VK_SUCCESS) break;

    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &bi, nullptr, &staging) != VK_SUCCESS) break;
    // req, type and ai are used again for the staging buffer; the image's own memory is already
    // bound by now.
    vkGetBufferMemoryRequirements(device, staging, &req);
    // Coherent memory lets the memcpy below reach the GPU without flushing the mapped range.
    type =
        FindMemoryType(gpu, req.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type < 0) break;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = static_cast<uint32_t>(type);
    if (vkAllocateMemory(device, &ai, nullptr, &staging_memory) != VK_SUCCESS) break;
    if (vkBindBufferMemory(device, staging, staging_memory, 0) != VK_SUCCESS) break;
    void* map = nullptr;
    if (vkMapMemory(device, staging_memory, 0, bytes, 0, &map) != VK_SUCCESS) break;
    std::memcpy(map, pixels, static_cast<size_t>(bytes));
    vkUnmapMemory(device, staging_memory);

    VkCommandBufferAllocateInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ci.commandPool = pool;
    ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ci.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &ci, &cmd) != VK_SUCCESS) {
      // The cleanup goes by non-null handles, so a failed allocation must leave this one null.
      cmd = VK_NULL_HANDLE;
      break;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS) break;
    // Starting from UNDEFINED discards the image's old contents, which is fine because the copy
    // writes every pixel. The image must be in the transfer layout before that copy.
    VkImageMemoryBarrier b =
        ImageBarrier(img.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    // The zeroed bufferRowLength and bufferImageHeight mean tightly packed rows, matching the
    // single memcpy above.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    vkCmdCopyBufferToImage(cmd, staging, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    // Makes the copied pixels visible to fragment shader reads and leaves the image in the layout
    // that UploadFonts names in its descriptor.
    b = ImageBarrier(img.image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) break;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(device, &fi, nullptr, &fence) != VK_SUCCESS) {
      fence = VK_NULL_HANDLE;
      break;
    }
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (vkQueueSubmit(queue, 1, &si, fence) != VK_SUCCESS) break;
    // The staging buffer and command buffer are in use until the fence signals, so they can be
    // freed only after this wait.
    if (vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) break;
    ok = true;
  } while (false);
  if (fence) vkDestroyFence(device, fence, nullptr);
  if (cmd) vkFreeCommandBuffers(device, pool, 1, &cmd);
  if (staging) vkDestroyBuffer(device, staging, nullptr);
  if (staging_memory) vkFreeMemory(device, staging_memory, nullptr);
  if (!ok) {
    DestroyImage(device, img);
    return false;
  }
  out = img;
  return true;
}

// Returns false with everything released if a parameter is unusable or a step fails. An ImGui
// context must be current, since the fonts are uploaded here. Dynamic rendering is required
// because the pipeline is made without a render pass, and exactly one color attachment because
// there is one blend state.
bool ImGuiVk::Init(const ImGuiVkInit& init) {
  Shutdown();
  if (!init.device || !init.physical_device || !init.queue || !init.rendering ||
      !init.use_dynamic_rendering || init.rendering->colorAttachmentCount != 1 ||
      init.image_count < 2 || init.min_image_count < 2 || init.descriptor_pool_size == 0)
    return false;
  // Stored before anything is created: Shutdown returns at once while device_ is null, so cleanup
  // after a failure depends on it.
  gpu_ = init.physical_device;
  device_ = init.device;
  queue_ = init.queue;
  bool ok = false;
  VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
  do {
    // Each set holds one sampler, so one number serves as both limits. The font atlas takes a set,
    // and rebuilding it briefly takes a second, because the new set is allocated before the old
    // one is freed. With a size of 8, seven are left for other textures, or six during a rebuild.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, init.descriptor_pool_size};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Without this flag RemoveTexture could not give back single sets.
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = init.descriptor_pool_size;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(device_, &pi, nullptr, &pool_) != VK_SUCCESS) break;
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(device_, &li, nullptr, &set_layout_) != VK_SUCCESS) break;
    // 16 bytes: x and y scale, then x and y offset, as filled in by SetupState. The vertex shader
    // must declare the same block.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout_;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(device_, &pli, nullptr, &layout_) != VK_SUCCESS) break;

    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = kOverlayVertSpvSize;
    mi.pCode = kOverlayVertSpv;
    if (vkCreateShaderModule(device_, &mi, nullptr, &vs) != VK_SUCCESS) break;
    mi.codeSize = kOverlayFragSpvSize;
    mi.pCode = kOverlayFragSpv;
    if (vkCreateShaderModule(device_, &mi, nullptr, &fs) != VK_SUCCESS) break;
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    VkVertexInputBindingDescription vb{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // Locations 0, 1 and 2 must match the vertex shader's inputs. The color's four bytes reach it
    // as floats from 0 to 1, so 255 becomes 1.0.
    VkVertexInputAttributeDescription attrs[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(offsetof(ImDrawVert, col))}};
    VkPipelineVertexInputStateCreateInfo vin{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &vb;
    vin.vertexAttributeDescriptionCount = 3;
    vin.pVertexAttributeDescriptions = attrs;
    VkPipelineInputAssemblyStateCreateInfo ia{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed here. Both values are dynamic state: SetupState sets the viewport,
    // and each draw sets its scissor.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles of either winding are drawn.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = init.samples;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Straight alpha: a source at alpha 0.5 gives half source and half target color. The alpha
    // factors differ so that an opaque target stays opaque: 0.5 * 1 + 1 * (1 - 0.5) = 1.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    // Left at zero, so depth and stencil tests are off and later triangles cover earlier ones.
    VkPipelineDepthStencilStateCreateInfo ds{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    // A copy, so that pNext can be cleared without touching the caller's struct. The format array
    // it points to is still the caller's and must live until the pipeline is made.
    VkPipelineRenderingCreateInfo rendering = *init.rendering;
    rendering.pNext = nullptr;
    VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gi.pNext = &rendering;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vin;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = layout_;
    if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline_) !=
        VK_SUCCESS) {
      pipeline_ = VK_NULL_HANDLE;
      break;
    }
    VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    cpi.queueFamilyIndex = init.queue_family;
    if (vkCreateCommandPool(device_, &cpi, nullptr, &cmd_pool_) != VK_SUCCESS) break;
    // One slot more than there are swapchain images: 3 images give 4 slots. No fence guards a
    // slot, so this spare room is what keeps a new frame from writing buffers the GPU is still
    // reading.
    ring_.assign(std::max(init.image_count, 2u) + 1, Frame{});
    ring_index_ = 0;
    // Comes last because it needs the descriptor pool, the set layout and the command pool.
    ok = UploadFonts();
  } while (false);
  // A finished pipeline no longer needs its shader modules, so they go on success and failure
  // alike.
  if (vs) vkDestroyShaderModule(device_, vs, nullptr);
  if (fs) vkDestroyShaderModule(device_, fs, nullptr);
  if (!ok) Shutdown();
  // Lets ImGui emit commands with a vertex offset, so one list can pass 65,536 vertices with
  // 16-bit indices. RenderDrawData honors that offset.
  if (ok) ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  return ok;
}

// Frees the set before the view and sampler it refers to. The descriptor pool must still exist.
void ImGuiVk::DestroyFonts() {
  if (font_set_) RemoveTexture(font_set_);
  font_set_ = VK_NULL_HANDLE;
  DestroyImage(device_, font_);
  if (font_sampler_) vkDestroySampler(device_, font_sampler_, nullptr);
  font_sampler_ = VK_NULL_HANDLE;
}

// Builds the new image and set completely before touching the old ones, so a failure leaves the
// previous atlas in use. Both Init and NewFrame come through here.
bool ImGuiVk::UploadFonts() {
  ImGuiIO& io = ImGui::GetIO();
  // The atlas is white glyphs on transparent: its coverage alone is uploaded, and the
  // image's view makes the white again, so the pixels drawn are those of the RGBA atlas.
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Builds the atlas first if it has no pixels yet. The memory belongs to the atlas, not to this
  // method.
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  if (!pixels) return false;
  // The sampler does not depend on the atlas contents, so it is kept across rebuilds.
  if (!font_sampler_) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 1.0f;
    if (vkCreateSampler(device_, &si, nullptr, &font_sampler_) != VK_SUCCESS) {
      font_sampler_ = VK_NULL_HANDLE;
      return false;
    }
  }
  UploadedImage image;
  if (!UploadImage(gpu_, device_, queue_, cmd_pool_, pixels, w, h, image, PixelLayout::kCoverage8))
    return false;
  VkDescriptorSet set =
      AddTexture(font_sampler_, image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (!set) {
    DestroyImage(device_, image);
    return false;
  }
  // The old atlas may still be read by frames in flight.
  if (font_.image) vkDeviceWaitIdle(device_);
  if (font_set_) RemoveTexture(font_set_);
  DestroyImage(device_, font_);
  font_ = image;
  font_set_ = set;
  // RenderDrawData casts this id back to the descriptor set when it draws text.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(set));
  // Freed CPU pixels tell a later rebuild (which makes them again) from the uploaded atlas.
  io.Fonts->ClearTexData();
  return true;
}

// Uploads the atlas if there is no font set, if the atlas holds CPU pixels, or if its id is not
// our set. A successful upload clears all three conditions, so an ordinary frame costs only the
// checks. After a failed upload the pixels remain, and the next call tries again.
bool ImGuiVk::NewFrame() {
  if (!initialized()) return false;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (!font_set_ || atlas->TexPixelsAlpha8 || atlas->TexPixelsRGBA32 ||
      atlas->TexID != reinterpret_cast<ImTextureID>(font_set_))
    return UploadFonts();
  return true;
}

// Returns a set that can serve as an ImTextureID, or null if there is no pool or it is exhausted.
// The set only refers to the view and sampler: the caller keeps them alive while it is drawn and
// gives it back with RemoveTexture.
VkDescriptorSet ImGuiVk::AddTexture(VkSampler sampler, VkImageView view, VkImageLayout layout) {
  if (!pool_) return VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = pool_;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(device_, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
  VkDescriptorImageInfo info{sampler, view, layout};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &info;
  vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);
  return set;
}

// The GPU must have finished with the set, which is why UploadFonts waits for the device before
// calling this.
void ImGuiVk::RemoveTexture(VkDescriptorSet set) {
  if (pool_ && set) vkFreeDescriptorSets(device_, pool_, 1, &set);
}

void ImGuiVk::Free(Buffer& b) {
  if (b.buffer) vkDestroyBuffer(device_, b.buffer, nullptr);
  if (b.memory) vkFreeMemory(device_, b.memory, nullptr);
  b = {};
}

// Keeps a buffer that is large enough, otherwise replaces it; old contents are not carried over
// and a buffer never shrinks. The old one is destroyed at once, so its ring slot must no longer be
// in use by the GPU. On failure the buffer is left empty.
bool ImGuiVk::Grow(Buffer& b, VkDeviceSize bytes, VkBufferUsageFlags usage) {
  if (b.buffer && b.size >= bytes) return true;
  Free(b);
  // Round up so that a slowly growing interface does not make a buffer every frame.
  const VkDeviceSize size = std::max<VkDeviceSize>(((bytes + 65535) / 65536) * 65536, 65536);
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // 70,000 bytes become two blocks of 65,536, that is 131,072; a request for 1 byte gets one
  // block.
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device_, &bi, nullptr, &b.buffer) != VK_SUCCESS) {
    b.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device_, b.buffer, &req);
  const int type =
      FindMemoryType(gpu_, req.memoryTypeBits,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = static_cast<uint32_t>(type);
  // The type is tested first, so an index made from -1 never reaches the allocation.
  if (type < 0 || vkAllocateMemory(device_, &ai, nullptr, &b.memory) != VK_SUCCESS ||
      vkBindBufferMemory(device_, b.buffer, b.memory, 0) != VK_SUCCESS) {
    Free(b);
    return false;
  }
  b.size = size;
  return true;
}

// Sets what all draws share: pipeline, buffers, viewport and push constants. Scissor and
// descriptor set are left to the draw loop. It runs again when a command asks for a reset.
void ImGuiVk::SetupState(ImDrawData* data, VkCommandBuffer cmd, VkPipeline pipeline, Frame& f,
                         int fb_w, int fb_h) {
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &f.vertices.buffer, &zero);
  vkCmdBindIndexBuffer(cmd, f.indices.buffer, 0,
                       sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  VkViewport viewport{0, 0, static_cast<float>(fb_w), static_cast<float>(fb_h), 0, 1};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  float push[4];
  // Maps display coordinates to Vulkan's -1 to 1 as position * scale + offset. With DisplayPos.x
  // 100 and width 800, the scale is 0.0025 and the offset -1.25, so x = 100 gives -1 and x = 900
  // gives 1.
  push[0] = 2.0f / data->DisplaySize.x;
  push[1] = 2.0f / data->DisplaySize.y;
  push[2] = -1.0f - data->DisplayPos.x * push[0];
  push[3] = -1.0f - data->DisplayPos.y * push[1];
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(push), push);
}

// Records into `cmd`, which must be recording inside a rendering pass that suits the pipeline. A
// null pipeline means our own; another one must be compatible with layout_, which is used for push
// constants and sets either way. Empty data, a minimized target or a buffer failure draws nothing.
void ImGuiVk::RenderDrawData(ImDrawData* data, VkCommandBuffer cmd, VkPipeline pipeline) {
  if (!initialized() || !data || data->TotalVtxCount <= 0 || data->TotalIdxCount <= 0) return;
  const int fb_w = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
  const int fb_h = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
  if (fb_w <= 0 || fb_h <= 0) return;
  if (!pipeline) pipeline = pipeline_;
  // Each call that gets this far takes a slot, so several calls per frame use up the ring faster.
  Frame& f = ring_[ring_index_];
  ring_index_ = (ring_index_ + 1) % static_cast<uint32_t>(ring_.size());
  const VkDeviceSize vbytes = static_cast<VkDeviceSize>(data->TotalVtxCount) * sizeof(ImDrawVert);
  const VkDeviceSize ibytes = static_cast<VkDeviceSize>(data->TotalIdxCount) * sizeof(ImDrawIdx);
  if (!Grow(f.vertices, vbytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
      !Grow(f.indices, ibytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
    return;
  void* vmap = nullptr;
  void* imap = nullptr;
  if (vkMapMemory(device_, f.vertices.memory, 0, vbytes, 0, &vmap) != VK_SUCCESS) return;
  if (vkMapMemory(device_, f.indices.memory, 0, ibytes, 0, &imap) != VK_SUCCESS) {
    vkUnmapMemory(device_, f.vertices.memory);
    return;
  }
  auto* vdst = static_cast<ImDrawVert*>(vmap);
  auto* idst = static_cast<ImDrawIdx*>(imap);
  // All lists are packed one after another into a single pair of buffers. The draw loop must walk
  // them in the same order for its base offsets to fit.
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    std::memcpy(vdst, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
    std::memcpy(idst, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
    vdst += list->VtxBuffer.Size;
    idst += list->IdxBuffer.Size;
  }
  vkUnmapMemory(device_, f.vertices.memory);
  vkUnmapMemory(device_, f.indices.memory);

  SetupState(data, cmd, pipeline, f, fb_w, fb_h);
  const ImVec2 off = data->DisplayPos;
  const ImVec2 sc = data->FramebufferScale;
  int vtx_base = 0, idx_base = 0;
  VkDescriptorSet bound = VK_NULL_HANDLE;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (int i = 0; i < list->CmdBuffer.Size; ++i) {
      const ImDrawCmd& c = list->CmdBuffer[i];
      if (c.UserCallback) {
        // This value is a marker, not a function, so it has to be recognized before the call
        // below.
        if (c.UserCallback == ImDrawCallback_ResetRenderState) {
          SetupState(data, cmd, pipeline, f, fb_w, fb_h);
          // Forces the next draw to bind its set again.
          bound = VK_NULL_HANDLE;
        } else {
          // `bound` is kept here, so a callback that binds other state needs a reset command after
          // it.
          c.UserCallback(list, &c);
        }
        continue;
      }
      // The clip rectangle in framebuffer pixels, clamped to the target.
      const float x0 = std::max((c.ClipRect.x - off.x) * sc.x, 0.0f);
      const float y0 = std::max((c.ClipRect.y - off.y) * sc.y, 0.0f);
      const float x1 = std::min((c.ClipRect.z - off.x) * sc.x, static_cast<float>(fb_w));
      const float y1 = std::min((c.ClipRect.w - off.y) * sc.y, static_cast<float>(fb_h));
      // Must come before the casts below: a negative width cannot be turned into an unsigned
      // extent.
      if (x1 <= x0 || y1 <= y0 || c.ElemCount == 0) continue;
      VkRect2D scissor;
      scissor.offset = {static_cast<int32_t>(x0), static_cast<int32_t>(y0)};
      // Measured from the truncated offset: x0 = 10.6 and x1 = 20.4 give offset 10 and width 10. A
      // sliver such as 0.2 to 0.8 comes out as width 0 and is skipped.
      scissor.extent = {static_cast<uint32_t>(x1 - static_cast<float>(scissor.offset.x)),
                        static_cast<uint32_t>(y1 - static_cast<float>(scissor.offset.y))};
      if (scissor.extent.width == 0 || scissor.extent.height == 0) continue;
      vkCmdSetScissor(cmd, 0, 1, &scissor);
      auto set = reinterpret_cast<VkDescriptorSet>(c.TextureId);
      // Commands without a texture id draw with the font atlas.
      if (!set) set = font_set_;
      if (set != bound) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set, 0,
                                nullptr);
        bound = set;
      }
      // Indices count from their own list, so the bases are added here. If the first list has 100
      // vertices and 150 indices, a command of the second with IdxOffset 6 and VtxOffset 0 starts
      // at index 156 with vertex offset 100.
      vkCmdDrawIndexed(cmd, c.ElemCount, 1, c.IdxOffset + static_cast<uint32_t>(idx_base),
                       static_cast<int32_t>(c.VtxOffset) + vtx_base, 0);
    }
    // Advanced by whole lists, skipped commands included, just as the copy loop advanced.
    vtx_base += list->VtxBuffer.Size;
    idx_base += list->IdxBuffer.Size;
  }
  // The caller's own draws after ours see a full scissor again.
  VkRect2D full{{0, 0}, {static_cast<uint32_t>(fb_w), static_cast<uint32_t>(fb_h)}};
  vkCmdSetScissor(cmd, 0, 1, &full);
}

// Does nothing if there is no device, so it can be called repeatedly. Objects are destroyed
// without waiting, so the GPU must have finished all work that uses them.
void ImGuiVk::Shutdown() {
  if (!device_) return;
  for (Frame& f : ring_) {
    Free(f.vertices);
    Free(f.indices);
  }
  ring_.clear();
  // Before the pool is destroyed, because RemoveTexture frees the font set from it.
  DestroyFonts();
  // The ImGui context may already be gone. If it is not, its atlas must not keep the id of a freed
  // set.
  if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
  if (cmd_pool_) vkDestroyCommandPool(device_, cmd_pool_, nullptr);
  if (pipeline_) vkDestroyPipeline(device_, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(device_, layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
  if (pool_) vkDestroyDescriptorPool(device_, pool_, nullptr);
  cmd_pool_ = VK_NULL_HANDLE;
  pipeline_ = VK_NULL_HANDLE;
  layout_ = VK_NULL_HANDLE;
  set_layout_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  device_ = VK_NULL_HANDLE;
  gpu_ = VK_NULL_HANDLE;
  queue_ = VK_NULL_HANDLE;
}

}  // namespace qnet_overlay
