// The overlay in the presented picture: the overlay-toast scene run under Xvfb on
// SwiftShader, its achievement toast found in the swapchain dumps.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ppm.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xvfb.h"

namespace {

struct SceneRun {
  ProcessResult result;
  std::vector<Ppm> dumps;  // in order
};

// `holdUntil`: the scene presents on until the program logs this line ("" for no hold).
SceneRun RunScene(const char* scene, const std::map<std::string, std::string>& extra,
                  const std::string& holdUntil = "") {
  TempDir dumps, data;
  std::map<std::string, std::string> env = {{"TG_STANDIN_SCENES", scene},
                                            {"TG_WINDOW_SIZE", "1280x720"},
                                            {"TG_VK_SWAPCHAIN_DUMP", dumps.path().string()},
                                            {"TG_VK_SWAPCHAIN_DUMP_EVERY", "1"},
                                            {"TG_QNET_ONLINE", "1"},
                                            {"QNET_OFFLINE", "1"},
                                            {"QNET_DATA_DIR", data.path().string()},
                                            {"QNET_LANGUAGE", "en"}};
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> touchWhen;
  std::string seen;
  if (!holdUntil.empty()) {
    seen = (dumps / "hold_seen").string();
    env["TG_STANDIN_PRESENT_UNTIL"] = seen;
    touchWhen = {holdUntil};
  }
  SceneRun run;
  run.result = UnderXvfb({RuntimeExe()}, VulkanChildOptions(env).env, touchWhen, seen);
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "swap_%06d.ppm", i);
    if (!std::filesystem::exists(dumps / name)) {
      if (i == 0) continue;  // numbering may start at 1
      break;
    }
    run.dumps.push_back(ReadPpm(dumps / name));
  }
  return run;
}

SceneRun Scene1500(const std::map<std::string, std::string>& extra,
                   const std::string& holdUntil = "") {
  return RunScene("1500", extra, holdUntil);
}

bool IsLime(const Ppm& p, uint32_t x, uint32_t y) {
  const std::string px = p.pixels.substr((size_t(y) * p.width + x) * 3, 3);
  const int want[3] = {0x8F, 0xCC, 0x42};
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(uint8_t(px[c])) - want[c]) > 2) return false;
  return true;
}

// The longest run of lime pixels on row `y` left of `right`.
int LimeRun(const Ppm& p, uint32_t y, uint32_t right) {
  int best = 0, run = 0;
  for (uint32_t x = 0; x < right && x < p.width; ++x) {
    run = IsLime(p, x, y) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace

// The scene presents until the overlay has drawn the toast, however late the unlock's event
// reaches it.
TEST(OverlayPresent, TheUnlockToastIsInTheLastPicture) {
  REQUIRE_TOOL("xvfb-run");
  const SceneRun run = Scene1500({}, "[overlay] toast drawn\n");
  const ProcessResult& r = run.result;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, "[overlay] toast drawn\n"), 1u) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  ASSERT_FALSE(run.dumps.empty()) << r.err;
  const Ppm& last = run.dumps.back();
  ASSERT_EQ(last.width, 1280u) << r.err;
  ASSERT_EQ(last.height, 720u);
  EXPECT_GE(LimeRun(last, 690, 1045), 3) << r.err;
  EXPECT_EQ(last.At(100, 100), "204060");
}

TEST(OverlayPresent, SwitchedOffNoPictureHoldsTheToast) {
  REQUIRE_TOOL("xvfb-run");
  const SceneRun run = Scene1500({{"TG_QNET_OVERLAY", "0"}});
  const ProcessResult& r = run.result;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  ASSERT_FALSE(run.dumps.empty()) << r.err;
  for (const Ppm& p : run.dumps) {
    ASSERT_EQ(p.height, 720u);
    for (uint32_t y = 0; y < p.height; ++y) ASSERT_EQ(LimeRun(p, y, p.width), 0) << y;
  }
}

// Opened from the start, the panel dims the whole game picture to 150/255 black and stands
// in its middle in the window colour.
TEST(OverlayPresent, TheOpenPanelDimsTheGameAndStandsInTheMiddle) {
  REQUIRE_TOOL("xvfb-run");
  // A 16:9 game picture fills the window: no bars at its sides, whatever the settings say.
  const SceneRun run = RunScene("1501", {{"TG_QNET_OVERLAY_OPEN", "1"}, {"TG_VK_RES", "1280x720"}});
  const ProcessResult& r = run.result;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  EXPECT_TRUE(Has(r.err, "[standin] scene 1501 overlay-panel: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  ASSERT_FALSE(run.dumps.empty()) << r.err;
  const Ppm& last = run.dumps.back();
  ASSERT_EQ(last.width, 1280u) << r.err;
  ASSERT_EQ(last.height, 720u);
  auto near = [&](uint32_t x, uint32_t y, const int want[3], int tol) {
    const std::string px = last.pixels.substr((size_t(y) * last.width + x) * 3, 3);
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(uint8_t(px[c])) - want[c]) > tol) return false;
    return true;
  };
  const int dimmed[3] = {0x0D, 0x1A, 0x28}, window[3] = {0x13, 0x15, 0x18};
  EXPECT_TRUE(near(20, 20, dimmed, 2)) << last.At(20, 20);
  EXPECT_TRUE(near(1260, 700, dimmed, 2)) << last.At(1260, 700);
  EXPECT_TRUE(near(214, 360, window, 3)) << last.At(214, 360);
}

