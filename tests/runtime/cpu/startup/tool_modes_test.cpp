/*
 * Runs the runtime as a separate process in its --shader-cache-status and --diag modes and checks
 * the exit code and the printed text. Each test builds temporary directories, hands them over as
 * an argument or through TG_ROOT, and searches the captured output for expected fragments. The
 * cache tests change files on disk and run the tool again, so each verdict has to come from the
 * files as they are at that moment. The diag tests check the order of the report on standard error
 * and then the copy left in the log file.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/host/host.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {
TEST(ShaderCacheStatus, CountsModulesAndReadsTheStamp) {
  TempDir cacheDir;
  const fs::path& cache = cacheDir.path();
  // Gives two vertex and two pixel modules: 0004.spv has no prefix and still counts as pixel,
  // while vs_0005.txt is not counted because of its extension.
  for (const char* f : {"vs_0001.spv", "vs_0002.spv", "ps_0003.spv", "0004.spv", "vs_0005.txt"})
    std::ofstream(cache / f) << "x";
  // Only the first line is the stamp; the expected text below has its newline straight after
  // "glslang".
  std::ofstream(cache / "shader_recipe.txt") << "recipe-7 glslang\nsecond line\n";
  ProcessResult r = RunProcess({RuntimeExe(), "--shader-cache-status", cache.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("cache            " + cache.string() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("modules          2 vertex, 2 pixel\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stamped recipe   recipe-7 glslang\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("this build makes "), std::string::npos);
  EXPECT_NE(r.out.find("first-run pass   "), std::string::npos);
  EXPECT_NE(r.err.find("[paths] "), std::string::npos) << "the path report comes first";

  fs::remove(cache / "shader_recipe.txt");
  r = RunProcess({RuntimeExe(), "--shader-cache-status", cache.string()});
  EXPECT_NE(r.out.find("stamped recipe   (none — built before 2026-10-03, or a developer cache)\n"),
            std::string::npos)
      << r.out;
}

// A module zeroed in place (same length) makes the cache owed; once the pair is whole again
// the cache is current.
TEST(ShaderCacheStatus, APairThatFailsItsCheckIsOwed) {
  TempDir root, cacheDir;
  const fs::path& cache = cacheDir.path();
  // A five-word SPIR-V header (magic number, version 1.0, generator 0, id bound 8, schema 0) and
  // one more word, 24 bytes in all.
  const uint32_t words[6] = {0x07230203u, 0x00010000u, 0, 8, 0, 42};
  const std::string spv(reinterpret_cast<const char*>(words), sizeof words);
  // Written once, with the digest of the intact module. The later runs replace only the .spv, so
  // the pair breaks and becomes whole again through the module alone.
  std::ofstream(cache / "ps_0000000000000003.meta.json") << MetaWithDigest("{}", spv);
  ProcessOptions o;
  o.env["TG_ROOT"] = root.path().string();  // no recipes file: the vertex half is not asked
  // The temporary stream is destroyed at the end of its statement, so the module is completely
  // written before the tool starts to read it.
  auto status = [&](const std::string& module) {
    std::ofstream(cache / "ps_0000000000000003.spv", std::ios::binary) << module;
    return RunProcess({RuntimeExe(), "--shader-cache-status", cache.string()}, o);
  };
  ProcessResult r = status(spv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("first-run pass   not owed"), std::string::npos) << r.out << r.err;
  // Being owed is a finding and not a failure, so the exit code stays 0 here too.
  r = status(std::string(spv.size(), '\0'));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("first-run pass   OWED"), std::string::npos) << r.out << r.err;
  r = status(spv);
  EXPECT_NE(r.out.find("first-run pass   not owed"), std::string::npos) << r.out << r.err;
}

TEST(Diag, PrintsEveryLineAndExitsWithTheRendererVerdict) {
  TempDir rootDir;
  const fs::path& root = rootDir.path();
  ProcessOptions opts;
  // TG_VKDRAW is set but empty and prints as "TG_VKDRAW=", while the removed SteamDeck and DISPLAY
  // print as "(unset)"; the report has to keep the two states apart.
  opts.env = {{"TG_ROOT", root.string()}, {"SDL_VIDEODRIVER", "dummy"}, {"TG_VKDRAW", ""}};
  opts.unset = {"TG_NO_LOG_FILE", "DISPLAY", "SteamDeck"};
  ProcessResult r = RunProcess({RuntimeExe(), "--diag"}, opts);
  EXPECT_EQ(r.exitCode, 1) << "this build has no renderer\n" << r.err;
  const std::string& e = r.err;
  const std::string inOrder[] = {
      "[diag] tg_runtime --diag (built ",
      "[diag] os: Linux ",
      "[diag] env: SteamDeck=(unset)\n",
      "[diag] env: SteamOS=",
      "[diag] env: GAMESCOPE_WAYLAND_DISPLAY=",
      "[diag] env: XDG_CURRENT_DESKTOP=",
      "[diag] env: XDG_SESSION_DESKTOP=",
      "[diag] env: XDG_SESSION_TYPE=",
      "[diag] env: WAYLAND_DISPLAY=",
      "[diag] env: DISPLAY=(unset)\n",
      "[diag] env: SDL_VIDEODRIVER=dummy\n",
      "[diag] env: APPIMAGE=",
      "[diag] env: STEAM_COMPAT_DATA_PATH=",
      "[diag] env: TG_ROOT=" + root.string() + "\n",
      "[diag] env: TG_VKDRAW=\n",
      "[diag] env: TG_LAUNCHER=",
      "[paths] ",
      "[diag] saved games: ",
      "[diag] first-run state: ",
      "[diag] shader cache: ",
      "[diag] settings (",
      "[diag] done — paste everything above into the issue\n",
  };
  // Each search starts from the previous hit, so a line printed too early counts as missing even
  // though it is in the text.
  size_t at = 0;
  for (const std::string& line : inOrder) {
    size_t found = e.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << e;
    at = found;
  }
  EXPECT_NE(e.find(" .spv modules at "), std::string::npos);
  EXPECT_NE(e.find(", internal res "), std::string::npos);
  // The expected line comes from the machine running the test. Where the file does not exist the
  // loop body never runs and nothing is compared.
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      EXPECT_NE(e.find("[diag] os-release: " + line + "\n"), std::string::npos);
    }
  }
}

// Once the log file runs, --diag leaves its lines in "tg_diag.txt" under the root.
TEST(Diag, WritesTheLogFile) {
  TempDir rootDir;
  const fs::path& root = rootDir.path();
  ProcessOptions opts;
  opts.env = {{"TG_ROOT", root.string()}};
  opts.unset = {"TG_NO_LOG_FILE"};
  ProcessResult r = RunProcess({RuntimeExe(), "--diag"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  std::ifstream in(root / "tg_diag.txt");
  ASSERT_TRUE(in) << "no tg_diag.txt under " << root;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line from near the start and the closing line: a log that stopped part of the way through
  // the report would lack the second.
  EXPECT_NE(text.find("[diag] os: "), std::string::npos);
  EXPECT_NE(text.find("[diag] done — paste everything above into the issue"), std::string::npos);
}
}  // namespace
