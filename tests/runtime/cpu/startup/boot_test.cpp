// The title's start-up end to end: the stand-in default.xex boots and its entry returns;
// bad executables end start-up with their one line and exit code 1.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin_install.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tools/xex_writer/xex_writer.h"

namespace {
// A folder of this process's own for the written executables.
const TempDir& Scratch() {
  static const TempDir dir;
  return dir;
}

std::string TempFile(const char* name, const std::vector<uint8_t>& bytes) {
  std::string path = (Scratch() / name).string();
  EXPECT_TRUE(xexw::WriteFile(path, bytes));
  return path;
}

TEST(Boot, DefaultExecutableBootsAndItsEntryReturnsZero) {
  ProcessResult r = RunProcess({RuntimeExe()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest memory at ")) << r.err;
  EXPECT_TRUE(Has(r.err, ", heaps ready"));
  EXPECT_TRUE(Has(r.err, "runtime: XEX loaded (3 sections), entry=0x829A0000"));
  EXPECT_TRUE(Has(r.err, "runtime:   section .text      82150000..829DC4B8 flags=2\n"));
  EXPECT_TRUE(Has(r.err, "[loader] XEX headers published at "));
  EXPECT_TRUE(Has(r.err, "[loader] data import xboxkrnl.exe!VdGpuClockInMHz (ord 0x1C0)"));
  EXPECT_TRUE(Has(r.err, "[loader] resolved 246 function IAT slots + 13 kernel variables"));
  EXPECT_TRUE(Has(r.err, "[standin] scene 104 kernel-variables: passed"));
  EXPECT_TRUE(Has(r.err, "[standin] scene 105 module-headers: passed"));
  EXPECT_TRUE(Has(r.err, "[standin] scene 106 xam-export-mint: passed"));
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)"));
}

// An install of the program, its library and the package alone: the first run unpacks the
// package and the title runs to r3 = 0, the scenes that read the build's overlay trees
// saying they were not run.
TEST(Boot, AFreshInstallUnpacksItsPackageAndBootsToZero) {
  const StandinInstall in(StandinInstall::Contents::kBare);
  ProcessOptions o;
  o.env = {{"XDG_DATA_HOME", (in.tmp / "xdg-data").string()},
           {"XDG_CACHE_HOME", (in.tmp / "xdg-cache").string()}};
  // The root is found from the program's own place, as a player's install finds it.
  o.unset = {
      "TG_ROOT",           "TG_XEX",  "TG_NO_STFS_EXTRACT", "TG_NO_FIRST_RUN_CHECK", "TG_SAVE_DIR",
      "TG_STANDIN_SCENES", "DISPLAY", "WAYLAND_DISPLAY"};
  o.workingDir = in.tmp.path().string();
  o.timeoutSeconds = 240;
  const ProcessResult r = RunProcess({in.exe.string()}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"[extract] done: ", "[standin] scene 700 file-game-data: passed",
        "[standin] scene 701 vfs-overlays: not run (no mods and patched-assets trees beside the "
        "game directory)",
        " scene(s) ran, all passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, "FAILED")) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(in.tmp / "assets/game/default.xex"));
}

// A development ELF's file offsets and zero-filled sections are unrelated to its
// addresses: every section lands at its own address, and the title runs to r3 = 0.
TEST(Boot, DevelopmentElfBootsTheStandin) {
  const TempDir dir;
  const std::filesystem::path game = dir / "game";
  std::filesystem::create_directories(game);
  const std::string path = (game / "default.elf").string();
  ASSERT_TRUE(xexw::WriteFile(path, xexw::WriteStandinElf()));
  ProcessResult r = RunProcess({RuntimeExe(), path}, {.env = {{"TG_NO_FIRST_RUN_CHECK", "1"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {"runtime:   section .text      82150000..",
                           "runtime:   section .bss       ", "..82B40000 flags=0\n",
                           "[standin] scene 104 kernel-variables: not run (the image has no XEX "
                           "headers)",
                           "[standin] scene 700 file-game-data: not run (the game directory has "
                           "no stand-in data)",
                           " scene(s) ran, all passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, "(SKIPPED:")) << r.err;
}

// The shipped defaults file next to the program is read before the log starts, so a
// TG_NO_LOG_FILE=1 there keeps the run from writing its log, and the line saying so is
// printed; without the file the same run writes one.
TEST(Boot, NoLogFileSetInTheDefaultsFileTakesEffect) {
  namespace fs = std::filesystem;
  for (bool withDefaults : {true, false}) {
    TempDir shipped, rootDir;
    const fs::path exe = shipped / "tg_runtime";
    std::error_code ec;
    fs::create_hard_link(RuntimeExe(), exe, ec);
    if (ec) fs::copy_file(RuntimeExe(), exe);
    if (withDefaults) std::ofstream(shipped / "tg_defaults.env") << "TG_NO_LOG_FILE=1\n";
    fs::create_directory_symlink(fs::path(TG_BUILD_DIR) / "assets", rootDir / "assets");
    ProcessOptions opts;
    opts.env = {{"TG_ROOT", rootDir.path().string()}};
    opts.unset = {"TG_NO_LOG_FILE", "TG_LOG_FILE", "TG_LOG_MAX_MB"};
    ProcessResult r = RunProcess({exe.string()}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
    const char* line =
        "[defaults] TG_NO_LOG_FILE=1 (from tg_defaults.env; set TG_NO_LOG_FILE in the "
        "environment to override)\n";
    EXPECT_EQ(Has(r.err, line), withDefaults) << r.err;
    EXPECT_EQ(fs::exists(rootDir / "tg_runtime.log"), !withDefaults)
        << (withDefaults ? "the defaults file switched the log off" : "a log by default");
  }
}

TEST(Boot, EveryImageFormBootsTheStandin) {
  for (auto form : {xexw::Form::kStored, xexw::Form::kBasic}) {
    std::string path = TempFile(form == xexw::Form::kStored ? "stored.xex" : "basic.xex",
                                xexw::WriteXex(xexw::StandinTitle(form)));
    ProcessResult r = RunProcess({RuntimeExe(), path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  }
}

TEST(Boot, RandomBytesParseToTheEmptyImage) {
  std::vector<uint8_t> noise(4096);
  std::mt19937 rng(11);
  for (auto& b : noise) b = uint8_t(rng());
  std::string path = TempFile("noise.xex", noise);
  ProcessResult r = RunProcess({RuntimeExe(), path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(
      r.err,
      ("runtime: " + path + " parsed to an EMPTY image (base=0x0 size=0x0, 0 sections).").c_str()))
      << r.err;
}

TEST(Boot, MissingExecutableCannotBeOpened) {
  // The first-run gate would refuse a missing executable before start-up tries to load it.
  ProcessResult r = RunProcess({RuntimeExe(), "/nonexistent/tg/default.xex"},
                               {.env = {{"TG_NO_FIRST_RUN_CHECK", "1"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "runtime: cannot open /nonexistent/tg/default.xex")) << r.err;
}

TEST(Boot, EntryOutsideTheCodeRangeWasNotRecompiled) {
  xexw::Options o = xexw::StandinTitle(xexw::Form::kBasic);
  o.entry = 0x82001000;
  std::string path = TempFile("badentry.xex", xexw::WriteXex(o));
  ProcessResult r = RunProcess({RuntimeExe(), path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "runtime: entry point 0x82001000 was not recompiled")) << r.err;
  EXPECT_FALSE(Has(r.err, "[standin]"));
}
}  // namespace
