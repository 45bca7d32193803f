// The command processor's own seams between the walk, the register file and the shader
// binding: command-buffer views, register writes, GPU memory access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/gpu/pm4/command_processor.h"

// A view of a command buffer: dword i is the big-endian word at address + 4i, taken
// modulo `wrap` dwords for the ring (wrap 0: a linear buffer).
struct Source {
  uint8_t* base = nullptr;
  uint32_t address = 0;
  uint32_t wrap = 0;

  // Positions rarely pass one wrap, so the division is the slow path.
  uint32_t Index(uint32_t i) const {
    if (wrap == 0 || i < wrap) return i;
    return i - wrap < wrap ? i - wrap : i % wrap;
  }
  // A buffer address comes from the title and need not be aligned.
  uint32_t Dword(uint32_t i) const {
    uint32_t w;
    std::memcpy(&w, base + Addr(i), 4);
    return __builtin_bswap32(w);
  }
  uint32_t Addr(uint32_t i) const { return address + 4u * Index(i); }
};

// --- register file ---
void WriteRegister(uint8_t* base, uint32_t reg, uint32_t value);
// `kind` names the packet kind for the bulk verification's messages.
void WriteRegisterRun(uint8_t* base, const Source& src, uint32_t position, uint32_t firstReg,
                      uint32_t count, const char* kind = "TYPE0(run)");
void NoteVsPaletteSpan(uint32_t firstReg, uint32_t count);
uint32_t* Pm4_MutableRegisters();
// Gamma snapshots that gave up after eight torn copies.
uint64_t Pm4_GammaSnapshotsGivenUp();

// --- GPU memory ---
void StoreGpu(uint8_t* base, uint32_t address, uint32_t value, uint32_t index);
void StoreGpuRaw(uint8_t* base, uint32_t physical, uint32_t value);
uint32_t LoadGpu(const uint8_t* base, uint32_t address);
uint32_t GpuSwapResidual(uint32_t stored, uint32_t address);
bool EvalWaitCondition(uint32_t function, uint32_t value, uint32_t mask, uint32_t reference);
void WriteScreenExtent(uint8_t* base, uint32_t address);
// The fence completion word the pump handed over for this walk.
uint32_t Pm4_FenceWord();
// Counted by the register file when a fence store is refused.
void Pm4_NoteFenceRegression();

// --- shader binding ---
uint64_t ShaderMemoLookup(uint32_t stage, uint32_t address, uint32_t sizeDwords,
                          const uint8_t* microcode);
void BindShader(uint32_t stage, uint32_t address, const uint8_t* microcode, uint32_t dwords,
                uint64_t memoAnswer);
Pm4ShaderBinding* Pm4_MutableBoundShaders();
// The memo set of a load at `address` of `sizeDwords`.
uint32_t ShaderMemoSet(uint32_t address, uint32_t sizeDwords);
// Binds a stage directly, for traces keyed on hashes no test microcode produces (tests).
void Pm4_SetBoundShaderForTesting(uint32_t stage, const Pm4ShaderBinding& binding);
// Forgets the memo, the announced and dumped hashes and both bindings (tests).
void ShaderMemo_ResetForTesting();
// FNV-1a-64: the shader identity and the hand-off's register digest.
uint64_t Pm4_Fnv1a64(const void* data, size_t bytes);

// The physical window the command processor addresses.
inline constexpr uint32_t kGpuPhysicalMask = 0x1FFFFFFFu;
inline constexpr uint32_t kGpuPhysicalVirtual = 0xA0000000u;
inline uint32_t GpuVirtual(uint32_t physical) {
  return (physical & kGpuPhysicalMask) + kGpuPhysicalVirtual;
}

// --- census ---
// Counts one packet of `type` (and, for type 3, of `opcode`) on the calling thread.
void Census_Packet(uint32_t type, uint32_t opcode);
void Census_RegisterWrites(uint32_t n);
// A type-0 packet of `registerWrites` values.
void Census_Type0(uint32_t registerWrites);
// The calling thread's counters that Census_Type0 bumps, so a walk can count its type-0
// packets inline; all null when the counters are (also) global atomics or the thread has
// counted nothing yet.
struct CensusType0Slots {
  std::atomic<uint64_t>* packets = nullptr;
  std::atomic<uint64_t>* type0 = nullptr;
  std::atomic<uint64_t>* registerWrites = nullptr;
};
CensusType0Slots Census_Type0Slots();

// What the ring walk does after each packet, for the run walker below.
struct RingRunWalk {
  CensusType0Slots census;
  std::atomic<uint32_t>* cursor = nullptr;     // stored after every packet
  uint32_t slot = 0;                           // the read-pointer publish slot, 0 for none
  std::atomic<uint64_t>* published = nullptr;  // publications counted there
};
// Executes, from the ring's `cursor` towards `w`, up to `limit` consecutive type-0 runs
// into consecutive registers exactly as the ring walk would, and stops before any other
// packet (and before a run the general path must take: incomplete or touching a side
// effect). Returns the packets executed, with `cursor` past them;
// 0 when a switch or the census mode asks for the general path.
uint64_t Pm4_RingRuns(uint8_t* base, const Source& ring, uint32_t& cursor, uint32_t w,
                      uint64_t limit, const RingRunWalk& walk);
void Census_Draw(bool predicatedOut);
// A filler run of `length` dwords (each a type-2 packet); ring-level runs also add their
// dwords to the ring filler count.
void Census_FillerRun(uint32_t length, bool ringLevel);
// Zeroes every census block and the atomic figures (tests).
void Census_ResetForTesting();

// --- walk ---
// What the traces see of a type-3 packet before predication acts on it.
struct TraceContext {
  const Source* src;
  uint32_t position;
  uint32_t header;
  int depth;
  uint64_t binMask, binSelect, frame;
  bool skipped;
};
// Runs the switched traces on a type-3 packet.
void Pm4_TraceType3(const TraceContext& t);
// The load trace's line for a ring-level packet of type 0, 1 or 2 (type 3 goes through
// Pm4_TraceType3).
void Pm4_TraceRingPacket(uint32_t header, uint32_t position, uint64_t frame);
// Whether the load trace is on (read once): the ring walk asks once per walk.
bool Pm4_RingTraceOn();
// Refuses a ring that would pass the end of physical memory (it would wrap onto page 0).
bool Pm4_RingFitsPhysical(uint32_t guestAddress, uint32_t bytes);
// Places the read cursor (tests and the fuzz target; taken modulo the ring size).
void Pm4_SetCursorForTesting(uint32_t cursor);

// Diagnostic switches read afresh: TG_PM4_CONST_WATCH_FRAME (the constant watch's first frame,
// 0 when unset or unusable) and TG_PM4_MEM_WATCH (a hexadecimal store address, low two bits
// cleared; 0 when unset or unusable).
uint64_t Pm4_ConstWatchFrameSwitch();
uint32_t Pm4_MemWatchSwitch();
// TG_PM4_CONST_WATCH read afresh: a hexadecimal register or two joined by '-' (a range, first
// to last); false when unset or unusable (reported).
bool Pm4_ConstWatchSwitch(uint32_t* lo, uint32_t* hi);
