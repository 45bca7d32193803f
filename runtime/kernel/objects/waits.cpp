/*
 * Turns guest wait requests into host waits and runs the guest routines that a thread has queued
 * or armed on itself. A dispatcher header is first resolved to its host object, which is then
 * waited on directly or, for several objects, polled in a loop with zero-length waits. Queued APCs
 * and armed timers with a routine sit in thread-local lists, so they are delivered on the thread
 * that added them, when that thread drains the lists. The wait-any loop does so between polls if
 * the wait is alertable and TG_MULTIWAIT_APC is present. Everything that enters guest code goes
 * through one helper that keeps the stack pointer and link register intact.
 */
#include "runtime/kernel/objects/waits.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/crash.h"
#include "runtime/cpu/threads.h"

namespace {
using Clock = std::chrono::steady_clock;

struct PendingApc {
  uint32_t routine;
  uint32_t first;
  uint32_t second;
};

thread_local std::vector<PendingApc> t_pendingApcs;
// Plain pointers that take no reference, so a listed timer can be closed meanwhile;
// FireDueTimerApcs looks each one up before touching its fields.
thread_local std::vector<Timer*> t_armedTimers;

bool WaitTraceOn() { return TG_ENV_CACHED(Env_Present, "TG_WAIT_TRACE"); }

// Magnitude of a negative 100 ns count, without overflowing at INT64_MIN.
uint64_t RelativeMagnitude(int64_t v) { return uint64_t(0) - uint64_t(v); }

// The wall clock as a FILETIME: 100 ns units since 1601.
uint64_t FileTimeNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The system clock counts from 1970; the constant moves the count back to the 1601 start of
  // FILETIME.
  return uint64_t(ns) / 100 + 116444736000000000ull;
}
}  // namespace

uint32_t GuestTimeoutMs(const be<int64_t>* timeout) {
  if (timeout == nullptr) return kWaitInfinite;
  int64_t v = timeout->get();
  if (v >= 0) return 0;
  // 10000 units make a millisecond and the division rounds down: -15000 gives 1 ms, and -9999
  // gives 0, which is a poll.
  uint64_t ms = RelativeMagnitude(v) / 10000;
  return ms >= kWaitInfinite ? kWaitInfinite - 1 : uint32_t(ms);
}

bool IsGuestCallable(uint32_t address) { return g_memory.FindFunction(address) != nullptr; }

// The arguments overwrite r3 to r5 in the caller's context and are not put back, so after a true
// return those registers hold whatever the routine left there.
bool CallGuestRoutine(PPCContext& ctx, uint32_t address, uint32_t r3, uint32_t r4, uint32_t r5) {
  PPCFunc* fn = g_memory.FindFunction(address);
  if (fn == nullptr) return false;
  uint64_t sp = ctx.r1.u64;
  uint64_t lr = ctx.lr;
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  ctx.r5.u64 = r5;
  fn(ctx, g_memory.base);
  ctx.r1.u64 = sp;
  ctx.lr = lr;
  // The routine may have left another context current, so the global is pointed back at the one in
  // use here.
  g_ppcContext = &ctx;
  return true;
}

// --- APCs and timer routines ---

void SignalGuestEvent(uint32_t handle) {
  if (Event* e = LookupKernelObject<Event>(handle)) e->Set();
}

void QueueThreadApc(uint32_t routine, uint32_t first, uint32_t second) {
  t_pendingApcs.push_back({routine, first, second});
}

bool DrainThreadApcs() {
  PPCContext* ctx = g_ppcContext;
  if (ctx == nullptr || t_pendingApcs.empty()) return false;
  // APCs queued while these run wait for the next drain.
  std::vector<PendingApc> batch;
  // Swapping also keeps the loop valid: a routine that queues another APC grows the thread's list,
  // not the vector being walked.
  batch.swap(t_pendingApcs);
  for (const PendingApc& apc : batch) {
    // Bit 0 is cleared before the lookup, so a routine value of 0x1001 calls 0x1000.
    if (!CallGuestRoutine(*ctx, apc.routine & ~1u, apc.first, apc.second, 0))
      std::fprintf(stderr, "[kernel] APC routine 0x%X is not a recompiled function — dropped\n",
                   apc.routine);
  }
  // True even if every routine was dropped, because the queue was not empty.
  return true;
}

