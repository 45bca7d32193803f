// The title-hook scenes end to end through the built program, each under the environment
// it was written for.
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {
// Runs scenes by name in a child process and looks for expected pieces of text in its stderr. Most
// tests make a SceneRoot, pass it to RunScene, which builds the environment around it, and hand
// the result to ExpectLines. The test that types keys starts the program from a shell script under
// a virtual X server instead. Addresses, counts and wording in the expected lines must match what
// the program prints, so changing a log message there means changing it here.
constexpr char kReturned[] = "runtime: guest entry returned (r3=0x0)\n";

// A root of its own: the stand-in's package linked in, and a game folder (unpacked by the
// first run) and a saved-games folder of its own, so the settings file the run writes is
// fresh and stays here, and no other test's unpack of the build's game folder is seen
// half done.
struct SceneRoot {
  TempDir dir;
  SceneRoot() {
    const fs::path assets = fs::path(TG_BUILD_DIR) / "assets";
    // Creates "assets" along with "game", which the symlink below needs as its parent. These calls
    // throw on failure, so a broken setup ends the test before the program is started.
    fs::create_directories(dir.path() / "assets" / "game");
    fs::create_directory_symlink(assets / "package", dir.path() / "assets" / "package");
  }
  // Only a path: nothing is created here. A test that wants a file below it before the run has to
  // make the folders first.
  fs::path DataHome() const { return dir.path() / "xdg-data"; }
  // Has to agree with where the program keeps its settings under XDG_DATA_HOME, since a test both
  // plants a file here and reads it back after the run.
  fs::path Settings() const { return DataHome() / "Pale Harbor 2 Tollgate" / "tg_settings.txt"; }
};

// The options passed in carry things such as a signal to send. Their env and unset members are
// overwritten here, so variables must come through the env argument. The scene, root, data home
// and log switch are set last and win over the same names in that map.
ProcessResult RunScene(const SceneRoot& root, const char* scene,
                       std::map<std::string, std::string> env, ProcessOptions o = {}) {
  o.env = std::move(env);
  o.env["TG_STANDIN_SCENES"] = scene;
  o.env["TG_ROOT"] = root.dir.path().string();
  o.env["XDG_DATA_HOME"] = root.DataHome().string();
  o.env["TG_NO_LOG_FILE"] = "1";
  // Variables to remove from the child, so that what a developer has exported in the shell cannot
  // change a result. Tests of default behaviour depend on this list: a new switch that alters a
  // scene belongs in it.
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
             "TG_DEBUG_MENU_DUMP",
             "TG_GUEST_LOG",
             "TG_SEAT_LOG",
             "TG_FE_AUTOREPORT",
             "TG_FE_FORCESHOW",
             "TG_FE_UCODE_SCAN",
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
  // A name the test sets itself must not also be removed. With TG_DEBUG_MENU=1 in the map, for
  // example, its entry is taken off the list and the setting reaches the child, in whatever order
  // RunProcess applies the two.
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  return RunProcess({RuntimeExe()}, o);
}

// Checks that each text is present, not that they come in this order. The checks are not fatal, so
// one run reports every missing line, each with the full stderr.
void ExpectLines(const ProcessResult& r, std::initializer_list<const char*> lines) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}
}  // namespace

// The list mixes a bare name, values of 0, 1 and -1, an empty entry between two commas and a name
// in the wrong case. Skip_Movie is expected back as unknown, so names are matched by exact case.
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

// F2 comes before a transition manager exists, so the request has to be kept and served later
// instead of being lost. Expected texts that break off at "at" leave out the address that follows.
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
  // Starting from fov=0 makes the result countable: the two RIGHT presses below must give +2, in
  // the log and in the saved file.
  WriteWholeFile(root.Settings(), "res_w=1280\nres_h=720\nfov=0\n");
  ExpectLines(RunScene(root, "pc-options-fov",
                       {{"TG_FAKE_START_MS", "1"},
                        {"TG_FAKE_PRESS_MS", "400"},
                        {"TG_FAKE_PRESS_SEQ", "DOWN,DOWN,DOWN,DOWN,DOWN,DOWN,RIGHT,RIGHT,B"}}),
              {"[pcopt] Visuals -> host settings panel (open 1)", "[pcopt] fov +2 — live\n",
               "[pcopt] settings panel closed\n",
               "[fovgame] game-side fov ACTIVE at the camera param getter: base+2 deg",
               "[standin] scene 853 pc-options-fov: passed\n", kReturned});
  // The newlines on both sides tie the match to a whole line, so fov=20 or a longer key ending in
  // "fov" would not pass.
  EXPECT_TRUE(Has(ReadWholeFile(root.Settings()), "\nfov=2\n"));
}

