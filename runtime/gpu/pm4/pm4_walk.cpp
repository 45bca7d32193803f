// The PM4 ring walk: packet decoding, indirect buffers, waits that hold the ring and
// resume where they stopped, draws, swaps, interrupts and the stall watchdog.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/gpu/pm4/handoff.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/pm4_opcodes.h"
#include "runtime/gpu/pm4/split_internal.h"
#include "runtime/host/host.h"

namespace {
// Executes the title's command stream from the read cursor towards the write pointer. Pm4_Execute
// drives the ring; ExecutePacket runs one packet and returns the dwords consumed, where 0 means
// the walk cannot pass it. Indirect buffers recurse through CallBuffer into ExecuteLinear. An
// unmet wait sets g_stallHit, and each buffer level records its position as the calls unwind, so
// the next Pm4_Execute can descend to the same packet. Bin masks, bindings and the per-frame
// memories outlive a walk and are mostly plain globals, so one thread at a time may walk, after
// Pm4_SetRingBuffer has set a ring.
constexpr int kMaxDepth = 8;
// One past the last physical address. Range checks add in 64 bits before comparing with it, so a
// large size cannot wrap round to a small sum.
constexpr uint32_t kPhysicalEnd = 0x20000000u;
constexpr uint32_t kRegWindowOffset = 0x2080;
constexpr uint32_t kRegEventInitiator = 0x21F9;
constexpr uint32_t kRegCoherencyStatus = 0x0A31;
// The depth limit alone does not bound the work, since a buffer may call others many times at each
// level. This caps a walk at 16,777,216 packet steps inside buffers.
constexpr uint64_t kBufferStepBudget = 1ull << 24;

using namespace pm4op;

std::atomic<uint32_t> g_ringBase{0};
std::atomic<uint32_t> g_ringDwords{0};
// The read position in dwords from the ring's start. It is stored after each ring packet, so it
// names the first packet not yet consumed.
std::atomic<uint32_t> g_cursor{0};
std::atomic<Pm4DrawSink> g_drawSink{nullptr};
std::atomic<Pm4InterruptSink> g_interruptSink{nullptr};
std::atomic<uint32_t> g_fenceWord{0};
std::atomic<uint32_t> g_rptrPublishSlot{0};
// A type-3 packet with header bit 0 set is skipped when mask and select share no bit. All ones at
// the start means nothing is skipped until the title sets them.
uint64_t g_binMask = ~0ull;
uint64_t g_binSelect = ~0ull;

// Where a held walk stopped, per nesting depth (depth 0 is the ring cursor itself).
struct Plan {
  // The address of the buffer being walked at each depth, with the dword position of the packet to
  // run again. Address 0 means there is nothing to resume at that depth.
  uint32_t address[kMaxDepth + 1] = {};
  uint32_t position[kMaxDepth + 1] = {};
  bool active = false;
};
// The plan this walk resumes from. The one it gathers for the next walk is kept apart in
// g_stallNext, because both are in use while a resumed walk is held again.
Plan g_stallPlan;
Plan g_stallNext;
// Tells a held wait from a truncated packet, as both make a packet return 0.
bool g_stallHit = false;

std::atomic<uint64_t> g_holdStreak{0};
std::atomic<uint64_t> g_holdStreakMax{0};
std::atomic<uint64_t> g_ringHeld{0};
std::atomic<uint64_t> g_waitUnmet{0};

std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_interrupts{0};
std::atomic<uint64_t> g_ibTruncated{0};
std::atomic<uint64_t> g_ibSkipped{0};
std::atomic<uint64_t> g_ibVerifyClean{0};
std::atomic<uint64_t> g_ibVerifyDirty{0};
std::atomic<uint32_t> g_truncationDumps{0};
std::atomic<uint64_t> g_rptrMidwalk{0};
std::atomic<uint64_t> g_tileOffsetDraws{0};
std::atomic<uint64_t> g_fenceRegressions{0};
// One flag for each value of the 7-bit opcode, so an unknown opcode is reported once.
std::atomic<bool> g_unknownSeen[128];

// The window offset remembered for the frame it was seen in.
struct TileMemory {
  uint64_t frame = ~0ull;
  uint32_t offset = 0;
  uint64_t select = 0;
};
TileMemory g_tile;

// The shaders each ring-level buffer was first called with in this frame.
struct FirstRun {
  uint32_t address = 0;
  Pm4ShaderBinding vertex, pixel;
};
// Buffers first called after the list is full are not remembered, and run with whatever shaders
// are bound.
constexpr size_t kFirstRunsMax = 256;
struct ReplayList {
  uint64_t frame = ~0ull;
  size_t count = 0;
  FirstRun runs[kFirstRunsMax];
};
ReplayList g_replay;
std::atomic<uint64_t> g_replayRestores{0};

// The walking thread's type-0 counters, taken at the start of each walk.
CensusType0Slots g_type0Census;

// Written only by the walking thread: a relaxed load and store, as the census does.
inline void BumpSlot(std::atomic<uint64_t>* c, uint64_t n) {
  c->store(c->load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Walk budget of packet steps inside buffers, per walk.
uint64_t g_bufferSteps = 0;
bool g_budgetSpent = false;

// Stall watchdog.
uint32_t g_lastCursor = 0xFFFFFFFFu;
int64_t g_staleSince = 0;
int g_stallReports = 0;

// Predication census.
struct BinPair {
  uint64_t mask = 0, select = 0, offered = 0, skipped = 0;
  bool used = false;
};
std::atomic<bool> g_binCensusOn{false};
std::mutex g_binPairMutex;
BinPair g_binPairs[32];
uint64_t g_binPairOverflow = 0;

// The history of the last packets of a linear walk, for the truncation report.
struct HistoryEntry {
  uint32_t position, header, consumed;
};

// Heap-held and never freed: the pump may still walk while the process ends.
std::vector<uint8_t>& Staging() {
  static auto* v = new std::vector<uint8_t>;
  return *v;
}

// Holding the ring at an unmet wait is the default; the switch turns it off.
bool StopOnWait() { return !TG_ENV_CACHED(Env_Present, "TG_PM4_NO_STOP_ON_WAIT"); }

void NoteBinCensus(bool skipped) {
  if (!g_binCensusOn.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_binPairMutex);
  for (BinPair& p : g_binPairs) {
    // Used entries are packed at the front, so the first free one proves the pair is new and takes
    // it. Once 32 pairs are held, a new one goes to the overflow count.
    if (p.used && (p.mask != g_binMask || p.select != g_binSelect)) continue;
    if (!p.used) p = BinPair{g_binMask, g_binSelect, 0, 0, true};
    ++p.offered;
    if (skipped) ++p.skipped;
    return;
  }
  ++g_binPairOverflow;
}

// The part of [address & mask, + 4 count) inside physical memory, or false.
bool InsidePhysical(uint32_t address, uint32_t dwords) {
  // The two low address bits are dropped first. From 0x1FFFFFF0, four dwords end exactly at
  // 0x20000000 and pass; five do not.
  return uint64_t(address & 0x1FFFFFFCu) + 4ull * dwords <= kPhysicalEnd;
}

void HandDraw(uint8_t* base, uint32_t initiator, bool hasIndex, uint32_t indexBase,
              uint32_t sizeDword) {
  Pm4Draw d;
  // The initiator holds the primitive in its low six bits and the index count in its top sixteen;
  // bit 11, read below, selects 32-bit indices.
  d.prim = initiator & 0x3F;
  d.indexCount = initiator >> 16;
  if ((initiator & 0xC0) == 0 && hasIndex) {
    d.indexed = true;
    d.index32 = ((initiator >> 11) & 1) != 0;
    // The two branches differ in where the byte order comes from: the low two bits of the index
    // address with the switch set, otherwise the top two bits of the size dword.
    if (TG_ENV_CACHED(Env_Present, "TG_PM4_INDEX_ADDR_SWIZZLE")) {
      d.indexAddr = (indexBase & 0x1FFFFFFCu) + kGpuPhysicalVirtual;
      d.endian = indexBase & 3;
    } else {
      d.indexAddr = GpuVirtual(indexBase);
      d.endian = sizeDword >> 30;
    }
    d.sizeEndian = sizeDword >> 30;
    d.sizeDword = sizeDword;
    // A disagreement is reported and nothing more: the draw goes out with the initiator's count.
    if ((sizeDword & 0xFFFFFF) != d.indexCount)
      TG_WARN_CAPPED(8,
                     "[pm4] DRAW_INDX index count disagrees: init>>16=%u size&0xFFFFFF=%u "
                     "(size=%08X) — the size dword's layout is not endian:2|count:24 as "
                     "assumed\n",
                     d.indexCount, sizeDword & 0xFFFFFF, sizeDword);
  }
  uint64_t frame = g_frames.load(std::memory_order_relaxed);
  // The remembered offset is good for one frame. The frame count advances at XE_SWAP, so the first
  // draw after a swap starts with none.
  if (g_tile.frame != frame) g_tile = TileMemory{frame, 0, 0};
  uint32_t window = Pm4_Registers()[kRegWindowOffset];
  // A nonzero window offset is remembered along with the bin select in force. A later draw of the
  // same frame with a zero offset and the same select receives the remembered value as tileOffset;
  // under a different select it gets none.
  if (window != 0) {
    g_tile.offset = window;
    g_tile.select = g_binSelect;
  } else if (g_tile.offset != 0 && g_tile.select == g_binSelect &&
             !TG_ENV_CACHED(Env_Present, "TG_PM4_NO_TILE_OFFSET")) {
    d.tileOffset = g_tile.offset;
    g_tileOffsetDraws.fetch_add(1, std::memory_order_relaxed);
  }
  Pm4DrawSink sink = g_drawSink.load(std::memory_order_acquire);
  // Tested after the tile bookkeeping, so the offset memory is kept up without a sink. With no
  // sink the split receives no draws either.
  if (sink == nullptr) return;
  if (split::g_on.load(std::memory_order_relaxed)) {
    // With the split on, the draw is queued instead of handed to the sink here, and the bindings
    // and constant versions go with it as they stand at this packet.
    Pm4PaletteWrites pal = Pm4_TakeVsPaletteWrites();
    split::DrawCtx ctx{{Pm4_AluConstVersion(0), Pm4_AluConstVersion(1)},
                       Pm4_FetchConstVersion(),
                       pal.coverExtent,
                       pal.partialExtent,
                       pal.coverBursts,
                       pal.partialBursts,
                       Pm4_VsPaletteHighWater()};
    split::EnqueueDraw(d, *Pm4_BoundShader(0), *Pm4_BoundShader(1), ctx);
    return;
  }
  Handoff_Draw(sink, base, d);
}

void LoadShader(uint8_t* base, uint32_t stage, uint32_t address, const uint8_t* microcode,
                uint32_t dwords) {
  uint64_t memo = 0;
  if (!TG_ENV_CACHED(Env_Present, "TG_PM4_NO_SHADER_MEMO")) {
    memo = ShaderMemoLookup(stage, address, dwords, microcode);
    // A nonzero memo answer ends the load with the binding work skipped. When hashes are to be
    // verified the full bind still runs and receives the answer.
    if (memo != 0 && !TG_ENV_CACHED(Env_Present, "TG_PM4_VERIFY_SHADER_HASH")) return;
  }
  std::vector<uint8_t>& staging = Staging();
  staging.resize(size_t(dwords) * 4);
  // The bind works on a copy, so a guest write during it cannot change the bytes being read. The
  // next load reuses this buffer, so its pointer must not be kept.
  std::memcpy(staging.data(), microcode, staging.size());
  BindShader(stage, address, staging.data(), dwords, memo);
}

uint32_t ConstantBase(uint32_t d) {
  // Bits 16 to 23 choose a register bank and the low 11 bits the offset in it: 0x00040080 gives
  // 0x2000 + 0x80 = 0x2080, the window offset register. An unlisted bank gives 0x8000, one above
  // the largest 15-bit register number.
  uint32_t index = d & 0x7FF;
  switch ((d >> 16) & 0xFF) {
    case 0:
      return 0x4000 + index;
    case 1:
      return 0x4800 + index;
    case 2:
      return 0x4900 + index;
    case 3:
      return 0x4908 + index;
    case 4:
      return 0x2000 + index;
    default:
      return 0x8000;
  }
}

uint32_t ExecuteLinear(uint8_t* base, uint32_t address, uint32_t dwords, int depth);
uint32_t ExecuteLinearVerified(uint8_t* base, uint32_t address, uint32_t dwords, int depth);
uint32_t ExecutePacket(uint8_t* base, const Source& src, uint32_t position, uint32_t available,
                       int depth);

// Runs of type-2 filler dwords are consumed in one step.
uint32_t FillerRun(const Source& src, uint32_t position, uint32_t available, int depth) {
  // The caller has already seen that the first dword is filler, so the count starts at one and the
  // result is never 0, which would stop the walk.
  uint32_t n = 1;
  if (!TG_ENV_CACHED(Env_Present, "TG_PM4_NO_FILLER_RUNS"))
    while (n < available && (src.Dword(position + n) >> 30) == 2) ++n;
  // A check of the filler counts: now and then a run swallows the packet after it.
  static uint64_t runs = 0;
  if (TG_ENV_CACHED(Env_Present, "TG_PM4_VERIFY_FILLER_POISON") && ++runs % 4096 == 0 &&
      n < available)
    ++n;
  Census_FillerRun(n, depth == 0);
  return n;
}

// Evaluates a WAIT_REG_MEM; false when it holds the walk at this packet.
bool WaitMet(const Source& src, uint32_t position, int depth, uint32_t info, uint32_t where,
             uint32_t reference, uint32_t mask) {
  bool memory = (info & 0x10) != 0;
  uint32_t value;
  bool split = split::g_on.load(std::memory_order_relaxed);
  bool pending = false;
  // The word-aligned virtual address, the form in which the split is asked about its pending
  // stores.
  uint32_t target = (where & 0x1FFFFFFCu) + kGpuPhysicalVirtual;
  if (memory) {
    value = LoadGpu(src.base, where);
    uint32_t stored;
    // A store still in the stream is what the word will hold once the draw thread gets there.
    if (split && split::PendingStoreValue(target, &stored)) {
      // The pending value replaces the one just loaded, after the same byte-order adjustment for
      // this address, so that the condition compares like with like.
      value = GpuSwapResidual(stored, where);
      pending = true;
    }
  } else {
    uint32_t r = where & 0x7FFF;
    uint32_t* regs = Pm4_MutableRegisters();
    // A wait for a finished flush must see the host's coherency work as done.
    if (r == kRegCoherencyStatus) {
      regs[r] &= 0x7FFFFFFFu;
      // The bit was cleared directly in the register array, not through WriteRegister, so the
      // change is logged to the split here.
      if (split) split::LogRun(r, 1, &regs[r]);
    }
    value = regs[r];
  }
  if (EvalWaitCondition(info & 7, value, mask, reference)) {
    if (pending) split::NoteWaitSatisfiedByPending();
    return true;
  }
  if (split && memory) split::NoteWaitUnmet(target);
  uint64_t n = g_waitUnmet.fetch_add(1, std::memory_order_relaxed) + 1;
  bool stop = StopOnWait();
  // A held wait is tested again on each walk, so after the first eight reports only every 65536th
  // is printed.
  if (n <= 8 || n % 65536 == 0)
    std::fprintf(stderr,
                 "[pm4] WAIT_REG_MEM #%" PRIu64
                 " not satisfied, %s: %s %08X value=%08X mask=%08X ref=%08X func=%u\n",
                 n, stop ? "STOPPING" : "continuing", memory ? "mem" : "reg", where, value, mask,
                 reference, info & 7);
  // With stopping switched off, an unmet wait is treated as met and the walk goes on.
  if (!stop) return true;
  // At depth 0 there is nothing to record: the ring cursor is simply not advanced past this
  // packet.
  if (depth > 0) {
    g_stallNext.address[depth] = src.address;
    g_stallNext.position[depth] = position;
  }
  g_stallHit = true;
  return false;
}

// A ring-level buffer called again in a frame starts with the shaders of its first call,
// as tiled rendering replays one buffer per tile.
void ReplayRestore(uint32_t address) {
  // In a walk that resumes a hold, nothing is restored or recorded. The held buffer is being
  // re-entered part way, and restoring would undo the shaders it loaded before the hold.
  if (g_stallPlan.active || TG_ENV_CACHED(Env_Present, "TG_PM4_NO_REPLAY_RESTORE")) return;
  uint64_t frame = g_frames.load(std::memory_order_relaxed);
  if (g_replay.frame != frame) {
    g_replay.frame = frame;
    g_replay.count = 0;
  }
  Pm4ShaderBinding* bound = Pm4_MutableBoundShaders();
  for (size_t i = 0; i < g_replay.count; ++i) {
    const FirstRun& r = g_replay.runs[i];
    if (r.address != address) continue;
    // Bindings are compared by hash, so the restore count covers just the calls where a shader
    // really differed.
    if (bound[0].hash != r.vertex.hash || bound[1].hash != r.pixel.hash) {
      bound[0] = r.vertex;
      bound[1] = r.pixel;
      g_replayRestores.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  // The first call of an address in this frame records the shaders bound on entry; later calls
  // leave that record as it is.
  if (g_replay.count < kFirstRunsMax)
    g_replay.runs[g_replay.count++] = {address, bound[0], bound[1]};
}

// INDIRECT_BUFFER: false when the buffer's walk is held (the packet is then not consumed).
bool CallBuffer(uint8_t* base, const Source& src, uint32_t position, int depth, uint32_t a,
                uint32_t n) {
  // A call made from depth 8 is dropped but counts as consumed, so its caller goes on. This also
  // keeps depth + 1 within the nine entries of a Plan.
  if (depth >= kMaxDepth) return true;
  if (depth == 0) ReplayRestore(a);
  if (n != 0 && uint64_t(a & 0x1FFFFFFFu) + 4ull * n <= kPhysicalEnd) {
    if (TG_ENV_CACHED(Env_Present, "TG_PM4_IB_VERIFY"))
      ExecuteLinearVerified(base, GpuVirtual(a), n, depth + 1);
    else
      ExecuteLinear(base, GpuVirtual(a), n, depth + 1);
    // The flag is tested rather than the returned position, because a truncated buffer does not
    // hold its caller: the walk continues after the call.
    if (g_stallHit) {
      if (depth > 0) {
        // The recorded position is that of the call packet itself, so the next walk executes the
        // call again and descends into the same buffer.
        g_stallNext.address[depth] = src.address;
        g_stallNext.position[depth] = position;
      }
      return false;
    }
    return true;
  }
  uint64_t k = g_ibSkipped.fetch_add(1, std::memory_order_relaxed) + 1;
  if (k <= 16 || k % 4096 == 0)
    std::fprintf(stderr,
                 "[pm4] indirect buffer SKIPPED (addr=%08X size=%u, occurrence %" PRIu64 ")\n", a,
                 n, k);
  return true;
}

uint32_t ExecuteType3(uint8_t* base, const Source& src, uint32_t position, uint32_t header,
                      int depth) {
  uint32_t op = (header >> 8) & 0x7F;
  uint32_t n = ((header >> 16) & 0x3FFF) + 1;
  auto d = [&](uint32_t i) { return src.Dword(position + i); };
  Census_Packet(3, op);
  bool isDraw = op == kDrawIndx || op == kDrawIndx2;
  if (Pm4_OpcodeName(op) == nullptr && !g_unknownSeen[op].exchange(true))
    std::fprintf(stderr,
                 "[pm4] UNKNOWN type-3 opcode 0x%02X (header %08X, %u body dwords) at dword %u "
                 "— B1's census says this title uses 21 opcodes and this is not one of them\n",
                 op, header, n, position);
  // Mask 0x0F with select 0xF0 shares no bit, so a packet with header bit 0 set is skipped; one
  // with the bit clear runs regardless.
  bool skipped = (header & 1) != 0 && (g_binSelect & g_binMask) == 0;
  if (isDraw) {
    Census_Draw(skipped);
    NoteBinCensus(skipped);
  }
  // Traced before the skip below, so that skipped packets show up too.
  Pm4_TraceType3({&src, position, header, depth, g_binMask, g_binSelect,
                  g_frames.load(std::memory_order_relaxed), skipped});
  // A skipped packet still consumes its header and body, which keeps the walk on packet
  // boundaries.
  if (skipped && !TG_ENV_CACHED(Env_Present, "TG_PM4_NO_PREDICATION")) return n + 1;

  uint32_t* regs = Pm4_MutableRegisters();
  switch (op) {
    case kRegRmw:
      if (n >= 3) {
        uint32_t r = d(1) & 0x1FFF;
        // Bit 31 of the first body dword makes the AND operand a register number instead of a
        // literal, and bit 30 does the same for the OR operand. A register holding 0xFF, with AND
        // 0x0F and OR 0x100, becomes 0x10F.
        uint32_t andMask = (d(1) >> 31) ? regs[d(2) & 0x1FFF] : d(2);
        uint32_t orValue = ((d(1) >> 30) & 1) ? regs[d(3) & 0x1FFF] : d(3);
        WriteRegister(base, r, (regs[r] & andMask) | orValue);
      }
      break;
    case kDrawIndx:
      // The initiator is the second body dword, and the index address and size count only when
      // both are present. DRAW_INDX_2 below has the same fields one dword earlier.
      if (n >= 2) HandDraw(base, d(2), n >= 4, n >= 4 ? d(3) : 0, n >= 4 ? d(4) : 0);
      break;
    case kDrawIndx2:
      HandDraw(base, d(1), n >= 3, n >= 3 ? d(2) : 0, n >= 3 ? d(3) : 0);
      break;
    case kImLoad:
    case kImLoadImmediate:
      // Refusing bit 1 leaves stage 0 or 1, the two entries of the binding array.
      if (n >= 2 && !(d(1) & 2)) {
        uint32_t stage = d(1) & 3;
        uint32_t size = d(2) & 0xFFFF;
        if (size == 0) break;
        if (op == kImLoad) {
          if (!InsidePhysical(d(1), size)) {
            TG_WARN_CAPPED(
                8, "[pm4] %s past the end of physical memory (va=%08X count=%u) — ignored\n",
                "IM_LOAD", (d(1) & 0x1FFFFFFCu) + kGpuPhysicalVirtual, size);
            break;
          }
          uint32_t va = (d(1) & 0x1FFFFFFCu) + kGpuPhysicalVirtual;
          LoadShader(base, stage, va, base + va, size);
        } else if (n >= size + 2) {
          std::vector<uint8_t> code(size_t(size) * 4);
          for (uint32_t i = 0; i < size; ++i) {
            // The dword read converted the word from big-endian. Swapping it back restores the
            // guest byte order that IM_LOAD passes straight from memory. Reading word by word also
            // follows the ring round its end.
            uint32_t w = __builtin_bswap32(d(3 + i));
            std::memcpy(code.data() + 4 * i, &w, 4);
          }
          // Address 0 marks microcode that came inside the packet.
          LoadShader(base, stage, 0, code.data(), size);
        }
      }
      break;
    case kSetConstant:
      if (n >= 2) {
        // The first body dword names the destination, so the values start at position + 2 and
        // number n - 1.
        WriteRegisterRun(base, src, position + 2, ConstantBase(d(1)), n - 1, "SET_CONSTANT");
        Census_RegisterWrites(n - 1);
      }
      break;
    case kLoadAluConstant:
      if (n >= 3) {
        uint32_t count = d(3) & 0xFFF;
        if (count == 0) break;
        if (!InsidePhysical(d(1), count)) {
          TG_WARN_CAPPED(8,
                         "[pm4] %s past the end of physical memory (va=%08X count=%u) — ignored\n",
                         "LOAD_ALU_CONSTANT", (d(1) & 0x1FFFFFFCu) + kGpuPhysicalVirtual, count);
          break;
        }
        // The values lie in guest memory, not in the packet, so a linear source is set up over
        // them and read from position 0.
        Source from{base, (d(1) & 0x1FFFFFFCu) + kGpuPhysicalVirtual, 0};
        WriteRegisterRun(base, from, 0, ConstantBase(d(2)), count, "LOAD_ALU_CONSTANT");
        Census_RegisterWrites(count);
      }
      break;
    case kIndirectBufferPfd:
    case kIndirectBuffer:
      // Returning 0 leaves the call packet unconsumed, so that a held buffer is entered again on
      // the next walk.
      if (n >= 2 && !CallBuffer(base, src, position, depth, d(1), d(2) & 0xFFFFF)) return 0;
      break;
    case kWaitRegMem:
      if (n >= 4 && !WaitMet(src, position, depth, d(1), d(2), d(3), d(4))) return 0;
      break;
    case kMemWrite:
      // The address argument stays the same for each value; the last argument counts the values
      // from 0.
      for (uint32_t i = 2; n >= 2 && i <= n; ++i) StoreGpu(base, d(1), d(i), i - 2);
      break;
    case kRegToMem:
      if (n >= 2) StoreGpu(base, d(2), regs[d(1) & 0x7FFF], 0);
      break;
    case kCondWrite:
      if (n >= 6) {
        uint32_t info = d(1);
        // Bit 4 of the info dword chooses memory or a register as the value tested, and bit 8
        // below does the same for the destination. Unlike WAIT_REG_MEM, a false condition does not
        // hold the walk: the write is left out and the packet is consumed.
        uint32_t value = (info & 0x10) ? LoadGpu(base, d(2)) : regs[d(2) & 0x7FFF];
        if (EvalWaitCondition(info & 7, value, d(4), d(3))) {
          if (info & 0x100)
            StoreGpu(base, d(5), d(6), 0);
          else
            WriteRegister(base, d(5) & 0x7FFF, d(6));
        }
      }
      break;
    case kEventWrite:
    case kEventWriteShd:
    case kEventWriteCfl:
    case kEventWriteExt:
      // The event is recorded in its register before the memory write that may follow. An
      // EVENT_WRITE_EXT with exactly two body dwords writes the screen extent; the other forms
      // store their third dword at the address in the second.
      WriteRegister(base, kRegEventInitiator, d(1) & 0x3F);
      if (op == kEventWriteExt && n == 2)
        WriteScreenExtent(base, d(2));
      else if (n >= 3)
        StoreGpu(base, d(2), d(3), 0);
      break;
    case kInterrupt:
      g_interrupts.fetch_add(1, std::memory_order_relaxed);
      // With the split on, the interrupt is queued and delivered when ServiceInterrupts runs;
      // otherwise the sink is called at once, in the middle of the walk.
      if (split::g_on.load(std::memory_order_relaxed))
        split::EnqueueInterrupt();
      else if (Pm4InterruptSink sink = g_interruptSink.load(std::memory_order_acquire))
        sink();
      break;
    case kSetConstant2:
    case kSetShaderConstants:
      if (n >= 2) {
        WriteRegisterRun(base, src, position + 2, d(1) & 0xFFFF, n - 1, "SET_CONSTANT2");
        Census_RegisterWrites(n - 1);
      }
      break;
    case kSetBinMaskLo:
      // Each of these four packets replaces one 32-bit half and keeps the other, so between a LO
      // and a HI packet the value is a mixture of old and new.
      g_binMask = (g_binMask & ~0xFFFFFFFFull) | d(1);
      break;
    case kSetBinMaskHi:
      g_binMask = (g_binMask & 0xFFFFFFFFull) | (uint64_t(d(1)) << 32);
      break;
    case kSetBinSelectLo:
      g_binSelect = (g_binSelect & ~0xFFFFFFFFull) | d(1);
      break;
    case kSetBinSelectHi:
      g_binSelect = (g_binSelect & 0xFFFFFFFFull) | (uint64_t(d(1)) << 32);
      break;
    case kXeSwap:
      // Counted before the signature check, so a malformed swap also ends the frame for the tile
      // and replay memories.
      g_frames.fetch_add(1, std::memory_order_relaxed);
      if (n >= 4 && d(1) == kSwapSignature && split::g_on.load(std::memory_order_relaxed)) {
        // A queued swap does not present or advance the timebase here; those calls belong to the
        // branch without the split.
        split::EnqueueSwap(d(2), d(3), d(4));
      } else if (n >= 4 && d(1) == kSwapSignature) {
        Handoff_Swap(base, d(2), d(3), d(4));
        Host_Present(d(2), d(3), d(4));
        tg_timebase::AdvanceFrame();
      }
      break;
    default:
      break;
  }
  return n + 1;
}

// Every packet but the common type-0 run (ExecutePacket keeps that one short).
[[gnu::noinline]] uint32_t ExecuteOtherPacket(uint8_t* base, const Source& src, uint32_t position,
                                              uint32_t available, int depth, uint32_t header) {
  // A zero dword stops the ring with the cursor left on it, so it is read again on the next walk.
  // Inside a buffer it is a one-value write to register 0, unless the switch makes it a one-dword
  // no-op.
  if (header == 0 && depth == 0) return 0;
  switch (header >> 30) {
    case 0: {
      if (header == 0 && TG_ENV_CACHED(Env_Present, "TG_PM4_ZERO_IS_NOP")) {
        Census_Packet(0, 0);
        return 1;
      }
      uint32_t reg = header & 0x7FFF;
      uint32_t n = ((header >> 16) & 0x3FFF) + 1;
      // The header and the whole body must be available. In the ring, a packet written in part
      // therefore waits for the write pointer to move; in a buffer, it is reported as truncated.
      if (n + 1 > available) return 0;
      Census_Type0(n);
      if (header & 0x8000) {
        if (reg >= 0x4000 && reg <= 0x43FF) NoteVsPaletteSpan(reg, 1);
        // Bit 15 sends the values one after another to the same register, so each is a separate
        // write and the order matters.
        for (uint32_t i = 1; i <= n; ++i) WriteRegister(base, reg, src.Dword(position + i));
      } else {
        WriteRegisterRun(base, src, position + 1, reg, n);
      }
      return n + 1;
    }
    case 1:
      if (available < 3) return 0;
      Census_Packet(1, 0);
      // Two 11-bit register numbers are packed in the header: 0x40003005 writes the first value to
      // register 5 and the second to register 6.
      WriteRegister(base, header & 0x7FF, src.Dword(position + 1));
      WriteRegister(base, (header >> 11) & 0x7FF, src.Dword(position + 2));
      Census_RegisterWrites(2);
      return 3;
    case 2:
      return FillerRun(src, position, available, depth);
    default: {
      uint32_t n = ((header >> 16) & 0x3FFF) + 1;
      if (n + 1 > available) return 0;
      return ExecuteType3(base, src, position, header, depth);
    }
  }
}

uint32_t ExecutePacket(uint8_t* base, const Source& src, uint32_t position, uint32_t available,
                       int depth) {
  if (available == 0) return 0;
  uint32_t header = src.Dword(position);
  // A type-0 run into consecutive registers, most of a frame's packets; a zero dword is
  // left to the general path (it stops the ring and may be a no-op in buffers).
  if ((header >> 30) == 0 && (header & 0x8000) == 0 && header != 0) [[likely]] {
    // 0x00022080 carries three values, for registers 0x2080 to 0x2082, and consumes four dwords.
    uint32_t n = ((header >> 16) & 0x3FFF) + 1;
    if (n + 1 > available) return 0;
    // Counting through the cached slots avoids a call per packet; when they are null the census
    // function does the same count.
    if (g_type0Census.packets != nullptr) {
      BumpSlot(g_type0Census.packets, 1);
      BumpSlot(g_type0Census.type0, 1);
      BumpSlot(g_type0Census.registerWrites, n);
    } else {
      Census_Type0(n);
    }
    WriteRegisterRun(base, src, position + 1, header & 0x7FFF, n);
    return n + 1;
  }
  return ExecuteOtherPacket(base, src, position, available, depth, header);
}

// The first six truncated buffers, raw, for offline study.
void DumpTruncated(const Source& src, uint32_t dwords) {
  static const std::string prefix = Env_Value("TG_PM4_DUMP_TRUNCATED");
  if (prefix.empty()) return;
  uint32_t number = g_truncationDumps.fetch_add(1, std::memory_order_relaxed);
  if (number >= 6) return;
  char path[512];
  int n = std::snprintf(path, sizeof path, "%s.%u.%u.bin", prefix.c_str(), number, dwords);
  // A path cut short by the buffer would name a different file, so the dump is given up.
  if (n < 0 || size_t(n) >= sizeof path) return;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  // The words are written as they lie in guest memory, so the dump is big-endian.
  size_t wrote = std::fwrite(src.base + src.address, 4, dwords, f);
  std::fclose(f);
  if (wrote == dwords) std::fprintf(stderr, "[pm4] dumped %u dwords to %s\n", dwords, path);
}

void ReportTruncation(const Source& src, uint32_t position, uint32_t dwords, int depth,
                      const HistoryEntry* history, uint32_t historyCount) {
  uint64_t k = g_ibTruncated.fetch_add(1, std::memory_order_relaxed) + 1;
  // The first 16 occurrences are reported in full, then every 4096th.
  if (k > 16 && k % 4096 != 0) return;
  uint32_t header = src.Dword(position);
  std::fprintf(stderr,
               "[pm4] indirect buffer TRUNCATED at dword %u of %u (va=%08X, header=%08X, "
               "depth=%d, occurrence %" PRIu64
               ") — every packet after this one is lost, including any trailing fence\n",
               position, dwords, src.address, header, depth, k);
  // The history holds eight entries indexed by remainder: with 11 packets walked, entries 3 to 10
  // are printed, oldest first.
  uint32_t first = historyCount > 8 ? historyCount - 8 : 0;
  for (uint32_t i = first; i < historyCount; ++i) {
    const HistoryEntry& h = history[i % 8];
    std::fprintf(stderr,
                 "[pm4]   -%u: dword %u header %08X type %u op %02X count %u -> consumed %u\n",
                 historyCount - i, h.position, h.header, h.header >> 30, (h.header >> 8) & 0x7F,
                 ((h.header >> 16) & 0x3FFF) + 1, h.consumed);
  }
  uint32_t shown = dwords - position < 64 ? dwords - position : 64;
  for (uint32_t i = 0; i < shown; ++i)
    std::fprintf(stderr, "%s%08X", i % 8 == 0 ? "\n[pm4]   tail " : " ", src.Dword(position + i));
  std::fprintf(stderr, "%s\n", dwords - position > 64 ? " ..." : "");
  DumpTruncated(src, dwords);
}

uint32_t ExecuteLinear(uint8_t* base, uint32_t address, uint32_t dwords, int depth) {
  Source src{base, address, 0};
  uint32_t position = 0;
  if (g_stallPlan.active && g_stallPlan.address[depth] == address) {
    // A remembered position beyond the buffer's present size is not used, and the walk starts at
    // 0.
    if (g_stallPlan.position[depth] < dwords) position = g_stallPlan.position[depth];
    // The entry is used once: a second call of the same buffer at this depth in the same walk must
    // start from its beginning.
    g_stallPlan.address[depth] = 0;
  }
  HistoryEntry history[8];
  uint32_t historyCount = 0;
  bool split = split::g_on.load(std::memory_order_relaxed);
  while (position < dwords) {
    if (split) split::ServiceInterrupts();
    // The flag stays set until the next Pm4_Execute, so the enclosing buffers stop as well while
    // the ring itself goes on.
    if (g_budgetSpent) return position;
    if (++g_bufferSteps > kBufferStepBudget) {
      g_budgetSpent = true;
      g_ibTruncated.fetch_add(1, std::memory_order_relaxed);
      TG_WARN_CAPPED(4,
                     "[pm4] walk budget of %llu packets spent inside indirect buffers (depth %d, "
                     "va=%08X) — the rest of this walk's buffers is abandoned\n",
                     (unsigned long long)kBufferStepBudget, depth, address);
      return position;
    }
    uint32_t header = src.Dword(position);
    // Filler is taken here directly, ahead of the general decoding that would reach the same
    // function.
    uint32_t consumed = (header >> 30) == 2
                            ? FillerRun(src, position, dwords - position, depth)
                            : ExecutePacket(base, src, position, dwords - position, depth);
    if (consumed == 0) {
      // A packet that returned 0 because of a hold or a spent budget is not malformed, so it is
      // left out of the truncation report.
      if (!g_stallHit && !g_budgetSpent)
        ReportTruncation(src, position, dwords, depth, history, historyCount);
      return position;
    }
    history[historyCount % 8] = {position, header, consumed};
    ++historyCount;
    position += consumed;
  }
  return position;
}

// The walk bracketed by a snapshot: a buffer the title rewrites while we walk it is named.
uint32_t ExecuteLinearVerified(uint8_t* base, uint32_t address, uint32_t dwords, int depth) {
  // Each depth has its own snapshot, since an outer buffer's copy is still needed while an inner
  // one is walked. Depths 1 to 8 fall into eight different slots, with 8 using slot 0.
  static auto* snapshots = new std::vector<uint32_t>[8];
  std::vector<uint32_t>& snap = snapshots[depth % 8];
  snap.resize(dwords);
  std::memcpy(snap.data(), base + address, 4 * size_t(dwords));
  uint32_t stop = ExecuteLinear(base, address, dwords, depth);
  const uint32_t* now = reinterpret_cast<const uint32_t*>(base + address);
  uint32_t differ = 0, first = 0;
  for (uint32_t i = 0; i < dwords; ++i) {
    uint32_t w;
    std::memcpy(&w, now + i, 4);
    if (w == snap[i]) continue;
    if (differ++ == 0) first = i;
  }
  if (differ == 0) {
    g_ibVerifyClean.fetch_add(1, std::memory_order_relaxed);
    return stop;
  }
  uint64_t k = g_ibVerifyDirty.fetch_add(1, std::memory_order_relaxed) + 1;
  if (k <= 16 || k % 256 == 0) {
    // The first changed dword is set against the stopping point: a change at or before it may have
    // altered what the walk read, while one after it cannot explain the stop.
    const char* why = stop >= dwords ? "walk completed"
                      : first > stop ? "TRUNCATED, write is after the stop"
                                     : "TRUNCATED, write is at or before the stop";
    uint32_t was = __builtin_bswap32(snap[first]), is;
    std::memcpy(&is, now + first, 4);
    std::fprintf(stderr,
                 "[pm4] indirect buffer CHANGED UNDER US (va=%08X size=%u depth=%d): %u dwords "
                 "differ, first at %u; our walk stopped at %u (%s) — occurrence %" PRIu64
                 "\n[pm4]   dword %u: was %08X now %08X\n",
                 address, dwords, depth, differ, first, stop, why, k, first, was,
                 __builtin_bswap32(is));
  }
  return stop;
}

void WatchStall(uint8_t* base, uint32_t cursor, uint32_t w) {
  uint32_t size = g_ringDwords.load(std::memory_order_relaxed);
  // A stall needs two things: the cursor has not moved since the previous walk ended, and there is
  // still something to read. Anything else restarts the clock.
  if (cursor != g_lastCursor || cursor == w) {
    g_staleSince = 0;
    return;
  }
  int64_t now = SteadyNs();
  if (g_staleSince == 0) {
    g_staleSince = now;
    return;
  }
  // The cursor must have stood still for a full second. The clock is restarted at the end, so a
  // continuing stall is handled about once a second.
  if (now - g_staleSince <= 999'999'999) return;
  Source ring{base, g_ringBase.load(std::memory_order_relaxed), size};
  if (g_stallReports < 4) {
    ++g_stallReports;
    std::fprintf(stderr, "[pm4] STALLED at dword %u of %u (wptr %u); ring:", cursor, size, w);
    for (uint32_t i = 0; i < 16; ++i)
      std::fprintf(stderr, "%s%08X", i % 8 == 0 ? "\n[pm4]   " : " ", ring.Dword(cursor + i));
    std::fprintf(stderr, "\n");
  }
  // The distance to the write pointer round the ring: size 100, cursor 90 and write pointer 10
  // give 20.
  uint32_t pending = (w + size - cursor) % size;
  if (TG_ENV_CACHED(Env_Present, "TG_PM4_RESYNC") && pending >= 2) {
    uint32_t limit = pending - 1 < 64 ? pending - 1 : 64;
    for (uint32_t k = 1; k <= limit; ++k) {
      uint32_t h = ring.Dword(cursor + k);
      // Only a type-3 header with a known opcode is accepted as a place to resume, since its top
      // two bits and its name are the strongest signs of a packet start.
      if (h < 0xC0000000u || Pm4_OpcodeName((h >> 8) & 0x7F) == nullptr) continue;
      // The candidate must also end by the write pointer: its count field plus 2 is the header and
      // body together.
      if (((h >> 16) & 0x3FFF) + 2 > pending - k) continue;
      g_cursor.store((cursor + k) % size, std::memory_order_release);
      std::fprintf(stderr, "[pm4] resynced +%u dwords past the stall\n", k);
      break;
    }
  }
  g_staleSince = now;
}
}  // namespace

bool Pm4_RingFitsPhysical(uint32_t guestAddress, uint32_t bytes) {
  return uint64_t(guestAddress & 0x1FFFFFFFu) + bytes <= kPhysicalEnd;
}

bool Pm4_SetRingBuffer(uint32_t guestAddress, uint32_t bytes) {
  // Fewer than four bytes hold no dword, and a size of 0 would later be used as a divisor. A
  // refused ring also clears the old one.
  if (!Pm4_RingFitsPhysical(guestAddress, bytes) || bytes / 4 == 0) {
    g_ringBase.store(0, std::memory_order_release);
    g_ringDwords.store(0, std::memory_order_release);
    return false;
  }
  g_ringDwords.store(bytes / 4, std::memory_order_release);
  g_ringBase.store(guestAddress, std::memory_order_release);
  g_cursor.store(0, std::memory_order_release);
  return true;
}

void Pm4_SetCursorForTesting(uint32_t cursor) {
  uint32_t size = g_ringDwords.load(std::memory_order_relaxed);
  g_cursor.store(size == 0 ? 0 : cursor % size, std::memory_order_release);
}

bool Pm4_RingInitialized() {
  return g_ringBase.load(std::memory_order_acquire) != 0 &&
         g_ringDwords.load(std::memory_order_acquire) != 0;
}

uint32_t Pm4_Execute(uint8_t* base, uint32_t writePointer) {
  // With no ring the write pointer is returned unchanged, so the caller sees nothing outstanding.
  if (!Pm4_RingInitialized()) return writePointer;
  uint32_t size = g_ringDwords.load(std::memory_order_acquire);
  uint32_t w = writePointer % size;
  uint32_t cursor = g_cursor.load(std::memory_order_relaxed);
  if (w == cursor) {
    g_lastCursor = cursor;
    g_staleSince = 0;
    return cursor;
  }
  // Kept so that the end of the walk can tell whether it was held at the same place as the last
  // one.
  Plan entry = g_stallPlan;
  uint32_t entryCursor = cursor;
  g_stallHit = false;
  g_stallNext = Plan{};
  g_bufferSteps = 0;
  g_budgetSpent = false;
  Source ring{base, g_ringBase.load(std::memory_order_acquire), size};
  uint32_t slot = g_rptrPublishSlot.load(std::memory_order_relaxed);
  bool split = split::g_on.load(std::memory_order_relaxed);
  bool ringTrace = Pm4_RingTraceOn();
  g_type0Census = Census_Type0Slots();
  // Runs of register writes, most of a ring, go through the run walker between the
  // packets it leaves to the general path (it cannot serve the split's per-packet work or
  // the load trace).
  bool runs = !split && !ringTrace;
  RingRunWalk runWalk{g_type0Census, &g_cursor, slot, &g_rptrMidwalk};
  // Each packet consumes at least one dword, so this bound lets a full ring through and still ends
  // a walk whose cursor does not reach the write pointer.
  for (uint64_t steps = 0; steps <= uint64_t(size); ++steps) {
    if (runs) {
      uint64_t k = Pm4_RingRuns(base, ring, cursor, w, uint64_t(size) + 1 - steps, runWalk);
      if (k != 0) {
        // This iteration's step is the first of them.
        steps += k - 1;
        if (cursor == w) break;
        continue;
      }
    }
    if (split) {
      // The interrupt handler may move the ring: re-read it.
      split::ServiceInterrupts();
      size = g_ringDwords.load(std::memory_order_acquire);
      // The local copies are stale once a handler has run, and the same write pointer must be
      // reduced by the new size before it is compared.
      cursor = g_cursor.load(std::memory_order_relaxed);
      if (size == 0) break;
      w = writePointer % size;
      ring.wrap = size;
      ring.address = g_ringBase.load(std::memory_order_acquire);
      if (cursor == w) break;
    }
    // With size 1024, cursor 1000 and write pointer 8, 24 dwords remain to the end and 8 after it,
    // so 32 are pending.
    uint32_t pending = w >= cursor ? w - cursor : w + size - cursor;
    uint32_t header = ringTrace ? ring.Dword(cursor) : 0;
    uint32_t c = ExecutePacket(base, ring, cursor, pending, 0);
    if (c == 0) break;
    if (ringTrace) Pm4_TraceRingPacket(header, cursor, g_frames.load(std::memory_order_relaxed));
    cursor += c;
    // One subtraction is enough: the packet is no longer than the pending part, which is below the
    // ring size.
    if (cursor >= size) cursor -= size;
    g_cursor.store(cursor, std::memory_order_release);
    if (slot != 0) {
      // The title reads this word as big-endian, hence the swap. Publishing after each packet lets
      // it see ring space freed while the walk is still running.
      uint32_t published = __builtin_bswap32(cursor);
      std::memcpy(base + slot, &published, 4);
      g_rptrMidwalk.fetch_add(1, std::memory_order_relaxed);
    }
    if (cursor == w) break;
  }
  g_stallNext.active = g_stallHit;
  // The plan is replaced as a whole, so resume points this walk did not reach are dropped and a
  // walk that was not held clears it.
  g_stallPlan = g_stallNext;
  if (g_stallPlan.active) {
    // The streak grows only if the ring cursor and each buffer level match the previous hold; a
    // hold anywhere else starts again at 1.
    bool same = entry.active && entryCursor == cursor;
    for (int k = 1; same && k <= kMaxDepth; ++k)
      same = entry.address[k] == g_stallPlan.address[k] &&
             entry.position[k] == g_stallPlan.position[k];
    uint64_t streak = same ? g_holdStreak.load(std::memory_order_relaxed) + 1 : 1;
    g_holdStreak.store(streak, std::memory_order_relaxed);
    if (streak > g_holdStreakMax.load(std::memory_order_relaxed))
      g_holdStreakMax.store(streak, std::memory_order_relaxed);
    uint64_t held = g_ringHeld.fetch_add(1, std::memory_order_relaxed) + 1;
    if (held <= 4 || held % 1048576 == 0)
      std::fprintf(stderr,
                   "[pm4] TG_PM4_STOP_ON_WAIT: ring held at an unsatisfied WAIT_REG_MEM (#%" PRIu64
                   "), resuming next tick\n",
                   held);
  } else {
    g_holdStreak.store(0, std::memory_order_relaxed);
  }
  WatchStall(base, cursor, w);
  // Read again because the watchdog may have moved the cursor past a stall.
  cursor = g_cursor.load(std::memory_order_relaxed);
  g_lastCursor = cursor;
  return cursor;
}

void Pm4_SetDrawSink(Pm4DrawSink sink) { g_drawSink.store(sink, std::memory_order_release); }
void Pm4_SetInterruptSink(Pm4InterruptSink sink) {
  g_interruptSink.store(sink, std::memory_order_release);
}

namespace {
void DeliverForSplit() {
  if (Pm4InterruptSink sink = g_interruptSink.load(std::memory_order_acquire)) sink();
}
}  // namespace

bool Pm4_StartSplit(uint8_t* base) { return split::Start(base, DeliverForSplit); }
void Pm4_SetFenceWord(uint32_t guestAddress) {
  g_fenceWord.store(guestAddress, std::memory_order_relaxed);
}
uint32_t Pm4_FenceWord() { return g_fenceWord.load(std::memory_order_relaxed); }
void Pm4_SetRptrPublishSlot(uint32_t guestAddress) {
  g_rptrPublishSlot.store(guestAddress, std::memory_order_relaxed);
}
uint32_t Pm4_Cursor() { return g_cursor.load(std::memory_order_acquire); }

void Pm4_BinCensusEnable() { g_binCensusOn.store(true, std::memory_order_relaxed); }
void Pm4_BinCensusReport() {
  if (!g_binCensusOn.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_binPairMutex);
  std::fprintf(stderr,
               "[kernel] ring: bin census (mask, select) -> offered / skipped   [B1: 0.3%% of draw "
               "packets are discarded; overflow=%" PRIu64 "]\n",
               g_binPairOverflow);
  for (const BinPair& p : g_binPairs) {
    if (!p.used) continue;
    // Guards the division for the percentage; the line still prints the true count.
    uint64_t offered = p.offered == 0 ? 1 : p.offered;
    std::fprintf(stderr,
                 "[kernel] ring:   %016" PRIX64 " %016" PRIX64 "  offered %10" PRIu64
                 "  skipped %10" PRIu64 "  kept %5.1f%%\n",
                 p.mask, p.select, p.offered, p.skipped,
                 double(p.offered - p.skipped) * 100.0 / double(offered));
  }
}

void Pm4_NoteFenceRegression() { g_fenceRegressions.fetch_add(1, std::memory_order_relaxed); }

void Pm4_ResetForTesting() {
  g_ringBase = 0;
  g_ringDwords = 0;
  g_cursor = 0;
  // All ones lets predicated packets through, as at program start.
  g_binMask = g_binSelect = ~0ull;
  g_stallPlan = g_stallNext = Plan{};
  g_stallHit = false;
  g_holdStreak = g_holdStreakMax = g_ringHeld = g_waitUnmet = 0;
  g_frames = g_interrupts = g_ibTruncated = g_ibSkipped = g_rptrMidwalk = 0;
  g_ibVerifyClean = g_ibVerifyDirty = 0;
  g_truncationDumps = 0;
  g_tileOffsetDraws = g_fenceRegressions = 0;
  g_tile = TileMemory{};
  g_replay.frame = ~0ull;
  g_replay.count = 0;
  g_replayRestores = 0;
  for (auto& seen : g_unknownSeen) seen = false;
  g_lastCursor = 0xFFFFFFFFu;
  g_staleSince = 0;
  g_stallReports = 0;
  {
    std::lock_guard lock(g_binPairMutex);
    for (BinPair& p : g_binPairs) p = BinPair{};
    g_binPairOverflow = 0;
  }
  Census_ResetForTesting();
}

uint64_t Pm4_FrameCount() { return g_frames.load(std::memory_order_relaxed); }
uint64_t Pm4_InterruptCount() { return g_interrupts.load(std::memory_order_relaxed); }
uint64_t Pm4_IbTruncatedCount() { return g_ibTruncated.load(std::memory_order_relaxed); }
uint64_t Pm4_IbVerifyCleanCount() { return g_ibVerifyClean.load(std::memory_order_relaxed); }
uint64_t Pm4_IbVerifyDirtyCount() { return g_ibVerifyDirty.load(std::memory_order_relaxed); }
uint64_t Pm4_WaitUnmetCount() { return g_waitUnmet.load(std::memory_order_relaxed); }
uint64_t Pm4_RingHeldCount() { return g_ringHeld.load(std::memory_order_relaxed); }
uint64_t Pm4_HoldStreak() { return g_holdStreak.load(std::memory_order_relaxed); }
uint64_t Pm4_HoldStreakMax() { return g_holdStreakMax.load(std::memory_order_relaxed); }
uint64_t Pm4_RptrMidwalkStores() { return g_rptrMidwalk.load(std::memory_order_relaxed); }
uint64_t Pm4_ReplayRestores() { return g_replayRestores.load(std::memory_order_relaxed); }
uint64_t Pm4_TileOffsetDraws() { return g_tileOffsetDraws.load(std::memory_order_relaxed); }
uint64_t Pm4_FenceRegressionCount() { return g_fenceRegressions.load(std::memory_order_relaxed); }

namespace {
// Index 0 is the vertex shader and 1 the pixel shader. Pm4_ResetForTesting leaves both bindings as
// they are.
Pm4ShaderBinding g_boundShaders[2];
const Pm4ShaderBinding kNoBinding{};
}  // namespace
Pm4ShaderBinding* Pm4_MutableBoundShaders() { return g_boundShaders; }
void Pm4_SetBoundShaderForTesting(uint32_t stage, const Pm4ShaderBinding& binding) {
  if (stage < 2) g_boundShaders[stage] = binding;
}
const Pm4ShaderBinding* Pm4_BoundShader(uint32_t stage) {
  // An unknown stage gives a shared empty binding rather than null, so callers can read a field
  // without a check.
  return stage < 2 ? &g_boundShaders[stage] : &kNoBinding;
}