// A null, zero or positive due time makes the timer due at once. A negative one is relative:
// -50000 is 5000 us, so the timer is due 5 ms from now.
void ArmTimer(Timer& timer, const be<int64_t>* dueTime, uint32_t routine, uint32_t context,
              uint32_t periodMs) {
  int64_t now = SteadyNs();
  int64_t due = now;
  if (dueTime != nullptr && dueTime->get() < 0) {
    uint64_t us = RelativeMagnitude(dueTime->get()) / 10;
    // Room left in microseconds before the nanosecond clock value would overflow; a longer delay
    // is pinned to INT64_MAX.
    uint64_t room = uint64_t(INT64_MAX - now) / 1000;
    due = us >= room ? INT64_MAX : now + int64_t(us * 1000);
  }
  {
    std::lock_guard lock(timer.mutex);
    timer.armed = true;
    timer.due = due;
    timer.period = periodMs;
    timer.routine = routine;
    timer.context = context;
  }
  // A timer without a routine has nothing to deliver and stays off the list. The search keeps a
  // timer armed twice from being listed, and called, twice.
  if (routine != 0 &&
      std::find(t_armedTimers.begin(), t_armedTimers.end(), &timer) == t_armedTimers.end())
    t_armedTimers.push_back(&timer);
}

size_t ArmedTimerCount() { return t_armedTimers.size(); }

bool FireDueTimerApcs() {
  PPCContext* ctx = g_ppcContext;
  if (ctx == nullptr || t_armedTimers.empty()) return false;
  int64_t now = SteadyNs();
  bool ran = false;
  std::vector<Timer*> done;
  // A routine may arm or close timers: walk a copy and drop entries by identity after.
  std::vector<Timer*> walk = t_armedTimers;
  for (Timer* t : walk) {
    if (LookupKernelObject<Timer>(KernelHandleOf(t)) != t) {
      done.push_back(t);  // closed: its storage no longer holds a timer
      continue;
    }
    uint32_t routine, context;
    bool oneShot = false;
    {
      // The lock covers just the state change and the copies of routine and context. It is
      // released before the guest call, since guest code may reach ArmTimer, which takes the same
      // mutex.
      std::lock_guard lock(t->mutex);
      if (!t->armed) {
        done.push_back(t);
        continue;
      }
      if (now < t->due) continue;
      if (t->period != 0) {
        // The next due time counts from now, not from the old one, so missed periods are not made
        // up. With a 10 ms period, a timer due at 100 ms but seen at 135 ms runs once and is next
        // due at 145 ms.
        t->due = now + int64_t(t->period) * 1'000'000;
      } else {
        t->armed = false;
        oneShot = true;
      }
      routine = t->routine;
      context = t->context;
    }
    uint64_t ft = FileTimeNow();
    // The routine gets its context in r3 and the time in r4 and r5, low half first.
    if (CallGuestRoutine(*ctx, routine & ~1u, context, uint32_t(ft), uint32_t(ft >> 32)))
      ran = true;
    if (oneShot) done.push_back(t);
  }
  for (Timer* t : done)
    t_armedTimers.erase(std::remove(t_armedTimers.begin(), t_armedTimers.end(), t),
                        t_armedTimers.end());
  return ran;
}

// --- waits ---

bool HandledDispatcherType(uint8_t type) {
  // Keep this in step with the switch in DispatcherObject: WaitAnyPoll asks here first so that an
  // unhandled type doesn't reach the warning on each round.
  return type == kDispatcherNotificationEvent || type == kDispatcherSynchronizationEvent ||
         type == kDispatcherSemaphore;
}

