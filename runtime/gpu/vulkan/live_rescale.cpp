// The live rescale: an internal-resolution request from the options screen (or the test
// arm) rebuilds the EDRAM stand-in at a frame start and drops the snapshots, which rebuild
// lazily.
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
// The all-zero default means no test: ApplyPendingRenderScale posts the request only when the
// frame, width and height are all non-zero.
struct TestRequest {
  uint64_t frame = 0;
  uint32_t width = 0, height = 0;
};

// The variable is parsed once, on the first call, and kept for the run. Its form is
// frame:WIDTHxHEIGHT, so "300:1920x1080" asks for 1920x1080 at frame 300; if sscanf doesn't fill
// all three fields, the zeros stay.
const TestRequest& TestArm() {
  static const TestRequest t = [] {
    TestRequest r;
    if (!Env_Present("TG_VK_LIVE_RES_TEST")) return r;
    unsigned long long f = 0;
    unsigned w = 0, h = 0;
    if (std::sscanf(Env_Value("TG_VK_LIVE_RES_TEST").c_str(), "%llu:%ux%u", &f, &w, &h) == 3)
      r = {f, w, h};
    return r;
  }();
  return t;
}

// Only grows: a buffer that is already large enough is kept, even after a move to a lower
// resolution. The old buffer goes before the new one is made, so the GPU must be finished with it,
// which the wait in ApplyPendingRenderScale provides.
void RegrowReadback(Buffer& buf, uint64_t needed, const char* label) {
  if (buf.size >= needed) return;
  DestroyBuffer(buf);
  RecoverableFailures recoverable;
  if (!CreateBuffer(buf, needed, VK_BUFFER_USAGE_TRANSFER_DST_BIT, ReadbackMemoryProps(), false,
                    nullptr)) {
    DestroyBuffer(buf);
    std::fprintf(stderr,
                 "[vk] LIVE RESCALE: %s regrow FAILED — readback-side features will truncate at "
                 "this scale\n",
                 label);
  }
}

// Called once the old targets are gone, so there is nothing to fall back to and the renderer is
// switched off. The scale is 0 when the request came as an explicit size.
void Failed(uint32_t scale) {
  std::fprintf(stderr, "[vk] LIVE RESCALE FAILED at %ux — renderer disabled\n", scale);
  g_active = false;
  BugReport_SetRenderer("FAILED: live rescale");
  Host_ShowRendererFailure("the renderer could not rebuild its targets at the new resolution");
}
}  // namespace

// Decides without touching renderer state. The size packs the width in the high 32 bits and the
// height in the low 32, and it wins over the scale when both ask for a change. A value of 0, or
// one equal to the current resolution, counts as no request.
LiveRequest DecideLiveRequest(uint32_t scale, uint64_t size, uint32_t curW, uint32_t curH,
                              uint32_t edramHeight, uint32_t maxImage, uint32_t maxFbW,
                              uint32_t maxFbH, bool (*valid)(unsigned, unsigned)) {
  LiveRequest q;
  const uint32_t rw = uint32_t(size >> 32), rh = uint32_t(size);
  const bool sizeCounts = size != 0 && !(rw == curW && rh == curH);
  const bool scaleCounts = scale != 0 && scale != ResScaleFor(curH);
  if (!sizeCounts && !scaleCounts) {
    q.nothing = true;
    return q;
  }
  if (sizeCounts) {
    q.width = rw & ~1u;
    q.height = rh;
  } else {
    q.height = 720 * scale;
    // Keeps the current aspect ratio: at 1280x720, scale 2 gives 720 * 2 * 1280 / 720 = 2560 wide
    // and 1440 high. The product is 64-bit so that it can't overflow before the division, and the
    // last bit is cleared to keep the width even.
    q.width = uint32_t(uint64_t(720) * scale * curW / curH) & ~1u;
  }
  const uint64_t ew = q.width, eh = uint64_t(q.height) * edramHeight / 720;
  q.refused =
      !valid(q.width, q.height) || ew > maxImage || eh > maxImage || ew > maxFbW || eh > maxFbH;
  return q;
}