// Without the switch the same scene shows the game untouched.
TEST(OverlayPresent, AClosedPanelLeavesThePicture) {
  REQUIRE_TOOL("xvfb-run");
  const SceneRun run = RunScene("1501", {{"TG_VK_RES", "1280x720"}});
  const ProcessResult& r = run.result;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(run.dumps.empty()) << r.err;
  EXPECT_EQ(run.dumps.back().At(20, 20), "204060");
  EXPECT_EQ(run.dumps.back().At(214, 360), "204060");
}

// Shift+Tab in the real window opens the panel (the following pictures are dimmed) and a
// second one closes it; a Tab alone toggles nothing. After each key the script waits for the
// overlay's line that the picture changed, then for one more picture, and notes how many
// pictures were dumped by then.
TEST(OverlayPresent, ShiftTabInTheWindowOpensAndClosesThePanel) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  TempDir dumps, data, hold;
  const std::string script = std::string(kShFocusWindow) + R"SH(
exe="$1"
dumps="$2"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
count() { ls "$dumps" | wc -l; }
dumped() { [ "$(count)" -ge "$1" ]; }
wait_for() { wait_until "picture $1" dumped "$1"; }
# The picture the overlay's line names is dumped on the same frame: one past the count
# read after the line is a picture drawn in the new state.
after_line() {
  wait_until "the line '$1'" in_log "^\[overlay\] $1"
  n=$(count); wait_for $((n + 1))
}
focus_window
wait_for 2
echo "[script] open-at $(count)" >&2
xdotool key shift+Tab
after_line "panel opened"
echo "[script] close-at $(count)" >&2
xdotool key shift+Tab
after_line "panel closed"
echo "[script] tab-at $(count)" >&2
xdotool key Tab
n=$(count); wait_for $((n + 1))
touch "$3"
end_script
)SH";
  const std::string done = (hold / "done").string();
  std::map<std::string, std::string> env = {{"TG_STANDIN_SCENES", "1501"},
                                            {"TG_STANDIN_PRESENT_UNTIL", done},
                                            {"TG_WINDOW_SIZE", "1280x720"},
                                            {"TG_VK_RES", "1280x720"},
                                            {"TG_VK_SWAPCHAIN_DUMP", dumps.path().string()},
                                            {"TG_VK_SWAPCHAIN_DUMP_EVERY", "1"},
                                            {"TG_QNET_ONLINE", "1"},
                                            {"QNET_OFFLINE", "1"},
                                            {"QNET_DATA_DIR", data.path().string()},
                                            {"QNET_LANGUAGE", "en"}};
  const ProcessResult r =
      UnderXvfb({"sh", "-c", script, "sh", RuntimeExe(), dumps.path().string(), done},
                VulkanChildOptions(env).env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  auto mark = [&](const std::string& name) {
    const std::string tag = "[script] " + name + " ";
    const size_t at = r.err.find(tag);
    return at == std::string::npos ? -1 : std::atoi(r.err.c_str() + at + tag.size());
  };
  const int open_at = mark("open-at"), close_at = mark("close-at"), tab_at = mark("tab-at");
  ASSERT_GT(open_at, 0) << r.err;
  ASSERT_GT(close_at, open_at) << r.err;
  ASSERT_GT(tab_at, close_at) << r.err;
  std::vector<bool> dimmed;
  for (int i = 1;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "swap_%06d.ppm", i);
    if (!std::filesystem::exists(dumps.path() / name)) break;
    dimmed.push_back(ReadPpm(dumps.path() / name).At(20, 20) != "204060");
  }
  ASSERT_GE(int(dimmed.size()), tab_at) << r.err;
  for (int i = 0; i < open_at; ++i) EXPECT_FALSE(dimmed[size_t(i)]) << i;
  // Each key lands within the frames counted before the next one.
  EXPECT_TRUE(dimmed[size_t(close_at) - 1]) << close_at;
  EXPECT_FALSE(dimmed[size_t(tab_at) - 1]) << tab_at;
  EXPECT_EQ(r.err.find("[overlay] panel opened\n"), r.err.rfind("[overlay] panel opened\n"))
      << "opened once\n"
      << r.err;
  EXPECT_FALSE(dimmed.back());  // the Tab alone left the panel closed
}
