// Finding the compiler library, one compiler per thread, the argument table and the
// compiler's verdicts, through a probe program copied into temporary trees.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// Bit flags, so a test can ask for several places at once. The values rise in search order, and 0
// asks for no library at all.
enum Place { kLib = 1, kExe = 2, kFrameworks = 4 };

// <tmp>/app/bin/dxc_probe with the fake library at the places asked for.
struct Tree {
  TempDir dir;
  fs::path bin() const { return dir / "app" / "bin"; }
  // The fake library writes here what happens to it, one line per event. Tests count the lines
  // that start with load, create or args.
  fs::path record() const { return dir / "record.txt"; }
  fs::path At(Place p) const {
    if (p == kLib) return bin() / "lib" / "libdxcompiler.so";
    if (p == kExe) return bin() / "libdxcompiler.so";
    return dir / "app" / "Frameworks" / "libdxcompiler.so";
  }
  explicit Tree(int places, const char* lib = TG_FAKE_DXC_LIB) {
    fs::create_directories(bin());
    // A hard link runs as its own path, so the probe's directory is this tree's.
    std::error_code ec;
    fs::create_hard_link(TG_DXC_PROBE_EXE, bin() / "dxc_probe", ec);
    // A hard link cannot cross file systems, so a copy stands in when the temporary directory is
    // on another one.
    if (ec) fs::copy_file(TG_DXC_PROBE_EXE, bin() / "dxc_probe");
    for (Place p : {kLib, kExe, kFrameworks})
      if (places & p) {
        fs::create_directories(At(p).parent_path());
        // Each place gets its own copy, so the path the probe reports tells which one was loaded.
        fs::copy_file(lib, At(p));
      }
  }
  // Runs the probe with a controlled environment: the four variables are removed, so settings of
  // the calling shell cannot change a result, and only what the test passes in is put back.
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) const {
    ProcessOptions o;
    o.unset = {"TG_DXC_LIB", "TG_DXC_DEFINES", "TG_NO_CLIP_SHADERS", "TG_FAKE_DXC_MODE"};
    o.env = env;
    // Set after the map is assigned, since the assignment would wipe it out.
    o.env["TG_FAKE_DXC_RECORD"] = record().string();
    // A variable the test sets must leave the unset list, or it would be both set and removed.
    for (const auto& [k, v] : env) std::erase(o.unset, k);
    std::vector<std::string> argv = {(bin() / "dxc_probe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, o);
  }
  // Returns the recorded lines that begin with the prefix, in file order. If the record file was
  // never created the result is empty, not an error.
  std::vector<std::string> Recorded(const std::string& prefix) const {
    std::ifstream in(record());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
};

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Carries the "err " the probe prints before the message, so it compares equal to a whole output
// line.
const std::string kNoLibrary =
    "err no dxcompiler library found (tried TG_DXC_LIB, <exe>/lib, <exe>, <exe>/../Frameworks)";
}  // namespace

// TG_DXC_LIB comes before the three places in the tree. A path that does not exist or a library
// without the entry point makes the search go on to the next place.
TEST(DxcLoad, SearchTakesTheFirstPlaceThatHasTheEntryPoint) {
  struct Case {
    int places;
    std::string dxcLib;  // "" unset; "missing", "noentry", "fake" outside the tree
    int expected;        // the place loaded, 0 for the TG_DXC_LIB library
  } cases[] = {
      {kLib | kExe | kFrameworks, "", kLib}, {kExe | kFrameworks, "", kExe},
      {kFrameworks, "", kFrameworks},        {kExe, "missing", kExe},
      {kFrameworks, "noentry", kFrameworks}, {kLib, "fake", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dxcLib + " places " + std::to_string(c.places));
    Tree t(c.places);
    std::map<std::string, std::string> env;
    if (c.dxcLib == "missing") env["TG_DXC_LIB"] = (t.dir / "nothing.so").string();
    if (c.dxcLib == "noentry") env["TG_DXC_LIB"] = TG_FAKE_DXC_NOENTRY_LIB;
    if (c.dxcLib == "fake") env["TG_DXC_LIB"] = TG_FAKE_DXC_LIB;
    const ProcessResult r = t.Run({"ps", "0", "1", "1"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Expected 0 is no Place and must not reach At(), which would answer with the Frameworks path.
    const std::string loaded =
        c.expected ? t.At(static_cast<Place>(c.expected)).string() : TG_FAKE_DXC_LIB;
    EXPECT_TRUE(Has(r.err, "[shxlate] dxcompiler: " + loaded + "\n")) << r.err;
    // One line in total: places that were tried and failed leave no message of their own.
    EXPECT_EQ(Lines(r.err, "[shxlate]").size(), 1u);
    EXPECT_EQ(Lines(r.out, "ok ").size(), 1u) << r.out;
    EXPECT_EQ(t.Recorded("create").size(), 1u);
  }
}

TEST(DxcLoad, NoLibraryFailsEveryCompileAndSearchesOnce) {
  Tree t(0);
  // A library without the entry point loads once however often the compile fails.
  const ProcessResult r = t.Run({"vs", "0", "1", "3"}, {{"TG_DXC_LIB", TG_FAKE_DXC_NOENTRY_LIB}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The failed search is remembered: all three compiles report the same error, while the record
  // shows a single load.
  EXPECT_EQ(Lines(r.out, "err "), std::vector<std::string>(3, kNoLibrary));
  EXPECT_EQ(t.Recorded("load ").size(), 1u);
  EXPECT_FALSE(Has(r.err, "[shxlate]"));
  EXPECT_TRUE(Has(r.out, "recipe clip=1 vid=c cc=none\nint64 0\n")) << r.out;
}

// Eight threads with three compiles each make 24 compiles but only 8 creates, so a thread keeps
// its compiler from one compile to the next.
TEST(DxcLoad, OneCompilerPerThreadAndAFailedCreateIsRetried) {
  Tree t(kLib);
  ProcessResult r = t.Run({"ps", "0", "8", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out, "ok ").size(), 24u);
  EXPECT_EQ(t.Recorded("create").size(), 8u);
  EXPECT_EQ(t.Recorded("args").size(), 24u);

  // A new tree brings its own record file, so the counts start from zero.
  Tree f(kLib);
  r = f.Run({"ps", "0", "1", "3"}, {{"TG_FAKE_DXC_MODE", "nocreate"}});
  EXPECT_EQ(Lines(r.out, "err "), std::vector<std::string>(3, "err DxcCreateInstance failed"));
  // Unlike a failed search, a failed create is not remembered: three compiles on one thread ask
  // three times.
  EXPECT_EQ(f.Recorded("create").size(), 3u);
}

// The tag is the low 16 bits of the identity in decimal: 1234DEF0 keeps DEF0, which is 57072, and
// 10000 becomes 0. The clip define goes to vertex shaders only, and the value "0" leaves it on.
// TG_DXC_DEFINES is split at white space, so blanks alone add no argument.
TEST(DxcLoad, ArgumentTable) {
  const std::string base =
      "-HV 2021 -all-resources-bound -spirv -fvk-use-dx-layout -Qstrip_debug -D XE_SHADER_TAG=";
  const std::string clip = " -D XE_USER_CLIP_PLANES=1";
  struct Case {
    const char* stage;
    const char* id;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"vs", "1234DEF0", {}, "args -T vs_6_0 " + base + "57072" + clip},
      {"ps", "1234DEF0", {}, "args -T ps_6_0 " + base + "57072"},
      {"vs", "0", {{"TG_NO_CLIP_SHADERS", "0"}}, "args -T vs_6_0 " + base + "0" + clip},
      {"vs", "0", {{"TG_NO_CLIP_SHADERS", "1"}}, "args -T vs_6_0 " + base + "0"},
      {"ps", "FFFF", {{"TG_DXC_DEFINES", " \t\n\v\f\r "}}, "args -T ps_6_0 " + base + "65535"},
      {"ps",
       "10000",
       {{"TG_DXC_DEFINES", "-DFOO -DBAR=2"}},
       "args -T ps_6_0 " + base + "0 -DFOO -DBAR=2"},
      {"ps",
       "1",
       {{"TG_DXC_DEFINES", "\t-D  XE_ALPHA_TO_MASK=1 "}},
       "args -T ps_6_0 " + base + "1 -D XE_ALPHA_TO_MASK=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Tree t(kExe);
    const ProcessResult r = t.Run({c.stage, c.id, "1", "1"}, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(t.Recorded("args"), std::vector<std::string>{c.expected});
  }
}

TEST(DxcLoad, VerdictsBecomeTheResultOrTheErrorText) {
  std::string cut = "err dxc rejected the HLSL: ";
  // The expected message ends after exactly 500 letters, the last being 'f' since 499 % 26 is 5.
  // The comparison covers the whole line, so a longer text would fail.
  for (int i = 0; i < 500; ++i) cut.push_back(static_cast<char>('a' + i % 26));
  // Must stay identical to the probe's built-in source: its 39 characters plus 20 make the
  // expected line "ok 59".
  const std::string source = "float4 main() : SV_Target { return 1; }";
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"spirv", "ok " + std::to_string(20 + source.size())},
      {"reject", cut},
      {"noobject", "err dxc produced no object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Tree t(kLib);
    const ProcessResult r = t.Run({"ps", "0", "1", "1"}, {{"TG_FAKE_DXC_MODE", c.mode}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first three characters select the "ok " or the "err" lines. A verdict of the wrong kind
    // leaves the list empty and fails the comparison.
    EXPECT_EQ(Lines(r.out, c.expected.substr(0, 3)), std::vector<std::string>{c.expected});
  }
}

TEST(DxcLoad, RecipeNamesTheCompiler) {
  Tree fake(kLib);
  ProcessResult r = fake.Run({"ps", "0", "1", "1"});
  EXPECT_TRUE(Has(r.out, "recipe clip=1 vid=c cc=dxc\nint64 1\n")) << r.out;
  // Both libraries sit at the same place under the same file name, so the differing recipe and
  // int64 answer come from the library itself, not its path.
  Tree standin(kLib, TG_STANDIN_DXC_LIB);
  r = standin.Run({"ps", "0", "1", "1"}, {{"TG_NO_CLIP_SHADERS", "1"}});
  EXPECT_TRUE(Has(r.out, "recipe clip=0 vid=c cc=glslang12-lower2\nint64 0\n")) << r.out;
  EXPECT_EQ(Lines(r.out, "ok ").size(), 1u) << r.out;
}

// Runs the real program instead of the probe and without a temporary tree, so the library must be
// found in the lib directory of the build.
TEST(DxcLoad, TheProgramFindsTheStandinBesideIt) {
  TempDir cache;
  for (const char* clip : {"", "1"}) {
    ProcessOptions o;
    o.unset = {"TG_DXC_LIB"};
    // In the first round the variable has to be removed explicitly, because a value inherited from
    // the shell could turn the expected clip=1 into clip=0.
    if (*clip)
      o.env["TG_NO_CLIP_SHADERS"] = clip;
    else
      o.unset.push_back("TG_NO_CLIP_SHADERS");
    const ProcessResult r =
        RunProcess({RuntimeExe(), "--shader-cache-status", cache.path().string()}, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, std::string("this build makes clip=") + (*clip ? "0" : "1") +
                               " vid=c cc=glslang12-lower2\n"))
        << r.out;
    EXPECT_TRUE(Has(r.err, "[shxlate] dxcompiler: " TG_BUILD_DIR "/lib/libdxcompiler.so\n"))
        << r.err;
  }
}
