// The device-follow scan's finders: the rarest-byte anchor against the first-byte anchor
// and libc's memmem on a mostly-zero haystack with a needle that starts with zeros, and
// the aligned pass over the physical arena's size against one memchr sweep of it.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/kernel/xam/kbm_internal.h"

namespace {
constexpr size_t kHay = size_t(256) << 20;
constexpr size_t kArena = size_t(512) << 20;

// Mostly zeros with a sprinkle of bytes, the needle once at the very end.
struct Haystack {
  std::vector<uint8_t> hay = std::vector<uint8_t>(kHay, 0);
  std::vector<uint8_t> needle = std::vector<uint8_t>(64, 0);
  Haystack() {
    std::mt19937 rng(3);
    for (size_t i = 0; i < kHay; i += 1 + rng() % 512) hay[i] = uint8_t(1 + rng() % 8);
    for (size_t i = 16; i < 64; ++i) needle[i] = uint8_t(rng());
    std::memcpy(hay.data() + kHay - 64, needle.data(), 64);
  }
};

const Haystack& Hay() {
  static const Haystack h;
  return h;
}

void BM_FindBytesRarest(benchmark::State& state) {
  const Haystack& h = Hay();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kbm::FindBytesAnchored(h.hay.data(), kHay, h.needle.data(), h.needle.size(), false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHay));
}
BENCHMARK(BM_FindBytesRarest)->Unit(benchmark::kMillisecond);

void BM_FindBytesFirstByte(benchmark::State& state) {
  const Haystack& h = Hay();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kbm::FindBytesAnchored(h.hay.data(), kHay, h.needle.data(), h.needle.size(), true));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHay));
}
BENCHMARK(BM_FindBytesFirstByte)->Unit(benchmark::kMillisecond);

void BM_Memmem(benchmark::State& state) {
  const Haystack& h = Hay();
  for (auto _ : state)
    benchmark::DoNotOptimize(memmem(h.hay.data(), kHay, h.needle.data(), h.needle.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHay));
}
BENCHMARK(BM_Memmem)->Unit(benchmark::kMillisecond);

// A zero arena (touched) and two glyphs that are nowhere in it.
struct Arena {
  std::vector<uint8_t> memory = std::vector<uint8_t>(kArena + 0x10000, 0);
  std::vector<kbm::SwapGlyph> glyphs;
  std::vector<size_t> block;
  Arena() {
    std::mt19937 rng(5);
    for (int i = 0; i < 2; ++i) {
      kbm::SwapGlyph g;
      g.pad.resize(2048);
      g.keyboard.resize(2048);
      for (auto& b : g.pad) b = uint8_t(rng());
      for (auto& b : g.keyboard) b = uint8_t(rng());
      block.push_back(kbm::DifferingBlock(g));
      glyphs.push_back(std::move(g));
    }
  }
};

Arena& TheArena() {
  static Arena a;
  return a;
}

void BM_AlignedPass512M(benchmark::State& state) {
  Arena& a = TheArena();
  for (auto _ : state) {
    size_t candidates = 0;
    benchmark::DoNotOptimize(kbm::AlignedPass(a.memory.data(), a.glyphs, a.block,
                                              {0x10000, uint32_t(0x10000 + kArena)}, candidates));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArena));
}
BENCHMARK(BM_AlignedPass512M)->Unit(benchmark::kMillisecond);

void BM_MemchrSweep512M(benchmark::State& state) {
  Arena& a = TheArena();
  for (auto _ : state)
    benchmark::DoNotOptimize(std::memchr(a.memory.data() + 0x10000, 0x7E, kArena));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArena));
}
BENCHMARK(BM_MemchrSweep512M)->Unit(benchmark::kMillisecond);
}  // namespace
