// The fence wait's two costs, each beside its baseline in the same run: the latency from a
// store and its wake to the parked waiter's return, against a std::condition_variable
// notify to its waiter's return; and what a command-processor store pays when nobody is
// parked (the gate on fencewait::g_parked), against one relaxed atomic load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/kernel/memory/heap.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kWrite = 0x8000, kTarget = 0x2000, kBehind = 0x1000, kPast = 0x3000;

uint8_t* Base() {
  static const bool ready = g_memory.Init() && g_heap.Init();
  if (!ready) std::abort();
  return g_memory.base;
}

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The waker gives the waiter time to fall asleep in the kernel before it stores.
constexpr auto kSettle = std::chrono::microseconds(100);

// A Draw Thread that runs one ring-space wait per round and stamps its return.
struct ParkRound {
  uint8_t* base = Base();
  uint32_t device = 0, fence = 0;
  std::atomic<int> round{0};
  std::atomic<int> finished{0};
  std::atomic<int64_t> returnedNs{0};
  std::atomic<bool> quit{false};
  std::thread thread;

  ParkRound() {
    void* block = g_heap.Alloc(0x4000);
    device = uint32_t(static_cast<uint8_t*>(block) - base);
    fence = device + 0x3000;
    PPC_STORE_U32(device + 0x2A90, fence);
    PPC_STORE_U32(device + 0x2A9C, kWrite);
    Store(kBehind);
    thread = std::thread([this] {
      PPCContext ctx{};
      void* stack = g_heap.Alloc(0x10000);
      ctx.r1.u64 = uint32_t(static_cast<uint8_t*>(stack) - base) + 0x10000 - 0x100;
      ctx.r13.u64 = 0x7F00;
      g_ppcContext = &ctx;
      for (int seen = 0;;) {
        while (round.load() == seen && !quit.load()) std::this_thread::yield();
        if (quit.load()) break;
        seen = round.load();
        ctx.r3.u64 = device;
        ctx.r4.u64 = kTarget;
        sub_825B5FB8(ctx, base);
        returnedNs = Ns(Clock::now());
        finished = seen;
      }
      g_ppcContext = nullptr;
    });
  }
  ~ParkRound() {
    quit = true;
    thread.join();
  }
  void Store(uint32_t r) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(base + fence), __builtin_bswap32(r),
                     __ATOMIC_RELEASE);
  }
  // One parked wait ended by a store and its wake; nanoseconds from the store to the return.
  int64_t Once() {
    Store(kBehind);
    const int n = round.load() + 1;
    round = n;
    while (fencewait::g_parked.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(kSettle);
    const int64_t stored = Ns(Clock::now());
    Store(kPast);
    if (fencewait::g_parked.load(std::memory_order_relaxed) != 0) fencewait::Wake(base, fence);
    while (finished.load() != n) std::this_thread::yield();
    return returnedNs.load() - stored;
  }
};

// The same hand-over through a condition variable; its waiter waits for the next round as
// the parked one does, so both rounds run beside the same busy thread.
struct CondVarRound {
  std::mutex m;
  std::condition_variable cv;
  int go = 0;
  bool waiting = false;
  std::atomic<int> round{0};
  std::atomic<int> finished{0};
  std::atomic<int64_t> returnedNs{0};
  std::atomic<bool> quit{false};
  std::thread thread;

  CondVarRound() {
    thread = std::thread([this] {
      for (int seen = 0;;) {
        while (round.load() == seen && !quit.load()) std::this_thread::yield();
        if (quit.load()) break;
        seen = round.load();
        std::unique_lock lock(m);
        waiting = true;
        cv.wait(lock, [&] { return go == seen; });
        waiting = false;
        lock.unlock();
        returnedNs = Ns(Clock::now());
        finished = seen;
      }
    });
  }
  ~CondVarRound() {
    quit = true;
    thread.join();
  }
  int64_t Once() {
    const int n = round.load() + 1;
    round = n;
    for (;;) {
      std::lock_guard lock(m);
      if (waiting) break;
    }
    std::this_thread::sleep_for(kSettle);
    const int64_t notified = Ns(Clock::now());
    {
      std::lock_guard lock(m);
      go = n;
    }
    cv.notify_one();
    while (finished.load() != n) std::this_thread::yield();
    return returnedNs.load() - notified;
  }
};

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Alternates the two hand-overs; `ratio` = the median parked wake latency over the median
// condition-variable latency (goal at most 2). Medians, because a round the scheduler
// preempts costs a time slice either way.
void BM_WakeAgainstCondVar(benchmark::State& state) {
  ParkRound park;
  CondVarRound cv;
  std::vector<int64_t> parkNs, cvNs;
  for (auto _ : state) {
    parkNs.push_back(park.Once());
    cvNs.push_back(cv.Once());
  }
  const int64_t p = Median(parkNs), c = Median(cvNs);
  state.counters["park_us"] = double(p) / 1000.0;
  state.counters["condvar_us"] = double(c) / 1000.0;
  state.counters["ratio"] = double(p) / double(c);
  state.counters["parks_woken"] = double(FenceWait_Stats().parksWoken);
}
BENCHMARK(BM_WakeAgainstCondVar)->Iterations(400)->Unit(benchmark::kMicrosecond);

// A command-processor store's check when nobody is parked, against one relaxed load of an
// atomic word; `ratio` = gate over load (goal at most 1.5).
void BM_WakeGateAgainstRelaxedLoad(benchmark::State& state) {
  uint8_t* base = Base();
  std::atomic<uint32_t> word{0};
  constexpr int kInner = 1 << 16;
  int64_t gateNs = 0, loadNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kInner; ++i) {
      if (fencewait::g_parked.load(std::memory_order_relaxed) != 0)
        fencewait::Wake(base, 0xA0001000u + 4u * uint32_t(i));
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kInner; ++i) {
      benchmark::DoNotOptimize(word.load(std::memory_order_relaxed));
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    gateNs += Ns(t1) - Ns(t0);
    loadNs += Ns(t2) - Ns(t1);
  }
  state.counters["ratio"] = double(gateNs) / double(loadNs);
}
BENCHMARK(BM_WakeGateAgainstRelaxedLoad);

// For context: Wake itself, called with nobody parked (its store-check count and the slot).
void BM_WakeCalledUnparked(benchmark::State& state) {
  uint8_t* base = Base();
  for (auto _ : state) fencewait::Wake(base, 0xA0001000u);
}
BENCHMARK(BM_WakeCalledUnparked);
}  // namespace
