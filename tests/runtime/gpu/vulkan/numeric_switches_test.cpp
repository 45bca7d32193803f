/*
 * Checks how numeric environment switches are parsed, using one table and one loop. Each row pairs
 * a variable with a callable that reads it through the runtime's own code, and the loop takes the
 * row through three stages: unset, one usable value, then a list of unusable ones. The process
 * environment is the shared state: a stage sets the variable, starts capturing stderr, calls the
 * reader, and compares both the number and the printed text. Each row clears its variable before
 * and after use, because some readers consult several variables and a leftover value would change
 * a later row.
 */
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "runtime/kernel/xam/synthetic_input.h"

namespace {
// Results are widened to double so that integer and floating-point switches fit one table. The
// trailing members have defaults, so a row spells them out only when it is not decimal or prints a
// line.
struct SwitchCase {
  const char* name;
  // Has to consult the environment on every call: the loop changes the variable between calls, and
  // a value cached from the first one would fail the next stage.
  std::function<double()> read;
  double unset;  // also what every unusable value falls back to
  const char* good;
  double goodValue;
  // Often the first number past the integer type's range, such as 2147483648 (2^31),
  // 18446744073709551616 (2^64) or 100000000 in hexadecimal (2^32). Elsewhere it breaks the
  // switch's own limit, like 501 for TG_FPS_CAP, or overflows a double, like -1e999.
  const char* outside;             // past the switch's range
  int base = 10;                   // 16: hexadecimal; 0: decimal, octal or hexadecimal
  const char* announce = nullptr;  // the line a usable value prints, when it prints one
};

// The internal width the resolution decision reaches from the switches (over the default
// 1280x720 settings), with `wide` standing in for TG_VK_WIDE when given; only the decision's
// refusals are printed, not its announcement of a usable value.
double DecidedWidth(const char* wide = nullptr) {
  ResInputs in;
  in.resScale = std::getenv("TG_VK_RES_SCALE");
  // The parameter exists for the TG_VK_WIDE_NUM row: with "1" passed here its default width is
  // 1680 instead of 1280, and the numerator 64 changes it to 2560.
  in.wide = wide != nullptr ? wide : std::getenv("TG_VK_WIDE");
  in.wideNum = std::getenv("TG_VK_WIDE_NUM");
  const ResDecision d = DecideInternalRes(in);
  for (size_t at = 0; at < d.lines.size();) {
    const size_t end = d.lines.find('\n', at);
    const std::string line = d.lines.substr(at, end - at + 1);
    // Refusals go to stderr, where the loop's capture counts them. Other lines are dropped, since
    // these rows expect a usable value to print nothing.
    if (line.find("IGNORED") != std::string::npos) std::fputs(line.c_str(), stderr);
    // Without the npos case, end + 1 would wrap to 0 and the loop would start over forever.
    at = end == std::string::npos ? d.lines.size() : end + 1;
  }
  return d.width;
}

// Returns a count and not just presence, so a warning printed twice fails as surely as a missing
// one. The search resumes one character further on, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every switch holding a number: unset gives its default, a usable value is taken as before,
// and each unusable one keeps the default with one warning line naming the switch (its own
// refusal line where it has one).
TEST(NumericSwitches, EveryUnusableValueWarnsOnceAndKeepsTheDefault) {
  // A usable value need not read back unchanged: A0001000 becomes 0x1000 for
  // TG_VK_FRAME_STATS_SURFACE, and 0x1000A becomes 0x10008 for TG_PM4_MEM_WATCH. A new row needs
  // the value after such masking in goodValue.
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
      {"TG_VK_TEX_GUARD_BYTES", [] { return double(Targets_TexGuardBytesSwitch()); }, 16384, "0x50",
       80, "18446744073709551616", 0},
      {"TG_VK_FRAME_STATS_SURFACE", [] { return double(Picture_StatsSurfaceSwitch()); }, 0,
       "A0001000", 0x1000, "100000000", 16},
      {"TG_VK_DEPTH_HALVES", [] { return double(Picture_DepthHalvesSwitch()); }, 0, "0x1F000",
       0x1F000, "100000000", 16},
      {"TG_VK_FRAMES_IN_FLIGHT",
       [] { return double(FramesInFlightFrom(std::getenv("TG_VK_FRAMES_IN_FLIGHT"))); }, 2, "1", 1,
       "18446744073709551616"},
      {"TG_TEST_TIER_FLIP", [] { return double(Resolution_TierFlipSwitch()); }, 0, "-3", -3,
       "9223372036854775808"},
      {"TG_TEST_FOV_FLIP", [] { return double(Projection_FovFlipSwitch()); }, 0, "30", 30,
       "-9223372036854775809"},
      {"TG_VK_RES_SCALE", [] { return DecidedWidth(); }, 1280, "2", 2560, "5"},
      {"TG_VK_WIDE", [] { return DecidedWidth(); }, 1280, "1", 1680, "18446744073709551616"},
      {"TG_VK_WIDE_NUM", [] { return DecidedWidth("1"); }, 1680, "64", 2560, "65"},
      {"TG_PM4_CONST_WATCH_FRAME", [] { return double(Pm4_ConstWatchFrameSwitch()); }, 0, "120",
       120, "18446744073709551616"},
      {"TG_PM4_CONST_WATCH",
       [] {
         uint32_t lo = 0, hi = 0;
         // Packs the range into one number: 10-1F gives 16 * 65536 + 31 = 1048607. A refusal gives
         // -1, which no pair of unsigned bounds can produce.
         return Pm4_ConstWatchSwitch(&lo, &hi) ? double(lo) * 65536 + hi : -1;
       },
       -1, "10-1F", 0x10 * 65536 + 0x1F, "8000", 16},
      {"TG_PM4_MEM_WATCH", [] { return double(Pm4_MemWatchSwitch()); }, 0, "0x1000A", 0x10008,
       "100000000", 16},
      {"TG_RUMBLE_TICK_HZ", [] { return Rumble_TickHzSwitch(); }, 30, "15", 15, "-1e999"},
      {"TG_KBM_LOOK_SCALE", [] { return double(Kbm_LookScaleSwitch()); }, double(0.00027f), "0.5",
       0.5, "-1"},
      {"TG_VK_SNAP_ON_BLACK", [] { return picture::DetectorConfigFromEnv().blackFloor; }, 0.5, "1",
       1, "-1e999"},
      {"TG_VK_SNAP_ON_BLACK_LIT", [] { return picture::DetectorConfigFromEnv().blackLit; }, 20,
       "30", 30, "-1e999"},
      {"TG_VK_SNAP_ON_BLACK_MAX", [] { return double(picture::DetectorConfigFromEnv().blackMax); },
       4, "2", 2, "9223372036854775808"},
      {"TG_VK_SNAP_ON_DARK", [] { return picture::DetectorConfigFromEnv().darkFloor; }, 8, "4", 4,
       "-1e999"},
      {"TG_VK_SNAP_ON_DARK_LIT", [] { return picture::DetectorConfigFromEnv().darkLit; }, 20, "10",
       10, "-1e999"},
      {"TG_VK_SNAP_ON_DARK_MAX", [] { return double(picture::DetectorConfigFromEnv().darkMax); }, 3,
       "5", 5, "9223372036854775808"},
      {"TG_VK_SNAP_ON_DARK_AFTER_MS", [] { return picture::DetectorConfigFromEnv().darkAfterMs; },
       0, "250", 250, "-1e999"},
      {"TG_BURST_DUMP_MS", [] { return double(picture::BurstConfigFromEnv().ms); }, 1000, "500",
       500, "9223372036854775808"},
      {"TG_BURST_DUMP_MAX", [] { return double(picture::BurstConfigFromEnv().max); }, 300, "10", 10,
       "9223372036854775808"},
      {"TG_BURST_CENSUS_EVERY", [] { return double(picture::BurstConfigFromEnv().censusEvery); }, 1,
       "4", 4, "9223372036854775808"},
      {"TG_VK_SNAP_FRAME", [] { return double(picture::CaptureConfigFromEnv().snapFrame); }, 600,
       "30", 30, "9223372036854775808"},
      {"TG_VK_DRAW_CENSUS_EVERY",
       [] { return double(picture::CaptureConfigFromEnv().censusEvery); }, 0, "5", 5,
       "9223372036854775808"},
      {"TG_VK_CENSUS_FRAME", [] { return double(picture::CaptureConfigFromEnv().censusFrame); }, 0,
       "7", 7, "9223372036854775808"},
      {"TG_VK_SHADOW_TIER", [] { return double(Resolution_ShadowTierSwitch()); }, -1, "1", 1, "3",
       10, "[vk] TG_VK_SHADOW_TIER=1 — the env arm wins over the settings file's shadow_tier\n"},
      {"TG_VK_VCULL_SCALE",
       [] { return double(vcull::ClipScaleFrom(std::getenv("TG_VK_VCULL_SCALE"), stderr)); }, 1,
       "1.5", 1.5, "-1e999", 10,
       "[vcull] TG_VK_VCULL_SCALE=1.5 — the clip bound is scaled; this is the MECHANICAL control, "
       "not a measurement\n"},
      {"TG_SHADOW_BIAS", [] { return double(Projection_ShadowBiasSwitch()); }, 0, "0.5", 0.5,
       "-1e999"},
      {"TG_FPS_CAP", [] { return double(Vd_FpsCapSwitch()); }, 0, "60", 60, "501"},
      {"TG_HAVOK_WORKERS", [] { return double(TitleTweaks_HavokWorkersSwitch()); }, 2, "4", 4,
       "9223372036854775808"},
      {"TG_FAKE_START_MS", [] { return double(SyntheticInput_NumberSwitch("TG_FAKE_START_MS")); },
       0, "1500", 1500, "9223372036854775808"},
      {"TG_FAKE_PRESS_MS", [] { return double(SyntheticInput_NumberSwitch("TG_FAKE_PRESS_MS")); },
       0, "200", 200, "-9223372036854775809"},
      {"TG_XMA_NULL_DECODER_MS_PER_PKT", [] { return double(Xma_NullDecoderMsPerPacketSwitch()); },
       40, "25", 25, "9223372036854775808"},
  };
  for (const SwitchCase& c : cases) {
    // The variable may be inherited from the shell that started the tests, so the default is only
    // visible after clearing it.
    unsetenv(c.name);
    ::testing::internal::CaptureStderr();
    // The comparison is exact. That is why the default of TG_KBM_LOOK_SCALE is written as a
    // widened float: 0.00027 as a double is a slightly different number.
    EXPECT_EQ(c.read(), c.unset) << c.name << " unset";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    setenv(c.name, c.good, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(), c.goodValue) << c.name << "=" << c.good;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.announce ? c.announce : "") << c.name;

