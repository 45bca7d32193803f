// Images, buffers and their memory: every GPU object of the renderer is made here, with its
// memory choice, timing and a readable failure reason.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Running totals filled by CreateImage and SubmitOnce. The stage times, bytes and created count
// grow only when an image succeeds completely, while the pooled and dedicated counts grow as soon
// as its memory is found.
ImageStats g_imgStats;

// The vector is allocated once and never deleted, so it outlives static destruction. Images refer
// to their block by index, so entries may be appended but must not be removed or reordered.
std::vector<ImgBlock>& ImageBlocks() {
  static auto* const blocks = new std::vector<ImgBlock>;
  return *blocks;
}

namespace {
// Counts the live RecoverableFailures guards, so they can nest. It is shared by the whole process:
// while one thread holds a guard, failures on other threads aren't recorded as the bring-up reason
// either.
std::atomic<int> g_recoverable{0};
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBlockBytes = 32 * kMiB;

// Returns the first memory type that is both permitted and has every requested property, or -1.
// Bit i of `allowed` stands for type i, so a mask of 0b1010 lets only types 1 and 3 be considered.
int FindType(uint32_t allowed, VkMemoryPropertyFlags props) {
  const auto& m = R->memoryProperties;
  for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
    if ((allowed & (1u << i)) && (m.memoryTypes[i].propertyFlags & props) == props) return int(i);
  return -1;
}
}  // namespace

RecoverableFailures::RecoverableFailures() { g_recoverable.fetch_add(1); }
RecoverableFailures::~RecoverableFailures() { g_recoverable.fetch_sub(1); }

// Codes without a case come back as plain "VkResult", which is why VkFailed prints the number next
// to the name.
const char* ResultName(VkResult r) {
  switch (int(r)) {
    case -9:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case -8:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case -7:
      return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case -6:
      return "VK_ERROR_LAYER_NOT_PRESENT";
    case -4:
      return "VK_ERROR_DEVICE_LOST";
    case -3:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case -2:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case -1:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    default:
      return "VkResult";
  }
}

// The first failure wins: once the text is set, later ones are dropped, since they tend to follow
// from the first. Nothing is recorded while a RecoverableFailures guard is alive, because its
// holder carries on without the object.
void NoteBringupFailure(const char* format, ...) {
  if (g_bringupWhy[0] || g_recoverable.load() > 0) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_bringupWhy, sizeof g_bringupWhy, format, ap);
  va_end(ap);
}

void VkFailed(const char* call, VkResult r) {
  std::fprintf(stderr, "[vk] %s failed: VkResult %d\n", call, int(r));
  NoteBringupFailure("%s failed: %s (%d)", call, ResultName(r), int(r));
}

