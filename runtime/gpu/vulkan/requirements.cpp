// The renderer's feature requirements and the --diag report: one table drives both the
// device bring-up and the report, so they can never disagree.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader.h"

// Each macro expands to the first three initialisers of a table row: the member's name as text,
// the structure that holds it, and its byte offset there. Name and offset come from one token, so
// they cannot drift apart. The V10 offset is measured from VkPhysicalDeviceFeatures, not from the
// Features2 wrapper around it.
#define REQ10(m) #m, FeatureStruct::V10, offsetof(VkPhysicalDeviceFeatures, m)
#define REQ12(m) #m, FeatureStruct::V12, offsetof(VkPhysicalDeviceVulkan12Features, m)
#define REQ13(m) #m, FeatureStruct::V13, offsetof(VkPhysicalDeviceVulkan13Features, m)

// One row per feature: name, structure, offset, whether it is required, and the reason printed
// beside it. The row order matters, because the kRow constants below address three rows by
// position, and the size of 18 is repeated as the loop bound in EvaluateRequirements.
const FeatureReq kFeatureReqs[18] = {
    {REQ12(bufferDeviceAddress), true,
     "the translated shaders load constants through raw 64-bit addresses"},
    {REQ12(descriptorIndexing), true, "the bindless texture/sampler heaps"},
    {REQ12(runtimeDescriptorArray), true, "the bindless heaps are unsized arrays in the shaders"},
    {REQ12(descriptorBindingPartiallyBound), true, "heap slots are bound as textures arrive"},
    {REQ12(descriptorBindingUpdateUnusedWhilePending), true,
     "heap slots are written while a frame is in flight"},
    {REQ12(descriptorBindingSampledImageUpdateAfterBind), true,
     "the texture heap is updated after the set is bound"},
    {REQ12(descriptorBindingVariableDescriptorCount), true,
     "the heap's size comes from the device, not the layout"},
    {REQ12(shaderSampledImageArrayNonUniformIndexing), true,
     "a draw's texture index is a per-draw constant"},
    {REQ13(dynamicRendering), true, "no render-pass objects; the EDRAM target is one image"},
    {REQ10(shaderInt64), true,
     "the Int64 capability is in 450 of 450 translated shaders (part 105 census)"},
    {REQ10(independentBlend), true, "per-render-target blend state, as Xenos has"},
    {REQ10(textureCompressionBC), true, "the title's DXT1/3/5 textures are uploaded as BC"},
    {REQ10(samplerAnisotropy), false, "distance filtering stays trilinear without it (part 41)"},
    {REQ10(occlusionQueryPrecise), false,
     "TG_VK_RT_COVERAGE cannot report sample counts without it"},
    {REQ10(pipelineStatisticsQuery), false,
     "TG_VK_GPU_STATS (the per-pass vertex/fragment invocation census) needs it"},
    {REQ10(shaderClipDistance), false,
     "the shader cache's vertex modules export ClipDistance for the guest's user clip planes "
     "(the zombie-slicing mechanism). Set TG_NO_CLIP_SHADERS=1 to rebuild the cache without "
     "them; slicing will show two whole bodies again"},
    {REQ10(fillModeNonSolid), false, "no consumer: every pipeline's polygonMode is FILL"},
    {REQ10(depthClamp), false, "no consumer: no pipeline enables depth clamp"},
};

