// The draw thread's cost per draw on SwiftShader, over the steady frame of the draw-many
// scene's 9,300 triangles (streams unchanged, memos warm): DoDraw recording directly, DoDraw
// capturing for the parallel recorder (the workers' recording is not on the draw thread),
// and the baseline, a bare loop that records the same draws' commands into a command buffer
// of the same device with no draw path, after the same register writes. The frames are
// recorded but never submitted. Read DoDraw / bare and captured / bare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include "generated/standin_draw_scene.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/par_record.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/guest_memory.h"
#include "tests/support/vulkan_env.h"
#include "tools/ucode_writer/standin_draw_shaders.h"

namespace {
// The renderer reads its switches while the program starts, before any benchmark runs: the
// benchmark sets them and starts itself again once. Pipelines are built at the draw and the
// shaders come from the draw tests' cache, so every draw of the frame is recorded.
const bool g_switchesSet = [] {
  if (std::getenv("TG_DRAW_RECORD_BENCH_CHILD")) return true;
  const std::map<std::string, std::string> env = {{"TG_DRAW_RECORD_BENCH_CHILD", "1"},
                                                  {"VK_ICD_FILENAMES", SwiftShaderIcd()},
                                                  {"TG_VKDRAW", "1"},
                                                  {"TG_VK_SYNC_PIPELINE", "1"},
                                                  {"TG_VK_NO_SHADER_JIT", "1"},
                                                  {"TG_SHADER_SPV", TG_DRAW_SPV},
                                                  {"TG_VK_GUARD_WORKERS", "4"},
                                                  {"TG_VK_ARENA_MB", "256"},
                                                  {"TG_VK_PERSIST_MB", "64"},
                                                  {"TG_VK_NO_STORE_MIRROR", "1"},
                                                  {"TG_VK_MSAA", "0"},
                                                  {"TG_VK_NO_SUBMIT", "1"},
                                                  {"TG_VK_RES", "1280x720"}};
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("draw_record_bench: cannot start itself again");
  return false;
}();
constexpr uint32_t kShapes = 0x00100000;
// Timed frames of each draw-path loop: the frames are recorded but never submitted (the
// device would take seconds to draw each), so each costs only the draw thread's time.
constexpr int kTimedFrames = 200;  // physical: the triangle, then its colours

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
void Put(uint8_t* base, uint32_t physical, uint32_t v) {
  const uint32_t be = __builtin_bswap32(v);
  std::memcpy(base + 0xA0000000ull + physical, &be, 4);
}

// ns per draw of each loop, for the ratios read at the end of the run: the fastest frame's
// (a frame slowed by another process's burst moves neither side) and the median frame's, in
// wall time and in the draw thread's own CPU time (which a preempted frame does not inflate:
// on a loaded machine only these agree from run to run).
struct PerDraw {
  double fastest = 0, median = 0;
};
PerDraw g_bare, g_direct, g_captured;
PerDraw g_bareCpu, g_directCpu, g_capturedCpu;

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

PerDraw FromFrames(std::vector<double> frameSeconds) {
  PerDraw p;
  if (frameSeconds.empty()) return p;
  std::sort(frameSeconds.begin(), frameSeconds.end());
  const size_t n = frameSeconds.size();
  const double mid =
      n % 2 ? frameSeconds[n / 2] : (frameSeconds[n / 2 - 1] + frameSeconds[n / 2]) / 2;
  p.fastest = frameSeconds[0] * 1e9 / double(drawmany::kTriangles);
  p.median = mid * 1e9 / double(drawmany::kTriangles);
  return p;
}

struct Frame {
  uint8_t* base = nullptr;
  // The command processor's own register file: the writes move its constant versions as
  // a walked packet's would, so the memos see each draw's new constants.
  const uint32_t* regs = Pm4_Registers();
  Pm4Draw draw;
  Pm4ShaderBinding vs, wide, ps;
  bool ok = false;
};

Frame& Setup() {
  static Frame f = [] {
    Frame s;
    s.base = EnsureTestGuestMemory();
    if (!VkRenderer_Init()) return s;
    const std::vector<uint8_t> vs = ucode::DrawSceneVs(), ps = ucode::DrawScenePs();
    const std::vector<uint8_t> wide = ucode::DrawManyWideVs();
    s.vs = {0, uint32_t(vs.size() / 4), Pm4_Fnv1a64(vs.data(), vs.size())};
    s.wide = {0, uint32_t(wide.size() / 4), Pm4_Fnv1a64(wide.data(), wide.size())};
    s.ps = {0, uint32_t(ps.size() / 4), Pm4_Fnv1a64(ps.data(), ps.size())};
    for (uint32_t v = 0; v < 3; ++v) {
      Put(s.base, kShapes + 12 * v, Bits(drawmany::kTriangle[v][0]));
      Put(s.base, kShapes + 12 * v + 4, Bits(drawmany::kTriangle[v][1]));
      Put(s.base, kShapes + 12 * v + 8, 0);
      Put(s.base, kShapes + 0x100 + 4 * v, 0xFFFFFFFFu);
    }
    uint8_t* b = s.base;
    WriteRegister(b, 0x2000, drawscene::kWidth);
    WriteRegister(b, 0x2082, (drawscene::kHeight << 16) | drawscene::kWidth);
    WriteRegister(b, 0x2104, 0xF);
    WriteRegister(b, 0x2201, 0x00010001);
    WriteRegister(b, 0x2206, 0xF);
    WriteRegister(b, 0x2208, 4);
    for (uint32_t i = 0; i < 4; ++i) WriteRegister(b, 0x210F + i, Bits(drawscene::kViewport[i]));
    WriteRegister(b, 0x2308, 256);
    for (uint32_t i = 0; i < 16; ++i) WriteRegister(b, 0x4000 + i, Bits(drawscene::kProjection[i]));
    const uint32_t slot = 0x4800 + 2 * drawscene::kColourFetch;
    WriteRegister(b, slot, (kShapes + 0x100) | 3);
    WriteRegister(b, slot + 1, 3 * 4 | drawscene::kStreamEndian);
    WriteRegister(b, slot + 2, kShapes | 3);
    WriteRegister(b, slot + 3, 3 * 12 | drawscene::kStreamEndian);
    // The wide shader's extra streams, all the white colours.
    for (uint32_t k = 0; k < drawmany::kWideStreams - 2; ++k) {
      WriteRegister(b, 0x4800 + 2 * (drawmany::kWideFetchFirst + k), (kShapes + 0x100) | 3);
      WriteRegister(b, 0x4801 + 2 * (drawmany::kWideFetchFirst + k),
                    3 * 4 | drawscene::kStreamEndian);
    }
    s.draw.prim = drawscene::kTriangleList;
    s.draw.indexCount = 3;
    s.ok = true;
    return s;
  }();
  return f;
}

void Place(Frame& f, uint32_t i) {
  const float x = float(i % drawmany::kTriangleColumns * drawmany::kTriangleCellWidth);
  const float y = float(i / drawmany::kTriangleColumns * drawmany::kTriangleCellHeight);
  WriteRegister(f.base, 0x4003, Bits(-1.0f + x / 640.0f));
  WriteRegister(f.base, 0x4007, Bits(1.0f - y / 360.0f));
  const uint32_t c = drawmany::Colour(i, 7);
  WriteRegister(f.base, 0x4400, Bits(float(c & 0xFF) / 255.0f));
  WriteRegister(f.base, 0x4401, Bits(float((c >> 8) & 0xFF) / 255.0f));
  WriteRegister(f.base, 0x4402, Bits(float((c >> 16) & 0xFF) / 255.0f));
  WriteRegister(f.base, 0x4403, Bits(1.0f));
}

// Passes 2 and 4 of the frame draw with the wide vertex shader, as the scene's do.
bool Wide(uint32_t i) {
  return drawmany::WidePass(i / (drawmany::kTriangles / drawmany::kTrianglePasses));
}

// One frame's timing on the draw thread: wall and the thread's own CPU seconds.
struct FrameTime {
  double wall = 0, cpu = 0;
  uint64_t draws = 0;  // draws the frame recorded or captured
};

// One frame of DoDraw through the draw path, timed on the draw thread; the swap is not.
FrameTime DrawOneFrame(Frame& f) {
  const double c0 = ThreadSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < drawmany::kTriangles; ++i) {
    Place(f, i);
    DoDraw(f.base, f.draw, f.regs, Wide(i) ? &f.wide : &f.vs, &f.ps);
  }
  // The pass's end is the draw thread's too (with recording on, it records the tail).
  EndRendering();
  const auto t1 = std::chrono::steady_clock::now();
  FrameTime t{std::chrono::duration<double>(t1 - t0).count(), ThreadSeconds() - c0, R->frameDraws};
  // The swap ends the frame (recorded, never submitted); it is not timed.
  DoSwapImpl(0);
  vkDeviceWaitIdle(R->device);
  return t;
}