void ApplyPendingRenderScale() {
  const TestRequest& t = TestArm();
  if (t.frame != 0 && t.frame == R->frameNo && t.width && t.height)
    PostResolutionRequest(uint64_t(t.width) << 32 | t.height);
  uint32_t scale = 0;
  uint64_t size = 0;
  if (!TakePendingResolution(scale, size) || !R) return;
  const Resolution cur = InternalRes();
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(R->physicalDevice, &props);
  const LiveRequest q =
      DecideLiveRequest(scale, size, cur.width, cur.height, R->edramHeight,
                        props.limits.maxImageDimension2D, props.limits.maxFramebufferWidth,
                        props.limits.maxFramebufferHeight, Settings_ValidInternalRes);
  if (q.nothing) return;
  // Tested after the no-change case, so asking for the resolution already in use stays silent even
  // when it is pinned.
  if (ResolutionLocked()) {
    std::fprintf(stderr,
                 "[vk] internal-resolution change REFUSED: TG_VK_RES/TG_VK_RES_SCALE pin it for "
                 "this run (the measurement arm wins over the menu)\n");
    return;
  }
  // Checked before anything is torn down, so a refusal keeps everything.
  if (q.refused) {
    std::fprintf(stderr,
                 "[vk] internal-resolution change REFUSED: %ux%u is not a resolution this device "
                 "can render — nothing changed\n",
                 q.width, q.height);
    return;
  }
  // The images below are destroyed at once instead of going through RetireImage, so no submitted
  // frame may still be using them.
  vkDeviceWaitIdle(R->device);
  R->pendingClears.clear();
  DestroyImage(R->edramColor);
  DestroyImage(R->edramDepth);
  DestroyImage(R->edramColorResolve);
  DestroyImage(R->edramDepthResolve);
  SetInternalRes(q.width, q.height);
  const uint32_t ew = q.width * R->titleWidth / 1280, eh = q.height * R->edramHeight / 720;
  bool ok;
  {
    RecoverableFailures recoverable;
    ok = CreateEdramTargets(q.width, q.height);
  }
  if (!ok) {
    Failed(size ? 0 : scale);
    return;
  }
  size_t flushed = 0;
  for (auto& [key, s] : R->snapshots) {
    DestroyImage(s.image);
    // Slot 0 stands for no slot and must not enter the free list.
    if (s.slot) R->freeSlots2D.push_back(s.slot);
    for (auto& [vk, view] : s.views) {
      DestroyImage(view.image);
      if (view.slot) R->freeSlots2D.push_back(view.slot);
    }
    if (s.extraView) vkDestroyImageView(R->device, s.extraView, nullptr);
    ++flushed;
  }
  R->snapshots.clear();
  for (auto& [key, c] : R->cubeSnapshots) {
    DestroyImage(c.image);
    GiveTextureSlot(c.slot, true);
    ++flushed;
  }
  R->cubeSnapshots.clear();
  ++g_texGen;
  if (flushed)
    std::fprintf(stderr, "[vk] live rescale flushed %zu snapshot surfaces in one stall\n", flushed);
  const uint64_t needed = ReadbackBytes(R->titleWidth, R->titleHeight, q.width, q.height);
  RegrowReadback(R->readback, needed, "snapshot readback");
  for (uint32_t i = 0; i < R->framesInFlight; ++i)
    RegrowReadback(R->slots[i].presentReadback, needed, "present readback");
  // Four entries per pixel of the scaled title picture: a 1280x720 title at 2560x1440 needs 4 *
  // 2560 * 1440 = 14745600.
  R->windowPixels.resize(size_t(4) * (q.width * R->titleWidth / 1280) *
                         (q.height * R->titleHeight / 720));
  std::fprintf(stderr,
               "[vk] internal resolution -> %ux%u LIVE (EDRAM stand-in %ux%u); snapshots and the "
               "cube map rebuild lazily over the next frames\n",
               q.width, q.height, ew, eh);
  Host_WindowFollowInternalRes(q.width, q.height);
}