// Expects an empty `img`, since the handles are overwritten. On failure the parts made so far stay
// in it, and the caller can hand it to DestroyImage, which tests each handle. With `pooled` set,
// the memory comes from a shared block where possible; otherwise the image gets its own
// allocation.
bool CreateImage(Image& img, uint32_t width, uint32_t height, VkFormat format,
                 VkImageUsageFlags usage, VkImageAspectFlags aspect, VkImageViewType viewType,
                 uint32_t layers, VkComponentMapping mapping, uint32_t mips, bool pooled,
                 VkSampleCountFlagBits samples) {
  const uint64_t t0 = NowNs();
  img.width = width;
  img.height = height;
  img.layers = layers;
  img.mips = mips;
  img.format = uint32_t(format);
  img.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // A block of -1 marks an image that holds no place in a shared block; DestroyImage relies on it.
  img.block = -1;
  img.offset = 0;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = viewType == VK_IMAGE_VIEW_TYPE_1D   ? VK_IMAGE_TYPE_1D
                 : viewType == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D
                                                     : VK_IMAGE_TYPE_2D;
  // Vulkan has no cube image type: a cube is a 2D image with layers, and a cube view of it is
  // valid only with this flag.
  if (viewType == VK_IMAGE_VIEW_TYPE_CUBE) ci.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  ci.format = format;
  ci.extent = {width, height, 1};
  ci.mipLevels = mips;
  ci.arrayLayers = layers;
  ci.samples = samples;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(R->device, &ci, nullptr, &img.image);
  if (r != VK_SUCCESS) {
    VkFailed("vkCreateImage", r);
    return false;
  }
  const uint64_t t1 = NowNs();
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(R->device, img.image, &req);
  const int type = FindType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type < 0) return false;
  const uint64_t t2 = NowNs();
  VkDeviceMemory bindMemory = VK_NULL_HANDLE;
  uint64_t bindOffset = 0;
  static const bool noPool = Env_Present("TG_VK_NO_TEX_MEMPOOL");
  if (pooled && !noPool) {
    auto& blocks = ImageBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
      ImgBlock& b = blocks[i];
      if (b.typeIndex != uint32_t(type)) continue;
      // Rounds the block's fill mark up to the required alignment: 5000 bytes used with an
      // alignment of 4096 gives (5000 + 4095) / 4096 * 4096 = 8192, and the 3192 bytes skipped are
      // counted as waste.
      const uint64_t offset = (b.used + req.alignment - 1) / req.alignment * req.alignment;
      if (offset + req.size > b.size) continue;
      g_imgStats.poolWasteBytes += offset - b.used;
      b.used = offset + req.size;
      ++b.live;
      bindMemory = b.memory;
      bindOffset = offset;
      img.block = int32_t(i);
      g_imgStats.pooled++;
      break;
    }
    if (!bindMemory) {
      VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      // An image larger than 32 MiB gets a block of exactly its own size. The new block's first
      // image sits at offset 0, so the block starts with req.size used and one live image.
      ai.allocationSize = req.size > kBlockBytes ? req.size : kBlockBytes;
      ai.memoryTypeIndex = uint32_t(type);
      VkDeviceMemory mem = VK_NULL_HANDLE;
      if (vkAllocateMemory(R->device, &ai, nullptr, &mem) == VK_SUCCESS) {
        g_imgStats.blockAllocs++;
        blocks.push_back({uint32_t(type), mem, ai.allocationSize, req.size, 1});
        bindMemory = mem;
        img.block = int32_t(blocks.size() - 1);
        g_imgStats.pooled++;
      } else {
        TG_COUNT("image: memory BLOCK allocation failed — this image took a dedicated allocation");
      }
    }
  }
  // Reached for unpooled images, and also when a new block couldn't be allocated: a request for
  // just this image's size may still succeed where 32 MiB did not. Only this path sets img.memory,
  // so DestroyImage never frees a shared block through an image.
  if (!bindMemory) {
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    r = vkAllocateMemory(R->device, &ai, nullptr, &img.memory);
    if (r != VK_SUCCESS) {
      VkFailed("vkAllocateMemory", r);
      return false;
    }
    g_imgStats.dedicated++;
    bindMemory = img.memory;
  }
  img.offset = bindOffset;
  const uint64_t t3 = NowNs();
  r = vkBindImageMemory(R->device, img.image, bindMemory, bindOffset);
  if (r != VK_SUCCESS) {
    VkFailed("vkBindImageMemory", r);
    return false;
  }
  const uint64_t t4 = NowNs();
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = img.image;
  vi.viewType = viewType;
  vi.format = format;
  vi.components = mapping;
  vi.subresourceRange = {aspect, 0, mips, 0, layers};
  r = vkCreateImageView(R->device, &vi, nullptr, &img.view);
  if (r != VK_SUCCESS) {
    VkFailed("vkCreateImageView", r);
    return false;
  }
  const uint64_t t5 = NowNs();
  g_imgStats.createNs += t1 - t0;
  g_imgStats.reqNs += t2 - t1;
  g_imgStats.allocNs += t3 - t2;
  g_imgStats.bindNs += t4 - t3;
  g_imgStats.viewNs += t5 - t4;
  g_imgStats.allocBytes += req.size;
  g_imgStats.created++;
  return true;
}

