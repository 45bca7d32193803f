// Scenes of kernel objects, waits and locks on one guest thread: events of both kinds,
// a semaphore at its limit, a recursive mutant, a periodic timer with its routine, a
// wait-any where one of three is signalled, and nested critical sections.
#include <chrono>
#include <initializer_list>

#include "standin.h"

namespace {
// A big-endian 100 ns timeout in the frame.
uint32_t StoreTimeout(uint8_t* base, uint32_t at, int64_t value) {
  PPC_STORE_U64(at, uint64_t(value));
  return at;
}

constexpr uint32_t kTimerRoutine = 0x829B2000;
constexpr uint32_t kFrame = 0x100;
}  // namespace

// The timer routine: adds 1 to the word its context names.
PPC_FUNC_IMPL(sub_829B2000) { PPC_STORE_U32(ctx.r3.u32, PPC_LOAD_U32(ctx.r3.u32) + 1); }
PPC_WEAK_FUNC(sub_829B2000);

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829A3004)

// A notification event stays signalled until cleared; polls and relative waits see it.
PPC_FUNC_IMPL(sub_829A3000) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t out = sp + 0x40, poll = StoreTimeout(base, sp + 0x48, 0);
  uint32_t ms1 = StoreTimeout(base, sp + 0x50, -10000), ms2 = StoreTimeout(base, sp + 0x58, -20000);
  STANDIN_CHECK(K(NtCreateEvent, out, 0, 0, 0) == 0, 1);
  uint32_t h = PPC_LOAD_U32(out);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0x102, 2);
  STANDIN_CHECK(K(NtSetEvent, h, 0) == 0, 3);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0, 4);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, ms1) == 0, 5);
  STANDIN_CHECK(K(NtClearEvent, h) == 0, 6);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, ms2) == 0x102, 7);
  STANDIN_CHECK(K(NtClose, h) == 0, 8);
  STANDIN_CHECK(K(NtSetEvent, h, 0) == 0xC0000008u, 9);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3000);

// A synchronization event satisfies one wait per set, as a handle and as a KEVENT.
PPC_FUNC_IMPL(sub_829A3010) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t out = sp + 0x40, prev = sp + 0x44, poll = StoreTimeout(base, sp + 0x48, 0);
  uint32_t ms1 = StoreTimeout(base, sp + 0x50, -10000);
  uint32_t kevent = sp + 0x60;
  STANDIN_CHECK(K(NtCreateEvent, out, 0, 1, 1) == 0, 1);
  uint32_t h = PPC_LOAD_U32(out);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0, 2);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0x102, 3);
  PPC_STORE_U32(prev, 0xEEEE);
  STANDIN_CHECK(K(NtSetEvent, h, prev) == 0 && PPC_LOAD_U32(prev) == 0, 4);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, ms1) == 0, 5);
  STANDIN_CHECK(K(NtClose, h) == 0, 6);
  for (uint32_t i = 0; i < 16; i += 4) PPC_STORE_U32(kevent + i, 0);
  PPC_STORE_U8(kevent, 1);  // synchronization event, not signalled
  STANDIN_CHECK(K(KeWaitForSingleObject, kevent, 0, 0, 0, poll) == 0x102, 7);
  STANDIN_CHECK(K(KeSetEvent, kevent, 0, 0) == 1, 8);
  STANDIN_CHECK(K(KeWaitForSingleObject, kevent, 0, 0, 0, ms1) == 0, 9);
  STANDIN_CHECK(K(KeWaitForSingleObject, kevent, 0, 0, 0, poll) == 0x102, 10);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3010);

// A semaphore at its limit refuses a release and keeps its count.
PPC_FUNC_IMPL(sub_829A3020) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t out = sp + 0x40, prev = sp + 0x44, poll = StoreTimeout(base, sp + 0x48, 0);
  STANDIN_CHECK(K(NtCreateSemaphore, out, 0, 2, 2) == 0, 1);
  uint32_t h = PPC_LOAD_U32(out);
  PPC_STORE_U32(prev, 0xEEEE);
  STANDIN_CHECK(K(NtReleaseSemaphore, h, 1, prev) == 0xC0000047u, 2);
  STANDIN_CHECK(PPC_LOAD_U32(prev) == 0xEEEE, 3);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0, 4);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0, 5);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0x102, 6);
  STANDIN_CHECK(K(NtReleaseSemaphore, h, 2, prev) == 0 && PPC_LOAD_U32(prev) == 0, 7);
  STANDIN_CHECK(K(NtReleaseSemaphore, h, 1, prev) == 0xC0000047u, 8);
  STANDIN_CHECK(K(NtClose, h) == 0, 9);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3020);

// A mutant taken twice by its owner needs two releases; a third fails.
PPC_FUNC_IMPL(sub_829A3030) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t out = sp + 0x40, prev = sp + 0x44, poll = StoreTimeout(base, sp + 0x48, 0);
  STANDIN_CHECK(K(NtCreateMutant, out, 0, 1) == 0, 1);
  uint32_t h = PPC_LOAD_U32(out);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0, 2);
  STANDIN_CHECK(K(NtReleaseMutant, h, prev) == 0 && PPC_LOAD_U32(prev) == 2, 3);
  STANDIN_CHECK(K(NtReleaseMutant, h, prev) == 0 && PPC_LOAD_U32(prev) == 1, 4);
  STANDIN_CHECK(K(NtReleaseMutant, h, prev) == 0xC0000001u, 5);
  STANDIN_CHECK(K(NtDuplicateObject, h, out, 0) == 0 && PPC_LOAD_U32(out) == h, 6);
  STANDIN_CHECK(K(NtClose, h) == 0 && K(NtWaitForSingleObjectEx, h, 1, 0, poll) == 0, 7);
  STANDIN_CHECK(K(NtClose, h) == 0, 8);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3030);

