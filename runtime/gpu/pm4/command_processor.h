// The GPU command processor as the rest of the system sees it: the PM4 ring walk, its
// sinks and counters, the register file, shader bindings, the video state and the pump
// statistics, and the two-thread split's names the renderer reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/cpu/core/guest_code.h"

// One decoded draw, handed to the draw sink.
struct Pm4Draw {
  uint32_t prim = 0;
  uint32_t indexCount = 0;
  bool indexed = false;
  uint32_t indexAddr = 0;
  bool index32 = false;
  uint32_t endian = 0;
  uint32_t sizeEndian = 0;
  uint32_t sizeDword = 0;
  uint32_t tileOffset = 0;
};

// One bound shader: guest address (0 for microcode carried in the packet), dwords, hash.
struct Pm4ShaderBinding {
  uint32_t va = 0;
  uint32_t size = 0;
  uint64_t hash = 0;
};

using Pm4DrawSink = void (*)(uint8_t* base, const Pm4Draw& draw);
using Pm4InterruptSink = void (*)();

// --- ring walk ---
// False (no ring) when the ring would pass the end of physical memory.
bool Pm4_SetRingBuffer(uint32_t guestAddress, uint32_t bytes);
bool Pm4_RingInitialized();
uint32_t Pm4_Execute(uint8_t* base, uint32_t writePointer);
void Pm4_SetDrawSink(Pm4DrawSink sink);
void Pm4_SetInterruptSink(Pm4InterruptSink sink);
bool Pm4_StartSplit(uint8_t* base);
void Pm4_SetFenceWord(uint32_t guestAddress);
void Pm4_SetRptrPublishSlot(uint32_t guestAddress);
uint32_t Pm4_Cursor();
const Pm4ShaderBinding* Pm4_BoundShader(uint32_t stage);
const char* Pm4_OpcodeName(uint32_t op);
void Pm4_BinCensusEnable();
void Pm4_BinCensusReport();
uint64_t Pm4_CensusMismatches(uint64_t* blocks);
// Forgets the ring, the cursor, the resume plan and the walk's per-frame memories (tests).
void Pm4_ResetForTesting();

uint64_t Pm4_PacketCount();
uint64_t Pm4_TypeCount(uint32_t type);
uint64_t Pm4_OpcodeCount(uint32_t op);
uint64_t Pm4_DrawCount();
uint64_t Pm4_DrawsPredicatedOut();
uint64_t Pm4_FillerRuns();
uint64_t Pm4_FillerRingDwords();
uint64_t Pm4_FillerHist(uint32_t bucket);
uint64_t Pm4_FrameCount();
uint64_t Pm4_InterruptCount();
uint64_t Pm4_IbTruncatedCount();
uint64_t Pm4_IbVerifyCleanCount();
uint64_t Pm4_IbVerifyDirtyCount();
uint64_t Pm4_WaitUnmetCount();
uint64_t Pm4_RingHeldCount();
uint64_t Pm4_HoldStreak();
uint64_t Pm4_HoldStreakMax();
uint64_t Pm4_RptrMidwalkStores();
uint64_t Pm4_ReplayRestores();
uint64_t Pm4_TileOffsetDraws();
uint64_t Pm4_FenceRegressionCount();

// --- register file ---
inline constexpr uint32_t kPm4RegisterCount = 0x8000;
const uint32_t* Pm4_Registers();
uint32_t Pm4_ScratchAddr();
uint32_t Pm4_ScratchUmsk();
uint64_t Pm4_AluConstVersion(uint32_t half);
uint64_t Pm4_FetchConstVersion();
uint64_t Pm4_RegisterWriteCount();
uint64_t Pm4_RegRunBulkDwords();
uint64_t Pm4_RegRunSlowDwords();
uint64_t Pm4_RegRunMismatches();
uint32_t Pm4_VsPaletteHighWater();
struct Pm4PaletteWrites {
  uint32_t coverExtent = 0;
  uint32_t partialExtent = 0;
  uint32_t coverBursts = 0;
  uint32_t partialBursts = 0;
};
Pm4PaletteWrites Pm4_TakeVsPaletteWrites();
uint64_t Pm4_GammaRampWrites(bool pwl);
// Copies the 256 gamma entries; returns the version the copy belongs to.
uint32_t Pm4_GammaRampSnapshot(uint32_t* dst);
void Pm4_RegRunCensusReport();
void Pm4_DumpAluWriteCensus();

// --- shader memo ---
uint64_t Pm4_ShaderMemoHits();
uint64_t Pm4_ShaderMemoMisses();
uint64_t Pm4_ShaderMemoEvictions();
uint64_t Pm4_ShaderMemoCollisions();
uint64_t Pm4_ShaderMemoMismatches();

