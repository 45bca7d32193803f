// The draw sinks and DoDraw: one decoded guest draw turned into recorded Vulkan work, or
// skipped with its counter. Every step runs on the one thread that records draws.
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/pipeline_key.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/draw_diag.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/par_record.h"
#include "runtime/gpu/draw/texture_bind.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"

namespace {
// Word indices into the register array, as in the shared block's code.
constexpr uint32_t kSurfaceInfo = 0x2000, kIndxOffset = 0x2102, kColorMask = 0x2104,
                   kAlphaRef = 0x210E, kDepthControl = 0x2200, kBlendControl = 0x2201,
                   kColorControl = 0x2202, kPolyOffsetScale = 0x2380, kPolyOffset = 0x2381,
                   kScissorBr = 0x2082, kVsConsts = 0x4000, kFetchConsts = 0x4800;
constexpr uint64_t kMeterVs = 0xa4ae7c2b7c1818c4ull, kBitPs = 0x667b04293a65b5caull,
                   kLateActorPs = 0x438c2af84c78a133ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull, kFnvBasis = 0xcbf29ce484222325ull;

// Xenos primitive type to Vulkan topology and index expansion; topology -1: not drawable.
struct PrimMap {
  int32_t topology;
  int32_t expansion;
};
// A function cannot return a bare array, so the struct carries it out of MakePrimTable.
struct PrimTable {
  PrimMap map[64];
};
constexpr PrimTable MakePrimTable() {
  PrimTable t{};
  // Needed before the entries are set: zero is VK_PRIMITIVE_TOPOLOGY_POINT_LIST, so a merely
  // zeroed table would make unlisted types drawable as points.
  for (auto& e : t.map) e = {-1, kExpandNone};
  t.map[1] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, kExpandNone};
  t.map[2] = {VK_PRIMITIVE_TOPOLOGY_LINE_LIST, kExpandNone};
  t.map[3] = {VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, kExpandNone};
  t.map[4] = {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kExpandNone};
  t.map[5] = {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, kExpandNone};
  t.map[6] = {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, kExpandNone};
  // Types 8 and 13 have no entry of their own in Vulkan's core topologies here; IssueDraw rewrites
  // their indices into triangles.
  t.map[8] = {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kExpandRect};
  t.map[13] = {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kExpandQuad};
  return t;
}
constexpr PrimTable kPrims = MakePrimTable();
constexpr const PrimMap (&kPrimMap)[64] = kPrims.map;
// The bound is tested first, so a type of 64 or more never indexes the table.
constexpr bool Drawable(uint32_t prim) { return prim < 64 && kPrimMap[prim].topology >= 0; }
// Fails the build if the -1 fill is lost or one of these gaps gains an entry by accident.
static_assert(!Drawable(0) && !Drawable(7) && !Drawable(9) && !Drawable(14) && !Drawable(63));
// The key file's reader refuses any topology outside the key's list; the table stays inside.
constexpr bool TopologiesKnownToTheKeyCheck() {
  // Undrawable entries are passed over, since -1 cast to unsigned would fail the check.
  for (const PrimMap& e : kPrimMap)
    if (e.topology >= 0 && !PipelineKeyTopologyDrawn(uint32_t(e.topology))) return false;
  return true;
}
static_assert(TopologiesKnownToTheKeyCheck());

// Indexed by the three-bit comparison code, so the order is fixed: 2 is EQUAL, 4 GREATER, 6 GEQUAL
// and 7 ALWAYS, the codes BuildPipelineKey tests.
const char* const kCompareNames[8] = {"NEVER",   "LESS",     "EQUAL",  "LEQUAL",
                                      "GREATER", "NOTEQUAL", "GEQUAL", "ALWAYS"};

DrawSwitches g_sw;
// Tells "not read yet" apart from switches that are all off. DrawSw_Set raises it too, so the
// environment does not overwrite switches set by hand.
bool g_swRead = false;

float F(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A line with its own occurrence count, printed by the repeat rule.
#define DRAW_REPEAT_LINE(...)                                      \
  do {                                                             \
    static uint64_t _n = 0;                                        \
    if (DrawRepeatPrints(++_n)) std::fprintf(stderr, __VA_ARGS__); \
  } while (0)

// Accepts a non-empty index range inside the window from 0xA0000000 to 0xBFFF0000 and counts a
// refusal. That window is the 0x1FFF0000 limit of the vertex streams with 0xA0000000 added.
bool IndexRangeOk(const Pm4Draw& draw) {
  // Widened before multiplying: a 32-bit product would wrap for 32-bit indices once the count
  // reaches 2^30, and a huge range would look small.
  const uint64_t bytes = uint64_t{draw.index32 ? 4u : 2u} * draw.indexCount;
  if (draw.indexAddr >= 0xA0000000u && bytes != 0 &&
      uint64_t{draw.indexAddr} + bytes <= 0xBFFF0000u)
    return true;
  TG_COUNT_OWN("draw: index buffer outside the physical arena");
  return false;
}

void AlphaUnemulated(uint32_t func) {
  static uint64_t* slots[8];
  // The static's initialiser runs once and stores eight counter slots, so later draws count
  // through a pointer without formatting a name.
  static const bool built = [] {
    for (int i = 0; i < 8; ++i) {
      char name[80];
      std::snprintf(name, sizeof name, "draw: alpha test func %s UNEMULATED", kCompareNames[i]);
      slots[i] = CounterSlot(name);
    }
    return true;
  }();
  (void)built;
  CountOwnAt(slots[func & 7]);
}

// FNV-1a steps taken over whole 32-bit words, so the result differs from the usual byte-wise hash
// of the same memory.
uint64_t Fnv64Dwords(const uint32_t* words, size_t n) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < n; ++i) h = (h ^ words[i]) * kFnvPrime;
  return h;
}

