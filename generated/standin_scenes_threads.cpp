// Scenes of the thread imports: workers started running and suspended and joined through
// their handles, a thread that ends from a nested call, four threads contending for one
// critical section and one mutant, TLS slots and delays. The crash scenes run only on
// request and end the process through the crash reporter.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x400;
constexpr uint32_t kScratch = 0x100;
constexpr uint32_t kWorkerRounds = 200;

// r3, r4, ... = args; then calls the import's thunk with lr = `lr`.
#define STANDIN_IMPORT(name, lrValue, ...)       \
  do {                                           \
    SetArgs(ctx, {__VA_ARGS__});                 \
    ctx.lr = (lrValue);                          \
    PPC_CALL_INDIRECT_FUNC(STANDIN_THUNK(name)); \
  } while (0)

void SetArgs(PPCContext& ctx, std::initializer_list<uint64_t> args) {
  unsigned reg = 3;
  for (uint64_t a : args) ctx.gpr(reg++).u64 = a;
}

// A relative guest interval of `ms` milliseconds stored at `at`.
uint32_t PutInterval(uint8_t* base, uint32_t at, uint32_t ms) {
  PPC_STORE_U64(at, uint64_t(-int64_t(ms) * 10000));
  return at;
}
}  // namespace

// Worker: [r3] = 1 + the processor number in its PCR; returns r3 = 0x1234.
PPC_FUNC_IMPL(sub_829B3800) {
  StandinEnterFrame(ctx, base, 0x80);
  PPC_STORE_U32(ctx.r3.u32, 1u + PPC_LOAD_U8(ctx.r13.u32 + 0x10C));
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0x1234;
}
PPC_WEAK_FUNC(sub_829B3800);

// Startup routine: r3 = start routine, r4 = its context. Marks [r4] = 1, calls the start
// routine indirectly; what follows the call must never run.
PPC_FUNC_IMPL(sub_829B3810) {
  StandinEnterFrame(ctx, base, 0x80);
  uint32_t block = ctx.r4.u32;
  PPC_STORE_U32(block, 1);
  ctx.ctr.u64 = ctx.r3.u32;
  ctx.r3.u64 = block;
  ctx.lr = 0x829B3814;
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  PPC_STORE_U32(block + 8, 0xBAD);
  StandinLeaveFrame(ctx, base);
}
PPC_WEAK_FUNC(sub_829B3810);

// Start routine: marks [r3 + 4] = 2 and ends its thread with exit code 0x77.
PPC_FUNC_IMPL(sub_829B3820) {
  StandinEnterFrame(ctx, base, 0x80);
  uint32_t block = ctx.r3.u32;
  PPC_STORE_U32(block + 4, 2);
  STANDIN_IMPORT(ExTerminateThread, 0x829B3824, 0x77);
  PPC_STORE_U32(block + 8, 0xBAD);
  StandinLeaveFrame(ctx, base);
}
PPC_WEAK_FUNC(sub_829B3820);

// Contender: r3 = block {critical section at +0, mutant handle at +0x40, counters at +0x50
// and +0x54}. Each round bumps each counter without atomics under its lock.
PPC_FUNC_IMPL(sub_829B3830) {
  StandinEnterFrame(ctx, base, 0x80);
  const uint32_t block = ctx.r3.u32;
  const uint32_t mutant = PPC_LOAD_U32(block + 0x40);
  for (uint32_t i = 0; i < kWorkerRounds; ++i) {
    STANDIN_IMPORT(RtlEnterCriticalSection, 0x829B3834, block);
    uint32_t seen = PPC_LOAD_U32(block + 0x50);
    for (int spin = 0; spin < 50; ++spin) (void)PPC_LOAD_U8(block + 0x50);
    PPC_STORE_U32(block + 0x50, seen + 1);
    STANDIN_IMPORT(RtlLeaveCriticalSection, 0x829B3838, block);
    STANDIN_IMPORT(NtWaitForSingleObjectEx, 0x829B383C, mutant, 0, 0, 0);
    if (ctx.r3.u32 == 0) {
      seen = PPC_LOAD_U32(block + 0x54);
      for (int spin = 0; spin < 50; ++spin) (void)PPC_LOAD_U8(block + 0x54);
      PPC_STORE_U32(block + 0x54, seen + 1);
      STANDIN_IMPORT(NtReleaseMutant, 0x829B3840, mutant, 0);
    }
  }
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3830);

