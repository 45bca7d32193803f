// The renderer's shared record and helpers: one process-wide Renderer behind R, the image and
// buffer records, the device requirement table and the counters. Private to the renderer unit
// and its tests.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.h>

struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;  // null when placed in a pooled block
  VkImageView view = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0;
  uint32_t layers = 0;
  uint32_t mips = 0;
  uint32_t format = 0;
  uint32_t layout = 0;  // as far as recorded work has taken it
  int32_t block = -1;   // index into the pooled blocks, -1 for an own allocation
  uint64_t offset = 0;  // placement inside the block
};

struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t address = 0;
  void* mapped = nullptr;
  uint64_t size = 0;
};

// One pooled memory block for images; `live` counts the images placed in it, so that an
// emptied block is handed out again from its start.
struct ImgBlock {
  uint32_t typeIndex = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t size = 0;
  uint64_t used = 0;
  uint32_t live = 0;
};

// One resolved surface the swap writes back to guest memory after the slot's fence.
struct WritebackRequest {
  uint32_t address = 0;
  uint32_t width = 0, height = 0, pitch = 0;
  uint32_t srcWidth = 0, srcHeight = 0;
  uint32_t format = 0, endian = 0;
  uint64_t offset = 0;
};

struct FrameSlot {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  Buffer presentReadback;
  bool submitted = false;
  bool valid = false;
  uint64_t frameNo = 0;
  uint64_t draws = 0, verts = 0;
  uint64_t drawHash = 0, cameraHash = 0;
  uint32_t presentWidth = 0, presentHeight = 0;
  uint64_t presentBytes = 0;
  bool readbackDone = false;
  uint64_t pixelsFrame = 0;
  std::vector<WritebackRequest> writebacks;
  Buffer writebackBuffer;  // 64 KiB of resolve write-back
  uint64_t writebackUsed = 0;
};

struct RetiredImage {
  Image image;
  uint64_t frame = 0;
  uint32_t slot2D = 0;  // a 2D heap slot that comes back with the image; 0 for none
};

struct PendingClear {
  uint32_t colour = 0;
  VkClearValue value{};
  VkRect2D rect{};
};

// A draw recorded as data by the draw spine while parallel recording is on, recorded into a
// command buffer later by the parallel recorder. The order-gate fields are filled only while
// the gate is armed.
struct DrawCapture {
  // The capturing draw leaves the bindings past its own unset: only the first bindingCount
  // are read, and not writing the rest keeps a capture to the cache lines it uses.
  struct UnsetBindings {};
  DrawCapture() : vertexBuffers{}, vertexOffsets{} {}
  explicit DrawCapture(UnsetBindings) {}
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkViewport viewport{};
  VkRect2D scissor{};
  uint32_t blend[4] = {};  // the float bits of the four blend-colour registers
  uint32_t stencilEnabled = 0;
  uint32_t stencilReference = 0, stencilCompareMask = 0, stencilWriteMask = 0;
  uint8_t push[32] = {};  // the push-constant block
  uint32_t bindingCount = 0;
  VkBuffer vertexBuffers[16];
  uint64_t vertexOffsets[16];
  VkBuffer indexBuffer = VK_NULL_HANDLE;  // null: not indexed
  uint64_t indexOffset = 0;
  uint32_t indexType = 0;  // 0 16-bit, 1 32-bit
  uint32_t count = 0;      // indices, or vertices of a draw without indices
  uint32_t baseVertex = 0;
  uint64_t vsHash = 0, psHash = 0;
  uint32_t prim = 0, indexAddress = 0, indexCount = 0, guestBaseVertex = 0;
};

