// The renderer is not built yet: every entry point answers as a renderer that is off.
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/renderer.h"

// Answers for a renderer that is off: the calls do nothing or return fixed values, so they can be
// made in any order and without a successful start. VkRenderer_Init returns false every time; its
// static initialiser prints the notice at most once, even with several threads calling, and only
// when TG_VKDRAW is not on.
bool VkRenderer_Init() {
  static const bool printed = [] {
    if (!Env_On("TG_VKDRAW"))
      std::fprintf(stderr, "[vk] renderer OFF (set TG_VKDRAW=1 to enable it)\n");
    return true;
  }();
  (void)printed;
  return false;
}
void VkRenderer_OnSwap(uint8_t*, uint32_t, uint32_t, uint32_t) {}
void VkRenderer_DumpStats() {}
bool VkRenderer_Diag() {
  std::fprintf(stderr, "[diag] vulkan: this build has no renderer — verdict: CANNOT RUN\n");
  return false;
}
bool VkRenderer_RtAvailable() { return false; }
int VkRenderer_RtUnavailableReason() { return 3; }
int VkRenderer_MsaaSamples() { return 0; }
uint32_t VkRenderer_LastFrameDraws() { return 0; }
// A neutral factor: 1 leaves the field of view as it is and keeps to the header's lower bound.
float VkRenderer_WideFovFactor() { return 1.0f; }
void VkRenderer_RequestInternalRes(uint32_t, uint32_t) {}
void VkRenderer_RequestSwapchainRebuild() {}
void Vd_SetFpsCapLive(int) {}
void VkRenderer_SavePipelineCache() {}
void VkRenderer_OnShaderBind(uint32_t, uint64_t, const uint32_t*, uint32_t) {}
void VkRenderer_Draw(uint8_t*, const Pm4Draw&) {}
void VkRenderer_DrawQueued(uint8_t*, const Pm4Draw&, const uint32_t*, const Pm4ShaderBinding&,
                           const Pm4ShaderBinding&) {}

namespace split {
std::atomic<bool> g_on{false};
}  // namespace split
