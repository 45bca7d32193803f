// The host settings panel driven by timed button scripts on a clock of the test's own, with
// the renderer and the live frame cap replaced by recorders.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/host/host.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
// The fixture opens the panel by sending the title's OptionsVisual transition, then feeds button
// masks to PcOptions_Pump, moving a fake clock before each poll and returning what was logged.
// kFake sends the panel's outputs to g_rec, so a case can compare stored settings, log lines and
// recorded calls. Settings and panel state belong to the process, so SetUp reloads the settings
// and TearDown hides the overlay and takes the fake outputs away. The last two tests cover the
// panel switched off by an environment variable, which needs a process of its own.
constexpr uint32_t kUp = 0x0001, kDown = 0x0002, kLeft = 0x0004, kRight = 0x0008;
constexpr uint32_t kA = 0x1000, kB = 0x2000, kX = 0x4000;

// What the panel told the renderer and the video imports.
struct Recorder {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::pair<uint32_t, uint32_t>> modes;
  // The sample count this run renders with, which the panel quotes when an MSAA change has to wait
  // for the next launch.
  int msaa = 2;
  std::vector<std::pair<uint32_t, uint32_t>> internalRes;
  int rebuilds = 0;
  std::vector<int> caps;
};
Recorder g_rec;

// The entries are positional and must keep the member order of PcOptionsOutputs. They read g_rec
// when called, so a test may change the modes after the panel has opened.
const PcOptionsOutputs kFake{
    [] { return g_rec.now; },
    [](uint32_t* pairs, int max) {
      // Writes width and height side by side, so the buffer must hold 2 * max words. With no modes
      // recorded it returns 0, and the panel then steps through its fallback list.
      int n = 0;
      for (; n < max && n < int(g_rec.modes.size()); ++n) {
        pairs[2 * n] = g_rec.modes[n].first;
        pairs[2 * n + 1] = g_rec.modes[n].second;
      }
      return n;
    },
    [] { return g_rec.msaa; },
    [](uint32_t w, uint32_t h) {
      g_rec.internalRes.push_back({w, h});
    },
    [] { ++g_rec.rebuilds; },
    [](int cap) { g_rec.caps.push_back(cap); },
};

class PcOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is carried across the reset of g_rec and moved on ten seconds. Time never runs
    // backwards between tests, and a press from the test before lies far outside the 180 ms
    // window.
    const auto clock = g_rec.now + std::chrono::seconds(10);
    g_rec = Recorder{};
    g_rec.now = clock;
    // Also sets where later changes are saved: the resolution test reads this file back.
    Settings_Load(dir_ / "tg_settings.txt");
    PcOptions_SetOutputsForTest(&kFake);
    Open();
    Poll(0);  // the pad as the panel opens: nothing held
  }
  void TearDown() override {
    Settings_SetOverlayVisible(false);
    PcOptions_SetOutputsForTest(nullptr);
  }
  std::string Open() {
    // r3 = 0 means the transition was swallowed; one that reaches the title's own code gives 1.
    return CaptureStderr(
        [&] { EXPECT_EQ(sandbox_.Transition(0x829BE000, StandinHash("OptionsVisual")), 0u); });
  }
  // One poll with `buttons`, `afterMs` after the previous one.
  std::string Poll(uint32_t buttons, int afterMs = 0) {
    g_rec.now += std::chrono::milliseconds(afterMs);
    return CaptureStderr([&] { PcOptions_Pump(sandbox_.g.ctx, sandbox_.g.base, buttons); });
  }
  // A press 200 ms after the last one, released at the next poll.
  std::string Tap(uint32_t buttons) {
    // 200 ms is past the 180 ms within which a second press is dropped, and the release lets the
    // next Tap count as a new press.
    std::string err = Poll(buttons, 200);
    return err + Poll(0, 10);
  }
  std::string OnRow(int row, uint32_t buttons) {
    Settings_SetOverlaySelection(row);
    return Tap(buttons);
  }
  static std::pair<unsigned, unsigned> Pending() {
    unsigned w, h;
    // A pair of zeros means that nothing is pending.
    Settings_PendingInternalRes(w, h);
    return {w, h};
  }

  TempDir dir_;
  HooksSandbox sandbox_;
};

