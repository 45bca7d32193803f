// Costs of the synchronisation imports: an uncontended critical section, and the time
// from an event set to the wake of a thread in a wait-any, with and without wake records.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/imports.h"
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
}
BENCHMARK(BM_CriticalSectionEnterLeave);

// One round trip: the benchmark thread sets `go`; the echo thread, in a wait-any on it,
// wakes and sets `back`, which the benchmark thread waits for directly.
void BM_EventSetToWaitAnyWake(benchmark::State& state) {
  const bool wakeRecords = state.range(0) != 0;
  BenchContext g{0x7700'2000};
  Event* go = CreateKernelObject<Event>(false, false);
  Event* back = CreateKernelObject<Event>(false, false);
  Event* stop = CreateKernelObject<Event>(true, false);
  std::thread echo([&] {
    BenchContext e{0x7700'3000};
    WaitAnyEntry entries[2] = {{stop, nullptr, 0, KernelHandleOf(stop)},
                               {go, nullptr, 1, KernelHandleOf(go)}};
    std::atomic<int> reports{0};
    while (WaitAnyPoll(entries, kWaitInfinite, false, wakeRecords, reports) == 1) back->Set();
  });
  for (auto _ : state) {
    go->Set();
    back->Wait(kWaitInfinite);
  }
  stop->Set();
  echo.join();
  for (Event* e : {go, back, stop}) DestroyKernelObject(KernelHandleOf(e));
  state.SetLabel(wakeRecords ? "wake records" : "1 ms polling");
}
BENCHMARK(BM_EventSetToWaitAnyWake)->Arg(1)->Arg(0)->UseRealTime();
}  // namespace
