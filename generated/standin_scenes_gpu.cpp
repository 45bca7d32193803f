// Scenes of the video imports and the command processor: the queries and records, one
// whole frame through the ring, a wait that holds the ring two buffers deep, and a ring
// full of malformed packets that the walk must survive, and shader loads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#include "standin_gpu.h"

namespace {
// Drives the video imports and the command processor from guest code and checks what they leave in
// guest memory. The ring scenes share g_gpu, which the first of them to call StandinGpuBringUp
// sets up. Each then builds packets, places nested buffers in the same block, submits to the ring
// and polls a fence word or the read-pointer write-back. The write pointer and the fence carry
// over between scenes, so a scene drains the ring before it returns. The graphics interrupt
// callback runs alongside and logs into the same block.
constexpr uint32_t kFrame = 0x400;
// Scene locals start here, above the outgoing stack slots at r1 + 0x40 to r1 + 0x5C that the calls
// below fill.
constexpr uint32_t kLocals = 0x100;
// Must cover the highest offset used: scene 904 places a buffer at block + 0x10000 + 0x10600 =
// 0x20600.
constexpr uint32_t kBlockBytes = 0x40000;

// r3, r4, ... = args; then calls the import's thunk.
#define STANDIN_IMPORT(name, ...)                \
  do {                                           \
    SetArgs(ctx, {__VA_ARGS__});                 \
    ctx.lr = 0x829B9FF0;                         \
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(name)); \
  } while (0)

// Each argument takes a whole 64-bit register from r3 up, so eight reach r10. There is no spill to
// the stack: a callee's stack arguments must be stored by hand, as the VdSwap calls do.
void SetArgs(PPCContext& ctx, std::initializer_list<uint64_t> args) {
  unsigned reg = 3;
  for (uint64_t a : args) ctx.gpr(reg++).u64 = a;
}

// Drops the top three bits, so 0xA0010000 becomes 0x00010000. Packets that write or poll memory
// take this form, while PPC_LOAD and PPC_STORE take the virtual address.
uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }

// A block of 0 means not brought up. The interrupt callback reads it too, so it is replaced whole
// and never filled in field by field.
StandinGpu g_gpu;
}  // namespace

// The graphics interrupt callback: r3 = source (0 vblank, 1 command processor), r4 = the
// device block. Counts both and logs the processor byte and the fence word of each
// command-processor interrupt.
PPC_FUNC_IMPL(sub_829B9000) {
  StandinEnterFrame(ctx, base, 0x80);
  const uint32_t counters = g_gpu.counters;
  // Nothing is counted until bring-up has published g_gpu, nor for an interrupt that carries
  // another device block.
  if (counters != 0 && ctx.r4.u32 == g_gpu.device) {
    if (ctx.r3.u32 == 0) {
      PPC_STORE_U32(counters, PPC_LOAD_U32(counters) + 1);
    } else {
      uint32_t n = PPC_LOAD_U32(counters + 4);
      // The log stops at its cap but the count below goes on, so the count can exceed the entries
      // held. Entry n is 8 bytes at counters + 8 + 8n: entry 1 has its processor at +16 and its
      // fence at +20.
      if (n < kStandinCpLogEntries) {
        PPC_STORE_U32(counters + 8 + 8 * n, PPC_LOAD_U8(ctx.r13.u32 + 0x10C));
        PPC_STORE_U32(counters + 12 + 8 * n, PPC_LOAD_U32(g_gpu.fence));
      }
      PPC_STORE_U32(counters + 4, n + 1);
    }
  }
  StandinLeaveFrame(ctx, base);
}
PPC_WEAK_FUNC(sub_829B9000);