// The first frame fills the store, the memos and the pipeline cache; the recorder's chunk
// lists are per frame slot, and a slot's first frame allocates them: the frames after one
// round of the slots are the steady ones.
void WarmFrames(Frame& f) {
  for (uint32_t warm = 0; warm < kParRecFrameSlots; ++warm) DrawOneFrame(f);
}

void DrawFrames(benchmark::State& state, bool parallel) {
  Frame& f = Setup();
  if (!f.ok) {
    state.SkipWithError("the renderer did not come up on SwiftShader");
    return;
  }
  // The first swap creates the guard pool the hand-off needs; warm frames fill the memos.
  const bool wasParallel = R->parallelRecord;
  R->parallelRecord = parallel && wasParallel;
  if (parallel && !wasParallel) {
    state.SkipWithError("parallel recording is off in this process");
    return;
  }
  WarmFrames(f);
  uint64_t draws = 0, captured = 0;
  std::vector<double> frames, cpuFrames;
  for (auto _ : state) {
    const uint64_t capturesBefore = ParRec_Stats().captures;
    const FrameTime t = DrawOneFrame(f);
    draws += t.draws;
    captured += ParRec_Stats().captures - capturesBefore;
    state.SetIterationTime(t.wall);
    frames.push_back(t.wall);
    cpuFrames.push_back(t.cpu);
  }
  R->parallelRecord = wasParallel;
  (parallel ? g_captured : g_direct) = FromFrames(frames);
  (parallel ? g_capturedCpu : g_directCpu) = FromFrames(cpuFrames);
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(drawmany::kTriangles) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // What the loop measured: draws recorded (or captured) per frame.
  state.counters["draws"] = double(draws) / double(state.iterations());
  state.counters["captured"] = double(captured) / double(state.iterations());
}