    // Several of these get past a bare C library call: strtol skips the blank in " 3", reads 12
    // from "12x" and 0 from "0x10", and strtod accepts "inf" and turns "1e999" into infinity. The
    // reader has to reject them all.
    const std::vector<const char*> decimalBad = {"abc", "12x",   " 3", "0x10",
                                                 "inf", "1e999", "-",  c.outside};
    // A separate list because "abc", "0x10" and "1e999" consist of valid hexadecimal digits or a
    // valid prefix. "0x" and "0xg1" test a prefix with no digit after it.
    const std::vector<const char*> hexBad = {"xyz",  "12x", " 3", "0x",
                                             "0xg1", "inf", "-",  c.outside};
    // Only base 10 uses the decimal list; base 0 shares the hexadecimal one because it accepts the
    // 0x prefix as well.
    for (const char* bad : c.base == 10 ? decimalBad : hexBad) {
      setenv(c.name, bad, 1);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(c.read(), c.unset) << c.name << "=" << bad;
      const std::string err = ::testing::internal::GetCapturedStderr();
      // The warning must quote the value as given, including the blank in " 3". The equals sign
      // keeps TG_VK_WIDE from matching a line about TG_VK_WIDE_NUM.
      EXPECT_EQ(Count(err, std::string(c.name) + "=" + bad), 1) << c.name << "=" << bad << "\n"
                                                                << err;
    }
    // The last unusable value is still set here; left in place, one for TG_VK_RES_SCALE would add
    // its own refusal to the TG_VK_WIDE rows, which read both.
    unsetenv(c.name);
  }
}
}  // namespace
