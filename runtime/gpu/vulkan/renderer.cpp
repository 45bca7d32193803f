// The renderer's public face: start-up, the process-wide flags and the small queries other
// subsystems make.
#include "runtime/gpu/renderer.h"

#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

// Two feeds can start the renderer, and both go through BringUp: VkRenderer_Init for PM4 and
// VkRenderer_D3DInit for D3D draws. Each remembers its attempt, and g_d3dMode records that the D3D
// feed won, which makes VkRenderer_Init answer false from then on. The small queries read the
// globals defined here or return fixed answers.
Renderer* R = nullptr;
std::atomic<bool> g_active{false};
bool g_initTried = false;
bool g_d3dMode = false;
// An empty string means no reason was recorded, and BringUp then uses its fallbacks.
char g_bringupWhy[320] = {};
std::atomic<bool> g_swapRebuildRequest{false};
uint32_t g_maxDescriptors = 4096;
uint32_t g_edramDepthFormat = 0;
double g_timestampPeriodNs = 0;
bool g_readbackCached = false;
DeviceFunctions g_dfn{};

namespace {
// Read once before main, as the draw path's patch verifier expects.
struct EarlySwitches {
  bool noTexLru, verifyPatchSrc, verifyPatchSrcPoison;
  EarlySwitches() {
    noTexLru = Env_Present("TG_VK_NO_TEX_LRU");
    verifyPatchSrc = Env_Present("TG_VK_VERIFY_PATCH_SRC");
    verifyPatchSrcPoison = Env_Present("TG_VK_VERIFY_PATCH_SRC_POISON");
    if (verifyPatchSrc)
      std::fprintf(stderr,
                   "[vk] TG_VK_VERIFY_PATCH_SRC=1 — every patched projection is recomputed from "
                   "the ARENA copy and compared. Expensive on purpose: it performs the uncached "
                   "reads the change removes.\n");
    if (verifyPatchSrcPoison)
      std::fprintf(stderr,
                   "[vk] TG_VK_VERIFY_PATCH_SRC_POISON=1 — one float is perturbed; "
                   "TG_VK_VERIFY_PATCH_SRC MUST then report mismatches. A zero here means the "
                   "verifier is blind, not that the patch is right.\n");
  }
};
const EarlySwitches g_early;

// Runs the bring-up once and reports the outcome to the bug report and the user.
bool BringUp() {
  const bool ok = InitCommon();
  if (ok) {
    BugReport_SetRenderer("up");
    return true;
  }
  // Large enough for the 8-character prefix plus the longest reason, 319 characters, and the
  // terminator.
  char text[400];
  std::snprintf(text, sizeof text, "FAILED: %s",
                g_bringupWhy[0] ? g_bringupWhy : "see the [vk] lines in tg_runtime.log");
  BugReport_SetRenderer(text);
  // The bug report falls back to naming the log, whereas the host gets null when there is no
  // reason.
  Host_ShowRendererFailure(g_bringupWhy[0] ? g_bringupWhy : nullptr);
  return false;
}
}  // namespace

bool VkRenderer_Init() {
  // Later calls never retry. They report whether the renderer is active for this feed, so they
  // give false while D3D owns it.
  if (g_initTried) return g_active && !g_d3dMode;
  // Set before the switch is tested, so a start-up that was turned off counts as tried too.
  g_initTried = true;
  // Presence is enough: "0" turns the renderer on too.
  if (!Env_Present("TG_VKDRAW")) {
    std::fprintf(stderr, "[vk] renderer OFF (set TG_VKDRAW=1 to enable it)\n");
    return false;
  }
  return BringUp();
}

bool VkRenderer_Active() { return g_active; }
// Gives 0 until a Renderer object exists.
int VkRenderer_MsaaSamples() { return R ? int(R->msaaSamples) : 0; }
bool VkRenderer_RtAvailable() { return false; }
int VkRenderer_RtUnavailableReason() { return 3; }
// Only raises an atomic flag; the swapchain is not touched in this call.
void VkRenderer_RequestSwapchainRebuild() { g_swapRebuildRequest.store(true); }

void VkRenderer_SavePipelineCache() {}

bool VkRenderer_D3DInit() {
  // The static's initialiser runs once, even with concurrent callers, so a refusal or failure is
  // as final as a success.
  static const bool answer = [] {
    // Tests g_active and not g_initTried, so an earlier VkRenderer_Init that found its switch
    // unset does not block this feed.
    if (g_active) {
      std::fprintf(stderr, "[vk] D3D feed refused: the PM4 feed already owns the renderer\n");
      return false;
    }
    // Keeps a later VkRenderer_Init from starting a second bring-up.
    g_initTried = true;
    if (!BringUp()) return false;
    g_d3dMode = true;
    std::fprintf(stderr, "[vk] renderer feed: D3D draw service (phase C)\n");
    return true;
  }();
  return answer;
}

void VkRenderer_D3DSwap(uint8_t*) {}