// Runs once; later calls return the same state with its write pointer kept. If the allocation
// fails, block stays 0 and the next call tries again, so every caller checks block first.
// Overwrites r3 and up, and lr.
StandinGpu& StandinGpuBringUp(PPCContext& ctx, uint8_t* base) {
  if (g_gpu.block != 0) return g_gpu;
  STANDIN_IMPORT(MmAllocatePhysicalMemoryEx, 0, kBlockBytes, 4, 0, 0xFFFFFFFF, 0x1000);
  const uint32_t b = ctx.r3.u32;
  if (b == 0) return g_gpu;
  // The fence, counters and write-back must start at zero, because scenes compare them with
  // absolute values.
  std::memset(base + b, 0, kBlockBytes);
  StandinGpu gpu;
  // The ring owns the first 0x8000 bytes, 8192 dwords; the write-back word follows directly, so a
  // longer ring would overwrite it.
  gpu.ring = b;
  gpu.writeback = b + 0x8000;
  gpu.fence = b + 0x8100;
  gpu.scratch = b + 0x8200;
  gpu.extent = b + 0x8300;
  gpu.counters = b + 0x8400;
  gpu.mirror = b + 0x9000;
  gpu.device = b + 0xA000;
  gpu.buffers = b + 0x10000;
  PPC_STORE_U32(gpu.mirror, 0b101);
  PPC_STORE_U32(gpu.device + 0x2A90, gpu.fence);
  PPC_STORE_U32(gpu.device + 0x2A94, gpu.mirror);
  STANDIN_IMPORT(VdInitializeRingBuffer, Physical(gpu.ring), 12);
  STANDIN_IMPORT(VdEnableRingBufferRPtrWriteBack, Physical(gpu.writeback), 6);
  gpu.block = b;
  // Published before the callback is registered, since an interrupt may arrive at once and the
  // callback finds its counters, device and fence through g_gpu.
  g_gpu = gpu;
  STANDIN_IMPORT(VdSetGraphicsInterruptCallback, kStandinGpuCallback, gpu.device);
  return g_gpu;
}

// Takes a virtual address and does no bounds check: the caller must space its buffers. The
// largest, 3000 dwords at buffers + 0xC000, ends at 0xEEE0, below the shaders at 0x10000.
uint32_t StandinGpuPlace(uint8_t* base, uint32_t address, const pm4::Pm4Writer& packets) {
  packets.Store(base + address);
  return address;
}

// Copies the packets in at the write pointer, wrapping at the ring's end, then advances the
// pointer: eight dwords stored five short of the end leave it at 3. It does not wait for room, so
// the caller must not overrun what is still unread.
void StandinGpuSubmit(uint8_t* base, StandinGpu& gpu, const pm4::Pm4Writer& packets) {
  packets.StoreWrapped(base + gpu.ring, kStandinRingDwords, gpu.wptr);
  gpu.wptr = (gpu.wptr + uint32_t(packets.size())) % kStandinRingDwords;
  // The packet bytes must be visible before the new write pointer is, or the walk could read stale
  // dwords.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  PPC_STORE_U32(gpu.device + 0x2ACC, gpu.wptr);
}

// Uses the 8 bytes at r1 + 0x40, so the caller's frame must leave them free, and overwrites r3 to
// r5. A negative interval is relative, in 100 ns units: 5 ms is -50000.
void StandinGpuSleep(PPCContext& ctx, uint8_t* base, uint32_t ms) {
  const uint32_t interval = ctx.r1.u32 + 0x40;
  PPC_STORE_U64(interval, uint64_t(-int64_t(ms) * 10000));
  STANDIN_IMPORT(KeDelayExecutionThread, 1, 0, interval);
}

