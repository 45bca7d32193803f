// The cost of the import entry path against an indirect call plus one atomic increment
// (and a plain indirect call), of a translated indirect call through the checked dispatch
// lookup against the bare slot, and of a guest timebase read against the bare time-stamp
// counter.
#include <atomic>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"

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

// A code address with a slot of its own for the two dispatch cases; read through a volatile
// so neither lookup can be hoisted out of the loop.
constexpr uint32_t kDispatchTarget = PPC_CODE_BASE + PPC_CODE_SIZE - 0x40;
volatile uint32_t g_dispatchTarget = kDispatchTarget;

uint8_t* DispatchReady() {
  static uint8_t* const base = [] {
    if (!g_memory.Init() || !g_memory.InsertFunction(kDispatchTarget, PlainNoop)) std::abort();
    return g_memory.base;
  }();
  return base;
}

// A translated indirect call as the generated code makes it: range, alignment and
// empty-slot checks, then the call.
void BM_IndirectGuestCall(benchmark::State& state) {
  PPCContext ctx{};
  uint8_t* base = DispatchReady();
  for (auto _ : state) {
    const uint32_t target = g_dispatchTarget;
    PPC_CALL_INDIRECT_FUNC(target);
  }
  state.SetLabel("checked lookup");
}
BENCHMARK(BM_IndirectGuestCall);

// Baseline of the translated indirect call: the same slot read without any check.
void BM_IndirectGuestCallUnchecked(benchmark::State& state) {
  PPCContext ctx{};
  uint8_t* base = DispatchReady();
  for (auto _ : state) {
    const uint32_t target = g_dispatchTarget;
    PPC_LOOKUP_FUNC(base, target)(ctx, base);
  }
  state.SetLabel("bare slot");
}
BENCHMARK(BM_IndirectGuestCallUnchecked);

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