TEST_F(PcOptions, OpeningSwallowsTheVisualsScreenOnly) {
  EXPECT_TRUE(Settings_OverlayVisible());
  EXPECT_EQ(sandbox_.Transitions(), 0u);
  Settings_SetFov(3);
  const std::string err = Open();
  EXPECT_TRUE(Has(err, "[pcopt] Visuals -> host settings panel (open "));
  EXPECT_TRUE(Has(err, " fov=+3\n")) << err;
  // Another hash on the same manager passes through and adds the one logged transition.
  EXPECT_EQ(sandbox_.Transition(0x829BE000, 0x12345678), 1u);
  EXPECT_EQ(sandbox_.Transitions(), 1u);
}

TEST_F(PcOptions, RowsWrapAndDownWinsOverUp) {
  Tap(kUp);
  EXPECT_EQ(Settings_OverlaySelection(), 9);
  Tap(kDown);
  EXPECT_EQ(Settings_OverlaySelection(), 0);
  // From row 0, Down alone gives 1; Up would have wrapped to 9, and the two cancelling out would
  // have left 0.
  Tap(kUp | kDown);
  EXPECT_EQ(Settings_OverlaySelection(), 1);
}

TEST_F(PcOptions, AButtonHeldAtOpenWaitsForARelease) {
  // Opens again without the idle poll of SetUp, so the first poll already finds Down held. Holding
  // it longer does not make it count; only a release and a new press do.
  Open();
  Poll(kDown, 500);
  Poll(kDown, 200);
  EXPECT_EQ(Settings_OverlaySelection(), 0);
  Poll(0, 10);
  Poll(kDown, 200);
  EXPECT_EQ(Settings_OverlaySelection(), 1);
}

TEST_F(PcOptions, ASecondPressWithin180MsIsDropped) {
  Poll(kDown, 500);
  Poll(0, 50);
  Poll(kDown, 50);  // 100 ms after the first
  EXPECT_EQ(Settings_OverlaySelection(), 1);
  Poll(0, 10);
  // This is only 110 ms after the dropped press, so its being accepted shows that a dropped press
  // does not restart the window.
  Poll(kDown, 100);  // 210 ms after the first accepted press
  EXPECT_EQ(Settings_OverlaySelection(), 2);
}

TEST_F(PcOptions, ResolutionStepsThroughTheDisplayModes) {
  g_rec.modes = {{1280, 720}, {1920, 1080}, {2560, 1440}};
  Settings_SetInternalRes(1600, 900);  // not a listed mode: counts as the first
  EXPECT_TRUE(Has(OnRow(0, kRight), "[pcopt] resolution 1920x1080 PENDING — X applies\n"));
  EXPECT_EQ(Pending(), std::make_pair(1920u, 1080u));
  OnRow(0, kLeft);
  OnRow(0, kLeft);
  EXPECT_EQ(Pending(), std::make_pair(1280u, 720u)) << "clamped at the first";
  // A steps forward as Right does: 1920x1080, then 2560x1440, and the third press stays there.
  OnRow(0, kA);
  OnRow(0, kA);
  OnRow(0, kA);
  EXPECT_EQ(Pending(), std::make_pair(2560u, 1440u)) << "clamped at the last";
  // Stepping changes only the pending pair; the renderer hears nothing until X.
  EXPECT_TRUE(g_rec.internalRes.empty());

  EXPECT_TRUE(Has(Tap(kX), "[pcopt] resolution 2560x1440 APPLIED LIVE (and saved)\n"));
  unsigned w, h;
  Settings_InternalRes(w, h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(2560u, 1440u));
  EXPECT_EQ(Pending(), std::make_pair(0u, 0u));
  ASSERT_EQ(g_rec.internalRes.size(), 1u);
  EXPECT_EQ(g_rec.internalRes[0], std::make_pair(2560u, 1440u));
  EXPECT_TRUE(Has(ReadWholeFile(dir_ / "tg_settings.txt"), "res_w=2560\nres_h=1440\n"));

  EXPECT_TRUE(Has(Tap(kX), "[pcopt] X: nothing pending to apply\n"));
  // A pending pair equal to the stored one counts as nothing to apply, so the renderer still has
  // just the one call.
  Settings_SetPendingInternalRes(2560, 1440);
  EXPECT_TRUE(Has(Tap(kX), "[pcopt] X: nothing pending to apply\n")) << "equal to the stored one";
  EXPECT_EQ(g_rec.internalRes.size(), 1u);
}

