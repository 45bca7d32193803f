// Projection recognition and the field-of-view, aspect and shadow-bias patches of a draw's
// private constant copy. The guest's own constants are never touched.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
// Copies the bits, since reading through a cast pointer would break the aliasing rules. `i` counts
// floats, four to a register, so c8.x is index 32.
float F(const uint32_t* c, int i) {
  float f;
  std::memcpy(&f, c + i, 4);
  return f;
}
void SetF(uint32_t* c, int i, float f) { std::memcpy(c + i, &f, 4); }

uint64_t FrameNo() { return R ? R->frameNo : 0; }

ProjArms ReadProjArms() {
  ProjArms a;
  if (Env_Present("TG_VK_FOV")) {
    const std::string text = Env_Value("TG_VK_FOV");
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be one decimal number in range: 12x is refused because `end` stops at
    // the x, and 31 because it is too large. A refused value leaves the default in place.
    if (!text.empty() && end && *end == '\0' && v >= -10 && v <= 30) {
      a.fovDegrees = v;
      std::fprintf(stderr, "[vk] TG_VK_FOV=%ld — the env arm wins over the settings file's fov\n",
                   v);
    } else {
      std::fprintf(stderr, "[vk] TG_VK_FOV=%s is outside -10..+30 — IGNORED, slider pinned to OG\n",
                   text.c_str());
    }
  }
  a.fovFlip = Projection_FovFlipSwitch();
  a.fovRaw = Env_Present("TG_VK_FOV_RAW");
  a.xformStrict = Env_Present("TG_VK_XFORM_STRICT");
  a.noWideFill = Env_Present("TG_VK_NO_WIDE_FILL");
  a.noPatchMemo = Env_Present("TG_VK_NO_PATCH_MEMO");
  if (a.noPatchMemo)
    std::fputs(
        "[vk] TG_VK_NO_PATCH_MEMO=1 — the projection patch runs recognition on every VS copy "
        "again. This is the control arm.\n",
        stderr);
  a.verifyPatchMemoPoison = Env_Present("TG_VK_VERIFY_PATCH_MEMO_POISON");
  if (a.verifyPatchMemoPoison)
    std::fputs(
        "[vk] TG_VK_VERIFY_PATCH_MEMO_POISON=1 — one served float is perturbed; the verifier "
        "MUST report, or it is blind.\n",
        stderr);
  // The poison is applied only inside the verify branch, so it has to switch verification on as
  // well.
  a.verifyPatchMemo = Env_Present("TG_VK_VERIFY_PATCH_MEMO") || a.verifyPatchMemoPoison;
  a.shadowBias = Projection_ShadowBiasSwitch();
  if (a.shadowBias > 0)
    std::fprintf(stderr, "[vk] TG_SHADOW_BIAS=%.2f overrides the SHADOW BIAS setting\n",
                 double(a.shadowBias));
  else if (a.shadowBias < 0)
    std::fputs("[vk] TG_SHADOW_BIAS=0 — the title's own shadow bias, the control\n", stderr);
  return a;
}

ProjArms& Arms() {
  static ProjArms arms = ReadProjArms();
  return arms;
}

// The patch memo: four ways, most recently used first.
struct PatchWay {
  // The block before patching. Together with the delta, mode, cover flag and resolution it is the
  // key; `out` and the two results are the stored answer.
  uint32_t in[16];
  float halfDelta;
  uint8_t mode, cover, valid;
  uint32_t width, height;  // a changed internal resolution must miss
  uint32_t out[16];
  uint8_t fovResult, aspectResult;
};
PatchWay g_patchMemoWays[4];
PatchMemoFigures g_memoFig;

// Per-frame values, computed at the first use of each frame.
struct FrameCache {
  uint64_t fovFrame = ~0ull;
  float fov = 0;
  uint64_t biasFrame = ~0ull;
  float bias = 1.0f, previousBias = 1.0f;
} g_frameCache;

