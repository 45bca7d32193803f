// The draw's viewport, scissor and window-coordinate transform, scaled from the title's
// 1280x720 space to the internal resolution, and the recorded state (pipeline, dynamic state,
// descriptor sets, push constants) through the state cache of the current command buffer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw/par_record.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Indices into the guest register array, counted in 32-bit registers. Some name the first of a
// run: kVportXScale is followed by the x offset, y scale and y offset, and kBlendRed by three more
// blend components.
constexpr uint32_t kSurfaceInfo = 0x2000, kWindowOffset = 0x2080, kScissorTl = 0x2081,
                   kScissorBr = 0x2082, kBlendRed = 0x2105, kStencilRefMask = 0x210D,
                   kVportXScale = 0x210F, kDepthControl = 0x2200, kVteCntl = 0x2206,
                   kPolyOffsetScale = 0x2380, kPolyOffset = 0x2381;

// Reinterprets a register's bits as a float; memcpy does this without breaking the aliasing rules.
float F(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Sign-extends a 15-bit field by subtracting twice the weight of bit 14: 0x7FFF gives 32767 -
// 32768 = -1, and 0x3FFF stays 16383. Bit 15 and above are ignored, so a packed register half can
// be passed unmasked.
int32_t Signed15(uint32_t v) { return int32_t(v & 0x7FFF) - int32_t((v << 1) & 0x8000); }

// What was last set on the current command buffer. A value counts only while its valid flag is
// true; the pipeline needs no flag because null matches no real pipeline.
struct StateCache {
  VkPipeline pipeline = VK_NULL_HANDLE;
  bool viewportValid = false, scissorValid = false, blendValid = false, stencilValid = false;
  bool setsBound = false;
  DrawViewport viewport;
  DrawScissor scissor;
  uint32_t blend[4] = {};
  uint32_t stencil[3] = {};
};
StateCache g_state;
DrawStateTallies g_tally;

// One call of the device command table, or its tally under TG_VK_NO_DRIVER_RECORD.
bool Record() {
  // Each refused call adds to the tally, so this is asked once per command, directly before it.
  if (!NoDriverRecord()) return true;
  ++g_tally.skippedCalls;
  DrawPath_SkipRecordCall();
  return false;
}

void TraceViewport(uint32_t vte, float xs, float xo, float ys, float yo, const ViewportResult& r,
                   const uint32_t* regs) {
  static std::unordered_set<std::string> seen;
  // Only distinct lines are kept and printed; the cap bounds both the memory and the output.
  if (seen.size() >= 2048) return;
  char line[512];
  const uint32_t info = regs[kSurfaceInfo];
  std::snprintf(line, sizeof line,
                "[vkvp] vte=%02X xs=%.1f xo=%.1f ys=%.1f yo=%.1f -> viewport %.1f,%.1f %.1fx%.1f  "
                "scissor %d,%d %ux%u  winoff=%08X posScale=%.5f,%.5f posOffset=%.2f,%.2f "
                "surfacePitch=%u msaa=%u surfaceInfo=%08X depthControl=%02X",
                vte, xs, xo, ys, yo, r.viewport.x, r.viewport.y, r.viewport.width,
                r.viewport.height, r.scissor.x, r.scissor.y, r.scissor.width, r.scissor.height,
                regs[kWindowOffset], r.xform.posScale[0], r.xform.posScale[1], r.xform.posOffset[0],
                r.xform.posOffset[1], info & 0x3FFF, (info >> 16) & 3, info,
                regs[kDepthControl] & 0xFF);
  if (seen.insert(line).second) std::fprintf(stderr, "%s\n", line);
}
}  // namespace

ViewportInputs ViewportInputsOfRenderer() {
  ViewportInputs in;
  in.frontWidth = R->titleWidth;
  in.frontHeight = R->titleHeight;
  in.edramWidth = R->titleWidth;
  // The height is at least 1024, so a 720-line title still gets a 1024-line EDRAM space for window
  // coordinates and scissor clamping.
  in.edramHeight = R->titleHeight > 1024 ? R->titleHeight : 1024;
  in.renderWidth = R->edramColor.width;
  in.renderHeight = R->edramColor.height;
  const Resolution res = InternalRes();
  in.internalWidth = res.width;
  in.internalHeight = res.height;
  ShadowRes(in.shadowWidth, in.shadowHeight);
  return in;
}