namespace {
// Zero-based positions in kFeatureReqs: shaderInt64 is row 9,
// shaderSampledImageArrayNonUniformIndexing row 7 and shaderClipDistance row 15. Inserting,
// removing or moving a row above any of them means updating these, or the special cases silently
// apply to another feature.
constexpr size_t kRowInt64 = 9, kRowNonUniform = 7, kRowClip = 15;

// The member a row names inside one of the three feature structures (const or not).
template <typename F10, typename F12, typename F13>
auto* Member(FeatureStruct where, size_t offset, F10& f, F12& f12, F13& f13) {
  using Byte = std::conditional_t<std::is_const_v<F10>, const char, char>;
  using Bool = std::conditional_t<std::is_const_v<F10>, const VkBool32, VkBool32>;
  // The offset counts bytes, so the base is a char pointer. V10 starts from f.features because
  // Features2 opens with sType and pNext, which the row's offset does not include. Constness is
  // taken from F10 alone, so the three structures must be passed all const or all mutable.
  Byte* base = where == FeatureStruct::V10   ? reinterpret_cast<Byte*>(&f.features)
               : where == FeatureStruct::V12 ? reinterpret_cast<Byte*>(&f12)
                                             : reinterpret_cast<Byte*>(&f13);
  return reinterpret_cast<Bool*>(base + offset);
}

// For the clip-distance and Int64 rows the translator's answer replaces the table's flag, since
// the need depends on which shaders are wanted. Ask this function, not the required field, whether
// an absent feature is fatal.
bool RowRequired(size_t row) {
  if (row == kRowClip) return ShaderTranslator::ClipPlanesWanted();
  if (row == kRowInt64) return ShaderTranslator::Int64Wanted();
  return kFeatureReqs[row].required;
}

}  // namespace

// Must run before QueryDeviceCaps, which fills in pNext links but not sType. Vulkan identifies
// each chained structure by its sType, so an unset one would not be filled. The assignment also
// drops whatever an earlier device left behind.
void PrepareDeviceCaps(DeviceCaps& caps) {
  caps = DeviceCaps{};
  caps.driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  caps.features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  caps.features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  caps.features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
}

void QueryDeviceCaps(VkPhysicalDevice device, DeviceCaps& caps) {
  vkGetPhysicalDeviceProperties(device, &caps.properties);
  const uint32_t api = caps.properties.apiVersion;
  // The driver-properties structure is core only from Vulkan 1.2, so older devices leave hasDriver
  // as it was and the report prints a substitute line.
  if (api >= VK_API_VERSION_1_2) {
    VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    p2.pNext = &caps.driver;
    vkGetPhysicalDeviceProperties2(device, &p2);
    caps.hasDriver = true;
  }
  caps.features.pNext = nullptr;
  caps.features12.pNext = nullptr;
  // The chain grows with the device's version: 1.1 gets the base features alone, 1.2 adds
  // features12, and 1.3 hangs features13 behind that. A structure left out keeps its prepared
  // values, so on a 1.2 device dynamicRendering is not reported as present.
  if (api >= VK_API_VERSION_1_2) caps.features.pNext = &caps.features12;
  if (api >= VK_API_VERSION_1_3) caps.features12.pNext = &caps.features13;
  vkGetPhysicalDeviceFeatures2(device, &caps.features);
  // The links point into caps itself. Clearing them means a copy of caps does not carry pointers
  // back into the original.
  caps.features.pNext = nullptr;
  caps.features12.pNext = nullptr;
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(device, nullptr, &n, nullptr);
  caps.extensions.resize(n);
  vkEnumerateDeviceExtensionProperties(device, nullptr, &n, caps.extensions.data());
  // The second call rewrites n with the number of entries actually written, so the vector is cut
  // to it and HasExtension does not scan unfilled slots.
  caps.extensions.resize(n);
}

