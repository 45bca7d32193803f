// The Vulkan renderer as the rest of the system sees it: bring-up, swaps, draws,
// shader binds, statistics, the pipeline cache and the --diag report.
#pragma once

#include <atomic>
#include <cstdint>

struct Pm4Draw;
struct Pm4ShaderBinding;

bool VkRenderer_Init();
void VkRenderer_OnSwap(uint8_t* base, uint32_t frontBuffer, uint32_t width, uint32_t height);
void VkRenderer_DumpStats();
bool VkRenderer_Diag();
bool VkRenderer_RtAvailable();
int VkRenderer_RtUnavailableReason();
int VkRenderer_MsaaSamples();
uint32_t VkRenderer_LastFrameDraws();
// How much wider than 16:9 the internal render size is (1.0 at exactly 16:9).
float VkRenderer_WideFovFactor();
// Posted for the renderer's next frame; both must be non-zero.
void VkRenderer_RequestInternalRes(uint32_t width, uint32_t height);
// The swapchain is rebuilt at the next present.
void VkRenderer_RequestSwapchainRebuild();

// The frame cap of the video imports, changed while the title runs (0 or less: no cap).
void Vd_SetFpsCapLive(int cap);

void VkRenderer_SavePipelineCache();
void VkRenderer_OnShaderBind(uint32_t stage, uint64_t hash, const uint32_t* microcode,
                             uint32_t dwords);

void VkRenderer_Draw(uint8_t* base, const Pm4Draw& draw);
void VkRenderer_DrawQueued(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                           const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel);

namespace split {
// The two-thread pump split is on; whoever turns it on also tells WaitAny_SetSplitOn.
extern std::atomic<bool> g_on;
}  // namespace split