// No variables are given and RunScene removes the listed switches, so the hooks run as they do by
// default.
TEST(HooksScenes, ShapedBodiesPassInTheDefaultRun) {
  SceneRoot root;
  ExpectLines(RunScene(root, "hooks-shaped-bodies", {}),
              {"[standin] scene 850 hooks-shaped-bodies: passed\n", kReturned});
}

TEST(HooksScenes, DebugMenuCapturedKeptAndToggled) {
  SceneRoot root;
  const ProcessResult r = RunScene(
      root, "debug-menu-capture",
      {{"TG_DEBUG_MENU", "1"}, {"TG_FAKE_START_MS", "1"}, {"TG_FAKE_PRESS_SEQ", "F4,F4,F4"}});
  // The five kinds, one of each, add up to the 5 labelled nodes, which leaves one of the 6 without
  // a label. The object and root addresses must be the same at capture, at teardown and when the
  // menu is opened.
  ExpectLines(r, {"[debug] captured cDebugMenu object 82B3E880 root=82B3E900 (6 nodes, 5 labelled: "
                  "1 bool, 1 int, 1 action, 1 selector, 1 other) — F4 opens it\n",
                  "[debug] preserving populated cDebugMenu 82B3E880 at teardown; root=82B3E900\n",
                  "[debug] F4: host debug-menu renderer opened (6 retained nodes, 5 labelled; "
                  "object 82B3E880 vtable INTACT, first node label INTACT; the destructor hook has "
                  "run on 2 objects)\n",
                  "[debug] F4: host debug-menu renderer closed (",
                  "[standin] scene 870 debug-menu-capture: passed\n", kReturned});
  // Two builds, and the third F4 reopens.
  const size_t first = r.err.find("[debug] captured cDebugMenu");
  // Looks again from one past the first match, so only a second occurrence passes. If there was no
  // first one, npos + 1 wraps to 0 and the search from the start fails too.
  EXPECT_NE(r.err.find("[debug] captured cDebugMenu", first + 1), std::string::npos) << r.err;
  const size_t opened = r.err.find("renderer opened");
  EXPECT_NE(r.err.find("renderer opened", opened + 1), std::string::npos) << r.err;
}

TEST(HooksScenes, GuestLogAndSeatTraces) {
  SceneRoot root;
  // Both switches are needed: the title lines and the seat lines are separate traces. The quiet
  // run below uses the same root, and RunScene removes both variables for it.
  const ProcessResult r =
      RunScene(root, "guest-log-seat", {{"TG_GUEST_LOG", "1"}, {"TG_SEAT_LOG", "1"}});
  ExpectLines(r, {"[title:3] speed=42\n", "[title:3*] speed=44\n",
                  "[title:desync] seat table out of step  (seat_sync.cpp:120)\n",
                  "[title:desync] seat table out of step  (?:7)\n", "[seat] cDataUnit::Create raw=",
                  " len=100 type=1 wire=", "[seat]   -> unit 829BE500\n", "[seat]   peer slot 0: ",
                  "[seat] Traffic::UnPackDataFromRecv this=00000000 state(+3c)=0 ",
                  "[seat] handshake decoded: word(+24)=7F000000 target id=-1 (bits 1..7)",
                  "[standin] scene 872 guest-log-seat: passed\n", kReturned});
  // Finding the expected lines would not show that others are held back. These texts must stay out
  // of the log even while both traces are on.
  for (const char* absent : {"speed=43", "speed=45", "(seat_sync.cpp:9)"})
    EXPECT_FALSE(Has(r.err, absent)) << absent;
  // Without the switches the same scene prints none of it.
  const ProcessResult quiet = RunScene(root, "guest-log-seat", {});
  // The scene has to pass without the traces as well, so its own checks cannot depend on them.
  ExpectLines(quiet, {"[standin] scene 872 guest-log-seat: passed\n"});
  for (const char* absent : {"[title:", "[seat]"}) EXPECT_FALSE(Has(quiet.err, absent)) << absent;
}

TEST(HooksScenes, ProbesPassInTheDefaultRun) {
  SceneRoot root;
  ExpectLines(RunScene(root, "fe-probes", {}),
              {"[standin] scene 873 fe-probes: passed\n", kReturned});
}

