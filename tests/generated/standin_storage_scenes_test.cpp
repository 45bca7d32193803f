// The file-system, save and content scenes end to end through the built program: the
// stand-in reads its game data through the overlays, keeps its save in the saved-games
// folder (or TG_SAVE_DIR), survives a crash mid-save, migrates an older install once, and
// reads the keyboard wording from the generated prompt overlay.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// Two runs share one data folder. The first must create the save, because the second is broken off
// in the middle of saving and the file is then compared with what the first one left.
TEST(StorageScenes, TheTitleReadsItsDataAndKeepsItsSaveInTheSavedGamesFolder) {
  TempDir data;
  // TG_SAVE_DIR is unset because an inherited value would move the save out of the folder checked
  // below.
  ProcessResult r =
      RunProcess({RuntimeExe()},
                 {.env = {{"XDG_DATA_HOME", data.path().string()}, {"TG_FILE_WRITE_SELFTEST", "1"}},
                  .unset = {"TG_SAVE_DIR"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const fs::path saves = data / "Pale Harbor 2 Tollgate/default";
  for (const std::string& line :
       {std::string("[kernel] VFS: game: and d: -> "), std::string("served from the MODS overlay"),
        std::string("served from the PATCHED overlay"), std::string("matched case-insensitively"),
        std::string("[kernel] [selftest] file write round trip: OK (0 failures, 303104 bytes on "
                    "disk)"),
        "[kernel] content: saves live in " + saves.string() + "\n",
        std::string("[standin] scene 700 file-game-data: passed"),
        std::string("[standin] scene 701 vfs-overlays: passed"),
        std::string("[standin] scene 710 save-container-roundtrip: passed"),
        std::string("[standin] scene 711 content-enumerate: passed"),
        std::string("runtime: guest entry returned (r3=0x0)")})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_EQ(fs::file_size(saves / "TG_STANDIN_SAVE/profile.sav"), 100000u);

  // The whole content is kept, not just the size, so a half-written file of the same length would
  // still be noticed.
  const std::string before = ReadWholeFile(saves / "TG_STANDIN_SAVE/profile.sav");
  ProcessResult crash = RunProcess(
      {RuntimeExe()},
      {.env = {{"XDG_DATA_HOME", data.path().string()}, {"TG_STANDIN_SCENES", "save-interrupted"}},
       .unset = {"TG_SAVE_DIR"}});
  // 134 is 128 + 6, the shell's form of an end by SIGABRT. It proves that the run really was cut
  // short; a clean exit would make the comparison below meaningless.
  EXPECT_EQ(crash.exitCode, 134) << crash.err;
  EXPECT_EQ(ReadWholeFile(saves / "TG_STANDIN_SAVE/profile.sav"), before);
}

// The container sits right under the given folder, without the "Pale Harbor 2 Tollgate/default"
// levels that the saved-games folder has.
TEST(StorageScenes, AnExplicitSaveFolderHoldsTheContainerDirectly) {
  TempDir saves;
  ProcessResult r =
      RunProcess({RuntimeExe()}, {.env = {{"TG_SAVE_DIR", saves.path().string()},
                                          {"TG_STANDIN_SCENES", "save-container-roundtrip"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fs::file_size(saves / "TG_STANDIN_SAVE/profile.sav"), 100000u);
}

TEST(StorageScenes, AnOlderInstallsSavesAreMigratedOnce) {
  TempDir install, data;
  fs::create_directories(install / "game");
  fs::path xex = fs::path(TG_BUILD_DIR) / "assets/game/default.xex";
  if (!fs::is_regular_file(xex)) xex = fs::path(TG_BUILD_DIR) / "standin/default.xex";
  fs::copy_file(xex, install / "game/default.xex");
  WriteWholeFile(install / "save/OLD_SLOT/slot.sav", "old");
  // The count is 1 because OLD_SLOT is the one container written above.
  const std::string line =
      "[kernel] content: migrated 1 save container(s) from " + (install / "save").string();
  for (int run = 0; run < 2; ++run) {
    ProcessResult r = RunProcess(
        {RuntimeExe(), (install / "game/default.xex").string()},
        {.env = {{"XDG_DATA_HOME", data.path().string()}, {"TG_NO_FIRST_RUN_CHECK", "1"}},
         .unset = {"TG_SAVE_DIR"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The line must appear in run 0 and must be absent in run 1, although the old save is still in
    // place by then.
    EXPECT_EQ(Has(r.err, line), run == 0) << r.err;
  }
  EXPECT_EQ(ReadWholeFile(data / "Pale Harbor 2 Tollgate/default/OLD_SLOT/slot.sav"), "old");
  // Migration copies and doesn't move: the older install keeps its save.
  EXPECT_EQ(ReadWholeFile(install / "save/OLD_SLOT/slot.sav"), "old");
}
}  // namespace

// The same scene runs twice and only TG_NO_KB_PROMPTS differs, so the failure expected of the
// second run shows that the first one passed because of the overlay.
TEST(StorageScenes, TheGeneratedOverlayServesTheKeyboardStringBank) {
  TempDir data;
  ProcessResult r =
      RunProcess({RuntimeExe()}, {.env = {{"XDG_DATA_HOME", data.path().string()},
                                          {"TG_STANDIN_SCENES", "kbm-overlay-strings"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 650 kbm-overlay-strings: passed")) << r.err;
  // With the overlay off the shipped bank is read, which holds the pad wording.
  ProcessResult shipped =
      RunProcess({RuntimeExe()}, {.env = {{"XDG_DATA_HOME", data.path().string()},
                                          {"TG_STANDIN_SCENES", "kbm-overlay-strings"},
                                          {"TG_NO_KB_PROMPTS", "1"}}});
  // 0x28A is 650, the number of the failed scene; a run in which the scenes pass returns 0.
  EXPECT_TRUE(Has(shipped.err, "runtime: guest entry returned (r3=0x28A)")) << shipped.err;
  EXPECT_TRUE(Has(shipped.err, "[standin] scene 650 kbm-overlay-strings: FAILED at check 4"))
      << shipped.err;
}
