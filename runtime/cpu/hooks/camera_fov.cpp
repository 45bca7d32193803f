// The camera's field of view inside the game: at one measured caller of the camera-parameter
// getter the title's angle gets the player's offset and the aspect widening, so the game's
// culling follows the wider view. The property registration is only traced.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"

PPC_EXTERN_FUNC(sub_8246D1A0);
PPC_EXTERN_FUNC(sub_8236F648);

namespace {
constexpr uint32_t kMeasuredSite = 0x8246F730;
constexpr uint32_t kFieldOffset = 0x14;

// Holds a function, not a number, so the factor is asked for again on each substitution and a test
// can swap the source.
std::atomic<float (*)()> g_factor{VkRenderer_WideFovFactor};

// Resolved once, on the first call, and kept for the rest of the run. A site of 0 turns the
// substitution off, because the getter hook tests for it before comparing the caller.
uint32_t Site() {
  static const uint32_t site = [] {
    if (!Env_Present("TG_FOV_SITE")) return kMeasuredSite;
    // C notation (0x for hex, a leading 0 for octal); a value that is none is warned about and
    // leaves the measured site.
    const uint32_t value = uint32_t(Env_Number("TG_FOV_SITE", kMeasuredSite, 0, 0xFFFFFFFFu, 0));
    if (value == kMeasuredSite) return value;
    std::fprintf(stderr, "[fovgame] TG_FOV_SITE=%08X overrides the measured site %08X\n", value,
                 kMeasuredSite);
    return value;
  }();
  return site;
}

// The static makes the decision and its message happen once. Only the presence of the variable is
// asked for, not its value.
bool GameFovOff() {
  static const bool off = [] {
    const bool set = Env_Present("TG_NO_GAME_FOV");
    if (set)
      std::fprintf(stderr,
                   "[fov] TG_NO_GAME_FOV=1 — the guest-side fov substitution is OFF; the game "
                   "culls to its own 16:9 frustum\n");
    return set;
  }();
  return off;
}

std::mutex g_baseMutex;
// The first angle seen for each object address, kept because the hook overwrites the field it
// reads. Working from the field itself would add the offset again on each call: 60 with +10 would
// become 70, then 80.
std::unordered_map<uint32_t, float> g_base;
// Set at the first substitution and left set by the hook. It keeps the writes going once offset
// and factor are neutral again, so the field gets its base angle back. Guarded by g_baseMutex.
bool g_active = false;

std::mutex g_traceMutex;
std::set<std::pair<uint32_t, uint32_t>> g_tracedPairs;
std::set<std::string> g_tracedNames;
uint32_t g_siteFired = 0;
std::chrono::steady_clock::time_point g_siteWindow{};

// Prints each caller and object pair once, then counts the calls from the substitution site and
// reports them about once a second.
void TraceParam(uint32_t lr, uint32_t object, float value, uint32_t site) {
  std::lock_guard lock(g_traceMutex);
  if (g_tracedPairs.insert({lr, object}).second)
    std::fprintf(stderr, "[fovparam] lr=%08X this=%08X value=%f\n", lr, object, value);
  if (site == 0 || lr != site) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call of a window starts its clock. With 60 evenly spaced calls a second, the 61st
  // arrives a full second later, prints 61 and resets the count, so the next call opens a new
  // window.
  if (g_siteFired++ == 0) g_siteWindow = now;
  if (now - g_siteWindow > std::chrono::nanoseconds(999'999'999)) {
    std::fprintf(stderr, "[fovparam] site %08X fired %u times in the last second; field now %.2f\n",
                 site, g_siteFired, value);
    g_siteFired = 0;
    g_siteWindow = now;
  }
}
}  // namespace

void CameraFov_SetFactorForTest(float (*factor)()) {
  g_factor.store(factor != nullptr ? factor : VkRenderer_WideFovFactor);
}

