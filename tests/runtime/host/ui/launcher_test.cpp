/*
 * Tests the launcher at three depths: row, stick and install functions called directly, the window
 * run in this process on SDL's offscreen driver, and the whole program started under Xvfb.
 * Scripted pad inputs reach the window through TG_LAUNCHER_PAD_TEST, and the tests then read the
 * log and the saved settings. Rows show and change the process-wide settings store, so the
 * fixtures that use it here reset it. Expected settings files come from the same setters applied
 * to a fresh store.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "runtime/host/settings_internal.h"
#include "runtime/host/ui/launcher_internal.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
class LauncherRows : public testing::Test {
 protected:
  void SetUp() override { Settings_ResetForTest(); }
  void TearDown() override { Settings_ResetForTest(); }
  // Builds the rows anew on each call, so the text reflects the setting as stored now. true stands
  // for an installed game.
  static std::string Value(int row) { return Launcher::BuildRows(true)[size_t(row)].value; }
};

TEST_F(LauncherRows, EachRowStepsItsSettingAndWraps) {
  // Steps add up from the defaults. Row 2 goes from 1280x800 back to the first entry, 1280x720,
  // and the next step back wraps to the last, 3840x2160. Row 7 does not wrap: a step down from
  // DEFAULT stays there, and a step up from +20 stays at +20.
  struct Case {
    int row;
    std::vector<int> steps;
    std::vector<std::string> values;  // after each step
  } cases[] = {
      {1, {1, 1, 1, -1}, {"FULLSCREEN", "WINDOW", "BORDERLESS", "WINDOW"}},
      {2, {-1, -1, -1}, {"1280x720", "3840x2160", "3840x1600"}},
      {3, {1, -1}, {"ON", "OFF"}},
      {4, {1, 1, -1}, {"LOW", "MEDIUM", "LOW"}},
      {5, {1, 1, 1, -1}, {"4X", "OFF", "2X", "OFF"}},
      {6, {-1, 1, 1, 1, 1}, {"120", "OFF", "30", "60", "120"}},
      {7, {-1, 1, 1, 1, 1, 1}, {"DEFAULT", "+5", "+10", "+15", "+20", "+20"}},
      {8,
       {1, 1, 1, 1, 1, 1, -1},
       {"FRANCAIS", "ITALIANO", "ESPANOL", "JAPANESE", "KOREAN", "ENGLISH", "KOREAN"}},
  };
  for (const Case& c : cases) {
    Settings_ResetForTest();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Launcher::ChangeRow(c.row, c.steps[i]);
      EXPECT_EQ(Value(c.row), c.values[i]) << "row " << c.row << " step " << i;
    }
  }
}

TEST_F(LauncherRows, OddStoredValuesStepFromTheirPlaceInTheCycle) {
  Settings_SetFpsCap(90);  // not in the cycle: counts as 0
  EXPECT_EQ(Value(6), "90");
  Launcher::ChangeRow(6, 1);
  EXPECT_EQ(Settings_FpsCap(), 30);

  Settings_SetFov(-5);
  EXPECT_EQ(Value(7), "-5");
  Settings_SetFov(-10);
  // The row's own range starts at 0, so -10 moves to 0, not to -5.
  Launcher::ChangeRow(7, 1);
  EXPECT_EQ(Settings_Fov(), 0);

  Settings_SetInternalRes(3840, 2160);
  Launcher::ChangeRow(2, 1);
  EXPECT_EQ(Value(2), "1280x720");
  Settings_SetInternalRes(1680, 1050);  // valid but not listed: steps from the first entry
  Launcher::ChangeRow(2, 1);
  EXPECT_EQ(Value(2), "1280x800");

  for (int row : {0, 9, -1}) Launcher::ChangeRow(row, 1);  // no setting: nothing changes
  EXPECT_EQ(Value(2), "1280x800");
}

TEST_F(LauncherRows, LabelsAndThePlayRow) {
  const std::vector<Launcher::Row> rows = Launcher::BuildRows(false);
  ASSERT_EQ(rows.size(), 9u);
  const char* labels[] = {"PLAY", "DISPLAY MODE", "RESOLUTION", "VSYNC",    "SHADOWS",
                          "MSAA", "FPS CAP",      "FOV",        "SUBTITLES"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(rows[i].label, labels[i]);
  EXPECT_EQ(rows[0].value, "(GAME NOT INSTALLED YET)");
  EXPECT_EQ(Value(0), "");
  EXPECT_EQ(Launcher::ResolutionList().size(), 11u);  // no desktop size published
}

TEST(LauncherStick, DirectionsHaveHysteresis) {
  // Each value is fed in with the direction the last one left, so the order matters. A direction
  // starts beyond 24000 and holds until the value falls below 8000: 20000 keeps 1 after 32000, but
  // gives 0 once 7999 has let go. Exactly -24000 does not start one, and exactly 8000 does not end
  // one.
  struct Step {
    int value, direction;
  } steps[] = {{32000, 1}, {20000, 1}, {24000, 1},  {8000, 1},    {7999, 0},   {20000, 0},
               {24001, 1}, {0, 0},     {-24000, 0}, {-24001, -1}, {-8000, -1}, {-7999, 0}};
  int dir = 0;
  for (const Step& s : steps) {
    dir = Launcher::NextStickDirection(dir, s.value);
    EXPECT_EQ(dir, s.direction) << s.value;
  }
}

TEST(LauncherPadTest, TokensSkipEmptyOnes) {
  EXPECT_EQ(Launcher::PadTestTokens(",DOWN,,A,"), (std::vector<std::string>{"DOWN", "A"}));
  EXPECT_TRUE(Launcher::PadTestTokens("").empty());
  EXPECT_EQ(Launcher::PadTestTokens("START"), (std::vector<std::string>{"START"}));
}

// Keeps a copy of the text, since the callback's pointer need not stay valid after the call.
struct Drawn {
  std::string text;
  float fraction;
};

TEST(LauncherInstall, RefusesFilesThatAreNotPackages) {
  TempDir dir;
  // The message quotes the first four bytes. A file shorter than that quotes nothing, and a zero
  // byte ends the quote; the third case passes its length, 9, to keep the bytes after the zero.
  // CON! shows that three matching letters are not enough: the real marker is CON and a space.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"ABCDEFG", "NOT AN XBOX 360 PACKAGE - IT BEGINS \"ABCD\""},
      {"CO", "NOT AN XBOX 360 PACKAGE - IT BEGINS \"\""},
      {std::string("CO\0N rest", 9), "NOT AN XBOX 360 PACKAGE - IT BEGINS \"CO\""},
      {"CON!", "NOT AN XBOX 360 PACKAGE - IT BEGINS \"CON!\""},
  };
  for (const Case& c : cases) {
    WriteWholeFile(dir / "in" / "file.bin", c.bytes);
    std::vector<Drawn> drawn;
    EXPECT_EQ(Launcher::InstallDropped(dir / "in" / "file.bin", dir / "package", dir / "game",
                                       [&](const char* t, float f) {
                                         drawn.push_back({t, f});
                                       }),
              c.message);
    // Refused before the copy begins: no progress is drawn and no package folder appears.
    EXPECT_TRUE(drawn.empty());
    EXPECT_FALSE(fs::exists(dir / "package"));
  }
  EXPECT_EQ(Launcher::InstallDropped(dir / "missing", dir / "package", dir / "game",
                                     [](const char*, float) {}),
            "NOT AN XBOX 360 PACKAGE - IT BEGINS \"\"");
}

TEST(LauncherInstall, CopiesAndUnpacksADroppedPackage) {
  const fs::path package = fs::path(TG_BUILD_DIR) / "assets/package/4D5307A2_standin";
  ASSERT_TRUE(fs::is_regular_file(package));
  TempDir dir;
  std::vector<Drawn> drawn;
  auto draw = [&](const char* t, float f) { drawn.push_back({t, f}); };
  EXPECT_EQ(Launcher::InstallDropped(package, dir / "package", dir / "game", draw),
            "INSTALLED - PRESS ENTER TO PLAY");
  const fs::path copy = dir / "package" / "dropped" / "4D5307A2_standin";
  EXPECT_EQ(ReadWholeFile(copy), ReadWholeFile(package));
  EXPECT_TRUE(fs::is_regular_file(dir / "game" / "default.xex"));
  ASSERT_GE(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].text, "COPYING PACKAGE...");
  EXPECT_FLOAT_EQ(drawn[0].fraction, 0.1f);
  EXPECT_TRUE(Has(drawn.back().text, "UNPACKING - ")) << drawn.back().text;
  EXPECT_TRUE(Has(drawn.back().text, " MB")) << drawn.back().text;
  EXPECT_FLOAT_EQ(drawn.back().fraction, 1.0f);

  // The copy dropped again stays whole.
  EXPECT_EQ(Launcher::InstallDropped(copy, dir / "package", dir / "game", draw),
            "INSTALLED - PRESS ENTER TO PLAY");
  // Source and target are the same path here, where a plain copy could empty the file before
  // reading it.
  EXPECT_EQ(ReadWholeFile(copy), ReadWholeFile(package));
}

TEST(LauncherInstall, ReportsCopyAndUnpackFailures) {
  TempDir dir;
  // LIVE gets past the check of the first bytes, so the file is copied and the failure comes from
  // unpacking.
  WriteWholeFile(dir / "bad.pkg", "LIVE" + std::string(4000, 'x'));
  std::string message =
      Launcher::InstallDropped(dir / "bad.pkg", dir / "package", dir / "game", [](auto, auto) {});
  ASSERT_EQ(message.rfind("INSTALL FAILED: ", 0), 0u) << message;
  EXPECT_LE(message.size(), std::string("INSTALL FAILED: ").size() + 48);
  EXPECT_GT(message.size(), std::string("INSTALL FAILED: ").size());
  EXPECT_TRUE(fs::is_regular_file(dir / "package" / "dropped" / "bad.pkg"));  // the copy stays

  // A regular file named dropped keeps the folder from being made, so the copy itself fails.
  WriteWholeFile(dir / "blocked" / "dropped", "a file where the folder goes");
  message =
      Launcher::InstallDropped(dir / "bad.pkg", dir / "blocked", dir / "game", [](auto, auto) {});
  EXPECT_EQ(message.rfind("COULD NOT COPY THE PACKAGE IN: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("COULD NOT COPY THE PACKAGE IN: ").size());
}

// The launcher's window in this process under SDL's offscreen driver, driven by synthetic
// pad inputs.
class LauncherWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    Settings_ResetForTest();
    // No file is there yet; the load gives the store a path inside dir_, where the launcher's save
    // then goes.
    Settings_Load(dir_ / "tg_settings.txt");
  }
  void TearDown() override {
    unsetenv("TG_LAUNCHER_PAD_TEST");
    Settings_ResetForTest();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  bool Run(const char* tokens, std::string& err) {
    setenv("TG_LAUNCHER_PAD_TEST", tokens, 1);
    testing::internal::CaptureStderr();
    const bool play = Launcher::RunWindow();
    err = testing::internal::GetCapturedStderr();
    return play;
  }
  TempDir dir_;
};

TEST_F(LauncherWindowTest, PadInputsDriveTheRowsAndStartPlays) {
  std::string err;
  // UP wraps from row 0 to row 8, RIGHT makes it FRANCAIS, LSDOWN wraps to row 0, two LSUP reach
  // rows 8 and 7, and LSRIGHT makes that +5. A neither plays nor changes row 7, and BOGUS pushes
  // nothing, though it counts among the 10 inputs.
  EXPECT_TRUE(Run("UP,RIGHT,LSDOWN,LSUP,LSUP,LSRIGHT,A,BOGUS,LSCENTRE,START", err));
  EXPECT_TRUE(Has(err, "[launcher] TG_LAUNCHER_PAD_TEST: 10 synthetic pad inputs")) << err;
  EXPECT_TRUE(Has(err, "[launcher] labels in English (the SUBTITLES language, id 1;"));
  const char* lines[] = {
      "[padtest]   row 0 PLAY = ", "[padtest] UP       -> pushed",
      "[padtest]   row 8 SUBTITLES = ENGLISH",
      // The labels follow the SUBTITLES language at once.
      "[padtest]   row 8 SOUS-TITRES = FRANCAIS",
      "[padtest]   row 0 JOUER = ", "[padtest]   row 8 SOUS-TITRES = FRANCAIS",
      "[padtest]   row 7 CHAMP DE VISION = DEFAUT", "[padtest]   row 7 CHAMP DE VISION = +5",
      "[padtest] BOGUS    -> UNKNOWN INPUT (nothing pushed)", "[padtest] START    -> pushed"};
  size_t at = 0;
  for (const char* line : lines) {
    at = err.find(line, at);
    // Must stop here on a miss: npos plus one is 0, and the search would begin again from the top.
    // Moving one past each match makes a repeated line need a second occurrence, so the list also
    // checks the order.
    ASSERT_NE(at, std::string::npos) << line << "\n" << err;
    ++at;
  }
  // The file holds exactly the chosen values.
  const std::string written = ReadWholeFile(dir_ / "tg_settings.txt");
  Settings_ResetForTest();
  // Names a file that does not exist, so the setters below create it from the defaults. Language 4
  // is the FRANCAIS that RIGHT chose.
  Settings_Load(dir_ / "expected.txt");
  Settings_SetLanguage(4);
  Settings_SetFov(5);
  EXPECT_EQ(written, ReadWholeFile(dir_ / "expected.txt"));
}

TEST_F(LauncherWindowTest, BQuitsAndReturnOnlyPlaysFromTheFirstRow) {
  std::string err;
  // A on row 1 does not play, so the run goes on to B.
  EXPECT_FALSE(Run("DOWN,A,B", err));
  EXPECT_TRUE(Has(err, "[padtest] B        -> pushed")) << err;
  EXPECT_FALSE(fs::exists(dir_ / "tg_settings.txt"));  // nothing changed, nothing saved
  EXPECT_TRUE(Run("DOWN,A,UP,A", err));
  EXPECT_TRUE(fs::exists(dir_ / "tg_settings.txt"));  // Play saves
}

TEST_F(LauncherWindowTest, ADroppedFileSetsTheStatusLine) {
  WriteWholeFile(dir_ / "photo.jpg", "JFIF....");
  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  // SDL2 expects the receiver to release this string with SDL_free, so it has to come from SDL's
  // allocator.
  drop.drop.file = SDL_strdup((dir_ / "photo.jpg").c_str());
  ASSERT_EQ(SDL_PushEvent(&drop), 1);
  std::string err;
  EXPECT_FALSE(Run("B", err));
  EXPECT_TRUE(Has(err, "photo.jpg: NOT AN XBOX 360 PACKAGE - IT BEGINS \"JFIF\"")) << err;
}

TEST(LauncherStart, NoWindowOrNoDisplaySkipsTheLauncher) {
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  setenv("TG_NO_WINDOW", "", 1);
  // True tells the caller to go on without the launcher. TG_NO_WINDOW counts as set even when
  // empty.
  EXPECT_TRUE(Host_RunLauncher());
  unsetenv("TG_NO_WINDOW");
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Host_RunLauncher());
  EXPECT_TRUE(Has(testing::internal::GetCapturedStderr(),
                  "[launcher] SDL video driver is 'dummy' (no real display) — continuing without "
                  "the launcher"));
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The whole program under Xvfb: the launcher opens before the title and either boots it
// with the chosen settings or ends the process.
class LauncherBoot : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    fs::path xex = fs::path(TG_BUILD_DIR) / "assets/game/default.xex";
    if (!fs::is_regular_file(xex)) xex = fs::path(TG_BUILD_DIR) / "standin/default.xex";
    fs::create_directories(root_ / "assets/game");
    fs::copy_file(xex, root_ / "assets/game/default.xex");
  }
  ProcessResult Run(const char* tokens) {
    // -a lets xvfb-run pick a free display number. Earlier tests in this process may have left
    // SDL_VIDEODRIVER as offscreen or dummy; that or TG_NO_WINDOW would keep a real window from
    // opening, so the child runs without them. TG_ROOT and XDG_DATA_HOME point the program into
    // root_.
    return RunProcess({"xvfb-run", "-a", RuntimeExe()},
                      {.env = {{"TG_ROOT", root_.path().string()},
                               {"XDG_DATA_HOME", (root_ / "data").string()},
                               {"TG_LAUNCHER", "1"},
                               {"TG_LAUNCHER_PAD_TEST", tokens},
                               {"TG_BUG_REPORTS", "0"}},
                       .unset = {"SDL_VIDEODRIVER", "TG_NO_WINDOW", "DISPLAY"},
                       .workingDir = root_.path().string(),
                       .timeoutSeconds = 60});
  }
  TempDir root_;
};

TEST_F(LauncherBoot, ChosenResolutionIsSavedAndTheTitleBoots) {
  ProcessResult r = Run("DOWN,DOWN,RIGHT,START");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[padtest]   row 2 RESOLUTION = 1280x800")) << r.err;
  EXPECT_TRUE(Has(r.err, "[padtest] RIGHT    -> pushed"));
  EXPECT_TRUE(Has(r.err, "[padtest]   row 2 RESOLUTION = 1600x900"));
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)"));
  // The program above had its own settings; this process's store only serves to write the file to
  // compare with.
  Settings_ResetForTest();
  Settings_Load(root_ / "expected.txt");
  Settings_SetInternalRes(1600, 900);
  // Settings live beside the saves, in the account's saved-games folder.
  EXPECT_EQ(ReadWholeFile(root_ / "data/Pale Harbor 2 Tollgate/tg_settings.txt"),
            ReadWholeFile(root_ / "expected.txt"));
  Settings_ResetForTest();
}

TEST_F(LauncherBoot, DecliningEndsTheProcessWithZero) {
  ProcessResult r = Run("LSDOWN,B");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[padtest]   row 1 DISPLAY MODE = BORDERLESS")) << r.err;
  // With neither line in the log, the process ended before guest memory was set up or the title
  // ran.
  EXPECT_FALSE(Has(r.err, "runtime: guest memory at"));
  EXPECT_FALSE(Has(r.err, "guest entry returned"));
}
}  // namespace