// A periodic timer's routine runs during this thread's alertable waits, each delivery
// ending the wait with STATUS_USER_APC.
PPC_FUNC_IMPL(sub_829A3040) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t out = sp + 0x40, counter = sp + 0x44, state = sp + 0x4C;
  uint32_t due = StoreTimeout(base, sp + 0x50, -10000);
  uint32_t ms2 = StoreTimeout(base, sp + 0x58, -20000);
  PPC_STORE_U32(counter, 0);
  STANDIN_CHECK(K(NtCreateTimer, out, 0, 1) == 0, 1);
  uint32_t timer = PPC_LOAD_U32(out);
  STANDIN_CHECK(K(NtCreateEvent, out, 0, 1, 0) == 0, 2);
  uint32_t idle = PPC_LOAD_U32(out);
  STANDIN_CHECK(K(NtSetTimerEx, timer, due, kTimerRoutine, 1, counter, 0, 2, 0) == 0, 3);
  uint32_t apcs = 0;
  // The timer thread delivers whenever the machine lets it run: a minute before giving up.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       PPC_LOAD_U32(counter) < 3 && std::chrono::steady_clock::now() < until;)
    if (K(NtWaitForSingleObjectEx, idle, 1, 1, ms2) == 0xC0) ++apcs;
  STANDIN_CHECK(PPC_LOAD_U32(counter) >= 3, 4);
  STANDIN_CHECK(apcs == PPC_LOAD_U32(counter), 5);
  STANDIN_CHECK(K(NtCancelTimer, timer, state) == 0 && PPC_LOAD_U32(state) == 1, 6);
  STANDIN_CHECK(K(NtWaitForSingleObjectEx, idle, 1, 1, ms2) == 0x102, 7);
  STANDIN_CHECK(K(NtClose, timer) == 0 && K(NtClose, idle) == 0, 8);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3040);

// A wait-any over three KEVENTs where only the middle one is signalled returns 1.
PPC_FUNC_IMPL(sub_829A3050) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t array = sp + 0x30, poll = StoreTimeout(base, sp + 0x48, 0);
  uint32_t ms10 = StoreTimeout(base, sp + 0x50, -100000);
  uint32_t events = sp + 0x60;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t e = events + 16 * i;
    for (uint32_t w = 0; w < 16; w += 4) PPC_STORE_U32(e + w, 0);
    PPC_STORE_U8(e, 1);
    PPC_STORE_U32(e + 4, i == 1 ? 1 : 0);
    PPC_STORE_U32(array + 4 * i, e);
  }
  STANDIN_CHECK(K(KeWaitForMultipleObjects, 3, array, 1, 0, 1, 0, ms10, 0) == 1, 1);
  STANDIN_CHECK(K(KeWaitForMultipleObjects, 3, array, 1, 0, 1, 0, poll, 0) == 0x102, 2);
  STANDIN_CHECK(K(KeSetEvent, events + 32, 0, 0) == 1, 3);
  STANDIN_CHECK(K(KeWaitForMultipleObjects, 3, array, 1, 0, 1, 0, ms10, 0) == 2, 4);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3050);

// Nested critical sections: entered three times, free only after the third leave.
PPC_FUNC_IMPL(sub_829A3060) {
  StandinEnterFrame(ctx, base, kFrame);
  uint32_t sp = ctx.r1.u32;
  uint32_t outer = sp + 0x40, inner = sp + 0x60;
  STANDIN_CHECK(K(RtlInitializeCriticalSectionAndSpinCount, outer, 4000) == 0, 1);
  STANDIN_CHECK(PPC_LOAD_U8(outer + 1) == 16 && PPC_LOAD_U32(outer + 16) == 0xFFFFFFFFu, 2);
  STANDIN_CHECK(K(RtlInitializeCriticalSection, inner) == 0, 3);
  K(RtlEnterCriticalSection, outer);
  K(RtlEnterCriticalSection, inner);
  K(RtlEnterCriticalSection, outer);
  STANDIN_CHECK(K(RtlTryEnterCriticalSection, inner) == 1, 4);
  // The owner and recursion words are in host byte order.
  uint32_t recursion = __builtin_bswap32(PPC_LOAD_U32(outer + 20));
  STANDIN_CHECK(recursion == 2 && PPC_LOAD_U32(outer + 24) != 0, 5);
  K(RtlLeaveCriticalSection, inner);
  K(RtlLeaveCriticalSection, outer);
  K(RtlLeaveCriticalSection, inner);
  STANDIN_CHECK(PPC_LOAD_U32(inner + 24) == 0 && PPC_LOAD_U32(outer + 24) != 0, 6);
  K(RtlLeaveCriticalSection, outer);
  STANDIN_CHECK(PPC_LOAD_U32(outer + 24) == 0 && PPC_LOAD_U32(outer + 20) == 0, 7);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829A3060);
#undef K
