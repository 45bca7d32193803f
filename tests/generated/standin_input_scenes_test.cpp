// The controller scenes end to end through the built program: headless, in a window, with
// the synthetic input script, and with keys typed into the window by xdotool.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"

namespace {
// These tests start the built program as a child process with one controller scene selected
// through the environment, then judge it by its stderr text and, apart from the run meant to fail,
// its exit code. Headless runs go through Headless, which fixes the child's environment; windowed
// runs go through UnderXvfb. The last test also drives the program from a shell script that waits
// on its log between key events.
constexpr char kReturned[] = "runtime: guest entry returned (r3=0x0)\n";

ProcessResult Headless(std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_NO_LOG_FILE"] = "1";
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "TG_FAKE_START_MS", "TG_FAKE_PRESS_MS",
             "TG_FAKE_PRESS_SEQ"};
  // A variable the caller sets has to leave the unset list, so TG_FAKE_START_MS=300 survives while
  // an inherited one is stripped. This must follow both assignments above.
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  return RunProcess({RuntimeExe()}, o);
}
}  // namespace

TEST(InputScenes, PadBasicsPassHeadlessAndInAWindow) {
  ProcessResult headless = Headless({{"TG_STANDIN_SCENES", "input-pad-basics"}});
  EXPECT_EQ(headless.exitCode, 0) << headless.err;
  EXPECT_TRUE(Has(headless.err, "[standin] scene 760 input-pad-basics: passed\n")) << headless.err;
  EXPECT_TRUE(Has(headless.err, kReturned)) << headless.err;

  REQUIRE_TOOL("xvfb-run");
  ProcessResult window = UnderXvfb(
      {RuntimeExe()}, {{"TG_STANDIN_SCENES", "input-pad-basics"}, {"TG_VK_NO_SWAPCHAIN", "1"}});
  EXPECT_EQ(window.exitCode, 0) << window.err;
  EXPECT_TRUE(Has(window.err, "[standin] scene 760 input-pad-basics: passed\n")) << window.err;
  EXPECT_TRUE(Has(window.err, kReturned)) << window.err;
}

TEST(InputScenes, SyntheticScriptPlaysInOrder) {
  // A takes the 400 ms interval, LS0/32767+B its own 600 ms, F2 and X 400 ms each. The second
  // entry therefore starts at 0.400s and the total is 1.8 s.
  ProcessResult r = Headless({{"TG_STANDIN_SCENES", "input-synthetic-script"},
                              {"TG_FAKE_START_MS", "300"},
                              {"TG_FAKE_PRESS_MS", "400"},
                              {"TG_FAKE_PRESS_SEQ", "A,LS0/32767+B@600,F2,X"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"[kernel] TG_FAKE_START_MS=300 — SYNTHETIC INPUT IS ON.",
        "[kernel] TG_FAKE_PRESS_SEQ: 4 synthetic inputs queued, one per interval (0 unknown).",
        "[kernel] TG_FAKE_PRESS_SEQ: hand-timed schedule, 1.8 s total",
        "[kernel]       0.400s  LS0/32767+B   600 ms\n", "synthetic A DOWN at",
        "synthetic LS0/32767+B HELD at", "synthetic F2 host debug edge at",
        "[standin] scene 761 input-synthetic-script: passed\n", kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

// Without the script user 1 reads as connected, which the scripted scene refuses at once.
TEST(InputScenes, SyntheticSceneFailsWithoutTheScript) {
  // Headless strips inherited TG_FAKE_ values, so a script set in the developer's shell cannot
  // reach this run.
  ProcessResult r = Headless({{"TG_STANDIN_SCENES", "input-synthetic-script"}});
  EXPECT_TRUE(Has(r.err, "[standin] scene 761 input-synthetic-script: FAILED at check 3\n"))
      << r.err;
}

// A player's keys, the way a new user types them: Enter, Space, then W held.
TEST(InputScenes, KeysTypedIntoTheWindowReachTheTitle) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  // The focus prefix comes first because the body calls wait_until and in_log without defining
  // them. W gets no third argument, so its release is sent but not waited for.
  const std::string script = std::string(kShFocusWindow) + R"SH(
exe="$1"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
wait_until "the scene waiting for keys" in_log "\[standin\] input: waiting for keys"
focus_window
# Each key stays down, and then up, until the title has read that state of the pad: the
# scene names each step it sees.
seen() { in_log "^\[standin\] input: saw step $1 of"; }
key() {
  xdotool keydown "$1"
  wait_until "$1 down on the title's pad" seen "$2"
  xdotool keyup "$1"
  [ -z "$3" ] || wait_until "$1 up on the title's pad" seen "$3"
}
key Return 1 2
key space 3 4
key w 5
end_script
)SH";
  // The second "sh" fills $0, which makes the program path $1, read by the script as exe.
  ProcessResult r = UnderXvfb({"sh", "-c", script, "sh", RuntimeExe()},
                              {{"TG_STANDIN_SCENES", "input-keys-window"},
                               {"TG_VK_NO_SWAPCHAIN", "1"},
                               {"TG_INPUT_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 762 input-keys-window: passed\n")) << r.err;
  EXPECT_TRUE(Has(r.err, kReturned)) << r.err;
}