// Captures handed to a guard worker (or recorded by the recording thread) as one
// dynamic-rendering instance. Written by the recording thread until queued, then only by the
// thread that claims it; read again by the recording thread once the done count covers it.
struct ParRecChunk {
  std::vector<DrawCapture> captures;
  std::vector<PendingClear> clears;  // emitted first by the chunk's instance
  std::vector<uint64_t> fingerprints;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  uint32_t state = 0;  // 0 free, 1 queued, 2 recorded
  VkImageView colourView = VK_NULL_HANDLE, depthView = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0;
  // State-cache hits: pipeline, viewport, scissor, blend constants, stencil, descriptor sets,
  // vertex bindings, index buffer.
  uint64_t hits[8] = {};
};

// One entry of the frame's submission: a command buffer of the recording thread, or a chunk.
struct ParRecSegment {
  VkCommandBuffer cb = VK_NULL_HANDLE;
  ParRecChunk* chunk = nullptr;
};

struct SnapshotView {
  Image image;
  uint32_t slot = 0;
};

struct Snapshot {
  Image image;
  uint32_t guestWidth = 0, guestHeight = 0;
  uint32_t scaleWidth = 0, scaleHeight = 0;
  uint32_t slot = 0;
  uint64_t lastWriteFrame = 0;
  std::unordered_map<uint32_t, SnapshotView> views;
  bool isDepth = false;
  VkImageView extraView = VK_NULL_HANDLE;
};

struct CubeSnapshot {
  Image image;
  uint32_t slot = 0;
  uint32_t faceSize = 0;
  uint32_t scale = 0;
  uint32_t faceStride = 0;
  uint32_t facesMask = 0;
  uint64_t lastUseFrame = 0;
};

struct CubeFace {
  uint32_t cube = 0;
  uint32_t face = 0;
};

// What the current command buffer has bound, so that the first draw binds everything.
struct BoundState {
  VkPipeline pipeline = VK_NULL_HANDLE;
  uint64_t dynamicState[8]{};
  VkBuffer vertexBuffers[4]{};
  uint64_t vertexOffsets[4]{};
  VkBuffer indexBuffer = VK_NULL_HANDLE;
  uint64_t indexOffset = 0;
  uint32_t indexType = 0x7FFFFFFF;
  bool indexBound = false;
};

struct DeviceCaps {
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceDriverProperties driver{};
  VkPhysicalDeviceFeatures2 features{};
  VkPhysicalDeviceVulkan12Features features12{};
  VkPhysicalDeviceVulkan13Features features13{};
  std::vector<VkExtensionProperties> extensions;
  bool hasDriver = false;
};

