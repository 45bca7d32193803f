// The renderer's counters against a bare relaxed atomic add (the cost they promise), and
// pooled against dedicated image memory on SwiftShader, a resolve into an existing
// snapshot against the bare copy command it records, and the draw-order gate's hash
// against a plain read of the frame's keys. Ratios are read against the
// baselines of the same run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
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
    setenv("TG_VK_GAMMA_RAMP", "1", 1);  // inert until a table is written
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

// A 64 x 32 copy into an existing snapshot; the frame is submitted every 512 copies
// outside the timed region so that the command buffer stays small.
std::vector<uint32_t>& ResolveRegs() {
  static std::vector<uint32_t> regs = [] {
    std::vector<uint32_t> r(0x2400, 0);
    r[kRegCopyDestBase] = 0x00200000;
    r[kRegCopyDestPitch] = (32u << 16) | 64;
    r[kRegWindowScissorBR] = (32u << 16) | 64;
    return r;
  }();
  return regs;
}

void Resubmit(benchmark::State& state, int64_t& n) {
  if (++n % 512 != 0) return;
  state.PauseTiming();
  DoSwapImpl(0);
  BeginFrame();
  state.ResumeTiming();
}

void ResolveIntoExistingSnapshot(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  uint8_t guest[16] = {};
  DoResolve(guest, ResolveRegs().data());
  int64_t n = 0;
  for (auto _ : state) {
    DoResolve(guest, ResolveRegs().data());
    Resubmit(state, n);
  }
  DoSwapImpl(0);
}
BENCHMARK(ResolveIntoExistingSnapshot);

