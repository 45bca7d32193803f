// Resolve destinations sampled as textures: guest memory there is not the picture the title
// rendered, so the fetch is served the snapshot of the resolve, a view of it cut to the
// fetch's declared size, or a cube assembled from six resolved faces.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"

namespace {
// Answers a texture fetch at a resolve destination with a bindless slot. SnapshotStep finds the
// snapshot by address, the top key bit marking depth, and settles 2D fetches itself; a cube is
// merely flagged to the caller, and CubeSnapshotSlot finds or builds it. SnapshotViewSlot and
// CubeSnapshotSlot both take a slot, create an image, record copies once FrameReady agrees, and
// store the result in a map so that later fetches skip the work. If a step fails they give back
// slot and image and return 0, meaning no image. The maps and the command buffer live in the
// shared state `R`.
struct SnapshotSwitches {
  bool cubeFromGuest, noCubeSnapshot, noDepthFetch, noViews;
  // Age in frames up to which a snapshot is still served; 0 turns the age check off.
  uint64_t maxAge;
};
const SnapshotSwitches& Sw() {
  // The switches are read on the first call and kept, so a variable changed later has no effect.
  static const SnapshotSwitches s = [] {
    SnapshotSwitches w{};
    w.cubeFromGuest = Env_Present("TG_VK_CUBE_FROM_GUEST");
    w.noCubeSnapshot = Env_Present("TG_VK_NO_CUBE_SNAPSHOT");
    w.noDepthFetch = Env_Present("TG_VK_NO_DEPTH_FETCH");
    w.noViews = Env_Present("TG_VK_NO_SNAPSHOT_VIEWS");
    w.maxAge = Snapshot_MaxAgeSwitch();
    return w;
  }();
  return s;
}

// Base addresses already reported. The set is allocated once and not freed, so no destructor runs
// on it at exit.
std::set<uint32_t>& ReportedCubeBases() {
  static auto* s = new std::set<uint32_t>;
  return *s;
}

// Sampling a depth image repeats its one component in red, green and blue and reads alpha as 1.
VkComponentMapping DepthMapping() {
  return {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R,
          VK_COMPONENT_SWIZZLE_ONE};
}

// The copies that fill a view or a cube read snapshots this frame's resolves write: they go
// into the frame's command buffer after them, outside any pass (the next draw reopens it).
bool FrameReady() {
  // The state is tested after BeginFrame, not assumed. On false the caller must record nothing and
  // release what it has made.
  BeginFrame();
  if (!R->recording || !g_active) return false;
  EndRendering();
  return true;
}

void ReportCubeDestination(const xenos::TextureFetch& f, uint32_t base) {
  if (!ReportedCubeBases().insert(base).second) return;
  std::fprintf(stderr,
               "[vk] cube fetch at %08X (%ux%u fmt=%u) names a RESOLVE DESTINATION \xe2\x80\x94 "
               "the title renders this cube map itself and guest memory there is not it\n",
               base, f.width, f.height, f.format);
  std::vector<uint32_t> keys;
  for (const auto& [key, s] : R->snapshots) keys.push_back(key);
  // Depth keys carry the top bit and so sort after the colour keys. Faces lying at a regular
  // stride show up as equal steps between neighbouring lines.
  std::sort(keys.begin(), keys.end());
  std::fprintf(stderr, "[vk] resolve-destination census at that moment (%zu):\n", keys.size());
  uint32_t previous = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys were just collected from this same map, so operator[] finds each one and inserts
    // nothing.
    const Snapshot& s = R->snapshots[keys[i]];
    const uint32_t address = keys[i] & 0x7FFFFFFFu;
    std::fprintf(stderr, "[vk]   %08X %ux%u%s  +%08X from previous%s\n", address, s.image.width,
                 s.image.height, (keys[i] & 0x80000000u) ? " DEPTH" : "",
                 i == 0 ? 0u : address - previous,
                 keys[i] == base ? "   <-- the cube fetch's own base" : "");
    previous = address;
  }
}
}  // namespace

