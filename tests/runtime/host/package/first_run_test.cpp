// First-run checks over temporary install trees: what counts as the user's package, the
// status of each tree, the explanations, and the gate and first-run unpacking of the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/host/package/first_run_internal.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/stfs_writer.h"

namespace fs = std::filesystem;
using FirstRun::Places;

namespace {

// A console package of `titleId`, over 1 MiB, holding a default.xex and a data file.
void WritePackage(const fs::path& file, uint32_t titleId = 0x4D5307A2,
                  const std::string& magic = "CON ") {
  StfsWriter::Package pkg;
  pkg.magic = magic;
  pkg.titleId = titleId;
  // The second file alone exceeds 1 MiB, the size from which the search looks at a file. Together
  // they hold 1105000 bytes, the total that the unpacking test expects.
  pkg.items = StfsWriter::ItemsFromFiles({{"default.xex", StfsWriter::FillerBytes(5000, 1)},
                                          {"data/bank.bin", StfsWriter::FillerBytes(1100000, 2)}});
  fs::create_directories(file.parent_path());
  std::string error;
  // A failed ASSERT leaves this helper only; the calling test goes on, with the failure recorded.
  ASSERT_TRUE(StfsWriter::WriteFile(pkg, file, error)) << error;
}

// Paths of an install tree below a temporary directory. The constructor creates none of them, so a
// new Tree stands for an install with nothing in it, and each row adds what it needs.
struct Tree {
  TempDir tmp;
  Places places;
  Tree() {
    places.package = tmp / "assets/package";
    places.game = tmp / "assets/game";
    places.shaderCache = tmp / "assets/shader_spv";
    places.program = tmp / "tg_runtime";
  }
  std::string Xex() const { return (places.game / "default.xex").string(); }
  FirstRun::Status Check() const { return FirstRun::CheckAt(places, Xex(), places.shaderCache); }
  // Takes a plain int so that numbers outside the status values can be tried as well.
  std::string Explain(int status) const { return FirstRun::ExplainAt(places, status, Xex()); }
};

// Expected text when no usable package is found. It is written out here rather than taken from the
// runtime, so a change of wording there fails the tests until both agree.
std::string NoPackageText(const Places& p) {
  return "No Pale Harbor 2: Tollgate package found.\n\n  Put your own copy of the XBLA package "
         "into:\n      " +
         p.package.string() +
         "/\n\n  It is the file your Xbox 360 downloaded, normally at\n"
         "      Content/0000000000000000/4D5307A2/000D0000/<long hash, no extension>\n"
         "  and it is about 825 MB. Copy the whole 4D5307A2 folder in if that is\n"
         "  easier — this looks recursively.\n\n"
         "  This build ships no game data and cannot supply it.\n";
}

// Follows directly on NoPackageText when a file is large enough but begins with the wrong four
// bytes; `magic` is what the message quotes of them.
std::string LargeFileText(const std::string& magic, const fs::path& file) {
  return "\n  There IS a large file there, but it is not an Xbox 360 content\n  package — it "
         "begins \"" +
         magic + "\" where a package begins LIVE,\n  CON or PIRS:\n      " + file.string() + "\n";
}

// Both paths are expected in quotes, so the printed command can be pasted even if a directory name
// contains spaces.
std::string NotUnpackedText(const Places& p, const std::string& xex, const fs::path& package) {
  return "The package is there but has not been unpacked yet.\n\n  Missing: " + xex +
         "\n  Package: " + package.string() +
         "\n\n  Unpack it (825 MB in, 832 MB out, about 30 seconds):\n      " + p.program.string() +
         " --extract-package \\\n          \"" + package.string() + "\" \"" + p.game.string() +
         "\"\n";
}

std::string NoCacheText(const Places& p) {
  return "No translated shader cache.\n\n  Missing: " + p.shaderCache.string() +
         "\n\n  Without it the renderer starts, declines every draw whose shader it\n"
         "  cannot find, and presents a black screen — which is why this refuses\n"
         "  to start rather than letting you discover it that way.\n\n  Build it:\n      " +
         p.program.string() + " --build-shader-cache \"" +
         (p.game / "data/shaders/paleharborepilogue-ps.big").string() + "\" \"" +
         p.shaderCache.string() +
         "\"\n\n  Or run without the renderer (TG_VKDRAW unset), which needs no cache.\n";
}

}  // namespace

// The comparison covers exactly four characters: the space in "CON " counts, a tab does not
// replace it, and lower case or a fifth character is refused.
TEST(FirstRunCheck, MagicIsExactlyOneOfThree) {
  for (const char* m : {"LIVE", "CON ", "PIRS"}) EXPECT_TRUE(FirstRun::IsXContentMagic(m)) << m;
  for (const char* m : {"CON", "live", "PIRSX", "", "CON\t"})
    EXPECT_FALSE(FirstRun::IsXContentMagic(m)) << m;
}

