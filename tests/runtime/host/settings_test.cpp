/*
 * Drives the settings store through its getters and setters and checks the values in memory, the
 * text printed on stderr and the bytes of the settings file. A load lays the file's valid lines
 * over the values already held; an accepted setter rewrites the whole file at the loaded path, so
 * tests that check the file load first. The store is shared by the whole process, so the fixture
 * resets it around each test. The last test instead kills a separate program while it runs its
 * saves.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/host/host.h"
#include "runtime/host/io/file_io.h"
#include "runtime/host/settings_internal.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {
const char* kHeader =
    "# Pale Harbor 2: Tollgate recomp — graphics settings.\n"
    "# Written by the in-game PC Settings screen; safe to edit by hand.\n"
    "# Env vars (TG_VK_RES, TG_VK_SWAPCHAIN_FIFO, ...) always win over this file.\n";

// The file a save writes with all settings at their defaults, in the writer's key order. Only
// vsync varies, which gives tests a second valid file to tell from the first.
std::string DefaultFile(const char* vsync = "0") {
  return std::string(kHeader) +
         "display_mode=1\nres_w=1280\nres_h=800\nrender_scale=1\nvsync=" + vsync +
         "\nshadow_tier=2\nmsaa=2\nfps_cap=0\nfov=0\naspect=0\nrt_shadows=0\n"
         "crowd_lod_x10=10\nshadow_bias_x100=25\nmouse_sens=5\nlanguage=1\n";
}

// The member initialisers are the defaults, so a case sets only what its input changes, derived
// fields included: 2560x1080 also needs scale 2 and aspect 1. rt_shadows has no member and is
// checked through the saved text.
struct Values {
  int displayMode = 1;
  unsigned w = 1280, h = 800, scale = 1;
  bool vsync = false;
  int shadowTier = 2, msaa = 2, fpsCap = 0, fov = 0, aspect = 0, crowd = 10, bias = 25, sens = 5,
      language = 1;
};

Values Current() {
  Values v;
  v.displayMode = Settings_DisplayMode();
  Settings_InternalRes(v.w, v.h);
  v.scale = Settings_RenderScale();
  v.vsync = Settings_VSync();
  v.shadowTier = Settings_ShadowTier();
  v.msaa = Settings_Msaa();
  v.fpsCap = Settings_FpsCap();
  v.fov = Settings_Fov();
  v.aspect = Settings_Aspect();
  v.crowd = Settings_CrowdLodX10();
  v.bias = Settings_ShadowBiasX100();
  v.sens = Settings_MouseSens();
  v.language = Settings_Language();
  return v;
}

void ExpectValues(const Values& want) {
  Values got = Current();
  EXPECT_EQ(got.displayMode, want.displayMode);
  EXPECT_EQ(got.w, want.w);
  EXPECT_EQ(got.h, want.h);
  EXPECT_EQ(got.scale, want.scale);
  EXPECT_EQ(got.vsync, want.vsync);
  EXPECT_EQ(got.shadowTier, want.shadowTier);
  EXPECT_EQ(got.msaa, want.msaa);
  EXPECT_EQ(got.fpsCap, want.fpsCap);
  EXPECT_EQ(got.fov, want.fov);
  EXPECT_EQ(got.aspect, want.aspect);
  EXPECT_EQ(got.crowd, want.crowd);
  EXPECT_EQ(got.bias, want.bias);
  EXPECT_EQ(got.sens, want.sens);
  EXPECT_EQ(got.language, want.language);
}

// Loads `text` as the settings file and returns what the load printed.
std::string LoadText(const fs::path& file, const std::string& text) {
  // The file is written before the capture starts, so the result holds the load's output alone.
  // gtest allows one stderr capture at a time: callers must not have one open.
  WriteWholeFile(file, text);
  testing::internal::CaptureStderr();
  Settings_Load(file);
  return testing::internal::GetCapturedStderr();
}

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    Settings_ResetForTest();
    unsetenv("TG_TEST_PANEL");
    unsetenv("TG_LANGUAGE");
  }
  void TearDown() override { Settings_ResetForTest(); }
  // Has to stay above file_, whose initialiser uses it: members are initialised in declaration
  // order.
  TempDir dir_;
  fs::path file_ = dir_ / "tg_settings.txt";
};

TEST_F(SettingsTest, FileTextToValuesAndLines) {
  struct Case {
    std::string text;
    void (*want)(Values&);
    std::vector<const char*> lines;  // printed lines, besides the final summary
  } cases[] = {
      {"res_w=1920\nres_h=1080\n",
       [](Values& v) {
         v.w = 1920;
         v.h = 1080;
         // Neither render_scale nor aspect is in the text: both follow from the resolution. 1080
         // is 1.5 times 720, and the whole-number scale reads 2.
         v.scale = 2;
       },
       {}},
      {"res_w=2560\nres_h=1080\n",
       [](Values& v) {
         v.w = 2560;
         v.h = 1080;
         v.scale = 2;
         v.aspect = 1;
       },
       {}},
      {"res_w=1921\nres_h=1080\n",
       [](Values& v) { v.h = 720; },
       {"[settings] res 1921x1080 is not one this renderer can produce — using 1280x720\n"}},
      {"res_h=700\n",
       [](Values& v) { v.h = 720; },
       {"[settings] res 1280x700 is not one this renderer can produce — using 1280x720\n"}},
      {"render_scale=2\naspect=1\n",
       [](Values& v) {
         // With no resolution in the file, the old keys are turned into one. Aspect 1 counts in
         // units of 1680x720, so scale 2 gives 3360x1440; aspect 0 in the next case counts in
         // units of 1280x720.
         v.w = 3360;
         v.h = 1440;
         v.scale = 2;
         v.aspect = 1;
       },
       {"[settings] legacy render_scale=2 aspect=1 converted to 3360x1440\n"}},
      {"render_scale=3\n",
       [](Values& v) {
         v.w = 3840;
         v.h = 2160;
         v.scale = 3;
       },
       {"[settings] legacy render_scale=3 aspect=0 converted to 3840x2160\n"}},
      // render_scale and aspect never override a given resolution.
      {"res_w=1920\nres_h=1200\nrender_scale=4\naspect=1\n",
       [](Values& v) {
         v.w = 1920;
         v.h = 1200;
         v.scale = 2;
       },
       {}},
      {"msaa=1\n", [](Values& v) { v.msaa = 0; }, {}},
      {"msaa=4\n", [](Values& v) { v.msaa = 4; }, {}},
      {"msaa=3\n", [](Values&) {}, {"[settings] msaa=3 is not 0/2/4 — using 2x\n"}},
      {"crowd_lod_x10=37\nshadow_bias_x100=99\n",
       [](Values& v) {
         // Values in range drop to the step below without a message: 37 to 35, and 99 to 75
         // although 100 is nearer. In the next case the values are out of range and are refused
         // with a line, not clamped.
         v.crowd = 35;
         v.bias = 75;
       },
       {}},
      {"crowd_lod_x10=51\nshadow_bias_x100=24\n",
       [](Values&) {},
       {"[settings] crowd_lod_x10=51 is outside 5..50 — keeping 10\n",
        "[settings] shadow_bias_x100=24 is outside 25..100 — keeping 25\n"}},
      {"fov=31\n", [](Values&) {}, {"[settings] fov=31 is outside -10..+30 — using OG (0)\n"}},
      {"fov=-10\n", [](Values& v) { v.fov = -10; }, {}},
      {"language=3\n",
       [](Values&) {},
       {"[settings] language=3 is not one the disc ships (1/2/4/5/6/7) — using ENGLISH\n"}},
      {"language=8\n",
       [](Values&) {},
       {"[settings] language=8 is not one the disc ships (1/2/4/5/6/7) — using ENGLISH\n"}},
      {"language=7\n", [](Values& v) { v.language = 7; }, {}},
      {"fps_cap=45\n",
       [](Values&) {},
       {"[settings] fps_cap=45 is not one of 0/30/60/90/120/240/480 — using OFF\n"}},
      // Leading blanks are allowed and trailing text ignored; a blank before "=" makes
      // another key.
      {"fps_cap=  60fps\nres_w =1920\nDisplay_mode=0\n", [](Values& v) { v.fpsCap = 60; }, {}},
      {"display_mode=3\nshadow_tier=-1\nmouse_sens=11\nrt_shadows=2\n", [](Values&) {}, {}},
      {"display_mode=0\nvsync=7\nshadow_tier=0\nmouse_sens=10\n",
       [](Values& v) {
         v.displayMode = 0;
         v.vsync = true;
         v.shadowTier = 0;
         v.sens = 10;
       },
       {}},
      // Comments, lines without "=", and an empty value (0).
      {"# fps_cap=60\nnonsense\nvsync=\n\nmsaa=0\n", [](Values& v) { v.msaa = 0; }, {}},
      // A long comment stays one comment: its tail is no setting.
      {"#" + std::string(254, 'x') + "fps_cap=30\n" + std::string(600, 'y') + "msaa=0\n",
       [](Values&) {},
       {}},
      // The later line of a key wins.
      {"fov=5\nfov=7\n", [](Values& v) { v.fov = 7; }, {}},
      // A line longer than 255 characters is still one line: its key is the whole head.
      {std::string(255, 'x') + "fov=9\n", [](Values&) {}, {}},
      {std::string(300, 'x') + "\nfov=9\n", [](Values& v) { v.fov = 9; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A load builds on the values in memory, so without this reset a case would inherit the
    // settings of the one before.
    Settings_ResetForTest();
    std::string printed = LoadText(file_, c.text);
    // Starts at 1280x800, so cases with a refused resolution still change the height: the fallback
    // is 1280x720, not the default. res_h=700 alone is refused as 1280x700, paired with the width
    // already in memory.
    Values want;
    c.want(want);
    ExpectValues(want);
    std::string expected;
    for (const char* l : c.lines) expected += l;
    char summary[512];
    // The summary ends the output even when lines were refused. The comparison covers the whole
    // text, so an extra or reordered message fails too.
    std::snprintf(summary, sizeof(summary),
                  "[settings] %s: display_mode=%d res=%ux%u vsync=%d shadow_tier=%d msaa=%d "
                  "fps_cap=%d fov=%d\n",
                  file_.c_str(), want.displayMode, want.w, want.h, want.vsync ? 1 : 0,
                  want.shadowTier, want.msaa, want.fpsCap, want.fov);
    expected += summary;
    EXPECT_EQ(printed, expected);
  }
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesNothing) {
  testing::internal::CaptureStderr();
  Settings_Load(file_);
  std::string printed = testing::internal::GetCapturedStderr();
  ExpectValues(Values{});
  EXPECT_EQ(printed, "[settings] no " + file_.string() +
                         " yet — using defaults (borderless fullscreen, 1280x800, vsync off, "
                         "shadow high)\n");
  EXPECT_FALSE(fs::exists(file_));
  Settings_SetVSync(true);
  EXPECT_EQ(ReadWholeFile(file_), DefaultFile("1"));
}

TEST_F(SettingsTest, LoadStartsFromTheValuesInMemory) {
  LoadText(file_, "fov=12\nmsaa=4\n");
  LoadText(file_, "msaa=0\n");
  EXPECT_EQ(Settings_Fov(), 12);
  EXPECT_EQ(Settings_Msaa(), 0);
  // A bad line leaves the value of the earlier load.
  LoadText(file_, "fov=99\n");
  EXPECT_EQ(Settings_Fov(), 12);
}

TEST_F(SettingsTest, SaveWritesExactlyTheHeaderAndFifteenKeys) {
  LoadText(file_,
           "# my own comment\nunknown_key=5\nfps_cap=120\nres_w=2560\nres_h=1080\n"
           "language=4\ncrowd_lod_x10=45\n");
  // Row 4 is stored as shadow_tier=2 with rt_shadows=2. The setter rewrites the file from memory,
  // which drops the user's comment and unknown_key and adds the keys the input left out.
  Settings_SetShadowRow(4);
  EXPECT_EQ(ReadWholeFile(file_),
            std::string(kHeader) +
                "display_mode=1\nres_w=2560\nres_h=1080\nrender_scale=2\nvsync=0\n"
                "shadow_tier=2\nmsaa=2\nfps_cap=120\nfov=0\naspect=1\nrt_shadows=2\n"
                "crowd_lod_x10=45\nshadow_bias_x100=25\nmouse_sens=5\nlanguage=4\n");
  // The write goes through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, OutOfRangeValueLoadsAsDefaultAndTheNextSaveFixesTheFile) {
  // The appended lines repeat keys that have valid values above. Being out of range, they do not
  // win as later lines, and both values stay 0.
  std::string printed = LoadText(file_, DefaultFile() + "fov=31\nfps_cap=7\n");
  EXPECT_NE(printed.find("fov=31 is outside -10..+30 — using OG (0)"), std::string::npos);
  Settings_Save();
  EXPECT_EQ(ReadWholeFile(file_), DefaultFile());
}

TEST_F(SettingsTest, SettersValidateAndOnlyAcceptedChangesWrite) {
  Settings_Load(file_);  // no file yet
  // The cases share one store and run in order: row 1 has the rt of row 5 to clear. A refused call
  // writes nothing, while a clamped or replaced value is saved even if nothing changes, as when
  // language 3 stores the 1 already there.
  struct Case {
    const char* name;
    void (*set)();
    int (*get)();
    int want;
    bool writes;
  } cases[] = {
      {"mouse sens 0 clamps to 1", [] { Settings_SetMouseSens(0); }, Settings_MouseSens, 1, true},
      {"mouse sens 99 clamps to 10", [] { Settings_SetMouseSens(99); }, Settings_MouseSens, 10,
       true},
      {"language 3 stores 1", [] { Settings_SetLanguage(3); }, Settings_Language, 1, true},
      {"language 6", [] { Settings_SetLanguage(6); }, Settings_Language, 6, true},
      {"msaa 3 is refused", [] { Settings_SetMsaa(3); }, Settings_Msaa, 2, false},
      {"fps cap 61 is refused", [] { Settings_SetFpsCap(61); }, Settings_FpsCap, 0, false},
      {"fps cap 240", [] { Settings_SetFpsCap(240); }, Settings_FpsCap, 240, true},
      {"fov 31 is refused", [] { Settings_SetFov(31); }, Settings_Fov, 0, false},
      {"shadow tier 3 is refused", [] { Settings_SetShadowTier(3); }, Settings_ShadowTier, 2,
       false},
      {"crowd 37 stores 35", [] { Settings_SetCrowdLodX10(37); }, Settings_CrowdLodX10, 35, true},
      {"crowd 1 clamps to 5", [] { Settings_SetCrowdLodX10(1); }, Settings_CrowdLodX10, 5, true},
      {"bias 99 stores 75", [] { Settings_SetShadowBiasX100(99); }, Settings_ShadowBiasX100, 75,
       true},
      {"bias 500 clamps to 100", [] { Settings_SetShadowBiasX100(500); }, Settings_ShadowBiasX100,
       100, true},
      {"aspect 2 is refused", [] { Settings_SetAspect(2); }, Settings_Aspect, 0, false},
      {"shadow row 6 is refused", [] { Settings_SetShadowRow(6); }, Settings_ShadowRow, 2, false},
      {"shadow row 5", [] { Settings_SetShadowRow(5); }, Settings_ShadowRow, 5, true},
      {"shadow row 1 clears rt", [] { Settings_SetShadowRow(1); }, Settings_ShadowRow, 1, true},
      {"display mode 7 is refused", [] { Settings_SetDisplayMode(RvDisplayMode(7)); },
       [] { return int(Settings_DisplayMode()); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the file gone before the call, its existence afterwards shows whether this call saved.
    // Removing a file that is not there is no error.
    fs::remove(file_);
    c.set();
    EXPECT_EQ(c.get(), c.want);
    EXPECT_EQ(fs::exists(file_), c.writes);
  }
  EXPECT_EQ(Settings_ShadowTier(), 1);
}

// While a change's file is written and synced, the settings lock is free: a getter on
// another thread answers before the write ends (the camera getter takes it every frame).
std::atomic<int> g_getterAnswered{-1};
// Runs on the saving thread through g_fileWriteBeforeRename, so the save waits for it. With the
// lock held the getter could not answer, the 20 seconds would run out and the result would be 0:
// the test fails instead of hanging.
void AskAGetterWhileTheFileIsWritten(const std::string&) {
  // Detached: a getter held up by the lock answers once the write is over, after the verdict.
  auto answered = std::make_shared<std::promise<void>>();
  // The thread shares ownership of the promise, which therefore outlives this function after a
  // timeout. A future taken from a promise does not wait in its destructor, as one from std::async
  // would.
  std::future<void> asked = answered->get_future();
  std::thread([answered] {
    Settings_Fov();
    answered->set_value();
  }).detach();
  g_getterAnswered = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? 1 : 0;
}

TEST_F(SettingsTest, TheFileIsWrittenWithoutHoldingTheSettingsLock) {
  LoadText(file_, DefaultFile());
  // Stays -1 if the hook never runs, which tells a save that did not happen from a getter that was
  // blocked.
  g_getterAnswered = -1;
  g_fileWriteBeforeRename = AskAGetterWhileTheFileIsWritten;
  Settings_SetFov(12);
  g_fileWriteBeforeRename = nullptr;
  EXPECT_EQ(g_getterAnswered.load(), 1)
      << (g_getterAnswered.load() < 0 ? "the change wrote no file"
                                      : "the getter waited for the write's lock");
  EXPECT_EQ(Settings_Fov(), 12);
  EXPECT_NE(ReadWholeFile(file_).find("\nfov=12\n"), std::string::npos);
}

TEST_F(SettingsTest, ResolutionSettersKeepDerivedFieldsInStep) {
  unsigned w = 0, h = 0;
  Settings_SetInternalRes(1921, 1080);  // odd width: refused
  Settings_InternalRes(w, h);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 800u);
  Settings_SetInternalRes(2560, 1080);
  EXPECT_EQ(Settings_RenderScale(), 2u);
  EXPECT_EQ(Settings_Aspect(), 1);
  // The aspect of 2560x1080 is kept and the size rebuilt from it: 3 times 1680x720 is 5040x2160.
  // Aspect 0 below then changes the unit width to 1280, which gives 3840.
  Settings_SetRenderScale(3);
  Settings_InternalRes(w, h);
  EXPECT_EQ(w, 5040u);
  EXPECT_EQ(h, 2160u);
  Settings_SetAspect(0);
  Settings_InternalRes(w, h);
  EXPECT_EQ(w, 3840u);
  EXPECT_EQ(h, 2160u);
  EXPECT_EQ(Settings_Aspect(), 0);
  Settings_SetRenderScale(5);  // refused
  EXPECT_EQ(Settings_RenderScale(), 3u);
}

TEST_F(SettingsTest, ResolutionRule) {
  // The sizes probe both sides of the limits. 1280x800 and 4608x2880 are exactly 1.6 to 1 and
  // pass; 4606x2880 is just below and fails. 1281x720 is large enough but has an odd width.
  struct Case {
    unsigned w, h;
    bool ok;
  } cases[] = {{1280, 800, true},   {1280, 720, true},   {1280, 801, false},  {1279, 720, false},
               {1281, 720, false},  {6880, 2880, true},  {6882, 2880, false}, {4608, 2880, true},
               {4606, 2880, false}, {1920, 2881, false}, {1920, 719, false},  {0, 0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(Settings_ValidInternalRes(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST_F(SettingsTest, PanelStateAndPendingDisplayMode) {
  Settings_SetOverlaySelection(12);
  EXPECT_EQ(Settings_OverlaySelection(), 9);
  Settings_SetOverlaySelection(-3);
  EXPECT_EQ(Settings_OverlaySelection(), 0);
  unsigned w = 1, h = 1;
  Settings_SetPendingInternalRes(1920, 1080);
  Settings_PendingInternalRes(w, h);
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  Settings_SetPendingInternalRes(1920, 0);
  Settings_PendingInternalRes(w, h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  // Both start non-zero, so the checks below show that opening the panel resets them.
  Settings_SetOverlaySelection(4);
  Settings_SetPendingInternalRes(2560, 1440);
  Settings_SetOverlayVisible(true);
  EXPECT_TRUE(Settings_OverlayVisible());
  EXPECT_EQ(Settings_OverlaySelection(), 0);
  Settings_PendingInternalRes(w, h);
  EXPECT_EQ(w, 0u);

  // -1 means no change is waiting; 0 cannot, since it is the windowed mode. Consuming takes the
  // value, so a second call gets -1 again.
  EXPECT_EQ(Settings_ConsumePendingDisplayMode(), -1);
  Settings_SetDisplayMode(RV_DISPLAY_WINDOWED);
  EXPECT_EQ(Settings_ConsumePendingDisplayMode(), 0);
  EXPECT_EQ(Settings_ConsumePendingDisplayMode(), -1);
}

TEST_F(SettingsTest, TestPanelSwitchOpensThePanelOnLoad) {
  setenv("TG_TEST_PANEL", "", 1);
  Settings_SetOverlaySelection(3);
  Settings_Load(file_);
  unsetenv("TG_TEST_PANEL");
  EXPECT_TRUE(Settings_OverlayVisible());
  EXPECT_EQ(Settings_OverlaySelection(), 0);
}

TEST_F(SettingsTest, EffectiveLanguageIsFixedAtFirstUse) {
  // The variable accepts 3 and 8, which the file loader refuses. 9, 0 and 2x fall back to the
  // stored language: unlike fps_cap=60fps in the file, trailing text makes the value invalid.
  struct Case {
    const char* env;  // null: unset
    int stored, want;
  } cases[] = {{nullptr, 5, 5}, {"8", 1, 8}, {"3", 4, 3}, {"9", 4, 4}, {"0", 6, 6}, {"2x", 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // The language is fixed for the process at first use; without the reset the first case would
    // decide the others.
    Settings_ResetForTest();
    if (c.env != nullptr) setenv("TG_LANGUAGE", c.env, 1);
    Settings_SetLanguage(c.stored);
    EXPECT_EQ(Settings_EffectiveLanguage(), c.want);
    Settings_SetLanguage(c.stored == 1 ? 2 : 1);
    EXPECT_EQ(Settings_EffectiveLanguage(), c.want);
    unsetenv("TG_LANGUAGE");
  }
}

TEST_F(SettingsTest, UnwritableFileIsReportedAndMemoryKeepsTheChange) {
  // A path below a regular file cannot be created even by root, whom permission bits would not
  // stop.
  WriteWholeFile(dir_ / "not_a_dir", "x");
  fs::path bad = dir_ / "not_a_dir" / "tg_settings.txt";
  testing::internal::CaptureStderr();
  Settings_Load(bad);
  Settings_SetFov(10);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[settings] COULD NOT WRITE " + bad.string() +
                         " — changes will not survive a restart\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(Settings_Fov(), 10);
}

// A process killed at any moment of a save leaves the old file or the new one, whole.
TEST_F(SettingsTest, KillDuringSaveNeverLeavesAShortFile) {
  WriteWholeFile(file_, DefaultFile());
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // After fork the child goes straight to execl: in a copy of a process that may have threads,
    // only async-signal-safe calls are allowed.
    if (pid == 0) {
      execl(TG_HOST_HOOK_EXE, TG_HOST_HOOK_EXE, "settings-loop", file_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so it can no longer write while the file is read; this also
    // reaps the process.
    waitpid(pid, &status, 0);
    std::string text = ReadWholeFile(file_);
    // A kill may land before or after the new file takes its name, so both vsync states are valid.
    // Anything else is a partly written file.
    ASSERT_TRUE(text == DefaultFile("0") || text == DefaultFile("1"))
        << "round " << round << ": " << text.size() << " bytes:\n"
        << text;
  }
}
}  // namespace