KernelObject* DispatcherObject(_XDISPATCHER_HEADER& header, uint32_t* status) {
  KernelObject* object = nullptr;
  switch (header.Type) {
    case kDispatcherNotificationEvent:
    case kDispatcherSynchronizationEvent:
      object = QueryKernelObject<Event>(header);
      break;
    case kDispatcherSemaphore:
      object = QueryKernelObject<Semaphore>(header);
      break;
    default:
      TG_WARN_CAPPED(16, "[kernel] KeWait on unhandled dispatcher type %u\n", header.Type);
      *status = kStatusTimeout;
      return nullptr;
  }
  // The status is written only when null is returned; a caller must not read it after success.
  if (object == nullptr) *status = kStatusNoMemory;
  return object;
}

uint32_t WaitDispatcher(_XDISPATCHER_HEADER* header, uint32_t ms) {
  if (header == nullptr) {
    TG_WARN_CAPPED(4,
                   "[kernel] Ke wait on a NULL dispatcher object (lr=%08X) — reporting it as "
                   "unusable rather than faulting\n",
                   CallerLr());
    return kStatusInvalidParameter;
  }
  uint32_t status = kStatusTimeout;
  KernelObject* object = DispatcherObject(*header, &status);
  if (object == nullptr) return status;
  return WaitObject(object, ms, MmGetGuestAddress(header));
}

// With tracing on, an endless wait is cut into 5-second slices and each slice that times out is
// reported, the third as 15 s. Finite waits go straight to the object, so their timeout is
// returned unchanged.
uint32_t WaitObject(KernelObject* object, uint32_t ms, uint32_t id) {
  GuestThread::WaitScope scope(GuestThread::WaitKind::kSingle);
  if (!WaitTraceOn() || ms != kWaitInfinite) return object->Wait(ms);
  const void* vt = StoredVtable(object);
  const char* kind = vt == KernelClassVtable<Event>()       ? " EVENT"
                     : vt == KernelClassVtable<Semaphore>() ? " SEMAPHORE"
                                                            : "";
  for (int slices = 1;; ++slices) {
    uint32_t status = object->Wait(5000);
    if (status != kStatusTimeout) return status;
    uint32_t tid = GuestThread::GetCurrentThreadId();
    std::fprintf(stderr, "[wait] tid=%08X r13=%08X (entry=%08X) obj=%08X lr=%08X stuck %ds%s\n",
                 tid, CallerR13(), ThreadEntryOf(tid), id, CallerLr(), 5 * slices, kind);
    RvDumpGuestBacktrace("blocked wait");
  }
}

void ReportStuckMultiWait(uint32_t count, const uint32_t* ids, uint32_t seconds) {
  std::string list;
  for (uint32_t i = 0; i < count; ++i) {
    char id[10];
    std::snprintf(id, sizeof id, "%s%08X", i == 0 ? "" : ",", ids[i]);
    // The first id takes 8 characters and later ones 9 with the comma, so 14 ids (125 characters)
    // fit and a fifteenth ends the list.
    if (list.size() + std::strlen(id) > 128) break;
    list += id;
  }
  uint32_t tid = GuestThread::GetCurrentThreadId();
  std::fprintf(stderr, "[wait] tid=%08X r13=%08X (entry=%08X) any-of[%s] lr=%08X stuck %ds\n", tid,
               CallerR13(), ThreadEntryOf(tid), list.c_str(), CallerLr(), int(seconds));
  RvDumpGuestBacktrace("blocked wait-any");
}

namespace {
std::atomic<bool> g_splitOn{false};
}  // namespace

void WaitAny_SetSplitOn(bool on) { g_splitOn.store(on, std::memory_order_relaxed); }

bool WaitAnyUsesWakeRecords() {
  // Read once per process, while the split flag is read again on each call as long as the variable
  // is empty.
  static const std::string mode = Env_Value("TG_WAITANY_WAKE");
  if (mode.empty()) return g_splitOn.load(std::memory_order_relaxed);
  return mode[0] != '0';
}

namespace {
constexpr uint32_t kIdleBackoffMaxMs = 64;
}  // namespace