uint32_t CubeRenderScale() {
  // Rounds the height to the nearest multiple of 720: 1080 gives 1440 / 720 = 2, 1079 gives 1. The
  // clamp lifts heights under 360 to 1.
  const uint32_t s = (InternalRes().height + 360) / 720;
  return std::clamp(s, 1u, 4u);
}

// True means `slot` is final. False sends the caller on to its other sources, and `cubeSnapshot`
// set along with false says that the fetch is a cube over resolved faces.
bool SnapshotStep(const xenos::TextureFetch& f, uint32_t dim, uint32_t& slot, bool& cubeSnapshot) {
  if (!R) return false;
  const SnapshotSwitches& sw = Sw();
  const uint32_t base = f.baseAddress & 0x1FFFFFFFu;
  if (dim == 3) {
    if (R->snapshots.find(base) == R->snapshots.end()) return false;
    ReportCubeDestination(f, base);
    if (sw.cubeFromGuest) {
      TG_COUNT(
          "texture: CUBE fetch at a resolve destination, uploaded from guest memory anyway "
          "(TG_VK_CUBE_FROM_GUEST)");
      return false;
    }
    cubeSnapshot = true;
    return false;
  }
  const bool depth = f.format == 22 || f.format == 23;
  // A fetch first tries the key of its own kind, then the other. A depth fetch at 1A000000 looks
  // for 9A000000 and then for 1A000000.
  const uint32_t own = base | (depth ? 0x80000000u : 0);
  uint32_t key = own;
  Snapshot* s = FindSnapshot(key);
  if (!s) {
    key = base | (depth ? 0 : 0x80000000u);
    s = FindSnapshot(key);
    if (s)
      TG_COUNT_NAMED(depth ? "texture: depth fetch served by a COLOUR resolve snapshot"
                           : "texture: colour fetch served by a DEPTH resolve snapshot");
  }
  // With maxAge 2 and a last write in frame 10, frame 12 is still served and frame 13 is too old.
  const bool tooOld = s && sw.maxAge != 0 && s->lastWriteFrame + sw.maxAge < R->frameNo;
  // Recorded ahead of the returns below, so fetches that end at the dummy or in guest memory are
  // counted too. The record is filed under the fetch's own key even when the other kind serves it.
  if (g_sw.texCensus) {
    TexSource& rec = TexSourceCensus()[own];
    rec.width = f.width;
    rec.height = f.height;
    rec.format = f.format;
    if (s) {
      rec.hasSnapshot = 1;
      const uint64_t age = R->frameNo >= s->lastWriteFrame ? R->frameNo - s->lastWriteFrame : 0;
      rec.maxAge = std::max(rec.maxAge, age);
      ++(tooOld ? rec.snapshotTooOld : rec.snapshotServed);
    }
  }
  // Tested before the missing-snapshot return, so the switch also catches depth fetches that have
  // no snapshot.
  if (sw.noDepthFetch && depth) {
    TG_COUNT("texture: depth fetch forced to the white dummy (TG_VK_NO_DEPTH_FETCH)");
    slot = 0;
    return true;
  }
  if (!s) return false;
  if (tooOld) {
    TG_COUNT("texture: resolve snapshot too old, falling back to guest memory");
    return false;
  }
  TG_COUNT_NAMED(s->isDepth ? "texture: served from a DEPTH resolve snapshot"
                            : "texture: served from a resolve snapshot");
  if (g_sw.copyCensus) CopyCensusSampled(key);
  // The whole snapshot is the default answer; a view created below replaces it, and a failed view
  // leaves it standing.
  slot = s->slot;
  if (f.width != s->guestWidth || f.height != s->guestHeight) {
    TG_COUNT(
        "texture: snapshot served at the surface PITCH, not the fetch's declared size \xe2\x80\x94 "
        "texture coordinates would be scaled wrong");
    // A view of the surface's own size would only copy it: the snapshot itself serves that.
    if (!sw.noViews && s->guestWidth >= f.width && s->guestHeight >= f.height) {
      const uint32_t view = SnapshotViewSlot(*s, f.width, f.height);
      if (view != 0) return slot = view, true;
      TG_COUNT(
          "texture: snapshot view could not be created \xe2\x80\x94 serving the pitch-sized "
          "image, coordinates ARE scaled wrong");
    }
  }
  if (g_sw.passInputs && std::find(R->passSampledKeys.begin(), R->passSampledKeys.end(), key) ==
                             R->passSampledKeys.end())
    R->passSampledKeys.push_back(key);
  return true;
}