void DoDrawDirect(benchmark::State& state) { DrawFrames(state, false); }
void DoDrawCaptured(benchmark::State& state) { DrawFrames(state, true); }

// The same draws' commands with no draw path: the pipeline bound when it changes (at the
// passes' edges), push constants, the draw's vertex bindings (two, or the wide shader's nine)
// and the draw; and the register writes that place each draw, as the DoDraw loop pays them.
struct Bare {
  VkPipeline pipelines[2] = {};
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkBuffer buffers[drawmany::kWideStreams] = {};
  VkDeviceSize offsets[drawmany::kWideStreams] = {};
  const char* error = nullptr;
};

// The two pipelines the draw path built, narrow and wide, and a command buffer of the device.
Bare MakeBare(Frame& f) {
  Bare bare;
  for (int w = 0; w < 2; ++w) {
    const uint64_t vs = w ? f.wide.hash : f.vs.hash;
    DrawShaderPair shaders;
    if (!LookupShaders(vs, f.ps.hash, shaders)) {
      bare.error = "the draw-many shaders are not in the cache";
      return bare;
    }
    bare.pipelines[w] =
        GetPipeline(BuildPipelineKey(f.draw, f.regs, vs, f.ps.hash, 1), *shaders.vs, *shaders.ps);
  }
  VkCommandPoolCreateInfo ci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  ci.queueFamilyIndex = R->queueFamily;
  if (bare.pipelines[0] == VK_NULL_HANDLE || bare.pipelines[1] == VK_NULL_HANDLE ||
      vkCreateCommandPool(R->device, &ci, nullptr, &bare.pool) != VK_SUCCESS) {
    bare.error = "no pipeline or command pool";
    return bare;
  }
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = bare.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  vkAllocateCommandBuffers(R->device, &ai, &bare.cb);
  for (uint32_t b = 0; b < drawmany::kWideStreams; ++b) {
    bare.buffers[b] = R->arena.buffer;
    bare.offsets[b] = 256 * b;
  }
  return bare;
}

FrameTime BareOneFrame(Frame& f, Bare& bare) {
  VkCommandBuffer cb = bare.cb;
  vkResetCommandPool(R->device, bare.pool, 0);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  // The pass the draws go into, as the renderer opens one; never submitted.
  BeginEdramRendering(cb);
  const VkViewport viewport{0, 0, float(drawscene::kWidth), float(drawscene::kHeight), 0, 1};
  const VkRect2D scissor{{0, 0}, {drawscene::kWidth, drawscene::kHeight}};
  g_dfn.CmdSetViewport(cb, 0, 1, &viewport);
  g_dfn.CmdSetScissor(cb, 0, 1, &scissor);
  const double c0 = ThreadSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  VkPipeline bound = VK_NULL_HANDLE;
  DrawPushConstants push;
  for (uint32_t i = 0; i < drawmany::kTriangles; ++i) {
    Place(f, i);
    const bool wide = Wide(i);
    if (bare.pipelines[wide] != bound) {
      g_dfn.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bare.pipelines[wide]);
      bound = bare.pipelines[wide];
    }
    push.drawIndex = i;
    g_dfn.CmdPushConstants(cb, R->pipelineLayout,
                           VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof push, &push);
    g_dfn.CmdBindVertexBuffers(cb, 0, wide ? drawmany::kWideStreams : 2, bare.buffers,
                               bare.offsets);
    g_dfn.CmdDraw(cb, 3, 1, 0, 0);
  }
  const auto t1 = std::chrono::steady_clock::now();
  FrameTime t{std::chrono::duration<double>(t1 - t0).count(), ThreadSeconds() - c0,
              drawmany::kTriangles};
  vkCmdEndRendering(cb);
  vkEndCommandBuffer(cb);
  return t;
}

