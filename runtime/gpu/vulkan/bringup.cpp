// Device bring-up: instance, GPU pick, requirements, device, command table, EDRAM sample
// count and depth format, command pool, frame slots, bindless heaps and pipeline layout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/settings_source.h"
#include "runtime/shader/shader_abi.h"

namespace {
// Brings the Vulkan renderer from nothing to a usable device and leaves the results in the shared
// Renderer R and a few globals. InitCommon allocates R, then InitDevice creates the instance,
// picks a GPU and queue, checks requirements, creates the device and builds the command pool,
// frame slots and descriptor heaps; InitTargets runs only if all of that succeeds. The order
// matters because the later steps read handles, limits and slot counts stored by the earlier ones.
// A failed step logs a line and returns false up the chain, except that an incomplete command
// table aborts the process. A swapchain that cannot be used is no failure: it clears
// R->swapchainPath and presentation goes through readback.
void PrintVersionLine(const char* prefix, const char* name, uint32_t v) {
  std::fprintf(stderr, "%s%s (Vulkan %u.%u.%u)\n", prefix, name, v >> 22, (v >> 12) & 0x3FF,
               v & 0xFFF);
}

// Logs the failing call and returns false, so that a bool function can report and leave in one
// return statement.
bool Fail(const char* call, VkResult r) {
  VkFailed(call, r);
  return false;
}

// Outcome of one try at creating an instance. Creation can succeed while the device count fails or
// is zero, so the three results are kept apart and Worked() demands all of them.
struct InstanceAttempt {
  VkResult create = VK_SUCCESS;
  VkResult count = VK_SUCCESS;
  uint32_t devices = 0;
  bool Worked() const { return create == VK_SUCCESS && count == VK_SUCCESS && devices > 0; }
};

// Creates R->instance and counts its devices. A null array makes the enumeration return only the
// count. When the count fails the instance stays alive in R, and LadderRung destroys it before the
// next try.
InstanceAttempt TryInstance(const VkInstanceCreateInfo& ci) {
  InstanceAttempt a;
  a.create = vkCreateInstance(&ci, nullptr, &R->instance);
  if (a.create != VK_SUCCESS) {
    // Keeps the handle null after a failure, because LadderRung destroys whatever non-null handle
    // it finds here.
    R->instance = VK_NULL_HANDLE;
    return a;
  }
  a.count = vkEnumeratePhysicalDevices(R->instance, &a.devices, nullptr);
  return a;
}

// One retry with an environment variable set first. The Vulkan loader reads such variables while
// creating an instance, so the old instance has to go and a new one be made for the value to
// count. The variable stays set for the rest of the process, so a second rung runs with both
// variables in force.
InstanceAttempt LadderRung(const VkInstanceCreateInfo& ci, const char* what, const char* var,
                           const char* value) {
  if (R->instance) vkDestroyInstance(R->instance, nullptr);
  R->instance = VK_NULL_HANDLE;
  setenv(var, value, 1);
  InstanceAttempt a = TryInstance(ci);
  std::fprintf(stderr,
               "[vk]   retry, %s (%s=%s): vkCreateInstance %d, vkEnumeratePhysicalDevices %d, %u "
               "device(s)%s\n",
               what, var, value, int(a.create), int(a.count), a.devices,
               a.Worked() ? " — THIS RUNG WORKED" : "");
  return a;
}

// Builds the extension and layer lists, then tries the instance in stages: as requested, with less
// validation if the loader lacks a piece, and finally with implicit layers disabled. Each stage
// runs only if the one before it did not give a working result.
bool CreateInstance() {
  const bool sync = Env_Present("TG_VK_SYNC_VALIDATION");
  // Asking for synchronization validation turns on the validation layer too, since the layer is
  // what carries out the extra checks.
  const bool validation = sync || Env_Present("TG_VK_VALIDATION");
  std::vector<const char*> extensions;
  // Decided before the instance exists because surface extensions can only be enabled when it is
  // created. Later steps may turn this flag off but never back on.
  R->swapchainPath = Host_VulkanSwapchainWanted();
  if (R->swapchainPath) {
    extensions = Host_VulkanInstanceExtensions();
    if (extensions.empty()) {
      std::fprintf(stderr,
                   "[vk] swapchain: SDL named no instance extensions — presenting through the "
                   "readback path instead.\n");
      R->swapchainPath = false;
    }
  }
  std::vector<const char*> layers;
  VkValidationFeaturesEXT vf{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  // Static storage, because vf keeps a pointer to this value and is read again on each creation
  // attempt.
  static const VkValidationFeatureEnableEXT kSync =
      VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  if (validation) {
    layers.push_back("VK_LAYER_KHRONOS_validation");
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    std::fprintf(stderr, "[vk] validation layer requested\n");
    if (sync) {
      extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
      vf.enabledValidationFeatureCount = 1;
      vf.pEnabledValidationFeatures = &kSync;
      std::fprintf(stderr,
                   "[vk] SYNCHRONIZATION validation requested — this is the gate for the narrowed "
                   "barrier masks; TG_VK_BARRIER_POISON=1 is the positive control that proves it "
                   "can fail\n");
    }
  }
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "tg_runtime";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pNext = sync ? &vf : nullptr;
  ci.pApplicationInfo = &app;
  // The create info holds raw pointers and counts taken from the two vectors, so this must run
  // again after every change to them and before the next TryInstance.
  auto apply = [&] {
    ci.enabledExtensionCount = uint32_t(extensions.size());
    ci.ppEnabledExtensionNames = extensions.data();
    ci.enabledLayerCount = uint32_t(layers.size());
    ci.ppEnabledLayerNames = layers.data();
  };
  apply();
  InstanceAttempt a = TryInstance(ci);
  if (validation && a.create == VK_ERROR_EXTENSION_NOT_PRESENT) {
    std::fprintf(stderr,
                 "[vk] VK_EXT_debug_utils is absent — validation messages will name raw handles "
                 "rather than our objects\n");
    extensions.pop_back();
    apply();
    a = TryInstance(ci);
  }
  if (validation && a.create == VK_ERROR_LAYER_NOT_PRESENT) {
    if (!extensions.empty() &&
        std::strcmp(extensions.back(), VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0)
      extensions.pop_back();
    // A missing layer is not fatal: the run goes on with an empty layer list.
    layers.clear();
    std::fprintf(stderr,
                 "[vk] VK_LAYER_KHRONOS_validation is NOT INSTALLED — continuing WITHOUT it "
                 "(Fedora: sudo dnf install vulkan-validation-layers)\n");
    apply();
    a = TryInstance(ci);
  }
  // Also reached when creation succeeded but no device was listed, since an implicit layer can
  // hide devices as well as break creation. Setting TG_VK_NO_LAYER_RETRY keeps the first result.
  if (!a.Worked() && !Env_Present("TG_VK_NO_LAYER_RETRY")) {
    std::fprintf(stderr,
                 "[vk] instance %s (vkCreateInstance %d, vkEnumeratePhysicalDevices %d, %u "
                 "device(s)) — retrying without implicit layers (TG_VK_NO_LAYER_RETRY=1 is the "
                 "control)\n",
                 a.create != VK_SUCCESS ? "creation FAILED" : "lists no usable device",
                 int(a.create), int(a.count), a.devices);
    // The narrow remedy comes first, so that other implicit layers stay active if disabling this
    // single one is enough.
    a = LadderRung(ci, "AMD switchable-graphics layer disabled",
                   "DISABLE_LAYER_AMD_SWITCHABLE_GRAPHICS_1", "1");
    if (!a.Worked())
      a = LadderRung(ci, "every implicit layer disabled", "VK_LOADER_LAYERS_DISABLE", "~implicit~");
  }
  if (a.create != VK_SUCCESS) return Fail("vkCreateInstance", a.create);
  // Zero devices with a successful count still returns true. InitDevice then finds the empty list
  // and records the clearer reason that no GPU is listed.
  if (a.count != VK_SUCCESS) return Fail("vkEnumeratePhysicalDevices", a.count);
  return true;
}

// Picks the depth-stencil format for EDRAM. Depth resolves are read in shaders, so D24 is taken
// only if the device can sample it with optimal tiling; otherwise the 32-bit float format is used.
// Needs R->physicalDevice to be set.
VkFormat ChooseDepthFormat() {
  if (Env_Present("TG_VK_DEPTH_FLOAT")) {
    std::fprintf(stderr, "[vk] EDRAM depth format: D32_SFLOAT_S8_UINT (TG_VK_DEPTH_FLOAT)\n");
    return VK_FORMAT_D32_SFLOAT_S8_UINT;
  }
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(R->physicalDevice, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
  if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) {
    std::fprintf(stderr, "[vk] EDRAM depth format: D24_UNORM_S8_UINT\n");
    return VK_FORMAT_D24_UNORM_S8_UINT;
  }
  std::fprintf(stderr,
               "[vk] EDRAM depth format: D24_UNORM_S8_UINT is NOT sampleable on this device (AMD) "
               "— using D32_SFLOAT_S8_UINT so depth resolves are readable\n");
  return VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Settles the EDRAM sample count from TG_VK_MSAA, the settings file or the default, in that order.
// R->msaaSamples is written only after each device check has passed, so every early return leaves
// the value it already had.
void SettleMsaa() {
  const bool fromEnv = Env_Present("TG_VK_MSAA");
  const int setting = Settings_Msaa();
  long request = setting;
  bool envUsed = false;
  if (fromEnv) {
    const std::string text = Env_Value("TG_VK_MSAA");
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be one of the four numbers. "4" passes, while "4x" stops at the x, "3"
    // is outside the set and an empty value has no digits; those fall back to the setting with a
    // warning.
    if (end != text.c_str() && *end == 0 && (v == 0 || v == 1 || v == 2 || v == 4)) {
      request = v;
      envUsed = true;
    } else {
      std::fprintf(stderr,
                   "[vk] TG_VK_MSAA=%s is not 0/1/2/4 — IGNORED, using the setting (%dx; "
                   "TG_VK_MSAA=0 is the single-sample control)\n",
                   text.c_str(), setting ? setting : 1);
    }
  }
  // Without a msaa line in tg_settings.txt the value is the default, and the lines say so.
  const bool fromFile = !envUsed && Settings_FileGave("msaa");
  // Names where the request came from, so that the refusal and fallback lines below can point at
  // the switch or setting to change.
  char source[64];
  if (envUsed)
    std::snprintf(source, sizeof source, "TG_VK_MSAA=%ld", request);
  else if (fromFile)
    std::snprintf(source, sizeof source, "msaa=%ld in tg_settings.txt", request);
  else
    std::snprintf(source, sizeof source, "msaa=%ld (the default)", request);
  // Both 0 and 1 mean single-sample, so the device is not queried for them.
  if (request <= 1) {
    std::fprintf(stderr,
                 "[vk] %s — EDRAM is SINGLE-SAMPLE by request (the pre-part-93 control arm; the "
                 "default is 2x)\n",
                 envUsed    ? "TG_VK_MSAA=0"
                 : fromFile ? "msaa=0 in tg_settings.txt"
                            : source);
    return;
  }
  VkPhysicalDeviceProperties p;
  vkGetPhysicalDeviceProperties(R->physicalDevice, &p);
  const VkSampleCountFlags c = p.limits.framebufferColorSampleCounts;
  const VkSampleCountFlags d = p.limits.framebufferDepthSampleCounts;
  // Zero means that neither 4x nor 2x works for colour and depth together. A non-zero count may
  // still differ from the request and is reported below.
  const uint32_t count = ChooseMsaa(request, c, d);
  if (!count) {
    std::fprintf(stderr,
                 "[vk] %s REFUSED: the device's framebuffer sample counts (colour %#x, depth %#x) "
                 "support neither 4x nor 2x — EDRAM stays single-sample\n",
                 source, c, d);
    return;
  }
  // Resolve modes are not part of the basic properties; they are returned through a structure
  // chained to the second query.
  VkPhysicalDeviceDepthStencilResolveProperties ds{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES};
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  p2.pNext = &ds;
  vkGetPhysicalDeviceProperties2(R->physicalDevice, &p2);
  // Depth and stencil must both support taking sample zero, as the resolve uses that mode for the
  // combined format. If either lacks it, multisampling is refused altogether.
  if (!(ds.supportedDepthResolveModes & VK_RESOLVE_MODE_SAMPLE_ZERO_BIT) ||
      !(ds.supportedStencilResolveModes & VK_RESOLVE_MODE_SAMPLE_ZERO_BIT)) {
    std::fprintf(stderr,
                 "[vk] %s REFUSED: the device reports no SAMPLE_ZERO depth/stencil resolve mode "
                 "(depth %#x, stencil %#x) — EDRAM stays single-sample\n",
                 source, ds.supportedDepthResolveModes, ds.supportedStencilResolveModes);
    return;
  }
  R->msaaSamples = count;
  // A request for 4 on a device with only 2x in common arrives here with count 2, and the
  // substitution is logged.
  if (long(count) != request)
    std::fprintf(stderr,
                 "[vk] %s is not a framebuffer sample count this device offers (colour %#x, "
                 "depth %#x) — using %ux instead\n",
                 source, c, d, count);
  std::fprintf(stderr,
               "[vk] %s — EDRAM is MULTISAMPLED at %ux (resolves at RB_COPY; SAMPLE_ZERO depth "
               "resolve)%s. TG_VK_MSAA=0 is the single-sample control arm.\n",
               envUsed    ? "TG_VK_MSAA"
               : fromFile ? "msaa in tg_settings.txt"
                          : "msaa (the default)",
               count, !envUsed && request == 2 ? " [the 2x default]" : "");
}

// Fills g_dfn with the commands used while recording draws. vkGetDeviceProcAddr returns entry
// points for this device and so skips the loader's dispatch; TG_VK_NO_DEVICE_PFN goes through the
// instance instead, for comparison. Must run after vkCreateDevice and before anything calls
// through g_dfn.
void ResolveCommandTable() {
  // The order has to match the fields of DeviceFunctions, because the pointers are copied over as
  // one block. A new command needs an entry at the same position in both, and the array sizes here
  // raised.
  static const char* const kNames[13] = {"vkCmdBindPipeline",
                                         "vkCmdSetViewport",
                                         "vkCmdSetScissor",
                                         "vkCmdSetBlendConstants",
                                         "vkCmdSetStencilReference",
                                         "vkCmdSetStencilCompareMask",
                                         "vkCmdSetStencilWriteMask",
                                         "vkCmdBindDescriptorSets",
                                         "vkCmdPushConstants",
                                         "vkCmdBindVertexBuffers",
                                         "vkCmdBindIndexBuffer",
                                         "vkCmdDrawIndexed",
                                         "vkCmdDraw"};
  const bool viaInstance = Env_Present("TG_VK_NO_DEVICE_PFN");
  PFN_vkVoidFunction fns[13];
  int missing = 0;
  for (int i = 0; i < 13; ++i) {
    fns[i] = viaInstance ? vkGetInstanceProcAddr(R->instance, kNames[i])
                         : vkGetDeviceProcAddr(R->device, kNames[i]);
    // The loop goes on after a miss so that the log names every unresolved command before the
    // abort.
    if (!fns[i]) {
      std::fprintf(stderr, "[vk] FATAL: could not resolve device command '%s'\n", kNames[i]);
      ++missing;
    }
  }
  if (missing) {
    std::fprintf(stderr,
                 "[vk] FATAL: %d of %d device commands did not resolve — refusing to run with a "
                 "partially engaged command table\n",
                 missing, 13);
    std::abort();
  }
  // Guards the block copy against a differing number of fields. It cannot see a change of order,
  // so that has to be kept by hand.
  static_assert(sizeof(DeviceFunctions) == sizeof(fns));
  std::memcpy(&g_dfn, fns, sizeof fns);
  std::fprintf(stderr, "[vk] device command table: %d commands resolved via %s%s\n", 13,
               viaInstance ? "vkGetInstanceProcAddr — THE LOADER TRAMPOLINE"
                           : "vkGetDeviceProcAddr — the driver directly",
               viaInstance ? " (TG_VK_NO_DEVICE_PFN=1, the control arm)" : "");
}

// Builds the bindless descriptor heaps and the pipeline layout over them. g_maxDescriptors must
// already be final, since it sizes both the set layouts and the pool, and the two have to agree.
bool CreateHeaps(const VkPhysicalDeviceLimits& limits) {
  // A device that binds fewer than five sets gets the 1D heap as binding 1 of set 0.
  R->heapFolded = limits.maxBoundDescriptorSets < ShaderAbi::kHeapSets;
  // The number of sets drives the layouts, the pool, the allocation and the pipeline layout below,
  // so all four follow the folded choice together.
  R->setCount = R->heapFolded ? ShaderAbi::kFoldedSetCount : ShaderAbi::kHeapSets;
  if (R->heapFolded)
    std::fprintf(stderr,
                 "[vk] the device binds %u descriptor sets — the 1D heap is binding 1 of set 0 "
                 "(four heap sets, one pool)\n",
                 limits.maxBoundDescriptorSets);
  VkResult r = CreateHeapSetLayouts(R->device, R->heapFolded, g_maxDescriptors, R->setLayouts);
  if (r != VK_SUCCESS) return Fail("vkCreateDescriptorSetLayout", r);
  // Four image heaps and one sampler heap. With 65,536 slots this is 262,144 images and 65,536
  // samplers. Folding moves one image heap into set 0 without changing the totals, so the sizes
  // serve both arrangements.
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4 * g_maxDescriptors},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, g_maxDescriptors}};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Required because the set layouts are created with the matching update-after-bind flag; Vulkan
  // does not allow such sets to come from a pool without it.
  pi.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pi.maxSets = R->setCount;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  r = vkCreateDescriptorPool(R->device, &pi, nullptr, &R->descriptorPool);
  if (r != VK_SUCCESS) return Fail("vkCreateDescriptorPool", r);
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = R->descriptorPool;
  ai.descriptorSetCount = R->setCount;
  ai.pSetLayouts = R->setLayouts;
  r = vkAllocateDescriptorSets(R->device, &ai, R->sets);
  if (r != VK_SUCCESS) return Fail("vkAllocateDescriptorSets", r);
  // One range from offset 0 shared by both stages. Push calls made with this layout must name both
  // stages for bytes within it.
  VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         ShaderAbi::kPushRangeBytes};
  VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.setLayoutCount = R->setCount;
  li.pSetLayouts = R->setLayouts;
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &pc;
  r = vkCreatePipelineLayout(R->device, &li, nullptr, &R->pipelineLayout);
  if (r != VK_SUCCESS) return Fail("vkCreatePipelineLayout", r);
  return true;
}