TEST(FirstRunCheck, StatusAndExplanationOfEachTree) {
  struct Row {
    const char* what;
    std::function<void(Tree&)> make;
    FirstRun::Status status;
    // A function and not a string, because the paths in the text exist only once the row's Tree
    // has been made.
    std::function<std::string(Tree&)> text;
    bool skipsOther = false;  // the search names the other title's package it passes over
  };
  // The rows follow the order of the checks: first the package, then the unpacked game, then the
  // shader cache. The game rows contain no package at all, so an existing default.xex is enough to
  // get past the first two.
  const std::vector<Row> rows = {
      {"no package folder", [](Tree&) {}, FirstRun::kNoPackage,
       [](Tree& t) { return NoPackageText(t.places); }},
      {"only small files",
       [](Tree& t) {
         // One byte short of 1 MiB and with a valid "CON " at the front, so its size is the sole
         // reason to pass it over.
         std::vector<uint8_t> small(1048575, 'x');
         small[0] = 'C', small[1] = 'O', small[2] = 'N', small[3] = ' ';
         WriteBytes(t.places.package / "small", small);
       },
       FirstRun::kNoPackage, [](Tree& t) { return NoPackageText(t.places); }},
      {"a 2 MiB text file",
       [](Tree& t) {
         std::string text(2 << 20, 'z');
         // The message quotes the first four bytes, hence "Hell".
         text.replace(0, 5, "Hello");
         WriteBytes(t.places.package / "notes.txt", std::vector<uint8_t>(text.begin(), text.end()));
       },
       FirstRun::kNoPackage,
       [](Tree& t) {
         return NoPackageText(t.places) + LargeFileText("Hell", t.places.package / "notes.txt");
       }},
      {"a magic cut by a zero byte",
       [](Tree& t) {
         // Exactly 1 MiB already counts as large, the counterpart to the row with 1048575 bytes.
         // The quoted magic stops at the first zero byte and reads "AB".
         std::vector<uint8_t> b(1 << 20, 0);
         b[0] = 'A', b[1] = 'B';
         WriteBytes(t.places.package / "zeros", b);
       },
       FirstRun::kNoPackage,
       [](Tree& t) {
         return NoPackageText(t.places) + LargeFileText("AB", t.places.package / "zeros");
       }},
      {"another title's package",
       [](Tree& t) { WritePackage(t.places.package / "other", 0x12345678); }, FirstRun::kNoPackage,
       [](Tree& t) { return NoPackageText(t.places); }, true},
      {"this game's package, nested",
       [](Tree& t) {
         // The package lies five levels down, which a search of the top folder alone would miss.
         WritePackage(t.places.package / "Content/0000/4D5307A2/000D0000/ABCDEF", 0x4D5307A2,
                      "LIVE");
       },
       FirstRun::kNotUnpacked,
       [](Tree& t) {
         return NotUnpackedText(t.places, t.Xex(),
                                t.places.package / "Content/0000/4D5307A2/000D0000/ABCDEF");
       }},
      {"a package with no title id",
       [](Tree& t) { WritePackage(t.places.package / "p", 0, "PIRS"); }, FirstRun::kNotUnpacked,
       [](Tree& t) { return NotUnpackedText(t.places, t.Xex(), t.places.package / "p"); }},
      {"game, no shader folder", [](Tree& t) { WriteBytes(t.Xex(), {1}); },
       FirstRun::kNoShaderCache, [](Tree& t) { return NoCacheText(t.places); }},
      {"game, shader folder without .spv",
       [](Tree& t) {
         WriteBytes(t.Xex(), {1});
         // Neither name counts as a shader: the extension has to be .spv at the very end and in
         // lower case.
         WriteBytes(t.places.shaderCache / "a.spv.tmp", {1});
         WriteBytes(t.places.shaderCache / "B.SPV", {1});
       },
       FirstRun::kNoShaderCache, [](Tree& t) { return NoCacheText(t.places); }},
      {"ready",
       [](Tree& t) {
         WriteBytes(t.Xex(), {1});
         // A single .spv file is enough for the cache to count as present.
         WriteBytes(t.places.shaderCache / "ps_0001.spv", {1});
       },
       FirstRun::kReady, [](Tree&) { return std::string(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    row.make(t);
    // The note about a skipped title goes to standard error, so the capture has to start before
    // the check runs.
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.Check(), row.status);
    EXPECT_EQ(t.Explain(row.status), row.text(t));
    std::string err = testing::internal::GetCapturedStderr();
    // Compares "was found" with the row's flag, so the note must appear in the one row that
    // expects it and must be absent from all others.
    EXPECT_EQ(err.find("[first-run] skipping " + (t.places.package / "other").string() +
                       ": title 12345678 is not this game\n") != std::string::npos,
              row.skipsOther)
        << err;
  }
  Tree t;
  // Numbers without an explanation give an empty text instead of an error.
  EXPECT_EQ(t.Explain(0), "");
  EXPECT_EQ(t.Explain(4), "");
  EXPECT_EQ(t.Explain(-1), "");
}

namespace {

// An install root holding its own copy of the program, so that its paths are the root's.
struct Install {
  TempDir tmp;
  fs::path exe;
  Install() {
    exe = tmp / "tg_runtime";
    std::error_code ec;
    // A hard link avoids copying the program for each test, but it fails across file systems, for
    // instance when the temporary directory is on another one. The copy covers that case.
    fs::create_hard_link(RuntimeExe(), exe, ec);
    if (ec) fs::copy_file(RuntimeExe(), exe);
  }
  Places PlacesOf() const {
    // Filled by position, so the order has to match the declaration of Places: package, game,
    // shader cache, program.
    return {tmp / "assets/package", tmp / "assets/game", tmp / "assets/shader_spv", exe};
  }
  ProcessResult Run(std::map<std::string, std::string> env = {}) const {
    ProcessOptions o;
    o.env = std::move(env);
    // Set after the caller's variables, so the root is this install whatever the caller passed.
    o.env["TG_ROOT"] = tmp.path().string();
    // Variables that the caller did not give are removed, so settings in the developer's shell
    // cannot change the outcome.
    for (const char* v : {"TG_XEX", "TG_VKDRAW", "TG_NO_STFS_EXTRACT", "TG_SHADER_SPV",
                          "TG_NO_FIRST_RUN_CHECK", "TG_LAUNCHER"})
      if (o.env.count(v) == 0) o.unset.push_back(v);
    return RunProcess({exe.string()}, o);
  }
};

const char kFrame[] = "\n=== Pale Harbor 2: Tollgate — cannot start ===\n\n";

}  // namespace

// Takes one install through the stages in turn: nothing there, a package, a game without shader
// cache. Each step builds on the files of the previous one, so the order matters.
TEST(FirstRunGate, RefusesWithTheExplanationAndExitsOne) {
  Install in;
  Places p = in.PlacesOf();
  std::string xex = (p.game / "default.xex").string();

  ProcessResult r = in.Run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(kFrame + NoPackageText(p) + "\n"), std::string::npos) << r.err;

  // "0" does not switch the checks off, so the refusal still appears.
  r = in.Run({{"TG_NO_FIRST_RUN_CHECK", "0"}});
  EXPECT_NE(r.err.find(kFrame), std::string::npos) << r.err;
  r = in.Run({{"TG_NO_FIRST_RUN_CHECK", "yes"}});
  EXPECT_NE(r.err.find("[firstrun] TG_NO_FIRST_RUN_CHECK=yes — checks skipped.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(kFrame), std::string::npos) << r.err;

  WritePackage(p.package / "pkg");
  // Without this variable the program would unpack the package itself and the refusal would not be
  // seen.
  r = in.Run({{"TG_NO_STFS_EXTRACT", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(kFrame + NotUnpackedText(p, xex, p.package / "pkg") + "\n"),
            std::string::npos)
      << r.err;
  // The refused run must not leave even an empty game folder behind.
  EXPECT_FALSE(fs::exists(p.game));

  // One byte is enough, since the gate looks for the file and does not read it as a program.
  WriteBytes(xex, {1});
  // A missing cache is a reason to refuse only while the renderer is on. The run below leaves
  // TG_VKDRAW unset and gets past the gate with the same files.
  r = in.Run({{"TG_VKDRAW", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(kFrame + NoCacheText(p) + "\n"), std::string::npos) << r.err;
  r = in.Run();
  EXPECT_NE(r.err.find("[firstrun] no shader cache, but the renderer is off (TG_VKDRAW unset) — "
                       "proceeding.\n"),
            std::string::npos)
      << r.err;
}

TEST(FirstRunGate, FirstRunUnpacksAndTheSecondDoesNot) {
  Install in;
  Places p = in.PlacesOf();
  WritePackage(p.package / "dropped/pkg");
  // As with the other switches, "0" means not set, so unpacking stays on.
  ProcessResult r = in.Run({{"TG_NO_STFS_EXTRACT", "0"}});
  EXPECT_NE(r.err.find("[extract] done: 2 files, 1105000 bytes\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("proceeding.\n"), std::string::npos) << r.err;
  // Compares the whole tree, so a leftover temporary file would fail the test just as a missing or
  // damaged one would.
  EXPECT_EQ(ReadTreeBytes(p.game), (std::map<std::string, std::vector<uint8_t>>{
                                       {"default.xex", StfsWriter::FillerBytes(5000, 1)},
                                       {"data/bank.bin", StfsWriter::FillerBytes(1100000, 2)}}));
  // The game folder is now filled, so the second start has to leave the package alone although it
  // is still there.
  r = in.Run();
  EXPECT_EQ(r.err.find("[extract]"), std::string::npos) << r.err;
}
