// The virtual file system over real folder trees: translation, the overlay order and its
// switches, the case-insensitive fallback, and what the resolve cache keeps.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/fs/vfs_internal.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
using namespace std::string_literals;

// A game folder with its three overlay trees beside it.
class VfsTree : public testing::Test {
 protected:
  // The tests below reach this one folder as both game: and d:, so setting the root is the only
  // mount they need.
  void SetUp() override {
    game_ = (dir_ / "game").string();
    fs::create_directories(game_);
    VfsSetGameRoot(game_);
  }
  // The device table is shared by the whole process, so both names are unmounted here. Otherwise a
  // later test would still resolve them into this test's temporary folder.
  void TearDown() override {
    VfsUnmountDevice("game");
    VfsUnmountDevice("d");
  }
  // `tree` is a suffix glued to the game folder's path: "" writes into the game folder itself, and
  // "_mods" writes into game_mods beside it.
  void Put(const std::string& tree, const std::string& rel, const std::string& text) {
    WriteWholeFile(game_ + tree + "/" + rel, text);
  }
  // Returns the text of whichever file resolution picked. The tests write a tree's own name into
  // its files, so the text tells which tree won.
  std::string Served(const std::string& guest) { return ReadWholeFile(VfsResolveExisting(guest)); }

  TempDir dir_;
  std::string game_;
};

struct TranslateCase {
  std::string guest;
  std::string expected;  // relative to the game folder; "-" for a refusal
};

// No files are created here, so the paths are judged by their text alone. The device name matches
// in either case, but the rest of the path keeps its spelling. Literals with an embedded NUL need
// the s suffix, because a plain literal would end at the NUL and never test it.
TEST_F(VfsTree, TranslationKeepsCaseRefusesEscapesAndNulBytes) {
  const std::vector<TranslateCase> cases = {
      {"game:", ""},
      {"game:\\", ""},
      {"game:/", ""},
      {"GAME:\\Data\\X.BIG", "/Data/X.BIG"},
      {"d:\\a\\.\\b", "/a/./b"},
      {"game:\\a\\\\b", "/a//b"},
      {"\\Device\\game:\\x", "/x"},
      {"game:\\a\\..\\..\\b", "-"},
      {"game:\\..", "-"},
      {"game:\\..\0more"s, "-"},
      {"game:\\x\0\\..\\y"s, "-"},
      {"game:\\x\0"s, "-"},
      {"nodevice", "-"},
      {"nowhere:\\x", "-"},
  };
  for (const auto& c : cases) {
    std::string got = VfsTranslate(c.guest);
    // A refusal comes back as an empty string, while "game:" comes back as the game folder. The
    // "-" marker keeps those two expectations apart, since both would otherwise be written "".
    EXPECT_EQ(got, c.expected == "-" ? "" : game_ + c.expected) << c.guest;
    // A refused path must be refused by the full resolution too, not only by the translation step.
    if (c.expected == "-") EXPECT_EQ(VfsResolveExisting(c.guest), "") << c.guest;
  }
}

