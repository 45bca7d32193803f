/*
 * Runs the key prompt generator over synthetic game files and checks what it writes, what it
 * refuses and when its version stamp counts. Most tests build a Tree, which lays out game files in
 * a temporary folder and calls the generator in this process. The driver tests build an Install
 * and run this test program again as a child, because the driver finds its files through TG_ROOT
 * and its switches through the environment. The stamp ties these together: the generator drops a
 * stale one, the driver writes a new one after success, and OutputsCurrent reads it.
 */
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/overlay_gen_internal.h"
#include "tests/support/process.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_dir.h"
#include "tools/game_files.h"

using namespace OverlayGen;
namespace fs = std::filesystem;

namespace {
// A file that cannot be opened gives an empty vector, not a failure, so tests that care whether a
// file is there ask for that separately.
std::vector<uint8_t> Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
std::string Text(const fs::path& p) {
  const auto b = Slurp(p);
  return {b.begin(), b.end()};
}
size_t Count(const std::vector<uint8_t>& hay, const std::string& needle) {
  size_t n = 0;
  // Overlapping hits count too. Adding on the left side keeps the bound from wrapping when the
  // needle is longer than the data, and the count is then 0.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + long(i))) ++n;
  return n;
}

// Game files, overlay paths and recorded progress for one generation. The temporary folder belongs
// to the object, so the paths are good only while it lives.
struct Tree {
  TempDir dir;
  Paths paths;
  std::vector<std::pair<std::string, float>> progress;
  explicit Tree(const gamefx::GameSpec& spec = {}) {
    paths.game = dir / "assets/game";
    paths.overlay = dir / "assets/game_kbm";
    paths.chips = dir / "tools/release/kbm_chips";
    gamefx::WriteGameFiles(paths.game, paths.chips, spec);
  }
  // Returns the refusal text, or an empty string on success. Progress calls are appended, so a
  // second run on the same object would add to the first list.
  std::string Generate() {
    return RefusalOf([&] {
      GenerateKbmLayer(paths, [this](const char* t, float f) { progress.emplace_back(t, f); });
    });
  }
  fs::path Out(const std::string& rel) const { return paths.overlay / rel; }
};
}  // namespace

TEST(OverlayGen, OverlayLiesBesideTheGameDirectory) {
  EXPECT_EQ(OverlayDirFor("/x/assets/game"), fs::path("/x/assets/game_kbm"));
  // A trailing slash leaves the path without a last name; appending to it blindly would give
  // "game/_kbm" inside the game folder.
  EXPECT_EQ(OverlayDirFor("/x/assets/game/"), fs::path("/x/assets/game_kbm"));
}

TEST(OverlayGen, WholeGenerationOverSyntheticFiles) {
  Tree t;
  ASSERT_EQ(t.Generate(), "");
  // The four prompt steps share the range from 0.05 to 0.75, each reported at its start: 0.05,
  // 0.225, 0.4 and 0.575.
  std::vector<std::pair<std::string, float>> want;
  for (int k = 1; k <= 4; ++k)
    want.emplace_back("PREPARING KEY PROMPTS - " + std::to_string(k) + " OF 4",
                      0.05f + 0.7f * float(k - 1) / 4.0f);
  want.emplace_back("PREPARING KEY PROMPTS - STRINGS", 0.78f);
  want.emplace_back("PREPARING KEY PROMPTS - CAMERA BAR", 0.88f);
  ASSERT_EQ(t.progress.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.progress[i].first, want[i].first);
    EXPECT_FLOAT_EQ(t.progress[i].second, want[i].second);
  }
  const auto en = Slurp(t.Out("data/frontend/str_en.bcs"));
  EXPECT_EQ(en.size(), Slurp(t.paths.game / "data/frontend/str_en.bcs").size());
  // The explicit length of 12 takes the terminator into the needle, so a longer string that merely
  // starts with these words does not count. Both titles have 11 letters, so one can replace the
  // other in place.
  EXPECT_EQ(Count(en, std::string("PRESS ENTER\0", 12)), 1u);
  EXPECT_EQ(Count(en, std::string("PRESS START\0", 12)), 0u);
  EXPECT_EQ(Count(en, "A / D KEYS "), 1u);
  std::vector<uint32_t> ids;
  auto map = ParseBcs(en, "en", &ids);
  EXPECT_EQ(std::string(map[4049].begin(), map[4049].end()), "MASH");
  auto fr = ParseBcs(Slurp(t.Out("data/frontend/str_fr.bcs")), "fr", nullptr);
  EXPECT_EQ(std::string(fr[4049].begin(), fr[4049].end()), "MASH");
  EXPECT_FALSE(fs::exists(t.Out("data/frontend/str_ja.bcs")));
  EXPECT_TRUE(fs::exists(t.Out("glyph_swap.bin")));
  EXPECT_TRUE(fs::exists(t.Out("data/frontend/ingame.big")));
  EXPECT_EQ(Slurp(t.Out("data/frontend/fecmn.tex")).size(),
            Slurp(t.paths.game / "data/frontend/fecmn.tex").size());
  EXPECT_FALSE(fs::exists(StampPath(t.paths)));  // the driver writes it, last
}