// TLS reader: r3 = block {slot index at +0}; [+4] = its value before setting, then sets it
// to 0x2222 and stores what it reads back at [+8].
PPC_FUNC_IMPL(sub_829B3850) {
  StandinEnterFrame(ctx, base, 0x80);
  const uint32_t block = ctx.r3.u32;
  const uint32_t slot = PPC_LOAD_U32(block);
  STANDIN_IMPORT(KeTlsGetValue, 0x829B3854, slot);
  PPC_STORE_U32(block + 4, ctx.r3.u32);
  STANDIN_IMPORT(KeTlsSetValue, 0x829B3858, slot, 0x2222);
  STANDIN_IMPORT(KeTlsGetValue, 0x829B385C, slot);
  PPC_STORE_U32(block + 8, ctx.r3.u32);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3850);

// One worker started running, one suspended on processor 1: the suspended one does not
// run until resumed (resume says 1, then 0), a 10 ms wait on it times out, and both are
// joined by waiting on their handles.
PPC_FUNC_IMPL(sub_829B3000) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  for (uint32_t i = 0; i < 0x40; i += 4) PPC_STORE_U32(f + i, 0);
  const uint32_t interval = f + 0x30;
  STANDIN_IMPORT(ExCreateThread, 0x829B3004, f + 0x10, 0x10000, f + 0x14, 0, 0x829B3800, f, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(f + 0x10) != 0, 1);
  STANDIN_CHECK(PPC_LOAD_U32(f + 0x14) >= 0xF00, 2);
  STANDIN_IMPORT(ExCreateThread, 0x829B3008, f + 0x18, 0, f + 0x1C, 0, 0x829B3800, f + 4,
                 0x02000001);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(f + 0x1C) != PPC_LOAD_U32(f + 0x14), 3);
  const uint32_t running = PPC_LOAD_U32(f + 0x10), held = PPC_LOAD_U32(f + 0x18);
  STANDIN_IMPORT(NtWaitForSingleObjectEx, 0x829B300C, running, 0, 0, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(f) == 1, 4);
  STANDIN_IMPORT(KeDelayExecutionThread, 0x829B3010, 1, 0, PutInterval(base, interval, 20));
  STANDIN_CHECK(PPC_LOAD_U32(f + 4) == 0, 5);
  STANDIN_IMPORT(NtWaitForSingleObjectEx, 0x829B3014, held, 0, 0, PutInterval(base, interval, 10));
  STANDIN_CHECK(ctx.r3.u64 == 0x102, 6);
  STANDIN_IMPORT(NtResumeThread, 0x829B3018, held, f + 0x20);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(f + 0x20) == 1, 7);
  STANDIN_IMPORT(NtResumeThread, 0x829B301C, held, f + 0x20);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(f + 0x20) == 0, 8);
  STANDIN_IMPORT(NtWaitForSingleObjectEx, 0x829B3020, held, 0, 0, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0 && PPC_LOAD_U32(f + 4) == 2, 9);
  // Only thread handles have a start gate.
  STANDIN_IMPORT(NtResumeThread, 0x829B3024, 0xFFFFFFFEu, f + 0x20);
  STANDIN_CHECK(ctx.r3.u64 == 0xC0000008u, 10);
  STANDIN_IMPORT(NtClose, 0x829B3028, running);
  STANDIN_IMPORT(NtClose, 0x829B302C, held);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3000);

// A thread started through a startup routine ends from its start routine's frame with
// ExTerminateThread: nothing after the call runs, and its handle is signalled.
PPC_FUNC_IMPL(sub_829B3100) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  for (uint32_t i = 0; i < 0x20; i += 4) PPC_STORE_U32(f + i, 0);
  STANDIN_IMPORT(ExCreateThread, 0x829B3104, f + 0x10, 0, 0, 0x829B3810, 0x829B3820, f, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0, 1);
  const uint32_t handle = PPC_LOAD_U32(f + 0x10);
  STANDIN_IMPORT(NtWaitForSingleObjectEx, 0x829B3108, handle, 0, 0, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0, 2);
  STANDIN_CHECK(PPC_LOAD_U32(f) == 1 && PPC_LOAD_U32(f + 4) == 2, 3);
  STANDIN_CHECK(PPC_LOAD_U32(f + 8) == 0, 4);
  STANDIN_IMPORT(NtClose, 0x829B310C, handle);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3100);

