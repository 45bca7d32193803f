// The Vulkan renderer as the rest of the system sees it: bring-up, swaps, draws,
// shader binds, statistics, the pipeline cache and the --diag report.
#pragma once

#include <atomic>
#include <cstdint>

struct Pm4Draw;
struct Pm4ShaderBinding;

// Brings the renderer up on the first call when TG_VKDRAW is present; later calls only
// answer whether it is up.
bool VkRenderer_Init();
bool VkRenderer_Active();
void VkRenderer_RequestSwapchainRebuild();
// The field-of-view widening of the internal aspect against 16:9; never below 1.
float VkRenderer_WideFovFactor();
// Posted from any thread; taken at the next frame start.
void VkRenderer_RequestRenderScale(uint32_t scale);
void VkRenderer_RequestInternalRes(uint32_t width, uint32_t height);
// An alternative draw feed that nothing in this system calls.
bool VkRenderer_D3DInit();
void VkRenderer_D3DDraw(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                        const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel);
void VkRenderer_D3DSwap(uint8_t* base);
void VkRenderer_OnSwap(uint8_t* base, uint32_t frontBuffer, uint32_t width, uint32_t height);
void VkRenderer_DumpStats();
bool VkRenderer_Diag();
bool VkRenderer_RtAvailable();
int VkRenderer_RtUnavailableReason();
int VkRenderer_MsaaSamples();
uint32_t VkRenderer_LastFrameDraws();

// The frame cap of the video imports (runtime/gpu/pm4 defines it), changed while the title
// runs (0 or less: no cap); declared here for the callers below the command processor.
void Vd_SetFpsCapLive(int capFps);

void VkRenderer_SavePipelineCache();
// Gives the first-sight translations still queued or under way up to `milliseconds` to land
// in the cache, so that the next start finds them; false, with a line, when some are left.
bool VkRenderer_FinishShaderTranslations(unsigned milliseconds);
void VkRenderer_OnShaderBind(uint32_t stage, uint64_t hash, const uint32_t* microcode,
                             uint32_t dwords);

void VkRenderer_Draw(uint8_t* base, const Pm4Draw& draw);
// The command processor's live register file and bound shaders (stage 0 vertex, 1 pixel),
// which the one-thread draw sink reads; the command processor defines them.
const uint32_t* Pm4_Registers();
// The graphics pump's cumulative sleep and walk times and the running walk's start (0 for none),
// in steady-clock nanoseconds; defined by the command processor.
struct RendererPumpTimes {
  uint64_t sleepNs = 0, walkNs = 0, walkStartNs = 0;
  double walkCpuSeconds = -1;  // the walking thread's CPU seconds, -1 when unknown
};
RendererPumpTimes Pm4_PumpTimes();
// The command processor's figures that the renderer's periodic lines print: the pump's
// tick record, and the two-thread split's counters (false while the split is off).
struct RendererPumpTicks {
  uint64_t ticks = 0, sleepNs = 0, walkNs = 0, isrNs = 0, productiveTicks = 0,
           sleepBeforeProductiveNs = 0, eagerTicks = 0, heldFastTicks = 0;
};
RendererPumpTicks Pm4_PumpTicks();
bool Pm4_SplitFigures(uint64_t counters[22], uint32_t unmetAddress[4], uint64_t unmetCount[4]);
// PM4 counters the command processor keeps (it defines them; the names follow its own).
uint64_t Pm4_PacketCount();
uint64_t Pm4_TypeCount(uint32_t type);
uint64_t Pm4_OpcodeCount(uint32_t op);
const char* Pm4_OpcodeName(uint32_t op);
uint64_t Pm4_RegisterWriteCount();
uint64_t Pm4_RegRunBulkDwords();
uint64_t Pm4_RegRunMismatches();
uint64_t Pm4_CensusMismatches(uint64_t* blocks);
uint64_t Pm4_FillerRuns();
uint64_t Pm4_FillerRingDwords();
uint64_t Pm4_FillerHist(uint32_t bucket);
uint64_t Pm4_RptrMidwalkStores();
uint64_t Pm4_ReplayRestores();
uint64_t Pm4_TileOffsetDraws();
uint64_t Pm4_ShaderMemoHits();
uint64_t Pm4_ShaderMemoMisses();
uint64_t Pm4_ShaderMemoEvictions();
uint64_t Pm4_ShaderMemoCollisions();
uint64_t Pm4_ShaderMemoMismatches();
void Pm4_RegRunCensusReport();
void Pm4_DumpAluWriteCensus();
const Pm4ShaderBinding* Pm4_BoundShader(uint32_t stage);
// The command processor's display gamma table: a copy of the 256 entries and its version
// (0 when none was written), and the count of writes to the tables it does not model.
uint32_t Pm4_GammaRampSnapshot(uint32_t* dst);
uint64_t Pm4_GammaRampWrites(bool pwl);
void VkRenderer_DrawQueued(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                           const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel);
