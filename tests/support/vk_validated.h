// The bring-up the Vulkan test fixtures share: SwiftShader's driver manifest, an instance
// with the validation layer whose messenger counts warnings and errors (those of creating and
// destroying the instance too), its first device, and a logical device with one queue.
// Header-only, so child programs that do not link the test support library use it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <vulkan/vulkan.h>

// SwiftShader's ICD manifest as the chromium package installs it ("" when it is not there).
inline std::string FindSwiftShaderIcd() {
  std::string found;
  FILE* p = popen("dpkg -L chromium-common 2>/dev/null", "r");
  if (!p) return found;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.find("/vk_swiftshader_icd.json") != std::string::npos) found = s;
  }
  pclose(p);
  return found;
}

// The validation messages of the instances that count into it, and the first one's text.
class VkMessageCount {
 public:
  uint32_t count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return count_;
  }
  std::string first() const {
    std::lock_guard<std::mutex> lock(lock_);
    return first_;
  }
  static VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                  void* self) {
    auto& m = *static_cast<VkMessageCount*>(self);
    std::lock_guard<std::mutex> lock(m.lock_);
    if (m.count_++ == 0) m.first_ = data->pMessage ? data->pMessage : "?";
    return VK_FALSE;
  }

 private:
  mutable std::mutex lock_;
  uint32_t count_ = 0;
  std::string first_;
};

struct VkValidatedInstance {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice gpu = VK_NULL_HANDLE;

  // A Vulkan 1.3 instance on the ICD of VK_ICD_FILENAMES with validation on, counting into
  // `messages` (which outlives the instance); then its first physical device. False with
  // `error` naming the step that failed.
  bool Create(VkMessageCount& messages, const char* appName, std::string& error) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = appName;
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    mi.pfnUserCallback = VkMessageCount::OnMessage;
    mi.pUserData = &messages;
    VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ii.pNext = &mi;
    ii.pApplicationInfo = &app;
    ii.enabledLayerCount = 1;
    ii.ppEnabledLayerNames = layers;
    ii.enabledExtensionCount = 1;
    ii.ppEnabledExtensionNames = exts;
    VkResult r = vkCreateInstance(&ii, nullptr, &instance);
    if (r != VK_SUCCESS) {
      instance = VK_NULL_HANDLE;
      error = "vkCreateInstance with validation (" + std::to_string(r) + ")";
      return false;
    }
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (!create || create(instance, &mi, nullptr, &messenger) != VK_SUCCESS) {
      messenger = VK_NULL_HANDLE;
      error = "vkCreateDebugUtilsMessengerEXT";
      return false;
    }
    uint32_t n = 1;
    r = vkEnumeratePhysicalDevices(instance, &n, &gpu);
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) {
      error = "no Vulkan device (" + std::to_string(r) + ")";
      return false;
    }
    return true;
  }

  // The messenger, then the instance; after a failed Create too. Devices go first.
  void Destroy() {
    if (messenger) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    messenger = VK_NULL_HANDLE;
    gpu = VK_NULL_HANDLE;
  }
};

// A logical device of `gpu` with one queue of `family`; `features` heads the create info's
// pNext chain (feature structures).
inline VkResult CreateOneQueueDevice(VkPhysicalDevice gpu, uint32_t family, const void* features,
                                     VkDevice* device) {
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.pNext = features;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  return vkCreateDevice(gpu, &di, nullptr, device);
}