// Runs the bring-up in dependency order. A device that is too old or lacks a feature is turned
// away before vkCreateDevice, with a reason recorded through NoteBringupFailure; failures of
// Vulkan calls are logged through Fail.
bool InitDevice() {
  if (!CreateInstance()) return false;
  const std::vector<VkPhysicalDevice> devs = ListDevices(R->instance);
  if (devs.empty()) {
    std::fprintf(stderr, "[vk] no Vulkan physical devices\n");
    NoteBringupFailure("the Vulkan loader lists no GPU (no Vulkan driver installed?)");
    return false;
  }
  // PickDevice returns an index into devs, so the list must be non-empty and in the same order as
  // the one it was given.
  R->physicalDevice = devs[PickDevice(devs)];
  VkPhysicalDeviceDescriptorIndexingProperties indexing{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES};
  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The chained structure receives the update-after-bind limits in the same query; SlotCount needs
  // them further down.
  props2.pNext = &indexing;
  vkGetPhysicalDeviceProperties2(R->physicalDevice, &props2);
  // A reference into props2, so that structure has to outlive every use of props in this function.
  const VkPhysicalDeviceProperties& props = props2.properties;
  PrintVersionLine("[vk] device: ", props.deviceName, props.apiVersion);
  g_edramDepthFormat = uint32_t(ChooseDepthFormat());
  vkGetPhysicalDeviceMemoryProperties(R->physicalDevice, &R->memoryProperties);
  g_timestampPeriodNs = props.limits.timestampPeriod;
  // Written as a negated comparison so that a NaN period counts as unavailable too.
  if (!(g_timestampPeriodNs > 0))
    std::fprintf(stderr,
                 "[vk] this device reports timestampPeriod 0 — GPU frame time is UNAVAILABLE and "
                 "will print as such, not as zero\n");

  DeviceCaps caps;
  PrepareDeviceCaps(caps);
  QueryDeviceCaps(R->physicalDevice, caps);
  const bool as = HasExtension(caps, "VK_KHR_acceleration_structure");
  const bool rq = HasExtension(caps, "VK_KHR_ray_query");
  const bool dho = HasExtension(caps, "VK_KHR_deferred_host_operations");
  // Ray query depends on all three extensions, so one missing name is enough to report it
  // unsupported. This is a probe only: none of them is enabled on the device.
  R->rtSupported = as && rq && dho;
  if (R->rtSupported)
    std::fprintf(stderr,
                 "[vk] RT probe: ray query SUPPORTED (acceleration_structure + ray_query + "
                 "deferred_host_operations all present)\n");
  else
    std::fprintf(stderr,
                 "[vk] RT probe: ray query UNSUPPORTED — missing:%s%s%s (future RT rows will "
                 "refuse to leave OG on this device)\n",
                 as ? "" : " VK_KHR_acceleration_structure", rq ? "" : " VK_KHR_ray_query",
                 dho ? "" : " VK_KHR_deferred_host_operations");

  // A value that is no number (after its warning) asks for 65,536, as the unset default does.
  long long maxTextures = -1;
  if (Env_Present("TG_VK_MAX_TEXTURES"))
    maxTextures = (long long)Env_Number("TG_VK_MAX_TEXTURES", 65536, 0, 1ull << 40);
  g_maxDescriptors = SlotCount(props.limits, indexing, maxTextures);
  // The second call asks for 2^40 slots, far above what 32-bit limits can allow, so it returns the
  // device's own ceiling for the log.
  std::fprintf(stderr, "[vk] bindless heaps: %u slots per heap (the device allows %u)\n",
               g_maxDescriptors, SlotCount(props.limits, indexing, 1ll << 40));

  uint32_t nf = 0;
  // The first call gets the count and the second fills the vector, which must already have that
  // size.
  vkGetPhysicalDeviceQueueFamilyProperties(R->physicalDevice, &nf, nullptr);
  std::vector<VkQueueFamilyProperties> families(nf);
  vkGetPhysicalDeviceQueueFamilyProperties(R->physicalDevice, &nf, families.data());
  // Takes the first family with graphics support. Presentation is tested against this family later
  // and does not influence the choice.
  int family = -1;
  for (uint32_t i = 0; i < nf; ++i)
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      family = int(i);
      break;
    }
  if (family < 0) {
    std::fprintf(stderr, "[vk] no graphics queue family\n");
    NoteBringupFailure("%s has no graphics queue", props.deviceName);
    return false;
  }
  R->queueFamily = uint32_t(family);
  if (families[R->queueFamily].timestampValidBits == 0) {
    // A queue with no valid timestamp bits cannot time anything, whatever the device period says,
    // so the period is zeroed as the common mark for "unavailable".
    g_timestampPeriodNs = 0;
    std::fprintf(stderr,
                 "[vk] the graphics queue reports timestampValidBits 0 — GPU frame time is "
                 "UNAVAILABLE on this device\n");
  }

  // Comes after the queue choice because presentation support depends on the pair of family and
  // surface. Each failure here only switches to readback.
  if (R->swapchainPath) {
    uint64_t surface = 0;
    if (!Host_VulkanCreateSurface(R->instance, &surface) || !surface) {
      std::fprintf(stderr,
                   "[vk] swapchain: no surface — presenting through the readback path instead.\n");
      R->swapchainPath = false;
    } else {
      R->swapchain.surface = VkSurfaceKHR(surface);
      VkBool32 canPresent = VK_FALSE;
      vkGetPhysicalDeviceSurfaceSupportKHR(R->physicalDevice, R->queueFamily, R->swapchain.surface,
                                           &canPresent);
      if (!canPresent) {
        std::fprintf(stderr,
                     "[vk] swapchain: graphics queue family %u cannot present to this surface — "
                     "presenting through the readback path instead.\n",
                     R->queueFamily);
        // The surface is destroyed and its handle cleared at once, so no surface is left behind
        // when the readback path is in use.
        vkDestroySurfaceKHR(R->instance, R->swapchain.surface, nullptr);
        R->swapchain.surface = VK_NULL_HANDLE;
        R->swapchainPath = false;
      }
    }
  }

  std::string driverText = "unknown (device below Vulkan 1.2)";
  if (caps.hasDriver) {
    const auto& cv = caps.driver.conformanceVersion;
    std::fprintf(stderr, "%s driver: %s — %s (driver id %d), conformance %u.%u.%u.%u\n", "[vk]",
                 caps.driver.driverName, caps.driver.driverInfo, int(caps.driver.driverID),
                 cv.major, cv.minor, cv.subminor, cv.patch);
    driverText = std::string(caps.driver.driverName) + " " + caps.driver.driverInfo;
  } else {
    std::fprintf(stderr, "%s driver: (device is below Vulkan 1.2; no driver properties)\n", "[vk]");
  }
  // Done before the version and feature checks, so a bug report names the GPU even if it is about
  // to be rejected.
  BugReport_SetGpu(props.deviceName, driverText.c_str(), props.apiVersion);

  const uint32_t api = props.apiVersion;
  // Checked before the feature table, so an old driver gets the advice to update it rather than a
  // list of absent features. Packed versions compare in order: 1.2.x is below 1.3.0 whatever its
  // patch number.
  if (api < VK_API_VERSION_1_3) {
    std::fprintf(stderr,
                 "[vk] this device reports Vulkan %u.%u.%u and the renderer needs 1.3 (dynamic "
                 "rendering, the 1.2 descriptor-indexing set). A newer driver is the only fix; "
                 "running without a renderer.\n",
                 api >> 22, (api >> 12) & 0x3FF, api & 0xFFF);
    NoteBringupFailure(
        "%s reports Vulkan %u.%u.%u; the renderer needs 1.3 (update the graphics "
        "driver)",
        props.deviceName, api >> 22, (api >> 12) & 0x3FF, api & 0xFFF);
    return false;
  }

  VkPhysicalDeviceFeatures2 enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan12Features enable12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features enable13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  std::vector<std::string> missing;
  // Collects the features to enable in the three structures and the names of absent required ones
  // in missing. The structures are used for vkCreateDevice only if that list is empty.
  EvaluateRequirements(caps, enable, enable12, enable13, missing, "[vk]", false);
  if (!missing.empty()) {
    std::string list;
    for (auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    const char* plural = missing.size() == 1 ? "" : "s";
    std::fprintf(stderr,
                 "[vk] THIS DEVICE CANNOT RUN THE RENDERER — missing REQUIRED Vulkan feature%s: %s "
                 "(device %s, %s). `tg_runtime --diag` prints the whole table; running without a "
                 "renderer.\n",
                 plural, list.c_str(), props.deviceName,
                 caps.hasDriver ? caps.driver.driverInfo : "driver unknown");
    NoteBringupFailure("%s lacks required Vulkan feature%s: %s", props.deviceName, plural,
                       list.c_str());
    return false;
  }
  // Zero records that anisotropic filtering is not enabled; otherwise the device limit is kept.
  R->maxAnisotropy = enable.features.samplerAnisotropy ? props.limits.maxSamplerAnisotropy : 0;
  R->pipelineStatistics = enable.features.pipelineStatisticsQuery;
  R->rtEnabled = false;
  if (Env_Present("TG_VK_ROBUST")) {
    if (caps.features.features.robustBufferAccess) {
      // Set after EvaluateRequirements and before vkCreateDevice, as features cannot be turned on
      // for a device that exists. Requesting one the device does not report would make creation
      // fail, hence the check.
      enable.features.robustBufferAccess = VK_TRUE;
      std::fprintf(stderr, "[vk] TG_VK_ROBUST: robustBufferAccess ENABLED\n");
    } else {
      std::fprintf(stderr,
                   "[vk] TG_VK_ROBUST asked, but the device does not report robustBufferAccess — "
                   "running WITHOUT it\n");
    }
  }

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = R->queueFamily;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  const char* swapchainExt = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  // The chain is tied here as features2, then 1.3, then 1.2, with an explicit end. A structure
  // left out of it would have its features silently stay off.
  enable.pNext = &enable13;
  enable13.pNext = &enable12;
  enable12.pNext = nullptr;
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.pNext = &enable;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  // Reads the flag after the surface checks, so a run that has dropped to readback does not ask
  // for the swapchain extension.
  di.enabledExtensionCount = R->swapchainPath ? 1 : 0;
  di.ppEnabledExtensionNames = R->swapchainPath ? &swapchainExt : nullptr;
  VkResult r = vkCreateDevice(R->physicalDevice, &di, nullptr, &R->device);
  if (r != VK_SUCCESS) {
    R->device = VK_NULL_HANDLE;
    return Fail("vkCreateDevice", r);
  }
  vkGetDeviceQueue(R->device, R->queueFamily, 0, &R->queue);

  ResolveCommandTable();
  if (R->rtSupported)
    std::fprintf(stderr,
                 "[vk] RT: supported but OFF (TG_VK_RT=0) — device created exactly as before part "
                 "64\n");
  SettleMsaa();
  // An instance-level extension command, so it is null when the debug utilities extension was not
  // enabled; users must test it before calling.
  R->setObjectName = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetInstanceProcAddr(R->instance, "vkSetDebugUtilsObjectNameEXT"));

  VkCommandPoolCreateInfo cp{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets each slot's command buffer be reset by itself. Without the flag only the whole pool could
  // be reset, which would disturb frames still in flight.
  cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cp.queueFamilyIndex = R->queueFamily;
  r = vkCreateCommandPool(R->device, &cp, nullptr, &R->commandPool);
  if (r != VK_SUCCESS) return Fail("vkCreateCommandPool", r);
  for (FrameSlot& slot : R->slots) {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = R->commandPool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(R->device, &ai, &slot.cmd);
    if (r != VK_SUCCESS) return Fail("vkAllocateCommandBuffers", r);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created unsignalled: a wait on a slot that has never been submitted would not return.
    r = vkCreateFence(R->device, &fi, nullptr, &slot.fence);
    if (r != VK_SUCCESS) return Fail("vkCreateFence", r);
  }
  // R->cmd and R->fence are aliases of the current slot's handles, not separate objects, and start
  // on slot 0.
  R->cmd = R->slots[0].cmd;
  R->fence = R->slots[0].fence;
  return CreateHeaps(props.limits);
}
}  // namespace

