// The internal resolution: decided once from the environment, the settings file and the
// display, with the render scale and the shadow-map size derived from it.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/settings_source.h"

namespace {
// Keeps one width and height in these two globals, where a zero in either means nothing is decided
// yet. InternalRes fills them on its first call, and the scale, aspect and shadow-size queries
// read them through it, so they follow whatever SetInternalRes stores later. Requests for another
// size or scale only park a value in the atomics, and TakePendingResolution hands it over once to
// the caller that applies it.
uint32_t g_internalW = 0, g_internalH = 0;
bool g_resScaleLocked = false;
std::atomic<uint32_t> g_resScalePending{0};
std::atomic<uint64_t> g_resWHPending{0};

void Append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // One call adds at most 511 characters; longer text is cut.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
}

}  // namespace

// The first source with a usable size wins: res, then resScale, then the settings. A usable wide
// then replaces the width and keeps the height, and a last validity check falls back to 1280x720.
// Nothing is printed here; the messages gather in lines.
ResDecision DecideInternalRes(const ResInputs& in) {
  ResDecision d{};
  uint32_t w = 0, h = 0;
  bool decided = false;
  bool badRes = false;
  if (in.res) {
    unsigned a = 0, b = 0;
    if (std::sscanf(in.res, "%ux%u", &a, &b) == 2 && Settings_ValidInternalRes(a, b)) {
      d.locked = true;
      w = a;
      h = b;
      decided = true;
      Append(d.lines,
             "[vk] internal resolution %ux%u from TG_VK_RES (env wins over tg_settings.txt)\n", w,
             h);
    } else {
      // Reported at the end, but placed in front of the messages from the source that takes over.
      badRes = true;
    }
  }
  if (!decided && in.resScale) {
    uint64_t s = 0;
    if (Env_ParseNumber(in.resScale, 1, 4, &s)) {
      d.locked = true;
      w = 1280 * uint32_t(s);
      h = 720 * uint32_t(s);
      decided = true;
    } else {
      Append(d.lines, "[vk] TG_VK_RES_SCALE=%s is out of range (1..4) — IGNORED.\n", in.resScale);
    }
  }
  if (!decided) {
    w = in.settingsW;
    h = in.settingsH;
    const char* from = in.settingsFromFile ? "from tg_settings.txt" : "(the default)";
    // Only a size from the settings is held to the display. One side too large is enough:
    // 2560x1440 on a 2560x1080 display drops to 1280x720, not to the largest size that fits.
    if (in.haveDisplay && (in.displayW < w || in.displayH < h)) {
      Append(d.lines, "[vk] %ux%u %s is larger than the %ux%u display — clamped to 1280x720\n", w,
             h, from, in.displayW, in.displayH);
      w = 1280;
      h = 720;
    }
    if (w != 1280 || h != 720) Append(d.lines, "[vk] internal resolution %ux%u %s\n", w, h, from);
  }
  uint64_t v = 0;
  // Any whole number, a sign allowed: only whether it is 0 counts.
  if (in.wide && !Env_ParseNumber(in.wide + (in.wide[0] == '-' ? 1 : 0), 0, UINT64_MAX, &v))
    Append(d.lines, "[vk] TG_VK_WIDE=%s is not a whole number — IGNORED.\n", in.wide);
  else if (in.wide) {
    uint32_t c = v ? 42 : 32;
    uint64_t n = 0;
    if (in.wideNum && v && Env_ParseNumber(in.wideNum, 33, 64, &n))
      c = uint32_t(n);
    else if (in.wideNum && v)
      Append(d.lines, "[vk] TG_VK_WIDE_NUM=%s is not 33..64 — IGNORED.\n", in.wideNum);
    // c is the width in thirty-seconds of the 16:9 width. At height 720 and c = 42, 42 * 1280 >> 5
    // gives 1680; clearing the low bit keeps the width even.
    w = uint32_t((uint64_t(c) * (uint64_t(h) * 1280 / 720)) >> 5) & ~1u;
    Append(d.lines, "[vk] TG_VK_WIDE=%s%s — internal %ux%u (env wins)\n", in.wide,
           c != 32 && c != 42 ? " (TG_VK_WIDE_NUM)" : "", w, h);
  }
  if (!Settings_ValidInternalRes(w, h)) {
    w = 1280;
    h = 720;
  }
  // The refusal names the resolution the decision finally reached.
  if (badRes)
    d.lines.insert(0, [&] {
      std::string line;
      Append(line,
             "[vk] TG_VK_RES=%s is not a resolution this renderer can produce (even width, height "
             "720..2880, at least 16:10) — IGNORED, rendering at %ux%u.\n",
             in.res, w, h);
      return line;
    }());
  d.width = w;
  d.height = h;
  return d;
}

// If SetInternalRes ran before the first call, the decision, its messages and the lock flag would
// all be skipped.
Resolution InternalRes() {
  if (g_internalW && g_internalH) return {g_internalW, g_internalH};
  // These strings must outlive the decision, because the inputs only borrow their c_str pointers.
  const std::string res = Env_Value("TG_VK_RES"), scale = Env_Value("TG_VK_RES_SCALE"),
                    wide = Env_Value("TG_VK_WIDE"), wideNum = Env_Value("TG_VK_WIDE_NUM");
  ResInputs in{};
  in.res = Env_Present("TG_VK_RES") ? res.c_str() : nullptr;
  in.resScale = Env_Present("TG_VK_RES_SCALE") ? scale.c_str() : nullptr;
  in.wide = Env_Present("TG_VK_WIDE") ? wide.c_str() : nullptr;
  in.wideNum = Env_Present("TG_VK_WIDE_NUM") ? wideNum.c_str() : nullptr;
  unsigned sw = 1280, sh = 720;
  Settings_InternalRes(sw, sh);
  in.settingsW = sw;
  in.settingsH = sh;
  in.settingsFromFile =
      Settings_FileGave("res_w") || Settings_FileGave("res_h") || Settings_FileGave("render_scale");
  // A display that reports zero on either side counts as none, so it cannot trigger the clamp.
  in.haveDisplay = Host_DisplaySize(&in.displayW, &in.displayH) && in.displayW && in.displayH;
  const ResDecision d = DecideInternalRes(in);
  std::fputs(d.lines.c_str(), stderr);
  g_resScaleLocked = d.locked;
  g_internalW = d.width;
  g_internalH = d.height;
  return {g_internalW, g_internalH};
}

