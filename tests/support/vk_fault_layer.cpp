// VK_LAYER_TG_fault: a Vulkan layer of our own that makes a working driver fail the way a
// player's machine might, steered by environment variables read when the layer loads:
//   TG_FAULT_HIDE_FEATURES   comma-separated feature members reported as absent
//   TG_FAULT_API_VERSION     "1.2" (or "1.2.0"): the device's reported API version
//   TG_FAULT_NO_DEVICES      the instance lists no physical device
//   TG_FAULT_CREATE_DEVICE   a VkResult (e.g. -3) that vkCreateDevice answers
//   TG_FAULT_ALLOC_FAIL_MB   allocations of at least this many MiB answer out of device memory
//   TG_FAULT_LOST_AT_SUBMIT  the n-th submit that carries a fence loses the device
//   TG_FAULT_LOST_AT_PRESENT the n-th present loses the device
// Once lost, submits, fence waits, acquires and presents answer VK_ERROR_DEVICE_LOST.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

// C linkage keeps the symbol's name unmangled and default visibility keeps it exported under a
// hidden-visibility build, so the loader can find it by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The faults asked for, parsed once. A zero version, size or count means that fault is off.
struct Config {
  std::string hide;
  uint32_t apiVersion = 0;
  bool noDevices = false;
  bool failCreateDevice = false;
  VkResult createDevice = VK_SUCCESS;
  uint64_t allocFailBytes = 0;
  long lostAtSubmit = 0, lostAtPresent = 0;
  Config() {
    // Commas on both ends let Hidden look for ",name," and so match whole names: "depthClamp"
    // matches, a mere part of a name doesn't. A space after a comma would become part of the name
    // and prevent the match.
    if (const char* v = std::getenv("TG_FAULT_HIDE_FEATURES")) hide = std::string(",") + v + ",";
    if (const char* v = std::getenv("TG_FAULT_API_VERSION")) {
      unsigned major = 0, minor = 0, patch = 0;
      // Parts left out stay 0, so "1.2" and "1.2.0" give the same version.
      std::sscanf(v, "%u.%u.%u", &major, &minor, &patch);
      apiVersion = VK_MAKE_API_VERSION(0, major, minor, patch);
    }
    // Being set is enough; the value isn't looked at, so "0" also hides the devices.
    noDevices = std::getenv("TG_FAULT_NO_DEVICES") != nullptr;
    if (const char* v = std::getenv("TG_FAULT_CREATE_DEVICE")) {
      failCreateDevice = true;
      // Takes the number, not the name of a result: "-3" is VK_ERROR_INITIALIZATION_FAILED.
      createDevice = VkResult(std::atoi(v));
    }
    if (const char* v = std::getenv("TG_FAULT_ALLOC_FAIL_MB"))
      allocFailBytes = std::strtoull(v, nullptr, 10) << 20;
    if (const char* v = std::getenv("TG_FAULT_LOST_AT_SUBMIT")) lostAtSubmit = std::atol(v);
    if (const char* v = std::getenv("TG_FAULT_LOST_AT_PRESENT")) lostAtPresent = std::atol(v);
  }
  bool Hidden(const char* member) const {
    return !hide.empty() && hide.find(std::string(",") + member + ",") != std::string::npos;
  }
};
// The environment is read on the first call, and later changes to it have no effect. The object is
// never deleted, so calls made while the process shuts down still find it.
const Config& Cfg() {
  static const Config* const c = new Config;
  return *c;
}

// Set by a submit or a present and not cleared again, so the loss lasts for the rest of the
// process, even across a new device.
std::atomic<bool> g_lost{false};
// Counted across the whole process, and only while the matching fault is switched on.
std::atomic<long> g_fencedSubmits{0}, g_presents{0};

// The next layer's entry points. One instance and one device at a time is all the tests use.
struct Next {
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance DestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 GetPhysicalDeviceProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceFeatures GetPhysicalDeviceFeatures = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 GetPhysicalDeviceFeatures2 = nullptr;
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkAllocateMemory AllocateMemory = nullptr;
  PFN_vkQueueSubmit QueueSubmit = nullptr;
  PFN_vkQueueSubmit2 QueueSubmit2 = nullptr;
  PFN_vkWaitForFences WaitForFences = nullptr;
  PFN_vkAcquireNextImageKHR AcquireNextImageKHR = nullptr;
  PFN_vkQueuePresentKHR QueuePresentKHR = nullptr;
  PFN_vkQueueWaitIdle QueueWaitIdle = nullptr;
  PFN_vkDeviceWaitIdle DeviceWaitIdle = nullptr;
};
// CreateInstance replaces it whole, which also clears the device entries; CreateDevice then fills
// those in. It has no lock, so creation must finish before other threads make calls.
Next g_next;

