// The walk's observing traces, each behind its switch (read once): indirect-buffer and
// indexed-draw traces, the pixel-shader bind check, the predication trace, the meter trace
// and the periodic load trace.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/pm4_opcodes.h"

namespace {
using namespace pm4op;
// Prints diagnostic lines about the packets of a walk and changes neither registers nor bindings.
// Pm4_TraceType3 decodes opcode and body length from the header, then offers the packet to each
// trace whose switch is on. It is called before the packet executes, so the registers and shader
// bindings shown are those left by earlier packets. Counters, the opcode trail and the arming
// latch are plain globals, so the calls must come from one thread.
constexpr uint32_t kTrail = 24;
constexpr uint32_t kRegScissorTl = 0x2081;
constexpr uint32_t kRegScissorBr = 0x2082;
// The title's meter overlay vertex shader and the vertex shader of its bit draws.
constexpr uint64_t kMeterVs = 0xa4ae7c2b7c1818c4ull;
constexpr uint64_t kBitsVs = 0x667b04293a65b5caull;

struct Switches {
  bool ibTrace = Env_Present("TG_PM4_IB_TRACE");
  bool drawTrace = Env_Present("TG_PM4_DRAW_TRACE");
  bool bindCheck = Env_Present("TG_PM4_BIND_CHECK");
  // With this set, BinTrace reads its limit from the environment again on each call, so that trace
  // can be switched on or off while the program runs.
  bool perPacket = Env_Present("TG_PM4_ENV_PER_PACKET");
  uint64_t binTrace = Env_Number("TG_PM4_BIN_TRACE", 0, 0, ~0ull);
  // Presence is kept apart from the value, so that an arming value of 0 can still be asked for.
  bool hasArm = Env_Present("TG_PM4_BIN_TRACE_ARM");
  uint64_t arm = Env_Number("TG_PM4_BIN_TRACE_ARM", 0, 0, ~0ull, 16);
  bool hasArmMask = Env_Present("TG_PM4_BIN_TRACE_ARMMASK");
  uint64_t armMask = Env_Number("TG_PM4_BIN_TRACE_ARMMASK", 0, 0, ~0ull, 16);
  uint64_t armFrame = Env_Number("TG_PM4_BIN_TRACE_FRAME", 0, 0, ~0ull);
  bool meterTrace = Env_Present("TG_PM4_METER_TRACE");
  uint64_t loadEvery = Env_Number("TG_PM4_LOADTRACE_EVERY", 0, 0, ~0ull);
};
const Switches& Config() {
  static const Switches s;
  return s;
}

// Pump-thread state.
uint32_t g_ibTraced = 0, g_drawTraced = 0, g_bindReports = 0;
uint64_t g_binTraced = 0;
bool g_binArmed = false;
uint32_t g_trail[kTrail];
uint32_t g_trailCount = 0;
// The last pixel-shader load seen by BindCheck. For an immediate load va stays 0, since the
// microcode has no guest address.
struct PsLoad {
  bool seen = false;
  uint32_t op = 0, va = 0, size = 0;
} g_lastPs;
uint64_t g_meterLastVs = 0;
uint64_t g_meterTransitions = 0, g_meterDraws = 0, g_bitsDraws = 0;

bool IsDraw(uint32_t op) { return op == kDrawIndx || op == kDrawIndx2; }
bool IsShaderLoad(uint32_t op) { return op == kImLoad || op == kImLoadImmediate; }
// The four bin opcodes are contiguous, 0x60 to 0x63, so a range test covers them.
bool IsBinPacket(uint32_t op) { return op >= kSetBinMaskLo && op <= kSetBinSelectHi; }

void BinTrace(const TraceContext& t, uint32_t op) {
  const Switches& sw = Config();
  uint64_t limit = sw.perPacket ? Env_Number("TG_PM4_BIN_TRACE", 0, 0, ~0ull) : sw.binTrace;
  if (limit == 0 || g_binTraced >= limit) return;
  // Arming is a latch: once select, mask and frame have matched at the same packet, tracing goes
  // on until the limit, even if the values change again.
  if (!g_binArmed)
    g_binArmed = (!sw.hasArm || t.binSelect == sw.arm) &&
                 (!sw.hasArmMask || t.binMask == sw.armMask) && t.frame >= sw.armFrame;
  if (!g_binArmed || !(IsDraw(op) || IsShaderLoad(op) || IsBinPacket(op))) return;
  ++g_binTraced;
  const char* verdict = t.skipped ? "SKIPPED" : "drawn";
  uint32_t d1 = t.src->Dword(t.position + 1);
  if (IsBinPacket(op)) {
    std::fprintf(stderr, "[pm4bin] %-15s %08X%s\n", Pm4_OpcodeName(op), d1,
                 t.skipped ? "   (SKIPPED)" : "");
  } else if (IsDraw(op)) {
    const uint32_t* regs = Pm4_Registers();
    // Each corner register packs two 15-bit values, at bits 0 and 16: 0x02D00500 prints as
    // 1280,720.
    uint32_t tl = regs[kRegScissorTl], br = regs[kRegScissorBr];
    std::fprintf(stderr,
                 "[pm4bin]     DRAW f=%" PRIu64 " pred=%u mask=%016" PRIX64 " select=%016" PRIX64
                 " scissor=%u,%u..%u,%u -> %s\n",
                 t.frame, t.header & 1, t.binMask, t.binSelect, tl & 0x7FFF, (tl >> 16) & 0x7FFF,
                 br & 0x7FFF, (br >> 16) & 0x7FFF, verdict);
  } else {
    std::fprintf(stderr,
                 "[pm4bin]     %s %s va=%08X size=%u pred=%u mask=%016" PRIX64 " select=%016" PRIX64
                 " -> %s\n",
                 Pm4_OpcodeName(op), (d1 & 1) ? "PS" : "VS",
                 op == kImLoad ? (d1 & 0x1FFFFFFCu) + kGpuPhysicalVirtual : 0u,
                 t.src->Dword(t.position + 2) & 0xFFFF, t.header & 1, t.binMask, t.binSelect,
                 verdict);
  }
}

// Occurrence n of a line is shown while n <= first, then at powers of two.
bool Shown(uint64_t n, uint64_t first) { return n <= first || (n & (n - 1)) == 0; }

// The draw's primitive and count from its initiator.
uint32_t Initiator(const TraceContext& t, uint32_t op, uint32_t n) {
  // DRAW_INDX has one dword ahead of its initiator and DRAW_INDX_2 has none. A body too short to
  // hold the initiator gives 0.
  uint32_t at = op == kDrawIndx ? 2 : 1;
  return at <= n ? t.src->Dword(t.position + at) : 0u;
}

// The binding is compared at every packet, so a change by a load, a replay restore or
// anything else shows at the first packet after it.
void MeterTrace(const TraceContext& t, uint32_t op, uint32_t n) {
  uint64_t vs = Pm4_BoundShader(0)->hash;
  if (vs != g_meterLastVs) {
    bool into = vs == kMeterVs;
    // The counter sits behind the short circuit, so it advances just for changes into or out of
    // the meter shader. The first 16 print, then numbers 32, 64, 128 and so on.
    if ((into || g_meterLastVs == kMeterVs) && Shown(++g_meterTransitions, 16))
      std::fprintf(stderr,
                   "[mtrvs] transition #%" PRIu64 " frame=%" PRIu64 ": vs %016" PRIx64
                   " -> %016" PRIx64 " (%s the meter)\n",
                   g_meterTransitions, t.frame, g_meterLastVs, vs, into ? "into" : "out of");
    g_meterLastVs = vs;
  }
  if (!IsDraw(op) || (vs != kMeterVs && vs != kBitsVs)) return;
  bool meter = vs == kMeterVs;
  uint64_t k = meter ? ++g_meterDraws : ++g_bitsDraws;
  if (!Shown(k, 32)) return;
  // The low six bits are the primitive and the top sixteen the count: 0x00060004 prints prim=4
  // count=6.
  uint32_t initiator = Initiator(t, op, n);
  std::fprintf(stderr,
               "%s draw #%" PRIu64 " frame=%" PRIu64 " %s prim=%u count=%u ps=%016" PRIx64
               " pred=%u -> %s\n",
               meter ? "[mtrvs] meter" : "[mtrbits] BIT", k, t.frame, Pm4_OpcodeName(op),
               initiator & 0x3F, initiator >> 16, Pm4_BoundShader(1)->hash, t.header & 1,
               t.skipped ? "SKIPPED" : "drawn");
}

void LoadTrace(const TraceContext& t, uint32_t op, uint32_t n) {
  // Dwords past the body read as 0, so a short packet does not show the following packet's words
  // as its own.
  auto d = [&](uint32_t i) { return i <= n ? t.src->Dword(t.position + i) : 0u; };
  const char* name = Pm4_OpcodeName(op);
  if (IsDraw(op)) {
    uint32_t initiator = Initiator(t, op, n);
    std::fprintf(stderr,
                 "[ldtrace] f=%" PRIu64 " depth=%d %s prim=%u count=%u vs=%016" PRIx64
                 " ps=%016" PRIx64 " -> %s\n",
                 t.frame, t.depth, name, initiator & 0x3F, initiator >> 16,
                 Pm4_BoundShader(0)->hash, Pm4_BoundShader(1)->hash,
                 t.skipped ? "SKIPPED" : "drawn");
  } else if (IsShaderLoad(op)) {
    std::fprintf(stderr, "[ldtrace] f=%" PRIu64 " depth=%d %s %s va=%08X size=%u\n", t.frame,
                 t.depth, name, (d(1) & 1) ? "PS" : "VS",
                 op == kImLoad ? (d(1) & 0x1FFFFFFCu) + kGpuPhysicalVirtual : 0u, d(2) & 0xFFFF);
  } else if (op == kIndirectBuffer || op == kIndirectBufferPfd) {
    std::fprintf(stderr, "[ldtrace] f=%" PRIu64 " depth=%d %s va=%08X size=%u\n", t.frame, t.depth,
                 name, GpuVirtual(d(1)), d(2) & 0xFFFFF);
  } else if (t.depth == 0) {
    std::fprintf(stderr, "[ldtrace] f=%" PRIu64 " ring %s header=%08X at %u\n", t.frame,
                 name != nullptr ? name : "?", t.header, t.position);
  }
}

void BindCheck(const TraceContext& t, uint32_t op, uint32_t n) {
  // The count keeps growing and its remainder picks the slot: the 30th opcode has index 29 and
  // overwrites slot 5.
  g_trail[g_trailCount++ % kTrail] = op;
  if (IsShaderLoad(op) && n >= 2) {
    uint32_t d1 = t.src->Dword(t.position + 1);
    // Low bits 01 mean a load for the pixel stage. A load with bit 1 set is ignored by the walk,
    // so it must not become the expected shader.
    if ((d1 & 3) == 1)
      g_lastPs = {true, op, op == kImLoad ? (d1 & 0x1FFFFFFCu) + kGpuPhysicalVirtual : 0u,
                  t.src->Dword(t.position + 2) & 0xFFFF};
    return;
  }
  if (!IsDraw(op) || !g_lastPs.seen || g_bindReports >= 24) return;
  const Pm4ShaderBinding& ps = *Pm4_BoundShader(1);
  // Address 0 stands in for an immediate load, so for that kind the sizes alone are compared.
  if (ps.size == g_lastPs.size && (g_lastPs.op != kImLoad || ps.va == g_lastPs.va)) return;
  ++g_bindReports;
  std::string trail;
  // The oldest entry still held: after 30 opcodes, indices 6 to 29 remain and print oldest first.
  uint32_t first = g_trailCount > kTrail ? g_trailCount - kTrail : 0;
  for (uint32_t i = first; i < g_trailCount; ++i) {
    const char* name = Pm4_OpcodeName(g_trail[i % kTrail]);
    char piece[32];
    std::snprintf(piece, sizeof piece, " %s", name != nullptr ? name : "?");
    trail += piece;
  }
  std::fprintf(stderr,
               "[pm4] BIND CHECK: draw with PS %016" PRIx64
               " (va=%08X size=%u) but the last PS load was %s va=%08X size=%u (pred=%d); "
               "trail:\n[pm4]  %s\n",
               ps.hash, ps.va, ps.size, Pm4_OpcodeName(g_lastPs.op), g_lastPs.va, g_lastPs.size,
               int(t.header & 1), trail.c_str());
}
}  // namespace