// Tests for equality, so the word must settle on the value: one that is passed between two polls
// is missed. Returns false only after a stall.
bool StandinGpuWaitWord(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t value) {
  // The walk's pace is the machine's (a loaded one under a sanitizer takes seconds per
  // frame), so the wait gives up only when the GPU side stops moving: neither the word nor
  // the ring's read pointer changed for a minute.
  using Clock = std::chrono::steady_clock;
  // Guest words are big-endian, hence the swap. The acquire load makes visible what the other
  // thread wrote before it released the word.
  auto word = [&](uint32_t at) {
    return __builtin_bswap32(
        __atomic_load_n(reinterpret_cast<uint32_t*>(base + at), __ATOMIC_ACQUIRE));
  };
  // Before bring-up there is no write-back word, and only the awaited word counts as movement.
  const uint32_t readPointer = g_gpu.writeback;
  uint32_t lastWord = word(address), lastRead = readPointer != 0 ? word(readPointer) : 0;
  auto moved = Clock::now();
  for (;;) {
    const uint32_t now = word(address);
    if (now == value) return true;
    const uint32_t read = readPointer != 0 ? word(readPointer) : 0;
    if (now != lastWord || read != lastRead) {
      lastWord = now;
      lastRead = read;
      moved = Clock::now();
    } else if (Clock::now() - moved > kStandinGpuStallLimit) {
      std::fprintf(
          stderr,
          "[standin] gpu: the word at %08X never held %08X: it holds %08X and the "
          "ring stopped moving (read pointer %u, write pointer %u) for %lld s\n",
          address, value, now, read, g_gpu.wptr,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(kStandinGpuStallLimit).count()));
      return false;
    }
    StandinGpuSleep(ctx, base, 1);
  }
}

// Made to be called repeatedly: kMore asks for another call. With the variable unset or empty
// there is nothing to wait for and it answers kDone.
StandinHold StandinPresentHold(uint32_t scene) {
  static const char* const path = std::getenv("TG_STANDIN_PRESENT_UNTIL");
  if (path == nullptr || path[0] == '\0') return StandinHold::kDone;
  // Set by the first call that gets this far and kept for the whole process, so later calls do not
  // extend the limit.
  static const auto until = std::chrono::steady_clock::now() + kStandinHoldLimit;
  // Tested before the deadline, so a file that appears late still ends the hold as done.
  if (access(path, F_OK) == 0) return StandinHold::kDone;
  if (std::chrono::steady_clock::now() < until) return StandinHold::kMore;
  std::fprintf(stderr,
               "[standin] scene %u: TG_STANDIN_PRESENT_UNTIL=%s never appeared within %lld s of "
               "its own frames\n",
               scene, path, static_cast<long long>(kStandinHoldLimit.count()));
  return StandinHold::kTimedOut;
}

