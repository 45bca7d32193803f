// The ring walk over a 1 MiB ring of type-0 runs into the ALU constants, against memcpy of
// the same bytes in the same run. Goal: from 64-dword runs up, the walk moves at least half
// of memcpy's bytes per second ("ratio" = walk bytes/s over memcpy bytes/s).
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "tools/pm4_writer.h"

namespace {
constexpr uint32_t kRing = 0xA0100000u;
constexpr uint32_t kRingBytes = 1u << 20;
constexpr uint32_t kRingDwords = kRingBytes / 4;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_WalkAgainstMemcpy(benchmark::State& state) {
  g_memory.Init();
  uint8_t* base = g_memory.base;
  const uint32_t run = uint32_t(state.range(0));
  pm4::Pm4Writer w = pm4::RegisterRunRing(run, kRingDwords);
  w.Store(base + kRing);
  const uint32_t end = uint32_t(w.size());
  const size_t bytes = size_t(end) * 4;
  std::vector<uint8_t> target(bytes);
  Pm4_ResetForTesting();
  Pm4_SetRingBuffer(kRing, kRingBytes);
  double walkSeconds = 0, copySeconds = 0;
  for (auto _ : state) {
    Pm4_SetCursorForTesting(0);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Pm4_Execute(base, end));
    auto t1 = std::chrono::steady_clock::now();
    std::memcpy(target.data(), base + kRing, bytes);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    walkSeconds += Seconds(t1 - t0);
    copySeconds += Seconds(t2 - t1);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["ratio"] = walkSeconds > 0 ? copySeconds / walkSeconds : 0;
}
BENCHMARK(BM_WalkAgainstMemcpy)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond);
}  // namespace