void WriteShared(uint8_t* block, uint32_t offset, const float* v, size_t n) {
  if (block) std::memcpy(block + offset, v, n * sizeof(float));
}

// Tracing for two particular shader hashes, with no effect on the draw. It repeats the copy-mode
// test that Sink makes next, so the two must stay the same for the trace to name the right path.
void MeterDoor(const Pm4Draw& draw, const uint32_t* regs, const Pm4ShaderBinding* vs,
               const Pm4ShaderBinding* ps) {
  const uint64_t vh = vs ? vs->hash : 0, ph = ps ? ps->hash : 0;
  const bool meter = vh == kMeterVs, bit = ph == kBitPs;
  if (!meter && !bit) return;
  static uint64_t meterDraws = 0, bitDraws = 0;
  // A counter moves when its own shader matches; otherwise its present value is copied.
  const uint64_t m = meter ? ++meterDraws : meterDraws, b = bit ? ++bitDraws : bitDraws;
  const uint32_t mc = regs[kRegModeControl];
  if (IsCopyMode(mc)) {
    if (bit)
      DRAW_REPEAT_LINE(
          "[mtrbits]   renderer: BIT draw #%llu took the RESOLVE door (modecontrol=%08X)\n",
          static_cast<unsigned long long>(b), mc);
    if (meter)
      DRAW_REPEAT_LINE(
          "[mtrvs]   renderer: meter draw #%llu took the RESOLVE door (modecontrol=%08X)\n",
          static_cast<unsigned long long>(m), mc);
    return;
  }
  if (meter)
    DRAW_REPEAT_LINE(
        "[mtrvs]   renderer: meter draw #%llu entered DoDraw (ps=%016llx prim=%u count=%u "
        "indexed=%u)\n",
        static_cast<unsigned long long>(m), static_cast<unsigned long long>(ph), draw.prim,
        draw.indexCount, unsigned(draw.indexed));
  if (bit)
    DRAW_REPEAT_LINE(
        "[mtrbits]   renderer: BIT draw #%llu entered DoDraw (frame=%llu ps=%016llx prim=%u "
        "count=%u indexed=%u)\n",
        static_cast<unsigned long long>(b), static_cast<unsigned long long>(R->frameNo),
        static_cast<unsigned long long>(ph), draw.prim, draw.indexCount, unsigned(draw.indexed));
}

// Both entry points end here. The mode register decides whether the packet is a resolve or a draw,
// and the counter covers both.
void Sink(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs, const Pm4ShaderBinding* vs,
          const Pm4ShaderBinding* ps, bool meterTrace) {
  if (!g_active || !R) return;
  TG_COUNT_OWN("draw: handed to the renderer");
  if (meterTrace) MeterDoor(draw, regs, vs, ps);
  if (IsCopyMode(regs[kRegModeControl]))
    DoResolve(base, regs);
  else
    DoDraw(base, draw, regs, vs, ps);
}

// Steps 21 and 22 share these: where the corners and the base vertex came from.
struct StreamPlan {
  // Zero when the register is zero or the offset is switched off by TG_VK_NO_INDX_OFFSET.
  uint32_t baseVertex = 0;
  // Vertex numbers with the base vertex already added.
  uint32_t corners[3] = {0, 1, 2};
  // Set when a three-index rectangle has had its corners read. Its streams are then built from
  // those corners, so the base vertex must not be applied again at the draw call.
  bool readRect = false;
  // Stops IssueDraw from checking, and on failure counting, an index range that DoDraw has already
  // passed.
  bool rangeChecked = false;
};