// Destroys at once, so the GPU must be finished with the image; RetireImage is the way out for one
// that recorded work may still read. Null handles are skipped, so an empty or half-made image is
// accepted, and resetting it makes a second call harmless.
void DestroyImage(Image& img) {
  if (img.view) vkDestroyImageView(R->device, img.view, nullptr);
  if (img.image) vkDestroyImage(R->device, img.image, nullptr);
  if (img.memory) vkFreeMemory(R->device, img.memory, nullptr);
  if (img.block >= 0) {
    ImgBlock& b = ImageBlocks()[size_t(img.block)];
    // A block is filled front to back and doesn't reuse the gap left by a single image. Only when
    // its last live image goes does the fill mark return to 0; the block's memory itself is kept
    // for later images.
    if (b.live > 0 && --b.live == 0) b.used = 0;
  }
  img = Image{};
}

// Hands the handles to the retired queue, stamped with the current frame, and leaves `img` empty
// so that the caller can create a new image in it straight away.
void RetireImage(Image& img) {
  if (img.image || img.memory || img.view) R->retired.push_back({img, R->frameNo});
  img = Image{};
  img.layers = 1;
  img.mips = 1;
}

// Entries are queued in frame order, so the loop can stop at the first one that is too young. With
// two frames in flight, an image retired in frame 10 goes once completedFrame reaches 10 + 2 + 1 =
// 13.
void DestroyRetired(uint64_t completedFrame) {
  // Work recorded up to `frameNo` may still read an image for framesInFlight frames.
  while (!R->retired.empty() &&
         R->retired.front().frame + R->framesInFlight + 1 <= completedFrame) {
    DestroyImage(R->retired.front().image);
    R->retired.pop_front();
    TG_COUNT("retired image destroyed after its fences");
  }
}