TEST_F(VfsTree, ModsBeatPatchedBeatShippedAndDirectoriesShadowOnlyOutsideMods) {
  Put("", "data/probe.txt", "SHIPPED");
  Put("_patched", "data/probe.txt", "PATCHED");
  Put("_mods", "data/probe.txt", "MODS");
  Put("_patched", "data/patched_only.txt", "PATCHED");
  Put("", "data/patched_only.txt", "SHIPPED");
  Put("", "data/mods_dir.txt", "SHIPPED");
  // A directory where a file is wanted is passed over in the mods tree, so the shipped file is
  // served. The same arrangement in the patched tree hides the shipped file.
  fs::create_directories(game_ + "_mods/data/mods_dir.txt");
  Put("", "data/patched_dir.txt", "SHIPPED");
  fs::create_directories(game_ + "_patched/data/patched_dir.txt");
  // Both overlay files below differ from the request only in case. The mods tree is searched
  // without regard to case, so it wins. The patched tree needs the exact spelling, so its file is
  // missed and the shipped one is served.
  Put("_mods", "data/Mods_Case.TXT", "MODS");
  Put("", "data/mods_case.txt", "SHIPPED");
  Put("_patched", "data/Patched_Case.TXT", "PATCHED");
  Put("", "data/patched_case.txt", "SHIPPED");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Served("game:\\data\\probe.txt"), "MODS");
  EXPECT_EQ(Served("d:\\data\\probe.txt"), "MODS");
  EXPECT_EQ(Served("game:\\data\\patched_only.txt"), "PATCHED");
  EXPECT_EQ(Served("game:\\data\\mods_dir.txt"), "SHIPPED");
  EXPECT_TRUE(fs::is_directory(VfsResolveExisting("game:\\data\\patched_dir.txt")));
  EXPECT_EQ(Served("game:\\data\\mods_case.txt"), "MODS");
  EXPECT_EQ(Served("game:\\data\\patched_case.txt"), "SHIPPED");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err, "[kernel] VFS: 'game:\\data\\probe.txt' served from the MODS overlay -> " +
                           game_ + "_mods/data/probe.txt (TG_NO_MODS=1 turns mods off)"))
      << err;
  EXPECT_TRUE(Has(err, "served from the PATCHED overlay -> " + game_ +
                           "_patched/data/patched_only.txt (TG_NO_PATCHED_ASSETS=1 restores"));
}

TEST_F(VfsTree, CaseInsensitiveMatchIsItsOwnCacheEntryAndPrintsOnce) {
  Put("", "data/x.big", "lower");
  testing::internal::CaptureStderr();
  // The first look finds data/x.big by the fallback and prints a line. The second is answered from
  // the cache and prints nothing more. The exact spelling is a separate entry that needs no
  // fallback, so it has no line of its own.
  EXPECT_EQ(Served("GAME:\\Data\\X.BIG"), "lower");
  EXPECT_EQ(Served("GAME:\\Data\\X.BIG"), "lower");
  EXPECT_EQ(Served("game:\\data\\x.big"), "lower");
  std::string err = testing::internal::GetCapturedStderr();
  std::string line =
      "[kernel] VFS: 'GAME:\\Data\\X.BIG' matched case-insensitively -> " + game_ + "/data/x.big\n";
  EXPECT_TRUE(Has(err, line)) << err;
  // The first and last occurrence being at the same position proves the line was printed once.
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_FALSE(Has(err, "'game:\\data\\x.big' matched"));
}

TEST_F(VfsTree, AMissIsCachedUntilForgottenOrAnyMount) {
  const std::string guest = "game:\\late.bin";
  EXPECT_EQ(VfsResolveExisting(guest), "");
  Put("", "late.bin", "x");
  // The file exists by now, but the remembered miss still answers. Code that creates a file must
  // therefore call VfsForget with the guest path before looking again.
  EXPECT_EQ(VfsResolveExisting(guest), "");
  VfsForget(guest);
  EXPECT_EQ(VfsResolveExisting(guest), game_ + "/late.bin");
  const std::string other = "game:\\later.bin";
  EXPECT_EQ(VfsResolveExisting(other), "");
  Put("", "later.bin", "x");
  // The device mounted here has nothing to do with game:, yet the miss remembered for later.bin
  // goes, because a mount drops remembered answers for other devices as well.
  VfsMountDevice("vfs_test_save", dir_.path().string());
  EXPECT_EQ(VfsResolveExisting(other), game_ + "/later.bin");
  VfsUnmountDevice("vfs_test_save");
  EXPECT_EQ(VfsTranslate("vfs_test_save:\\x"), "");
}