// The vertex streams of the draw, bound through the bind cache; false skips the draw.
// In capture mode (`cap` set) the bindings go into the capture instead.
bool BindVertexStreams(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs,
                       const ShaderMeta& vs, const StreamPlan& plan, DrawCapture* cap) {
  // Numbers advance just for attributes that get a buffer, so bindings are dense and follow
  // attribute order. Indirect attributes take none: their streams go through the dependent fetch
  // table.
  uint32_t binding = 0;
  for (const VertexAttr& a : vs.attributes) {
    if (a.location < 0 || a.indirect) continue;
    const uint32_t slot = FetchSlot(a.fetchSlot);
    if (slot >= 96) {
      TG_COUNT_OWN("draw: vertex fetch slot beyond the fetch constants");
      return false;
    }
    const uint32_t word0 = regs[kFetchConsts + 2 * slot], word1 = regs[kFetchConsts + 2 * slot + 1];
    // The size field sits two bits up, so masking it in place gives bytes directly: a field of 6
    // words reads as 24.
    const uint64_t bytes = word1 & 0x3FFFFFC;
    const uint32_t address = word0 & 0x1FFFFFFC, endian = word1 & 3;
    if (bytes == 0 || address + bytes > 0x1FFF0000u) {
      TG_COUNT_OWN("draw: vertex stream outside the physical arena");
      return false;
    }
    const uint64_t stride = a.strideDwords > 0 ? uint64_t(a.strideDwords) : 0;
    // With a base vertex of 100, 50 indices and a stride of 4 words, the stream must hold 4 * 150
    // * 4 = 2400 bytes. Without a base vertex this test is not made.
    if (plan.baseVertex != 0 && stride != 0 &&
        bytes < stride * (uint64_t{plan.baseVertex} + draw.indexCount) * 4) {
      TG_COUNT_OWN("draw: VGT_INDX_OFFSET runs past the vertex stream");
      return false;
    }
    const StreamLoc loc = UploadStream(base, 0xA0000000u | address, bytes, endian, 0);
    if (!loc.buffer) return false;
    const uint64_t element = uint64_t{a.offsetDwords} * 4;
    VkBuffer buffer;
    uint64_t offset;
    if (plan.readRect && stride != 0) {
      // Builds a new stream in the arena from the uploaded copy and the three corners. A stride of
      // zero has no per-vertex data to build from and takes the ordinary path below.
      const int64_t synth =
          SynthRectStream(StreamLocHost(loc), bytes, uint32_t(stride), plan.corners, a.format);
      if (synth == kStreamFail) return false;
      buffer = R->arena.buffer;
      offset = uint64_t(synth) + element;
    } else {
      // An offset equal to the size is refused too, since nothing would be left to read.
      if (element >= bytes) {
        TG_COUNT_OWN("draw: vertex element offset past the stream");
        return false;
      }
      buffer = loc.buffer->buffer;
      offset = loc.offset + element;
    }
    if (cap) {
      if (binding >= 16) {
        // The recorder binds 16; drawing with the rest unbound would read whatever is there.
        TG_COUNT_OWN("draw: vertex binding above 15 dropped in a capture");
        TG_COUNT_OWN("draw: more than 16 vertex bindings in a captured draw \xe2\x80\x94 skipped");
        ParRec_NoteBindOverflow();
        return false;
      }
      // The count is stored along with each binding, so it matches the entries filled so far.
      cap->vertexBuffers[binding] = buffer;
      cap->vertexOffsets[binding] = offset;
      cap->bindingCount = ++binding;
      continue;
    }
    BindVertexBufferCached(binding++, buffer, offset);
  }
  // Binds are sent as one batch after the loop. On an earlier return they are still pending, and
  // DoDraw discards them.
  if (!cap && !DrawSw().noBindBatch) BindBatchFlush();
  return true;
}

// When driver recording is switched off, the skipped call is counted and the caller carries on as
// if it had drawn, so uploads, binds and counters still run.
bool DriverCall() {
  if (!NoDriverRecord()) return true;
  DrawPath_SkipRecordCall();
  return false;
}

