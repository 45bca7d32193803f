// Costs of the synchronisation imports, each beside its std:: baseline in the same run:
// critical sections (uncontended and 4 threads contended) against std::mutex, and event
// round trips (plain wait, wait-any with and without wake records) against a
// std::condition_variable ping-pong of two threads.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/critical_sections_internal.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/objects/waits.h"

namespace {
// A guest context made current on the calling thread, with guest memory ready.
struct BenchContext {
  explicit BenchContext(uint32_t r13) {
    static const bool ready = g_memory.Init() && g_heap.Init();
    if (!ready) std::abort();
    base = g_memory.base;
    ctx.r13.u64 = r13;
    g_ppcContext = &ctx;
  }
  ~BenchContext() { g_ppcContext = nullptr; }
  PPCContext ctx{};
  uint8_t* base;
};

// The runtime always runs several threads. In a process that never started one, glibc's
// mutex takes a shortcut without any atomic instruction, which would make the baseline
// measure a path no guest thread ever takes; one short-lived thread ends that for good.
void EnsureMultiThreaded() {
  static const bool done = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)done;
}

// --- critical sections ---

void BM_StdMutexLockUnlock(benchmark::State& state) {
  EnsureMultiThreaded();
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

// Through the imports, as the title calls them: each of the two entries adds its exact
// call counter to the section's own claim and release.
void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  BenchContext g{0x7700'1000};
  uint32_t cs = MmGetGuestAddress(g_heap.AllocPhysical(28, 16));
  g.ctx.r3.u64 = cs;
  __imp__RtlInitializeCriticalSection(g.ctx, g.base);
  for (auto _ : state) {
    g.ctx.r3.u64 = cs;
    __imp__RtlEnterCriticalSection(g.ctx, g.base);
    g.ctx.r3.u64 = cs;
    __imp__RtlLeaveCriticalSection(g.ctx, g.base);
  }
  state.SetLabel("imports: + 2 call counters");
}
BENCHMARK(BM_CriticalSectionEnterLeave);

// The section's own enter and leave, without the import entries.
void BM_CriticalSectionEnterLeaveDirect(benchmark::State& state) {
  BenchContext g{0x7700'1000};
  auto* cs = static_cast<_XRTL_CRITICAL_SECTION*>(g_heap.AllocPhysical(28, 16));
  g.ctx.r3.u64 = MmGetGuestAddress(cs);
  __imp__RtlInitializeCriticalSection(g.ctx, g.base);
  for (auto _ : state) {
    CsEnter(cs);
    CsLeave(cs);
  }
}
BENCHMARK(BM_CriticalSectionEnterLeaveDirect);

// 4 threads × a short region (one shared increment), std::mutex against a section, through
// the imports as the title calls them and through the section's own enter and leave.
constexpr int kContendedThreads = 4;
uint64_t g_sharedCount = 0;

void BM_StdMutexContended(benchmark::State& state) {
  static std::mutex m;
  for (auto _ : state) {
    std::lock_guard lock(m);
    benchmark::DoNotOptimize(++g_sharedCount);
  }
}
BENCHMARK(BM_StdMutexContended)->Threads(kContendedThreads)->UseRealTime();

void BM_CriticalSectionContended(benchmark::State& state) {
  BenchContext g{0x7701'0000 + 0x1000 * uint32_t(state.thread_index())};
  static _XRTL_CRITICAL_SECTION* const cs = [&] {
    auto* p = static_cast<_XRTL_CRITICAL_SECTION*>(g_heap.AllocPhysical(28, 16));
    g.ctx.r3.u64 = MmGetGuestAddress(p);
    __imp__RtlInitializeCriticalSection(g.ctx, g.base);
    return p;
  }();
  for (auto _ : state) {
    g.ctx.r3.u64 = MmGetGuestAddress(cs);
    __imp__RtlEnterCriticalSection(g.ctx, g.base);
    benchmark::DoNotOptimize(++g_sharedCount);
    g.ctx.r3.u64 = MmGetGuestAddress(cs);
    __imp__RtlLeaveCriticalSection(g.ctx, g.base);
  }
  state.SetLabel("imports: + 2 exact call counters shared by the 4 threads");
}
BENCHMARK(BM_CriticalSectionContended)->Threads(kContendedThreads)->UseRealTime();

// The same region under the section's own enter and leave, without the import entries.
void BM_CriticalSectionContendedDirect(benchmark::State& state) {
  BenchContext g{0x7702'0000 + 0x1000 * uint32_t(state.thread_index())};
  static _XRTL_CRITICAL_SECTION* const cs = [&] {
    auto* p = static_cast<_XRTL_CRITICAL_SECTION*>(g_heap.AllocPhysical(28, 16));
    g.ctx.r3.u64 = MmGetGuestAddress(p);
    __imp__RtlInitializeCriticalSection(g.ctx, g.base);
    return p;
  }();
  for (auto _ : state) {
    CsEnter(cs);
    benchmark::DoNotOptimize(++g_sharedCount);
    CsLeave(cs);
  }
}
BENCHMARK(BM_CriticalSectionContendedDirect)->Threads(kContendedThreads)->UseRealTime();

// --- event round trips ---

// The baseline: two threads hand a turn back and forth through one condition variable.
void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: the benchmark thread's, 1: the echo's, 2: stop
  std::thread echo([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard lock(m);
    turn = 2;
  }
  cv.notify_all();
  echo.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

// One round trip through plain event waits: set `go`, the echo's Event::Wait returns and
// sets `back`, which the benchmark thread waits for.
void BM_EventSetToWait(benchmark::State& state) {
  BenchContext g{0x7700'2000};
  Event* go = CreateKernelObject<Event>(false, false);
  Event* back = CreateKernelObject<Event>(false, false);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    BenchContext e{0x7700'3000};
    for (;;) {
      go->Wait(kWaitInfinite);
      if (stop.load(std::memory_order_acquire)) return;
      back->Set();
    }
  });
  for (auto _ : state) {
    go->Set();
    back->Wait(kWaitInfinite);
  }
  stop.store(true, std::memory_order_release);
  go->Set();
  echo.join();
  for (Event* e : {go, back}) DestroyKernelObject(KernelHandleOf(e));
}
BENCHMARK(BM_EventSetToWait)->UseRealTime();

// Counts the wait-any's poll rounds that found nothing: it stands after `go` in the list,
// so a round reaches it only when `go` was not signalled, right before the round's sleep.
class PollProbe final : public KernelObject {
 public:
  uint32_t Wait(uint32_t) override {
    failedRounds.fetch_add(1, std::memory_order_release);
    return kStatusTimeout;
  }
  std::atomic<uint64_t> failedRounds{0};
};

// One round trip: the benchmark thread sets `go`; the echo thread, in a wait-any on it,
// wakes and sets `back`, which the benchmark thread waits for directly. With wake records
// the set ends the wait-any's sleep at once. Without them the set is made (outside the
// timing) just after a poll round came up empty, so the wait-any notices it only at its
// next poll and each round trip shows the polling interval.
void BM_EventSetToWaitAnyWake(benchmark::State& state) {
  const bool wakeRecords = state.range(0) != 0;
  BenchContext g{0x7700'2000};
  Event* go = CreateKernelObject<Event>(false, false);
  Event* back = CreateKernelObject<Event>(false, false);
  Event* stop = CreateKernelObject<Event>(true, false);
  PollProbe probe;
  std::thread echo([&] {
    BenchContext e{0x7700'3000};
    WaitAnyEntry entries[3] = {{stop, nullptr, 0, KernelHandleOf(stop)},
                               {go, nullptr, 1, KernelHandleOf(go)},
                               {&probe, nullptr, 2, 0}};
    std::span<WaitAnyEntry> list(entries, wakeRecords ? 2 : 3);
    std::atomic<int> reports{0};
    while (WaitAnyPoll(list, kWaitInfinite, false, wakeRecords, reports) == 1) back->Set();
  });
  uint64_t emptyRounds = 0;
  for (auto _ : state) {
    if (!wakeRecords) {
      state.PauseTiming();
      while (probe.failedRounds.load(std::memory_order_acquire) <= emptyRounds)
        std::this_thread::yield();
      emptyRounds = probe.failedRounds.load(std::memory_order_acquire);
      state.ResumeTiming();
    }
    go->Set();
    back->Wait(kWaitInfinite);
  }
  stop->Set();
  echo.join();
  for (Event* e : {go, back, stop}) DestroyKernelObject(KernelHandleOf(e));
  state.SetLabel(wakeRecords ? "wake records" : "1 ms polling, set between polls");
}
BENCHMARK(BM_EventSetToWaitAnyWake)->Arg(1)->Arg(0)->UseRealTime();
}  // namespace
