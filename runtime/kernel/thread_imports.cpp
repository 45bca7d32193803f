// Thread imports: creating, ending and resuming threads, affinity and priorities, delays
// and thread-local storage slots.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sched.h>
#include <time.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/crash.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/waits.h"

namespace {
// The title's render thread, which never names itself.
constexpr uint32_t kDrawThreadStart = 0x8276FAC8;

// Stores through an optional guest pointer; null means the caller does not want the value.
void PutOut(be<uint32_t>* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

// Read from the environment once; the default of 0 turns the trace off.
uint32_t StallTraceInterval() {
  static const uint32_t n = uint32_t(Env_Number("TG_STALL_TRACE", 0, 0, UINT32_MAX, 0));
  return n;
}

void SleepMs(uint32_t ms) {
  timespec rest{time_t(ms / 1000), long(ms % 1000) * 1'000'000};
  // An interrupted nanosleep writes the time left back into `rest`, so the loop resumes the
  // remainder instead of starting over. 2500 ms begins as 2 s and 500,000,000 ns.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Guards the free list and the in-use flags, and serialises changes to the next index, which is
// also read without it.
std::mutex g_tlsLock;
std::atomic<uint32_t> g_tlsNextIndex{0};
std::vector<uint32_t> g_tlsFreeIndices;
std::vector<uint8_t> g_tlsInUse;  // by index, below g_tlsNextIndex
// Each thread's own values by index, grown when a slot is first set.
thread_local std::vector<uint32_t> t_tlsSlots;

// An index KeTlsAlloc has handed out at some time: only those have slots.
bool TlsIndexKnown(uint32_t index) {
  // The acquire load pairs with the release store in KeTlsAlloc_x. Indices are never withdrawn, so
  // one that was freed still counts as known.
  return index < g_tlsNextIndex.load(std::memory_order_acquire);
}

uint32_t& TlsSlot(uint32_t index) {
  // Growth fills with zeros, so skipped slots read as unset: setting index 5 in an empty table
  // makes 6 slots. The returned reference lasts only until the next growth.
  if (index >= t_tlsSlots.size()) t_tlsSlots.resize(size_t(index) + 1, 0);
  return t_tlsSlots[index];
}
}  // namespace

uint32_t KeDelayExecutionThread_x(uint32_t, uint32_t alertable, const be<int64_t>* interval) {
  if (uint32_t n = StallTraceInterval(); n != 0) {
    thread_local uint32_t delays = 0;
    // The counter is per thread, so each thread dumps its own stack on every n-th delay.
    if (++delays % n == 0) RvDumpGuestBacktrace("KeDelayExecutionThread");
  }
  if (alertable != 0) {
    bool ran = DrainThreadApcs();
    // The call stands before `|| ran` so that short-circuiting cannot skip the timer APCs when
    // queued ones have already run.
    ran = FireDueTimerApcs() || ran;
    if (ran) return kStatusUserApc;
  }
  // Opened after the APCs, so the time they take is not marked as sleep.
  GuestThread::WaitScope scope(GuestThread::WaitKind::kSleep);
  if (interval == nullptr) return kStatusSuccess;
  const int64_t v = interval->get();
  // Only negative intervals are slept, as relative times in 100 ns units; zero or above just gives
  // up the processor.
  if (v >= 0) {
    sched_yield();
    return kStatusSuccess;
  }
  // Negated as unsigned because the lowest int64 value has no positive counterpart. -10000 gives 1
  // ms, while -9999 gives 0 and becomes a yield.
  const uint32_t ms = uint32_t((uint64_t(0) - uint64_t(v)) / 10000);
  if (ms == kWaitInfinite) return kStatusSuccess;
  if (ms == 0)
    sched_yield();
  else
    SleepMs(ms);
  return kStatusSuccess;
}

uint32_t KeTlsAlloc_x() {
  std::lock_guard lock(g_tlsLock);
  // Freed indices are reused, last freed first, before a new one is taken.
  if (!g_tlsFreeIndices.empty()) {
    uint32_t index = g_tlsFreeIndices.back();
    g_tlsFreeIndices.pop_back();
    g_tlsInUse[index] = 1;
    return index;
  }
  uint32_t index = g_tlsNextIndex.load(std::memory_order_relaxed);
  if (index >= kMaxTlsSlots) return 0xFFFFFFFFu;
  // The flag exists before the index is published, so g_tlsInUse always has an entry for every
  // known index.
  g_tlsInUse.push_back(1);
  g_tlsNextIndex.store(index + 1, std::memory_order_release);
  return index;
}

uint32_t KeTlsFree_x(uint32_t index) {
  std::lock_guard lock(g_tlsLock);
  // The in-use check stops a second free from listing the index twice, which would hand one slot
  // to two owners.
  if (!TlsIndexKnown(index) || g_tlsInUse[index] == 0) {
    TG_WARN_CAPPED(8, "[kernel] KeTlsFree(%u): not an allocated slot — ignored\n", index);
    return 0;
  }
  g_tlsInUse[index] = 0;
  g_tlsFreeIndices.push_back(index);
  return 1;
}

uint32_t KeTlsGetValue_x(uint32_t index) {
  if (!TlsIndexKnown(index)) return 0;
  // Reading does not grow the table; a slot this thread has not reached reads as 0.
  return index < t_tlsSlots.size() ? t_tlsSlots[index] : 0;
}

uint32_t KeTlsSetValue_x(uint32_t index, uint32_t value) {
  if (!TlsIndexKnown(index)) {
    TG_WARN_CAPPED(8, "[kernel] KeTlsSetValue(%u): not an allocated slot — ignored\n", index);
    return 0;
  }
  TlsSlot(index) = value;
  return 1;
}

TG_IMPORT(ExCreateThread) {
  GuestArgs a{ctx, base};
  auto* handleOut = a.Ptr<be<uint32_t>>(1);
  const uint32_t stackSize = a.U32(2);
  auto* tidOut = a.Ptr<be<uint32_t>>(3);
  const uint32_t startup = a.U32(4), start = a.U32(5), context = a.U32(6), flags = a.U32(7);
  std::fprintf(stderr, "[kernel] ExCreateThread entry=0x%X ctx=0x%X flags=0x%X stack=0x%X\n", start,
               context, flags, stackSize);
  GuestThreadParams params;
  // With a startup routine the thread begins there and receives the real start address and its
  // context as arguments; without one it begins at the start address itself.
  if (startup != 0) {
    params.entry = startup;
    params.r3 = start;
    params.r4 = context;
  } else {
    params.entry = start;
    params.r3 = context;
  }
  params.flags = flags;
  params.stackSize = stackSize;
  params.name = start == kDrawThreadStart ? "Draw Thread" : nullptr;
  uint32_t tid = 0;
  GuestThreadHandle* handle = GuestThread::Start(params, &tid);
  if (handle == nullptr) {
    // Both outputs are cleared on failure, so the caller does not keep an old handle or id.
    PutOut(handleOut, 0);
    PutOut(tidOut, 0);
    GuestResult(ctx, kStatusNoMemory);
    return;
  }
  std::fprintf(stderr, "[kernel] ExCreateThread -> tid=0x%X entry=0x%X\n", tid, start);
  {
    std::lock_guard lock(g_threadEntryMutex);
    // The table records the title's own start address, even when a startup routine runs first.
    g_threadEntries[tid] = start;
  }
  PutOut(handleOut, KernelHandleOf(handle));
  PutOut(tidOut, tid);
  GuestResult(ctx, kStatusSuccess);
}

TG_IMPORT(ExTerminateThread) {
  (void)base;
  // Thrown as an exception to leave the nested guest calls, so control does not return to the
  // caller and no result is set.
  throw GuestThreadExit{ctx.r3.u32};
}

TG_IMPORT(NtResumeThread) {
  GuestArgs a{ctx, base};
  auto* previous = a.Ptr<be<uint32_t>>(2);
  // Only a live thread handle has a start gate; anything else is left alone.
  GuestThreadHandle* handle = LookupKernelObject<GuestThreadHandle>(a.U32(1));
  if (handle == nullptr) {
    PutOut(previous, 0);
    GuestResult(ctx, kStatusInvalidHandle);
    return;
  }
  // Reading and clearing the gate in one step lets only one of several racing resumes see it
  // closed. The notify must follow, since a waiter rechecks the value when it wakes.
  uint8_t was = handle->suspended.exchange(0, std::memory_order_acq_rel);
  handle->suspended.notify_all();
  PutOut(previous, was);
  GuestResult(ctx, kStatusSuccess);
}

TG_IMPORT(KeSetAffinityThread) {
  GuestArgs a{ctx, base};
  // No host affinity is changed: the previous mask is reported as 1 and the requested one is
  // returned.
  PutOut(a.Ptr<be<uint32_t>>(3), 1);
  GuestResult(ctx, a.U32(2));
}

TG_IMPORT(KeSetBasePriorityThread) { (void)base; }

TG_IMPORT(KeQueryBasePriorityThread) {
  (void)base;
  // Setting a base priority has no effect, so the query answers 0 for every thread.
  GuestResult(ctx, 0);
}

TG_IMPORT(KeGetCurrentProcessType) {
  (void)base;
  GuestResult(ctx, 1);
}

TG_IMPORT(KeDelayExecutionThread) {
  GuestArgs a{ctx, base};
  GuestResult(ctx, KeDelayExecutionThread_x(a.U32(1), a.U32(2), a.Ptr<be<int64_t>>(3)));
}

TG_IMPORT(KeTlsAlloc) {
  (void)base;
  GuestResult(ctx, KeTlsAlloc_x());
}

TG_IMPORT(KeTlsFree) {
  (void)base;
  GuestResult(ctx, KeTlsFree_x(ctx.r3.u32));
}

TG_IMPORT(KeTlsGetValue) {
  (void)base;
  GuestResult(ctx, KeTlsGetValue_x(ctx.r3.u32));
}

TG_IMPORT(KeTlsSetValue) {
  (void)base;
  GuestResult(ctx, KeTlsSetValue_x(ctx.r3.u32, ctx.r4.u32));
}