uint32_t SnapshotViewSlot(Snapshot& s, uint32_t w, uint32_t h) {
  // The key is unique while h stays below 65536: 640 by 360 packs to 02800168.
  const uint32_t key = (w << 16) | h;
  const auto found = s.views.find(key);
  if (found != s.views.end()) return found->second.slot;
  const uint32_t slot = TakeFreshSlot(false);
  if (slot == 0) {
    TG_COUNT("texture: snapshot view refused \xe2\x80\x94 bindless heap full");
    return 0;
  }
  SnapshotView view;
  const VkImageAspectFlags aspect =
      s.isDepth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  // Guest sizes scale from a 1280 by 720 base: 640 wide with scaleWidth 2560 gives 1280 pixels.
  // The 64-bit product cannot overflow, and the later min keeps the copy inside the source image.
  const uint32_t vw = std::max(1u, uint32_t(uint64_t(w) * s.scaleWidth / 1280));
  const uint32_t vh = std::max(1u, uint32_t(uint64_t(h) * s.scaleHeight / 720));
  bool ok;
  {
    // The inner scope ends `recoverable` straight after the creation, so it does not cover the
    // commands recorded below.
    RecoverableFailures recoverable;
    ok = CreateImage(view.image, std::min(vw, s.image.width), std::min(vh, s.image.height),
                     VkFormat(s.image.format),
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_SAMPLED_BIT,
                     aspect, VK_IMAGE_VIEW_TYPE_2D, 1,
                     s.isDepth ? DepthMapping() : VkComponentMapping{}, 1, false,
                     VK_SAMPLE_COUNT_1_BIT);
  }
  // FrameReady runs only when the image exists, so a failed creation does not end the current pass
  // for nothing.
  if (!ok || !FrameReady()) {
    DestroyImage(view.image);
    GiveTextureSlot(slot, false);
    TG_COUNT("texture: snapshot view image creation FAILED");
    return 0;
  }
  NameImage(view.image, "snapshot view %ux%u slot %u%s", view.image.width, view.image.height, slot,
            s.isDepth ? " DEPTH" : "");
  WriteTextureDescriptor(false, slot, view.image.view);
  // The copy names these two layouts, so both images must be moved into them first. It starts at
  // the top left corner and takes the view's extent.
  Barrier(R->cmd, s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, aspect);
  Barrier(R->cmd, view.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, aspect);
  VkImageCopy c{};
  c.srcSubresource = {aspect, 0, 0, 1};
  c.dstSubresource = {aspect, 0, 0, 1};
  c.extent = {view.image.width, view.image.height, 1};
  vkCmdCopyImage(R->cmd, s.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, view.image.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  Barrier(R->cmd, view.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, aspect);
  // The snapshot goes back to the sampled layout because its own slot can still be served to other
  // fetches.
  Barrier(R->cmd, s.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, aspect);
  TG_COUNT("texture: snapshot view created at the fetch's declared size");
  view.slot = slot;
  s.views.emplace(key, std::move(view));
  return slot;
}

// Finds or builds the cube whose face 0 lies at the fetch's base, with face i at base + i *
// stride. A return of 0 means that no cube can be served.
uint32_t CubeSnapshotSlot(const xenos::TextureFetch& f, uint32_t stride) {
  if (Sw().noCubeSnapshot) {
    TG_COUNT("texture: CUBE at a resolve destination declined (TG_VK_NO_CUBE_SNAPSHOT)");
    return 0;
  }
  const uint32_t base = f.baseAddress & 0x1FFFFFFFu;
  const uint32_t scale = CubeRenderScale();
  const auto found = R->cubeSnapshots.find(base);
  if (found != R->cubeSnapshots.end()) {
    CubeSnapshot& c = found->second;
    // A stored cube serves only the face size and scale it was built for; on a mismatch it is kept
    // and the fetch declined.
    if (c.faceSize == f.width && c.scale == scale) {
      c.lastUseFrame = R->frameNo;
      TG_COUNT("texture: CUBE served from resolve snapshots");
      return c.slot;
    }
    TG_COUNT("texture: CUBE snapshot extent changed \xe2\x80\x94 declined");
    return 0;
  }
  // A zero stride would put six faces at one address, and a cube image needs square faces.
  if (f.width != f.height || stride == 0) {
    TG_COUNT("texture: CUBE snapshot refused \xe2\x80\x94 non-square face or no stride");
    return 0;
  }
  const uint32_t slot = TakeFreshSlot(true);
  if (slot == 0) {
    TG_COUNT("texture: CUBE snapshot refused \xe2\x80\x94 cube heap full");
    return 0;
  }
  CubeSnapshot c;
  const Resolution res = InternalRes();
  // The edge follows the exact height, not the rounded scale: 256 at height 1080 gives 384.
  const uint32_t edge = std::max(1u, uint32_t(uint64_t(f.width) * res.height / 720));
  bool ok;
  {
    RecoverableFailures recoverable;
    ok = CreateImage(c.image, edge, std::max(1u, uint32_t(uint64_t(f.height) * res.height / 720)),
                     VK_FORMAT_R8G8B8A8_UNORM,
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_CUBE, 6, VkComponentMapping{}, 1,
                     false, VK_SAMPLE_COUNT_1_BIT);
  }
  if (!ok || !FrameReady()) {
    DestroyImage(c.image);
    GiveTextureSlot(slot, true);
    TG_COUNT("texture: CUBE snapshot image creation FAILED");
    return 0;
  }
  NameImage(c.image, "cube snapshot %08X %ux%u slot %u", base, f.width, f.height, slot);
  c.faceSize = f.width;
  c.scale = scale;
  c.faceStride = stride;
  c.slot = slot;
  Barrier(R->cmd, c.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // Clearing all six layers gives a face without a snapshot defined contents.
  const VkClearColorValue black{};
  const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 6};
  vkCmdClearColorImage(R->cmd, c.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                       &all);
  Barrier(R->cmd, c.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  // The lookup uses colour keys. With base 01000000 and stride 00040000, face 5 is at 01140000.
  for (uint32_t i = 0; i < 6; ++i)
    if (Snapshot* s = FindSnapshot((base + i * stride) & 0x1FFFFFFFu))
      CopyFaceIntoCube(R->cmd, *s, c, i);
  WriteTextureDescriptor(true, slot, c.image.view);
  // Maps each face address back to its cube and index, including faces that have no snapshot yet.
  for (uint32_t i = 0; i < 6; ++i) R->cubeFaces[(base + i * stride) & 0x1FFFFFFFu] = {base, i};
  c.lastUseFrame = R->frameNo;
  std::fprintf(stderr, "[vk] CUBE SNAPSHOT %08X %ux%u stride %08X -> set 2 slot %u, faces:\n", base,
               f.width, f.height, stride, slot);
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t at = (base + i * stride) & 0x1FFFFFFFu;
    std::fprintf(stderr, "[vk]   face %u at %08X: %s\n", i, at,
                 FindSnapshot(at) ? "filled from its resolve snapshot"
                                  : "NO RESOLVE SNAPSHOT \xe2\x80\x94 this face is whatever the "
                                    "image was cleared to");
  }
  // 63 is six set bits, one per face. The mask is read here because `c` is moved into the map
  // next.
  TG_COUNT_NAMED(c.facesMask == 63 ? "texture: CUBE snapshot assembled from all six faces"
                                   : "texture: CUBE snapshot assembled with FEWER THAN SIX faces");
  R->cubeSnapshots.emplace(base, std::move(c));
  ++g_texGen;
  return slot;
}
