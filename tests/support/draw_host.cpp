/*
 * Prepares the global renderer so that draws can run on host memory with made-up handles. The
 * first Begin does the process-wide work: guest memory, the renderer object, the pipeline builder
 * and the internal resolution. Each Begin then resets the frame's state and installs and clears
 * the command recorders, so it has to come before the draws of a test. Other helpers put shaders
 * and vertex data where those draws look for them.
 */
#include "tests/support/draw_host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/cmd_recorder.h"
#include "tests/support/guest_memory.h"

namespace drawhost {
namespace {
std::vector<uint8_t> g_arena;
// Pre-warm chains build on the pipeline workers.
std::atomic<uint32_t> g_built{0};

template <class T>
T Fake(uint64_t v) {
  return reinterpret_cast<T>(uintptr_t(v));
}
}  // namespace

void Begin(uint64_t arenaBytes) {
  static bool once = [] {
    EnsureTestGuestMemory();
    R = new Renderer();
    pipelinejit::SetBuilderForTesting([](const PipelineKey&, const ShaderMeta&, const ShaderMeta&) {
      PipelineBuildResult r;
      // The increment comes first, so the first pipeline is kPipelineBase + 1, and being atomic it
      // gives concurrent builds distinct handles.
      r.pipeline = Fake<VkPipeline>(kPipelineBase + ++g_built);
      return r;
    });
    SetInternalRes(1280, 720);
    return true;
  }();
  (void)once;
  if (g_arena.size() != arenaBytes) g_arena.assign(arenaBytes, 0);
  // The non-zero fill makes bytes that a draw left unwritten stand out from written zeros.
  std::memset(g_arena.data(), 0xCD, g_arena.size());
  g_active = true;
  R->cmd = Fake<VkCommandBuffer>(kCmd);
  R->recording = true;
  R->passOpen = true;
  R->parallelRecord = false;
  R->msaaSamples = 1;
  R->arena.buffer = Fake<VkBuffer>(kArenaBuffer);
  R->arena.address = kArenaAddress;
  R->arena.mapped = g_arena.data();
  R->arena.size = g_arena.size();
  R->arenaBegin = 0;
  R->arenaEnd = g_arena.size();
  R->arenaCursor = 0;
  R->pipelineLayout = Fake<VkPipelineLayout>(kLayout);
  R->setCount = 5;
  for (uint32_t i = 0; i < 5; ++i) R->sets[i] = Fake<VkDescriptorSet>(0x5E70 + i);
  R->edramColor.width = 1280;
  R->edramColor.height = 1024;
  R->titleWidth = 1280;
  R->titleHeight = 720;
  R->frameDraws = 0;
  R->frameVerts = 0;
  R->drawHash = 0;
  R->cameraHash = 0;
  R->frameDrawMax = 0;
  R->passDraws = R->passVerts = R->passEntered = 0;
  R->passFirstDraws.clear();
  R->bound = BoundState{};
  ++R->frameNo;
  DrawPath_ClearStreamTable();
  DrawPath_ResetStateCache();
  DrawPath_ResetBindCache();
  CmdRecorder_Install(false);
  CmdRecorder_Clear();
}

uint8_t* Memory() { return EnsureTestGuestMemory(); }

void PutBe32(uint32_t address, uint32_t v) {
  const uint32_t be = __builtin_bswap32(v);
  std::memcpy(Memory() + address, &be, 4);
}

void SetUpTriangleDraw(uint32_t* regs, Pm4Draw& draw, uint64_t vs, uint64_t ps) {
  AddShader(vs, VertexShader(0, 4, 38));
  AddShader(ps, PixelShader());
  draw.prim = 4;
  draw.indexCount = 3;
  regs[0x2104] = 0xF;
  // The mask drops the top three address bits and the low two: 0xA0100000 becomes 0x00100000, and
  // the word 0x00100003.
  regs[0x4800] = (kStreamAt & 0x1FFFFFFC) | 3;
  // 16 vertices of 16 bytes give 0x100; with the byte order in the low bits the word is 0x102.
  regs[0x4801] = (16 * 16) | 2;
}

void FillTriangleStream() {
  for (uint32_t v = 0; v < 16; ++v)
    for (uint32_t c = 0; c < 4; ++c) {
      float f = float(v * 10 + c);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      // Vertex 3, component 2 is 32.0, bits 0x42000000, stored at offset 56 as 42 00 00 00.
      bits = __builtin_bswap32(bits);
      std::memcpy(Memory() + kStreamAt + v * 16 + c * 4, &bits, 4);
    }
}

void AddShader(uint64_t hash, const ShaderMeta& meta) {
  ShaderMeta m = meta;
  // Only the low 16 bits of the hash go in, so hash 0x12345 gives 0x50D2345 and hashes equal in
  // those bits share a module.
  if (m.module == VK_NULL_HANDLE) m.module = Fake<VkShaderModule>(0x50D0000 + (hash & 0xFFFF));
  ShaderTable_Insert(hash, m);
}

ShaderMeta VertexShader(uint32_t slot, int32_t strideDwords, uint32_t format) {
  ShaderMeta m;
  m.isVertex = true;
  VertexAttr a;
  a.location = 0;
  a.fetchSlot = slot;
  a.format = format;
  a.strideDwords = strideDwords;
  a.offsetDwords = 0;
  m.attributes.push_back(a);
  return m;
}

ShaderMeta PixelShader() { return ShaderMeta{}; }

uint8_t* Arena() { return g_arena.data(); }

uint64_t Counter(const char* name) { return *CounterSlot(name); }

uint32_t PipelinesBuilt() { return g_built.load(); }
}  // namespace drawhost
