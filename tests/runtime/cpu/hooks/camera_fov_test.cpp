// The camera getter against worked numbers: the player's offset, the clamp, the aspect
// widening and its cap, the base angle kept per object, and the switches and traces.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/host/host.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
// Drives the hooked getter over guest memory: a check stores an angle in an object, sets the
// user's offset and the aspect factor, calls the getter with a chosen return address and reads the
// answer from f1. By default the call from the address below gets the adjusted angle, and calls
// from elsewhere get the stored one. Behaviour chosen by environment switches is split in two: a
// parent test starts the child test once per named case, and the child looks its body up by that
// name.
constexpr uint32_t kSite = 0x8246F730;
// Namespace scope lets the capture-free lambda in Camera read it. The value outlives a test, so
// set it before any call that depends on it.
float g_factor = 1.0f;

// Owns the guest memory and the settings directory for one test. The factor override is global, so
// the destructor takes it off again; otherwise later tests would still be given g_factor.
struct Camera {
  HooksSandbox s;
  TempDir dir;
  Camera() {
    Settings_Load(dir / "tg_settings.txt");
    CameraFov_SetFactorForTest([] { return g_factor; });
  }
  ~Camera() { CameraFov_SetFactorForTest(nullptr); }
  uint32_t Object(float angle) {
    const uint32_t object = s.g.Alloc(0x40);
    Put(object, angle);
    return object;
  }
  // The float's bit pattern goes through an integer so that Put32 can store it as a 32-bit word at
  // offset 0x14, the field the getter reads.
  void Put(uint32_t object, float angle) {
    uint32_t bits;
    std::memcpy(&bits, &angle, 4);
    s.g.Put32(object + 0x14, bits);
  }
  // The getter called from `lr`: what the camera receives.
  double Get(uint32_t object, uint32_t lr = kSite) {
    s.g.ctx.r3.u64 = object;
    s.g.ctx.lr = lr;
    // No test expects -1, so a getter that never writes f1 cannot pass on a value left by an
    // earlier call.
    s.g.ctx.f1.f64 = -1;
    sub_8246D1A0(s.g.ctx, s.g.base);
    return s.g.ctx.f1.f64;
  }
};

TEST(CameraFov, AgainstTheNumbers) {
  Camera c;
  Settings_SetFov(0);
  g_factor = 1.0f;
  const uint32_t untouched = c.Object(60.0f);
  // Keep this ahead of the table: a call that changes nothing prints nothing, so the first-time
  // line is still due when the first case runs.
  std::string err = CaptureStderr([&] { EXPECT_EQ(c.Get(untouched), 60.0); });
  EXPECT_EQ(err, "") << "offset 0 at 16:9 leaves the field alone";

  struct Case {
    int offset;
    float factor;
    float base;
    double want;
    double tolerance;
  };
  // The offset is added first and the sum held to 10..120: 110+20 gives 120, 15-10 gives 10. The
  // factor then scales the tangent of the half angle: for 60 and 4/3, tan 30 = 0.5774 becomes
  // 0.7698, whose arctangent is 37.59, doubled 75.18. The widened result is capped at 150: 60+60
  // with factor 3 would come to about 158. Widened results need a tolerance; sums and clamped
  // values are exact.
  const Case cases[] = {
      {20, 1.0f, 60.0f, 80.0, 0},           {20, 1.0f, 110.0f, 120.0, 0},
      {0, 4.0f / 3.0f, 60.0f, 75.18, 0.01}, {0, 2.0f, 120.0f, 147.8, 0.05},
      {30, 3.0f, 120.0f, 150.0, 0},         {-10, 1.0f, 15.0f, 10.0, 0},
  };
  bool first = true;
  for (const Case& k : cases) {
    Settings_SetFov(k.offset);
    g_factor = k.factor;
    // A new object for each row, because the getter remembers a base angle per object.
    const uint32_t object = c.Object(k.base);
    err = CaptureStderr([&] { EXPECT_NEAR(c.Get(object), k.want, k.tolerance) << k.base; });
    if (first) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "[fovgame] game-side fov ACTIVE at the camera param getter: base+20 deg, "
                    "wide-culling factor 1.0000 -> 80.00 deg (node %08X, site 8246F730)\n",
                    object);
      EXPECT_EQ(err, line);
      first = false;
    } else {
      EXPECT_EQ(err, "") << "the first-time line is printed once";
    }
  }

  // Back to offset 0 at 16:9: the title's own angle again.
  g_factor = 1.0f;
  Settings_SetFov(10);
  const uint32_t back = c.Object(60.0f);
  EXPECT_EQ(c.Get(back), 70.0);
  Settings_SetFov(0);
  EXPECT_EQ(c.Get(back), 60.0);

  // Other callers read the raw field, even of a known object.
  Settings_SetFov(5);
  // 33.5 must come back without the offset of 5, and without the remembered base of 60 taking its
  // place.
  c.Put(back, 33.5f);
  EXPECT_EQ(c.Get(back, kSite + 4), 33.5);

  // Each object keeps its own base; the offset never compounds.
  const uint32_t a = c.Object(60.0f), b = c.Object(45.0f);
  EXPECT_EQ(c.Get(a), 65.0);
  EXPECT_EQ(c.Get(b), 50.0);
  // The second read of the same object would give 70 if the offset were added to the previous
  // result.
  EXPECT_EQ(c.Get(a), 65.0);
}