void RunPatches(uint32_t* c, float halfDelta, int mode, int cover, int& fovResult,
                int& aspectResult) {
  // The order matters. The field-of-view patch scales the x and y rows alike and keeps the 9:16
  // proportion by which a matrix is recognised. Run first, the aspect patch at 2560x1080 would
  // leave a ratio near 0.42, and the other patch would then skip the matrix.
  fovResult = PatchFovProjection(c, halfDelta);
  aspectResult = mode != 0 ? PatchWideProjection(c, cover) : 0;
}

void CountOutcome(int fovResult, int aspectResult, int mode) {
  if (fovResult == 2) TG_COUNT_OWN("draw: COMPOSITE viewproj fov-adjusted (slider)");
  if (fovResult == 1) TG_COUNT_OWN("draw: raw projection fov-adjusted (slider)");
  switch (aspectResult) {
    case 3:
      TG_COUNT_OWN("draw: full-screen FILL left at its own scale (part 121)");
      break;
    case 2:
      if (mode == 1)
        TG_COUNT_OWN("draw: COMPOSITE viewproj widened to 21:9");
      else
        TG_COUNT_OWN("draw: COMPOSITE viewproj vert-plus to 16:10 (narrow)");
      break;
    case 1:
      if (mode == 1)
        TG_COUNT_OWN("draw: raw projection widened to 21:9");
      else
        TG_COUNT_OWN("draw: raw projection letterboxed to 16:10 (narrow)");
      break;
    default:
      break;
  }
}
}  // namespace

const ProjArms& ProjArms_Get() { return Arms(); }
void ProjArms_Set(const ProjArms& arms) {
  Arms() = arms;
  // The cached values came from the old switches; without this a change made in mid-frame would
  // show only from the next frame.
  g_frameCache = FrameCache{};
}

int SceneXformForm(const uint32_t* c, float* scaleOut) {
  // Raw projection: a 16:9 perspective matrix with nothing else in it.
  if (F(c, 12) == 0 && F(c, 13) == 0 && F(c, 14) == 1 && F(c, 15) == 0 && F(c, 1) == 0 &&
      F(c, 2) == 0 && F(c, 3) == 0 && F(c, 4) == 0 && F(c, 6) == 0 && F(c, 7) == 0 &&
      F(c, 8) == 0 && F(c, 9) == 0 && F(c, 0) != 0 && F(c, 5) != 0 &&
      std::fabs(std::fabs(F(c, 0) / F(c, 5)) - 0.5625f) <= 0.002f) {
    *scaleOut = std::fabs(F(c, 5));
    return 1;
  }
  // Composite view-projection: c3.xyz is the unit view direction, c0 and c1 perpendicular to
  // it in 16:9 proportion, c2 along it. Every test is written so that a NaN fails it.
  const float slack = Arms().xformStrict ? 0.004f : 0.01f;
  const float fx = F(c, 12), fy = F(c, 13), fz = F(c, 14);
  if (!(std::fabs(fx * fx + fy * fy + fz * fz - 1.0f) <= slack)) return 0;
  // Row lengths leave out the w terms, so the camera's position has no influence on recognition.
  const float a = std::sqrt(F(c, 0) * F(c, 0) + F(c, 1) * F(c, 1) + F(c, 2) * F(c, 2));
  const float b = std::sqrt(F(c, 4) * F(c, 4) + F(c, 5) * F(c, 5) + F(c, 6) * F(c, 6));
  if (!(a > 0 && b > 0)) return 0;
  if (!(std::fabs(a / b - 0.5625f) <= 0.002f)) return 0;
  if (!(std::fabs(F(c, 0) * fx + F(c, 1) * fy + F(c, 2) * fz) <= 0.01f * a)) return 0;
  if (!(std::fabs(F(c, 4) * fx + F(c, 5) * fy + F(c, 6) * fz) <= 0.01f * b)) return 0;
  // `h` is how far c2 reaches along the view direction. The tests after it reject a c2 with any
  // real part pointing elsewhere.
  const float h = F(c, 8) * fx + F(c, 9) * fy + F(c, 10) * fz;
  if (!(h >= 0.9f && h <= 1.1f)) return 0;
  if (!(std::fabs(F(c, 8) - h * fx) <= 0.01f) || !(std::fabs(F(c, 9) - h * fy) <= 0.01f) ||
      !(std::fabs(F(c, 10) - h * fz) <= 0.01f))
    return 0;
  *scaleOut = b;
  return 2;
}

