#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/numeric_switches_internal.h"

namespace {
struct SwitchCase {
  const char* name;
  std::function<double()> read;
  double unset;  // also what every unusable value falls back to
  const char* good;
  double goodValue;
  const char* outside;  // past the switch's range
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every renderer switch holding a number: unset gives its default, a usable value is taken as
// before, and each unusable one keeps the default with one warning line naming the switch.
TEST(NumericSwitches, EveryUnusableValueWarnsOnceAndKeepsTheDefault) {
  const SwitchCase cases[] = {
      {"TG_VK_ANISO", [] { return double(TextureBind_AnisoCapSwitch()); }, 16, "4", 4,
       "2147483648"},
      {"TG_VK_SNAPSHOT_MAX_AGE", [] { return double(Snapshot_MaxAgeSwitch()); }, 0, "30", 30,
       "18446744073709551616"},
      {"TG_VK_SWAPCHAIN_DUMP_EVERY", [] { return double(Swapchain_DumpEverySwitch()); }, 64, "1", 1,
       "18446744073709551616"},
      {"TG_VK_FRAME_DUMP_EVERY", [] { return double(Picture_DumpEverySwitch()); }, 64, "8", 8,
       "18446744073709551616"},
      {"TG_VK_ORDER_POISON", [] { return double(Frame_OrderPoisonSwitch()); }, -1, "0", 0,
       "2147483648"},
      {"TG_VK_SHADOW_FILL", [] { return Resolve_ShadowFillSwitch(); }, -1, "0.5", 0.5, "-1e999"},
      {"TG_VK_RESOLVE_TRACE", [] { return double(Resolve_TraceFromSwitch()); }, -1, "120", 120,
       "18446744073709551616"},
      {"TG_VK_RESOLVE_TRACE_PASSES", [] { return double(Resolve_TracePassesSwitch()); }, 20, "3", 3,
       "18446744073709551616"},
      {"TG_VK_CLIP_BIAS", [] { return double(Shared_ClipBiasSwitch()); }, 0, "-0.25", -0.25,
       "-1e999"},
      {"TG_VK_CLIP_SHIFT", [] { return double(Shared_ClipShiftSwitch()); }, 0, "2", 2, "-1e999"},
      {"TG_VK_POLY_OFFSET_SCALE", [] { return double(Pipeline_PolyOffsetScaleSwitch()); }, 1, "1.5",
       1.5, "-1e999"},
      {"TG_VK_FOV_MISS", [] { return double(Census_FovMissSwitch()); }, 0, "5", 5,
       "18446744073709551616"},
      {"TG_FPS_LOG", [] { return FrameTiming_FpsLogSwitch(); }, 0, "2.5", 2.5, "-1e999"},
      {"TG_VK_ARENA_MB", [] { return double(Targets_U64Switch("TG_VK_ARENA_MB", 128)); }, 128,
       "256", 256, "18446744073709551616"},
  };
  for (const SwitchCase& c : cases) {
    unsetenv(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(), c.unset) << c.name << " unset";
    setenv(c.name, c.good, 1);
    EXPECT_EQ(c.read(), c.goodValue) << c.name << "=" << c.good;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;

    for (const char* bad : {"abc", "12x", " 3", "0x10", "inf", "1e999", "-", c.outside}) {
      setenv(c.name, bad, 1);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(c.read(), c.unset) << c.name << "=" << bad;
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(Count(err, std::string(c.name) + "=" + bad), 1) << c.name << "=" << bad << "\n"
                                                                << err;
    }
    unsetenv(c.name);
  }
}
}  // namespace