// 900: every query's record and result, and VdSwap's edges.
PPC_FUNC_IMPL(sub_829B9100) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t rec = ctx.r1.u32 + kLocals;
  // The fill shows which bytes a call wrote: a field checked for 0 must have been stored, and one
  // that still reads 0xEEEEEEEE was left alone.
  std::memset(base + rec, 0xEE, 0x100);
  STANDIN_IMPORT(VdQueryVideoMode, rec);
  STANDIN_CHECK(ctx.r3.u32 == rec, 1);
  STANDIN_CHECK(PPC_LOAD_U32(rec) == 1280 && PPC_LOAD_U32(rec + 4) == 720, 2);
  STANDIN_CHECK(PPC_LOAD_U32(rec + 0x0C) == 1 && PPC_LOAD_U32(rec + 0x1C) == 0x4A, 3);
  // 1,000,000 / the vblank period: 1000.0 with the cap off, lower under a cap.
  const uint32_t refreshBits = PPC_LOAD_U32(rec + 0x14);
  float refresh;
  std::memcpy(&refresh, &refreshBits, 4);
  STANDIN_CHECK(refresh >= 1.0f && refresh <= 1000.0f, 4);
  STANDIN_CHECK(PPC_LOAD_U32(rec + 0x24) == 0 && PPC_LOAD_U32(rec + 0x2C) == 0, 5);
  std::memset(base + rec, 0xEE, 0x100);
  STANDIN_IMPORT(XGetVideoMode, rec);
  STANDIN_CHECK(PPC_LOAD_U32(rec + 0x18) == 1 && PPC_LOAD_U32(rec + 0x20) == 1, 6);
  std::memset(base + rec, 0xEE, 0x100);
  STANDIN_IMPORT(VdGetCurrentDisplayInformation, rec);
  // Width and height share one word: 1280 << 16 | 720 is 0x050002D0.
  STANDIN_CHECK(PPC_LOAD_U32(rec) == ((1280u << 16) | 720) && PPC_LOAD_U32(rec + 0x54) == 1280, 7);
  // 0x42700000 is 60.0f. The word at 0x58 must keep its fill, so the record ends there.
  STANDIN_CHECK(PPC_LOAD_U32(rec + 0x4C) == 0x42700000u && PPC_LOAD_U32(rec + 0x58) == 0xEEEEEEEEu,
                8);
  STANDIN_IMPORT(VdGetCurrentDisplayGamma, rec, rec + 4);
  // 0x400E38E4 is about 2.2222 as a float.
  STANDIN_CHECK(PPC_LOAD_U32(rec) == 2 && PPC_LOAD_U32(rec + 4) == 0x400E38E4u, 9);
  STANDIN_IMPORT(VdQueryVideoFlags);
  STANDIN_CHECK(ctx.r3.u32 == 3, 10);
  STANDIN_IMPORT(VdIsHSIOTrainingSucceeded);
  STANDIN_CHECK(ctx.r3.u32 == 1, 11);
  STANDIN_IMPORT(VdRetrainEDRAM);
  STANDIN_CHECK(ctx.r3.u32 == 0, 12);
  STANDIN_IMPORT(VdSetDisplayMode, 0);
  STANDIN_CHECK(ctx.r3.u32 == 0, 13);
  STANDIN_IMPORT(VdPersistDisplay, 0, rec);
  STANDIN_CHECK(ctx.r3.u32 == 1 && PPC_LOAD_U32(rec) >= 0xA0000000u, 14);
  STANDIN_IMPORT(VdGetSystemCommandBuffer, rec, rec + 0x98);
  STANDIN_CHECK(PPC_LOAD_U32(rec) == 0xBEEF0000u && PPC_LOAD_U32(rec + 0x98) == 0xBEEF0001u, 15);
  STANDIN_IMPORT(VdInitializeScalerCommandBuffer, 0, 0, 0, 0, 0, 0, 0, 0);
  STANDIN_CHECK(ctx.r3.u32 == 0, 16);
  STANDIN_IMPORT(VdSwap, 0);
  STANDIN_CHECK(ctx.r3.u32 == 0, 17);
  // A packet with null size pointers and no fetch record.
  const uint32_t packet = rec;
  // The packet is 64 dwords, 0x100 bytes, so this word lies just past it and is not overwritten.
  const uint32_t front = rec + 0x100;
  PPC_STORE_U32(front, 0x1F400000);
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0);
  PPC_STORE_U32(ctx.r1.u32 + 0x5C, 0);
  STANDIN_IMPORT(VdSwap, packet, 0, 0, 0, 0, front);
  STANDIN_CHECK(ctx.r3.u32 == 64, 18);
  // A type-0 header: count field 5 means six registers, from 0x4800 on. With no fetch record the
  // first value is 0.
  STANDIN_CHECK(PPC_LOAD_U32(packet) == 0x00054800 && PPC_LOAD_U32(packet + 4) == 0, 19);
  STANDIN_CHECK(PPC_LOAD_U32(packet + 36) == 0x1F400000 && PPC_LOAD_U32(packet + 40) == 1280 &&
                    PPC_LOAD_U32(packet + 44) == 720,
                20);
  // The last of the 64 dwords is a type-2 filler, so the packet is padded to its full length.
  STANDIN_CHECK(PPC_LOAD_U32(packet + 252) == 0x80000000u, 21);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B9100);