// Ties a feature's name to the place of its VkBool32, so HideIn can clear it without code for each
// feature.
struct Member {
  const char* name;
  // Which structure the offset belongs to: the Vulkan 1.0, 1.2 or 1.3 features.
  int where;  // 10, 12 or 13
  size_t offset;
};
// The name and the offset come from one token, so they can't drift apart, and a misspelt member
// doesn't compile.
#define M10(m) \
  { #m, 10, offsetof(VkPhysicalDeviceFeatures, m) }
#define M12(m) \
  { #m, 12, offsetof(VkPhysicalDeviceVulkan12Features, m) }
#define M13(m) \
  { #m, 13, offsetof(VkPhysicalDeviceVulkan13Features, m) }
// Only features listed here can be hidden; other names in the variable are ignored without a
// message. A new entry needs the macro of the structure that declares the member.
const Member kMembers[] = {
    M12(bufferDeviceAddress),
    M12(descriptorIndexing),
    M12(runtimeDescriptorArray),
    M12(descriptorBindingPartiallyBound),
    M12(descriptorBindingUpdateUnusedWhilePending),
    M12(descriptorBindingSampledImageUpdateAfterBind),
    M12(descriptorBindingVariableDescriptorCount),
    M12(shaderSampledImageArrayNonUniformIndexing),
    M13(dynamicRendering),
    M13(synchronization2),
    M10(shaderInt64),
    M10(independentBlend),
    M10(textureCompressionBC),
    M10(samplerAnisotropy),
    M10(occlusionQueryPrecise),
    M10(pipelineStatisticsQuery),
    M10(shaderClipDistance),
    M10(fillModeNonSolid),
    M10(depthClamp),
    M10(robustBufferAccess),
    M10(shaderSampledImageArrayDynamicIndexing),
};

// Clears the hidden features in whichever structures the caller has. It only writes VK_FALSE, so
// it can't report a feature the driver lacks.
void HideIn(VkPhysicalDeviceFeatures* f10, VkPhysicalDeviceVulkan12Features* f12,
            VkPhysicalDeviceVulkan13Features* f13) {
  for (const Member& m : kMembers) {
    if (!Cfg().Hidden(m.name)) continue;
    char* base = m.where == 10   ? reinterpret_cast<char*>(f10)
                 : m.where == 12 ? reinterpret_cast<char*>(f12)
                                 : reinterpret_cast<char*>(f13);
    // A structure the caller didn't ask for is null, and its members are passed over.
    if (base) *reinterpret_cast<VkBool32*>(base + m.offset) = VK_FALSE;
  }
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* ci,
                                              const VkAllocationCallbacks* alloc,
                                              VkInstance* instance) {
  // The loader puts its link record in the pNext chain among the application's own structures, so
  // both the type and the function field must match. The const is cast away because the record has
  // to be advanced below.
  auto* link = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(ci->pNext));
  while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO &&
                   link->function == VK_LAYER_LINK_INFO))
    link = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(link->pNext));
  if (!link) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  // Must follow the read of the next entry point and come before the call down. Without it the
  // next layer would find this layer's record, whose next entry point is its own.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  // No instance exists yet, so this one command is looked up with a null handle; the others below
  // use the new instance.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  VkResult r = create(ci, alloc, instance);
  if (r != VK_SUCCESS) return r;
  // Reached only on success, so a failed creation leaves the earlier entry points in place.
  g_next = Next{};
  g_next.gipa = gipa;
  g_next.instance = *instance;
// Pastes the name into both the member and the string: LOAD(CreateDevice) fills
// g_next.CreateDevice from "vkCreateDevice".
#define LOAD(name) g_next.name = reinterpret_cast<PFN_vk##name>(gipa(*instance, "vk" #name))
  LOAD(DestroyInstance);
  LOAD(EnumeratePhysicalDevices);
  LOAD(GetPhysicalDeviceProperties);
  LOAD(GetPhysicalDeviceProperties2);
  LOAD(GetPhysicalDeviceFeatures);
  LOAD(GetPhysicalDeviceFeatures2);
  LOAD(CreateDevice);
  LOAD(EnumerateDeviceExtensionProperties);