TEST_F(PcOptions, FallbackResolutionsWithoutDisplayModes) {
  Settings_SetInternalRes(1280, 720);
  // SetUp left the mode list empty. One step from 1280x720 gives 2560x1440, and three more end at
  // 5120x2880.
  OnRow(0, kRight);
  EXPECT_EQ(Pending(), std::make_pair(2560u, 1440u));
  OnRow(0, kRight);
  OnRow(0, kRight);
  OnRow(0, kRight);
  EXPECT_EQ(Pending(), std::make_pair(5120u, 2880u));
}

TEST_F(PcOptions, BClosesAndDropsThePendingResolution) {
  OnRow(0, kRight);
  EXPECT_NE(Pending().first, 0u);
  EXPECT_TRUE(Has(Tap(kB), "[pcopt] settings panel closed\n"));
  EXPECT_FALSE(Settings_OverlayVisible());
  EXPECT_EQ(Tap(kDown), "") << "a closed panel ignores the pad";
  Open();
  EXPECT_EQ(Pending(), std::make_pair(0u, 0u));
  EXPECT_EQ(Settings_OverlaySelection(), 0);
}

TEST_F(PcOptions, VSyncTogglesEveryWayWithARebuildEach) {
  Settings_SetVSync(false);
  // From off, the three presses give on, off, on, so VSync is on after the even indexes.
  const uint32_t presses[] = {kLeft, kRight, kA};
  for (size_t i = 0; i < std::size(presses); ++i) {
    OnRow(2, presses[i]);
    EXPECT_EQ(Settings_VSync(), i % 2 == 0) << i;
    EXPECT_EQ(g_rec.rebuilds, int(i) + 1);
  }
}