// Rounds to the nearest multiple of 720 and keeps the result in 1..4: 1079 gives 1, 1080 gives
// 1440 / 720 = 2, and 2880 gives 4.
uint32_t ResScaleFor(uint32_t height) {
  if (height + 360 < 1440) return 1;
  const uint32_t s = (height + 360) / 720;
  return s < 4 ? s : 4;
}

uint32_t ResScale() { return ResScaleFor(InternalRes().height); }

// The height has a floor of 720 and the even width keeps the aspect of w:h. At 5120x2880, tier 1
// gives 2560x1440, while tier 0 gives exactly 1280x720. h must not be zero.
uint32_t ShadowResFor(int tier, uint32_t w, uint32_t h, uint32_t& outW) {
  uint32_t sh = tier == 2 ? h : tier == 1 ? h / 2 : h / 4;
  if (sh < 721) sh = 720;
  outW = uint32_t(uint64_t(sh) * w / h) & ~1u;
  return sh;
}

int Resolution_ShadowTierSwitch() {
  if (!Env_Present("TG_VK_SHADOW_TIER")) return -1;
  const std::string text = Env_Value("TG_VK_SHADOW_TIER");
  uint64_t v = 0;
  if (Env_ParseNumber(text.c_str(), 0, 2, &v)) {
    std::fprintf(stderr,
                 "[vk] TG_VK_SHADOW_TIER=%d — the env arm wins over the settings file's "
                 "shadow_tier\n",
                 int(v));
    return int(v);
  }
  std::fprintf(stderr, "[vk] TG_VK_SHADOW_TIER=%s is not 0..2 — IGNORED\n", text.c_str());
  return -1;
}

// Answers once per frame number, so every caller within a frame gets the same size even if the
// tier or the internal resolution changes in between.
void ShadowRes(uint32_t& width, uint32_t& height) {
  static uint32_t cachedW = 0, cachedH = 0;
  static uint64_t cachedFrame = ~0ull;
  const uint64_t frame = R ? R->frameNo : 0;
  if (cachedW && cachedFrame == frame) {
    width = cachedW;
    height = cachedH;
    return;
  }
  cachedFrame = frame;
  static const int envTier = Resolution_ShadowTierSwitch();
  static const long long flipEvery = Resolution_TierFlipSwitch();
  int tier = envTier >= 0 ? envTier : Settings_ShadowTier();
  // The flip overrides both other sources. With flipEvery = 60, frames 0 to 59 use tier 2, the
  // next 60 tier 1, the next 60 tier 0, and then it starts again.
  if (flipEvery > 0) tier = 2 - int((frame / uint64_t(flipEvery)) % 3);
  const Resolution r = InternalRes();
  cachedH = ShadowResFor(tier, r.width, r.height, cachedW);
  width = cachedW;
  height = cachedH;
}

// Reading clears each request, so it is handed out once. Both can be set together, and the caller
// has to choose between them.
bool TakePendingResolution(uint32_t& scale, uint64_t& size) {
  scale = g_resScalePending.exchange(0);
  size = g_resWHPending.exchange(0);
  return scale || size;
}

// Stays false until InternalRes has made its decision.
bool ResolutionLocked() { return g_resScaleLocked; }

void SetInternalRes(uint32_t width, uint32_t height) {
  g_internalW = width;
  g_internalH = height;
}

// Stores the packed value unchecked; posting 0 withdraws a request that has not been taken.
void PostResolutionRequest(uint64_t size) { g_resWHPending.store(size); }

void VkRenderer_RequestRenderScale(uint32_t scale) {
  if (scale >= 1 && scale <= 4) g_resScalePending.store(scale);
}

void VkRenderer_RequestInternalRes(uint32_t width, uint32_t height) {
  if (width && height) g_resWHPending.store(uint64_t(width) << 32 | height);
}

// Integer cross products make exact 16:9 neither wide nor narrow: 1920 * 9 and 1080 * 16 are both
// 17280.
bool WideMode() {
  const Resolution r = InternalRes();
  return uint64_t(r.width) * 9 > uint64_t(r.height) * 16;
}

bool NarrowMode() {
  const Resolution r = InternalRes();
  return uint64_t(r.width) * 9 < uint64_t(r.height) * 16;
}

// Falls below 1 on narrow shapes: 2560x1600 gives 0.9.
float WideFovFactor() {
  const Resolution r = InternalRes();
  return (float(r.width) * 9.0f) / (float(r.height) * 16.0f);
}

// Measures the distance from 16:9 in either direction, so the result is at least 1: 1680x720 gives
// 1.3125, and 1280x800 inverts 0.9 to about 1.11.
float WideFovFactorFor(uint32_t w, uint32_t h) {
  const uint64_t a = uint64_t(w) * 9, b = uint64_t(h) * 16;
  if (a == b) return 1.0f;
  const float r = (float(w) * 9.0f) / (float(h) * 16.0f);
  return a > b ? r : 1.0f / r;
}

float VkRenderer_WideFovFactor() {
  const Resolution r = InternalRes();
  return WideFovFactorFor(r.width, r.height);
}