void Pm4_TraceType3(const TraceContext& t) {
  const Switches& sw = Config();
  uint32_t op = (t.header >> 8) & 0x7F;
  // The header stores the body length minus one: 0xC0012D00 is opcode 0x2D with two body dwords.
  uint32_t n = ((t.header >> 16) & 0x3FFF) + 1;
  auto d = [&](uint32_t i) { return i <= n ? t.src->Dword(t.position + i) : 0u; };
  if (sw.ibTrace && (op == kIndirectBuffer || op == kIndirectBufferPfd) && g_ibTraced < 64)
    std::fprintf(stderr, "[pm4ib] #%u depth=%d header=%08X body=%08X %08X -> va=%08X size=%u\n",
                 ++g_ibTraced, t.depth, t.header, d(1), d(2), GpuVirtual(d(1)), d(2) & 0xFFFFF);
  if (sw.drawTrace && IsDraw(op) && g_drawTraced < 24) {
    bool indx = op == kDrawIndx;
    uint32_t initiator = indx ? d(2) : d(1);
    // Bits 6 and 7 at zero mean indices fetched from memory, and the body must also reach the
    // index address and size dwords. Other draws are neither printed nor counted.
    bool indexed = (initiator & 0xC0) == 0 && n >= (indx ? 4u : 3u);
    if (indexed)
      std::fprintf(stderr, "[pm4draw] #%u %s initiator=%08X index=%08X size=%08X\n", ++g_drawTraced,
                   Pm4_OpcodeName(op), initiator, indx ? d(3) : d(2), indx ? d(4) : d(3));
  }
  if (sw.bindCheck) BindCheck(t, op, n);
  if (sw.binTrace != 0 || sw.perPacket) BinTrace(t, op);
  if (sw.meterTrace) MeterTrace(t, op, n);
  // Whole frames are chosen: a period of 60 traces frames 0, 60, 120 and so on.
  if (sw.loadEvery != 0 && t.frame % sw.loadEvery == 0) LoadTrace(t, op, n);
}

bool Pm4_RingTraceOn() { return Config().loadEvery != 0; }

void Pm4_TraceRingPacket(uint32_t header, uint32_t position, uint64_t frame) {
  uint64_t every = Config().loadEvery;
  // Turning type 3 away here also keeps the index below within the three names.
  if (every == 0 || frame % every != 0 || (header >> 30) == 3) return;
  static const char* const kKinds[] = {"TYPE0", "TYPE1", "FILLER"};
  std::fprintf(stderr, "[ldtrace] f=%" PRIu64 " ring %s header=%08X at %u\n", frame,
               kKinds[header >> 30], header, position);
}