// A file created and forgotten while a miss for it was being computed: the late miss is
// handed back but not stored, so the next look finds the file.
std::string g_lateGame;
TEST_F(VfsTree, AMissComputedBeforeACreateAndForgetIsNotCached) {
  const std::string guest = "game:\\raced.bin";
  // The hook below captures nothing, so the game folder reaches it through this global.
  g_lateGame = game_;
  // The hook runs after the miss has been worked out and before it is stored. Creating the file
  // and forgetting the path inside it reproduces the race on one thread, with no dependence on
  // timing.
  VfsSetBeforeRememberForTest([](const std::string& path) {
    // The hook removes itself first, so the later resolution runs without it.
    VfsSetBeforeRememberForTest(nullptr);
    WriteWholeFile(g_lateGame + "/raced.bin", "x");
    VfsForget(path);
  });
  EXPECT_EQ(VfsResolveExisting(guest), "");
  // Clears the hook even if the resolution never reached it, so it cannot leak into another test.
  VfsSetBeforeRememberForTest(nullptr);
  EXPECT_EQ(VfsResolveExisting(guest), game_ + "/raced.bin");
}

// The check goes by path, as none of these trees is created. Sharing the game folder's prefix is
// not enough: game_other is refused.
TEST_F(VfsTree, OverlayPathsAreTheThreeTreesOnly) {
  EXPECT_TRUE(VfsIsOverlayPath(game_ + "_mods/a"));
  EXPECT_TRUE(VfsIsOverlayPath(game_ + "_kbm/a"));
  EXPECT_TRUE(VfsIsOverlayPath(game_ + "_patched/a"));
  EXPECT_FALSE(VfsIsOverlayPath(game_ + "/a"));
  EXPECT_FALSE(VfsIsOverlayPath(game_ + "_other/a"));
}

// The switches are read once per process: each case runs in a child of its own.
TEST_F(VfsTree, SwitchChild) {
  // The parent test sets this variable. In an ordinary run it is missing, and the test skips
  // itself instead of failing.
  const char* expected = std::getenv("TG_VFS_TEST_EXPECT");
  if (expected == nullptr) GTEST_SKIP() << "run by VfsSwitches.EachSwitchPicksItsTree";
  Put("", "data/probe.txt", "SHIPPED");
  Put("_mods", "data/probe.txt", "MODS");
  Put("_kbm", "data/probe.txt", "KBM");
  // The generator's stamp: without it the tree is a generation that did not finish.
  if (std::getenv("TG_VFS_TEST_UNSTAMPED") == nullptr) Put("_kbm", ".tg_overlay_version", "3");
  Put("_patched", "data/probe.txt", "PATCHED");
  EXPECT_EQ(Served("game:\\data\\probe.txt"), expected);
}

// Each case removes the winner of an earlier one, which walks the order mods, kbm, patched,
// shipped. A switch counts as on when it is merely set: "0" and the empty string turn a tree off
// just as "1" does.
TEST(VfsSwitches, EachSwitchPicksItsTree) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{}, "MODS"},
      {{{"TG_NO_MODS", "0"}}, "KBM"},
      {{{"TG_NO_MODS", "0"}, {"TG_VFS_TEST_UNSTAMPED", "1"}}, "PATCHED"},
      {{{"TG_NO_MODS", ""}, {"TG_NO_KB_PROMPTS", ""}}, "PATCHED"},
      {{{"TG_NO_MODS", "1"}, {"TG_NO_NATIVE_KBM", "0"}}, "PATCHED"},
      {{{"TG_NO_MODS", "1"}, {"TG_NO_PATCHED_ASSETS", "1"}}, "SHIPPED"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // The expected text travels in the environment, and its presence is also what stops the child
    // from skipping.
    env["TG_VFS_TEST_EXPECT"] = c.expected;
    std::string output;
    EXPECT_TRUE(RunSelfTestsWith("VfsTree.SwitchChild", env, &output)) << c.expected << output;
  }
}
}  // namespace