TEST(OverlayGen, CameraTextGrowsByEighteenBytes) {
  Tree t;
  ASSERT_EQ(t.Generate(), "");
  // The game's archive and the overlay's, read through the generator's own model.
  std::string shipped = gamefx::CameraText({});
  EXPECT_EQ(Count(Slurp(t.Out("data/frontend/ingame.big")), "cameraview.txt"), 1u);
  EXPECT_GT(shipped.size(), 0u);
  // Word 3 of the camera entry: index record 1 of the synthetic archive.
  const auto big = Slurp(t.Out("data/frontend/ingame.big"));
  // A 24-byte header, then 28-byte index records. Word 3 of record 1 is at 24 + 28 + 12 = 64,
  // stored low byte first.
  const size_t w3 = 24 + 28 * 1 + 12;
  const uint32_t word3 = uint32_t(big[w3]) | uint32_t(big[w3 + 1]) << 8 |
                         uint32_t(big[w3 + 2]) << 16 | uint32_t(big[w3 + 3]) << 24;
  EXPECT_EQ(word3, shipped.size() + 18);
}

TEST(OverlayGen, StringAndCameraRefusals) {
  // Each row changes one thing in an otherwise good set of game files. The two rows that end in
  // "was not written" concern a bank that would be skipped: one already reads MASH, the other
  // would grow. For English a skip is an error, since the overlay needs that bank.
  struct Case {
    const char* what;
    std::function<void(gamefx::GameSpec&)> edit;
    std::string text;
  } cases[] = {
      {"PRESS START twice", [](gamefx::GameSpec& s) { s.english.pressStart = 2; },
       "str_en.bcs holds 2 of a title string expected exactly once — refusing the KB edit"},
      {"no LEFT STICK", [](gamefx::GameSpec& s) { s.english.leftStick = 0; },
       "str_en.bcs holds 0 of a title string expected exactly once — refusing the KB edit"},
      {"PRESS STARTX only",
       [](gamefx::GameSpec& s) {
         // The bytes "PRESS START" are still there, but followed by X. The expected count of 0
         // shows that the terminator is part of the search.
         s.english.pressStart = 0;
         s.english.pressStartX = true;
       },
       "str_en.bcs holds 0 of a title string expected exactly once — refusing the KB edit"},
      {"English MASH", [](gamefx::GameSpec& s) { s.english.id4049 = "MASH"; },
       "str_en.bcs was not written — the English bank is the one this overlay cannot do without"},
      {"English grows", [](gamefx::GameSpec& s) { s.english.shareLoading = true; },
       "str_en.bcs was not written — the English bank is the one this overlay cannot do without"},
      {"a_button three times", [](gamefx::GameSpec& s) { s.camera.aButton = 3; },
       "ingame.big GATE FAILED: cameraview.txt holds 3 of File=\"a_button\", expected 2 (Wade + "
       "Ross bars) — layout moved"},
      {"byte appended", [](gamefx::GameSpec& s) { s.camera.appendByte = true; },
       "ingame.big GATE FAILED: identity repack is not byte-identical — refusing to patch the "
       "camera layout"},
      {"no camera", [](gamefx::GameSpec& s) { s.camera.present = false; },
       "ingame.big: no cameraview.txt entry"},
  };
  for (const Case& c : cases) {
    gamefx::GameSpec spec;
    c.edit(spec);
    Tree t(spec);
    EXPECT_EQ(t.Generate(), c.text) << c.what;
  }
}