uint32_t WaitAnyPoll(std::span<WaitAnyEntry> entries, uint32_t ms, bool alertable, bool wakeRecords,
                     std::atomic<int>& timeoutReports) {
  static const bool apcs = Env_Present("TG_MULTIWAIT_APC");
  GuestThread::WaitScope scope(GuestThread::WaitKind::kMulti);
  // Declared before the registration so that it is destroyed after it; the objects are given a
  // pointer to this block and must drop it first.
  WaitAnyBlock block;
  // Unregisters the wake record on every way out of the loop.
  struct Registration {
    std::span<WaitAnyEntry> entries;
    WaitAnyBlock* block;
    ~Registration() {
      if (block == nullptr) return;
      for (WaitAnyEntry& e : entries)
        if (e.object != nullptr) e.object->RemoveAnyWaiter(block);
    }
  } registration{entries, wakeRecords ? &block : nullptr};
  uint64_t seen = 0;
  if (wakeRecords) {
    for (WaitAnyEntry& e : entries)
      if (e.object != nullptr) e.object->AddAnyWaiter(&block);
    // Taken before the first poll, so a signal that lands between a poll and the sleep changes the
    // counter and is not slept through.
    seen = block.Counter();
  }
  int64_t start = SteadyNs();
  uint32_t idleMs = 1;
  for (uint64_t round = 0;; ++round) {
    if (alertable && apcs) {
      bool ran = DrainThreadApcs();
      // The call stands left of the || so that due timers run even when an APC already did.
      ran = FireDueTimerApcs() || ran;
      if (ran) return kStatusUserApc;
    }
    bool anyObject = false;
    for (WaitAnyEntry& e : entries) {
      uint32_t status = kStatusTimeout;
      KernelObject* object = e.object;
      // A header of a type no class handles is never signalled; it was reported when the
      // wait began, so later rounds only look at it again.
      if (e.header != nullptr)
        object =
            HandledDispatcherType(e.header->Type) ? DispatcherObject(*e.header, &status) : nullptr;
      if (object != nullptr) {
        anyObject = true;
        status = object->Wait(0);
      }
      // Entries are tried in order, so the earliest ready one wins. Any status but success counts
      // as not ready and the loop goes on.
      if (status == kStatusSuccess) return e.index;
    }
    if (ms == 0) return kStatusTimeout;
    const int64_t elapsedNs = SteadyNs() - start;
    if (ms != kWaitInfinite && elapsedNs >= int64_t(ms) * 1'000'000) {
      if (timeoutReports.fetch_add(1, std::memory_order_relaxed) < 4)
        std::fprintf(stderr,
                     "[kernel] wait-any timed out after %u ms (lr=%08X) — this path used to wait "
                     "forever\n",
                     ms, CallerLr());
      return kStatusTimeout;
    }
    if (WaitTraceOn() && ms == kWaitInfinite && round > 0 && round % 5000 == 0) {
      uint32_t ids[8];
      uint32_t n = uint32_t(std::min<size_t>(entries.size(), 8));
      for (uint32_t i = 0; i < n; ++i) ids[i] = entries[i].id;
      ReportStuckMultiWait(n, ids, uint32_t(round / 1000));
    }
    // Nothing that can be signalled takes part: back off instead of polling every
    // millisecond, yet never sleep past the wait's own deadline.
    idleMs = anyObject ? 1 : std::min<uint32_t>(idleMs * 2, kIdleBackoffMaxMs);
    uint32_t sleepMs = idleMs;
    if (ms != kWaitInfinite) {
      // Rounded up so the wait doesn't end early: with 1.8 ms left it sleeps at most 2 ms.
      const int64_t leftMs = (int64_t(ms) * 1'000'000 - elapsedNs + 999'999) / 1'000'000;
      sleepMs = uint32_t(std::clamp<int64_t>(leftMs, 1, sleepMs));
    }
    if (wakeRecords && anyObject)
      seen = block.WaitForChange(seen, sleepMs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
}