// The draw call, or the capture's index fields and counts; false when the draw was skipped.
bool IssueDraw(uint8_t* base, const Pm4Draw& draw, int expansion, const StreamPlan& plan,
               DrawCapture* cap) {
  const bool tri1 = DrawSw().tri1;
  // With the one-primitive switch a count of 36 becomes 3, while 2 stays 2.
  auto clamp = [tri1](uint32_t n) { return tri1 && n > 3 ? 3u : n; };
  if (expansion == kExpandNone && !draw.indexed) {
    if (cap) {
      cap->indexBuffer = VK_NULL_HANDLE;
      cap->count = clamp(draw.indexCount);
      cap->baseVertex = plan.baseVertex;
    } else if (DriverCall()) {
      // There are no indices to offset, so the base vertex goes in as the first vertex.
      g_dfn.CmdDraw(R->cmd, clamp(draw.indexCount), 1, plan.baseVertex, 0);
    }
    TG_COUNT_OWN("draw: auto-index");
    return true;
  }
  // Refused before UploadStream or ExpandIndices reads guest memory through the address.
  if (draw.indexed && !plan.rangeChecked && !IndexRangeOk(draw)) return false;
  if (expansion == kExpandNone) {
    TG_COUNT_FAMILY_OWN(4, "index endian code %u", draw.endian & 3);
    const uint64_t bytes = uint64_t{draw.index32 ? 4u : 2u} * draw.indexCount;
    const StreamLoc loc = UploadStream(base, draw.indexAddr, bytes, DrawIndexEndian(draw), 1);
    if (!loc.buffer) return false;
    if (cap) {
      cap->indexBuffer = loc.buffer->buffer;
      cap->indexOffset = loc.offset;
      // The numbers equal Vulkan's own: VK_INDEX_TYPE_UINT16 is 0 and VK_INDEX_TYPE_UINT32 is 1.
      cap->indexType = draw.index32 ? 1 : 0;
      cap->count = clamp(draw.indexCount);
      cap->baseVertex = plan.baseVertex;
      TG_COUNT_OWN("draw: indexed");
      return true;
    }
    BindIndexBufferCached(loc.buffer->buffer, loc.offset,
                          draw.index32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    if (DriverCall())
      g_dfn.CmdDrawIndexed(R->cmd, clamp(draw.indexCount), 1, 0, int32_t(plan.baseVertex), 0);
    TG_COUNT_OWN("draw: indexed");
    return true;
  }
  uint32_t count = 0;
  // Writes the new indices to the arena, returns their offset and sets `count`, which replaces the
  // guest's count in the draw call.
  const int64_t off = ExpandIndices(base, draw, expansion, count);
  if (off == kStreamFail) return false;
  // The synthesised rectangle stream starts at its own first vertex; adding the guest's base here
  // would read past it.
  const int32_t vertexOffset = plan.readRect ? 0 : int32_t(plan.baseVertex);
  if (cap) {
    cap->indexBuffer = R->arena.buffer;
    cap->indexOffset = uint64_t(off);
    // Expanded indices are 32-bit whatever width the guest used.
    cap->indexType = 1;
    cap->count = clamp(count);
    cap->baseVertex = uint32_t(vertexOffset);
    return true;
  }
  BindIndexBufferCached(R->arena.buffer, uint64_t(off), VK_INDEX_TYPE_UINT32);
  if (DriverCall()) g_dfn.CmdDrawIndexed(R->cmd, clamp(count), 1, 0, vertexOffset, 0);
  return true;
}

// Bookkeeping for a draw that IssueDraw accepted; skipped draws do not reach it. The counters are
// raised near the end because the fingerprint and the first-draw tests need their values from
// before this draw.
void Tail(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash, uint64_t psHash,
          uint32_t baseVertex, uint32_t modeControl, const TextureBindFirst& first,
          VkPipeline pipeline, DrawCapture* cap) {
  const uint32_t count = draw.indexCount;
  if (OrderGateArmed()) {
    if (cap) {
      cap->vsHash = vsHash;
      cap->psHash = psHash;
      cap->prim = draw.prim;
      cap->indexAddress = draw.indexAddr;
      cap->indexCount = count;
      cap->guestBaseVertex = baseVertex;
    }
    // The record order, in capture order: the gate holds the submitted order against it.
    R->recordOrder.push_back(ParRec_Fingerprint(uint32_t(R->frameDraws), pipeline, draw.prim, count,
                                                baseVertex, draw.indexAddr, vsHash, psHash));
  }
  // Chained, so the same draws in another order give another hash. The primitive type takes the
  // upper 32 bits and the count the lower, which keeps them from mixing.
  R->drawHash = (((((R->drawHash ^ vsHash) * kFnvPrime) ^ psHash) * kFnvPrime) ^
                 ((uint64_t{draw.prim} << 32) | count)) *
                kFnvPrime;
  if (baseVertex != 0) TG_COUNT_OWN("draw: VGT_INDX_OFFSET applied (nonzero base vertex)");
  R->frameVerts += count;
  const uint32_t* c = regs + kVsConsts;
  // The first counted draw supplies the frame's camera hash, taken over its first 64 constant
  // words, that is 16 four-float constants.
  if (R->frameDraws == 0) {
    std::memcpy(g_drawFrame.firstVc, c, sizeof g_drawFrame.firstVc);
    R->cameraHash = Fnv64Dwords(c, 64);
  }
  // Strictly greater, so among draws of equal size the first one keeps its constants.
  if (count > R->frameDrawMax) {
    R->frameDrawMax = count;
    g_drawFrame.biggestVerts = count;
    std::memcpy(g_drawFrame.biggestVc, c, sizeof g_drawFrame.biggestVc);
  }
  // Names the first few draws of a pass, four by default; 0 turns the list off.
  if (R->passDraws < DrawSw().passDraws) {
    char entry[128];
    std::snprintf(entry, sizeof entry, "prim%u/%uidx/vs=%016llx/ps=%016llx/tex=%08X%s", draw.prim,
                  count, static_cast<unsigned long long>(vsHash),
                  static_cast<unsigned long long>(psHash), first.base,
                  first.index == 0 ? "(DUMMY)" : "");
    R->passFirstDraws.emplace_back(entry);
  }
  ++R->frameDraws;
  ++R->passDraws;
  R->passVerts += count;
  const uint32_t br = regs[kScissorBr];
  if (modeControl == 5 && psHash == kLateActorPs && (br == 0x02D00500u || br == 0x02D00280u))
    ++R->frameProbeDraws;
  if (cap) {
    // Appended at step 19; it stays.
    ParRec_NoteCapture();
    // Comes last, after the capture's fields are filled in: DoDraw does not touch `cap` once Tail
    // returns.
    if (R->captures.size() >= R->recordChunk) ParRec_Handoff();
  }
}
}  // namespace