// Pins the order of the outputs: the string banks and the glyph table are written before the
// camera archive, and fecmn.tex comes after it.
TEST(OverlayGen, CameraRefusalLeavesTheEarlierOutputsOnly) {
  gamefx::GameSpec spec;
  spec.camera.appendByte = true;
  Tree t(spec);
  ASSERT_NE(t.Generate(), "");
  EXPECT_TRUE(fs::exists(t.Out("data/frontend/str_en.bcs")));
  EXPECT_TRUE(fs::exists(t.Out("glyph_swap.bin")));
  EXPECT_FALSE(fs::exists(t.Out("data/frontend/ingame.big")));
  EXPECT_FALSE(fs::exists(t.Out("data/frontend/fecmn.tex")));
  EXPECT_FALSE(fs::exists(StampPath(t.paths)));
}

TEST(OverlayGen, StaleStampIsRemovedOnceOutputsAreWrittenButNotForAPhaseOneRefusal) {
  gamefx::GameSpec spec;
  spec.camera.appendByte = true;
  Tree t(spec);
  // Plants a stamp that looks current. The overlay folder does not exist yet, and WriteFileBytes
  // creates it.
  WriteFileBytes(StampPath(t.paths), {'3'});
  ASSERT_NE(t.Generate(), "");
  EXPECT_FALSE(fs::exists(StampPath(t.paths)));

  gamefx::GameSpec bad;
  // This fault is found before the first output is written. The old overlay is still whole at that
  // point, so its stamp has to stay.
  bad.bank.gapFill = 1;
  Tree u(bad);
  WriteFileBytes(StampPath(u.paths), {'3'});
  ASSERT_NE(u.Generate(), "");
  EXPECT_EQ(Text(StampPath(u.paths)), "3");
  EXPECT_FALSE(fs::exists(u.Out("data/frontend/str_en.bcs")));
}

// A refusal in the string-bank phase, on a bank after English: the stale stamp is already gone,
// so the half-written overlay is never taken for a finished one.
TEST(OverlayGen, AFrenchBankRefusalLeavesNoStaleStamp) {
  Tree t;
  WriteFileBytes(StampPath(t.paths), {'3'});
  // Two bytes are too few even for the count at the head of a bank. English sorts before French
  // and has been written by the time this is read.
  WriteFileBytes(t.paths.game / "data/frontend/str_fr.bcs", {1, 0});
  EXPECT_EQ(t.Generate(), "str_fr.bcs: truncated .bcs");
  EXPECT_FALSE(fs::exists(StampPath(t.paths)));
  EXPECT_FALSE(OutputsCurrent(t.paths));
}

TEST(OverlayGen, LanguagesAndBanks) {
  TempDir dir;
  for (const char* name : {"str_.bcs", "str_en.bcs.old", "str_fr.bcs", "str_en.bcs", "str_de.bcs",
                           "other.bcs", "str_ja.bcs"})
    WriteFileBytes(dir / name, {0, 0, 0, 0});
  // A name counts only with a non-empty language between "str_" and a final ".bcs", and the result
  // comes back sorted, whatever order the folder gives.
  EXPECT_EQ(BankLanguages(dir.path()), (std::vector<std::string>{"de", "en", "fr", "ja"}));

  // The count reads as 0x20000000, low byte first, with no entries behind it. Four bytes get past
  // the first length check, so it is the index check that has to stop this.
  std::vector<uint8_t> huge = {0, 0, 0, 0x20};
  EXPECT_EQ(RefusalOf([&] { ParseBcs(huge, "x.bcs", nullptr); }), "x.bcs: .bcs index truncated");
  EXPECT_EQ(RefusalOf([&] { ParseBcs({1, 0}, "x.bcs", nullptr); }), "x.bcs: truncated .bcs");
  // The last string runs to the end of the file; a repeated id keeps the last string.
  std::vector<uint8_t> b = gamefx::BcsBytes({{7, "one"}, {7, "two"}}, 0);
  b.resize(b.size() - 2);  // the terminator and the last letter
  std::vector<uint32_t> ids;
  auto m = ParseBcs(b, "x", &ids);
  // The id list keeps both entries in file order, though the map holds one string for them.
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 7}));
  EXPECT_EQ(std::string(m[7].begin(), m[7].end()), "tw");
}

