// The XMA context array: start-up, the two imports that hand contexts out and take them
// back, and the accessors.
#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"
#include "runtime/kernel/memory/heap.h"

// Keeps the table of XMA contexts and lends its slots to the title. Audio_Init must come first: it
// allocates the guest array, publishes its address and, unless a setting or a missing codec
// prevents it, starts the decode thread. One slot number ties together a 64-byte guest record, a
// used flag and a host state. Creating claims a free slot and releasing clears all three parts,
// both under g_xmaMutex, while the accessors read the atomics without the lock.
std::mutex g_xmaMutex;
std::atomic<uint32_t> g_xmaContextArray{0};
// Static storage starts at zero, so every slot begins free.
std::atomic<uint8_t> g_xmaContextUsed[kXmaContextCount];
XmaHostCtx g_xmaHost[kXmaContextCount];

std::atomic<bool> g_xmaDecodeRunning{false};

namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusNoMemory = 0xC0000017u;

}  // namespace

// Calling it again is harmless and returns true. The global address is stored last, so a non-zero
// value means that the array is cleared and the register written.
bool Xma_AllocateContextArray() {
  if (g_xmaContextArray.load() != 0) return true;
  // 320 contexts of 64 bytes make 20,480.
  constexpr size_t bytes = size_t(kXmaContextCount) * kXmaContextBytes;
  void* array = g_heap.AllocPhysical(bytes, 4096, true);
  if (array == nullptr) {
    std::fprintf(stderr, "[kernel] Audio_Init: could not allocate the XMA context array\n");
    return false;
  }
  std::memset(array, 0, bytes);
  const uint32_t guest = MmGetGuestAddress(array);
  // Keeps the low 29 bits: guest address A0123000 becomes physical 00123000.
  const uint32_t phys = guest & 0x1FFFFFFFu;
  // The decoder register holds the array's physical address in the hardware's byte order.
  auto* reg = MmGetHostRange(kXmaContextArrayRegister, 4);
  // Writes the lowest byte first whatever the host's own order: 00123000 is stored as 00 30 12 00.
  for (int i = 0; i < 4; ++i) reg[i] = uint8_t(phys >> (8 * i));
  g_xmaContextArray.store(guest);
  std::fprintf(stderr,
               "[audio] XMA context array: %u x %u bytes at %08X (phys %08X), published to the "
               "decoder register at %08X\n",
               kXmaContextCount, kXmaContextBytes, guest, phys, kXmaContextArrayRegister);
  return true;
}

void Audio_Init() {
  // The array is made before the switches below are looked at, so the title can still create
  // contexts when nothing decodes.
  if (!Xma_AllocateContextArray()) return;
  if (TG_ENV_CACHED(Env_Present, "TG_NO_XMA_DECODE")) {
    std::fprintf(stderr,
                 "[audio] XMA decode disabled (TG_NO_XMA_DECODE) — the control arm: contexts "
                 "allocate, nothing decodes, the game is mute\n");
    return;
  }
  // In this mode the render pump retires the contexts' input once per period, in place of the
  // decode thread.
  if (TG_ENV_CACHED(Env_Present, "TG_XMA_NULL_DECODER")) {
    std::fprintf(stderr,
                 "[audio] TG_XMA_NULL_DECODER is set, so the REAL decoder is not starting. Unset "
                 "it to hear anything.\n");
    return;
  }
  if (!Xma_CodecAvailable()) {
    std::fprintf(stderr,
                 "[audio] libavcodec has no XMA2 decoder — the game will be mute. This is a "
                 "build/packaging problem, not a guest one.\n");
    return;
  }
  // The flag must be set before the thread starts, because the thread runs only while it is set.
  // The exchange also keeps a second call from starting a second thread.
  if (g_xmaDecodeRunning.exchange(true)) return;
  std::thread(XmaDecodeThread).detach();
  ThreadBudget_Note("xma", 1, "the XMA decode thread; blocked except while a context has work");
  ThreadBudget_Report();
  std::fprintf(stderr,
               "[audio] XMA decoder running (poll 1 ms over %u contexts); TG_NO_XMA_DECODE=1 is "
               "the control arm\n",
               kXmaContextCount);
}

