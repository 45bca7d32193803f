// The native keyboard-and-mouse scenes end to end through the built program, headless:
// the splice over the title's own pad map, a scripted key through the live feed, and the
// prompts that follow the device.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
// A root of the test's own, for its kbmap.txt, that sees the build's stand-in package.
struct Root : TempDir {
  Root() {
    std::filesystem::create_directory_symlink(std::filesystem::path(TG_BUILD_DIR) / "assets",
                                              path() / "assets");
  }
};

ProcessResult RunTitle(std::map<std::string, std::string> env, const TempDir& root) {
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_NO_LOG_FILE"] = "1";
  o.env["TG_ROOT"] = root.path().string();
  o.unset = {"DISPLAY",
             "WAYLAND_DISPLAY",
             "TG_FAKE_START_MS",
             "TG_FAKE_PRESS_SEQ",
             "TG_NO_NATIVE_KBM",
             "TG_KBM_NO_TAP_SPLIT",
             "TG_KBM_NO_KEY_BUTTONS",
             "TG_NO_KB_PROMPTS",
             "TG_KBM_SCAN_LEGACY",
             "TG_NO_OVERLAYS"};
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  // The prompts scene waits up to 150 s a step for the device-follow scan.
  o.timeoutSeconds = 280;
  return RunProcess({RuntimeExe()}, o);
}
}  // namespace

TEST(KbmScenes, SpliceAndKeyFeedPass) {
  Root root;
  const ProcessResult r = RunTitle(
      {{"TG_STANDIN_SCENES", "kbm-splice,kbm-key-feed"}, {"TG_KBM_TEST_KEYS", "0:20"}}, root);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"[kernel] [kbm] image verify OK — waiting for the title's own padmap parse\n",
        "[kbm] bindings: built-in PH2-PC defaults",
        "[kbm] map: 95 key bindings resolved, 46 mouse-side lines folded into the source merge, "
        "0 bad\n",
        "[kbm] splice: ", "[kbm] TEST tap vk=20",
        "[kbm] splice sentinel lost (padmap re-parsed?) — re-applying\n",
        "[standin] scene 770 kbm-splice: passed\n", "[standin] scene 771 kbm-key-feed: passed\n",
        "runtime: guest entry returned (r3=0x0)\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

// With the feature switched off nothing is spliced, and the splice scene says so.
TEST(KbmScenes, TheSpliceSceneFailsWithNativeKbmOff) {
  Root root;
  const ProcessResult r =
      RunTitle({{"TG_STANDIN_SCENES", "kbm-splice"}, {"TG_NO_NATIVE_KBM", "1"}}, root);
  EXPECT_FALSE(Has(r.err, "[kbm] splice: ")) << r.err;
  EXPECT_FALSE(Has(r.err, "scene 770 kbm-splice: passed")) << r.err;
}

// A player's map that binds nothing declines the feature.
TEST(KbmScenes, APlayerMapOfCommentsDeclines) {
  Root root;
  WriteWholeFile(root / "kbmap.txt", "// nothing bound\n");
  const ProcessResult r = RunTitle({{"TG_STANDIN_SCENES", "kbm-splice"}}, root);
  EXPECT_TRUE(Has(r.err, "kbmap.txt (17 bytes, player override)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[kbm] nothing spliced — declining native KB/M (v1 merge stays)\n"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "scene 770 kbm-splice: passed")) << r.err;
}

const std::map<std::string, std::string> kPromptsRun = {{"TG_STANDIN_SCENES", "kbm-prompts-follow"},
                                                        {"TG_KBM_TEST_KEYS", "0:20"},
                                                        {"TG_FAKE_START_MS", "1"},
                                                        {"TG_FAKE_PRESS_SEQ", "WAITKBPROMPTS,A"}};

// A key turns the planted prompt art and the overlay's loaded wordings to the keyboard's,
// the scripted A turns them back to the pad's.
TEST(KbmScenes, PromptsFollowTheDevice) {
  Root root;
  const ProcessResult r = RunTitle(kPromptsRun, root);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"' served from the KB-PROMPT overlay -> ", "[kbm] string-follow: 4 wording(s)",
        "[kbm] device-follow scan: START (aligned pass + rarest-byte memchr finder, every range)\n",
        "[kbm] prompt art -> KEYBOARD (", "[kbm] prompt art -> PAD (",
        "[standin] scene 772 kbm-prompts-follow: passed\n",
        "runtime: guest entry returned (r3=0x0)\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_LT(r.err.find("[kbm] prompt art -> KEYBOARD ("), r.err.find("[kbm] prompt art -> PAD ("))
      << r.err;
}

// With the keyboard prompts off, the overlay serves nothing and no art follows the device.
TEST(KbmScenes, ThePromptsSceneFailsWithKeyboardPromptsOff) {
  Root root;
  std::map<std::string, std::string> env = kPromptsRun;
  env["TG_NO_KB_PROMPTS"] = "1";
  const ProcessResult r = RunTitle(env, root);
  EXPECT_FALSE(Has(r.err, "[kbm] prompt art -> ")) << r.err;
  EXPECT_FALSE(Has(r.err, "scene 772 kbm-prompts-follow: passed")) << r.err;
}
