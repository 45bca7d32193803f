// The rhythm of one renderer frame: opening the frame's command buffer, the pass on the
// EDRAM images, the deferred resolve clears, the draw-order gate and the one path that turns
// the renderer off when the device is lost.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

// Opens a frame's command buffer, brackets the rendering on the EDRAM images and shuts the
// renderer down when a Vulkan call fails. BeginFrame comes first and sets `recording`;
// BeginRendering and EndRendering then toggle `passOpen`, and each returns early when its flag is
// not in the expected state. Clears wait in `pendingClears` until a pass opens or
// FlushPendingClears makes a short pass for them. With `parallelRecord` the pass is only noted
// here and the draw path records the rendering instances.
uint64_t g_prTailDraws = 0, g_prTailInstances = 0, g_prEmptyInstances = 0, g_cycPendBeginNs = 0;

namespace {
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

long OrderPoison() {
  static const long n = [] {
    const long v = Frame_OrderPoisonSwitch();
    if (v < 0) return -1L;
    std::fprintf(stderr,
                 "[order] TG_VK_ORDER_POISON=%ld — transposing one adjacent pair per frame. THE "
                 "GATE MUST FAIL; if it does not, the gate is not measuring order at all\n",
                 v);
    return v;
  }();
  return n;
}

// Runs from BeginFrame on the lists the previous frame left behind. In serial mode the submitted
// list is a copy of the recorded one, so there only the poison can make the hashes differ.
void CheckDrawOrder() {
  const uint64_t recorded = OrderHash(R->recordOrder.data(), R->recordOrder.size());
  if (R->parallelRecord)
    DrawPath_SubmittedOrder(R->submittedOrder);
  else
    R->submittedOrder = R->recordOrder;
  const long n = OrderPoison();
  // The pair n, n + 1 must both exist: with three draws, n = 1 swaps the last two and n = 2 swaps
  // nothing.
  if (n >= 0 && size_t(n) + 1 < R->submittedOrder.size())
    std::swap(R->submittedOrder[size_t(n)], R->submittedOrder[size_t(n) + 1]);
  const uint64_t submitted = OrderHash(R->submittedOrder.data(), R->submittedOrder.size());
  ++R->orderFramesChecked;
  if (recorded == submitted) return;
  ++R->orderMismatches;
  if (R->orderMismatches <= 8)
    std::fprintf(stderr,
                 "[order] ** FRAME %llu: SUBMITTED ORDER DIFFERS FROM RECORD ORDER, first "
                 "divergence at draw %zu of %zu\n",
                 (unsigned long long)R->frameNo, FirstDivergence(R->recordOrder, R->submittedOrder),
                 R->recordOrder.size());
}

void RecordStoreMirror() {
  if (!R->storeMirror.buffer || R->mirrorCopies.empty()) return;
  uint64_t bytes = 0;
  // Goes out in batches of at most 4096 regions: 10000 copies become 4096, 4096 and 1808.
  for (size_t at = 0; at < R->mirrorCopies.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, R->mirrorCopies.size() - at);
    vkCmdCopyBuffer(R->cmd, R->streamStore.buffer, R->storeMirror.buffer, uint32_t(n),
                    R->mirrorCopies.data() + at);
  }
  for (const VkBufferCopy& c : R->mirrorCopies) bytes += c.size;
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask =
      VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
  // Without this barrier, draws later in the frame could fetch indices, vertices or shader data
  // before the copies have landed.
  vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       0, 1, &mb, 0, nullptr, 0, nullptr);
  R->mirrorCopyCount += R->mirrorCopies.size();
  R->mirrorCopyBytes += bytes;
  R->mirrorCopies.clear();
}

// Must be called inside a rendering instance, because vkCmdClearAttachments is only valid there.
// The list is emptied afterwards so that no later pass repeats a clear over new draws.
void EmitPendingClears() {
  for (const PendingClear& p : R->pendingClears) {
    VkClearAttachment a{};
    a.aspectMask = p.colour ? VK_IMAGE_ASPECT_COLOR_BIT
                            : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    a.colorAttachment = 0;
    a.clearValue = p.value;
    VkClearRect rect{p.rect, 0, 1};
    vkCmdClearAttachments(R->cmd, 1, &a, 1, &rect);
  }
  R->pendingClears.clear();
}