bool HasExtension(const DeviceCaps& caps, const char* name) {
  for (const auto& e : caps.extensions)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

// Walks the table once, reading each feature from caps and writing to the same member of the
// enable structures. It only sets bits and appends names, so the caller supplies cleared
// structures and an empty list. Without dynamicRendering, for example, its name joins missing;
// without samplerAnisotropy the bit stays unset and only a line is printed.
void EvaluateRequirements(const DeviceCaps& caps, VkPhysicalDeviceFeatures2& enable,
                          VkPhysicalDeviceVulkan12Features& enable12,
                          VkPhysicalDeviceVulkan13Features& enable13,
                          std::vector<std::string>& missing, const char* tag, bool verbose) {
  for (size_t row = 0; row < 18; ++row) {
    const FeatureReq& req = kFeatureReqs[row];
    const bool present =
        *Member(req.where, req.offset, caps.features, caps.features12, caps.features13) == VK_TRUE;
    const bool required = RowRequired(row);
    // Only features the device reports are switched on, because vkCreateDevice fails when asked
    // for an unsupported one.
    if (present)
      *Member(req.where, req.offset, enable, enable12, enable13) = VK_TRUE;
    else if (required)
      missing.emplace_back(req.name);
    // A per-draw constant index is dynamic indexing as well.
    if (row == kRowNonUniform && caps.features.features.shaderSampledImageArrayDynamicIndexing)
      enable.features.shaderSampledImageArrayDynamicIndexing = VK_TRUE;
    // The diagnostic report lists every row, while the quiet mode prints absent ones only,
    // optional features included.
    if (verbose)
      std::fprintf(stderr, "%s   %-48s %-8s %s — %s\n", tag, req.name,
                   present ? "present" : "ABSENT", required ? "REQUIRED" : "optional", req.reason);
    else if (!present)
      std::fprintf(stderr, "%s device lacks %s (%s) — %s\n", tag, req.name,
                   required ? "REQUIRED" : "optional", req.reason);
  }
}

// Uses the usual count-then-fill pair of calls. An empty vector means no device was found, and the
// handles are valid only while the instance lives.
std::vector<VkPhysicalDevice> ListDevices(VkInstance instance) {
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devs(n);
  if (n) vkEnumeratePhysicalDevices(instance, &n, devs.data());
  devs.resize(n);
  return devs;
}

// Reduces the devices to their types in the same order, so the index returned by the other
// overload is also an index into devices.
uint32_t PickDevice(const std::vector<VkPhysicalDevice>& devices) {
  std::vector<VkPhysicalDeviceType> types;
  for (auto d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    types.push_back(p.deviceType);
  }
  return PickDevice(types);
}

// The first discrete GPU wins, otherwise index 0: integrated, discrete, discrete gives 1, and
// integrated, CPU gives 0. An empty list also gives 0, so callers must rule that out before
// indexing.
uint32_t PickDevice(const std::vector<VkPhysicalDeviceType>& types) {
  for (uint32_t i = 0; i < types.size(); ++i)
    if (types[i] == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return i;
  return 0;
}

const char* DeviceTypeName(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "integrated GPU";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "discrete GPU";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return "virtual GPU";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "CPU (software)";
    default:
      return "other";
  }
}

namespace {
// Reports on the picked device in detail. The verdict is lowered here but never raised, so the
// caller must start it at true.
void DiagChecks(VkPhysicalDevice dev, const DeviceCaps& caps, const char* tag, bool& verdict) {
  const uint32_t api = caps.properties.apiVersion;
  // There is no early return, so a device that is too old still gets the full feature list. The
  // version is packed with the minor in ten bits from bit 12 and the major from bit 22, so 4202496
  // prints as 1.2.
  if (api < VK_API_VERSION_1_3) {
    std::fprintf(stderr,
                 "%s   VERDICT: CANNOT run the renderer — Vulkan 1.3 is required and this device "
                 "reports %u.%u\n",
                 tag, api >> 22, (api >> 12) & 0x3FF);
    verdict = false;
  }
  std::fprintf(stderr, "%s   features the renderer asks for:\n", tag);
  // Scratch structures: no device is created here, and only the missing list and the printed rows
  // are used. Running the same evaluation as bring-up keeps the two answers in step.
  VkPhysicalDeviceFeatures2 e{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan12Features e12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features e13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  std::vector<std::string> missing;
  EvaluateRequirements(caps, e, e12, e13, missing, tag, true);
  if (missing.empty()) {
    std::fprintf(stderr, "%s   every REQUIRED feature is present\n", tag);
  } else {
    std::fprintf(stderr, "%s   VERDICT: CANNOT run the renderer — missing REQUIRED:", tag);
    for (auto& m : missing) std::fprintf(stderr, " %s", m.c_str());
    std::fprintf(stderr, "\n");
    verdict = false;
  }
  std::fprintf(stderr, "%s   VK_KHR_swapchain: %s (needed to present into a window)\n", tag,
               HasExtension(caps, VK_KHR_SWAPCHAIN_EXTENSION_NAME) ? "present" : "ABSENT");
  // Ray query counts as supported only when all three extensions are there; the result is printed
  // and does not touch the verdict.
  const bool rq = HasExtension(caps, "VK_KHR_acceleration_structure") &&
                  HasExtension(caps, "VK_KHR_ray_query") &&
                  HasExtension(caps, "VK_KHR_deferred_host_operations");
  std::fprintf(stderr, "%s   ray query (parked feature): %s\n", tag,
               rq ? "supported" : "unsupported (fine; RT is parked)");
  VkFormatProperties d24{}, d32{};
  vkGetPhysicalDeviceFormatProperties(dev, VK_FORMAT_D24_UNORM_S8_UINT, &d24);
  vkGetPhysicalDeviceFormatProperties(dev, VK_FORMAT_D32_SFLOAT_S8_UINT, &d32);
  // D24 is chosen only if it can be sampled with optimal tiling and TG_VK_DEPTH_FLOAT is absent;
  // in every other case the line names D32.
  const bool d24Sampled = d24.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  const bool depthFloat = Env_Present("TG_VK_DEPTH_FLOAT");
  std::fprintf(stderr, "%s   D24_UNORM_S8_UINT sampleable: %s -> EDRAM depth format %s%s\n", tag,
               d24Sampled ? "yes" : "no",
               d24Sampled && !depthFloat ? "D24_UNORM_S8_UINT" : "D32_SFLOAT_S8_UINT",
               depthFloat ? " (TG_VK_DEPTH_FLOAT)" : "");
  if (!(d32.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
    std::fprintf(stderr,
                 "%s   D32_SFLOAT_S8_UINT is not a depth attachment here — a device with neither "
                 "depth format cannot run the renderer\n",
                 tag);
  const auto& lim = caps.properties.limits;
  const VkSampleCountFlags c = lim.framebufferColorSampleCounts;
  const VkSampleCountFlags d = lim.framebufferDepthSampleCounts;
  // A sample count is usable only if colour and depth both offer it, hence the masks are combined.
  // Bit values equal the counts: colour 0x7 and depth 0x5 share 0x5, which lacks 2 but has 4, so
  // 4x is reported.
  std::fprintf(stderr,
               "%s   framebuffer sample counts: colour %#x depth %#x -> the 2x MSAA default %s\n",
               tag, c, d,
               (c & d & 2)   ? "is available"
               : (c & d & 4) ? "is unavailable; 4x would be used"
                             : "is unavailable; single-sample");
  VkPhysicalDeviceMemoryProperties mem{};
  vkGetPhysicalDeviceMemoryProperties(dev, &mem);
  unsigned long long local = 0;
  // Each device-local heap is cut to whole megabytes before adding, so heaps of 8 GiB and 256 MiB
  // give 8192 + 256 = 8448.
  for (uint32_t i = 0; i < mem.memoryHeapCount; ++i)
    if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
      local += mem.memoryHeaps[i].size >> 20;
  std::fprintf(stderr,
               "%s   device-local memory: %llu MB in %u heap%s; max 2D image %u; sampled images "
               "per stage %u\n",
               tag, local, mem.memoryHeapCount, mem.memoryHeapCount == 1 ? "" : "s",
               lim.maxImageDimension2D, lim.maxPerStageDescriptorSampledImages);
  if (lim.maxBoundDescriptorSets < 5)
    std::fprintf(stderr,
                 "%s   bound descriptor sets: %u — the 1D heap folds into set 0 as binding 1\n",
                 tag, lim.maxBoundDescriptorSets);
  // The period is the number of nanoseconds per timestamp tick; without a positive one, ticks
  // cannot be turned into a GPU time.
  std::fprintf(stderr, "%s   timestamps: period %.3f ns%s\n", tag, double(lim.timestampPeriod),
               lim.timestampPeriod > 0 ? "" : " (GPU frame time unavailable)");
}
}  // namespace

// Prints the loader, each device and the detailed checks for the pick, all to stderr. It returns
// false when no instance can be created, no device exists or the pick fails a check.
bool VkRenderer_Diag() {
  const char* tag = "[diag] vulkan:";
  uint32_t loader = VK_API_VERSION_1_0;
  // A Vulkan 1.0 loader does not have this entry point, so it is looked up at run time. A null
  // pointer or a failed call leaves the version at 1.0.
  auto enumVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
      vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
  if (enumVersion && enumVersion(&loader) != VK_SUCCESS) loader = VK_API_VERSION_1_0;
  std::fprintf(stderr, "%s loader instance version %u.%u.%u\n", tag, loader >> 22,
               (loader >> 12) & 0x3FF, loader & 0xFFF);
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "tg_runtime --diag";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  // No layers or instance extensions are requested, so the report needs no window or surface.
  VkResult r = vkCreateInstance(&ci, nullptr, &instance);
  if (r != VK_SUCCESS) {
    std::fprintf(stderr,
                 "%s vkCreateInstance FAILED: VkResult %d — no Vulkan loader/ICD usable from this "
                 "process (is a Vulkan driver installed?)\n",
                 tag, int(r));
    return false;
  }
  const std::vector<VkPhysicalDevice> devs = ListDevices(instance);
  const uint32_t n = uint32_t(devs.size());
  std::fprintf(stderr, "%s %u physical device%s\n", tag, n, n == 1 ? "" : "s");
  // Leaves before PickDevice, whose 0 for an empty list would not name a real device. The instance
  // already exists here and has to be destroyed on this path too.
  if (n == 0) {
    vkDestroyInstance(instance, nullptr);
    return false;
  }
  const uint32_t pick = PickDevice(devs);
  bool verdict = true;
  for (uint32_t i = 0; i < n; ++i) {
    // Fresh caps for each device, in the required order: prepare, then query.
    DeviceCaps caps;
    PrepareDeviceCaps(caps);
    QueryDeviceCaps(devs[i], caps);
    const auto& p = caps.properties;
    std::fprintf(stderr, "%s   [%u] %s (%s) Vulkan %u.%u.%u vendor %#06x device %#06x%s\n", tag, i,
                 p.deviceName, DeviceTypeName(p.deviceType), p.apiVersion >> 22,
                 (p.apiVersion >> 12) & 0x3FF, p.apiVersion & 0xFFF, p.vendorID, p.deviceID,
                 i == pick ? "  <- the renderer would use this one" : "");
    if (caps.hasDriver) {
      const auto& cv = caps.driver.conformanceVersion;
      std::fprintf(stderr, "%s       driver: %s — %s (driver id %d), conformance %u.%u.%u.%u\n",
                   tag, caps.driver.driverName, caps.driver.driverInfo, int(caps.driver.driverID),
                   cv.major, cv.minor, cv.subminor, cv.patch);
    } else {
      std::fprintf(stderr, "%s       driver: (device is below Vulkan 1.2; no driver properties)\n",
                   tag);
    }
    // Only the pick decides the verdict. Another GPU that would pass does not rescue it, since the
    // renderer would not use that one.
    if (i == pick) DiagChecks(devs[i], caps, tag, verdict);
  }
  std::fprintf(stderr, "%s VERDICT: the renderer %s on this machine's pick\n", tag,
               verdict ? "CAN run" : "CANNOT run");
  // Destroyed only after the loop, because the physical device handles belong to the instance.
  vkDestroyInstance(instance, nullptr);
  return verdict;
}
