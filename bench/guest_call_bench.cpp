// The cost of the import entry path against a plain indirect call, and of a guest
// timebase read against the bare time-stamp counter.
#include <benchmark/benchmark.h>

#include "runtime/cpu/core/guest_code.h"

void __imp__BenchNoop(PPCContext& ctx, uint8_t* base);
TG_IMPORT(BenchNoop) { benchmark::DoNotOptimize(ctx.r3.u64); }

namespace {
__attribute__((noinline)) void PlainNoop(PPCContext& ctx, uint8_t*) {
  benchmark::DoNotOptimize(ctx.r3.u64);
}

void BM_ImportCall(benchmark::State& state) {
  PPCContext ctx{};
  uint8_t* base = nullptr;
  PPCFunc* volatile fn = __imp__BenchNoop;
  fn(ctx, base);  // the first call prints its trace line outside the measurement
  for (auto _ : state) fn(ctx, base);
}
BENCHMARK(BM_ImportCall);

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