// Builds a fresh set from the environment and, as a side effect, loads the draw diagnostics'
// settings and prints warnings for the measurement switches.
DrawSwitches DrawSw_FromEnv() {
  DrawSwitches s;
  s.noDoDraw = Env_Present("TG_VK_NO_DODRAW");
  s.tri1 = Env_Present("TG_VK_TRI1");
  s.primRestart = Env_Present("TG_VK_PRIM_RESTART");
  s.noAlphaTest = Env_Present("TG_VK_NO_ALPHA_TEST");
  s.noA2C = Env_Present("TG_VK_NO_A2C");
  s.forceColorMask = Env_Present("TG_VK_FORCE_COLORMASK");
  s.noIndxOffset = Env_Present("TG_VK_NO_INDX_OFFSET");
  s.rectHalf = Env_Present("TG_VK_RECT_HALF");
  // Set just when the variable exists, because 0 is a valid forced code. DrawIndexEndian takes a
  // negative value to mean "use the draw's own".
  if (Env_Present("TG_VK_INDEX_ENDIAN"))
    s.indexEndian = int(Env_Number("TG_VK_INDEX_ENDIAN", 0, 0, 3));
  s.passDraws = uint32_t(Env_Number("TG_VK_PASS_DRAWS", 4, 0, 1u << 20));
  s.meterTrace = Env_Present("TG_PM4_METER_TRACE");
  s.noBindBatch = Env_Present("TG_VK_NO_BIND_BATCH");
  s.noBindCache = Env_Present("TG_VK_NO_BUFFER_BIND_CACHE") || Env_Present("TG_VK_NO_STATE_CACHE");
  s.verifyBindBatchPoison = Env_Present("TG_VK_VERIFY_BIND_BATCH_POISON");
  // Poisoning implies verifying, since it is the check that has to notice the poison.
  s.verifyBindBatch = Env_Present("TG_VK_VERIFY_BIND_BATCH") || s.verifyBindBatchPoison;
  s.windowCoordsFront = Env_Present("TG_VK_WINDOW_COORDS_FRONT_BUFFER");
  s.noMsaaWindowScale = Env_Present("TG_VK_NO_MSAA_WINDOW_SCALE");
  s.noMsaaWindowScaleY = Env_Present("TG_VK_NO_MSAA_WINDOW_SCALE_Y");
  s.halfPixel = Env_Present("TG_VK_HALF_PIXEL");
  s.noFlipY = Env_Present("TG_VK_NO_FLIP_Y");
  s.noStateCache = Env_Present("TG_VK_NO_STATE_CACHE");
  s.noStencil = Env_Present("TG_VK_NO_STENCIL");
  s.noPolyOffset = Env_Present("TG_VK_NO_POLY_OFFSET");
  s.scissor1px = Env_Present("TG_VK_SCISSOR_1PX");
  s.viewportTrace = Env_Present("TG_VK_VIEWPORT_TRACE");
  DrawDiag_LoadFromEnv();
  if (s.noDoDraw)
    std::fprintf(
        stderr,
        "[vk] TG_VK_NO_DODRAW=1 \xe2\x80\x94 DESTRUCTIVE CEILING PROBE (part 110 \xc2\xa7"
        "3.1). The PM4 walk runs in full; DoDraw's body does not. NOTHING WILL BE DRAWN. "
        "Read the PUMP THREAD's CPU per frame and nothing else \xe2\x80\x94 wall time here "
        "is meaningless because the GPU is empty.\n");
  if (s.tri1)
    std::fprintf(stderr,
                 "[vk] TG_VK_TRI1=1 \xe2\x80\x94 every draw issues at most its first primitive "
                 "this run (a GPU measurement arm; the picture is garbage by design)\n");
  if (s.scissor1px)
    std::fprintf(stderr,
                 "[vk] TG_VK_SCISSOR_1PX=1 \xe2\x80\x94 every draw's scissor is 1x1 this run (a "
                 "GPU measurement arm; the picture is garbage by design)\n");
  return s;
}

