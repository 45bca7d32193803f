// The down-mix of one six-channel frame against a plain loop converting the same 1,536
// big-endian floats (goal: frames per second at least 0.8 of the plain loop's, "ratio" of
// BM_MixAgainstPlain, which alternates the two so a busy machine slows both alike), and a
// soak of the pump on a simulated clock: 60 minutes of open-loop pacing into a queue that a
// 48 kHz device drains, with the frames the queue limit drops.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/audio/render_driver.h"
#include "runtime/kernel/memory/heap.h"

namespace {

constexpr int kFramesPerRound = 4096;

const std::vector<be<float>>& Frame() {
  static const std::vector<be<float>> frame = [] {
    std::vector<be<float>> f(kRenderFrameSamples * kRenderFrameChannels);
    for (size_t i = 0; i < f.size(); ++i) f[i] = float(int(i % 97) - 48) / 40.0f;
    return f;
  }();
  return frame;
}

const uint8_t* FrameBytes() { return reinterpret_cast<const uint8_t*>(Frame().data()); }

// Not inlined, so it is called per frame like the mix it is the baseline of.
[[gnu::noinline]] void PlainConvert(const uint8_t* frame, float* out) {
  const auto* in = reinterpret_cast<const be<float>*>(frame);
  for (uint32_t i = 0; i < kRenderFrameSamples * kRenderFrameChannels; ++i) out[i] = in[i].get();
}

void BM_DownMix(benchmark::State& state) {
  float out[2 * kRenderFrameSamples];
  for (auto _ : state) {
    Audio_Out_MixFrame(FrameBytes(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DownMix);

void BM_PlainConvert(benchmark::State& state) {
  float out[kRenderFrameSamples * kRenderFrameChannels];
  for (auto _ : state) {
    PlainConvert(FrameBytes(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PlainConvert);

template <typename Body>
double Seconds(Body body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MixAgainstPlain(benchmark::State& state) {
  float mixed[2 * kRenderFrameSamples];
  float plain[kRenderFrameSamples * kRenderFrameChannels];
  double mix = 0, convert = 0;
  for (auto _ : state) {
    mix += Seconds([&] {
      for (int i = 0; i < kFramesPerRound; ++i) {
        Audio_Out_MixFrame(FrameBytes(), mixed);
        benchmark::DoNotOptimize(mixed);
        benchmark::ClobberMemory();
      }
    });
    convert += Seconds([&] {
      for (int i = 0; i < kFramesPerRound; ++i) {
        PlainConvert(FrameBytes(), plain);
        benchmark::DoNotOptimize(plain);
        benchmark::ClobberMemory();
      }
    });
  }
  state.counters["ratio"] = convert / mix;  // mixed frames per second over converted ones
}
BENCHMARK(BM_MixAgainstPlain)->Unit(benchmark::kMillisecond);

// --- the soak ---

constexpr uint32_t kSoakCallback = 0x829DC400;
constexpr double kDeviceHz = 48000.0;

struct SimClock final : AudioPumpClock {
  int64_t now = 0;
  int64_t NowNs() override { return now; }
  void SleepNs(int64_t ns) override { now += ns; }
};

SimClock* g_sim = nullptr;
double g_queued = 0;  // stereo frames
int64_t g_lastNs = 0;
uint64_t g_dropped = 0;
uint64_t g_firstDropNs = 0;

// The title's callback as the queue sees it: one frame, unless the queue is past its limit.
void SoakCallback(PPCContext&, uint8_t*) {
  g_queued = std::max(0.0, g_queued - kDeviceHz * double(g_sim->now - g_lastNs) / 1e9);
  g_lastNs = g_sim->now;
  if (g_queued * 8 > kAudioQueueLimitBytes) {
    if (g_dropped++ == 0) g_firstDropNs = uint64_t(g_sim->now);
    return;
  }
  g_queued += kRenderFrameSamples;
}

void BM_PumpSoak60SimulatedMinutes(benchmark::State& state) {
  if (g_memory.base == nullptr && (!g_memory.Init() || !g_heap.Init())) {
    state.SkipWithError("no guest memory");
    return;
  }
  g_memory.InsertFunction(kSoakCallback, SoakCallback);
  PPCContext ctx{};
  for (auto _ : state) {
    SimClock clock;
    g_sim = &clock;
    g_queued = 0;
    g_lastNs = 0;
    g_dropped = 0;
    g_firstDropNs = 0;
    g_clientCallback.store(kSoakCallback);
    AudioPump pump;
    pump.ctx = &ctx;
    AudioPump_Begin(pump, clock);
    while (clock.now < 60ll * 60 * 1'000'000'000) AudioPump_Period(pump, clock);
    g_clientCallback.store(0);
  }
  state.counters["frames_dropped"] = double(g_dropped);
  state.counters["first_drop_s"] = double(g_firstDropNs) / 1e9;
}
BENCHMARK(BM_PumpSoak60SimulatedMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
