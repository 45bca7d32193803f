// The overlay's per-frame cost with nothing to show, a translated lookup, and the first
// drawn frame's font atlas.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "overlay/i18n.h"
#include "overlay/overlay_internal.h"
#include "tests/support/overlay_fake_client.h"
#include "tests/support/overlay_vk_rig.h"

namespace {

// A closed panel and no toasts: the frame drains its queues and records nothing.
void BM_ClosedFrameNoToasts(benchmark::State& state) {
  OverlayFakeClient port;
  qnet_overlay::InstallClientPort(&port);
  qnet::Client client;
  qnet_overlay::Overlay overlay;
  overlay.SetClient(&client, 0x1234);
  overlay.Frame(1280, 720);  // the first frame chooses the language and reads the settings
  for (auto _ : state) benchmark::DoNotOptimize(overlay.Frame(1280, 720));
  qnet_overlay::InstallClientPort(nullptr);
  qnet::i18n::Set(qnet::i18n::English);
}
BENCHMARK(BM_ClosedFrameNoToasts);

// Baseline: three empty queues each swapped out under its own mutex.
void BM_ThreeEmptyGuardedSwaps(benchmark::State& state) {
  std::mutex a, b, c;
  std::deque<int> qa, qb;
  std::vector<int> qc;
  for (auto _ : state) {
    {
      std::deque<int> out;
      std::lock_guard<std::mutex> lock(a);
      out.swap(qa);
      benchmark::DoNotOptimize(out);
    }
    {
      std::deque<int> out;
      std::lock_guard<std::mutex> lock(b);
      out.swap(qb);
      benchmark::DoNotOptimize(out);
    }
    {
      std::vector<int> out;
      std::lock_guard<std::mutex> lock(c);
      out.swap(qc);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_ThreeEmptyGuardedSwaps);

// An open panel copies each SDL event into its queue under a short lock; the render thread
// takes the queue every 256 events here, as a frame would.
void BM_QueueSdlEventOpen(benchmark::State& state) {
  qnet_overlay::Overlay overlay;
  qnet_overlay::Overlay::Impl& s = overlay.impl();
  s.open.store(true);
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  int n = 0;
  for (auto _ : state) {
    e.motion.x = n;
    benchmark::DoNotOptimize(overlay.QueueSdlEvent(e));
    if (++n == 256) {
      n = 0;
      std::vector<SDL_Event> out;
      std::lock_guard<std::mutex> lock(s.sdl_mutex);
      out.swap(s.sdl_events);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_QueueSdlEventOpen);

// Baseline: push_back of the same event under an uncontended std::mutex, taken the same way.
void BM_PushBackUnderMutex(benchmark::State& state) {
  std::mutex mutex;
  std::vector<SDL_Event> queue;
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  int n = 0;
  for (auto _ : state) {
    e.motion.x = n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(e);
    }
    benchmark::ClobberMemory();
    if (++n == 256) {
      n = 0;
      std::vector<SDL_Event> out;
      std::lock_guard<std::mutex> lock(mutex);
      out.swap(queue);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_PushBackUnderMutex);

void BM_TranslateFrench(benchmark::State& state) {
  qnet::i18n::Set(qnet::i18n::French);
  const char* key = "Invitation sent to ";
  for (auto _ : state) benchmark::DoNotOptimize(qnet::i18n::T(key));
  qnet::i18n::Set(qnet::i18n::English);
}
BENCHMARK(BM_TranslateFrench);

// Baseline: one lookup in a map of the same keys.
void BM_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::string_view, const char*> map;
  for (const auto& row : qnet::i18n::kRows) map.emplace(row.text[0], row.text[1]);
  const char* key = "Invitation sent to ";
  for (auto _ : state) benchmark::DoNotOptimize(map.find(key)->second);
}
BENCHMARK(BM_UnorderedMapLookup);

// The first drawn frame's set-up in a CJK language with the system's CJK font found: the
// context, the fonts, the atlas rasterised, expanded as the upload wants it and uploaded on
// SwiftShader (the device is made once, outside the timing; the teardown is not timed).
void BM_FirstFrameAtlas(benchmark::State& state, const char* language) {
  static overlay_vk::VkRig vk(overlay_vk::IcdFromEnvOrSwiftShader());
  if (!vk.error.empty()) {
    state.SkipWithError(vk.error.c_str());
    return;
  }
  setenv("QNET_LANGUAGE", language, 1);
  OverlayFakeClient port;
  qnet_overlay::InstallClientPort(&port);
  qnet::Client client;
  int width = 0, height = 0;
  double device_bytes = 0;
  for (auto _ : state) {
    qnet_overlay::Overlay overlay;
    overlay.SetClient(&client, 0x1234);
    qnet_overlay::Overlay::Impl& s = overlay.impl();
    s.init_client = &client;
    if (!s.Init(vk.Handles())) {
      state.SkipWithError("the overlay's Init failed");
      break;
    }
    state.PauseTiming();
    width = ImGui::GetIO().Fonts->TexWidth;
    height = ImGui::GetIO().Fonts->TexHeight;
    device_bytes = double(s.backend.font_image().memory_bytes);
    overlay.Shutdown();
    state.ResumeTiming();
  }
  state.counters["atlas_w"] = width;
  state.counters["atlas_h"] = height;
  state.counters["atlas_MiB"] = device_bytes / (1 << 20);
  qnet_overlay::InstallClientPort(nullptr);
  unsetenv("QNET_LANGUAGE");
  qnet::i18n::Set(qnet::i18n::English);
}
BENCHMARK_CAPTURE(BM_FirstFrameAtlas, korean, "ko")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstFrameAtlas, japanese, "ja")->Unit(benchmark::kMillisecond);

// Baseline: one memcpy of a 4096 x 4096 RGBA atlas's bytes (64 MiB), both buffers touched
// before the timing.
void BM_CopyRgbaAtlasBytes(benchmark::State& state) {
  const size_t bytes = size_t(4096) * 4096 * 4;
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CopyRgbaAtlasBytes)->Unit(benchmark::kMillisecond);

}  // namespace