// Derives the position transform, viewport and scissor from the registers without recording
// anything. The viewport is first built in guest pixels and then scaled, while the scissor is
// scaled as it is computed. Both must use the same wt and ht, or they would cover different areas.
ViewportResult ComputeViewport(const uint32_t* regs, uint32_t tileOffset,
                               const ViewportInputs& in) {
  const DrawSwitches& sw = DrawSw();
  ViewportResult r;
  const uint32_t vte = regs[kVteCntl];
  // Each VTE bit enables one scale or offset; a disabled one falls back to the identity, 1 for a
  // scale and 0 for an offset.
  const float xs = (vte & 1) ? F(regs[kVportXScale]) : 1.0f;
  const float xo = (vte & 2) ? F(regs[kVportXScale + 1]) : 0.0f;
  const float ys = (vte & 4) ? F(regs[kVportXScale + 2]) : 1.0f;
  const float yo = (vte & 8) ? F(regs[kVportXScale + 3]) : 0.0f;
  const uint32_t info = regs[kSurfaceInfo];
  const bool msaa4 = ((info >> 16) & 3) == 2;
  const float W = float(sw.windowCoordsFront ? in.frontWidth : in.edramWidth);
  const float H = float(sw.windowCoordsFront ? in.frontHeight : in.edramHeight);

  // Bit 0 decides for both axes. When it is set, positions pass unchanged and the viewport does
  // the mapping; otherwise they are window pixels and must be brought to -1..1 here.
  if (vte & 1) {
    r.xform.posScale[0] = r.xform.posScale[1] = 1.0f;
    r.xform.posOffset[0] = r.xform.posOffset[1] = 0.0f;
  } else {
    // With W = 1280, a window x of 640 becomes 640 * 2 / 1280 - 1 = 0, the centre.
    float sx = 2.0f / W, sy = 2.0f / H;
    if (msaa4 && !sw.noMsaaWindowScale) {
      sx *= 2.0f;
      TG_COUNT_OWN("draw: window coordinates scaled for a 4x MSAA surface");
      if (!sw.noMsaaWindowScaleY) {
        sy *= 2.0f;
        TG_COUNT_OWN("draw: window Y also scaled for a 4x MSAA surface");
      }
    }
    uint32_t v = regs[kWindowOffset];
    // The register wins over the caller's tile offset, which is used only when the register is 0.
    if (v == 0) {
      v = tileOffset;
      if (v != 0)
        TG_COUNT_OWN("draw: EDRAM-space draw inside a tile replay placed at the tile's origin");
    }
    // The x offset sits in the low half and y in the high half, both signed.
    const int32_t ox = Signed15(v), oy = Signed15(v >> 16);
    r.xform.posOffset[0] = r.xform.posOffset[1] = -1.0f;
    if ((ox != 0 || oy != 0) && !sw.noMsaaWindowScale) {
      r.xform.posOffset[0] = -2.0f * float(ox) / W - 1.0f;
      r.xform.posOffset[1] = -2.0f * float(oy) / H - 1.0f;
      TG_COUNT_OWN("draw: window coordinates moved to the tile's screen origin");
    }
    r.xform.posScale[0] = sx;
    r.xform.posScale[1] = sy;
  }
  if (sw.halfPixel) {
    // One pixel spans 2 / width in clip space, so this shifts by half a pixel towards the negative
    // side.
    r.xform.halfPixel[0] = -1.0f / float(in.frontWidth);
    r.xform.halfPixel[1] = -1.0f / float(in.frontHeight);
  }

  DrawViewport& vp = r.viewport;
  if (vte & 1) {
    // The register holds half the width and the centre: xs = 640 and xo = 640 give x 0 and width
    // 1280. The sign of the scale is dropped.
    vp.x = xo - std::fabs(xs);
    vp.width = 2.0f * std::fabs(xs);
    if (sw.noFlipY) {
      vp.y = yo - std::fabs(ys);
      vp.height = 2.0f * std::fabs(ys);
    } else {
      // A negative height makes Vulkan flip y, so the origin moves to the opposite edge: ys = -360
      // and yo = 360 give y 720 and height -720.
      vp.y = yo + std::fabs(ys);
      vp.height = -2.0f * std::fabs(ys);
    }
  } else {
    // Covers the same W by H that the window transform divided by, so the two cancel and a window
    // pixel lands on itself before the resolution scale.
    vp.x = 0;
    vp.y = 0;
    vp.width = W;
    vp.height = H;
  }
  vp.minDepth = 0.0f;
  vp.maxDepth = 1.0f;
  uint32_t wt = in.internalWidth, ht = in.internalHeight;
  // The mask keeps the surface pitch and the MSAA field: a pitch of 0x410 (1040) with MSAA field 0
  // takes the shadow size instead of the internal one.
  if ((info & 0x33FFF) == 0x410) {
    wt = in.shadowWidth;
    ht = in.shadowHeight;
  }
  if (ht != in.internalHeight) TG_COUNT_OWN("draw: shadow-pass draw at a reduced shadow tier");
  if (wt != 1280 || ht != 720) {
    // At 1920x1080 both factors are 1.5, so a flipped height of -720 becomes -1080 and keeps its
    // sign.
    const float fx = float(wt) / 1280.0f, fy = float(ht) / 720.0f;
    vp.x *= fx;
    vp.width *= fx;
    vp.y *= fy;
    vp.height *= fy;
  }
  // A non-finite value would reach the driver as an invalid viewport.
  if (!(vp.width > 0) || vp.height == 0 || !std::isfinite(vp.width) || !std::isfinite(vp.height) ||
      !std::isfinite(vp.x) || !std::isfinite(vp.y)) {
    // Writing the test as !(width > 0) also catches NaN. Height is compared with 0 only, because a
    // flipped viewport has a negative one. The scissor is not filled in on this return.
    TG_COUNT_OWN("draw: degenerate viewport");
    r.skip = true;
    return r;
  }

  DrawScissor& sc = r.scissor;
  sc.x = sc.y = 0;
  // The whole render target is the default; it stays when the guest scissor is all zero or starts
  // outside the EDRAM space.
  sc.width = in.renderWidth;
  sc.height = in.renderHeight;
  const uint32_t tl = regs[kScissorTl], br = regs[kScissorBr];
  // 64-bit values keep the later products with wt and ht from overflowing.
  const uint64_t tlx = tl & 0x7FFF, tly = (tl >> 16) & 0x7FFF;
  const uint64_t brx = br & 0x7FFF, bry = (br >> 16) & 0x7FFF;
  const bool unset = tlx == 0 && tly == 0 && brx == 0 && bry == 0;
  if (!unset && tlx < in.edramWidth && tly < in.edramHeight) {
    if (brx <= tlx || bry <= tly) {
      // An empty scissor draws nothing on the console; the full screen would be wrong.
      TG_COUNT_OWN("draw: empty guest scissor");
      r.skip = true;
      return r;
    }
    // The far corner is clamped after the empty test. As the near corner is already inside, the
    // clamped extent is at least one guest pixel.
    const uint64_t ex = brx < in.edramWidth ? brx : in.edramWidth;
    const uint64_t ey = bry < in.edramHeight ? bry : in.edramHeight;
    // Integer division truncates. At wt = 1920, a left edge of 100 and a right edge of 740 give x
    // 150 and width 960.
    sc.x = int32_t(tlx * wt / 1280);
    sc.y = int32_t(tly * ht / 720);
    sc.width = uint32_t((ex - tlx) * wt / 1280);
    sc.height = uint32_t((ey - tly) * ht / 720);
  }
  if (sw.scissor1px) sc.width = sc.height = 1;
  if (sw.viewportTrace) TraceViewport(vte, xs, xo, ys, yo, r, regs);
  return r;
}