// Passing a name does more than label the log line: only named buffers are considered for video
// memory under the two VRAM switches. Memory requested as host-visible is left mapped, and
// `address` is filled only when wantAddress is set.
bool CreateBuffer(Buffer& buf, uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags props,
                  bool wantAddress, const char* name) {
  buf.size = size;
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  ci.size = size;
  ci.usage = usage | (wantAddress ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(R->device, &ci, nullptr, &buf.buffer);
  if (r != VK_SUCCESS) {
    VkFailed("vkCreateBuffer", r);
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(R->device, buf.buffer, &req);
  const auto& m = R->memoryProperties;
  int type = -1;
  static const bool vramStreams = Env_Present("TG_VK_VRAM_STREAMS");
  static const bool vramStore = Env_Present("TG_VK_VRAM_STORE");
  // The store is recognised by its exact name, so changing that string at the call site would turn
  // TG_VK_VRAM_STORE off without a message.
  if (name && (vramStreams || (vramStore && std::strcmp(name, "cross-frame stream store") == 0))) {
    const int t = FindType(req.memoryTypeBits, props | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Video memory is taken only from a heap at least four times the buffer's size: 512 MB needs a
    // heap of 2 GB. Otherwise `type` stays -1 and the ordinary search below decides.
    if (t >= 0 && m.memoryHeaps[m.memoryTypes[t].heapIndex].size >= 4 * size) type = t;
  }
  if (type < 0) type = FindType(req.memoryTypeBits, props);
  if (type < 0) {
    std::fprintf(stderr, "[vk] no memory type for buffer (props %u)\n", props);
    return false;
  }
  if (name) {
    const bool vram = m.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const uint32_t heap = m.memoryTypes[type].heapIndex;
    std::fprintf(stderr, "[vk] %s: %llu MB in %s (memory type %u, heap %u of %llu MB)%s\n", name,
                 (unsigned long long)(size / kMiB), vram ? "VIDEO MEMORY" : "system RAM", type,
                 heap, (unsigned long long)(m.memoryHeaps[heap].size / kMiB),
                 vram ? ""
                      : " — TG_VK_VRAM_STREAMS=1 puts geometry in VRAM where a CPU-writable "
                        "device-local heap is big enough (TG_VK_VRAM_STORE=1: the cross-frame "
                        "store only)");
  }
  VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  // Vulkan requires this allocation flag for memory bound to a buffer whose device address will be
  // queried.
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.pNext = wantAddress ? &flags : nullptr;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = uint32_t(type);
  r = vkAllocateMemory(R->device, &ai, nullptr, &buf.memory);
  if (r != VK_SUCCESS) {
    VkFailed("vkAllocateMemory", r);
    vkDestroyBuffer(R->device, buf.buffer, nullptr);
    buf = Buffer{};
    return false;
  }
  r = vkBindBufferMemory(R->device, buf.buffer, buf.memory, 0);
  if (r != VK_SUCCESS) {
    VkFailed("vkBindBufferMemory", r);
    return false;
  }
  // Depends on the properties asked for, not on those of the chosen type, so a device-local
  // request stays unmapped even where the memory could be mapped.
  if (props & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    r = vkMapMemory(R->device, buf.memory, 0, size, 0, &buf.mapped);
    if (r != VK_SUCCESS) {
      VkFailed("vkMapMemory", r);
      return false;
    }
  }
  // The address may be queried only after memory is bound, so this has to follow
  // vkBindBufferMemory.
  if (wantAddress) {
    VkBufferDeviceAddressInfo bi{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    bi.buffer = buf.buffer;
    buf.address = vkGetBufferDeviceAddress(R->device, &bi);
  }
  return true;
}

// A non-zero g_edramDepthFormat overrides the environment switch; 0 is VK_FORMAT_UNDEFINED and
// means no choice has been made. The depth resolve target takes its format from here.
VkFormat EdramDepthFormat() {
  if (g_edramDepthFormat) return VkFormat(g_edramDepthFormat);
  static const bool depthFloat = Env_Present("TG_VK_DEPTH_FLOAT");
  return depthFloat ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D24_UNORM_S8_UINT;
}

// Without multisampling there is nothing to resolve, so it succeeds and leaves both images empty.
// On false, the colour image may already exist.
bool CreateEdramResolveTargets(uint32_t w, uint32_t h) {
  if (R->msaaSamples <= 1) return true;
  const VkComponentMapping id{};
  if (!CreateImage(R->edramColorResolve, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                       VK_IMAGE_USAGE_SAMPLED_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, id, 1, false,
                   VK_SAMPLE_COUNT_1_BIT))
    return false;
  NameImage(R->edramColorResolve, "EDRAM colour RESOLVE %ux%u", w, h);
  if (!CreateImage(R->edramDepthResolve, w, h, EdramDepthFormat(),
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_VIEW_TYPE_2D,
                   1, id, 1, false, VK_SAMPLE_COUNT_1_BIT))
    return false;
  NameImage(R->edramDepthResolve, "EDRAM depth RESOLVE %ux%u", w, h);
  return true;
}

// Picks properties that suit CPU reads: cached memory makes reading back far quicker, while the
// coherent bit stays in both variants so that no explicit invalidate is needed. When a cached type
// is found, g_readbackCached is set as a side effect.
VkMemoryPropertyFlags ReadbackMemoryProps() {
  const VkMemoryPropertyFlags plain =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  if (Env_Present("TG_VK_READBACK_UNCACHED")) {
    std::fprintf(stderr, "[vk] readback buffer forced UNCACHED (the pre-fix arm)\n");
    return plain;
  }
  const VkMemoryPropertyFlags cached = plain | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  const auto& m = R->memoryProperties;
  for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
    if ((m.memoryTypes[i].propertyFlags & cached) == cached) {
      g_readbackCached = true;
      return cached;
    }
  std::fprintf(stderr, "[vk] no HOST_CACHED memory type — the readback stays uncached\n");
  return plain;
}

// Does nothing for a null handle or when the naming function wasn't loaded, so callers needn't
// check. Text beyond 159 characters is cut.
void NameObject(uint64_t handle, VkObjectType type, const char* format, ...) {
  if (!handle || !R->setObjectName) return;
  char text[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  VkDebugUtilsObjectNameInfoEXT ni{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  ni.objectType = type;
  ni.objectHandle = handle;
  ni.pObjectName = text;
  R->setObjectName(R->device, &ni);
}

// The text is formatted once and used for both the image and its view. It is passed on through
// "%s" so that a percent sign in it isn't read as a format again.
void NameImage(const Image& img, const char* format, ...) {
  if (!R->setObjectName) return;
  char text[128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  NameObject(uint64_t(img.image), VK_OBJECT_TYPE_IMAGE, "%s", text);
  NameObject(uint64_t(img.view), VK_OBJECT_TYPE_IMAGE_VIEW, "%s view", text);
}

// Returns the largest single heap, not the sum, and 0 when no heap is device-local.
uint64_t LargestDeviceLocalHeap() {
  uint64_t largest = 0;
  const auto& m = R->memoryProperties;
  for (uint32_t i = 0; i < m.memoryHeapCount; ++i)
    if ((m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
        m.memoryHeaps[i].size > largest)
      largest = m.memoryHeaps[i].size;
  return largest;
}

// Halves the store's size until it fits a quarter of the heap or is no more than 64 MiB. A 2048
// MiB store with a 4096 MiB heap gives 1024 MiB; with a heap of 0, a 1024 MiB store ends at 64
// MiB.
uint64_t MirrorSize(uint64_t store, uint64_t heap) {
  uint64_t size = store;
  while (heap / 4 < size && size > 64 * kMiB) size /= 2;
  return size;
}

// Can be called again to rebuild the mirror. The old one is freed without waiting, so the GPU must
// no longer be using it. Leaving early is a normal result: storeMirror then stays empty.
void CreateStoreMirror() {
  if (R->storeMirror.buffer) {
    vkDestroyBuffer(R->device, R->storeMirror.buffer, nullptr);
    vkFreeMemory(R->device, R->storeMirror.memory, nullptr);
    R->storeMirror = Buffer{};
    R->mirrorStoreBase = nullptr;
  }
  R->mirrorCopies.clear();
  static const bool noMirror = Env_Present("TG_VK_NO_STORE_MIRROR");
  if (noMirror) {
    std::fprintf(stderr,
                 "[vk] TG_VK_NO_STORE_MIRROR=1 — the stream store stays in system RAM and the GPU "
                 "fetches every vertex over PCIe (the part-105 renderer, same binary)\n");
    return;
  }
  // The stream store must exist first, because the mirror's size and mirrorStoreBase are both
  // taken from it.
  if (!R->persistStreams || !R->streamStore.buffer) return;
  const uint64_t heap = LargestDeviceLocalHeap();
  const uint64_t size = MirrorSize(R->streamStore.size, heap);
  bool ok;
  {
    // The mirror is optional, so a failed allocation must not be recorded as the reason the
    // renderer didn't start.
    RecoverableFailures recoverable;
    ok = CreateBuffer(R->storeMirror, size,
                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                          VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, "cross-frame stream store MIRROR");
  }
  if (ok) {
    R->mirrorStoreBase = R->streamStore.mapped;
    std::fprintf(stderr,
                 "[vk] stream store MIRROR: %llu MB of the %llu MB store twinned in video memory "
                 "(device-local heap %llu MB); draws bind the mirror once a slot's copy is queued "
                 "ahead of them. TG_VK_NO_STORE_MIRROR=1 is the control arm\n",
                 (unsigned long long)(size / kMiB),
                 (unsigned long long)(R->streamStore.size / kMiB),
                 (unsigned long long)(heap / kMiB));
  } else {
    R->storeMirror = Buffer{};
    std::fprintf(stderr,
                 "[vk] the stream store mirror could not be allocated in video memory — the GPU "
                 "reads the store from system RAM this run\n");
  }
}

namespace {
// One-shot submission that waits for the queue.
template <typename Record>
bool SubmitOnce(Record record) {
  const uint64_t t0 = NowNs();
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = R->commandPool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkResult r = vkAllocateCommandBuffers(R->device, &ai, &cmd);
  if (r != VK_SUCCESS) {
    VkFailed("vkAllocateCommandBuffers", r);
    return false;
  }
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &bi);
  record(cmd);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  const uint64_t t1 = NowNs();
  r = vkQueueSubmit(R->queue, 1, &si, VK_NULL_HANDLE);
  // There is no fence; this waits for everything on the queue, including work submitted earlier.
  // Only then may the command buffer be freed and the caller reuse the staging memory.
  if (r == VK_SUCCESS) r = vkQueueWaitIdle(R->queue);
  const uint64_t t2 = NowNs();
  vkFreeCommandBuffers(R->device, R->commandPool, 1, &cmd);
  g_imgStats.immN++;
  // The wait figure covers submission and waiting only; the total below also includes allocating,
  // recording and freeing the command buffer.
  g_imgStats.immWaitNs += t2 - t1;
  g_imgStats.immTotalNs += NowNs() - t0;
  if (r != VK_SUCCESS) {
    VkFailed("vkQueueSubmit", r);
    return false;
  }
  return true;
}
}  // namespace

// Gives callers elsewhere a plain function pointer and user pointer, since the template is local.
// `record` has run and its work has finished by the time this returns true, so `user` may live on
// the caller's stack.
bool SubmitOneShot(void (*record)(VkCommandBuffer, void*), void* user) {
  return SubmitOnce([&](VkCommandBuffer cmd) { record(cmd, user); });
}

// Makes a 1x1 image with one texel per layer and writes it to array element 0 of the given set's
// heap. The texels go through the start of the staging buffer, overwriting what is there, so no
// pending upload may depend on that area.
bool CreateDummy(Image& img, VkImageViewType viewType, uint32_t layers, uint32_t set) {
  // Transfer source as well, so that a check can read a dummy back.
  if (!CreateImage(img, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                       VK_IMAGE_USAGE_SAMPLED_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT, viewType, layers, VkComponentMapping{}, 1, false,
                   VK_SAMPLE_COUNT_1_BIT))
    return false;
  NameImage(img, "dummy set %u (%u layers)", set, layers);
  static const bool poison = Env_Present("TG_VK_DUMMY_POISON");
  static const bool cubePoison = Env_Present("TG_VK_CUBE_POISON");
  uint32_t texel = 0xFFFFFFFFu;
  const char* arm = poison                                                ? "TG_VK_DUMMY_POISON"
                    : (cubePoison && viewType == VK_IMAGE_VIEW_TYPE_CUBE) ? "TG_VK_CUBE_POISON"
                                                                          : nullptr;
  if (arm) {
    // In memory the little-endian value is the bytes FF 00 FF FF, which R8G8B8A8 reads as red 255,
    // green 0, blue 255 and alpha 255.
    texel = 0xFFFF00FFu;
    std::fprintf(stderr, "[vk] %s: the set-%u dummy is MAGENTA (0xFFFF00FF), %u layer(s)\n", arm,
                 set, layers);
  }
  auto* out = static_cast<uint32_t*>(R->staging.mapped);
  for (uint32_t l = 0; l < layers; ++l) out[l] = texel;
  const bool ok = SubmitOnce([&](VkCommandBuffer cmd) {
    Barrier(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferImageCopy copy{};
    // One copy region covers all layers because their texels lie back to back in the buffer: a
    // six-layer cube reads 24 bytes.
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    copy.imageExtent = {1, 1, 1};
    vkCmdCopyBufferToImage(cmd, R->staging.buffer, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &copy);
    Barrier(cmd, img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  });
  if (!ok) return false;
  VkDescriptorImageInfo ii{VK_NULL_HANDLE, img.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  // The folded 1D heap is binding 1 of set 0.
  const bool folded = set == 4 && R->heapFolded;
  // Must agree with RemapHeapBindings, which moves binding 0 of set 4 to the same place in the
  // shaders.
  w.dstSet = R->sets[folded ? 0 : set];
  w.dstBinding = folded ? 1 : 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(R->device, 1, &w, 0, nullptr);
  return true;
}