float FovHalfRadThisFrame() {
  FrameCache& fc = g_frameCache;
  const uint64_t frame = FrameNo();
  if (frame == fc.fovFrame) return fc.fov;
  const ProjArms& a = Arms();
  long degrees = a.fovDegrees;
  // With a flip of 60, frames 0 to 59 use 0 degrees, frames 60 to 119 use 20, and so on.
  if (a.fovFlip > 0) degrees = ((frame / uint64_t(a.fovFlip)) & 1) ? 20 : 0;
  fc.fovFrame = frame;
  // The factor is pi/360: degrees to radians, then halved because the delta is added to the half
  // angle. 10 degrees give about 0.0873.
  fc.fov = float(degrees) * 0.008726646f;
  return fc.fov;
}

int AspectPatchMode() {
  const Resolution r = InternalRes();
  // Integer cross products make the 16:9 test exact. 2560x1080 gives 23040 against 17280, mode 1;
  // 1280x800 gives 11520 against 12800, mode 2; 1920x1080 gives 17280 twice, mode 0.
  const uint64_t a = uint64_t(r.width) * 9, b = uint64_t(r.height) * 16;
  return a > b ? 1 : a < b ? 2 : 0;
}

bool AspectPatchActive() { return AspectPatchMode() != 0; }

bool NoWideFill() { return Arms().noWideFill; }

int CoverQuadWindow(const uint32_t* c) {
  const float c8x = F(c, 32), c8y = F(c, 33), c8w = F(c, 35);
  const float c9x = F(c, 36), c9y = F(c, 37), c9w = F(c, 39);
  // Each offset is tied to its scale: a c8.x of 1.125 needs a c8.w near -1, and a c9.y of 2 needs
  // a c9.w near -1.
  return c8x > 1 && c9y > 1 && c8y == 0 && c9x == 0 && std::fabs(c8x * 0.8888889f + c8w) < 0.001f &&
                 std::fabs(c9y * 0.5f + c9w) < 0.001f
             ? 1
             : 0;
}

float FovScaleRatio(float scale, float halfDelta) {
  if (scale == 0) return 1;
  const float s = std::fabs(scale);
  // A scale of 1 is a half angle of 45 degrees; a delta of 5 degrees makes it 50, whose cotangent
  // 0.839 is also the ratio. The clamp keeps the angle between about 0.5 and 89 degrees, where the
  // cotangent stays finite and positive.
  const float angle = std::clamp(std::atan(1.0f / s) + halfDelta, 0.0087266f, 1.553343f);
  return (1.0f / std::tan(angle)) / s;
}

int PatchFovProjection(uint32_t* c, float halfDelta) {
  // A delta that is not a number would spread into every patched float.
  if (halfDelta == 0 || !std::isfinite(halfDelta)) return 0;
  float scale = 0;
  const int form = SceneXformForm(c, &scale);
  if (form == 0 || (form == 1 && !Arms().fovRaw)) return 0;
  const float k = FovScaleRatio(scale, halfDelta);
  if (k == 1.0f) return 0;
  if (form == 1) {
    SetF(c, 0, F(c, 0) * k);
    SetF(c, 5, F(c, 5) * k);
  } else {
    // The w terms of both rows are scaled too, so clip x and y change as a whole, translation
    // included, while clip w from c3 stays.
    for (int i = 0; i < 8; ++i) SetF(c, i, F(c, i) * k);
  }
  return form;
}

