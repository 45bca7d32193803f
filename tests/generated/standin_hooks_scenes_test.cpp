// The title-hook scenes end to end through the built program, each under the environment
// it was written for.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
constexpr char kReturned[] = "runtime: guest entry returned (r3=0x0)\n";

// A root of its own: the stand-in's package linked in, and a game folder (unpacked by the
// first run) and a saved-games folder of its own, so the settings file the run writes is
// fresh and stays here, and no other test's unpack of the build's game folder is seen
// half done.
struct SceneRoot {
  TempDir dir;
  SceneRoot() {
    const fs::path assets = fs::path(TG_BUILD_DIR) / "assets";
    fs::create_directories(dir.path() / "assets" / "game");
    fs::create_directory_symlink(assets / "package", dir.path() / "assets" / "package");
  }
  fs::path DataHome() const { return dir.path() / "xdg-data"; }
  fs::path Settings() const { return DataHome() / "Pale Harbor 2 Tollgate" / "tg_settings.txt"; }
};

ProcessResult RunScene(const SceneRoot& root, const char* scene,
                       std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_STANDIN_SCENES"] = scene;
  o.env["TG_ROOT"] = root.dir.path().string();
  o.env["XDG_DATA_HOME"] = root.DataHome().string();
  o.env["TG_NO_LOG_FILE"] = "1";
  o.unset = {"DISPLAY",
             "WAYLAND_DISPLAY",
             "TG_FAKE_START_MS",
             "TG_FAKE_PRESS_MS",
             "TG_FAKE_PRESS_SEQ",
             "TG_DEBUG_MENU",
             "TG_DEBUG_TUNABLES",
             "TG_NO_PC_OPTIONS",
             "TG_NO_GAME_FOV",
             "TG_FOV_SITE",
             "TG_SCREEN_TRACE",
             "TG_SAVE_DIR",
             "TG_FENCE_PARK",
             "TG_FENCE_PARK_SPIN_US",
             "TG_FENCE_PARK_TRACE",
             "TG_HAVOK_WORKERS",
             "TG_LEADERBOARD_FLUSH_S",
             "TG_SHADER_POOL",
             "TG_NO_SHADER_POOL_GROWTH",
             "TG_ZOMBIE_HEAP_GROWTH_MB",
             "TG_NO_ZOMBIE_HEAP_GROWTH",
             "TG_ZOMBIE_NAME_FIX",
             "TG_CROWD_LOD",
             "TG_WORLD_LOD",
             "TG_RUMBLE_TICK_HZ",
             "TG_RUMBLE_TRACE"};
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  return RunProcess({RuntimeExe()}, o);
}

void ExpectLines(const ProcessResult& r, std::initializer_list<const char*> lines) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}
}  // namespace

TEST(HooksScenes, TunablesFromTheEnvironmentAtTheConfigurationLoad) {
  SceneRoot root;
  ExpectLines(
      RunScene(root, "debug-tunables-config",
               {{"TG_DEBUG_MENU", "1"},
                {"TG_DEBUG_TUNABLES",
                 "skip_movie,enable_debug_lines=0,,limited_debug_menu=1,Skip_Movie,override_region="
                 "-1"}}),
      {"[debug] TG_DEBUG_TUNABLES: unknown name 'Skip_Movie' — 287 known names are in "
       "runtime/cpu/debug_tunables_table.inc\n",
       "[debug] tunables applied at the entry-point config load; nothing rewrites them after "
       "this point\n",
       "[standin] scene 851 debug-tunables-config: passed\n", kReturned});
}

TEST(HooksScenes, DebugJumpHeldUntilTheFirstTransition) {
  SceneRoot root;
  ExpectLines(RunScene(root, "debug-screen-request",
                       {{"TG_DEBUG_MENU", "1"},
                        {"TG_FAKE_START_MS", "1"},
                        {"TG_FAKE_PRESS_SEQ", "F2,WAITJUMP,F3"}}),
              {"[debug] DebugJump: no frontend transition manager yet at",
               "request HELD until the first screen transition captures one\n",
               "[debug] servicing the HELD DebugJump request at",
               "[debug] requested DebugEnter through frontend manager 829BE000",
               "[standin] scene 852 debug-screen-request: passed\n", kReturned});
}