struct Renderer {
  // 1. Instance and presentation.
  VkInstance instance = VK_NULL_HANDLE;
  bool swapchainPath = false;
  struct SwapchainState {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
    uint32_t width = 0, height = 0;
    std::vector<VkImage> images;
    std::vector<bool> presentedBefore;
    std::vector<VkSemaphore> acquireSems, renderDoneSems;
    uint32_t nextAcquire = 0;
    int32_t imageIndex = -1;
    uint64_t presented = 0, dropped = 0, rebuilds = 0, suboptimal = 0;
    bool rebuildPending = false;
    uint32_t sizeRetries = 0;
    bool transferSrc = false;  // the images allow the dump's copy
  } swapchain;
  std::string dumpDir;
  uint64_t dumpEvery = 64;
  bool dumpPending = false;
  // The debug-overlay panel: its images, and per frame slot the upload buffer the host
  // writes and the under-panel readback the host reads after that slot's fence.
  struct PanelResources {
    Image panel, under;
    Buffer upload[3], underReadback[3];
    bool underValid[3] = {};
    uint32_t width = 0, height = 0;
  } panel;
  // 2. Device.
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkSetDebugUtilsObjectNameEXT setObjectName = nullptr;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;
  VkPhysicalDeviceMemoryProperties memoryProperties{};
  // 3. Command recording and frame slots.
  VkCommandPool commandPool = VK_NULL_HANDLE;
  FrameSlot slots[3];
  uint32_t currentSlot = 0;
  uint32_t framesInFlight = 2;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  bool recording = false;
  bool passOpen = false;
  std::deque<RetiredImage> retired;
  std::vector<PendingClear> pendingClears;
  uint64_t arenaBegin = 0, arenaEnd = 0, arenaCursor = 0;
  uint64_t mirrorEpoch = 1;
  uint64_t mirrorCopyCount = 0, mirrorCopyBytes = 0;
  uint64_t guardByteBudget = 0;
  std::vector<uint64_t> recordOrder, submittedOrder;
  uint64_t orderFramesChecked = 0, orderMismatches = 0;
  bool parRecPassOpen = false;  // the capture switch: draws are captured, not recorded
  uint32_t parRecInstances = 0;
  std::vector<ParRecSegment> segments;
  std::vector<const std::vector<uint64_t>*> orderLists;  // order gate: per instance, in order
  VkImageView passColorView = VK_NULL_HANDLE, passDepthView = VK_NULL_HANDLE;
  uint32_t passWidth = 0, passHeight = 0;
  BoundState bound;
  // 4. EDRAM.
  Image edramColor, edramDepth;
  Image edramColorResolve, edramDepthResolve;
  uint32_t msaaSamples = 1;
  // 5. Buffers.
  Buffer readback;
  Buffer arena;
  Buffer sharedSubArena;
  Buffer streamStore;
  uint64_t storeTop = 0;  // the store's bump allocator: nothing below it is ever freed
  // One guest stream kept in the store across frames (the draw path's entry table).
  struct PersistEntry {
    uint64_t offset = 0;
    uint64_t spareOffset = ~0ull;  // the second slot for two frames in flight; all ones: none
    uint64_t mirrorSerial = 0;     // the mirror serial when the copy was written (0: no mirror)
    uint64_t hash = 0;
    uint64_t checkedFrame = 0;
    uint32_t length = 0;
    uint32_t observations = 0;  // checks since creation, up to 3
    uint8_t dynamic = 0;        // the content changed at least once
    uint64_t changedFrame = 0;
    uint64_t sample = 0;      // the sampled hash of the last dynamic check; 0 none
    uint32_t sampleHits = 0;  // changes the sampled hash also saw, up to 3
    uint8_t proven = 0;       // the sampled hash once missed a change: always hashed exactly
    uint32_t poolSlot = 0xFFFFFFFFu;
    uint64_t poolFrame = 0;
  };
  Buffer storeMirror;
  void* mirrorStoreBase = nullptr;
  std::vector<VkBufferCopy> mirrorCopies;
  bool persistStreams = true;
  Buffer staging;
  // Sizes a frame that overran its buffer asks for; the frame end grows toward them.
  uint64_t arenaWanted = 0, subArenaWanted = 0, storeWanted = 0;
  uint64_t storeFlushes = 0, storeGrowths = 0, storeGrowNs = 0;
  // 6. Descriptor heaps and pipeline layout. With fewer than five bindable sets the 1D heap
  // is binding 1 of set 0 and `setCount` is 4.
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayouts[5]{};
  VkDescriptorSet sets[5]{};
  uint32_t setCount = 5;
  bool heapFolded = false;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  // 7. Per-frame draw state.
  bool parallelRecord = false;
  uint32_t recordChunk = 512;
  std::vector<DrawCapture> captures;
  // 8. Samplers and feature facts.
  VkSampler linearSampler = VK_NULL_HANDLE, nearestSampler = VK_NULL_HANDLE;
  float maxAnisotropy = 0;
  bool rtSupported = false;
  bool rtEnabled = false;
  uint32_t rtScratchAlignment = 256;
  void* rtFunctions[5]{};
  // 9. Dummy textures: slot 0 of heaps 0, 1, 2 and 4.
  Image dummies[4];
  // 10. Shader and pipeline tables.
  size_t shaderCount = 0;
  VkShaderModule drawIdModule = VK_NULL_HANDLE;
  VkShaderModule nullPsModule = VK_NULL_HANDLE;
  bool pipelineStatistics = false;
  // 11. Texture cache slot counters.
  uint32_t nextSlot2D = 1, nextSlotCube = 1;
  // 12. Draw-path state.
  std::vector<uint8_t> drawTable;
  // 13. Frame and surface facts.
  uint64_t frameNo = 0;
  uint64_t frameDraws = 0, lastFrameDraws = 0;
  uint32_t titleWidth = 1280, titleHeight = 720;
  uint32_t edramWidth = 1280, edramHeight = 720;
  uint32_t lastResolveDest = 0;
  std::vector<uint8_t> windowPixels;
  uint32_t frameProbeDraws = 0, lastFrameProbeDraws = 0;
  uint32_t frameDrawMax = 0;
  uint64_t frameVerts = 0, drawHash = 0, cameraHash = 0;
  // 14. Resolves and snapshots.
  std::unordered_map<uint32_t, Snapshot> snapshots;
  std::unordered_map<uint32_t, CubeSnapshot> cubeSnapshots;
  std::unordered_map<uint32_t, CubeFace> cubeFaces;
  std::vector<uint32_t> freeSlots2D;  // heap slots handed back by destroyed snapshots
  uint32_t frontAddr = 0, frontWidth = 0, frontHeight = 0;
  bool frontMatched = false;
  uint32_t depthResolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
  uint8_t* writebackBase = nullptr;  // guest memory for the swap's write-backs
  // Pass figures since the last resolve, filled by the draw path.
  uint64_t passDraws = 0, passVerts = 0, passEntered = 0;
  std::vector<uint32_t> passSampledKeys;
  uint64_t passUploads = 0;
  std::vector<std::string> passFirstDraws;
};