int PatchWideProjection(uint32_t* c, int isCoverQuad) {
  float scale = 0;
  const int form = SceneXformForm(c, &scale);
  if (form == 0) return 0;
  // 3 tells the caller that the matrix was recognised but left alone, unlike 0 for no match.
  if (form == 1 && isCoverQuad) return 3;
  const Resolution res = InternalRes();
  // 2560x1080 gives r = 1.333, 1280x800 gives 0.9. The raw form shrinks one axis, x by 1.333 or y
  // to 0.9 of its size; the composite form enlarges the other, y by 1.333 or x by 1/0.9.
  const float r = (float(res.width) * 9.0f) / (float(res.height) * 16.0f);
  if (form == 1) {
    if (r >= 1)
      SetF(c, 0, F(c, 0) / r);
    else
      SetF(c, 5, F(c, 5) * r);
    return 1;
  }
  if (r >= 1)
    for (int i = 4; i < 8; ++i) SetF(c, i, F(c, i) * r);
  else
    for (int i = 0; i < 4; ++i) SetF(c, i, F(c, i) / r);
  return 2;
}

float ShadowBiasFactorThisFrame() {
  FrameCache& fc = g_frameCache;
  const uint64_t frame = FrameNo();
  if (frame == fc.biasFrame) return fc.bias;
  fc.biasFrame = frame;
  const float env = Arms().shadowBias;
  // A positive switch is the factor itself, a negative one pins it to 1, and zero defers to the
  // setting, which counts in hundredths: 150 gives 1.5.
  fc.bias = env > 0 ? env : env < 0 ? 1.0f : float(Settings_ShadowBiasX100()) * 0.01f;
  if (fc.bias != fc.previousBias || frame == 0)
    std::fprintf(stderr,
                 "[vk] shadow bias x%.2f (title default 1.00): the cascade depth bias c%u.xyz on "
                 "shadow-sampling pixel shaders\n",
                 fc.bias, 48u);
  fc.previousBias = fc.bias;
  return fc.bias;
}

void ApplyShadowBias(uint32_t* dst, const uint32_t* src, const ShaderMeta& pixelMeta) {
  if (!pixelMeta.shadowSampling) return;
  const float factor = ShadowBiasFactorThisFrame();
  if (factor == 1.0f) return;
  // Scales from `src` and not from `dst`, so a second call on the same copy does not compound the
  // factor.
  for (int i = 0; i < 3; ++i) SetF(dst, 192 + i, F(src, 192 + i) * factor);
  TG_COUNT_OWN("draw: shadow bias scaled on a pixel constant copy (SHADOW BIAS)");
}

bool NoPatchMemo() { return Arms().noPatchMemo; }
bool PatchMemoVerify() { return Arms().verifyPatchMemo || Arms().verifyPatchMemoPoison; }
bool PatchMemoVerifyPoison() { return Arms().verifyPatchMemoPoison; }
bool FovCensusArmed() { return g_fovCensusArmed; }