// The report thread prints once after its delay; SIGTERM then prints the gap report (with
// the scene's gap call counted) and the frontend report again, and ends with 128 + 15.
TEST(HooksScenes, AutoReportThenTheSignalReports) {
  SceneRoot root;
  ProcessOptions o;
  // The signal is tied to text in the log and not to a fixed delay, so the test does not depend on
  // how fast the machine gets there.
  o.signalWhenErrContains = "[fe]   no class name failed to resolve.";
  o.signal = SIGTERM;
  // The signal settings in o survive the call, as RunScene replaces only its environment members.
  const ProcessResult r =
      RunScene(root, "fe-probes,spin-forever", {{"TG_FE_AUTOREPORT", "1"}}, std::move(o));
  // ExpectLines demands exit code 0, so this test checks the status and the lines by itself.
  EXPECT_EQ(r.exitCode, 143) << r.err;
  for (const char* line :
       {"[standin] scene 873 fe-probes: passed\n", "[fe] AUTOREPORT after 1s:\n",
        "[gap]   TOTAL 1 calls — these functions ARE executing with instructions missing.\n",
        "[fe]     HealthMeter                  handle 0xFFFFFFFF <== NEVER DRAWS"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  const size_t gap = r.err.find("[gap]   TOTAL");
  ASSERT_NE(gap, std::string::npos);
  EXPECT_GT(r.err.find("[fe] frontend METER widget probe", r.err.find("AUTOREPORT")),
            r.err.find("AUTOREPORT"));
  // Searching from the gap report onwards leaves out the frontend report printed earlier by the
  // timer, so this match has to be the one the signal caused.
  EXPECT_NE(r.err.find("[fe] frontend METER widget probe", gap), std::string::npos)
      << "the frontend report follows the gap report";
}

// Keys typed into the window: F4 opens the host menu, Return enters the first category and
// turns its first switch on, Left goes back, Down five times and Return open the title's
// nodes with the action node selected, and Return runs its callback. A key that changes the
// page or a switch is not followed by the next until the log shows the change.
TEST(HooksScenes, DebugMenuDrivenByKeysInTheWindow) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  // The program runs in the background with its stderr in a file, which lets the script watch the
  // log while it types. Waiting on log lines instead of sleeping keeps a key from arriving before
  // the page it is meant for.
  const std::string script = std::string(kShFocusWindow) + R"(
exe="$1"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
wait_until "the scene waiting for keys" in_log "\[standin\] debug menu: waiting for keys"
focus_window
# The guest takes one action key at a time: each waits for the line its key leads to.
press() { xdotool keydown "$1"; xdotool keyup "$1"; }
press F4
wait_until "the menu opened" in_log "renderer opened"
press Return
wait_until "the first category's page" in_log "menu page 'PLAYER / WEAPONS >'"
press Return
wait_until "god mode switched on" in_log "'WADE GOD MODE'.* -> ON"
press Left
wait_until "the root page" in_log "menu page 'ROOT'"
for n in 1 2 3 4 5; do press Down; done
press Return
wait_until "the title's own page" in_log "menu page 'ORIGINAL ENGINE DEBUG ITEMS >'"
press Return
end_script
)";
  // After the script, the second "sh" becomes $0 and the program's path becomes $1, which the
  // script reads as exe. RunScene would not do here, because it removes DISPLAY and the window
  // needs it.
  ProcessResult r =
      UnderXvfb({"sh", "-c", script, "sh", RuntimeExe()}, {{"TG_STANDIN_SCENES", "debug-menu-keys"},
                                                           {"TG_DEBUG_MENU", "1"},
                                                           {"TG_VK_NO_SWAPCHAIN", "1"},
                                                           {"TG_NO_LOG_FILE", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The script does not wait for anything after its last Return, so the callback line here is what
  // shows that this key had its effect.
  for (const char* line :
       {"[debug] F4: host debug-menu renderer opened (",
        "[debug] Tollgate bool 'WADE GOD MODE' (wade_in_god_mode) @82A74557 -> ON\n",
        "[debug] menu action 'STANDIN ACTION' -> callback 829BCF00\n",
        "[standin] scene 871 debug-menu-keys: passed\n", kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

TEST(HooksScenes, TheDrawThreadParksAndTheTweaksAndRumbleRunStock) {
  SceneRoot root;
  // Three scenes share one process, and each must report its own pass. Only the trace is switched
  // on; the spin time, LOD scales, pool, heap and rumble variables are removed by RunScene, so the
  // figures are the defaults. The heap line, for instance, grows 30177280 by 16777216 bytes, which
  // is 16 MiB, to 46954496.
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
  // A request for 9 workers comes out as 6, and the job queue gets one thread more, 7, just as the
  // stock values are 2 and 3. The other lines show a tweak comparing what it finds with the value
  // it expects, 300 against 360 or 1000 against 1340, and writing nothing when they differ.
  ExpectLines(RunScene(root, "title-tweaks-refused", {{"TG_HAVOK_WORKERS", "9"}}),
              {"[havok] thread pool: 6 workers (stock 2), TG_HAVOK_WORKERS\n",
               "[havok] job queue: 7 cpu threads (stock 3)\n",
               "[leaderboard] flush-timer constant reads 300, not 360 — left alone\n",
               "[shaderpool] NOT growing the pool read at 0x8275A9F8 (renderer +3492): 0x82A00D2C "
               "holds 1000, expected 1340 (image moved?)\n",
               "NOT shrinking the SW Texture heap: 73400320 bytes is too small",
               "[standin] scene 862 title-tweaks-refused: passed\n", kReturned});
}
