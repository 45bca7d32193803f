// The two-thread split against its baselines, in one run.
// BM_SplitWalk: the register-run ring of pm4_walk_bench walked with the split on (tg-draw
// consuming, the walk timed until the draw thread has caught up) against the one-thread
// walk of the same ring measured first ("ratio" = one-thread seconds over split seconds;
// "parks_per_walk" = draw-thread parks per walk).
// BM_Handshake: one INTERRUPT through the stream and back to the pump's nap, against a
// condition-variable ping-pong between two threads ("ratio" = ping-pong seconds over
// handshake seconds; goal: at least 1).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/split_internal.h"
#include "tools/pm4_writer.h"

namespace {
constexpr uint32_t kRing = 0xA0100000u;
constexpr uint32_t kRingBytes = 1u << 20;
constexpr uint32_t kRingDwords = kRingBytes / 4;
constexpr int kBaselineWalks = 20;

std::atomic<uint64_t> g_interrupts{0};
void CountInterrupt() { g_interrupts.fetch_add(1, std::memory_order_release); }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

uint8_t* Setup() {
  static uint8_t* base = [] {
    g_memory.Init();
    Pm4_ResetForTesting();
    Pm4_SetInterruptSink(CountInterrupt);
    return g_memory.base;
  }();
  return base;
}

// Starts the split once; the baselines before it are one-thread walks.
void SplitOn(uint8_t* base) {
  if (split::g_on.load()) return;
  setenv("TG_PUMP_SPLIT", "1", 1);
  if (!Pm4_StartSplit(base)) std::abort();
}

uint32_t PlaceRuns(uint8_t* base, uint32_t run) {
  pm4::Pm4Writer w = pm4::RegisterRunRing(run, kRingDwords);
  w.Store(base + kRing);
  Pm4_SetRingBuffer(kRing, kRingBytes);
  return uint32_t(w.size());
}

constexpr uint32_t kRuns[] = {16, 256, 1024};

// One-thread seconds per walk for each run length, measured before the split starts.
double OneThreadSeconds(uint8_t* base, uint32_t run) {
  static double seconds[std::size(kRuns)] = {};
  static bool measured = false;
  if (!measured) {
    measured = true;
    for (size_t k = 0; k < std::size(kRuns); ++k) {
      const uint32_t end = PlaceRuns(base, kRuns[k]);
      for (int i = 0; i < kBaselineWalks; ++i) {
        Pm4_SetCursorForTesting(0);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Pm4_Execute(base, end));
        seconds[k] += Seconds(std::chrono::steady_clock::now() - t0);
      }
      seconds[k] /= kBaselineWalks;
    }
  }
  for (size_t k = 0; k < std::size(kRuns); ++k)
    if (kRuns[k] == run) return seconds[k];
  return 0;
}

void BM_SplitWalk(benchmark::State& state) {
  uint8_t* base = Setup();
  const uint32_t run = uint32_t(state.range(0));
  const double baseline = OneThreadSeconds(base, run);
  const uint32_t end = PlaceRuns(base, run);
  SplitOn(base);
  uint64_t parksBefore = split::GetStats().counter[10];
  double splitSeconds = 0;
  for (auto _ : state) {
    Pm4_SetCursorForTesting(0);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Pm4_Execute(base, end));
    split::DrainForTesting();
    splitSeconds += Seconds(std::chrono::steady_clock::now() - t0);
  }
  // Parks per walk: the draw thread should not park while the stream stays busy, so this
  // counts only rests between walks.
  state.counters["parks_per_walk"] =
      double(split::GetStats().counter[10] - parksBefore) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(end) * 4);
  double perWalk = splitSeconds / double(state.iterations());
  state.counters["ratio"] = perWalk > 0 && baseline > 0 ? baseline / perWalk : 0;
}
BENCHMARK(BM_SplitWalk)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

// A condition-variable ping-pong between two threads, the baseline of the handshake: the
// partner lives for the whole benchmark, and rounds are timed in blocks between blocks of
// handshakes, so both see the same load on the machine.
class PingPong {
 public:
  PingPong() : other_([this] { Serve(); }) {}
  ~PingPong() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    other_.join();
  }
  // Seconds for `rounds` round trips.
  double Time(int rounds) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      std::unique_lock lock(m_);
      turn_ = 1;
      cv_.notify_one();
      cv_.wait(lock, [&] { return turn_ == 0; });
    }
    return Seconds(std::chrono::steady_clock::now() - t0);
  }

 private:
  void Serve() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return turn_ == 1 || stop_; });
      if (stop_) return;
      turn_ = 0;
      cv_.notify_one();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  int turn_ = 0;
  bool stop_ = false;
  std::thread other_;
};

// Waits (bounded) until the draw thread parks, so its idle spin does not take a core from
// the ping-pong.
void WaitForDrawPark(uint64_t parksBefore) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (split::GetStats().counter[10] == parksBefore &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

constexpr int kBlock = 256;

void BM_Handshake(benchmark::State& state) {
  uint8_t* base = Setup();
  SplitOn(base);
  pm4::Pm4Writer w;
  for (uint32_t i = 0; i < 2048; ++i) w.Interrupt();
  w.Store(base + kRing);
  Pm4_SetRingBuffer(kRing, kRingBytes);
  split::DrainForTesting();
  PingPong pingPong;
  uint32_t cursor = 0;
  double total = 0, pingSeconds = 0;
  int64_t pingRounds = 0, done = 0;
  for (auto _ : state) {
    if (done % kBlock == 0) {
      state.PauseTiming();
      WaitForDrawPark(split::GetStats().counter[10]);
      pingSeconds += pingPong.Time(kBlock);
      pingRounds += kBlock;
      state.ResumeTiming();
    }
    ++done;
    if (cursor + 2 > 4096) {
      state.PauseTiming();
      split::DrainForTesting();
      Pm4_SetCursorForTesting(0);
      cursor = 0;
      state.ResumeTiming();
    }
    uint64_t want = g_interrupts.load(std::memory_order_acquire) + 1;
    auto t0 = std::chrono::steady_clock::now();
    cursor += 2;
    Pm4_Execute(base, cursor);
    while (g_interrupts.load(std::memory_order_acquire) < want) {
      split::Nap(1000);
      split::ServiceInterrupts();
    }
    total += Seconds(std::chrono::steady_clock::now() - t0);
  }
  double perRound = total / double(state.iterations());
  double pingPerRound = pingRounds > 0 ? pingSeconds / double(pingRounds) : 0;
  state.counters["pingpong_us"] = pingPerRound * 1e6;
  state.counters["handshake_us"] = perRound * 1e6;
  state.counters["ratio"] = perRound > 0 ? pingPerRound / perRound : 0;
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);
}  // namespace