TEST(OverlayGen, BankDirectoryRefusesAsARead) {
  Tree t;
  // A folder whose name fits the bank pattern is listed as a language, and the refusal then comes
  // from trying to read it.
  fs::create_directories(t.paths.game / "data/frontend/str_de.bcs");
  EXPECT_EQ(t.Generate(), "cannot read " + (t.paths.game / "data/frontend/str_de.bcs").string());
}

TEST(OverlayGen, StampReadings) {
  // The stamp is read as a number, so leading blanks, a leading zero and a closing newline do no
  // harm. Empty text, text that starts with a letter and another number all mean out of date.
  struct Case {
    std::string stamp;
    bool current;
  } cases[] = {{"3", true},  {"3\n", true}, {"03", true}, {" 3", true},
               {"4", false}, {"", false},   {"x3", false}};
  Tree t;
  ASSERT_EQ(t.Generate(), "");
  // The outputs are complete here, but the generator itself leaves no stamp.
  EXPECT_FALSE(OutputsCurrent(t.paths));
  for (const Case& c : cases) {
    WriteFileBytes(StampPath(t.paths), std::vector<uint8_t>(c.stamp.begin(), c.stamp.end()));
    EXPECT_EQ(OutputsCurrent(t.paths), c.current) << "[" << c.stamp << "]";
  }
  WriteFileBytes(StampPath(t.paths), {'3'});
  // A fitting stamp is not enough: one missing output makes the overlay out of date.
  fs::remove(t.Out("glyph_swap.bin"));
  EXPECT_FALSE(OutputsCurrent(t.paths));
}

// In a child with TG_ROOT at a synthetic install: asks the driver what the parent expects.
TEST(OverlayGenChild, Driver) {
  // Without this variable the test skips itself, so a plain run of the whole suite does not touch
  // the driver.
  const char* mode = std::getenv("TG_TEST_OVERLAY_MODE");
  if (mode == nullptr) GTEST_SKIP() << "runs as a child of OverlayGen.Driver*";
  // Has to be set whenever the mode is, as a std::string cannot be built from a null pointer.
  // Install::Child sets both.
  const std::string expect = std::getenv("TG_TEST_OVERLAY_EXPECT");
  if (std::string(mode) == "wanted") {
    EXPECT_EQ(WantedAtBoot(), expect == "1");
  } else {
    std::string error;
    const bool ok = Generate({}, error);
    // Success and failure are folded into one string, so the parent can ask for either through a
    // single variable.
    EXPECT_EQ(ok ? std::string("ok") : error, expect);
  }
}

namespace {
// A synthetic install root for the driver tests. Files stay between calls of Child, so a test can
// generate in one child and ask about the result in the next.
struct Install {
  TempDir root;
  Install(bool chips = true) {
    gamefx::WriteGameFiles(root / "assets/game", root / "tools/release/kbm_chips");
    if (!chips) fs::remove_all(root / "tools/release/kbm_chips");
  }
  // Runs the driver test in a child process and returns whether it passed; on failure the child's
  // output is added to this test's report. Both containers are taken by value because they are
  // filled in here.
  bool Child(const std::string& mode, const std::string& expect,
             std::map<std::string, std::string> env = {}, std::vector<std::string> unset = {}) {
    env["TG_ROOT"] = root.path().string();
    env["TG_TEST_OVERLAY_MODE"] = mode;
    env["TG_TEST_OVERLAY_EXPECT"] = expect;
    // Switches that the test does not name are removed, so that values in the caller's own
    // environment cannot change the answer.
    for (const char* v : {"TG_NO_OVERLAY_GEN", "TG_NO_PATCHED_ASSETS", "TG_NO_NATIVE_KBM"})
      if (!env.count(v)) unset.push_back(v);
    std::string out;
    const bool ok = RunSelfTestsWith("OverlayGenChild.Driver", env, &out, unset);
    if (!ok) ADD_FAILURE() << out;
    return ok;
  }
};
}  // namespace