#undef LOAD
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* a) {
  g_next.DestroyInstance(instance, a);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance instance, uint32_t* count,
                                                        VkPhysicalDevice* devices) {
  // Covers both steps of the usual enumeration, the count query and the fill; the devices array
  // isn't touched.
  if (Cfg().noDevices) {
    *count = 0;
    return VK_SUCCESS;
  }
  return g_next.EnumeratePhysicalDevices(instance, count, devices);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice pd,
                                                       VkPhysicalDeviceProperties* p) {
  g_next.GetPhysicalDeviceProperties(pd, p);
  // The driver fills the structure first, as it would otherwise overwrite the replaced version.
  // The other limits and names stay real.
  if (Cfg().apiVersion) p->apiVersion = Cfg().apiVersion;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice pd,
                                                        VkPhysicalDeviceProperties2* p) {
  g_next.GetPhysicalDeviceProperties2(pd, p);
  // The same replacement as in the older query, so an application sees one version whichever call
  // it uses.
  if (Cfg().apiVersion) p->properties.apiVersion = Cfg().apiVersion;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures(VkPhysicalDevice pd,
                                                     VkPhysicalDeviceFeatures* f) {
  g_next.GetPhysicalDeviceFeatures(pd, f);
  // This query carries the 1.0 features alone, so hidden 1.2 and 1.3 names have no effect on it.
  HideIn(f, nullptr, nullptr);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice pd,
                                                      VkPhysicalDeviceFeatures2* f) {
  g_next.GetPhysicalDeviceFeatures2(pd, f);
  VkPhysicalDeviceVulkan12Features* f12 = nullptr;
  VkPhysicalDeviceVulkan13Features* f13 = nullptr;
  // The chain belongs to the caller and may hold other structures, which are walked past by their
  // common header. Only the combined 1.2 and 1.3 structures are recognised; a separate structure
  // for a single feature keeps the driver's answer.
  for (auto* s = static_cast<VkBaseOutStructure*>(f->pNext); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES)
      f12 = reinterpret_cast<VkPhysicalDeviceVulkan12Features*>(s);
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES)
      f13 = reinterpret_cast<VkPhysicalDeviceVulkan13Features*>(s);
  }
  HideIn(&f->features, f12, f13);
}

// Hidden features affect the queries only: the create info goes down unchanged, so enabling one
// isn't refused here.
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* ci,
                                            const VkAllocationCallbacks* alloc, VkDevice* device) {
  // Answers before the chain is touched, and no device is made or written to the caller's handle.
  if (Cfg().failCreateDevice) return Cfg().createDevice;
  auto* link = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(ci->pNext));
  while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO &&
                   link->function == VK_LAYER_LINK_INFO))
    link = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(link->pNext));
  if (!link) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
  // Advanced for the same reason as in CreateInstance, once both next entry points have been read.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  // Looked up with the stored instance, so CreateInstance must have succeeded first.
  auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(g_next.instance, "vkCreateDevice"));
  VkResult r = create(pd, ci, alloc, device);
  if (r != VK_SUCCESS) return r;
  g_next.gdpa = gdpa;
// The same pasting as before, now through the device lookup, which gives the entry points below
// this layer for this device.
#define LOAD(name) g_next.name = reinterpret_cast<PFN_vk##name>(gdpa(*device, "vk" #name))
  LOAD(AllocateMemory);
  LOAD(QueueSubmit);
  LOAD(QueueSubmit2);
  LOAD(WaitForFences);
  LOAD(AcquireNextImageKHR);
  LOAD(QueuePresentKHR);
  LOAD(QueueWaitIdle);
  LOAD(DeviceWaitIdle);
#undef LOAD
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice pd,
                                                                  const char* layer,
                                                                  uint32_t* count,
                                                                  VkExtensionProperties* props) {
  // Asked about itself, the layer reports no extensions. A null name asks about the driver and
  // goes down, hence the test before strcmp.
  if (layer && std::strcmp(layer, "VK_LAYER_TG_fault") == 0) {
    *count = 0;
    return VK_SUCCESS;
  }
  return g_next.EnumerateDeviceExtensionProperties(pd, layer, count, props);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice d, const VkMemoryAllocateInfo* ai,
                                              const VkAllocationCallbacks* a, VkDeviceMemory* m) {
  // The limit itself fails too: with 256 set, 268435456 bytes are refused and one byte less is
  // passed on.
  if (Cfg().allocFailBytes && ai->allocationSize >= Cfg().allocFailBytes)
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return g_next.AllocateMemory(d, ai, a, m);
}