// The decoder goes back through the same table that created it, so a test's scripted decoder is
// destroyed by its own function. That function also receives null, for a slot that never opened a
// decoder.
void Xma_ResetHost(unsigned slot) {
  XmaHostCtx& host = g_xmaHost[slot];
  g_xmaDecoderOps.destroy(host.decoder);
  // Must follow the destroy call, since it overwrites the only pointer to the decoder. It also
  // clears leftover samples and the declined mark, which would otherwise pass to the slot's next
  // user.
  host = XmaHostCtx{};
}

uint32_t Audio_XmaContextArray() { return g_xmaContextArray.load(); }
uint32_t Audio_XmaContextCount() { return kXmaContextCount; }
uint32_t Audio_XmaContextSize() { return kXmaContextBytes; }
bool Audio_XmaContextInUse(unsigned slot) {
  // The bound is tested first, so slot 320 or above gives false without touching the array.
  return slot < kXmaContextCount && g_xmaContextUsed[slot].load() != 0;
}

// Takes the lowest free slot. The lock spans both the search and the claim, so two callers cannot
// get the same one. When no context can be given, the title's cell is set to 0 along with the
// error status.
TG_IMPORT(XMACreateContext) {
  GuestArgs args{ctx, base};
  auto* cell = args.Ptr<be<uint32_t>>(1, 4);
  if (cell == nullptr) return GuestResult(ctx, kStatusInvalidParameter);
  std::lock_guard lock(g_xmaMutex);
  const uint32_t array = g_xmaContextArray.load();
  if (array == 0) {
    std::fprintf(stderr, "[kernel] XMACreateContext: no context array — audio init did not run\n");
    *cell = 0;
    return GuestResult(ctx, kStatusNoMemory);
  }
  for (unsigned slot = 0; slot < kXmaContextCount; ++slot) {
    if (g_xmaContextUsed[slot].load() != 0) continue;
    g_xmaContextUsed[slot].store(1);
    // With the array at A0100000, slot 3 is at A01000C0.
    const uint32_t address = array + kXmaContextBytes * slot;
    std::memset(MmGetHostRange(address, kXmaContextBytes, base), 0, kXmaContextBytes);
    *cell = address;
    std::fprintf(stderr, "[kernel] XMACreateContext -> context %u at %08X (phys %08X)\n", slot,
                 address, address & 0x1FFFFFFFu);
    return GuestResult(ctx, 0);
  }
  std::fprintf(stderr,
               "[kernel] XMACreateContext: all %u contexts are in use — raise kXmaContextCount\n",
               kXmaContextCount);
  *cell = 0;
  GuestResult(ctx, kStatusNoMemory);
}

// Address 0 is ignored silently and an unknown one with a log line; no result is set for the title
// on any path.
TG_IMPORT(XMAReleaseContext) {
  const uint32_t address = GuestArgs{ctx, base}.U32(1);
  if (address == 0) return;
  std::lock_guard lock(g_xmaMutex);
  const uint32_t array = g_xmaContextArray.load();
  // An address must be the exact start of a record. With the array at A0100000, A01000C0 has
  // offset 192 and is slot 3; A01000C4 is refused because 196 leaves 4 over, and A0105000 because
  // its offset of 20,480 is just past the end.
  const uint64_t offset = uint64_t(address) - array;
  if (array == 0 || address < array || offset >= uint64_t(kXmaContextCount) * kXmaContextBytes ||
      offset % kXmaContextBytes != 0) {
    std::fprintf(stderr, "[kernel] XMAReleaseContext(%08X): not one of ours — ignoring\n", address);
    return;
  }
  const unsigned slot = unsigned(offset / kXmaContextBytes);
  g_xmaContextUsed[slot].store(0);
  // Needs g_xmaMutex, which is held from above until the record is cleared too.
  Xma_ResetHost(slot);
  std::memset(MmGetHostRange(address, kXmaContextBytes, base), 0, kXmaContextBytes);
}
