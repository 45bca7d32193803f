// Encoder time on its slowest kind of record and decoder throughput.
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/host/package/xmem_codec_internal.h"

namespace {
// Random letters from a small alphabet: every 3-byte key has far more than 64 candidates in
// reach, each is compared, matches stay short, so the finder runs its full search at almost
// every position and the trees get many symbols. (Long equal runs are cheap: the 128-byte
// early stop ends them.)
std::vector<uint8_t> WorstRecord() {
  std::mt19937 rng(1);
  std::vector<uint8_t> in(OverlayGen::kLzxWindow);
  for (auto& b : in) b = uint8_t('a' + rng() % 16);
  return in;
}

std::vector<uint8_t> LayoutText() {
  std::string text;
  for (int i = 0; text.size() < OverlayGen::kLzxWindow; ++i)
    text += "<item id=\"" + std::to_string(i) + "\" tex=\"btn_" + std::to_string(i % 13) +
            "\" x=\"" + std::to_string(i * 37 % 1280) + "\"/>\n";
  text.resize(OverlayGen::kLzxWindow);
  return {text.begin(), text.end()};
}

void BM_EncodeWorstCase32K(benchmark::State& state) {
  const auto input = WorstRecord();
  for (auto _ : state) benchmark::DoNotOptimize(OverlayGen::LzxEncodeStream(input));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(BM_EncodeWorstCase32K)->Unit(benchmark::kMillisecond);

void BM_EncodeLayoutText32K(benchmark::State& state) {
  const auto input = LayoutText();
  for (auto _ : state) benchmark::DoNotOptimize(OverlayGen::LzxEncodeStream(input));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(BM_EncodeLayoutText32K)->Unit(benchmark::kMillisecond);

void BM_Decode32K(benchmark::State& state) {
  const auto input = LayoutText();
  const auto encoded = OverlayGen::LzxEncodeStream(input);
  for (auto _ : state) benchmark::DoNotOptimize(OverlayGen::LzxDecodeEntry(encoded, "bench"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
BENCHMARK(BM_Decode32K);
}  // namespace