// Reads the environment at the first use. If DrawSw_Set comes first, that read never happens, and
// neither does the loading of diagnostics it would have done.
const DrawSwitches& DrawSw() {
  if (!g_swRead) {
    g_sw = DrawSw_FromEnv();
    g_swRead = true;
  }
  return g_sw;
}

void DrawSw_Set(const DrawSwitches& sw) {
  g_sw = sw;
  g_swRead = true;
}

uint32_t DrawIndexEndian(const Pm4Draw& draw) {
  const int forced = DrawSw().indexEndian;
  return forced >= 0 ? uint32_t(forced) : (draw.endian & 3);
}

// 0 and 95 trade places under the switch. A number of 96 or more comes back unchanged, and
// BindVertexStreams then rejects it.
uint32_t FetchSlot(uint32_t n) {
  static const bool invert = Env_Present("TG_VK_FETCH_SLOT_INVERT");
  return invert && n < 96 ? 95 - n : n;
}

// Reduces the registers to the state that selects a pipeline. Two draws that differ in a field
// kept here get different keys, so values that do not matter to the picture should be normalised
// first, as the stencil fields are.
PipelineKey BuildPipelineKey(const Pm4Draw& draw, const uint32_t* regs, uint64_t vsHash,
                             uint64_t psHash, uint32_t msaaSamples) {
  const DrawSwitches& sw = DrawSw();
  PipelineKey key{};
  key.vsHash = vsHash;
  key.psHash = psHash;
  // The mask keeps the lookup inside the table but does not make the type drawable: type 7 would
  // give 0xFFFFFFFF. DoDraw rejects such types beforehand.
  key.topology = uint32_t(kPrimMap[draw.prim & 63].topology);
  key.blendControl = regs[kBlendControl];
  if (DrawDiag_On() && DrawDiag_DrawIdArmed()) key.flags |= 1;
  key.colorMask = sw.forceColorMask ? 15 : regs[kColorMask] & 15;
  const uint32_t dc = regs[kDepthControl];
  // With stencil off its fields change nothing drawn: they must not split pipelines.
  key.depthControl = (dc & 1) ? dc : dc & 0xFF;
  // Copies the register bits straight into the key's fields without a numeric conversion.
  std::memcpy(&key.polyOffsetScale, &regs[kPolyOffsetScale], 4);
  std::memcpy(&key.polyOffset, &regs[kPolyOffset], 4);
  key.modeControl = regs[kRegModeControl] & 7;
  const uint32_t cc = regs[kColorControl];
  const bool testOn = (cc & 8) != 0;
  if (!sw.noAlphaTest && testOn) {
    const uint32_t func = cc & 7;
    // Both comparisons use the same pipeline test. The difference between them is in the
    // threshold, which SharedBlock_DrawState raises by 2^-9 for GREATER.
    if (func == 4 || func == 6) {
      key.alphaTest = 1;
      TG_COUNT_OWN("draw: alpha test (GREATER/GEQUAL) enabled");
    } else if (func == 7) {
    } else if (func == 2 && F(regs[kAlphaRef]) >= 1.0f) {
      key.alphaTest = 1;
      TG_COUNT_OWN("draw: alpha test EQUAL@1.0 (emulated as >= 1-eps)");
    } else {
      // The test stays off for these comparisons, so the draw goes out untested and is counted by
      // name. ALWAYS needs no test and is not counted.
      AlphaUnemulated(func);
    }
  }
  const bool a2m = (cc & 0x10) != 0;
  bool a2c = false;
  // Coverage needs more than one sample on both sides: the host's sample count and the guest
  // surface's own field.
  if (a2m && !sw.noAlphaTest && !sw.noA2C && msaaSamples != 1 &&
      ((regs[kSurfaceInfo] >> 16) & 3) != 0) {
    key.flags |= 4;
    a2c = true;
    TG_COUNT_OWN("draw: ALPHA-TO-MASK as Vulkan alpha-to-coverage on the MSAA EDRAM");
  }
  if (a2m && !sw.noAlphaTest) {
    if (!a2c && testOn) {
      TG_COUNT_OWN("draw: ALPHA-TO-MASK declined (single-sample host or guest surface)");
    } else if (!testOn) {
      // The shader's clip must be on for the dither to discard anything, even though the guest
      // left its alpha test off. This holds with or without alpha-to-coverage.
      key.alphaTest = 1;
      TG_COUNT_OWN(
          "draw: ALPHA-TO-MASK without alpha test \xe2\x80\x94 clip enabled for the dither");
    }
  }
  const uint32_t t = key.topology;
  // Restart is off by default and needs an indexed draw and a topology the key's rules allow.
  if (sw.primRestart && draw.indexed && PipelineKeyRestartAllowed(t)) key.primRestart = 1;
  return key;
}