// Both images must be in their attachment layouts before rendering begins, so this goes ahead of
// the begin call and never inside the pass.
void EdramToAttachments() {
  Barrier(R->cmd, R->edramColor, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_IMAGE_ASPECT_COLOR_BIT);
  Barrier(R->cmd, R->edramDepth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}
}  // namespace

void BeginLoadStoreRendering(PFN_vkCmdBeginRendering begin, VkCommandBuffer cb,
                             VkImageView colourView, VkImageView depthView, uint32_t width,
                             uint32_t height) {
  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour.imageView = colourView;
  colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // LOAD and STORE keep what earlier passes drew, so a frame can be split into several passes
  // without losing pixels.
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = depthView;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {width, height}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &colour;
  ri.pDepthAttachment = &depth;
  // Depth and stencil share one view and one set of load and store operations.
  ri.pStencilAttachment = &depth;
  begin(cb, &ri);
}

void BeginEdramRendering(VkCommandBuffer cb) {
  BeginLoadStoreRendering(vkCmdBeginRendering, cb, R->edramColor.view, R->edramDepth.view,
                          R->edramColor.width, R->edramColor.height);
}

// Multiplying after each XOR makes the result depend on position, so the same keys in another
// order normally hash differently. An empty list gives the start value.
uint64_t OrderHash(const uint64_t* keys, size_t count) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < count; ++i) {
    h ^= keys[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Without a differing element the answer is the shorter length: {1, 2, 3} against {1, 2} gives 2.
size_t FirstDivergence(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

void RendererOff(const char* where, VkResult r) {
  // Only the first failure is reported; once `g_active` is false later calls return here, so the
  // shown reason stays the original one.
  if (!g_active) return;
  char reason[256];
  if (r == VK_ERROR_DEVICE_LOST) {
    std::fprintf(stderr,
                 "[vk] DEVICE LOST in %s at frame %llu — the renderer is OFF for the rest of the "
                 "run; the game goes on without pictures\n",
                 where, (unsigned long long)(R ? R->frameNo : 0));
    std::snprintf(reason, sizeof reason, "the GPU device was lost in %s at frame %llu", where,
                  (unsigned long long)(R ? R->frameNo : 0));
  } else {
    std::fprintf(stderr, "[vk] %s failed: VkResult %d\n", where, int(r));
    std::snprintf(reason, sizeof reason, "%s failed: %s (%d)", where, ResultName(r), int(r));
  }
  g_active = false;
  // Clearing `recording` makes BeginRendering and FlushPendingClears return early for the frame
  // that was cut short.
  if (R) R->recording = false;
  char text[300];
  std::snprintf(text, sizeof text, "FAILED: %s", reason);
  BugReport_SetRenderer(text);
  Host_ShowRendererFailure(reason);
}

// Everything but VK_SUCCESS turns the renderer off, including Vulkan's positive status codes, so
// calls that may normally return one of those must not go through here.
bool FrameCallOk(const char* call, VkResult r) {
  if (r == VK_SUCCESS) return true;
  RendererOff(call, r);
  return false;
}

void RetireImageWithSlot(Image& img, uint32_t slot) {
  // The queue's growth tells whether RetireImage queued the image. If it did, the slot waits with
  // it; if not, the slot is free at once. Slot 0 stands for no slot.
  const size_t before = R->retired.size();
  RetireImage(img);
  if (R->retired.size() > before)
    R->retired.back().slot2D = slot;
  else if (slot != 0)
    R->freeSlots2D.push_back(slot);
}

void DestroyRetiredImages() {
  // With two frames in flight, an image retired at frame 10 goes at frame 13. The loop stops at
  // the first entry that is too young, which relies on the queue being in frame order.
  while (!R->retired.empty() && R->frameNo >= R->retired.front().frame + R->framesInFlight + 1) {
    RetiredImage& front = R->retired.front();
    DestroyImage(front.image);
    if (front.slot2D != 0) R->freeSlots2D.push_back(front.slot2D);
    R->retired.pop_front();
    TG_COUNT("retired image destroyed after its fences");
  }
}

void BeginFrame() {
  if (!R || !g_active || R->recording) return;
  // A failed rescale turns the renderer off, but this frame is still begun.
  ApplyPendingRenderScale();
  FrameSlot& slot = R->slots[R->currentSlot];
  R->cmd = slot.cmd;
  R->fence = slot.fence;
  // Vulkan forbids resetting a command buffer that is still pending, so this slot's previous
  // submit must have finished by now.
  if (!FrameCallOk("vkResetCommandBuffer", vkResetCommandBuffer(R->cmd, 0))) return;
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!FrameCallOk("vkBeginCommandBuffer", vkBeginCommandBuffer(R->cmd, &bi))) return;
  // Set only after both calls succeeded, so a failed begin leaves the frame closed.
  R->recording = true;
  R->passOpen = false;
  // The fetch memo is stamped with the generation: a new one per frame sends each texture's
  // first fetch of the frame through the content guard.
  ++g_texGen;
  if (g_timestampPeriodNs > 0) GpuFrameStart();
  // The mirror copies run whatever the timestamp support, or the list would only grow.
  RecordStoreMirror();
  ++R->mirrorEpoch;
  // Each slot writes only its own share of the arena, leaving alone data the GPU may still read
  // for another frame. With 96 MiB and three slots, slot 1 gets 32 to 64 MiB.
  const uint64_t part = R->arena.size / R->framesInFlight;
  R->arenaBegin = uint64_t(R->currentSlot) * part;
  R->arenaEnd = R->arenaBegin + part;
  R->arenaCursor = R->arenaBegin;
  DrawPath_StreamCensusFrame();
  DrawPath_ClearStreamTable();
  R->guardByteBudget = 4194304;
  DrawPath_ReuseCensusFrame();
  DrawPath_ConstantsFrame(R->currentSlot, R->framesInFlight);
  // Has to come before the clear below, which drops the order being checked.
  if (OrderGateArmed() && !R->recordOrder.empty()) CheckDrawOrder();
  R->recordOrder.clear();
  if (R->parallelRecord) {
    DrawPath_ResetRecorder(R->currentSlot);
    R->captures.clear();
    R->parRecPassOpen = false;
    R->parRecInstances = 0;
  }
  R->lastFrameDraws = R->frameDraws;
  R->frameDraws = 0;
  R->lastFrameProbeDraws = R->frameProbeDraws;
  R->frameProbeDraws = 0;
  R->frameDrawMax = 0;
  // A new command buffer inherits no bindings, so remembered state would wrongly skip binds the
  // frame needs.
  R->bound = BoundState{};
}

void BeginRendering() {
  if (!R || !R->recording || R->passOpen) return;
  const uint64_t t0 = NowNs();
  {
    GpuSeg seg(GpuSegBegin(), 11);
    EdramToAttachments();
  }
  if (R->parallelRecord) {
    // The recorder's first instance of the pass carries the pending clears.
    R->parRecPassOpen = true;
    R->parRecInstances = 0;
    R->passColorView = R->edramColor.view;
    R->passDepthView = R->edramDepth.view;
    R->passWidth = R->edramColor.width;
    R->passHeight = R->edramColor.height;
  } else {
    BeginEdramRendering(R->cmd);
    if (!R->pendingClears.empty()) {
      EmitPendingClears();
      TG_COUNT("clear: deferred emitted at pass open (serial)");
    }
  }
  R->passOpen = true;
  g_cycPendBeginNs += NowNs() - t0;
  GpuPassOpen();
}

void EndRendering() {
  if (!R || !R->passOpen) return;
  bool deferred = false;
  // Tests whether this pass was left to the recorder. Such a pass never began rendering on
  // `R->cmd`, so an end call there would have no matching begin.
  if (R->parRecPassOpen) {
    // Every instance of the pass ends its own rendering: the tail (or an empty instance for
    // the pending clears) is the last one.
    deferred = true;
    DrawPath_EndCapturePass();
    R->parRecPassOpen = false;
  }
  GpuPassClose();
  if (!deferred) vkCmdEndRendering(R->cmd);
  R->passOpen = false;
}

// Opens a pass without draws just to carry out the waiting clears, for when the images' content is
// needed before the next draw. It does nothing inside an open pass, and outside recording the
// clears stay queued.
void FlushPendingClears(const char* counter) {
  if (!R || R->pendingClears.empty() || !R->recording || R->passOpen) return;
  GpuSeg seg(GpuSegBegin(), 6);
  EdramToAttachments();
  BeginEdramRendering(R->cmd);
  EmitPendingClears();
  vkCmdEndRendering(R->cmd);
  TG_COUNT_NAMED(counter);
}