// The baseline: the one copy command such a resolve records.
void BareCopyCommand(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  uint8_t guest[16] = {};
  DoResolve(guest, ResolveRegs().data());
  Snapshot* s = FindSnapshot(0x00200000);
  if (!s) {
    state.SkipWithError("no snapshot");
    return;
  }
  BeginFrame();
  Barrier(R->cmd, R->edramColor, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  Barrier(R->cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkImageCopy c{};
  c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.extent = {64, 32, 1};
  int64_t n = 0;
  for (auto _ : state) {
    vkCmdCopyImage(R->cmd, R->edramColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   s->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    if (++n % 512 == 0) {
      state.PauseTiming();
      Barrier(R->cmd, s->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
      DoSwapImpl(0);
      BeginFrame();
      Barrier(R->cmd, R->edramColor, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
      Barrier(R->cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
      state.ResumeTiming();
    }
  }
  Barrier(R->cmd, s->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  DoSwapImpl(0);
}
BENCHMARK(BareCopyCommand);

// One frame's draw keys.
const std::vector<uint64_t>& FrameKeys() {
  static const std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> k(9300);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t& v : k) v = (x = x * 6364136223846793005ull + 1442695040888963407ull);
    return k;
  }();
  return keys;
}

void OrderGateHash(benchmark::State& state) {
  const auto& keys = FrameKeys();
  for (auto _ : state) benchmark::DoNotOptimize(OrderHash(keys.data(), keys.size()));
}
BENCHMARK(OrderGateHash);

// The baseline: a plain read of the same keys.
void PlainKeyRead(benchmark::State& state) {
  const auto& keys = FrameKeys();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys) sum += k;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(PlainKeyRead);
}  // namespace

namespace {
// The host composite of a 600 x 400 debug panel over last frame's pixels.
struct PanelBytes {
  std::vector<uint8_t> panel, under, out;
  PanelBytes() : panel(600 * 400 * 4), under(600 * 400 * 4), out(600 * 400 * 4) {
    for (size_t i = 0; i < panel.size(); ++i) {
      panel[i] = uint8_t(i * 7);
      under[i] = uint8_t(i * 13);
    }
  }
};

void PanelComposite(benchmark::State& state) {
  static PanelBytes b;
  for (auto _ : state) {
    CompositePanel(b.panel.data(), b.under.data(), b.out.data(), 600 * 400);
    benchmark::DoNotOptimize(b.out.data());
  }
}
BENCHMARK(PanelComposite);

// The baseline: a copy of the panel's bytes.
void PanelMemcpy(benchmark::State& state) {
  static PanelBytes b;
  for (auto _ : state) {
    std::memcpy(b.out.data(), b.panel.data(), b.panel.size());
    benchmark::DoNotOptimize(b.out.data());
  }
}
BENCHMARK(PanelMemcpy);

// The read-back present's staging copy out of a slot's mapped readback memory, against
// reading the mapping directly (a summing pass over a 1280 x 720 frame either way).
void ReadbackThroughStaging(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  const auto* mapped = static_cast<const uint8_t*>(R->slots[0].presentReadback.mapped);
  const size_t bytes = size_t(1280) * 720 * 4;
  std::vector<uint8_t> staging(bytes);
  for (auto _ : state) {
    std::memcpy(staging.data(), mapped, bytes);
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes; i += 64) sum += staging[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(ReadbackThroughStaging);

void ReadbackDirect(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  const auto* mapped = static_cast<const uint8_t*>(R->slots[0].presentReadback.mapped);
  const size_t bytes = size_t(1280) * 720 * 4;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes; i += 64) sum += mapped[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(ReadbackDirect);

// A whole presented frame (a clear-only resolve, the present's copy, the read-back and its
// fence) without a gamma table, against the same frame through the gamma-ramp pass. The
// table stays once written, so the baseline runs first and refuses to run after it.
void PresentOneFrame() {
  static std::vector<uint32_t> regs = [] {
    std::vector<uint32_t> r(0x2400, 0);
    r[kRegCopyControl] = 1u << 8;
    r[kRegColorClear] = 0xFF204060;
    return r;
  }();
  uint8_t guest[16] = {};
  DoResolve(guest, regs.data());
  DoSwapImpl(0);
}

void PresentFrameWithoutGammaRamp(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  uint32_t table[256];
  if (Pm4_GammaRampSnapshot(table) != 0) {
    state.SkipWithError("a gamma table is already loaded: run the baseline first");
    return;
  }
  PresentOneFrame();
  for (auto _ : state) PresentOneFrame();
}
BENCHMARK(PresentFrameWithoutGammaRamp)->UseRealTime();

void PresentFrameThroughGammaRamp(benchmark::State& state) {
  if (!Renderer()) {
    state.SkipWithError("no renderer on SwiftShader");
    return;
  }
  WriteRegister(nullptr, 0x1927, 7);
  for (uint32_t j = 0; j < 256; ++j) {
    WriteRegister(nullptr, 0x1922, j);
    WriteRegister(nullptr, 0x1925, (1023u << 20) | ((j * 1023 / 255) << 10) | (255 - j));
  }
  PresentOneFrame();  // the pass's one-time build stays out of the timing
  const uint64_t before = gammaramp::Applied();
  for (auto _ : state) PresentOneFrame();
  if (gammaramp::Applied() == before) state.SkipWithError("the gamma pass did not run");
}
BENCHMARK(PresentFrameThroughGammaRamp)->UseRealTime();
}  // namespace

namespace {
// A 1280 x 720 picture with some structure, for the picture instruments.
struct Frame720 {
  std::vector<uint8_t> px, copy;
  Frame720() : px(1280 * 720 * 4), copy(px.size()) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i / 4096) * 37 + i % 3);
  }
};

// The frame statistics over the picture (coverage, luma, distinct colours, hash).
void FrameStatistics(benchmark::State& state) {
  static Frame720 f;
  picture::ColourSet colours;
  for (auto _ : state)
    benchmark::DoNotOptimize(picture::Measure(f.px.data(), f.px.size(), colours));
}
BENCHMARK(FrameStatistics);

// The statistics' floor: their FNV-1a 64 alone, one multiply a pixel, each waiting on the last.
void FrameHashAlone(benchmark::State& state) {
  static Frame720 f;
  for (auto _ : state) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < f.px.size(); i += 4)
      hash = (hash ^ (uint32_t(f.px[i]) << 16 | uint32_t(f.px[i + 1]) << 8 | f.px[i + 2])) *
             0x100000001B3ull;
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(FrameHashAlone);

// The same over a smooth picture with a little noise in every channel, as lit scenes look:
// hundreds of thousands of colours, new and seen ones mixed (context for the set's probes).
void FrameStatisticsNoisy(benchmark::State& state) {
  static const std::vector<uint8_t> px = [] {
    std::vector<uint8_t> p(1280 * 720 * 4);
    uint32_t seed = 64;
    auto noise = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 7; };
    for (uint32_t y = 0; y < 720; ++y)
      for (uint32_t x = 0; x < 1280; ++x) {
        uint8_t* q = &p[4 * (y * 1280 + x)];
        q[0] = uint8_t(x * 200 / 1279 + noise());
        q[1] = uint8_t(y * 200 / 719 + noise());
        q[2] = uint8_t(((x / 3 + y / 2) & 127) + noise());
        q[3] = 0xFF;
      }
    return p;
  }();
  picture::ColourSet colours;
  for (auto _ : state) benchmark::DoNotOptimize(picture::Measure(px.data(), px.size(), colours));
}
BENCHMARK(FrameStatisticsNoisy);

// The baseline: a copy of the picture's bytes.
void FrameMemcpy(benchmark::State& state) {
  static Frame720 f;
  for (auto _ : state) {
    std::memcpy(f.copy.data(), f.px.data(), f.px.size());
    benchmark::DoNotOptimize(f.copy.data());
  }
}
BENCHMARK(FrameMemcpy);

// A folder of this run's own for the written frames (two runs at once never share one),
// removed at exit.
const std::string& FrameFolder() {
  static const struct Folder {
    std::string path;
    Folder() {
      const char* tmp = std::getenv("TMPDIR");
      path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tg_bench_frame_XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Folder() { ::rmdir(path.c_str()); }
  } folder;
  return folder.path;
}

// The PPM writer against a raw write of the same number of bytes into the same folder.
void PpmWrite(benchmark::State& state) {
  static Frame720 f;
  const std::string path = FrameFolder() + "/frame.ppm";
  for (auto _ : state) benchmark::DoNotOptimize(picture::WritePpm(path, f.px.data(), 1280, 720));
  std::remove(path.c_str());
}
BENCHMARK(PpmWrite);

void RawWrite(benchmark::State& state) {
  static Frame720 f;
  const std::string path = FrameFolder() + "/frame.raw";
  for (auto _ : state) {
    FILE* out = std::fopen(path.c_str(), "wb");
    benchmark::DoNotOptimize(std::fwrite(f.px.data(), 1, 1280 * 720 * 3, out));
    std::fclose(out);
  }
  std::remove(path.c_str());
}
BENCHMARK(RawWrite);

// A disarmed census per draw: one cached flag test (TG_VK_FOV_CENSUS is not set here).
__attribute__((noinline)) void EmptyCensusCall(const uint32_t* c, uint32_t depth) {
  benchmark::DoNotOptimize(c);
  benchmark::DoNotOptimize(depth);
}
uint32_t g_constants[16] = {};

void DisarmedCensusCall(benchmark::State& state) {
  if (std::getenv("TG_VK_FOV_CENSUS")) state.SkipWithError("TG_VK_FOV_CENSUS is set");
  for (auto _ : state) {
    FovCensus(g_constants, 6);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(DisarmedCensusCall);

void EmptyCall(benchmark::State& state) {
  for (auto _ : state) {
    EmptyCensusCall(g_constants, 6);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(EmptyCall);
}  // namespace
