// EDRAM resolves: a copy-mode draw copies a rectangle of the EDRAM stand-in into the
// snapshot image of its destination surface, records the tiny surfaces' guest write-back,
// refreshes views and cube faces, notes the front buffer and queues its clears.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Turns each guest copy command into host image copies and clears. DoResolve decodes the registers
// into a Decision, CopyIntoSnapshot brings the rectangle into the snapshot kept for that address,
// and Clears then clears the EDRAM images or queues that work. The copy has to come first, because
// the clear wipes what it reads. Snapshots live in R->snapshots, with the top key bit marking
// depth, and FindSnapshot looks them up by that key. g_texGen rises whenever a snapshot is created
// or dropped here, and the other globals are statistics.
uint64_t g_texGen = 0;
// Both histograms use the index from PassBucket, which must stay below 15, so dividing the draws
// by the passes of one bucket gives its mean draw count.
uint64_t g_passCount = 0, g_passDraws = 0, g_passMax = 0, g_passHist[15] = {},
         g_passHistDraws[15] = {};
// Indexed by the timing class of the pass, which must stay below 3.
uint64_t g_cycN[3] = {}, g_cycResolveNs[3] = {}, g_cycBeginNs[3] = {}, g_cycBroke[3] = {};
uint64_t g_gpResolvePixels = 0, g_gpClearN = 0, g_gpClearFullPixels = 0, g_gpClearScopedPixels = 0,
         g_wawN = 0;
uint64_t g_ccCopies = 0, g_ccPixels = 0, g_ccDead = 0, g_ccDeadPixels = 0, g_ccSampleMarks = 0;