TEST(HooksScenes, OptionsPanelRaisesTheGameFieldOfView) {
  SceneRoot root;
  // A 16:9 internal size, so the renderer's wide-aspect factor is 1 and the getter's answer
  // is the base plus the panel's step alone.
  fs::create_directories(root.Settings().parent_path());
  WriteWholeFile(root.Settings(), "res_w=1280\nres_h=720\nfov=0\n");
  ExpectLines(RunScene(root, "pc-options-fov",
                       {{"TG_FAKE_START_MS", "1"},
                        {"TG_FAKE_PRESS_MS", "400"},
                        {"TG_FAKE_PRESS_SEQ", "DOWN,DOWN,DOWN,DOWN,DOWN,DOWN,RIGHT,RIGHT,B"}}),
              {"[pcopt] Visuals -> host settings panel (open 1)", "[pcopt] fov +2 — live\n",
               "[pcopt] settings panel closed\n",
               "[fovgame] game-side fov ACTIVE at the camera param getter: base+2 deg",
               "[standin] scene 853 pc-options-fov: passed\n", kReturned});
  EXPECT_TRUE(Has(ReadWholeFile(root.Settings()), "\nfov=2\n"));
}

TEST(HooksScenes, ShapedBodiesPassInTheDefaultRun) {
  SceneRoot root;
  ExpectLines(RunScene(root, "hooks-shaped-bodies", {}),
              {"[standin] scene 850 hooks-shaped-bodies: passed\n", kReturned});
}

TEST(HooksScenes, TheDrawThreadParksAndTheTweaksAndRumbleRunStock) {
  SceneRoot root;
  ExpectLines(
      RunScene(root, "fence-park-cp-store,title-tweaks-stock,rumble-pacing",
               {{"TG_FENCE_PARK_TRACE", "1000"}}),
      {"[fencewait] the Draw Thread's fence wait PARKS: 50 us of paused spin",
       "reached the D3D ring-space wait (the Draw Thread)\n", "park -> woken", "-> WAKE\n",
       "[shaderpool] shader constant sets (read at 0x8275AA94, renderer +3504): 1340 -> 4096",
       "[zombieheap] Zombie heap: 30177280 -> 46954496 bytes",
       "[zvariant] classifying 'headwearShape3DeformedA' as 'headwear3ShapeDeformedA'",
       "[crowdlod] crowd LOD scale 1.0 (title default 1.0): close models for up to 30 zombies",
       "[rumble] the title's rumble tick (sub_828003D8) runs at 30 Hz of real time",
       "[standin] scene 860 fence-park-cp-store: passed\n",
       "[standin] scene 861 title-tweaks-stock: passed\n",
       "[standin] scene 863 rumble-pacing: passed\n", kReturned});
}

TEST(HooksScenes, TweaksLeaveOtherValuesAlone) {
  SceneRoot root;
  ExpectLines(RunScene(root, "title-tweaks-refused", {{"TG_HAVOK_WORKERS", "9"}}),
              {"[havok] thread pool: 6 workers (stock 2), TG_HAVOK_WORKERS\n",
               "[havok] job queue: 7 cpu threads (stock 3)\n",
               "[leaderboard] flush-timer constant reads 300, not 360 — left alone\n",
               "[shaderpool] NOT growing the pool read at 0x8275A9F8 (renderer +3492): 0x82A00D2C "
               "holds 1000, expected 1340 (image moved?)\n",
               "NOT shrinking the SW Texture heap: 73400320 bytes is too small",
               "[standin] scene 862 title-tweaks-refused: passed\n", kReturned});
}