// --- video state and the pump ---
struct PumpStats {
  uint64_t ticks = 0;
  uint64_t sleepNs = 0;
  uint64_t walkNs = 0;
  uint64_t isrNs = 0;
  uint64_t productiveTicks = 0;
  uint64_t sleepBeforeProductiveNs = 0;
  uint64_t walkStartNs = 0;
  uint64_t eagerTicks = 0;
  uint64_t heldFastTicks = 0;
};
PumpStats PumpStats_Read();

// The guest's video mode record.
struct _XVIDEO_MODE {
  be<uint32_t> dwDisplayWidth;
  be<uint32_t> dwDisplayHeight;
  be<uint32_t> fIsInterlaced;
  be<uint32_t> fIsWideScreen;
  be<uint32_t> fIsHiDef;
  be<float> RefreshRate;
  be<uint32_t> VideoStandard;
  be<uint32_t> Reserved[5];
};
static_assert(sizeof(_XVIDEO_MODE) == 48);

int VblankPeriodUs();
void Vd_SetFpsCapLive(int capFps);
void Vd_FillVideoMode(_XVIDEO_MODE* mode);
struct VdState {
  uint32_t interruptCallback = 0;
  uint32_t interruptUserData = 0;
  uint32_t ringBufferBase = 0;
  uint32_t ringBufferSize = 0;
  uint32_t rptrWriteback = 0;
  uint32_t gpuIdentifier = 0;
};
VdState Vd_GetState();
bool Vd_PumpRunning();
void* Vd_MirrorMutex();
uint32_t Vd_InterruptCallbackVa();
uint32_t Vd_InterruptUserData();
uint32_t Vd_RptrWriteback();
// The frame cap of TG_FPS_CAP within 20..500, else 0 (out-of-range values are reported once
// and then count as unset).
int Vd_EnvFpsCap();
// The same read afresh, reporting each unusable value (no whole number in 20..500).
int Vd_FpsCapSwitch();
// Whether the environment pinned the vblank period.
bool Vd_PeriodLocked();
// Writes the swap packet; the dwords used (64), 0 for a null packet address.
uint32_t VdSwap_x(uint8_t* base, uint32_t packet, uint32_t fetchRecord, uint32_t frontWord,
                  uint32_t widthPtr, uint32_t heightPtr);
void GraphicsInterruptPump();
void DeliverCommandProcessorInterrupt();

// Defined by the kernel above this layer: its clocks and the time-stamp bundle's address.
uint64_t Vd_KernelInterruptTime();
uint64_t Vd_KernelSystemTime();
uint32_t Vd_TimeStampBundleAddress();

// --- two-thread split ---
namespace split {
// The two-thread pump split is on; whoever turns it on also tells WaitAny_SetSplitOn.
extern std::atomic<bool> g_on;
struct DrawCtx {
  uint64_t aluVersion[2] = {};
  uint64_t fetchVersion = 0;
  uint32_t coverExtent = 0;
  uint32_t partialExtent = 0;
  uint32_t coverBursts = 0;
  uint32_t partialBursts = 0;
  uint32_t paletteHighWater = 0;
};
bool Start(uint8_t* base, void (*deliver)());
void ServiceInterrupts();
// Hands a new shader to the draw thread (a heap copy of the microcode travels along).
void EnqueueShaderBind(uint32_t stage, uint64_t hash, const uint8_t* microcode, uint32_t dwords);
void Nap(int microseconds);
// Read by the renderer on the draw thread: the draw being executed (null when none), the
// palette taken from the draws executed so far, the last draw's palette high water and the
// pump thread's CPU seconds (-1 when not split).
const DrawCtx* CurrentDraw();
Pm4PaletteWrites TakePalette();
uint32_t PaletteHighWater();
double WalkCpuSeconds();
// The split's statistics: 22 counters (records published, draws, stores executed, stores
// enqueued, interrupts reached, swaps, register dwords, run records, run extensions,
// producer waits, draw-thread parks, interrupt wait ns, interrupts delivered, idle ns,
// unmet waits, unmet waits with a pending store, waits met by a pending store, idle ns
// after none/draw/store/interrupt/swap), then the first four unmet wait addresses and
// their counts.
inline constexpr int kCounters = 22;
struct StatsCopy {
  uint64_t counter[kCounters] = {};
  uint32_t unmetAddress[4] = {};
  uint64_t unmetCount[4] = {};
};
StatsCopy GetStats();
}  // namespace split

// The API feed's entry points; this title feeds the renderer through PM4 only.
bool D3dDraw_Enabled();
bool D3dDraw_RedirectActive();
uint32_t D3dDraw_ServiceContent();
uint32_t D3dDraw_ServiceReserve();
uint32_t D3dDraw_ServiceRealRing();
void D3dDraw_OnSwap();
void D3dDraw_ScratchRange(uint32_t* lo, uint32_t* hi);
void D3dDraw_DumpStats();
// Chain statistics the ring trace prints (none are kept here).
struct ChainStats {
  uint64_t value[13] = {};
};
ChainStats ChainStats_Read();
void ChainStats_CountIsr();