// The camera-parameter getter: r3 = the parameter object, its angle a float at +0x14.
PPC_FUNC(sub_8246D1A0) {
  const uint32_t object = ctx.r3.u32;
  const uint32_t lr = uint32_t(ctx.lr);
  be<float>* field = reinterpret_cast<be<float>*>(base + object + kFieldOffset);
  const uint32_t site = Site();
  // Traced before the substitution, so the value shown is what the field held on entry, which may
  // be the angle an earlier call wrote.
  if (TG_ENV_CACHED(Env_Present, "TG_FOV_PARAM_TRACE")) TraceParam(lr, object, *field, site);
  if (site != 0 && !GameFovOff() && lr == site) {
    const int offset = Settings_Fov();
    const float factor = g_factor.load()();
    std::lock_guard lock(g_baseMutex);
    // try_emplace inserts only when the object has no entry yet; later calls get the stored base
    // and ignore the current field.
    const float baseAngle = g_base.try_emplace(object, float(*field)).first->second;
    if (offset != 0 || factor != 1.0f || g_active) {
      // The offset is added to the base and limited to 10 to 120 degrees before any widening. Base
      // 60 with offset +10 gives 70.
      float v = std::clamp(float(offset) + baseAngle, 10.0f, 120.0f);
      // Widening scales the tangent of the half angle, not the angle. 0.008726646 turns degrees
      // into half-angle radians and 57.29578 turns radians back into degrees. For 70 degrees and
      // factor 1.3333, tan 35 is 0.700, scaled 0.934, which gives about 86.1 degrees. The result
      // is capped at 150.
      if (factor != 1.0f)
        v = std::min(2.0f * std::atan(std::tan(v * 0.008726646f) * factor) * 57.29578f, 150.0f);
      *field = v;
      if (!g_active) {
        g_active = true;
        std::fprintf(stderr,
                     "[fovgame] game-side fov ACTIVE at the camera param getter: base%+d deg, "
                     "wide-culling factor %.4f -> %.2f deg (node %08X, site %08X)\n",
                     offset, factor, v, object, site);
      }
    }
  }
  // Runs after the write, so the title's own code sees the substituted angle.
  __imp__sub_8246D1A0(ctx, base);
}

// The property registration: r3 = owner, r4 = name, r5 = count, r6 = field.
PPC_FUNC(sub_8236F648) {
  const bool fovTrace = TG_ENV_CACHED(Env_Present, "TG_FOV_PROP_TRACE");
  const bool allTrace = TG_ENV_CACHED(Env_Present, "TG_PROP_TRACE_ALL");
  const uint32_t nameAt = ctx.r4.u32;
  // The name pointer is followed only inside this address range; other registrations go straight
  // to the title's function.
  if ((fovTrace || allTrace) && nameAt >= 0x82000000u && nameAt < 0x82C00000u) {
    std::string name;
    // Takes at most 47 characters and stops at the first byte outside printable ASCII, which
    // includes the terminator.
    for (uint32_t i = 0; i < 47; ++i) {
      const uint8_t c = PPC_LOAD_U8(nameAt + i);
      if (c < 0x20 || c > 0x7E) break;
      name.push_back(char(c));
    }
    if (fovTrace &&
        (name.find("FOV") != std::string::npos || name.find("Fov") != std::string::npos))
      std::fprintf(stderr, "[fovprop] \"%s\" obj=%08X count=%u field=%08X\n", name.c_str(),
                   ctx.r3.u32, ctx.r5.u32, ctx.r6.u32);
    // This trace prints a name once however often it is registered, while the FOV trace above
    // prints each matching registration.
    if (allTrace && !name.empty()) {
      std::lock_guard lock(g_traceMutex);
      if (g_tracedNames.insert(name).second)
        std::fprintf(stderr, "[prop] \"%s\" count=%u field=%08X\n", name.c_str(), ctx.r5.u32,
                     ctx.r6.u32);
    }
  }
  __imp__sub_8236F648(ctx, base);
}