ProjPatchOutcome PatchVertexProjection(uint32_t* rows, const uint32_t* vsConsts, bool memo,
                                       bool count) {
  ProjPatchOutcome o;
  const float halfDelta = FovHalfRadThisFrame();
  const int mode = AspectPatchMode();
  // The flag matters only to the aspect patch, so it is left at 0 when that patch does not run.
  const int cover = (mode == 0 || NoWideFill()) ? 0 : CoverQuadWindow(vsConsts);
  const Resolution res = InternalRes();
  if (!memo || NoPatchMemo()) {
    RunPatches(rows, halfDelta, mode, cover, o.fovResult, o.aspectResult);
    if (count) CountOutcome(o.fovResult, o.aspectResult, mode);
    return o;
  }
  int hit = -1;
  for (int w = 0; w < 4 && hit < 0; ++w) {
    const PatchWay& way = g_patchMemoWays[w];
    if (way.valid && way.halfDelta == halfDelta && way.mode == mode && way.cover == cover &&
        way.width == res.width && way.height == res.height && std::memcmp(way.in, rows, 64) == 0)
      hit = w;
  }
  if (hit >= 0) {
    // Copied out first, because the shift overwrites its place. A hit on way 2 moves ways 0 and 1
    // down by one and leaves way 3 where it is.
    const PatchWay way = g_patchMemoWays[hit];
    for (int w = hit; w > 0; --w) g_patchMemoWays[w] = g_patchMemoWays[w - 1];
    g_patchMemoWays[0] = way;
    ++g_memoFig.hits;
    uint32_t served[16];
    std::memcpy(served, way.out, 64);
    o.fovResult = way.fovResult;
    o.aspectResult = way.aspectResult;
    o.memoHit = true;
    if (PatchMemoVerify()) {
      // Flips one bit in the first float of the served copy; the stored way stays intact.
      if (PatchMemoVerifyPoison()) reinterpret_cast<uint8_t*>(served)[3] ^= 0x40;
      uint32_t fresh[16];
      std::memcpy(fresh, way.in, 64);
      int f = 0, a = 0;
      RunPatches(fresh, halfDelta, mode, cover, f, a);
      ++g_memoFig.verified;
      if (std::memcmp(fresh, served, 64) != 0 || f != o.fovResult || a != o.aspectResult) {
        const uint64_t n = ++g_memoFig.mismatches;
        if (n <= 8)
          std::fprintf(stderr,
                       "[vk] ** PATCH MEMO MISMATCH #%llu — the served block is not what the "
                       "patches produce for this key; this draw's projection is WRONG\n",
                       (unsigned long long)n);
      }
    }
    std::memcpy(rows, served, 64);
  } else {
    PatchWay way{};
    // The key has to be saved before RunPatches, which changes `rows` in place.
    std::memcpy(way.in, rows, 64);
    RunPatches(rows, halfDelta, mode, cover, o.fovResult, o.aspectResult);
    way.halfDelta = halfDelta;
    way.mode = uint8_t(mode);
    way.cover = uint8_t(cover);
    way.valid = 1;
    way.width = res.width;
    way.height = res.height;
    std::memcpy(way.out, rows, 64);
    way.fovResult = uint8_t(o.fovResult);
    way.aspectResult = uint8_t(o.aspectResult);
    // The shift drops way 3, the least recently used.
    for (int w = 3; w > 0; --w) g_patchMemoWays[w] = g_patchMemoWays[w - 1];
    g_patchMemoWays[0] = way;
    ++g_memoFig.misses;
  }
  if (count) CountOutcome(o.fovResult, o.aspectResult, mode);
  return o;
}

PatchMemoFigures PatchMemo_Figures() { return g_memoFig; }

void PatchMemo_Clear() {
  for (PatchWay& w : g_patchMemoWays) w = PatchWay{};
  g_memoFig = PatchMemoFigures{};
}

// `c` must hold the constants from before the patches. Recognition needs the 16:9 proportion, and
// the factor must be worked out from the same scale the patch started with.
ClipComp CompensateClipPlane(float plane[4], const uint32_t* c, int fovResult, int aspectResult) {
  ClipComp done;
  const float fov = FovHalfRadThisFrame();
  const Resolution res = InternalRes();
  const uint64_t a = uint64_t(res.width) * 9, b = uint64_t(res.height) * 16;
  if (fov == 0 && a == b) return done;
  float scale = 0;
  const int form = SceneXformForm(c, &scale);
  if (form == 0) return done;
  // The plane is evaluated against the patched clip position: each clip coordinate the patch
  // scaled by s needs the plane's coefficient divided by s.
  if (fovResult != 0) {
    const float k = FovScaleRatio(scale, fov);
    plane[0] /= k;
    plane[1] /= k;
    done.fov = true;
  }
  // A fill quad the aspect patch left alone needs no aspect compensation either.
  if (aspectResult != 1 && aspectResult != 2) return done;
  const float r = (float(res.width) * 9.0f) / (float(res.height) * 16.0f);
  if (a > b) {
    if (aspectResult == 1)
      plane[0] *= r;  // clip x was divided by r
    else
      plane[1] /= r;  // clip y was multiplied by r
    done.wide = true;
  } else if (a < b) {
    if (aspectResult == 1)
      plane[1] /= r;  // clip y was multiplied by r (r < 1)
    else
      plane[0] *= r;  // clip x was divided by r
    done.narrow = true;
  }
  return done;
}