// Cases run in a fresh program, each under its own environment (TG_TEST_HOOK_CASE names it).
const std::map<std::string, std::function<void(Camera&)>>& Cases() {
  // Static, so the returned reference stays valid. The keys must match the names in the parent
  // test's environment list.
  static const std::map<std::string, std::function<void(Camera&)>> cases = {
      {"no-game-fov",
       [](Camera& c) {
         // An offset that would otherwise give 70 makes the unchanged 60 meaningful.
         Settings_SetFov(10);
         const uint32_t object = c.Object(60.0f);
         const std::string err = CaptureStderr([&] { EXPECT_EQ(c.Get(object), 60.0); });
         EXPECT_EQ(err,
                   "[fov] TG_NO_GAME_FOV=1 — the guest-side fov substitution is OFF; the game "
                   "culls to its own 16:9 frustum\n");
       }},
      {"other-site",
       [](Camera& c) {
         Settings_SetFov(10);
         const uint32_t object = c.Object(60.0f);
         std::string err = CaptureStderr([&] { EXPECT_EQ(c.Get(object), 60.0); });
         EXPECT_TRUE(
             Has(err, "[fovgame] TG_FOV_SITE=8246F734 overrides the measured site 8246F730\n"))
             << err;
         // The override replaces the measured site instead of adding to it: the old address now
         // reads the raw 60, and only the address four bytes on gets 60+10.
         EXPECT_EQ(c.Get(object, kSite + 4), 70.0);
       }},
      {"site-zero",
       [](Camera& c) {
         Settings_SetFov(10);
         const uint32_t object = c.Object(60.0f);
         // Zero is accepted as an override, so the measured site no longer matches and the angle
         // stays at 60.
         CaptureStderr([&] { EXPECT_EQ(c.Get(object), 60.0); });
       }},
      {"site-unusable",
       [](Camera& c) {
         Settings_SetFov(10);
         const uint32_t object = c.Object(60.0f);
         // The trailing G spoils the number, so the whole value is dropped and the measured site
         // keeps working.
         std::string err = CaptureStderr([&] { EXPECT_EQ(c.Get(object), 70.0); });
         EXPECT_TRUE(Has(err, "[env] TG_FOV_SITE=0x8246F73G is not a whole number")) << err;
         EXPECT_FALSE(Has(err, "overrides the measured site")) << err;
       }},
      {"param-trace",
       [](Camera& c) {
         const uint32_t object = c.Object(60.0f);
         const std::string err = CaptureStderr([&] {
           // The same caller and object twice: the trace is keyed on the pair, so the second call
           // adds no line.
           c.Get(object, 0x82000010);
           c.Get(object, 0x82000010);
         });
         char line[80];
         std::snprintf(line, sizeof line, "[fovparam] lr=82000010 this=%08X value=60.000000\n",
                       object);
         EXPECT_EQ(err, line) << "each pair once";
       }},
      {"prop-trace",
       [](Camera& c) {
         const uint32_t fovName = 0x82000200, other = 0x82000220, outside = c.s.g.Str("CamFov");
         // Fourteen letters, the \x01, "tail" and the terminator make 20 bytes. The log shows the
         // name cut at the \x01, the first unprintable byte.
         std::memcpy(c.s.g.base + fovName, "CameraFOVScale\x01tail", 20);
         std::memcpy(c.s.g.base + other, "Speed", 6);
         auto reg = [&](uint32_t name) {
           c.s.g.ctx.r3.u64 = 0x82100000;
           c.s.g.ctx.r4.u64 = name;
           c.s.g.ctx.r5.u64 = 2;
           c.s.g.ctx.r6.u64 = 0x82100010;
           sub_8236F648(c.s.g.ctx, c.s.g.base);
         };
         const std::string err = CaptureStderr([&] {
           reg(fovName);
           reg(other);
           reg(other);
           // This name lies in allocated test memory, not near the other two, and is not logged,
           // though the call itself still goes through.
           reg(outside);
         });
         EXPECT_EQ(err,
                   "[fovprop] \"CameraFOVScale\" obj=82100000 count=2 field=82100010\n"
                   "[prop] \"CameraFOVScale\" count=2 field=82100010\n"
                   "[prop] \"Speed\" count=2 field=82100010\n");
         EXPECT_EQ(c.s.g.U32(standin_hooks::kPropertyCalls), 4u);
       }},
  };
  return cases;
}

TEST(CameraFovChild, Case) {
  const char* name = std::getenv("TG_TEST_HOOK_CASE");
  // An ordinary run of the test program has no case name and must not run a body without its
  // switches.
  if (name == nullptr) GTEST_SKIP() << "run by CameraFovEnvironment";
  Camera c;
  Cases().at(name)(c);
}

TEST(CameraFovEnvironment, EachCaseUnderItsOwnSwitches) {
  const HookEnvCases env = {
      {"no-game-fov", {{"TG_NO_GAME_FOV", "1"}}},
      {"other-site", {{"TG_FOV_SITE", "0x8246F734"}}},
      {"site-zero", {{"TG_FOV_SITE", "0"}}},
      {"site-unusable", {{"TG_FOV_SITE", "0x8246F73G"}}},
      {"param-trace", {{"TG_FOV_PARAM_TRACE", "1"}}},
      {"prop-trace", {{"TG_FOV_PROP_TRACE", "1"}, {"TG_PROP_TRACE_ALL", "1"}}},
  };
  // Catches a case added on one side only. A misspelt name passes here but makes at() throw in the
  // child.
  ASSERT_EQ(env.size(), Cases().size());
  ExpectEachCaseInAChild("CameraFovChild.Case", env,
                         {"TG_NO_GAME_FOV", "TG_FOV_SITE", "TG_FOV_PARAM_TRACE",
                          "TG_FOV_PROP_TRACE", "TG_PROP_TRACE_ALL"});
}
}  // namespace
