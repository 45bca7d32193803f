// The overlay's per-frame cost with nothing to show, and a translated lookup.
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "overlay/i18n.h"
#include "overlay/overlay_internal.h"
#include "tests/support/overlay_fake_client.h"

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

}  // namespace