// Four threads contend for one critical section and one mutant; no update is lost.
PPC_FUNC_IMPL(sub_829B3200) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  for (uint32_t i = 0; i < 0x90; i += 4) PPC_STORE_U32(f + i, 0);
  STANDIN_IMPORT(RtlInitializeCriticalSection, 0x829B3204, f);
  STANDIN_IMPORT(NtCreateMutant, 0x829B3208, f + 0x40, 0, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0, 1);
  for (uint32_t i = 0; i < 4; ++i) {
    STANDIN_IMPORT(ExCreateThread, 0x829B320C, f + 0x70 + 4 * i, 0, 0, 0, 0x829B3830, f, 0);
    STANDIN_CHECK(ctx.r3.u64 == 0, 2);
  }
  STANDIN_IMPORT(NtWaitForMultipleObjectsEx, 0x829B3210, 4, f + 0x70, 0, 0, 0, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0, 3);
  STANDIN_CHECK(PPC_LOAD_U32(f + 0x50) == 4 * kWorkerRounds, 4);
  STANDIN_CHECK(PPC_LOAD_U32(f + 0x54) == 4 * kWorkerRounds, 5);
  for (uint32_t i = 0; i < 4; ++i)
    STANDIN_IMPORT(NtClose, 0x829B3214, PPC_LOAD_U32(f + 0x70 + 4 * i));
  STANDIN_IMPORT(NtClose, 0x829B3218, PPC_LOAD_U32(f + 0x40));
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3200);

// TLS slots: values are per thread, a freed slot is handed out again, a second free and
// an index never handed out are refused.
PPC_FUNC_IMPL(sub_829B3300) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t f = ctx.r1.u32 + kScratch;
  for (uint32_t i = 0; i < 0x20; i += 4) PPC_STORE_U32(f + i, 0);
  STANDIN_IMPORT(KeTlsAlloc, 0x829B3304);
  const uint32_t a = ctx.r3.u32;
  STANDIN_IMPORT(KeTlsAlloc, 0x829B3308);
  const uint32_t b = ctx.r3.u32;
  STANDIN_CHECK(a != b && a != 0xFFFFFFFFu && b != 0xFFFFFFFFu, 1);
  STANDIN_IMPORT(KeTlsSetValue, 0x829B330C, a, 0x1111);
  STANDIN_CHECK(ctx.r3.u64 == 1, 2);
  STANDIN_IMPORT(KeTlsGetValue, 0x829B3310, b);
  STANDIN_CHECK(ctx.r3.u64 == 0, 3);
  PPC_STORE_U32(f, a);
  STANDIN_IMPORT(ExCreateThread, 0x829B3314, f + 0x10, 0, 0, 0, 0x829B3850, f, 0);
  STANDIN_IMPORT(NtWaitForSingleObjectEx, 0x829B3318, PPC_LOAD_U32(f + 0x10), 0, 0, 0);
  STANDIN_CHECK(PPC_LOAD_U32(f + 4) == 0 && PPC_LOAD_U32(f + 8) == 0x2222, 4);
  STANDIN_IMPORT(NtClose, 0x829B331C, PPC_LOAD_U32(f + 0x10));
  STANDIN_IMPORT(KeTlsGetValue, 0x829B3320, a);
  STANDIN_CHECK(ctx.r3.u64 == 0x1111, 5);
  STANDIN_IMPORT(KeTlsFree, 0x829B3324, b);
  STANDIN_CHECK(ctx.r3.u64 == 1, 6);
  STANDIN_IMPORT(KeTlsFree, 0x829B3328, b);
  STANDIN_CHECK(ctx.r3.u64 == 0, 7);
  STANDIN_IMPORT(KeTlsAlloc, 0x829B332C);
  STANDIN_CHECK(ctx.r3.u32 == b, 8);
  STANDIN_IMPORT(KeTlsSetValue, 0x829B3330, 0x7FFFFFFF, 1);
  STANDIN_CHECK(ctx.r3.u64 == 0, 9);
  STANDIN_IMPORT(KeTlsFree, 0x829B3334, a);
  STANDIN_IMPORT(KeTlsFree, 0x829B3338, b);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3300);

// Delays: 20 ms takes at least 20 ms; no interval, a zero interval and an alertable
// delay without APCs return 0.
PPC_FUNC_IMPL(sub_829B3400) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t interval = ctx.r1.u32 + kScratch;
  auto start = std::chrono::steady_clock::now();
  STANDIN_IMPORT(KeDelayExecutionThread, 0x829B3404, 1, 0, PutInterval(base, interval, 20));
  STANDIN_CHECK(ctx.r3.u64 == 0, 1);
  STANDIN_CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(20), 2);
  STANDIN_IMPORT(KeDelayExecutionThread, 0x829B3408, 1, 0, 0);
  STANDIN_CHECK(ctx.r3.u64 == 0, 3);
  PPC_STORE_U64(interval, 0);
  STANDIN_IMPORT(KeDelayExecutionThread, 0x829B340C, 1, 0, interval);
  STANDIN_CHECK(ctx.r3.u64 == 0, 4);
  STANDIN_IMPORT(KeDelayExecutionThread, 0x829B3410, 1, 1, PutInterval(base, interval, 1));
  STANDIN_CHECK(ctx.r3.u64 == 0, 5);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829B3400);

