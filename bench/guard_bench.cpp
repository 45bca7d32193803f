// The content guard's fold over 16 KiB (the default exact limit) and 4 MiB, in its three
// stages, against memcpy of the same bytes measured in the same iteration: `ratio` is memcpy
// time over fold time (above 1: the fold is faster than copying what it guards).
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/gpu/draw/guard.h"

namespace {
std::vector<uint8_t>& Source() {
  static std::vector<uint8_t> v = [] {
    std::vector<uint8_t> s((4u << 20) + 64);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 131 + (i >> 9));
    return s;
  }();
  return v;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Fold(benchmark::State& state, GuardFoldMode mode) {
  const size_t n = size_t(state.range(0));
  const uint8_t* src = Source().data();
  std::vector<uint8_t> dst(n);
  double foldS = 0, copyS = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sink ^= GuardFoldWith(GuardSeed(n), src, n, mode);
    const auto t1 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src, n);
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    foldS += Seconds(t1 - t0);
    copyS += Seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(dst.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["ratio"] = foldS > 0 ? copyS / foldS : 0;
  state.counters["fold_GBps"] =
      foldS > 0 ? double(state.iterations()) * double(n) / foldS / 1e9 : 0;
  state.counters["memcpy_GBps"] =
      copyS > 0 ? double(state.iterations()) * double(n) / copyS / 1e9 : 0;
}

void BM_GuardFoldLanes(benchmark::State& s) { Fold(s, GuardFoldMode::kLanes); }
void BM_GuardFoldSerial(benchmark::State& s) { Fold(s, GuardFoldMode::kSerial); }
void BM_GuardFoldNta(benchmark::State& s) { Fold(s, GuardFoldMode::kLanesNta); }
BENCHMARK(BM_GuardFoldLanes)->Arg(16 << 10)->Arg(4 << 20);
BENCHMARK(BM_GuardFoldSerial)->Arg(16 << 10)->Arg(4 << 20);
BENCHMARK(BM_GuardFoldNta)->Arg(16 << 10)->Arg(4 << 20);
}  // namespace