void BareRecord(benchmark::State& state) {
  Frame& f = Setup();
  if (!f.ok) {
    state.SkipWithError("the renderer did not come up on SwiftShader");
    return;
  }
  Bare bare = MakeBare(f);
  if (bare.error) {
    state.SkipWithError(bare.error);
    return;
  }
  std::vector<double> frames, cpuFrames;
  for (auto _ : state) {
    const FrameTime t = BareOneFrame(f, bare);
    state.SetIterationTime(t.wall);
    frames.push_back(t.wall);
    cpuFrames.push_back(t.cpu);
  }
  g_bare = FromFrames(frames);
  g_bareCpu = FromFrames(cpuFrames);
  vkDestroyCommandPool(R->device, bare.pool, nullptr);
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(drawmany::kTriangles) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The three loops one frame each in turn, so that a change in the machine's load between the
// loops moves both sides of each ratio: the median over the rounds of each round's own ratio
// (thread CPU time) is the figure two runs agree on.
double g_altDirect = 0, g_altCaptured = 0;
void Alternating(benchmark::State& state) {
  Frame& f = Setup();
  if (!f.ok || !R->parallelRecord) {
    state.SkipWithError("the renderer or its parallel recording did not come up");
    return;
  }
  Bare bare = MakeBare(f);
  if (bare.error) {
    state.SkipWithError(bare.error);
    return;
  }
  for (const bool parallel : {false, true}) {
    R->parallelRecord = parallel;
    WarmFrames(f);
  }
  std::vector<double> direct, captured;
  for (auto _ : state) {
    R->parallelRecord = false;
    const FrameTime d = DrawOneFrame(f);
    R->parallelRecord = true;
    const FrameTime c = DrawOneFrame(f);
    const FrameTime b = BareOneFrame(f, bare);
    state.SetIterationTime(d.wall + c.wall + b.wall);
    direct.push_back(d.cpu / b.cpu);
    captured.push_back(c.cpu / b.cpu);
  }
  vkDestroyCommandPool(R->device, bare.pool, nullptr);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  g_altDirect = median(direct);
  g_altCaptured = median(captured);
  state.counters["DoDraw/bare"] = g_altDirect;
  state.counters["captured/bare"] = g_altCaptured;
}

// The two ratios against the bare loop of the same run.
void Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bare);
  if (g_bare.fastest <= 0) {
    state.SkipWithError("the bare loop did not run");
    return;
  }
  state.counters["DoDraw/bare"] = g_direct.fastest / g_bare.fastest;
  state.counters["captured/bare"] = g_captured.fastest / g_bare.fastest;
  state.counters["DoDraw/bare_median"] = g_direct.median / g_bare.median;
  state.counters["captured/bare_median"] = g_captured.median / g_bare.median;
  state.counters["DoDraw/bare_cpu_median"] = g_directCpu.median / g_bareCpu.median;
  state.counters["captured/bare_cpu_median"] = g_capturedCpu.median / g_bareCpu.median;
  for (const bool cpu : {false, true}) {
    const PerDraw& b = cpu ? g_bareCpu : g_bare;
    const PerDraw& d = cpu ? g_directCpu : g_direct;
    const PerDraw& c = cpu ? g_capturedCpu : g_captured;
    for (const bool fastest : {true, false}) {
      const double bare = fastest ? b.fastest : b.median;
      const double direct = fastest ? d.fastest : d.median;
      const double captured = fastest ? c.fastest : c.median;
      std::printf(
          "draw_record_bench: %s frames, %s: bare %.1f ns/draw, DoDraw %.1f ns/draw, captured "
          "%.1f ns/draw; DoDraw / bare %.2f, captured / bare %.2f\n",
          fastest ? "fastest" : "median", cpu ? "thread CPU" : "wall", bare, direct, captured,
          direct / bare, captured / bare);
    }
  }
  std::printf(
      "draw_record_bench: alternating rounds, median of the rounds' thread CPU ratios: DoDraw / "
      "bare %.2f, captured / bare %.2f\n",
      g_altDirect, g_altCaptured);
}

// The draw path's frames first: they build the pipeline the bare loop binds.
// The draw path runs a fixed count of frames after its warm ones.
BENCHMARK(DoDrawDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTimedFrames);
BENCHMARK(DoDrawCaptured)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTimedFrames);
BENCHMARK(BareRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTimedFrames);
BENCHMARK(Alternating)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTimedFrames);
BENCHMARK(Ratios)->Iterations(1);
}  // namespace
