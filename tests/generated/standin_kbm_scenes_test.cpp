// The native keyboard-and-mouse scenes end to end through the built program, headless:
// the splice over the title's own pad map, and a scripted key through the live feed.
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
  o.unset = {"DISPLAY",          "WAYLAND_DISPLAY",     "TG_FAKE_START_MS",     "TG_FAKE_PRESS_SEQ",
             "TG_NO_NATIVE_KBM", "TG_KBM_NO_TAP_SPLIT", "TG_KBM_NO_KEY_BUTTONS"};
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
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
