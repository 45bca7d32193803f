#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "runtime/host/paths_internal.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {
// A tree of five nested directories d1/d2/d3/d4/d5 below the scratch directory.
struct Tree {
  TempDir base;
  fs::path deep;
  Tree() {
    deep = base / "d1" / "d2" / "d3" / "d4" / "d5";
    fs::create_directories(deep);
  }
};

struct RootCase {
  const char* name;
  // Set-up over the tree; returns the inputs, with `keep` holding their strings.
  std::function<HostPaths::RootInputs(Tree&, std::vector<std::string>& keep)> setup;
  fs::path (*exeDir)(Tree&);
  fs::path (*root)(Tree&);
  const char* source;
  const char* note;  // a text the notes must contain, or "" for no notes at all
};

fs::path Deep(Tree& t) { return t.deep; }
fs::path Base(Tree& t) { return t.base.path(); }
fs::path D1(Tree& t) { return t.base / "d1"; }
fs::path D3(Tree& t) { return t.base / "d1" / "d2" / "d3"; }

const char* Keep(std::vector<std::string>& keep, std::string s) {
  keep.push_back(std::move(s));
  return keep.back().c_str();
}

TEST(HostPathsTest, RootResolutionTable) {
  const RootCase cases[] = {
      {"TG_ROOT wins over an assets tree",
       [](Tree& t, std::vector<std::string>& k) {
         fs::create_directory(t.deep / "assets");
         fs::create_directory(t.base / "elsewhere");
         return HostPaths::RootInputs{Keep(k, (t.base / "elsewhere").string())};
       },
       Deep, [](Tree& t) { return t.base / "elsewhere"; }, "TG_ROOT", ""},
      {"TG_ROOT through a link to a directory",
       [](Tree& t, std::vector<std::string>& k) {
         fs::create_directory_symlink(t.base / "d1", t.base / "link");
         return HostPaths::RootInputs{Keep(k, (t.base / "link").string())};
       },
       Deep, [](Tree& t) { return t.base / "link"; }, "TG_ROOT", ""},
      {"TG_ROOT naming a file is reported and the walk decides",
       [](Tree& t, std::vector<std::string>& k) {
         WriteWholeFile(t.base / "file", "x");
         fs::create_directory(D3(t) / "assets");
         return HostPaths::RootInputs{Keep(k, (t.base / "file").string())};
       },
       Deep, D3, "assets-walk", "is not a directory — ignoring it"},
      {"empty TG_ROOT is ignored silently",
       [](Tree&, std::vector<std::string>&) { return HostPaths::RootInputs{""}; }, Deep, Deep,
       "exe-dir", ""},
      {"AppImage beside a directory",
       [](Tree& t, std::vector<std::string>& k) {
         WriteWholeFile(t.base / "Game.AppImage", "elf");
         fs::create_directory(t.deep / "assets");
         return HostPaths::RootInputs{nullptr, Keep(k, (t.base / "Game.AppImage").string()),
                                      Keep(k, (t.base / "d1").string())};
       },
       Deep, Base, "appimage", ""},
      {"APPIMAGE missing under a matching APPDIR is reported",
       [](Tree& t, std::vector<std::string>& k) {
         return HostPaths::RootInputs{nullptr, Keep(k, (t.base / "gone.AppImage").string()),
                                      Keep(k, (t.base / "d1").string())};
       },
       Deep, Deep, "exe-dir", "is not a file beside a directory"},
      {"APPIMAGE without APPDIR says nothing",
       [](Tree& t, std::vector<std::string>& k) {
         fs::create_directory(D1(t) / "assets");
         return HostPaths::RootInputs{nullptr, Keep(k, (t.base / "gone.AppImage").string())};
       },
       Deep, D1, "assets-walk", ""},
      {"APPDIR that is not a prefix says nothing",
       [](Tree& t, std::vector<std::string>& k) {
         WriteWholeFile(t.base / "Game.AppImage", "elf");
         return HostPaths::RootInputs{nullptr, Keep(k, (t.base / "Game.AppImage").string()),
                                      "/nowhere/else"};
       },
       Deep, Deep, "exe-dir", ""},
      {"assets in the fourth ancestor is found",
       [](Tree& t, std::vector<std::string>&) {
         fs::create_directory(D1(t) / "assets");
         return HostPaths::RootInputs{};
       },
       Deep, D1, "assets-walk", ""},
      {"assets in the fifth ancestor is not",
       [](Tree& t, std::vector<std::string>&) {
         fs::create_directory(t.base / "assets");
         return HostPaths::RootInputs{};
       },
       Deep, Deep, "exe-dir", ""},
      {"an assets file does not stop the walk",
       [](Tree& t, std::vector<std::string>&) {
         WriteWholeFile(t.deep / "assets", "not a directory");
         fs::create_directory(D3(t) / "assets");
         return HostPaths::RootInputs{};
       },
       Deep, D3, "assets-walk", ""},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    std::vector<std::string> keep;
    keep.reserve(8);
    HostPaths::RootInputs in = c.setup(tree, keep);
    HostPaths::RootResult r = HostPaths::ResolveRoot(c.exeDir(tree), in);
    EXPECT_EQ(r.root, c.root(tree));
    EXPECT_STREQ(r.source, c.source);
    if (c.note[0] == '\0') {
      EXPECT_EQ(r.notes, "");
    } else {
      EXPECT_NE(r.notes.find(c.note), std::string::npos) << r.notes;
      // Reported once, as one line.
      EXPECT_EQ(std::count(r.notes.begin(), r.notes.end(), '\n'), 1) << r.notes;
    }
  }
}