// Cheap rejections come first, then the pipeline, then the frame and its constants, and the draw
// call last. From the point where a capture is appended, each early return has to take it back.
void DoDraw(uint8_t* base, const Pm4Draw& draw, const uint32_t* regs,
            const Pm4ShaderBinding* vsBinding, const Pm4ShaderBinding* psBinding) {
  const DrawSwitches& sw = DrawSw();
  if (sw.noDoDraw) {
    // Still counted as a frame draw, though nothing else is done for it.
    ++R->frameDraws;
    TG_COUNT_OWN("draw: skipped by TG_VK_NO_DODRAW");
    return;
  }
  DrawPhases phases;
  ++R->passEntered;
  DrawCensus_Begin();
  const uint64_t vsHash = vsBinding ? vsBinding->hash : 0;
  const uint64_t psHash = psBinding ? psBinding->hash : 0;
  const bool meter = sw.meterTrace && vsHash == kMeterVs;
  // A hash of zero stands for a missing binding as well as a binding without a shader.
  if (vsHash == 0 || psHash == 0) {
    if (meter && psHash == 0) {
      static uint64_t n = 0;
      if (DrawRepeatPrints(++n))
        std::fprintf(stderr,
                     "[mtrvs]   renderer: meter draw #%llu dropped \xe2\x80\x94 NO PS BOUND\n",
                     static_cast<unsigned long long>(n));
    }
    TG_COUNT_OWN("draw: no shader bound");
    return;
  }
  phases.Enter(frametiming::kOtherShader);
  DrawShaderPair shaders;
  // LookupShaders has already counted the reason when it fails.
  if (!LookupShaders(vsHash, psHash, shaders)) return;
  const ShaderMeta& vs = *shaders.vs;
  const ShaderMeta& ps = *shaders.ps;
  TG_COUNT_FAMILY_OWN(64, "prim %02u", draw.prim & 63);
  // Must precede the unmasked `kPrimMap[draw.prim]` below, which relies on the type being under
  // 64.
  if (!Drawable(draw.prim)) {
    static std::vector<uint32_t> seen;
    bool known = false;
    for (uint32_t p : seen) known = known || p == draw.prim;
    if (!known) {
      seen.push_back(draw.prim);
      std::fprintf(stderr, "[vk] unsupported Xenos primitive type %u \xe2\x80\x94 draws skipped\n",
                   draw.prim);
    }
    TG_COUNT_OWN("draw: unsupported primitive type");
    return;
  }
  if (draw.indexCount == 0) {
    if (meter) {
      static uint64_t n = 0;
      if (DrawRepeatPrints(++n))
        std::fprintf(stderr,
                     "[mtrvs]   renderer: meter draw #%llu dropped \xe2\x80\x94 ZERO INDICES\n",
                     static_cast<unsigned long long>(n));
    }
    TG_COUNT_OWN("draw: zero indices");
    return;
  }
  phases.Enter(frametiming::kOtherKey);
  const int expansion = kPrimMap[draw.prim].expansion;
  const PipelineKey key = BuildPipelineKey(draw, regs, vsHash, psHash, R->msaaSamples);
  if (DrawDiag_On() && !DrawDiag_Filters(draw, regs, vsHash, psHash, key)) return;

  if (draw.indexed) {
    if (draw.index32)
      TG_COUNT_OWN("draw: 32-bit indices");
    else
      TG_COUNT_OWN("draw: 16-bit indices");
  }
  // Counted but not skipped: such a draw can still write depth or stencil.
  if (key.colorMask == 0) {
    TG_COUNT_OWN("draw: colour write mask is empty");
    TG_COUNT_FAMILY_OWN(8, "draw: modeControl %u with an EMPTY colour mask", key.modeControl);
  }
  // True when bit 1 is set and the three comparison bits from bit 4 are zero, code 0 being NEVER.
  if ((regs[kDepthControl] & 0x72) == 2) TG_COUNT_OWN("draw: depth compare is NEVER");

  phases.Enter(frametiming::kOtherPipeline);
  const VkPipeline pipeline = GetPipeline(key, vs, ps);
  // Returning here, before BeginFrame, means a draw without a pipeline does not open a frame or a
  // rendering pass.
  if (pipeline == VK_NULL_HANDLE) return;

  phases.Enter(frametiming::kOtherBegin);
  BeginFrame();
  BeginRendering();
  // Asked again because the two calls above can leave the renderer without an open recording.
  if (!R->recording || !g_active) return;

  phases.Enter(frametiming::kConst);
  DrawConstBlocks blocks;
  if (!DrawConstants(regs, vs, ps, blocks)) return;
  if (DrawDiag_On()) DrawDiag_Census(base, draw, regs, vsHash, psHash, vs, ps, blocks);

  phases.Enter(frametiming::kTextures);
  // Textures: the pixel stage's fetches first, then the vertex stage's, whose entries win for
  // a slot both use.
  TextureBindFirst first;
  const TextureBinder bind(base, regs, vsHash, psHash, blocks.shared, &first,
                           DrawDiag_On() ? DrawDiag_Text() : nullptr,
                           DrawDiag_On() ? DrawDiag_TextOverflow() : nullptr);
  bind(ps.tfetchConsts, ps.tfetchDims);
  bind(vs.tfetchConsts, vs.tfetchDims);
  // This filter has to wait until after binding, as it looks at the first texture recorded in
  // `first`.
  if (DrawDiag_On() && !DrawDiag_TexFilters(draw, regs, vsHash, psHash, first)) return;
  phases.Enter(frametiming::kRecord);
  SharedBlock_DrawState(blocks.shared, regs, vs, blocks);

  const ViewportResult view = ComputeViewport(regs, draw.tileOffset, ViewportInputsOfRenderer());
  WriteShared(blocks.shared, ShaderAbi::kSharedPosScale, view.xform.posScale, 2);
  WriteShared(blocks.shared, ShaderAbi::kSharedPosOffset, view.xform.posOffset, 2);
  WriteShared(blocks.shared, ShaderAbi::kSharedHalfPixelOffset, view.xform.halfPixel, 2);
  // Leaves before the capture is appended, so there is nothing to take back.
  if (view.skip) return;

  DrawPushConstants push;
  push.vertexConsts = blocks.vsAddress;
  push.pixelConsts = blocks.psAddress;
  push.sharedConsts = blocks.sharedAddress;
  // The number of draws counted so far in the frame: 0 for the first, since Tail raises it
  // afterwards.
  push.drawIndex = uint32_t(R->frameDraws);
  // Capture mode: the draw is appended here and taken back if a later step skips it.
  DrawCapture* cap = nullptr;
  if (R->parRecPassOpen) {
    // The pointer stays good while no other capture is added. The failure paths below use
    // pop_back, so this entry must remain the last one.
    cap = &R->captures.emplace_back(DrawCapture::UnsetBindings{});
    CaptureDrawState(*cap, pipeline, regs, view.viewport, view.scissor, push);
  } else {
    RecordDrawState(pipeline, regs, view.viewport, view.scissor, push);
  }
  DrawConst_RecordRace(regs, blocks, vs, ps, R->frameDraws);

  // The push constants carry the block's address and not its contents, so the table rows can be
  // filled in after them.
  SharedBlock_DependentFetches(base, blocks.shared, regs, vs);

  StreamPlan plan;
  // The low 24 bits hold the offset, so it cannot be negative.
  plan.baseVertex = sw.noIndxOffset ? 0 : regs[kIndxOffset] & 0xFFFFFF;
  // One rectangle with exactly three indices gets synthesised streams. Larger rectangle lists go
  // through ExpandIndices over the ordinary streams.
  if (draw.prim == 8 && draw.indexCount == 3 && !sw.rectHalf) {
    // The corners come out of the index buffer: its range is checked before it is read.
    if (draw.indexed) {
      if (!IndexRangeOk(draw)) {
        if (cap) R->captures.pop_back();
        return;
      }
      plan.rangeChecked = true;
    }
    const uint8_t* idx = draw.indexed ? base + draw.indexAddr : nullptr;
    const uint32_t endian = DrawIndexEndian(draw);
    // Indices 4, 5, 6 with a base vertex of 100 give corners 104, 105, 106.
    for (uint32_t i = 0; i < 3; ++i)
      plan.corners[i] = ReadIndex(idx, i, draw.index32, endian, draw.indexed) + plan.baseVertex;
    plan.readRect = true;
  }
  // A capture is removed whole. When recording directly, the binds still waiting in the batch are
  // dropped so they do not leak into the next draw.
  if (!BindVertexStreams(base, draw, regs, vs, plan, cap)) {
    if (cap)
      R->captures.pop_back();
    else
      BindBatchDiscard();
    return;
  }
  // No discard is needed here, as BindVertexStreams flushed its batch before it returned true.
  if (!IssueDraw(base, draw, expansion, plan, cap)) {
    if (cap) R->captures.pop_back();
    return;
  }
  Tail(draw, regs, vsHash, psHash, plan.baseVertex, key.modeControl, first, pipeline, cap);
  DrawCensus_End(regs, vsHash, psHash);
}

// Draws from the command processor's current registers and bindings: shader 0 is the vertex stage,
// 1 the pixel stage.
void VkRenderer_Draw(uint8_t* base, const Pm4Draw& draw) {
  if (!g_active || g_d3dMode) return;
  Sink(base, draw, Pm4_Registers(), Pm4_BoundShader(0), Pm4_BoundShader(1), DrawSw().meterTrace);
}

// Takes the registers and bindings from its caller, so a queued draw does not depend on what the
// command processor holds by now. Meter tracing is off on this path.
void VkRenderer_DrawQueued(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
                           const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel) {
  if (!g_active || g_d3dMode) return;
  Sink(base, draw, registers, &vertex, &pixel, false);
}