TEST_F(PcOptions, StepsClampOrWrapPerRow) {
  struct Case {
    int row;
    std::function<void()> set;
    uint32_t press;
    std::function<int()> get;
    int want;
    const char* line;
  };
  // Rows 1 and 3 wrap: Right from fullscreen gives 0, and Left from shadow tier 0 gives 2. Rows 4
  // to 9 stop at their ends, such as a cap of 480 or 0 and a field of view of 30 or -10. Rows 8
  // and 9 store scaled integers: a detail of 10 steps to 5 and prints as 0.5, and a bias of 25
  // steps to 50 and prints as 0.50. An empty line asks nothing of the log.
  const Case cases[] = {
      {1, [] { Settings_SetDisplayMode(RV_DISPLAY_FULLSCREEN); }, kRight,
       [] { return int(Settings_DisplayMode()); }, 0, ""},
      {1, [] { Settings_SetDisplayMode(RV_DISPLAY_WINDOWED); }, kLeft,
       [] { return int(Settings_DisplayMode()); }, 2, ""},
      {3, [] { Settings_SetShadowTier(0); }, kLeft, Settings_ShadowTier, 2, ""},
      {4, [] { Settings_SetMsaa(4); }, kRight, Settings_Msaa, 4,
       "[pcopt] msaa 4x — applies at next launch (this run renders at 2x)\n"},
      {4, [] { Settings_SetMsaa(2); }, kLeft, Settings_Msaa, 0,
       "[pcopt] msaa off — applies at next launch (this run renders at 2x)\n"},
      {4, [] { Settings_SetMsaa(0); }, kA, Settings_Msaa, 2, "[pcopt] msaa 2x"},
      {5, [] { Settings_SetFpsCap(480); }, kRight, Settings_FpsCap, 480, ""},
      {5, [] { Settings_SetFpsCap(0); }, kLeft, Settings_FpsCap, 0, ""},
      {5, [] { Settings_SetFpsCap(60); }, kRight, Settings_FpsCap, 90, ""},
      {6, [] { Settings_SetFov(30); }, kRight, Settings_Fov, 30, "[pcopt] fov +30 — live\n"},
      {6, [] { Settings_SetFov(-10); }, kLeft, Settings_Fov, -10, "[pcopt] fov -10 — live\n"},
      {7, [] { Settings_SetMouseSens(10); }, kA, Settings_MouseSens, 10,
       "[pcopt] mouse sensitivity 10 — live\n"},
      {7, [] { Settings_SetMouseSens(1); }, kLeft, Settings_MouseSens, 1,
       "[pcopt] mouse sensitivity 1 — live\n"},
      {8, [] { Settings_SetCrowdLodX10(50); }, kRight, Settings_CrowdLodX10, 50,
       "[pcopt] zombie detail 5.0 — live\n"},
      {8, [] { Settings_SetCrowdLodX10(10); }, kLeft, Settings_CrowdLodX10, 5,
       "[pcopt] zombie detail 0.5 — live\n"},
      {9, [] { Settings_SetShadowBiasX100(25); }, kRight, Settings_ShadowBiasX100, 50,
       "[pcopt] shadow bias 0.50 — live\n"},
      {9, [] { Settings_SetShadowBiasX100(100); }, kA, Settings_ShadowBiasX100, 100,
       "[pcopt] shadow bias 1.00 — live\n"},
  };
  for (const Case& c : cases) {
    c.set();
    const std::string err = OnRow(c.row, c.press);
    EXPECT_EQ(c.get(), c.want) << "row " << c.row;
    EXPECT_TRUE(Has(err, c.line)) << "row " << c.row << "\n" << err;
  }
  // A press at either end sends the cap again although it did not change, while the direct setter
  // calls in the table record nothing.
  EXPECT_EQ(g_rec.caps, (std::vector<int>{480, 0, 90})) << "each cap goes live as stored";
}

TEST(PcOptionsChild, DisabledByPresence) {
  // Skips in an ordinary run, because the switch is read once per process and must be set before
  // it starts.
  if (std::getenv("TG_NO_PC_OPTIONS") == nullptr) GTEST_SKIP() << "run by PcOptionsDisabled";
  HooksSandbox s;
  EXPECT_EQ(s.Transition(0x829BE000, StandinHash("OptionsVisual")), 1u);
  EXPECT_EQ(s.Transitions(), 1u) << "the title's own Visuals screen runs";
  EXPECT_FALSE(Settings_OverlayVisible());
  // The overlay is shown by hand, since the disabled panel does not open. The idle poll comes
  // first so that Down is a fresh press, not one held since opening; an active panel would move to
  // row 4.
  Settings_SetOverlayVisible(true);
  Settings_SetOverlaySelection(3);
  PcOptions_Pump(s.g.ctx, s.g.base, 0);
  PcOptions_Pump(s.g.ctx, s.g.base, kDown);
  EXPECT_EQ(Settings_OverlaySelection(), 3) << "the panel ignores input";
}

TEST(PcOptionsDisabled, EvenWhenSetToZero) {
  std::string output;
  // The variable is set to "0" and the panel must still be off: its presence decides, not its
  // value.
  EXPECT_TRUE(RunSelfTestsWith("PcOptionsChild.*", {{"TG_NO_PC_OPTIONS", "0"}}, &output)) << output;
}
}  // namespace