// Decides for both submit commands, which share one count. Submits without a fence don't advance
// it, but once the device is lost they fail as well. With 3 set, two fenced submits go through and
// the third is refused without reaching the driver. A call counts once, however many batches it
// carries.
bool LoseAtSubmit(VkFence fence) {
  if (g_lost.load()) return true;
  if (fence != VK_NULL_HANDLE && Cfg().lostAtSubmit > 0 &&
      g_fencedSubmits.fetch_add(1) + 1 >= Cfg().lostAtSubmit)
    g_lost.store(true);
  return g_lost.load();
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue q, uint32_t n, const VkSubmitInfo* s,
                                           VkFence f) {
  if (LoseAtSubmit(f)) return VK_ERROR_DEVICE_LOST;
  return g_next.QueueSubmit(q, n, s, f);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit2(VkQueue q, uint32_t n, const VkSubmitInfo2* s,
                                            VkFence f) {
  if (LoseAtSubmit(f)) return VK_ERROR_DEVICE_LOST;
  return g_next.QueueSubmit2(q, n, s, f);
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all,
                                             uint64_t timeout) {
  // A refused submit leaves its fence unsignalled, so passing the wait down could block until the
  // timeout.
  if (g_lost.load()) return VK_ERROR_DEVICE_LOST;
  return g_next.WaitForFences(d, n, f, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueWaitIdle(VkQueue q) {
  // The real device still works, so the driver would report success here and hide the loss.
  if (g_lost.load()) return VK_ERROR_DEVICE_LOST;
  return g_next.QueueWaitIdle(q);
}

VKAPI_ATTR VkResult VKAPI_CALL DeviceWaitIdle(VkDevice d) {
  if (g_lost.load()) return VK_ERROR_DEVICE_LOST;
  return g_next.DeviceWaitIdle(d);
}

VKAPI_ATTR VkResult VKAPI_CALL AcquireNextImageKHR(VkDevice d, VkSwapchainKHR s, uint64_t t,
                                                   VkSemaphore sem, VkFence f, uint32_t* i) {
  if (g_lost.load()) return VK_ERROR_DEVICE_LOST;
  return g_next.AcquireNextImageKHR(d, s, t, sem, f, i);
}

VKAPI_ATTR VkResult VKAPI_CALL QueuePresentKHR(VkQueue q, const VkPresentInfoKHR* p) {
  // Counted from 1, so a setting of 1 loses the first present. The count comes before the test of
  // g_lost, so the present that reaches the limit is itself refused.
  if (Cfg().lostAtPresent > 0 && g_presents.fetch_add(1) + 1 >= Cfg().lostAtPresent)
    g_lost.store(true);
  if (g_lost.load()) return VK_ERROR_DEVICE_LOST;
  return g_next.QueuePresentKHR(q, p);
}

// Gives this layer's function for a device command, or null for one it doesn't intercept. A new
// hook needs its line here, or callers get the next layer's function.
PFN_vkVoidFunction DeviceCommand(const char* name) {
#define HOOK(fn) \
  if (std::strcmp(name, "vk" #fn) == 0) return reinterpret_cast<PFN_vkVoidFunction>(&fn)
  HOOK(AllocateMemory);
  HOOK(QueueSubmit);
  HOOK(QueueSubmit2);
  HOOK(WaitForFences);
  HOOK(QueueWaitIdle);
  HOOK(DeviceWaitIdle);
  HOOK(AcquireNextImageKHR);
  HOOK(QueuePresentKHR);
  return nullptr;
}

// Declared early because InstanceCommand hands out its address before the definition below.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name);

PFN_vkVoidFunction InstanceCommand(const char* name) {
  HOOK(CreateInstance);
  HOOK(DestroyInstance);
  HOOK(EnumeratePhysicalDevices);
  HOOK(GetPhysicalDeviceProperties);
  HOOK(GetPhysicalDeviceProperties2);
  HOOK(GetPhysicalDeviceFeatures);
  HOOK(GetPhysicalDeviceFeatures2);
  HOOK(CreateDevice);
  HOOK(EnumerateDeviceExtensionProperties);
  HOOK(GetDeviceProcAddr);
  // The extension's names for the same two commands; without them an application using the KHR
  // forms would see the real version and features.
  if (std::strcmp(name, "vkGetPhysicalDeviceProperties2KHR") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceProperties2);
  if (std::strcmp(name, "vkGetPhysicalDeviceFeatures2KHR") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceFeatures2);
#undef HOOK
  return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
  if (PFN_vkVoidFunction f = DeviceCommand(name)) return f;
  // Null until a device has been created, as there is no next layer to ask before that.
  return g_next.gdpa ? g_next.gdpa(device, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance,
                                                             const char* name) {
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(&GetInstanceProcAddr);
  if (PFN_vkVoidFunction f = InstanceCommand(name)) return f;
  // Device commands can be fetched through the instance too, and without this lookup such callers
  // would go round the submit, wait and present hooks.
  if (PFN_vkVoidFunction f = DeviceCommand(name)) return f;
  return g_next.gipa ? g_next.gipa(instance, name) : nullptr;
}
}  // namespace

// The loader calls this first to agree on an interface version and to get the two lookup functions
// through which it reaches the rest.
EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v) {
  // Lowers a newer loader's version to 2 and leaves a lower one alone: 5 becomes 2, and 1 stays 1.
  if (v->loaderLayerInterfaceVersion > 2) v->loaderLayerInterfaceVersion = 2;
  v->pfnGetInstanceProcAddr = &GetInstanceProcAddr;
  v->pfnGetDeviceProcAddr = &GetDeviceProcAddr;
  // Null says that the layer has no physical-device commands of its own for the loader to route.
  v->pfnGetPhysicalDeviceProcAddr = nullptr;
  return VK_SUCCESS;
}