// --- process-wide state ---
extern Renderer* R;
// Read by exit paths on other threads (the statistics report) while the renderer comes up.
extern std::atomic<bool> g_active;
extern bool g_initTried;
extern bool g_d3dMode;
extern char g_bringupWhy[320];
extern std::atomic<bool> g_swapRebuildRequest;
extern uint32_t g_maxDescriptors;
extern uint32_t g_edramDepthFormat;
extern double g_timestampPeriodNs;
extern bool g_readbackCached;

struct DeviceFunctions {
  PFN_vkCmdBindPipeline CmdBindPipeline;
  PFN_vkCmdSetViewport CmdSetViewport;
  PFN_vkCmdSetScissor CmdSetScissor;
  PFN_vkCmdSetBlendConstants CmdSetBlendConstants;
  PFN_vkCmdSetStencilReference CmdSetStencilReference;
  PFN_vkCmdSetStencilCompareMask CmdSetStencilCompareMask;
  PFN_vkCmdSetStencilWriteMask CmdSetStencilWriteMask;
  PFN_vkCmdBindDescriptorSets CmdBindDescriptorSets;
  PFN_vkCmdPushConstants CmdPushConstants;
  PFN_vkCmdBindVertexBuffers CmdBindVertexBuffers;
  PFN_vkCmdBindIndexBuffer CmdBindIndexBuffer;
  PFN_vkCmdDrawIndexed CmdDrawIndexed;
  PFN_vkCmdDraw CmdDraw;
};
extern DeviceFunctions g_dfn;