// Computes the slots per heap from the device limits and the request. A negative request gives
// 65,536 or the device ceiling if lower. A request of 100 is lifted to 256, and one of 1,000,000
// on a device allowing 250,000 gives 250,000. The result fits 32 bits because each limit does.
uint32_t SlotCount(const VkPhysicalDeviceLimits& l,
                   const VkPhysicalDeviceDescriptorIndexingProperties& ix, long long maxTextures) {
  // Four image heaps share every per-set and per-stage image limit; the sampler heap and the
  // pool-wide total (five heaps) bound the slots as well.
  auto mn = [](uint64_t a, uint64_t b) { return a < b ? a : b; };
  // The image limits are divided by four because the four heaps are visible to the same stages and
  // count against them together.
  uint64_t allowed = mn(ix.maxDescriptorSetUpdateAfterBindSampledImages / 4,
                        ix.maxPerStageDescriptorUpdateAfterBindSampledImages / 4);
  allowed = mn(allowed, ix.maxDescriptorSetUpdateAfterBindSamplers);
  allowed = mn(allowed, ix.maxPerStageDescriptorUpdateAfterBindSamplers);
  // Five heaps draw on this total, so each may take at most a fifth of it.
  allowed = mn(allowed, ix.maxUpdateAfterBindDescriptorsInAllPools / 5);
  (void)l;
  uint64_t slots;
  if (maxTextures < 0) {
    slots = mn(allowed, 65536);
  } else {
    slots = maxTextures < 17 ? 16 : uint64_t(maxTextures);
    slots = mn(slots, allowed);
  }
  // The 256 floor only where the device allows that many.
  if (slots < 257) slots = mn(256, allowed);
  return uint32_t(slots);
}