// Compares each piece of state with the cache and records only what differs; push constants are
// recorded on every call. The cache is updated even when Record() refuses a command, so the saved
// counts are the same with or without driver recording.
void RecordDrawState(VkPipeline pipeline, const uint32_t* regs, const DrawViewport& viewport,
                     const DrawScissor& scissor, const DrawPushConstants& push) {
  const DrawSwitches& sw = DrawSw();
  // The frame start (and any pass of the renderer's own) clears the bound pipeline: nothing
  // this cache remembers is bound on the command buffer any more.
  if (R->bound.pipeline == VK_NULL_HANDLE) {
    // Must come before the comparisons below, which would otherwise skip state the command buffer
    // does not have.
    DrawPath_ResetStateCache();
    DrawPath_ResetBindCache();
  }
  const bool cache = !sw.noStateCache;
  VkCommandBuffer cb = R->cmd;
  ++g_tally.passes;
  TG_COUNT_OWN("state: dynamic-state passes");
  if (!cache || pipeline != g_state.pipeline) {
    if (Record()) g_dfn.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Under Vulkan, binding a pipeline whose stencil values are static invalidates the dynamic
    // ones, so the triple is set again after every bind.
    g_state.stencilValid = false;
    g_state.pipeline = pipeline;
    // A non-null value here tells the next call that the cache still describes this command
    // buffer.
    R->bound.pipeline = pipeline;
  } else {
    ++g_tally.pipelineSaved;
    TG_COUNT_OWN("state: pipeline bind saved");
  }
  if (cache && g_state.viewportValid &&
      std::memcmp(&g_state.viewport, &viewport, sizeof viewport) == 0) {
    ++g_tally.viewportSaved;
    TG_COUNT_OWN("state: viewport saved");
  } else {
    VkViewport v{viewport.x,      viewport.y,        viewport.width,
                 viewport.height, viewport.minDepth, viewport.maxDepth};
    if (Record()) g_dfn.CmdSetViewport(cb, 0, 1, &v);
    g_state.viewport = viewport;
    g_state.viewportValid = true;
  }
  if (cache && g_state.scissorValid &&
      std::memcmp(&g_state.scissor, &scissor, sizeof scissor) == 0) {
    ++g_tally.scissorSaved;
    TG_COUNT_OWN("state: scissor saved");
  } else {
    VkRect2D rect{{scissor.x, scissor.y}, {scissor.width, scissor.height}};
    if (Record()) g_dfn.CmdSetScissor(cb, 0, 1, &rect);
    g_state.scissor = scissor;
    g_state.scissorValid = true;
  }
  const uint32_t* blend = regs + kBlendRed;
  if (cache && g_state.blendValid && std::memcmp(g_state.blend, blend, 16) == 0) {
    ++g_tally.blendSaved;
    TG_COUNT_OWN("state: blend constants saved");
  } else {
    float f[4];
    std::memcpy(f, blend, 16);
    if (Record()) g_dfn.CmdSetBlendConstants(cb, f);
    std::memcpy(g_state.blend, blend, 16);
    g_state.blendValid = true;
  }
  // Only counted here; no depth-bias command is recorded.
  if (!sw.noPolyOffset && (regs[kPolyOffsetScale] != 0 || regs[kPolyOffset] != 0)) {
    ++g_tally.polyOffsetDraws;
    StatAdd(g_drawStats.polyOffsetDraws);
  }
  if (!sw.noStencil && (regs[kDepthControl] & 1)) {
    ++g_tally.stencilDraws;
    StatAdd(g_drawStats.stencilDraws);
    const uint32_t v = regs[kStencilRefMask];
    // Reference, compare mask and write mask from the low byte up: 0x00FF0F01 gives 1, 0x0F and
    // 0xFF.
    const uint32_t triple[3] = {v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF};
    if (cache && g_state.stencilValid && std::memcmp(g_state.stencil, triple, 12) == 0) {
      ++g_tally.stencilSaved;
      TG_COUNT_OWN("state: stencil triple saved");
    } else {
      if (Record()) g_dfn.CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, triple[0]);
      if (Record()) g_dfn.CmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, triple[1]);
      if (Record()) g_dfn.CmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, triple[2]);
      std::memcpy(g_state.stencil, triple, 12);
      g_state.stencilValid = true;
    }
  }
  // The sets are bound once and survive pipeline changes, as no dynamic offsets vary between
  // draws.
  if (cache && g_state.setsBound) {
    ++g_tally.setsSaved;
    TG_COUNT_OWN("state: descriptor set bind saved");
  } else {
    if (Record())
      g_dfn.CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R->pipelineLayout, 0,
                                  R->setCount, R->sets, 0, nullptr);
    g_state.setsBound = true;
  }
  if (Record())
    g_dfn.CmdPushConstants(cb, R->pipelineLayout,
                           VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof push, &push);
}