// 901: one frame through the ring and the checks of everything it should have done.
PPC_FUNC_IMPL(sub_829B9200) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  // Cleared so that the wait for 2 further down cannot be met by an old value.
  PPC_STORE_U32(gpu.device + 0x35EC, 0);
  const uint32_t indices = gpu.buffers + 0x8000;
  const uint32_t swap = gpu.buffers + 0x9000;
  pm4::Pm4Writer ib;
  // The 2 in the low address bits selects a byte swap per dword, so the guest loads the fence as a
  // plain 1.
  ib.EventWrite(pm4::kEventWriteShd, 0x14, Physical(gpu.fence) | 2, 1);
  const uint32_t ibVa = StandinGpuPlace(base, gpu.buffers, ib);
  // The swap packet as VdSwap writes it.
  const uint32_t front = ctx.r1.u32 + kLocals;
  PPC_STORE_U32(front, 0x1F400000);
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0);
  PPC_STORE_U32(ctx.r1.u32 + 0x5C, 0);
  STANDIN_IMPORT(VdSwap, swap, 0, 0, 0, 0, front);
  STANDIN_CHECK(ctx.r3.u32 == 64, 2);

  pm4::Pm4Writer w;
  w.Registers(0x4000, {0x3F800000, 0, 0, 0x3F800000, 1, 2, 3, 4});
  w.Registers(0x4800, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
  w.Type1Pair(0x100, 0xAAAA, 0x101, 0xBBBB);
  w.SetConstant(4, 0x100, {0x0F0F0000});
  w.Packet(pm4::kRegRmw, {0x2100, 0xFFFF0000, 0x000000F0});
  // The address and the enable mask must be set before register 0x0578 is written; that write is
  // then mirrored to the scratch word checked at the end.
  w.Registers(0x01DD, {Physical(gpu.scratch)});
  w.Registers(0x01DC, {1});
  w.Registers(0x0578, {0x5C4A7C40});
  w.Registers(0x0A31, {0x80000000});
  // Waits for bit 31 to read 0 just after the line above set it, so the walk itself must clear the
  // bit or the ring stops here.
  w.WaitRegMem(pm4::kEqual, 0x0A31, 0, 0x80000000);
  w.DrawIndx2(4, 3);
  w.DrawIndexed(4, 6, Physical(indices), false, 1);
  w.Registers(0x2208, {6});
  w.DrawIndx2(8, 3);
  w.Registers(0x2208, {0});
  w.IndirectBuffer(ibVa, uint32_t(ib.size()));
  w.Interrupt();
  w.Packet(pm4::kEventWriteExt, {0x15, Physical(gpu.extent) | 2});
  // VdSwap wrote to a side buffer; going through the writer lets the submit wrap the packet at the
  // ring's end.
  for (uint32_t i = 0; i < 64; ++i) w.Raw(PPC_LOAD_U32(swap + 4 * i));
  w.MemWrite(Physical(gpu.fence) | 2, {2});
  StandinGpuSubmit(base, gpu, w);

  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, 2), 3);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 4);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.counters + 4) >= 2, 5);
  // Fence 1 comes from the indirect buffer before the interrupt and fence 2 from the end of the
  // same submit. Both entries, for processors 0 and 2, must show 1, so the callbacks have to run
  // before the walk goes on.
  STANDIN_CHECK(PPC_LOAD_U32(gpu.counters + 8) == 0 && PPC_LOAD_U32(gpu.counters + 12) == 1, 6);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.counters + 16) == 2 && PPC_LOAD_U32(gpu.counters + 20) == 1, 7);
  const uint32_t vblanks = PPC_LOAD_U32(gpu.counters);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.device + 0x35EC, 2), 8);
  // The vblank thread ticks whenever the machine lets it: a minute before giving up.
  for (auto until = std::chrono::steady_clock::now() + kStandinGpuStallLimit;
       PPC_LOAD_U32(gpu.counters) <= vblanks && std::chrono::steady_clock::now() < until;)
    StandinGpuSleep(ctx, base, 1);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.counters) > vblanks, 9);
  STANDIN_CHECK((PPC_LOAD_U32(0x7FC86544u) & 1) != 0, 10);
  // The time-stamp bundle is a kernel data import: only a XEX container binds it.
  if (HasXexHeaders(ctx, base)) {
    const uint32_t bundle = PPC_LOAD_U32(StandinVariableSlot("KeTimeStampBundle"));
    STANDIN_CHECK(bundle != 0 && PPC_LOAD_U64(bundle) != 0 && PPC_LOAD_U64(bundle + 8) != 0, 11);
    // Time and tick count are loaded separately, so the tick may lag by one: a time of 25,000,000
    // gives 2500, and 2499 still passes.
    STANDIN_CHECK(PPC_LOAD_U32(bundle + 16) == uint32_t(PPC_LOAD_U64(bundle) / 10000) ||
                      PPC_LOAD_U32(bundle + 16) + 1 >= uint32_t(PPC_LOAD_U64(bundle) / 10000),
                  12);
  }
  STANDIN_CHECK(PPC_LOAD_U32(gpu.scratch) == 0x5C4A7C40, 13);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.extent) == 0x1FFF0000 &&
                    PPC_LOAD_U32(gpu.extent + 4) == 0x1FFF0000 &&
                    PPC_LOAD_U32(gpu.extent + 8) == 0x00010000,
                14);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B9200);

