/*
 * Brings up a validated Vulkan device on SwiftShader, fills four small textures and a sampler into
 * the descriptor heaps, and draws with caller-supplied SPIR-V so that the resulting float pixels
 * can be checked. The constructor runs the whole bring-up in order and stops at the first failure,
 * leaving the text in error_; ok() then stays false and Draw refuses to run. State holds the
 * Vulkan handles and the helpers for commands, barriers and images, which the constructor, Upload
 * and Draw share. GPU work is synchronous: Submit waits for the queue to go idle, so buffers can
 * be reused and objects destroyed straight after it.
 */
#include "tests/support/vk_harness.h"

#include <cstdlib>
#include <cstring>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"
#include "tests/support/vk_validated.h"
#include "tests/support/vulkan_env.h"

namespace {
// One tally for the whole process: State::Create is handed this object by each harness, and the
// message getters read it, so several harnesses in one test binary share the same count and first
// text.
VkMessageCount g_messages;

// An image with its own memory and view. Null members mean "not created", which lets DestroyImage
// clean up after a MakeImage that stopped halfway.
struct HarnessImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};
}  // namespace

// Handles start null so that the destructor can tell how far bring-up got. The instance side,
// including gpu, comes from the base class and is released by Destroy after the device has gone.
struct VkHarness::State : VkValidatedInstance {
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  // Sized for the unfolded layout of five sets. On a folded device only the first setCount entries
  // of this array and of sets are allocated and bound.
  VkDescriptorSetLayout setLayouts[5]{};
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  VkDescriptorSet sets[5]{};
  uint32_t setCount = 5;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  HarnessImage tex2d, cube, tex3d, tex1d;
  PFN_vkCmdBeginRendering beginRendering = nullptr;
  PFN_vkCmdEndRendering endRendering = nullptr;

  // Returns the lowest memory type that the resource accepts and that has all the wanted
  // properties, or UINT32_MAX when there is none. With bits = 0b0110 only types 1 and 2 are
  // considered; a type that is host-visible but not coherent fails a request for both, because the
  // masked flags must equal want.
  uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags want) const {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(gpu, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    return UINT32_MAX;
  }
  // Opens a one-time primary command buffer from the shared pool. Hand it to Submit, which ends
  // and frees it.
  VkCommandBuffer Begin() const {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &ai, &cb);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    return cb;
  }
  // Ends, submits and waits, then frees the command buffer whether or not the submission
  // succeeded. The idle wait stands in for a fence: after VK_SUCCESS the GPU has finished with
  // everything the commands used.
  VkResult Submit(VkCommandBuffer cb) const {
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VkResult r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
    if (r == VK_SUCCESS) r = vkQueueWaitIdle(queue);
    vkFreeCommandBuffers(device, pool, 1, &cb);
    return r;
  }
  // Moves mip 0 of the first `layers` layers of a colour image between layouts, and orders the src
  // accesses before the dst ones. A `from` of VK_IMAGE_LAYOUT_UNDEFINED lets the driver discard
  // the old texels, so use it only when they will be overwritten or cleared.
  static void Barrier(VkCommandBuffer cb, VkImage image, uint32_t layers, VkImageLayout from,
                      VkImageLayout to, VkAccessFlags src, VkAccessFlags dst,
                      VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    // Both indices are ignored because a single queue family is in use, so no ownership transfer
    // takes place.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }
  // Creates an RGBA32F image with one mip and depth 1, gives it dedicated device-local memory and
  // makes a view over all its layers. On false, img keeps whatever was already created, and the
  // caller's DestroyImage can release it. The default mapping is all zeros, which Vulkan defines
  // as the identity swizzle.
  bool MakeImage(HarnessImage& img, VkImageType type, VkImageViewType viewType, uint32_t w,
                 uint32_t h, uint32_t layers, VkImageUsageFlags usage,
                 VkComponentMapping components = {}) const {
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Vulkan allows a cube view only on an image created with this flag, and a cube needs six
    // layers.
    ci.flags = viewType == VK_IMAGE_VIEW_TYPE_CUBE ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ci.imageType = type;
    ci.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &ci, nullptr, &img.image) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, img.image, &req);
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (vkAllocateMemory(device, &ai, nullptr, &img.memory) != VK_SUCCESS) return false;
    vkBindImageMemory(device, img.image, img.memory, 0);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img.image;
    vi.viewType = viewType;
    vi.format = ci.format;
    vi.components = components;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    return vkCreateImageView(device, &vi, nullptr, &img.view) == VK_SUCCESS;
  }
  // The view goes before its image and the image before the memory bound to it. Resetting the
  // struct makes a second call harmless.
  void DestroyImage(HarnessImage& img) const {
    if (img.view) vkDestroyImageView(device, img.view, nullptr);
    if (img.image) vkDestroyImage(device, img.image, nullptr);
    if (img.memory) vkFreeMemory(device, img.memory, nullptr);
    img = HarnessImage{};
  }
};

