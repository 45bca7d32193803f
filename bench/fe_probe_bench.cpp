// The frontend probe on the title's hot paths: the string-hash override on a name it has
// already interned against the bare hash body, and the widget sample on a meter under a
// 32-deep chain whose parent has 512 children against a plain walk of the same nodes.
#include <chrono>
#include <cstring>

#include <benchmark/benchmark.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/hooks/fe_probe_internal.h"

namespace {
constexpr uint32_t kName = 0x40000000;
constexpr uint32_t kTree = 0x40010000;
constexpr uint32_t kStride = 0x400;
constexpr char kText[] = "HudHealthMeterFrame";

uint8_t* Base() {
  static uint8_t* base = [] {
    g_memory.Init();
    std::memcpy(g_memory.base + kName, kText, sizeof kText);
    return g_memory.base;
  }();
  return base;
}

void Put32(uint8_t* base, uint32_t at, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(base + at, &v, 4);
}
uint32_t Get32(const uint8_t* base, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, base + at, 4);
  return __builtin_bswap32(v);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename F>
double Time(int rounds, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return Seconds(std::chrono::steady_clock::now() - t0);
}

// The override and the bare body, alternated in blocks; `ratio` = override over bare.
void BM_HashOverrideAgainstBare(benchmark::State& state) {
  uint8_t* base = Base();
  PPCContext ctx{};
  auto call = [&](PPCFunc* fn) {
    ctx.r3.u64 = kName;
    ctx.r4.u64 = sizeof kText - 1;
    fn(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  };
  call(sub_827815D0);  // interned from here on
  double over = 0, bare = 0;
  for (auto _ : state) {
    over += Time(4096, [&] { call(sub_827815D0); });
    bare += Time(4096, [&] { call(__imp__sub_827815D0); });
  }
  state.counters["ratio"] = over / bare;
  state.counters["override_ns"] = over * 1e9 / (4096.0 * double(state.iterations()));
  state.counters["bare_ns"] = bare * 1e9 / (4096.0 * double(state.iterations()));
}
BENCHMARK(BM_HashOverrideAgainstBare);

struct Tree {
  uint32_t meter = 0, parent = 0;
};

// A chain of 32 text widgets (each passing its gates), the last with 512 children; the
// sampled meter is its last child.
Tree BuildTree(uint8_t* base) {
  Tree t;
  uint32_t at = kTree, parent = 0;
  auto widget = [&](uint32_t vtable, uint32_t up) {
    const uint32_t w = at;
    at += kStride;
    std::memset(base + w, 0, kStride);
    Put32(base, w, vtable);
    Put32(base, w + 4, w);
    Put32(base, w + 0x10, 0x00800000);
    const float one = 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &one, 4);
    Put32(base, w + 0x6C, bits);
    Put32(base, w + 0xB0, up);
    return w;
  };
  for (int i = 0; i < 32; ++i) parent = widget(feprobe::kClassVtables[2], parent);
  uint32_t prev = 0;
  for (int i = 0; i < 512; ++i) {
    const uint32_t w =
        widget(i == 511 ? feprobe::kClassVtables[0] : feprobe::kClassVtables[1], parent);
    Put32(base, prev == 0 ? parent + 8 : prev + 0xC, w);
    prev = w;
  }
  t.meter = prev;
  t.parent = parent;
  return t;
}

// The same nodes read plainly: the parent's children for the widget, then the ancestors'
// gate and alpha.
uint32_t PlainWalk(const uint8_t* base, uint32_t w) {
  uint32_t seen = 0;
  const uint32_t parent = Get32(base, w + 0xB0);
  for (uint32_t c = Get32(base, parent + 8), i = 0; i < 512 && c > 0xFFF;
       c = Get32(base, c + 0xC), ++i)
    seen += c == w;
  for (uint32_t a = parent, i = 0; i < 32 && a > 0xFFF; a = Get32(base, a + 0xB0), ++i)
    seen += (Get32(base, a + 0x10) >> 23) + Get32(base, a + 0x6C);
  return seen;
}

void BM_FlagSampleAgainstPlainWalk(benchmark::State& state) {
  uint8_t* base = Base();
  const Tree t = BuildTree(base);
  double sample = 0, plain = 0;
  for (auto _ : state) {
    sample += Time(256, [&] { feprobe::FlagSample(base, t.meter); });
    plain += Time(256, [&] { benchmark::DoNotOptimize(PlainWalk(base, t.meter)); });
  }
  state.counters["ratio"] = sample / plain;
  state.counters["sample_ns"] = sample * 1e9 / (256.0 * double(state.iterations()));
  state.counters["plain_ns"] = plain * 1e9 / (256.0 * double(state.iterations()));
}
BENCHMARK(BM_FlagSampleAgainstPlainWalk);
}  // namespace