// 902: a wait two buffers deep holds the next fence and the write-back until its word is
// set.
PPC_FUNC_IMPL(sub_829B9300) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t word = gpu.buffers + 0xA000;
  PPC_STORE_U32(word, 0);
  pm4::Pm4Writer inner;
  // Holds until the word equals 1 under a full mask. The scene sets it by hand further down.
  inner.WaitRegMem(pm4::kPollMemory | pm4::kEqual, Physical(word) | 2, 1, 0xFFFFFFFF);
  inner.DrawIndx2(4, 3);
  const uint32_t innerVa = StandinGpuPlace(base, gpu.buffers + 0xA100, inner);
  pm4::Pm4Writer outer;
  outer.DrawIndx2(4, 3).IndirectBuffer(innerVa, uint32_t(inner.size()));
  const uint32_t outerVa = StandinGpuPlace(base, gpu.buffers + 0xA200, outer);
  pm4::Pm4Writer w;
  w.IndirectBuffer(outerVa, uint32_t(outer.size())).MemWrite(Physical(gpu.fence) | 2, {3});
  // The read pointer must still be here during the hold, because the ring's first packet is not
  // finished until both nested buffers return.
  const uint32_t held = gpu.wptr;
  StandinGpuSubmit(base, gpu, w);
  // Gives the walk time to run ahead wrongly; without it the next two checks could pass before it
  // had started.
  StandinGpuSleep(ctx, base, 20);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.fence) != 3, 2);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.writeback) == held, 3);
  PPC_STORE_U32(word, 1);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, 3), 4);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 5);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B9300);

// 903: malformed packets the walk survives, then a fence still completes.
PPC_FUNC_IMPL(sub_829B9400) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  // Nine levels of buffers; the ninth is never called.
  uint32_t next = gpu.buffers + 0xB000;
  pm4::Pm4Writer leaf;
  leaf.Registers(0x2600, {9});
  uint32_t inner = StandinGpuPlace(base, next, leaf);
  uint32_t innerSize = uint32_t(leaf.size());
  // Builds from the inside out, since a call needs its target's address and size. After the loop,
  // inner is the outermost buffer and the leaf is the ninth level down.
  for (int level = 8; level >= 1; --level) {
    next += 0x100;
    pm4::Pm4Writer w;
    w.IndirectBuffer(inner, innerSize);
    inner = StandinGpuPlace(base, next, w);
    innerSize = uint32_t(w.size());
  }
  // A buffer calling itself a thousand times.
  const uint32_t self = gpu.buffers + 0xC000;
  pm4::Pm4Writer loop;
  // Each call is three dwords, so 1000 of them make the 3000 that every call names as its size.
  for (int i = 0; i < 1000; ++i) loop.IndirectBuffer(self, 3000);
  StandinGpuPlace(base, self, loop);

  pm4::Pm4Writer w;
  w.IndirectBuffer(gpu.buffers, 0);
  // 0x100 dwords from here end at 0x20000300, past the top of the 512 MB physical range. The two
  // loads from 0x1FFFFFF0 cross it as well.
  w.IndirectBuffer(0x1FFFFF00, 0x100);
  w.IndirectBuffer(inner, innerSize);
  w.Packet(0x7F, {1, 2, 3});
  w.Packet(pm4::kImLoad, {0x1FFFFFF0, 16});
  w.Packet(pm4::kLoadAluConstant, {0x1FFFFFF0, 0x10, 8});
  w.MemWrite(0x1FFF0000 | 2, {0xDEAD});
  w.IndirectBuffer(self, uint32_t(loop.size()));
  StandinGpuSubmit(base, gpu, w);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 2);

  // A body written in two halves: the walk waits on the header until the rest arrives.
  pm4::Pm4Writer whole;
  whole.MemWrite(Physical(gpu.fence) | 2, {4, 4, 4, 4});
  pm4::Pm4Writer half;
  // Holds the header, the address and the first value, so a walk that acted on a partial packet
  // would already store 4 and fail the fence check below.
  half.dwords.assign(whole.dwords.begin(), whole.dwords.begin() + 3);
  const uint32_t start = gpu.wptr;
  StandinGpuSubmit(base, gpu, half);
  StandinGpuSleep(ctx, base, 5);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.writeback) == start, 3);
  STANDIN_CHECK(PPC_LOAD_U32(gpu.fence) != 4, 4);
  pm4::Pm4Writer rest;
  rest.dwords.assign(whole.dwords.begin() + 3, whole.dwords.end());
  StandinGpuSubmit(base, gpu, rest);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, 4), 5);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 6);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B9400);