TEST(HostPathsTest, WalkFromTheTopOfTheTreeStopsAtOnce) {
  std::error_code ec;
  if (fs::is_directory("/assets", ec)) GTEST_SKIP() << "this machine has an /assets directory";
  HostPaths::RootResult r = HostPaths::ResolveRoot("/", {});
  EXPECT_EQ(r.root, fs::path("/"));
  EXPECT_STREQ(r.source, "exe-dir");
}

TEST(HostPathsTest, SavedGamesBase) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string account;
    fs::path want;
  } cases[] = {
      {"/x/data", "/home/p", "/home/acct", "/x/data/Pale Harbor 2 Tollgate"},
      {"", "/home/p", "", "/home/p/.local/share/Pale Harbor 2 Tollgate"},
      {nullptr, "/home/p", "", "/home/p/.local/share/Pale Harbor 2 Tollgate"},
      // An empty HOME is treated like a missing one: the account's home, never the
      // current directory.
      {nullptr, "", "/home/acct", "/home/acct/.local/share/Pale Harbor 2 Tollgate"},
      {nullptr, nullptr, "/home/acct", "/home/acct/.local/share/Pale Harbor 2 Tollgate"},
      {nullptr, nullptr, "", "./.local/share/Pale Harbor 2 Tollgate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.string());
    EXPECT_EQ(HostPaths::SavedGamesFor(c.xdg, c.home, c.account), c.want);
  }
}

TEST(HostPathsTest, SavedGamesRereadsTheEnvironment) {
  const char* before = std::getenv("XDG_DATA_HOME");
  std::string saved = before != nullptr ? before : "";
  setenv("XDG_DATA_HOME", "/first", 1);
  EXPECT_EQ(HostPaths::SavedGames(), fs::path("/first/Pale Harbor 2 Tollgate"));
  setenv("XDG_DATA_HOME", "/second", 1);
  EXPECT_EQ(HostPaths::SavedGames(), fs::path("/second/Pale Harbor 2 Tollgate"));
  if (before != nullptr)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(HostPathsTest, VsRecipesPrefersTheShippedFile) {
  TempDir dir;
  fs::path shipped = dir / "bin", root = dir / "root";
  WriteWholeFile(root / "tools" / "release" / "vs_recipes.bin", "root copy");
  fs::create_directories(shipped);
  EXPECT_EQ(HostPaths::VsRecipesFor(shipped, root), root / "tools" / "release" / "vs_recipes.bin");
  WriteWholeFile(shipped / "vs_recipes.bin", "shipped copy");
  EXPECT_EQ(HostPaths::VsRecipesFor(shipped, root), shipped / "vs_recipes.bin");
}

TEST(HostPathsTest, DerivedPathsHangOffTheRoot) {
  const fs::path& root = HostPaths::Root();
  EXPECT_STRNE(HostPaths::RootSource(), "unresolved");
  EXPECT_EQ(HostPaths::Assets(), root / "assets");
  EXPECT_EQ(HostPaths::Package(), root / "assets" / "package");
  EXPECT_EQ(HostPaths::GameXex(), root / "assets" / "game" / "default.xex");
  EXPECT_EQ(HostPaths::SaveDir(), root / "assets" / "save");
  EXPECT_EQ(HostPaths::ShaderCache(), root / "assets" / "shader_spv");
  EXPECT_EQ(HostPaths::Config(), root / "config");
  EXPECT_EQ(HostPaths::Tools(), root / "tools");
  EXPECT_EQ(HostPaths::ShippedDir(), HostPaths::ExeDir());
}

// The real program, copied into a tree: the walk runs on its own executable's location.
TEST(HostPathsTest, CopiedProgramFindsAssetsFourLevelsUpButNotFive) {
  for (int levels : {4, 5}) {
    SCOPED_TRACE(levels);
    TempDir dir;
    fs::create_directory(dir / "assets");
    fs::path exeDir = dir.path();
    for (int i = 0; i < levels; ++i) exeDir /= "l" + std::to_string(i);
    fs::create_directories(exeDir);
    fs::copy_file(RuntimeExe(), exeDir / "tg_runtime");
    ProcessOptions opts;
    opts.unset = {"TG_ROOT", "APPIMAGE", "APPDIR"};
    ProcessResult r = RunProcess({(exeDir / "tg_runtime").string(), "--shader-cache-status"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string want = levels == 4 ? "[paths] root " + dir.path().string() +
                                         " (assets-walk), exe " + exeDir.string() + "\n"
                                   : "[paths] root " + exeDir.string() + " (exe-dir), exe " +
                                         exeDir.string() + "\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
}
}  // namespace