// The crash scenes make their context writes visible to the fault handler before the
// faulting instruction, as a translated function's stores to the context are.

// Requested only: a guest read of address 0x10.
PPC_FUNC_IMPL(sub_829B3900) {
  StandinEnterFrame(ctx, base, kFrame);
  ctx.r4.u64 = 0x10;
  ctx.lr = 0x829B3904;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ctx.r3.u64 = *reinterpret_cast<volatile uint32_t*>(base + ctx.r4.u32);
  STANDIN_CHECK(false, 1);  // never reached
}
PPC_WEAK_FUNC(sub_829B3900);

// Requested only: a call through a function pointer that was never written (ctr = 0).
PPC_FUNC_IMPL(sub_829B3A00) {
  StandinEnterFrame(ctx, base, kFrame);
  ctx.ctr.u64 = 0;
  ctx.lr = 0x829B3A08;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  STANDIN_CHECK(false, 1);  // never reached
}
PPC_WEAK_FUNC(sub_829B3A00);

// Requested only: a guest divw whose operands come from guest memory, the divisor 0.
PPC_FUNC_IMPL(sub_829B3B00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t words = ctx.r1.u32 + kScratch;
  PPC_STORE_U32(words, 7);
  PPC_STORE_U32(words + 4, 0);
  auto* guest = reinterpret_cast<volatile uint32_t*>(base + words);
  ctx.r4.u64 = __builtin_bswap32(guest[0]);
  ctx.r5.u64 = __builtin_bswap32(guest[1]);
  ctx.lr = 0x829B3B08;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ctx.r3.s64 = ctx.r4.s32 / ctx.r5.s32;
  guest[2] = ctx.r3.u32;
  STANDIN_CHECK(false, 1);  // never reached
}
PPC_WEAK_FUNC(sub_829B3B00);

// Requested only: a call through a function pointer that holds a small integer.
PPC_FUNC_IMPL(sub_829B3C00) {
  StandinEnterFrame(ctx, base, kFrame);
  ctx.ctr.u64 = 0x12345678;
  ctx.lr = 0x829B3C08;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  STANDIN_CHECK(false, 1);  // never reached
}
PPC_WEAK_FUNC(sub_829B3C00);

// What the data scene plants: a host function that must never run.
static void StandinPlantedHostCode(PPCContext& ctx, uint8_t*) {
  std::fputs("[standin] the planted host pointer RAN\n", stderr);
  ctx.r3.u64 = 0;
}

// Requested only: a call into physical memory that holds a host-looking pointer, the
// shape a guest-writable table would have if the lookup trusted it.
PPC_FUNC_IMPL(sub_829B3D00) {
  StandinEnterFrame(ctx, base, kFrame);
  // Both at the target and where a bare offset computation would look for its slot.
  PPCFunc* planted = &StandinPlantedHostCode;
  std::memcpy(base + 0xA0001000u, &planted, sizeof planted);
  PPC_LOOKUP_FUNC(base, 0xA0001000u) = planted;
  ctx.ctr.u64 = 0xA0001000;
  ctx.lr = 0x829B3D08;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  STANDIN_CHECK(false, 1);  // never reached
}
PPC_WEAK_FUNC(sub_829B3D00);

// Requested only: a guest store of a host-looking pointer into the dispatch slot of a
// translated function, then a call through it: the store must never land.
PPC_FUNC_IMPL(sub_829B3E00) {
  StandinEnterFrame(ctx, base, kFrame);
  PPCFunc* planted = &StandinPlantedHostCode;
  uint64_t bits;
  std::memcpy(&bits, &planted, sizeof bits);
  const uint32_t slot = PPC_DISPATCH_BASE + 2 * (0x829B3000u - PPC_CODE_BASE);
  ctx.r4.u64 = slot;
  ctx.ctr.u64 = 0x829B3000;
  ctx.lr = 0x829B3E08;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A translated std, its value byte-reversed so that the host would read the pointer.
  PPC_STORE_U64(ctx.r4.u32, __builtin_bswap64(bits));
  PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
  STANDIN_CHECK(false, 1);  // never reached
}
PPC_WEAK_FUNC(sub_829B3E00);
