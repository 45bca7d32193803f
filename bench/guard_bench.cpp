// The content guard's fold over 16 KiB (the default exact limit) and 4 MiB, in its three
// stages, against memcpy of the same bytes measured in the same iteration: `ratio` is memcpy
// time over fold time (above 1: the fold is faster than copying what it guards). Also the
// cross-frame stream store's hit for an unchanged 2 KiB stream (its one hash) against
// CopySwapped of the same stream (the copy the hit avoids), measured in the same iteration:
// `ratio` there is hit time over copy time (at or below 1: the store pays).
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/guard.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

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

// One frame per iteration: the frame's location table starts empty, so the stream goes
// through the store, which finds it unchanged.
void BM_UploadStreamStoreHit(benchmark::State& state) {
  constexpr uint32_t kAt = 0x100;
  constexpr size_t kBytes = 2048;
  static std::vector<uint8_t> store(1 << 20), guest(kAt + kBytes + 64);
  for (size_t i = 0; i < kBytes; ++i) guest[kAt + i] = uint8_t(i * 29 + 3);
  Renderer* saved = R;
  Renderer r;
  R = &r;
  r.persistStreams = true;
  r.streamStore.buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x570E));
  r.streamStore.mapped = store.data();
  r.streamStore.size = store.size();
  r.framesInFlight = 2;
  DrawPath_StoreEmptied();
  std::vector<uint8_t> dst(kBytes);
  double hitS = 0, copyS = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    ++r.frameNo;
    r.guardByteBudget = 4194304;
    DrawPath_ClearStreamTable();
    const auto t0 = std::chrono::steady_clock::now();
    sink += UploadStream(guest.data(), kAt, kBytes, 2, 0).offset;
    const auto t1 = std::chrono::steady_clock::now();
    CopySwapped(dst.data(), guest.data() + kAt, kBytes, 2);
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    hitS += Seconds(t1 - t0);
    copyS += Seconds(t2 - t1);
  }
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(dst.data());
  state.counters["ratio"] = copyS > 0 ? hitS / copyS : 0;
  state.counters["hit_ns"] = double(hitS) * 1e9 / double(state.iterations());
  state.counters["copy_ns"] = double(copyS) * 1e9 / double(state.iterations());
  DrawPath_StoreEmptied();
  R = saved;
}
BENCHMARK(BM_UploadStreamStoreHit);
}  // namespace