// 904: shader loads. A vertex shader from guest memory and a pixel shader carried in the
// packet, the same vertex shader again, the shader rewritten in place, a load that is not
// microcode, and a ring-level buffer called twice in a frame with a load between.
PPC_FUNC_IMPL(sub_829B9500) {
  StandinEnterFrame(ctx, base, kFrame);
  StandinGpu& gpu = StandinGpuBringUp(ctx, base);
  STANDIN_CHECK(gpu.block != 0, 1);
  const uint32_t vs = gpu.buffers + 0x10000;
  const uint32_t vs2 = gpu.buffers + 0x10200;
  const uint32_t notCode = gpu.buffers + 0x10400;
  pm4::Pm4Writer code;
  code.dwords = pm4::Microcode(24, 1, 3, 904);
  StandinGpuPlace(base, vs, code);
  pm4::Pm4Writer other;
  other.dwords = pm4::Microcode(18, 2, 2, 905);
  StandinGpuPlace(base, vs2, other);
  pm4::Pm4Writer junk;
  junk.Raw(0xDEADBEEF).Raw(0x01020304);
  StandinGpuPlace(base, notCode, junk);
  pm4::Pm4Writer tileBody;
  tileBody.DrawIndx2(4, 3);
  const uint32_t tile = StandinGpuPlace(base, gpu.buffers + 0x10600, tileBody);

  pm4::Pm4Writer first;
  first.ImLoad(0, Physical(vs), 24).ImLoadImmediate(1, pm4::Microcode(12, 1, 2, 906));
  first.DrawIndx2(4, 3);
  first.ImLoad(0, Physical(vs), 24).DrawIndx2(4, 6);
  StandinGpuSubmit(base, gpu, first);
  // The ring must be drained before the shader is overwritten, or the loads just submitted could
  // read the new bytes.
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 2);

  // Rewritten in place: the same address and size, other bytes.
  code.dwords[23] ^= 0x00010000;
  StandinGpuPlace(base, vs, code);
  pm4::Pm4Writer second;
  second.ImLoad(0, Physical(vs), 24).DrawIndx2(4, 9);
  second.ImLoad(0, Physical(notCode), 2).DrawIndx2(4, 12);
  // The same buffer is called under two shaders, so its draw must use the one loaded at the time
  // of each call, not one remembered from the first.
  second.ImLoad(0, Physical(vs2), 18).IndirectBuffer(tile, uint32_t(tileBody.size()));
  second.ImLoad(0, Physical(vs), 24).IndirectBuffer(tile, uint32_t(tileBody.size()));
  second.Swap(0x1F500000, 1280, 720);
  second.MemWrite(Physical(gpu.fence) | 2, {904});
  StandinGpuSubmit(base, gpu, second);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.fence, 904), 3);
  STANDIN_CHECK(StandinGpuWaitWord(ctx, base, gpu.writeback, gpu.wptr), 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B9500);