namespace {
// Fills a texture from `texels` (RGBA floats, layer after layer) through a staging buffer.
bool Upload(VkHarness::State& s, VkHarness::Buffer& staging, HarnessImage& img, uint32_t w,
            uint32_t h, uint32_t layers, const std::vector<float>& texels) {
  // The staging memory is mapped and host-coherent, so no flush is needed, but it must be at least
  // as large as the texels. Overwriting it here is possible because the preceding upload has
  // already been waited for.
  std::memcpy(staging.map, texels.data(), texels.size() * sizeof(float));
  VkCommandBuffer cb = s.Begin();
  VkHarness::State::Barrier(cb, img.image, layers, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // The zero row length and image height mean tightly packed data, so layer n starts at texel n *
  // w * h of the staging buffer.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyBufferToImage(cb, staging.buffer, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &copy);
  // Leaves the image in the layout that the heap descriptors declare, and makes the copy visible
  // to both shader stages, since either may sample it.
  VkHarness::State::Barrier(
      cb, img.image, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
      VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  return s.Submit(cb) == VK_SUCCESS;
}
}  // namespace

// Records only the first failure, so follow-on errors do not hide the cause. A result other than
// VK_SUCCESS is appended as its number: "vkCreateDevice" with -3 becomes "vkCreateDevice (-3)". It
// returns false so that callers can write `return Fail(...)`.
bool VkHarness::Fail(const std::string& what, VkResult r) {
  if (error_.empty()) error_ = what + (r != VK_SUCCESS ? " (" + std::to_string(r) + ")" : "");
  return false;
}

uint32_t VkHarness::validationMessages() const { return g_messages.count(); }

std::string VkHarness::firstValidationMessage() const { return g_messages.first(); }

// A failed step returns early instead of throwing. The object is still fully constructed, so its
// destructor runs and releases what exists.
VkHarness::VkHarness(VkComponentMapping tex2dComponents) : s_(std::make_unique<State>()) {
  State& s = *s_;
  // Must come before the instance is created, because the Vulkan loader reads the variable when it
  // looks for drivers. The last argument replaces any value already set, so the machine's own
  // driver is not picked up.
  setenv("VK_ICD_FILENAMES", SwiftShaderIcd().c_str(), 1);
  std::string failed;
  if (!s.Create(g_messages, "tg_vk_harness", failed)) {
    Fail(failed);
    return;
  }
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(s.gpu, &props);
  // Decides the layout for the harness's lifetime: set count, heap layouts, 1D descriptor writes
  // and the remapping of shader code in Draw all follow this flag and have to agree.
  folded_ = props.limits.maxBoundDescriptorSets < ShaderAbi::kHeapSets;
  s.setCount = folded_ ? ShaderAbi::kFoldedSetCount : ShaderAbi::kHeapSets;

  // The feature structs are chained f2, f12, f13 through pNext and are all read by the device
  // creation call, so they must stay alive until then. Dynamic rendering lets Draw work without a
  // render pass or framebuffer object.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  f12.pNext = &f13;
  f12.bufferDeviceAddress = VK_TRUE;
  f12.descriptorIndexing = VK_TRUE;
  f12.runtimeDescriptorArray = VK_TRUE;
  f12.descriptorBindingPartiallyBound = VK_TRUE;
  // The update-after-bind and partially-bound features back the heap layouts below; the device
  // must enable them before layouts with those binding flags can be created.
  f12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
  f12.descriptorBindingUpdateUnusedWhilePending = VK_TRUE;
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  f2.pNext = &f12;
  f2.features.shaderClipDistance = VK_TRUE;
  VkResult r = CreateOneQueueDevice(s.gpu, s.family, &f2, &s.device);
  if (r != VK_SUCCESS) {
    Fail("vkCreateDevice", r);
    return;
  }
  vkGetDeviceQueue(s.device, s.family, 0, &s.queue);
  s.beginRendering = reinterpret_cast<PFN_vkCmdBeginRendering>(
      vkGetDeviceProcAddr(s.device, "vkCmdBeginRendering"));
  s.endRendering =
      reinterpret_cast<PFN_vkCmdEndRendering>(vkGetDeviceProcAddr(s.device, "vkCmdEndRendering"));
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = s.family;
  vkCreateCommandPool(s.device, &pi, nullptr, &s.pool);

  // The heaps as bring-up lays them out, update-after-bind and partially bound.
  if ((r = CreateHeapSetLayouts(s.device, folded_, kHeapSize, s.setLayouts)) != VK_SUCCESS) {
    Fail("vkCreateDescriptorSetLayout", r);
    return;
  }
  // Four image heaps and one sampler heap: with kHeapSize 4 that is 16 sampled images and 4
  // samplers. Folding moves the 1D heap into another set but does not change these totals.
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4 * kHeapSize},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, kHeapSize}};
  VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Sets whose layouts are update-after-bind can only be allocated from a pool created with this
  // flag.
  dpi.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  dpi.maxSets = s.setCount;
  dpi.poolSizeCount = 2;
  dpi.pPoolSizes = sizes;
  vkCreateDescriptorPool(s.device, &dpi, nullptr, &s.descriptorPool);
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = s.descriptorPool;
  ai.descriptorSetCount = s.setCount;
  ai.pSetLayouts = s.setLayouts;
  if ((r = vkAllocateDescriptorSets(s.device, &ai, s.sets)) != VK_SUCCESS) {
    Fail("vkAllocateDescriptorSets", r);
    return;
  }
  // One range covers both stages, so Draw's vkCmdPushConstants has to name both stage flags as
  // well.
  VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         ShaderAbi::kPushRangeBytes};
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = s.setCount;
  li.pSetLayouts = s.setLayouts;
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &pc;
  if ((r = vkCreatePipelineLayout(s.device, &li, nullptr, &s.layout)) != VK_SUCCESS) {
    Fail("vkCreatePipelineLayout", r);
    return;
  }

  // Textures and the sampler, at every slot of their heaps.
  const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (!s.MakeImage(s.tex2d, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, kTex2DWidth, kTex2DHeight, 1,
                   sampled, tex2dComponents) ||
      !s.MakeImage(s.cube, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 1, 1, 6, sampled) ||
      !s.MakeImage(s.tex3d, VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, 1, 1, sampled) ||
      !s.MakeImage(s.tex1d, VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, 1, 1, 1, sampled)) {
    Fail("texture creation");
    return;
  }
  // One buffer serves all four uploads in turn. The largest is the 2D texture: 4 x 2 texels of 16
  // bytes, 128 bytes; the cube needs 96.
  Buffer& staging = NewBuffer(4096);
  std::vector<float> t2;
  // Rows run outermost to match the copy's row order. Every texel names its own position: (3, 1)
  // holds (3, 1, 13, 1), so a wrong coordinate shows in the sampled value.
  for (uint32_t y = 0; y < kTex2DHeight; ++y)
    for (uint32_t x = 0; x < kTex2DWidth; ++x)
      t2.insert(t2.end(), {float(x), float(y), x + 10.0f * y, 1});
  std::vector<float> tc;
  // Layers of a cube image are its faces in order, so the red channel tells which face a lookup
  // hit.
  for (int f = 0; f < 6; ++f) tc.insert(tc.end(), {float(f), 0, 0, 1});
  const std::vector<float> one = {7, 8, 9, 1};
  if (!Upload(s, staging, s.tex2d, kTex2DWidth, kTex2DHeight, 1, t2) ||
      !Upload(s, staging, s.cube, 1, 1, 6, tc) || !Upload(s, staging, s.tex3d, 1, 1, 1, one) ||
      !Upload(s, staging, s.tex1d, 1, 1, 1, one)) {
    Fail("texture upload");
    return;
  }
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  vkCreateSampler(s.device, &si, nullptr, &s.sampler);
  std::vector<VkDescriptorImageInfo> infos;
  std::vector<VkWriteDescriptorSet> writes;
  // The writes keep pointers into infos. Reserving all 5 * kHeapSize entries, 20 here, prevents a
  // reallocation that would leave the earlier pointers dangling; adding a heap means raising this
  // number.
  infos.reserve(5 * kHeapSize);
  const struct {
    uint32_t set;
    VkImageView view;
  } heaps[] = {{ShaderAbi::kSetTexture2D, s.tex2d.view},
               {ShaderAbi::kSetTexture3D, s.tex3d.view},
               {ShaderAbi::kSetTextureCube, s.cube.view},
               {ShaderAbi::kSetSampler, VK_NULL_HANDLE},
               {ShaderAbi::kSetTexture1D, s.tex1d.view}};
  // Every slot of a heap gets the same descriptor, so a shader may use any index from 0 to
  // kHeapSize - 1 and read the same texture or sampler.
  for (const auto& h : heaps)
    for (uint32_t slot = 0; slot < kHeapSize; ++slot) {
      infos.push_back({h.set == ShaderAbi::kSetSampler ? s.sampler : VK_NULL_HANDLE, h.view,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
      VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      // On a folded device the 1D heap has no set of its own and goes to an extra binding of set
      // 0. The other heaps keep their set number and binding 0.
      const bool fold = folded_ && h.set == ShaderAbi::kSetTexture1D;
      w.dstSet = s.sets[fold ? 0 : h.set];
      w.dstBinding = fold ? ShaderAbi::kFoldedTexture1DBinding : 0;
      w.dstArrayElement = slot;
      w.descriptorCount = 1;
      w.descriptorType = h.set == ShaderAbi::kSetSampler ? VK_DESCRIPTOR_TYPE_SAMPLER
                                                         : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      w.pImageInfo = &infos.back();
      writes.push_back(w);
    }
  vkUpdateDescriptorSets(s.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

// Device objects are released only if the device exists, after it has gone idle; the base class's
// Destroy runs in either case. Destroying the two pools also frees the command buffers and
// descriptor sets taken from them.
VkHarness::~VkHarness() {
  State& s = *s_;
  if (s.device) {
    vkDeviceWaitIdle(s.device);
    for (auto& b : buffers_) {
      vkDestroyBuffer(s.device, b->buffer, nullptr);
      vkFreeMemory(s.device, b->memory, nullptr);
    }
    for (HarnessImage* img : {&s.tex2d, &s.cube, &s.tex3d, &s.tex1d}) s.DestroyImage(*img);
    if (s.sampler) vkDestroySampler(s.device, s.sampler, nullptr);
    if (s.layout) vkDestroyPipelineLayout(s.device, s.layout, nullptr);
    if (s.descriptorPool) vkDestroyDescriptorPool(s.device, s.descriptorPool, nullptr);
    for (VkDescriptorSetLayout l : s.setLayouts)
      if (l) vkDestroyDescriptorSetLayout(s.device, l, nullptr);
    if (s.pool) vkDestroyCommandPool(s.device, s.pool, nullptr);
    vkDestroyDevice(s.device, nullptr);
  }
  s.Destroy();
}

// The harness owns the buffer until its destructor. The returned reference survives later calls,
// because a growing buffers_ moves only the unique_ptrs and not the Buffer objects. If creation or
// allocation fails, the error is recorded and the buffer comes back with a null map and address 0,
// so check ok() before using it.
VkHarness::Buffer& VkHarness::NewBuffer(size_t bytes) {
  State& s = *s_;
  buffers_.push_back(std::make_unique<Buffer>());
  Buffer& b = *buffers_.back();
  b.size = bytes;
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  ci.size = bytes;
  ci.usage = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
             VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
             VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (vkCreateBuffer(s.device, &ci, nullptr, &b.buffer) != VK_SUCCESS) {
    Fail("vkCreateBuffer");
    return b;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(s.device, b.buffer, &req);
  VkMemoryAllocateFlagsInfo fl{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  // Memory bound to a buffer with device-address usage must itself be allocated with this flag.
  fl.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.pNext = &fl;
  // The driver may need more than the requested bytes, so its own figure is allocated while b.size
  // keeps the caller's.
  ai.allocationSize = req.size;
  // Coherent memory lets tests write inputs and read results through map without flush or
  // invalidate calls.
  ai.memoryTypeIndex = s.MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (vkAllocateMemory(s.device, &ai, nullptr, &b.memory) != VK_SUCCESS) {
    Fail("vkAllocateMemory");
    return b;
  }
  vkBindBufferMemory(s.device, b.buffer, b.memory, 0);
  vkMapMemory(s.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.map);
  std::memset(b.map, 0, bytes);
  VkBufferDeviceAddressInfo bi{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
  bi.buffer = b.buffer;
  // The address can be queried only once memory is bound, which is why this comes last.
  b.address = vkGetBufferDeviceAddress(s.device, &bi);
  return b;
}

// The streams keep a pointer to buffer, so it must outlive them. On an unmapped format the
// function returns at once, and streams still holds the attributes converted before it.
bool VkHarness::StreamsFromMeta(const std::string& metaJson, const Buffer& buffer,
                                std::vector<VertexStream>& streams, std::string& err) {
  ShaderMeta meta;
  ParseShaderMeta(metaJson, "vertex shader", meta);
  streams.clear();
  for (const VertexAttr& a : meta.attributes) {
    if (a.location < 0 || a.indirect != 0) continue;
    VkFormat format = VK_FORMAT_UNDEFINED;
    switch (a.format) {
      case 16:  // 10_11_11: the raw word in x, decoded by the shader
      case 36:
        format = VK_FORMAT_R32_SFLOAT;
        break;
      case 37:
        format = VK_FORMAT_R32G32_SFLOAT;
        break;
      case 38:
        format = VK_FORMAT_R32G32B32A32_SFLOAT;
        break;
      case 57:
        format = VK_FORMAT_R32G32B32_SFLOAT;
        break;
      default:
        err = "vertex format " + std::to_string(a.format) + " has no mapping in the fixture";
        return false;
    }
    // Strides and offsets arrive in dwords and leave in bytes: a stride of 5 becomes 20, an offset
    // of 3 becomes 12.
    streams.push_back(
        {uint32_t(a.location), format, uint32_t(a.strideDwords) * 4, &buffer, a.offsetDwords * 4});
  }
  return true;
}

// Builds a pipeline for this one call, draws into a temporary target and copies the pixels to rgba
// as four floats each, row by row. Pixel (x, y) starts at (y * width + x) * 4, so in a target 4
// wide (1, 2) starts at 36. rgba is left untouched on failure, and a failure recorded here also
// makes later draws return false.
bool VkHarness::Draw(std::vector<uint32_t> vs, std::vector<uint32_t> ps, uint32_t width,
                     uint32_t height, const uint32_t push[8], std::vector<float>& rgba,
                     uint32_t featureBits, uint32_t vertexCount,
                     const std::vector<VertexStream>& streams, const PipelineMaker& make) {
  if (!ok()) return false;
  State& s = *s_;
  // The code vectors are taken by value, so the remapping edits local copies. It must happen
  // before the modules are created from them.
  if (folded_) {
    RemapHeapBindings(vs);
    RemapHeapBindings(ps);
  }
  VkShaderModule modules[2]{};
  const std::vector<uint32_t>* code[2] = {&vs, &ps};
  for (int i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = code[i]->size() * 4;
    mi.pCode = code[i]->data();
    if (vkCreateShaderModule(s.device, &mi, nullptr, &modules[i]) != VK_SUCCESS)
      return Fail("vkCreateShaderModule");
  }
  // Id 0 the feature bits, ids 1 to 5 the heap sizes.
  uint32_t specValues[6] = {featureBits, kHeapSize, kHeapSize, kHeapSize, kHeapSize, kHeapSize};
  VkSpecializationMapEntry entries[6];
  // Each constant is one 4-byte word whose position equals its id: id 3 is read from byte 12. Both
  // stages receive the same table.
  for (uint32_t i = 0; i < 6; ++i) entries[i] = {i, i * 4, 4};
  VkSpecializationInfo spec{6, entries, sizeof specValues, specValues};
  VkPipelineShaderStageCreateInfo stages[2]{};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = modules[i];
    stages[i].pName = "main";
    stages[i].pSpecializationInfo = &spec;
  }
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  // Streams get binding numbers in list order, and the bind loop before the draw counts the same
  // way. The attribute offset stays 0 because offsetBytes is applied when the buffer is bound.
  for (const VertexStream& v : streams) {
    const uint32_t binding = uint32_t(bindings.size());
    bindings.push_back({binding, v.strideBytes, VK_VERTEX_INPUT_RATE_VERTEX});
    attributes.push_back({v.location, binding, v.format, 0});
  }
  VkPipelineVertexInputStateCreateInfo vi{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = uint32_t(bindings.size());
  vi.pVertexBindingDescriptions = bindings.data();
  vi.vertexAttributeDescriptionCount = uint32_t(attributes.size());
  vi.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo ia{
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // The height is positive, so clip-space y = -1 lands on row 0, the first row in rgba.
  VkViewport viewport{0, 0, float(width), float(height), 0, 1};
  VkRect2D scissor{{0, 0}, {width, height}};
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo rs{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // The zeroed state leaves blending off, so the target receives the shader's output unchanged;
  // the mask enables all four channels.
  VkPipelineColorBlendAttachmentState att{};
  att.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &att;
  const VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
  // Takes the place of a render pass. The format has to match that of the image MakeImage creates
  // for the target.
  VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = 1;
  ri.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.pNext = &ri;
  gi.stageCount = 2;
  gi.pStages = stages;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pColorBlendState = &cb;
  gi.layout = s.layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult r = VK_SUCCESS;
  // A maker reports failure only by a null handle, so a generic error code is put in for the check
  // below.
  if (make) {
    pipeline = make(s.device, s.gpu, s.layout, modules[0], modules[1]);
    if (!pipeline) r = VK_ERROR_UNKNOWN;
  } else {
    r = vkCreateGraphicsPipelines(s.device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline);
  }
  // Modules are needed only while the pipeline is being created, so they can go now, on success
  // and failure alike.
  for (VkShaderModule m : modules) vkDestroyShaderModule(s.device, m, nullptr);
  if (r != VK_SUCCESS)
    return Fail(make ? "the given pipeline maker" : "vkCreateGraphicsPipelines", r);

  HarnessImage target;
  if (!s.MakeImage(target, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, width, height, 1,
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) {
    vkDestroyPipeline(s.device, pipeline, nullptr);
    return Fail("target creation");
  }
  // Four 32-bit floats make 16 bytes per pixel, so a 64 x 64 target needs 65536 bytes. The buffer
  // belongs to the harness, not to this call.
  Buffer& readback = NewBuffer(size_t(width) * height * 16);
  VkCommandBuffer cmd = s.Begin();
  State::Barrier(cmd, target.image, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  color.imageView = target.view;
  color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // A marker value: pixels that no triangle covered stay at -7 and can be told from pixels the
  // shader set to zero.
  color.clearValue.color = {{-7, -7, -7, -7}};
  VkRenderingInfo rinfo{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rinfo.renderArea = scissor;
  rinfo.layerCount = 1;
  rinfo.colorAttachmentCount = 1;
  rinfo.pColorAttachments = &color;
  s.beginRendering(cmd, &rinfo);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // The maker is not given the target size, so viewport and scissor are set here. The fixture's
  // own pipeline has them baked in and must not have them set dynamically.
  if (make) {
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const float constants[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cmd, constants);
  }
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout, 0, s.setCount, s.sets, 0,
                          nullptr);
  vkCmdPushConstants(cmd, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     ShaderAbi::kPushRangeBytes, push);
  for (uint32_t i = 0; i < streams.size(); ++i) {
    const VkDeviceSize offset = streams[i].offsetBytes;
    vkCmdBindVertexBuffers(cmd, i, 1, &streams[i].buffer->buffer, &offset);
  }
  vkCmdDraw(cmd, vertexCount, 1, 0, 0);
  s.endRendering(cmd);
  // The copy may start only after the colour writes have finished and the image has left the
  // attachment layout.
  State::Barrier(cmd, target.image, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                 VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer,
                         1, &copy);
  // Waiting for the queue does not by itself make the copied bytes visible to the CPU; this
  // barrier does, so the read through map sees them.
  VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host,
                       0, nullptr, 0, nullptr);
  r = s.Submit(cmd);
  // Destroying these is allowed because Submit has already waited; it is done before the result
  // check so that a failed submission frees them too.
  vkDestroyPipeline(s.device, pipeline, nullptr);
  s.DestroyImage(target);
  if (r != VK_SUCCESS) return Fail("draw submission", r);
  rgba.assign(static_cast<const float*>(readback.map),
              static_cast<const float*>(readback.map) + size_t(width) * height * 4);
  return true;
}

// Looks only at the physical device, not at ok(), so it still answers when a later bring-up step
// or a draw has failed.
uint32_t VkHarness::subPixelPrecisionBits() const {
  if (!s_ || s_->gpu == VK_NULL_HANDLE) return 0;
  VkPhysicalDeviceProperties p{};
  vkGetPhysicalDeviceProperties(s_->gpu, &p);
  return p.limits.subPixelPrecisionBits;
}