// --- counters ---
uint64_t* CounterSlot(const char* name);
uint64_t* Count(const char* name);
// Bumps through a slot cached at the site: one relaxed addition per pass.
inline void CountAt(uint64_t* slot) {
  std::atomic_ref<uint64_t>(*slot).fetch_add(1, std::memory_order_relaxed);
}
// Bumps a counter that only the draw path counts. The draw path runs on one thread at a time,
// so a relaxed load and store loses nothing, and unlike a locked add it does not wait for the
// draw's stores into the cold frame arena to land.
inline void CountOwnAt(uint64_t* slot) {
  std::atomic_ref<uint64_t> n(*slot);
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
// The registry in key order (name, count), under its lock.
std::vector<std::pair<std::string, uint64_t>> CounterSnapshot();
bool GpuStatsOn();

// A fixed name on a hot path.
#define TG_COUNT(name) TG_COUNT_WITH(CountAt, name)
// The same for a name only the draw path counts (see CountOwnAt).
#define TG_COUNT_OWN(name) TG_COUNT_WITH(CountOwnAt, name)
#define TG_COUNT_WITH(bump, name)                       \
  do {                                                  \
    static uint64_t* const _rvSlot = CounterSlot(name); \
    bump(_rvSlot);                                      \
  } while (0)
// A name chosen at run time, or a rare event.
#define TG_COUNT_NAMED(name) ((void)Count(name))
// An indexed family of n members formatted from a pattern with one number.
#define TG_COUNT_FAMILY(n, pattern, index) TG_COUNT_FAMILY_WITH(CountAt, n, pattern, index)
#define TG_COUNT_FAMILY_OWN(n, pattern, index) TG_COUNT_FAMILY_WITH(CountOwnAt, n, pattern, index)
#define TG_COUNT_FAMILY_WITH(bump, n, pattern, index) \
  do {                                                \
    static uint64_t* slots[n];                        \
    static const bool built = [] {                    \
      for (unsigned i = 0; i < (n); ++i) {            \
        char buf[128];                                \
        std::snprintf(buf, sizeof buf, pattern, i);   \
        slots[i] = CounterSlot(buf);                  \
      }                                               \
      return true;                                    \
    }();                                              \
    (void)built;                                      \
    bump(slots[(index) < (n) ? (index) : (n)-1]);     \
  } while (0)

// --- image statistics ---
struct ImageStats {
  std::atomic<uint64_t> pooled{0}, dedicated{0}, blockAllocs{0}, poolWasteBytes{0};
  std::atomic<uint64_t> created{0}, createNs{0}, reqNs{0}, allocNs{0}, bindNs{0}, viewNs{0};
  std::atomic<uint64_t> allocBytes{0};
  std::atomic<uint64_t> immN{0}, immWaitNs{0}, immTotalNs{0};
};
extern ImageStats g_imgStats;
std::vector<ImgBlock>& ImageBlocks();

// --- device requirements ---
enum class FeatureStruct : uint8_t { V10, V12, V13 };
struct FeatureReq {
  const char* name;
  FeatureStruct where;
  size_t offset;  // of the VkBool32 member inside its structure
  bool required;
  const char* reason;
};
extern const FeatureReq kFeatureReqs[18];
void QueryDeviceCaps(VkPhysicalDevice device, DeviceCaps& caps);
void PrepareDeviceCaps(DeviceCaps& caps);
void EvaluateRequirements(const DeviceCaps& caps, VkPhysicalDeviceFeatures2& enable,
                          VkPhysicalDeviceVulkan12Features& enable12,
                          VkPhysicalDeviceVulkan13Features& enable13,
                          std::vector<std::string>& missing, const char* tag, bool verbose);
bool HasExtension(const DeviceCaps& caps, const char* name);
std::vector<VkPhysicalDevice> ListDevices(VkInstance instance);
// The first discrete GPU, else the first device.
uint32_t PickDevice(const std::vector<VkPhysicalDeviceType>& types);
uint32_t PickDevice(const std::vector<VkPhysicalDevice>& devices);
const char* DeviceTypeName(VkPhysicalDeviceType type);

// --- bring-up decisions (pure) ---
// Bindless slots per image heap from the device limits and TG_VK_MAX_TEXTURES (-1 unset).
uint32_t SlotCount(const VkPhysicalDeviceLimits& limits,
                   const VkPhysicalDeviceDescriptorIndexingProperties& indexing,
                   long long maxTextures);
// The EDRAM sample count for a request of 2 or 4 and the device's framebuffer masks; 0 none.
uint32_t ChooseMsaa(long request, VkSampleCountFlags colour, VkSampleCountFlags depth);
// Frames in flight from TG_VK_FRAMES_IN_FLIGHT's text (null when unset).
uint32_t FramesInFlightFrom(const char* text);
// Mirror size for a store on a device whose largest device-local heap is `heap` bytes.
uint64_t MirrorSize(uint64_t store, uint64_t heap);
// Re-decorates set 4 / binding 0 as set 0 / binding 1 (the folded 1D heap); true when any
// decoration changed.
bool RemapHeapBindings(std::vector<uint32_t>& words);
// The heap set layouts (five, or four with the 1D heap folded into set 0), `descriptors`
// slots each, update-after-bind and partially bound; the first failure's result.
VkResult CreateHeapSetLayouts(VkDevice device, bool folded, uint32_t descriptors,
                              VkDescriptorSetLayout* layouts);
bool InitCommon();
bool InitTargets();

// --- images, buffers, memory ---
const char* ResultName(VkResult r);
void NoteBringupFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While alive, failures are not recorded as the user's reason: bring-up recovers from them.
struct RecoverableFailures {
  RecoverableFailures();
  ~RecoverableFailures();
};
// Prints the failing call's line and records its reason.
void VkFailed(const char* call, VkResult r);
bool CreateImage(Image& img, uint32_t width, uint32_t height, VkFormat format,
                 VkImageUsageFlags usage, VkImageAspectFlags aspect, VkImageViewType viewType,
                 uint32_t layers, VkComponentMapping mapping, uint32_t mips, bool pooled,
                 VkSampleCountFlagBits samples);
void DestroyImage(Image& img);
void RetireImage(Image& img);
void DestroyRetired(uint64_t completedFrame);
bool CreateBuffer(Buffer& buf, uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags props,
                  bool wantAddress, const char* name);
VkFormat EdramDepthFormat();
bool CreateEdramResolveTargets(uint32_t width, uint32_t height);
VkMemoryPropertyFlags ReadbackMemoryProps();
void NameImage(const Image& img, const char* format, ...) __attribute__((format(printf, 2, 3)));
void NameObject(uint64_t handle, VkObjectType type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CreateStoreMirror();
bool CreateDummy(Image& img, VkImageViewType viewType, uint32_t layers, uint32_t set);
uint64_t LargestDeviceLocalHeap();

// --- layout transitions ---
struct BarrierMasks {
  VkPipelineStageFlags stage;
  VkAccessFlags access;
};
// Stage and access for one side of a transition out of or into `layout`.
BarrierMasks BarrierMasksFor(VkImageLayout layout, bool destination);
// Records one transition from the tracked layout and tracks the new one; false when the
// image was already there (nothing recorded).
bool Barrier(VkCommandBuffer cmd, Image& img, VkImageLayout to, VkImageAspectFlags aspect);
// The masks both sides of a barrier use, after the wide and poison arms.
void BarrierSides(VkImageLayout from, VkImageLayout to, bool wide, bool poison, BarrierMasks& src,
                  BarrierMasks& dst);
VkImageAspectFlags BarrierAspect(VkFormat format, VkImageAspectFlags aspect);
extern std::atomic<uint64_t> g_barrierN, g_barrierWide;

// --- internal resolution ---
struct Resolution {
  uint32_t width, height;
};
Resolution InternalRes();
uint32_t ResScale();
bool WideMode();
bool NarrowMode();
float WideFovFactor();
float WideFovFactorFor(uint32_t width, uint32_t height);

// --- built-in shaders ---
extern const uint32_t kDrawIdFragSpv[];
extern const size_t kDrawIdFragSpvSize;  // bytes
extern const uint32_t kNullFragSpv[];
extern const size_t kNullFragSpvSize;

// --- frame lifecycle ---
void BeginFrame();
void BeginRendering();
// Begins dynamic rendering in `cb` through `begin` on a colour and a depth-stencil view,
// loading and storing both.
void BeginLoadStoreRendering(PFN_vkCmdBeginRendering begin, VkCommandBuffer cb,
                             VkImageView colourView, VkImageView depthView, uint32_t width,
                             uint32_t height);
// The same on both EDRAM images.
void BeginEdramRendering(VkCommandBuffer cb);
void EndRendering();
void FlushPendingClears(const char* counter);
// Checks a frame call's result; a failure turns the renderer off for the rest of the run.
bool FrameCallOk(const char* call, VkResult r);
// Turns the renderer off: one line, the bug report and the failure box; no later Vulkan call.
void RendererOff(const char* where, VkResult r);
// 64-bit FNV-1a over whole words, the draw-order gate's hash.
uint64_t OrderHash(const uint64_t* keys, size_t count);
// The first index where two orders differ (the shorter length when one is a prefix).
size_t FirstDivergence(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
// Destroys queued images whose frames are done and hands their heap slots back.
void DestroyRetiredImages();
// Retires an image whose 2D heap slot comes back when the image is destroyed.
void RetireImageWithSlot(Image& img, uint32_t slot);
extern uint64_t g_prTailDraws, g_prTailInstances, g_prEmptyInstances, g_cycPendBeginNs;

// --- GPU timing regions ---
inline constexpr uint32_t kGpKinds = 13;
extern const char* const kGpNames[kGpKinds];
extern VkQueryPool g_tsPool, g_gpPool, g_stPool;
extern uint64_t g_tsFrameOf[8];
extern uint32_t g_gpNext[3], g_stNext[3];
extern uint64_t g_gpFrameOf[3];
extern int32_t g_gpPassSeg;
extern uint64_t g_gpPassDraws, g_gpPassExt, g_gpPassExtPx;
extern bool g_gpPassShadow;
extern uint64_t g_gpOverflow, g_stOverflow;
extern uint64_t g_gpKindNs[kGpKinds], g_gpKindN[kGpKinds], g_gpKindStats[kGpKinds][6];
extern uint64_t g_gpBadReads;
extern uint64_t g_gpFrames, g_gpTotalNs, g_gpAttribNs;  // frames whose regions were read
extern uint64_t g_gpuFrameNsTotal, g_gpuFrames, g_gpuLastFrameNs;
extern uint64_t g_fenceWaitNsTotal;  // CPU time blocked on frame-slot fences
struct GpuSegEntry {
  uint32_t beginQuery = 0;
  uint32_t endQuery = 0xFFFFFFFFu;
  uint16_t kind = 13;
  uint64_t passExtent = 0;
  uint32_t statsQuery = 0xFFFFFFFFu;
};
extern std::vector<GpuSegEntry> g_gpSegs[3];
bool GpuPassesOn();
// The pass kind for a draw count, or 4 for a shadow pass.
uint16_t PassKind(uint64_t draws, bool shadow);
void GpuFrameStart();
uint32_t GpuSegBegin();
void GpuSegClose(uint32_t index, uint16_t kind);
// Closes the region it names when it leaves scope.
struct GpuSeg {
  int32_t index;
  uint16_t kind;
  GpuSeg(uint32_t i, uint16_t k) : index(int32_t(i)), kind(k) {}
  ~GpuSeg() { Close(); }
  GpuSeg(const GpuSeg&) = delete;
  GpuSeg& operator=(const GpuSeg&) = delete;
  void Close() {
    if (index >= 0) GpuSegClose(uint32_t(index), kind);
    index = -1;
  }
};
void GpuPassOpen();
void GpuPassClose();
// After a slot's fence: frame GPU time and the per-kind region sums.
void GpuReadSlot(uint32_t slot, uint64_t slotFrame);

// --- resolves ---
void DoResolve(uint8_t* base, const uint32_t* regs);
void CopyFaceIntoCube(VkCommandBuffer cmd, Snapshot& snapshot, CubeSnapshot& cube, uint32_t face);
void CopyCensusSampled(uint32_t key);
// The copy census per surface (key, dead copies, dead pixels, distinct rectangles); the
// renderer's thread only.
struct CopyCensusSurface {
  uint32_t key = 0;
  uint64_t deadCopies = 0, deadPixels = 0;
  size_t rects = 0;
};
std::vector<CopyCensusSurface> CopyCensusSurfaces();
Snapshot* FindSnapshot(uint32_t key);
bool SubmitOneShot(void (*record)(VkCommandBuffer, void*), void* user);
extern uint64_t g_texGen;

// --- frame end ---
void DoSwapImpl(uint32_t frontBuffer);

// --- swapchain ---
struct SwapchainChoice {
  bool ok = false;
  uint32_t width = 0, height = 0;
  VkSurfaceFormatKHR format{};
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  uint32_t imageCount = 0;
  VkImageUsageFlags usage = 0;
  bool dumpRefused = false;  // the dump asked for TRANSFER_SRC and the surface has none
};
// The swapchain's extent, format, present mode, image count and usage for a surface.
SwapchainChoice ChooseSwapchain(const VkSurfaceCapabilitiesKHR& caps,
                                const std::vector<VkSurfaceFormatKHR>& formats,
                                const std::vector<VkPresentModeKHR>& modes, uint32_t wantW,
                                uint32_t wantH, bool fifo, bool dump);
bool CreateSwapchain(uint32_t width, uint32_t height);
void DestroySwapchainObjects();
void WaitAllFramesIdle();
struct Placement {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool clear = false;  // the destination leaves part of the image uncovered
};
// Where a present of pw x ph lands in a sw x sh swapchain image.
Placement PlacePresent(uint32_t pw, uint32_t ph, uint32_t sw, uint32_t sh, bool stretch);

// --- gamma-ramp present pass ---
namespace gammaramp {
bool On();
// Draws the source through the display gamma table; the output image, or null when the
// source stays the present source.
Image* Apply(Image& source, uint32_t width, uint32_t height);
uint64_t Applied();
// The loaded table's version, and the version each slot's uniform buffer holds.
uint32_t LoadedVersion();
uint32_t SlotVersion(uint32_t slot);
}  // namespace gammaramp

// --- regrowth ---
enum class Regrow { None, Ceiling, Grow };
// What a buffer of `size` bytes does when a frame asked for `wanted`, toward `ceiling`;
// `target` is the size to grow to.
Regrow RegrowDecision(uint64_t size, uint64_t wanted, uint64_t ceiling, uint64_t& target);
void RegrowBuffers();
void DestroyBuffer(Buffer& buf);

// --- debug-overlay panel ---
// out = (c * a + u * (255 - a)) / 255 per colour channel, alpha 255; without under-pixels
// each pixel composites over itself.
void CompositePanel(const uint8_t* panel, const uint8_t* under, uint8_t* out, size_t pixels);
// The same composite on the baseline instruction set (CompositePanel picks AVX2 when present);
// `under` is never null here.
void CompositePanelSse2(const uint8_t* panel, const uint8_t* under, uint8_t* out, size_t pixels);
// Where the host's panel comes from; tests replace the host's debug overlay.
using PanelSource = bool (*)(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height,
                             uint32_t& x, uint32_t& y, uint32_t& refWidth, uint32_t& refHeight);
void SetPanelSource(PanelSource source);
// Records the panel over the acquired swapchain image (in TRANSFER_DST_OPTIMAL).
void RecordPanel(VkImage image, uint32_t width, uint32_t height);

// --- live rescale ---
bool CreateEdramTargets(uint32_t width, uint32_t height);
// Takes the pending resolution requests and applies one at a frame start.
void ApplyPendingRenderScale();
struct LiveRequest {
  bool refused = false;  // not a resolution this device can render
  bool nothing = false;  // equal to the current one
  uint32_t width = 0, height = 0;
};
// The new internal resolution for a scale request s (1..4) or a size request, checked
// against the settings' rule and the device's image and framebuffer limits.
LiveRequest DecideLiveRequest(uint32_t scale, uint64_t size, uint32_t curW, uint32_t curH,
                              uint32_t edramHeight, uint32_t maxImage, uint32_t maxFbW,
                              uint32_t maxFbH, bool (*valid)(unsigned, unsigned));
