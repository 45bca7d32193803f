// The renderer's counters against a bare relaxed atomic add (the cost they promise), and
// pooled against dedicated image memory on SwiftShader. Ratios are read against the
// baselines of the same run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
std::atomic<uint64_t> g_bare{0};

void BareRelaxedAdd(benchmark::State& state) {
  for (auto _ : state) g_bare.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BareRelaxedAdd)->Threads(1)->Threads(8)->UseRealTime();

void CachedCounter(benchmark::State& state) {
  for (auto _ : state) TG_COUNT("bench: cached site");
}
BENCHMARK(CachedCounter)->Threads(1)->Threads(8)->UseRealTime();

void CountByName(benchmark::State& state) {
  for (auto _ : state) Count("bench: counted by name");
}
BENCHMARK(CountByName)->Threads(1)->Threads(8)->UseRealTime();

// Brings the renderer up once on SwiftShader with small buffers.
bool Renderer() {
  static const bool up = [] {
    std::string icd;
    if (FILE* p = popen("dpkg -L chromium-common 2>/dev/null", "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find("/vk_swiftshader_icd.json") != std::string::npos)
          icd = s.substr(0, s.find_last_not_of("\r\n") + 1);
      }
      pclose(p);
    }
    setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
    setenv("TG_VKDRAW", "1", 1);
    setenv("TG_VK_ARENA_MB", "16", 1);
    setenv("TG_VK_PERSIST_MB", "64", 1);
    setenv("TG_VK_NO_STORE_MIRROR", "1", 1);
    setenv("TG_VK_MSAA", "0", 1);
    return VkRenderer_Init();
  }();
  return up;
}

void CreateAndDestroyImage(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  const bool pooled = state.range(0) != 0;
  for (auto _ : state) {
    Image img;
    if (!CreateImage(img, 256, 256, VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 1, VkComponentMapping{}, 1,
                     pooled, VK_SAMPLE_COUNT_1_BIT)) {
      state.SkipWithError("CreateImage failed");
      return;
    }
    DestroyImage(img);
  }
}
// Arg 0: dedicated (the baseline); arg 1: pooled.
BENCHMARK(CreateAndDestroyImage)->Arg(0)->Arg(1);
}  // namespace