namespace {
// One distinct rectangle copied into a surface. sampled becomes 1 when the surface is read and
// returns to 0 on the next copy. pixels belongs to the latest copy, while dead and deadPixels add
// up the copies that were overwritten unread.
struct CcRecord {
  uint32_t x, y, w, h;
  uint32_t sampled;
  uint64_t pixels;
  uint64_t dead, deadPixels;
};
// Allocated once and not freed, so the map stays usable during exit, whatever order static
// destructors run in.
std::unordered_map<uint32_t, std::vector<CcRecord>>& CcMap() {
  static auto* m = new std::unordered_map<uint32_t, std::vector<CcRecord>>;
  return *m;
}

// The steady clock does not jump when the system time is changed, so a difference between two
// readings is a true duration.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

struct Switches {
  bool noDepthResolve, smallEdram, noTileFold, noWriteback, noDeferred, deferFull, scopedClear,
      depthFar, clearPoison;
  double shadowFill;    // negative: off
  long long traceFrom;  // -1: off
  long long tracePasses;
};

// Reads the environment on the first call only, so changing a variable later has no effect.
// DoResolve calls this early, which makes the clear-mode message appear even if no clear follows.
const Switches& Sw() {
  static const Switches s = [] {
    Switches w{};
    w.noDepthResolve = Env_Present("TG_VK_NO_DEPTH_RESOLVE");
    w.smallEdram = Env_Present("TG_VK_SMALL_EDRAM");
    w.noTileFold = Env_Present("TG_VK_NO_ADDR_TILE_FOLD");
    w.noWriteback = Env_Present("TG_VK_NO_RESOLVE_WRITEBACK");
    w.noDeferred = Env_Present("TG_VK_NO_DEFERRED_CLEAR");
    w.deferFull = Env_Present("TG_VK_DEFER_FULL_RECT");
    w.scopedClear = Env_Present("TG_VK_SCOPED_CLEAR");
    w.depthFar = Env_Present("TG_VK_DEPTH_CLEAR_FAR");
    w.clearPoison = Env_Present("TG_VK_CLEAR_POISON");
    w.shadowFill = Resolve_ShadowFillSwitch();
    w.traceFrom = Resolve_TraceFromSwitch();
    w.tracePasses = Resolve_TracePassesSwitch();
    if (w.noDeferred)
      std::fprintf(stderr,
                   "[vk] TG_VK_NO_DEFERRED_CLEAR=1 — resolve clears take the OLD whole-EDRAM path "
                   "(the control arm)\n");
    else
      std::fprintf(stderr,
                   "[vk] resolve clears are DEFERRED and SCOPED (part 90 default; "
                   "TG_VK_NO_DEFERRED_CLEAR=1 is the control arm)\n");
    if (w.deferFull)
      std::fprintf(stderr,
                   "[vk] TG_VK_DEFER_FULL_RECT=1 — deferred clears use the FULL-image rect (the "
                   "scoping-vs-ordering diagnostic)\n");
    return w;
  }();
  return s;
}

// Multiplies in 64 bits before dividing and rounds down. Scale(640, 1920, 1280) gives 960.
uint32_t Scale(uint32_t v, uint32_t s, uint32_t d) { return uint32_t(uint64_t(v) * s / d); }

// Sampling a depth image delivers its value in the red channel, so this repeats it in green and
// blue and makes alpha read as 1.
VkComponentMapping DepthSwizzle() {
  return {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R,
          VK_COMPONENT_SWIZZLE_ONE};
}

// The slot is the array index within binding 0 of the first set. The descriptor promises the
// shader-read layout, which is why the copy paths below put their images back into that layout
// when they finish.
void WriteSlotDescriptor(uint32_t slot, VkImageView view) {
  VkDescriptorImageInfo ii{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = R->sets[0];
  w.dstBinding = 0;
  w.dstArrayElement = slot;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(R->device, 1, &w, 0, nullptr);
}

// A 2D heap slot: one a destroyed snapshot handed back, else the next unused one; 0 when
// the heap is full.
uint32_t TakeSlot2D() {
  if (!R->freeSlots2D.empty()) {
    const uint32_t s = R->freeSlots2D.back();
    R->freeSlots2D.pop_back();
    return s;
  }
  if (R->nextSlot2D >= g_maxDescriptors) return 0;
  return R->nextSlot2D++;
}

// The topmost slot lowers the mark instead of joining the list: with nextSlot2D at 12, giving back
// 11 makes it 11, while giving back 5 stores 5 for reuse. Slot 0 stands for no slot and stays off
// the list.
void GiveSlot2D(uint32_t slot) {
  if (slot + 1 == R->nextSlot2D)
    --R->nextSlot2D;
  else if (slot != 0)
    R->freeSlots2D.push_back(slot);
}

// Commands recorded earlier may still refer to these images, so they go through the retire calls
// and not through DestroyImage, which CreateSnapshot uses for an image that no command has
// touched.
void RetireSnapshot(Snapshot& s) {
  RetireImageWithSlot(s.image, s.slot);
  for (auto& [key, view] : s.views) RetireImageWithSlot(view.image, view.slot);
  if (s.extraView) {
    // RetireImage takes an Image, so the bare view travels in one that is otherwise empty.
    Image extra;
    extra.view = s.extraView;
    RetireImage(extra);
    s.extraView = VK_NULL_HANDLE;
  }
}

void ToShaderRead(VkCommandBuffer cmd, void* user) {
  Image& img = *static_cast<Image*>(user);
  // Colour snapshots are created as R8G8B8A8_UNORM, so any other format here means depth.
  const bool depth = img.format != VK_FORMAT_R8G8B8A8_UNORM;
  Barrier(cmd, img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
          depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT);
}

// Takes the heap slot first and gives it back if the image cannot be made; null tells the caller
// to skip the copy. The guest size is scaled by sw / 1280 and sh / 720, so a 640x360 surface at
// 1920x1080 gets a 960x540 image. The caller must have removed an older entry under the same key,
// since the assignment at the end would overwrite it without retiring its images.
Snapshot* CreateSnapshot(uint32_t key, uint32_t keyBase, bool depth, uint32_t gw, uint32_t gh,
                         uint32_t sw, uint32_t sh) {
  const uint32_t slot = TakeSlot2D();
  if (slot == 0) {
    TG_COUNT("resolve: snapshot skipped — the 2D image heap is full");
    return nullptr;
  }
  Snapshot s;
  const VkFormat format = depth ? VkFormat(R->edramDepth.format) : VK_FORMAT_R8G8B8A8_UNORM;
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  bool ok;
  {
    RecoverableFailures recoverable;
    ok = CreateImage(s.image, Scale(gw, sw, 1280), Scale(gh, sh, 720), format, usage,
                     depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT,
                     VK_IMAGE_VIEW_TYPE_2D, 1, depth ? DepthSwizzle() : VkComponentMapping{}, 1,
                     false, VK_SAMPLE_COUNT_1_BIT);
  }
  if (!ok) {
    DestroyImage(s.image);
    GiveSlot2D(slot);
    TG_COUNT("resolve: snapshot image creation failed");
    return nullptr;
  }
  // A new image has no defined layout, so a one-shot submission moves it into the one the
  // descriptor names.
  SubmitOneShot(ToShaderRead, &s.image);
  WriteSlotDescriptor(slot, s.image.view);
  NameImage(s.image, "resolve snapshot %08X %ux%u%s slot %u", keyBase, gw, gh,
            depth ? " DEPTH" : "", slot);
  const Resolution res = InternalRes();
  if (sh != res.height)
    std::fprintf(stderr,
                 "[vk] shadow-tier snapshot %08X: %ux%u host (guest %ux%u, shadow pass %ux%u, "
                 "scene %ux%u)\n",
                 keyBase, s.image.width, s.image.height, gw, gh, sw, sh, res.width, res.height);
  s.guestWidth = gw;
  s.guestHeight = gh;
  s.scaleWidth = sw;
  s.scaleHeight = sh;
  s.slot = slot;
  s.isDepth = depth;
  ++g_texGen;
  TG_COUNT("resolve: snapshot created");
  // The pointer refers to the map's own entry and dies when that entry is erased.
  return &(R->snapshots[key] = std::move(s));
}

// Rectangles match only when all four numbers are equal; overlapping ones get records of their
// own. Copying the same 100x100 area twice with no sampling in between adds one dead copy and
// 10000 dead pixels.
void CensusRecord(uint32_t key, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  auto& list = CcMap()[key];
  const uint64_t px = uint64_t(w) * h;
  ++g_ccCopies;
  g_ccPixels += px;
  for (CcRecord& r : list) {
    if (r.x != x || r.y != y || r.w != w || r.h != h) continue;
    if (r.sampled == 0) {
      ++g_ccDead;
      g_ccDeadPixels += r.pixels;
      ++r.dead;
      r.deadPixels += r.pixels;
    }
    r.sampled = 0;
    r.pixels = px;
    return;
  }
  list.push_back({x, y, w, h, 0, px, 0, 0});
}

// The multisampled depth reaches a single-sample image through a depth resolve of an empty
// pass over the copy rectangle.
void ResolveMsaaDepth(const VkRect2D& area) {
  // vkCmdResolveImage works on colour only, so depth needs this route. The pass contains no draws;
  // ending it is what performs the resolve.
  GpuSeg seg(GpuSegBegin(), 5);
  Barrier(R->cmd, R->edramDepth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  Image& dst = R->edramDepthResolve;
  // Vulkan synchronises attachment resolves, depth included, as colour attachment output with
  // colour attachment writes, so that stage and access join the depth-test ones in both barriers.
  const VkPipelineStageFlags attachStages = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  // A barrier with explicit stages and access masks, for the attachment resolve. It has to store
  // the new layout in dst.layout itself, or the next barrier on this image would start from the
  // wrong one.
  auto hand = [&](VkImageLayout to, VkPipelineStageFlags srcStage, VkAccessFlags srcAccess,
                  VkPipelineStageFlags dstStage, VkAccessFlags dstAccess) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = VkImageLayout(dst.layout);
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = dst.image;
    b.subresourceRange = {BarrierAspect(VkFormat(dst.format), VK_IMAGE_ASPECT_DEPTH_BIT), 0,
                          dst.mips, 0, dst.layers};
    vkCmdPipelineBarrier(R->cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
    dst.layout = uint32_t(to);
    g_barrierN.fetch_add(1, std::memory_order_relaxed);
  };
  const BarrierMasks from = BarrierMasksFor(VkImageLayout(dst.layout), false);
  hand(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, from.stage, from.access, attachStages,
       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
           VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth.imageView = R->edramDepth.view;
  depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  depth.resolveMode = VkResolveModeFlagBits(R->depthResolveMode);
  depth.resolveImageView = dst.view;
  depth.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // Load and store preserve the multisampled depth, which later draws can go on testing against.
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = area;
  ri.layerCount = 1;
  ri.pDepthAttachment = &depth;
  ri.pStencilAttachment = &depth;
  vkCmdBeginRendering(R->cmd, &ri);
  vkCmdEndRendering(R->cmd);
  hand(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, attachStages,
       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  TG_COUNT("resolve: depth resolved out of the multisampled EDRAM");
}

// Copies the base level into each view image, so that views made before this resolve show the new
// contents. A view's own size is the copy extent, so it must not exceed the snapshot. Both images
// are back in the shader-read layout after each round.
void RefreshViews(Snapshot& s) {
  if (s.views.empty()) return;
  GpuSeg seg(GpuSegBegin(), 10);
  const VkImageAspectFlags aspect =
      s.isDepth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  for (auto& [key, view] : s.views) {
    Barrier(R->cmd, s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, aspect);
    Barrier(R->cmd, view.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, aspect);
    VkImageCopy c{};
    c.srcSubresource = {aspect, 0, 0, 1};
    c.dstSubresource = {aspect, 0, 0, 1};
    c.extent = {view.image.width, view.image.height, 1};
    vkCmdCopyImage(R->cmd, s.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, view.image.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    Barrier(R->cmd, view.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, aspect);
    Barrier(R->cmd, s.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, aspect);
    TG_COUNT("resolve: snapshot view refreshed");
  }
}

// Worked out by DoResolve and shared by the copy and the clears. gw and gh are the surface size in
// guest pixels, and sw and sh are the host size that stands for 1280x720. dx and dy are the
// destination in guest pixels, equal to the source position unless the address was folded into
// another surface.
struct Decision {
  bool depth;
  uint32_t gw, gh, sw, sh;
  CopyRect rect;
  uint32_t keyBase, dx, dy;
};

// Finds or rebuilds the snapshot, closes the open pass, copies, records the write-back of tiny
// surfaces and returns the image to the shader-read layout; views, cube faces and front-buffer
// notes follow. It gives up early if no frame is recording or no snapshot can be made.
void CopyIntoSnapshot(uint8_t* base, const uint32_t* regs, const Decision& d) {
  // The frame opens before the lookup: a live rescale at the frame start drops every
  // snapshot, and the one this copy writes must be made after it.
  BeginFrame();
  if (!R->recording || !g_active) return;
  // The top bit keeps depth and colour apart, so one address resolved both ways has two snapshots.
  const uint32_t key = d.keyBase | (d.depth ? 0x80000000u : 0);
  auto it = R->snapshots.find(key);
  if (it != R->snapshots.end() &&
      (it->second.guestWidth != d.gw || it->second.guestHeight != d.gh ||
       it->second.scaleWidth != d.sw || it->second.scaleHeight != d.sh)) {
    // An image cannot change size, so another guest size or render scale needs a new one. Retiring
    // comes before the erase, which would lose the handles.
    RetireSnapshot(it->second);
    R->snapshots.erase(it);
    ++g_texGen;
    TG_COUNT("resolve: snapshot resized");
    it = R->snapshots.end();
  }
  Snapshot* snap = it != R->snapshots.end() ? &it->second : nullptr;
  if (!snap) snap = CreateSnapshot(key, d.keyBase, d.depth, d.gw, d.gh, d.sw, d.sh);
  if (!snap) return;
  const bool msaa = R->msaaSamples > 1;
  // Multisampled depth is read from the single-sample image that ResolveMsaaDepth fills.
  // Multisampled colour is read directly, because vkCmdResolveImage can write it straight into the
  // snapshot.
  Image& src = d.depth ? (msaa ? R->edramDepthResolve : R->edramDepth) : R->edramColor;
  BeginFrame();
  if (!R->recording || !g_active) return;
  // Transfer copies are not allowed inside a rendering pass. Clears queued by earlier resolves
  // must also reach the EDRAM images before they are read, or the snapshot would show pixels that
  // the guest had already cleared.
  EndRendering();
  FlushPendingClears("clear: deferred FLUSHED for a resolve copy");
  // Offsets and sizes are scaled one by one, each rounding down: at 1920 wide, an offset of 1
  // stays 1 and a width of 3 becomes 4.
  const VkOffset2D srcOff{int32_t(Scale(d.rect.sx, d.sw, 1280)),
                          int32_t(Scale(d.rect.sy, d.sh, 720))};
  const VkOffset2D dstOff{int32_t(Scale(d.dx, d.sw, 1280)), int32_t(Scale(d.dy, d.sh, 720))};
  const VkExtent2D ext{Scale(d.rect.w, d.sw, 1280), Scale(d.rect.h, d.sh, 720)};
  // Fills the source before the copy below reads it. The resolve keeps positions unchanged, so
  // srcOff is valid in the resolved image too.
  if (d.depth && msaa) ResolveMsaaDepth({srcOff, ext});
  const VkImageAspectFlags aspect = d.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  {
    GpuSeg seg(GpuSegBegin(), 12);
    // A combined depth-stencil image changes layout with both aspects, although the copy takes
    // depth alone.
    Barrier(R->cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            d.depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                    : VK_IMAGE_ASPECT_COLOR_BIT);
    Barrier(R->cmd, snap->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, aspect);
  }
  {
    GpuSeg seg(GpuSegBegin(), 5);
    g_gpResolvePixels += uint64_t(ext.width) * ext.height;
    if (g_sw.copyCensus)
      CensusRecord(key, uint32_t(dstOff.x), uint32_t(dstOff.y), ext.width, ext.height);
    if (!d.depth && msaa) {
      VkImageResolve r{};
      r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      r.srcOffset = {srcOff.x, srcOff.y, 0};
      r.dstOffset = {dstOff.x, dstOff.y, 0};
      r.extent = {ext.width, ext.height, 1};
      vkCmdResolveImage(R->cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, snap->image.image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
      TG_COUNT("resolve: colour resolved out of the multisampled EDRAM");
    } else {
      VkImageCopy c{};
      c.srcSubresource = {aspect, 0, 0, 1};
      c.dstSubresource = {aspect, 0, 0, 1};
      c.srcOffset = {srcOff.x, srcOff.y, 0};
      c.dstOffset = {dstOff.x, dstOff.y, 0};
      c.extent = {ext.width, ext.height, 1};
      vkCmdCopyImage(R->cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, snap->image.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    }
    // DoResolve uses this same register test to choose the shadow size, so the two must change
    // together.
    const bool shadowSurface = (regs[kRegSurfaceInfo] & 0x33FFF) == 0x410;
    // A fill value of zero or more overwrites the depth of the whole snapshot, not just the copied
    // rectangle.
    if (Sw().shadowFill >= 0 && d.depth && shadowSurface) {
      VkClearDepthStencilValue v{float(Sw().shadowFill), 0};
      VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
      vkCmdClearDepthStencilImage(R->cmd, snap->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  &v, 1, &range);
      TG_COUNT("resolve: shadow atlas depth FILLED (TG_VK_SHADOW_FILL)");
    }
  }
  // Only surfaces of at most 64 pixels go back to guest memory, after the slot's fence.
  if (!d.depth && !Sw().noWriteback && uint64_t(d.gw) * d.gh <= 64 && d.dx == 0 && d.dy == 0) {
    const uint32_t format = (regs[kRegCopyDestInfo] >> 7) & 0x3F;
    FrameSlot& slot = R->slots[R->currentSlot];
    // Four bytes for each host pixel, not guest pixel: an 8x8 surface at 2560x1440 is 16x16 here
    // and takes 1024 bytes.
    const uint64_t bytes = 4ull * ext.width * ext.height;
    if (format != 6 && format != 30) {
      TG_COUNT("resolve: write-back declined (destination format not encoded)");
    } else if (slot.writebackUsed + bytes > slot.writebackBuffer.size) {
      TG_COUNT("resolve: write-back declined (staging full)");
    } else if (bytes > 0) {
      GpuSeg seg(GpuSegBegin(), 5);
      Barrier(R->cmd, snap->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
      // Leaving the row length at zero packs the rows tightly. The image offset also stays zero,
      // which fits because only copies to the surface's origin get here.
      VkBufferImageCopy c{};
      c.bufferOffset = slot.writebackUsed;
      c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.imageExtent = {ext.width, ext.height, 1};
      vkCmdCopyImageToBuffer(R->cmd, snap->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             slot.writebackBuffer.buffer, 1, &c);
      // The swap reads these bytes on the host after the slot's fence.
      VkBufferMemoryBarrier hb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
      hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      hb.buffer = slot.writebackBuffer.buffer;
      hb.offset = slot.writebackUsed;
      hb.size = bytes;
      vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                           nullptr, 1, &hb, 0, nullptr);
      R->writebackBase = base;
      WritebackRequest q;
      q.address = regs[kRegCopyDestBase] & ~3u;
      // The request carries the guest rectangle as well as the host size of the stored pixels,
      // because the two differ whenever the render scale is not 1.
      q.width = d.rect.w;
      q.height = d.rect.h;
      q.pitch = d.gw;
      q.srcWidth = ext.width;
      q.srcHeight = ext.height;
      q.format = format;
      q.endian = regs[kRegCopyDestInfo] & 7;
      q.offset = slot.writebackUsed;
      slot.writebacks.push_back(q);
      // Rounds up to 16 bytes so that the next request starts aligned: 36 bytes use up 48.
      slot.writebackUsed += (bytes + 15) / 16 * 16;
      TG_COUNT("resolve: write-back to guest memory recorded");
    }
  }
  {
    GpuSeg seg(GpuSegBegin(), 12);
    Barrier(R->cmd, snap->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, aspect);
  }
  RefreshViews(*snap);
  snap->lastWriteFrame = R->frameNo;
  if (d.depth)
    TG_COUNT("resolve: snapshot taken from the DEPTH buffer");
  else
    TG_COUNT("resolve: snapshot taken from the colour buffer");
  // Cube faces and the front buffer are matched against colour surfaces only.
  if (d.depth) return;
  const auto face = R->cubeFaces.find(d.keyBase);
  if (face != R->cubeFaces.end()) {
    const auto cube = R->cubeSnapshots.find(face->second.cube);
    // A face can be registered while its cube has no entry in cubeSnapshots; then there is nothing
    // to refresh.
    if (cube != R->cubeSnapshots.end()) {
      GpuSeg seg(GpuSegBegin(), 9);
      // Copying into the cube reads the snapshot, so the census must not count this copy as dead
      // if it is overwritten later.
      if (g_sw.copyCensus) CopyCensusSampled(key);
      CopyFaceIntoCube(R->cmd, *snap, cube->second, face->second.face);
      cube->second.lastUseFrame = R->frameNo;
      TG_COUNT("resolve: refreshed a face of a rendered CUBE MAP");
    }
  }
  // A front address of zero means none is known. The mask brings it to the form of keyBase, which
  // is taken after folding, so a tile folded into the front surface matches as well.
  if (R->frontAddr != 0 && d.keyBase == (R->frontAddr & 0x1FFFFFFFu)) {
    R->frontWidth = d.gw;
    R->frontHeight = d.gh;
    R->frontMatched = true;
    TG_COUNT("resolve: this is the frame");
  }
}

// Prints new values only, at most 16 of them in the run.
bool FirstSight(std::set<uint32_t>& seen, uint32_t value) {
  // Testing the size first keeps the set from growing once it holds 16 values.
  if (seen.size() >= 16 || !seen.insert(value).second) return false;
  return true;
}

// Orders two transfer writes to an image that stays in the transfer-destination layout. Without
// it, the later write could land before the earlier one.
void WawBarrier(Image& img, VkImageAspectFlags aspect) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img.image;
  b.subresourceRange = {BarrierAspect(VkFormat(img.format), aspect), 0, img.mips, 0, img.layers};
  vkCmdPipelineBarrier(R->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
  ++g_wawN;
}

// When Barrier returns false, the write-after-write barrier takes its place, so the coming clear
// still waits for earlier transfer writes.
void ToTransferDst(Image& img, VkImageAspectFlags aspect) {
  if (!Barrier(R->cmd, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, aspect)) WawBarrier(img, aspect);
}

// Bits 8 and 9 of the copy control ask for a colour and a depth clear. By default they are queued
// in pendingClears, which the next snapshot copy flushes before it reads; with
// TG_VK_NO_DEFERRED_CLEAR they are recorded at once. The open pass ends first in both cases.
void Clears(const uint32_t* regs, const Decision& d) {
  const uint32_t ctl = regs[kRegCopyControl];
  const bool colour = ctl & (1u << 8), depth = ctl & (1u << 9);
  if (!colour && !depth) return;
  BeginFrame();
  if (!R->recording || !g_active) return;
  EndRendering();
  uint32_t f = 1;
  if (((regs[kRegSurfaceInfo] >> 16) & 3) == 2) {
    f = 2;
    TG_COUNT("resolve: clear rect scaled for a 4x MSAA surface");
  }
  const uint32_t copyW = Scale(d.rect.w, d.sw, 1280), copyH = Scale(d.rect.h, d.sh, 720);
  // The rectangle starts at the image origin and takes its extent from ClearExtent, not from the
  // copy rectangle. img only supplies its size, and isColour tells the flush which image to clear.
  // An empty extent is counted but not queued.
  auto queue = [&](Image& img, uint32_t isColour, const VkClearValue& v) {
    ++g_gpClearN;
    g_gpClearFullPixels += uint64_t(img.width) * img.height;
    uint32_t w, h;
    ClearExtent(d.gw, d.gh, d.sw, d.sh, f, img.width, img.height, Sw().deferFull, w, h);
    g_gpClearScopedPixels += uint64_t(w) * h;
    if (w && h) R->pendingClears.push_back({isColour, v, {{0, 0}, {w, h}}});
  };
  if (colour) {
    static std::set<uint32_t> seen;
    const uint32_t c = regs[kRegColorClear];
    if (FirstSight(seen, c))
      std::fprintf(stderr, "[vk] RB_COLOR_CLEAR = %08X  (a=%u r=%u g=%u b=%u)\n", c, c >> 24,
                   (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
    VkClearValue v{};
    // Red sits in bits 16 to 23 and alpha in the top byte: 0x80FF0000 gives red 1, green and blue
    // 0, and alpha 128 / 255, about 0.5.
    v.color.float32[0] = float((c >> 16) & 0xFF) / 255.0f;
    v.color.float32[1] = float((c >> 8) & 0xFF) / 255.0f;
    v.color.float32[2] = float(c & 0xFF) / 255.0f;
    v.color.float32[3] = float(c >> 24) / 255.0f;
    // Opaque magenta makes cleared areas that no draw covers easy to see.
    if (Sw().clearPoison) v.color = {{1, 0, 1, 1}};
    if (!Sw().noDeferred) {
      queue(R->edramColor, 1, v);
      TG_COUNT("resolve: colour clear deferred (scoped)");
    } else {
      GpuSeg seg(GpuSegBegin(), 6);
      ++g_gpClearN;
      g_gpClearFullPixels += uint64_t(R->edramColor.width) * R->edramColor.height;
      // The clear below covers the full image. This figure counts only what the copy rectangle
      // would have needed, or the full image when that rectangle is empty.
      g_gpClearScopedPixels += copyW && copyH
                                   ? uint64_t(copyW) * copyH
                                   : uint64_t(R->edramColor.width) * R->edramColor.height;
      ToTransferDst(R->edramColor, VK_IMAGE_ASPECT_COLOR_BIT);
      VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdClearColorImage(R->cmd, R->edramColor.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           &v.color, 1, &range);
      TG_COUNT("resolve: colour cleared");
    }
  }
  if (depth) {
    static std::set<uint32_t> seen;
    const uint32_t reg = regs[kRegDepthClear];
    float dv;
    uint32_t stencil;
    DepthClearValue(reg, dv, stencil);
    // Replaces the depth only; the stencil value from the register stays.
    if (Sw().depthFar) dv = 1.0f;
    if (FirstSight(seen, reg))
      std::fprintf(stderr, "[vk] RB_DEPTH_CLEAR = %08X  (depth %.6f, stencil %u)\n", reg,
                   double(dv), stencil);
    VkClearValue v{};
    v.depthStencil = {dv, stencil};
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (!Sw().noDeferred) {
      queue(R->edramDepth, 0, v);
      TG_COUNT("resolve: depth clear deferred (scoped)");
    } else {
      ToTransferDst(R->edramDepth, ds);
      // vkCmdClearDepthStencilImage takes no rectangle, so a scoped clear goes through the load
      // operation of an empty pass, limited by its render area. An empty copy rectangle falls back
      // to clearing the whole image.
      if (Sw().scopedClear && d.rect.w && d.rect.h) {
        Barrier(R->cmd, R->edramDepth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, ds);
        GpuSeg seg(GpuSegBegin(), 6);
        VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        a.imageView = R->edramDepth.view;
        a.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.clearValue = v;
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {
            {int32_t(Scale(d.rect.sx, d.sw, 1280)), int32_t(Scale(d.rect.sy, d.sh, 720))},
            {copyW, copyH}};
        ri.layerCount = 1;
        ri.pDepthAttachment = &a;
        ri.pStencilAttachment = &a;
        vkCmdBeginRendering(R->cmd, &ri);
        vkCmdEndRendering(R->cmd);
        TG_COUNT("resolve: depth cleared (scoped to the pass)");
      } else {
        GpuSeg seg(GpuSegBegin(), 6);
        ++g_gpClearN;
        g_gpClearFullPixels += uint64_t(R->edramDepth.width) * R->edramDepth.height;
        g_gpClearScopedPixels += copyW && copyH
                                     ? uint64_t(copyW) * copyH
                                     : uint64_t(R->edramDepth.width) * R->edramDepth.height;
        VkImageSubresourceRange range{ds, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(R->cmd, R->edramDepth.image,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v.depthStencil, 1,
                                    &range);
        TG_COUNT("resolve: depth cleared");
      }
    }
  }
}

// Prints one line for each resolve from frame traceFrom on, until tracePasses lines are out. It
// has to run before DoResolve resets the pass counters that it prints.
void Trace(const uint32_t* regs, bool depth, uint32_t pitch, uint32_t hd) {
  static long long traced = 0;
  if (Sw().traceFrom < 0 || (long long)R->frameNo < Sw().traceFrom || traced >= Sw().tracePasses)
    return;
  ++traced;
  // A corner register packs x into bits 0 to 14 and y into bits 16 to 30.
  auto xy = [](uint32_t v, uint32_t& x, uint32_t& y) {
    x = v & 0x7FFF;
    y = (v >> 16) & 0x7FFF;
  };
  uint32_t sx0, sy0, sx1, sy1, wx0, wy0, wx1, wy1;
  xy(regs[kRegScreenScissorTL], sx0, sy0);
  xy(regs[kRegScreenScissorBR], sx1, sy1);
  xy(regs[kRegWindowScissorTL], wx0, wy0);
  xy(regs[kRegWindowScissorBR], wx1, wy1);
  std::fprintf(stderr,
               "[vkresolve] frame=%llu dest=%08X src=%s destPitch=%u destHeight=%u "
               "surfacePitch=%u scissor=%u,%u..%u,%u win=%u,%u..%u,%u winoff=%08X ctl=%08X "
               "info=%08X front=%08X rtFmt=%u draws=%llu entered=%llu verts=%llu\n",
               (unsigned long long)R->frameNo, regs[kRegCopyDestBase] & ~3u,
               depth ? "DEPTH" : "colour", pitch, hd, regs[kRegSurfaceInfo] & 0x3FFF, sx0, sy0, sx1,
               sy1, wx0, wy0, wx1, wy1, regs[kRegWindowOffset], regs[kRegCopyControl],
               regs[kRegCopyDestInfo], R->frontAddr, (regs[kRegColorInfo] >> 16) & 0xF,
               (unsigned long long)R->passDraws, (unsigned long long)R->passEntered,
               (unsigned long long)R->passVerts);
}
}  // namespace

// The pass counters feed the timing class, the trace and the histograms, so all of these come
// before the reset. An empty surface or copy rectangle skips the copy, but the clears still run,
// because a guest can resolve just to clear.
void DoResolve(uint8_t* base, const uint32_t* regs) {
  if (!R || !g_active) return;
  const uint64_t t0 = NowNs();
  const uint32_t cls = TimingClass(R->passDraws);
  // Kept to tell at the end whether this resolve closed a pass that was still open.
  const bool passWasOpen = R->passOpen;
  R->lastResolveDest = regs[kRegCopyDestBase] & ~3u;
  TG_COUNT("resolve");
  (void)Sw();
  const uint32_t source = regs[kRegCopyControl] & 7;
  Decision d{};
  // With TG_VK_NO_DEPTH_RESOLVE, a depth source is copied from the colour image instead.
  d.depth = source == 4 && !Sw().noDepthResolve;
  if (source == 4)
    TG_COUNT("resolve: source is the DEPTH buffer");
  else if (source != 0)
    TG_COUNT("resolve: source is a colour target other than 0");
  const Resolution res = InternalRes();
  if ((regs[kRegSurfaceInfo] & 0x33FFF) == 0x410)
    ShadowRes(d.sw, d.sh);
  else
    d.sw = res.width, d.sh = res.height;
  if (d.sh != res.height) TG_COUNT("resolve: shadow surface resolved at a reduced shadow tier");
  // The pitch is in the low 14 bits and the height in the 14 bits from bit 16.
  const uint32_t pitch = regs[kRegCopyDestPitch] & 0x3FFF;
  const uint32_t hd = (regs[kRegCopyDestPitch] >> 16) & 0x3FFF;
  Trace(regs, d.depth, pitch, hd);

  const uint64_t draws = R->passDraws;
  // Single writer; the statistics report may read from an exit path's thread.
  auto add = [](uint64_t& v, uint64_t d) {
    // This is a separate read and store, not an atomic add, so a second writing thread would lose
    // counts.
    std::atomic_ref<uint64_t>(v).store(v + d, std::memory_order_relaxed);
  };
  add(g_passCount, 1);
  add(g_passDraws, draws);
  // Adding the difference raises the maximum to the new value: from 40, a pass of 55 draws adds
  // 15.
  if (draws > g_passMax) add(g_passMax, draws - g_passMax);
  const uint32_t bucket = PassBucket(draws);
  add(g_passHist[bucket], 1);
  add(g_passHistDraws[bucket], draws);
  // A resolve ends the guest's pass, so counting starts again here even if nothing gets copied.
  R->passDraws = R->passVerts = R->passEntered = R->passUploads = 0;
  R->passSampledKeys.clear();
  R->passFirstDraws.clear();

  const SurfaceSize size = Sw().smallEdram
                               ? SnapshotSize(pitch, hd, R->edramWidth, R->edramHeight, false)
                               : SnapshotSize(pitch, hd, kSnapshotCap, kSnapshotCap, true);
  if (size.capped) TG_COUNT("resolve: destination surface larger than the snapshot cap");
  d.gw = size.width;
  d.gh = size.height;
  const uint32_t tl = regs[kRegWindowScissorTL], br = regs[kRegWindowScissorBR];
  const uint32_t x0 = tl & 0x7FFF, y0 = (tl >> 16) & 0x7FFF;
  d.rect = CopyRectFor(x0, y0, br & 0x7FFF, (br >> 16) & 0x7FFF, d.gw, d.gh, R->edramWidth,
                       R->edramHeight);
  if (d.rect.clipped) TG_COUNT("resolve: copy region clipped by the EDRAM stand-in's size");
  // By default the pixels land at the position they had in EDRAM; a fold below replaces this.
  d.dx = d.rect.sx;
  d.dy = d.rect.sy;
  d.keyBase = KeyBase(regs[kRegCopyDestBase], x0, y0, pitch);
  // A surface rendered in tiles is resolved to several addresses inside it. Folding sends such a
  // tile to the existing snapshot at an offset, instead of creating a separate snapshot for its
  // address.
  if (!Sw().noTileFold && !R->snapshots.empty()) {
    std::vector<FoldCandidate> candidates;
    // Only snapshots of the same kind can take the tile. The depth bit is stripped so that the
    // candidate bases compare with keyBase as plain addresses.
    for (const auto& [key, s] : R->snapshots)
      if (bool(key & 0x80000000u) == d.depth)
        candidates.push_back({key & 0x7FFFFFFFu, s.guestWidth, s.guestHeight});
    const Fold fold =
        FoldIntoSurface(d.keyBase, x0, y0, pitch, hd, d.gw, d.gh, d.rect.w, d.rect.h, candidates);
    if (fold.folded) {
      TG_COUNT("resolve: destination address folded into an existing surface as a tile offset");
      d.keyBase = fold.base;
      d.dx = fold.dx;
      d.dy = fold.dy;
    }
  }
  if (Sw().traceFrom >= 0 && (long long)R->frameNo >= Sw().traceFrom)
    std::fprintf(stderr,
                 "[vkresolve]     -> snapshot %08X%s %ux%u  copy %ux%u from EDRAM(%u,%u) to "
                 "dst(%u,%u)  avail %ux%u  clr c=%d d=%d depthClear=%08X\n",
                 d.keyBase, d.depth ? " DEPTH" : "", d.gw, d.gh, d.rect.w, d.rect.h, d.rect.sx,
                 d.rect.sy, d.dx, d.dy, R->edramWidth, R->edramHeight,
                 int((regs[kRegCopyControl] >> 8) & 1), int((regs[kRegCopyControl] >> 9) & 1),
                 regs[kRegDepthClear]);
  if (d.gw && d.gh && d.rect.w && d.rect.h) CopyIntoSnapshot(base, regs, d);
  // Tested again, since the copy opens a frame and g_active can have changed there.
  if (g_active) Clears(regs, d);
  ++g_cycN[cls];
  g_cycResolveNs[cls] += NowNs() - t0;
  // Charges the pending begin time to this pass's class, then zeroes it so that it is counted
  // once.
  g_cycBeginNs[cls] += g_cycPendBeginNs;
  g_cycPendBeginNs = 0;
  if (passWasOpen && !R->passOpen) ++g_cycBroke[cls];
}

// The key must include the depth bit when a depth snapshot is wanted. The pointer is good only
// until the entry is erased, as a resize does, so look it up again after a resolve.
Snapshot* FindSnapshot(uint32_t key) {
  if (!R) return nullptr;
  const auto it = R->snapshots.find(key);
  return it == R->snapshots.end() ? nullptr : &it->second;
}

// Marks every rectangle of the surface, because the census knows that the image was sampled but
// not which part of it. A key without recorded copies is ignored.
void CopyCensusSampled(uint32_t key) {
  const auto it = CcMap().find(key);
  if (it == CcMap().end()) return;
  for (CcRecord& r : it->second) r.sampled = 1;
  ++g_ccSampleMarks;
}

// Sums the dead copies over each surface's rectangles. The order is that of an unordered map, so a
// ranking needs sorting by the caller.
std::vector<CopyCensusSurface> CopyCensusSurfaces() {
  std::vector<CopyCensusSurface> out;
  for (const auto& [key, rects] : CcMap()) {
    CopyCensusSurface c;
    c.key = key;
    c.rects = rects.size();
    for (const CcRecord& r : rects) {
      c.deadCopies += r.dead;
      c.deadPixels += r.deadPixels;
    }
    out.push_back(c);
  }
  return out;
}

// Stretches the whole snapshot over one cube face with linear filtering and leaves both images in
// the shader-read layout. An empty size or a face above 5 returns before anything is recorded.
void CopyFaceIntoCube(VkCommandBuffer cmd, Snapshot& s, CubeSnapshot& cube, uint32_t face) {
  // The height scale serves both axes, which keeps faces square at wide resolutions. A 256x256
  // guest face at 1680x720 has a 336x256 snapshot, and the blit squeezes it back to 256x256.
  const uint32_t scale = s.scaleHeight;
  const uint32_t fw = std::min(cube.image.width, Scale(s.guestWidth, scale, 720));
  const uint32_t fh = std::min(cube.image.height, Scale(s.guestHeight, scale, 720));
  if (fw == 0 || fh == 0 || s.image.width == 0 || s.image.height == 0 || face > 5) return;
  Barrier(cmd, s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  Barrier(cmd, cube.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkImageBlit b{};
  b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  b.srcOffsets[1] = {int32_t(s.image.width), int32_t(s.image.height), 1};
  b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, face, 1};
  b.dstOffsets[1] = {int32_t(fw), int32_t(fh), 1};
  vkCmdBlitImage(cmd, s.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, cube.image.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
  Barrier(cmd, cube.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  Barrier(cmd, s.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // One bit for each filled face: face 3 sets 0x8.
  cube.facesMask |= 1u << face;
}