// The deferred counterpart of RecordDrawState: it stores the complete state in the capture and
// neither reads nor changes the cache, so a capture does not depend on the draws before it.
void CaptureDrawState(DrawCapture& cap, VkPipeline pipeline, const uint32_t* regs,
                      const DrawViewport& viewport, const DrawScissor& scissor,
                      const DrawPushConstants& push) {
  const DrawSwitches& sw = DrawSw();
  cap.pipeline = pipeline;
  cap.viewport = VkViewport{viewport.x,      viewport.y,        viewport.width,
                            viewport.height, viewport.minDepth, viewport.maxDepth};
  cap.scissor = VkRect2D{{scissor.x, scissor.y}, {scissor.width, scissor.height}};
  std::memcpy(cap.blend, regs + kBlendRed, 16);
  if (!sw.noPolyOffset && (regs[kPolyOffsetScale] != 0 || regs[kPolyOffset] != 0)) {
    ++g_tally.polyOffsetDraws;
    StatAdd(g_drawStats.polyOffsetDraws);
  }
  const uint32_t v = regs[kStencilRefMask];
  cap.stencilEnabled = !sw.noStencil && (regs[kDepthControl] & 1) ? 1 : 0;
  if (cap.stencilEnabled) {
    ++g_tally.stencilDraws;
    StatAdd(g_drawStats.stencilDraws);
  }
  // Filled even when the stencil test is off; stencilEnabled tells whether they apply.
  cap.stencilReference = v & 0xFF;
  cap.stencilCompareMask = (v >> 8) & 0xFF;
  cap.stencilWriteMask = (v >> 16) & 0xFF;
  std::memcpy(cap.push, &push, sizeof push);
  // Clears the buffer bindings so that nothing from an earlier use of the capture remains.
  cap.bindingCount = 0;
  cap.indexBuffer = VK_NULL_HANDLE;
  cap.indexOffset = 0;
  cap.indexType = 0;
}

const DrawStateTallies& DrawState_Tallies() { return g_tally; }

// Forgets the cached state only; the tallies keep running.
void DrawPath_ResetStateCache() { g_state = StateCache{}; }
