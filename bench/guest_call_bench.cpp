// The cost of the import entry path against an indirect call plus one atomic increment
// (and a plain indirect call), and of a guest timebase read against the bare time-stamp
// counter.
#include <atomic>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/guest_code.h"

void __imp__BenchNoop(PPCContext& ctx, uint8_t* base);
TG_IMPORT(BenchNoop) { benchmark::DoNotOptimize(ctx.r3.u64); }

namespace {
__attribute__((noinline)) void PlainNoop(PPCContext& ctx, uint8_t*) {
  benchmark::DoNotOptimize(ctx.r3.u64);
}

// The import entry's floor: the exact shared call counter is one atomic increment.
__attribute__((noinline)) void CountedNoop(PPCContext& ctx, uint8_t*) {
  static std::atomic<uint64_t> calls{0};
  calls.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(ctx.r3.u64);
}

void BM_ImportCall(benchmark::State& state) {
  PPCContext ctx{};
  uint8_t* base = nullptr;
  PPCFunc* volatile fn = __imp__BenchNoop;
  fn(ctx, base);  // the first call prints its trace line outside the measurement
  for (auto _ : state) fn(ctx, base);
  state.SetLabel("exact atomic call counter dominates");
}
BENCHMARK(BM_ImportCall);

// Baseline of the import entry: an indirect call plus one relaxed atomic increment.
void BM_IndirectCallPlusAtomic(benchmark::State& state) {
  PPCContext ctx{};
  PPCFunc* volatile fn = CountedNoop;
  for (auto _ : state) fn(ctx, nullptr);
}
BENCHMARK(BM_IndirectCallPlusAtomic);

void BM_PlainIndirectCall(benchmark::State& state) {
  PPCContext ctx{};
  PPCFunc* volatile fn = PlainNoop;
  for (auto _ : state) fn(ctx, nullptr);
}
BENCHMARK(BM_PlainIndirectCall);

void BM_GuestTicks(benchmark::State& state) {
  tg_timebase::init();
  for (auto _ : state) benchmark::DoNotOptimize(tg_timebase::guest_ticks());
}
BENCHMARK(BM_GuestTicks);

void BM_Rdtsc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tg_timebase::host_rdtsc());
}
BENCHMARK(BM_Rdtsc);
}  // namespace
