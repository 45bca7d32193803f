// The CPU half of a texture upload on 1024 x 1024 textures in guest memory, against memcpy of
// the same byte count in the same run: RGBA8 and BC1 tiled under endian mode 2, and RGBA8
// linear. Each decode benchmark also times a memcpy of its decoded bytes between its
// iterations and reports both rates and `ratio` = memcpy time over decode time.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/gpu/cache/texture_decode.h"
#include "tests/support/xenos_tiling.h"

namespace {
constexpr uint64_t kWindowBytes = 64ull << 20;

struct Case {
  uint32_t format, bpb, block;
  bool tiled;
};

std::vector<uint8_t>& Window() {
  static std::vector<uint8_t> w(kWindowBytes);
  return w;
}

xenos::TextureFetch Prepare(const Case& c) {
  const uint32_t blocks = 1024 / c.block;
  std::vector<uint8_t> dense(uint64_t(blocks) * blocks * c.bpb);
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = uint8_t(i * 131 + 7);
  GuestTexture t;
  t.wb = t.hb = blocks;
  t.bpb = c.bpb;
  t.tiled = c.tiled;
  t.endian = 2;
  WriteGuestTexture(Window().data(), t, dense.data());
  FetchSpec s;
  s.format = c.format;
  s.width = s.height = 1024;
  s.tiled = c.tiled;
  s.endian = 2;
  const auto words = FetchWords(s);
  return xenos::DecodeTextureFetchWords(words.data());
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Decode(benchmark::State& state, Case c) {
  const xenos::TextureFetch f = Prepare(c);
  TexDecodeOptions o;
  o.maxBytes = 64ull << 20;
  TexDecoded out;
  std::vector<uint8_t> copy(uint64_t(1024 / c.block) * (1024 / c.block) * c.bpb);
  double decodeS = 0, copyS = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    DecodeTexture(Window().data(), kWindowBytes, f, false, false, o, out);
    benchmark::DoNotOptimize(out.data.data());
    const auto t1 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), Window().data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    decodeS += Seconds(t1 - t0);
    copyS += Seconds(t2 - t1);
  }
  const double mb = double(copy.size()) * double(state.iterations()) / 1e6;
  state.counters["decode_MBps"] = mb / decodeS;
  state.counters["memcpy_MBps"] = mb / copyS;
  state.counters["ratio"] = copyS / decodeS;
  state.SetBytesProcessed(int64_t(copy.size()) * int64_t(state.iterations()));
}

void BM_Rgba8TiledEndian2(benchmark::State& state) { Decode(state, {6, 4, 1, true}); }
void BM_Bc1TiledEndian2(benchmark::State& state) { Decode(state, {18, 8, 4, true}); }
void BM_Rgba8LinearEndian2(benchmark::State& state) { Decode(state, {6, 4, 1, false}); }

// The baseline by itself: a memcpy of the 4 MiB an RGBA8 texture decodes to.
void BM_Memcpy4MiB(benchmark::State& state) {
  std::vector<uint8_t> from(4 << 20, 1), to(4 << 20);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(to.size()) * int64_t(state.iterations()));
}
}  // namespace

BENCHMARK(BM_Memcpy4MiB);
BENCHMARK(BM_Rgba8TiledEndian2);
BENCHMARK(BM_Bc1TiledEndian2);
BENCHMARK(BM_Rgba8LinearEndian2);