// Returns the request if colour and depth both support it, else the other of 2 and 4, else 0.
// Vulkan's sample flags have the same values as the counts, so the request serves as its own mask.
// Colour 0x7 with depth 0x3 leaves 0x3, so a request for 4 finds its bit missing and yields 2.
uint32_t ChooseMsaa(long request, VkSampleCountFlags colour, VkSampleCountFlags depth) {
  const VkSampleCountFlags both = colour & depth;
  if (request != 2 && request != 4) return 0;
  if (both & VkSampleCountFlags(request)) return uint32_t(request);
  const long other = request == 2 ? 4 : 2;
  if (both & VkSampleCountFlags(other)) return uint32_t(other);
  return 0;
}

// Entry point of the bring-up. R must be allocated first, as every step below writes its handles
// through it.
bool InitCommon() {
  R = new Renderer;
  R->drawTable.assign(128 * 1024, 0xFF);
  if (!InitDevice()) {
    std::fprintf(stderr, "[vk] device bring-up FAILED — running without a renderer\n");
    return false;
  }
  return InitTargets();
}

// Creates one layout for each heap set; layouts must have room for the count that folded selects.
// Stops at the first error and hands that result to the caller to report.
VkResult CreateHeapSetLayouts(VkDevice device, bool folded, uint32_t descriptors,
                              VkDescriptorSetLayout* layouts) {
  // Lets slots be written after the set is bound and while pending work does not use them, and
  // lets unused slots stay empty. A large heap filled as textures appear depends on all three.
  const VkDescriptorBindingFlags flags = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT |
                                         VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT |
                                         VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
  const uint32_t sets = folded ? ShaderAbi::kFoldedSetCount : ShaderAbi::kHeapSets;
  for (uint32_t set = 0; set < sets; ++set) {
    VkDescriptorSetLayoutBinding b[2]{};
    VkDescriptorBindingFlags bf[2] = {flags, flags};
    uint32_t n = 1;
    b[0].binding = 0;
    b[0].descriptorType = set == ShaderAbi::kSetSampler ? VK_DESCRIPTOR_TYPE_SAMPLER
                                                        : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    b[0].descriptorCount = descriptors;
    b[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The folded heap copies binding 0's type, count and stages and differs only in its binding
    // number, so shaders reach the 1D textures through set 0.
    if (set == 0 && folded) {
      b[1] = b[0];
      b[1].binding = ShaderAbi::kFoldedTexture1DBinding;
      n = 2;
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    // Must equal the binding count of the layout below, since Vulkan pairs the flags with the
    // bindings by index.
    fi.bindingCount = n;
    fi.pBindingFlags = bf;
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.pNext = &fi;
    ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
    ci.bindingCount = n;
    ci.pBindings = b;
    const VkResult r = vkCreateDescriptorSetLayout(device, &ci, nullptr, &layouts[set]);
    if (r != VK_SUCCESS) return r;
  }
  return VK_SUCCESS;
}