TEST(OverlayGen, DriverSwitches) {
  // For TG_NO_OVERLAY_GEN, "0" and an empty value mean not set. The other two count as soon as
  // they exist, as the rows with an empty value and with "0" show.
  struct Case {
    std::map<std::string, std::string> env;
    const char* wanted;
  } cases[] = {{{}, "1"},
               {{{"TG_NO_OVERLAY_GEN", "0"}}, "1"},
               {{{"TG_NO_OVERLAY_GEN", ""}}, "1"},
               {{{"TG_NO_OVERLAY_GEN", "1"}}, "0"},
               {{{"TG_NO_PATCHED_ASSETS", ""}}, "0"},
               {{{"TG_NO_NATIVE_KBM", "0"}}, "0"}};
  // One install serves all rows, since asking whether generation is wanted leaves it unstamped.
  Install install;
  for (const Case& c : cases) EXPECT_TRUE(install.Child("wanted", c.wanted, c.env));
}

TEST(OverlayGen, DriverGeneratesStampsAndFindsItCurrent) {
  Install install;
  ASSERT_TRUE(install.Child("generate", "ok"));
  EXPECT_EQ(Text(install.root / "assets/game_kbm/.tg_overlay_version"), "3");
  EXPECT_TRUE(install.Child("wanted", "0"));
  fs::remove(install.root / "assets/game_kbm/glyph_swap.bin");
  // The stamp still says 3, so it is the missing file that makes generation wanted again.
  EXPECT_TRUE(install.Child("wanted", "1"));
}

TEST(OverlayGen, DriverWithoutChipsOrBank) {
  Install noChips(false);
  // With an input missing, start-up does not ask for generation, while a direct call still gives
  // the reason. The same holds for the missing bank below.
  EXPECT_TRUE(noChips.Child("wanted", "0"));
  EXPECT_TRUE(noChips.Child("generate",
                            "kbm_chips not found beside the executable or in tools/release — "
                            "keyboard prompt icons cannot be generated"));
  Install noBank;
  const fs::path bank = noBank.root / "assets/game/data/frontend/fecmn.tex";
  fs::remove(bank);
  EXPECT_TRUE(noBank.Child("wanted", "0"));
  EXPECT_TRUE(noBank.Child("generate", "cannot read " + bank.string()));
}

TEST(OverlayGen, ToolModeReportsAndRefuses) {
  Install install;
  ProcessOptions options;
  options.env["TG_ROOT"] = install.root.path().string();
  ProcessResult r = RunProcess({RuntimeExe(), "--gen-overlays"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The two streams are joined because the test does not fix which of them carries the messages.
  const std::string all = r.out + r.err;
  for (const char* line :
       {"[overlay] PREPARING KEY PROMPTS - 1 OF 4\n", "[overlay] PREPARING KEY PROMPTS - STRINGS\n",
        "[overlay] PREPARING KEY PROMPTS - CAMERA BAR\n"})
    EXPECT_NE(all.find(line), std::string::npos) << line << all;
  const fs::path stamp = install.root / "assets/game_kbm/.tg_overlay_version";
  EXPECT_EQ(Text(stamp), "3");

  // One extra byte at the end means that the archive no longer repacks to itself. The stamp of the
  // successful run above is still there, and the failed run has to remove it.
  std::ofstream(install.root / "assets/game/data/frontend/ingame.big", std::ios::app) << 'x';
  r = RunProcess({RuntimeExe(), "--gen-overlays"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE((r.out + r.err)
                .find("[overlay] FAILED: ingame.big GATE FAILED: identity repack is not "
                      "byte-identical — refusing to patch the camera layout\n"),
            std::string::npos)
      << r.out + r.err;
  EXPECT_FALSE(fs::exists(stamp));
}

TEST(OverlayGen, AGrownLanguageBankIsNotWritten) {
  gamefx::GameSpec spec;
  Tree t(spec);
  // A French bank whose two ids share one long string: rebuilt, it outgrows the shipped one.
  WriteFileBytes(t.paths.game / "data/frontend/str_fr.bcs",
                 gamefx::BcsBytes({{4049, "LS "}, {4051, std::string(3000, 'F')}, {4052, "", 1}}));
  // Unlike English, a bank in another language that would grow is left out and generation still
  // succeeds.
  ASSERT_EQ(t.Generate(), "");
  EXPECT_TRUE(fs::exists(t.Out("data/frontend/str_en.bcs")));
  EXPECT_FALSE(fs::exists(t.Out("data/frontend/str_fr.bcs")));
}
