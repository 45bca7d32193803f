// The boot-time prebuild over synthetic archives and recipes: when it is owed, what it
// translates, its stamps, the stale-recipe rebuild, zero jobs and a failing shader.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/shader/disc_shaders.h"
#include "runtime/shader/shader.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tools/big_fixture.h"
#include "tools/ucode_writer/recipes_writer.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;
namespace fs = std::filesystem;

namespace {
// Runs the boot-time shader prebuild against small synthetic archives and checks its log, its exit
// status and the files it leaves in a cache directory. The fixture writes a pixel archive, a
// vertex template archive and a recipes file into its own temporary directory, and Build runs one
// pass over them and hands back the captured stderr. The tests then alternate Build with
// WantedAtBoot: damage or an outdated stamp must make the pass owed, and a successful full pass
// must settle it. The compiler library and the switch for the vertex half come from environment
// variables, which are process-wide state shared by the tests.
struct Disc {
  TempDir dir;
  std::vector<uint8_t> ps[3], vsTemplate;
  Recipe recipe;
  Disc() {
    // The third program is left out of the default archive; the failing-shader test uses it as the
    // good neighbour of a broken object.
    for (uint32_t i = 0; i < 3; ++i) ps[i] = RandomAluProgram(40 + i, 3).Bytes();
    Program v;
    VFetch f;
    f.dst = 1;
    f.dstSwz = DstSwz("xyzw");
    Alu e;
    e.vop = 2;
    e.a = R(1);
    e.b = R(1);
    e.exportDst = true;
    e.vdst = 62;
    e.vmask = 0xF;
    v.Exec({Encode(f)});
    v.End({Encode(e)});
    vsTemplate = v.Bytes();
    std::vector<uint8_t> patched = vsTemplate;
    // The edit is given as a word index and the four bytes to put there. Word 3 * 2 + 1 = 7 is
    // bytes 28 to 31, the second word of the export's three-word slot. Three bytes are repeated
    // from the template, so the edit changes nothing beyond the last byte of that word.
    recipe = MakeRecipe(vsTemplate, {{3 * 2 + 1, {patched[28], patched[29], patched[30], 0x26}}});
    // again.po repeats the bytes of a.po and notes.txt is no shader, so four entries amount to 2
    // distinct pixel shaders. With the one vertex recipe a full pass has 3 jobs, the total behind
    // most counts below.
    WriteBytes(dir / "ps.big", MakeBigFixture({{"a.po", ShaderObject(false, ps[0])},
                                               {"b.po", ShaderObject(false, ps[1])},
                                               {"again.po", ShaderObject(false, ps[0])},
                                               {"notes.txt", {1, 2, 3}}}));
    WriteBytes(dir / "vs.big", MakeBigFixture({{"t.vo", ShaderObject(true, vsTemplate)}}));
    WriteBytes(dir / "vs_recipes.bin", RecipesFile({recipe}));
  }
  // Each call replaces err with the stderr of that pass alone, so a message from an earlier pass
  // cannot satisfy a later check.
  int Build(std::string* err, const fs::path& cache, ShaderPrebuild::Progress progress = {}) {
    // Starts at a value that is neither the 0 nor the 1 the tests expect, so a status that was not
    // assigned would show.
    int rc = -1;
    *err = CaptureStderr([&] {
      rc = ShaderPrebuild::BuildFromDisc(dir / "ps.big", cache, progress, dir / "vs.big",
                                         dir / "vs_recipes.bin");
    });
    return rc;
  }
};

// Counts directory entries whose name starts with prefix and whose last extension is ext. The
// directory must exist, as directory_iterator throws otherwise.
size_t Count(const fs::path& dir, const std::string& prefix, const std::string& ext) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (f.rfind(prefix, 0) == 0 && e.path().extension() == ext) ++n;
  }
  return n;
}
}  // namespace

struct ShaderPrebuildPass : ::testing::Test {
  // Set once for the suite, before the first translation asks for a compiler library.
  static void SetUpTestSuite() { setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1); }
  // A failed ASSERT leaves a test before its own unsetenv line, so the switch is cleared here to
  // keep it from turning off the vertex half in the next test.
  void SetUp() override { unsetenv("TG_NO_VS_RECIPES"); }
};

TEST_F(ShaderPrebuildPass, WhenThePassIsOwed) {
  TempDir t;
  // r.bin is not created anywhere in this test, so the answers below depend on the cache directory
  // alone.
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(t / "missing", t / "r.bin"));
  fs::create_directories(t / "empty");
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(t / "empty", t / "r.bin"));
  // A cache from before the stamps with one sound pair: not owed.
  const uint32_t words[6] = {0x07230203u, 0x00010000u, 0, 8, 0, 42};
  // The words go out in host byte order, 24 bytes in all: the five-word SPIR-V header, which
  // begins with the magic number, and one word after it.
  const std::string spv(reinterpret_cast<const char*>(words), sizeof words);
  WriteWholeFile(t / "old" / "ps_0000000000000001.spv", spv);
  // The digest is taken from the same bytes as the module, which is what lets the pair pass its
  // check although the rest of the sidecar is an empty object.
  WriteWholeFile(t / "old" / "ps_0000000000000001.meta.json", MetaWithDigest("{}", spv));
  EXPECT_FALSE(ShaderPrebuild::WantedAtBoot(t / "old", t / "r.bin"));
  // A started mark with no done mark beside it stands for a pass that was interrupted. It makes
  // the pass owed even though the pair itself is still sound.
  WriteWholeFile(t / "old" / "disc_prebuild.started", "started\n");
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(t / "old", t / "r.bin"));
  // A module without its sidecar is a pair that fails its check: owed.
  fs::remove(t / "old" / "disc_prebuild.started");
  // The started mark is removed first, so the missing sidecar is the one reason left for the
  // answer to change.
  WriteWholeFile(t / "old" / "ps_0000000000000002.spv", spv);
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(t / "old", t / "r.bin"));
}

// Each damage to a built cache makes the pass owed; the pass removes the pair with its line
// and translates it again, once, and the cache is current after.
TEST_F(ShaderPrebuildPass, ADamagedOrUncheckedPairIsOwedRemovedAndRebuiltOnce) {
  Disc d;
  const fs::path cache = d.dir / "cache";
  const fs::path recipes = d.dir / "vs_recipes.bin";
  std::string err;
  ASSERT_EQ(d.Build(&err, cache), 0) << err;
  ASSERT_FALSE(ShaderPrebuild::WantedAtBoot(cache, recipes));
  // Names are derived from the microcode bytes, so the test can find the two pixel pairs on disk
  // without listing the cache.
  const std::string a = Name(false, d.ps[0]), b = Name(false, d.ps[1]);
  const std::string aBytes = ReadWholeFile(cache / (a + ".spv"));
  const std::string bMeta = ReadWholeFile(cache / (b + ".meta.json"));
  // The flipping case below starts at offset 200 and steps by 97. More than 300 bytes guarantees
  // at least two changed bytes, at 200 and 297, while the 20-byte header stays intact and the
  // digest has to catch the damage.
  ASSERT_GT(aBytes.size(), 300u);
  ASSERT_TRUE(Has(bMeta, "\"spirvSha256\": \"")) << bMeta;
  // The first two cases damage a module and the third its sidecar. They work from the contents
  // saved above and run on one cache, so each relies on the pass before it having repaired the
  // damage.
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string line;
  } cases[] = {
      {"zeroed in place",
       [&] { WriteWholeFile(cache / (a + ".spv"), std::string(aBytes.size(), '\0')); },
       a + ".spv has no SPIR-V header"},
      {"every 97th byte flipped after offset 200",
       [&] {
         std::string flipped = aBytes;
         // Complementing a byte always changes it, and the length stays the same, so neither the
         // header nor the file size gives the damage away.
         for (size_t i = 200; i < flipped.size(); i += 97) flipped[i] = char(~flipped[i]);
         WriteWholeFile(cache / (a + ".spv"), flipped);
       },
       a + ".spv does not match the digest in its sidecar"},
      {"written before the digest",
       [&] {
         std::string old = bMeta;
         const size_t at = old.find("\n \"spirvSha256\"");
         // Erases from the newline before the key through the comma after its value, so the
         // sidecar loses that one line and keeps the rest.
         old.erase(at, old.find(',', at) + 1 - at);
         WriteWholeFile(cache / (b + ".meta.json"), old);
       },
       b + ".spv has no digest in its sidecar (written before modules were checked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(cache, recipes));
    ASSERT_EQ(d.Build(&err, cache), 0) << err;
    // The expected message begins with the full path of the file. Joining the whole sentence to
    // the cache path as if it were a file name produces exactly that text.
    EXPECT_TRUE(Has(err, "[prebuild] " + (cache / c.line).string() +
                             " \xe2\x80\x94 removed; it is translated again\n"))
        << err;
    // One of the three modules was removed and made again; the other pixel module and the vertex
    // module were left alone.
    EXPECT_TRUE(Has(err, "[prebuild] 1 translated, 2 already present, 0 failed\n")) << err;
    // Byte equality requires the translation to be repeatable: a rebuilt module has to match the
    // one from the first pass.
    EXPECT_EQ(ReadWholeFile(cache / (a + ".spv")), aBytes);
    EXPECT_EQ(ReadWholeFile(cache / (b + ".meta.json")), bMeta);
    EXPECT_FALSE(ShaderPrebuild::WantedAtBoot(cache, recipes));
    // A second pass with nothing to do shows that the repair was lasting and that the pair is not
    // removed on every run.
    ASSERT_EQ(d.Build(&err, cache), 0) << err;
    EXPECT_TRUE(Has(err, "[prebuild] 0 translated, 3 already present, 0 failed\n")) << err;
  }
}

// Walks one cache through successive states, so the order matters: first build, repeat, resized
// recipes, another vertex recipe, another compiler, and a stamp with trailing blanks. Each step
// starts from the cache and the recipes file the previous one left.
TEST_F(ShaderPrebuildPass, BuildStampsRebuildsAndDropsStaleVertexFiles) {
  Disc d;
  const fs::path cache = d.dir / "cache";
  std::string err;
  ASSERT_EQ(d.Build(&err, cache), 0) << err;
  EXPECT_TRUE(
      Has(err,
          "[prebuild] vs_recipes.bin: 1 recipes over 1 disc templates (0 objects refused) -> 1 "
          "runtime vertex shaders reproduced, 0 recipe(s) refused\n"))
      << err;
  EXPECT_TRUE(
      Has(err,
          "[prebuild] ps.big: 2 distinct pixel shaders (0 objects refused), 0 already in the "
          "cache, 2 to translate\n"));
  EXPECT_TRUE(
      Has(err,
          "[prebuild] vs.big: 1 runtime vertex shaders, 0 already in the cache, 1 to translate\n"));
  EXPECT_TRUE(Has(err, "[prebuild] preparing shaders... 3 of 3\n"));
  EXPECT_TRUE(Has(err, "[prebuild] 3 translated, 0 already present, 0 failed\n"));
  char vsName[40];
  // Sixteen zero-padded hex digits after the prefix. The cast matches the argument to the format,
  // since uint64_t is not unsigned long long on every platform.
  std::snprintf(vsName, sizeof vsName, "vs_%016llx",
                static_cast<unsigned long long>(d.recipe.runtimeHash));
  EXPECT_TRUE(fs::exists(cache / (std::string(vsName) + ".spv")));
  EXPECT_TRUE(fs::exists(cache / (Name(false, d.ps[0]) + ".meta.json")));
  EXPECT_EQ(ReadWholeFile(cache / "shader_recipe.txt"), ShaderTranslator::RecipeId() + "\n");
  EXPECT_TRUE(Has(ReadWholeFile(cache / "shader_recipe.txt"), " cc="));
  // This stamp holds the size of the recipes file in decimal, which is how a later boot can notice
  // a replaced file.
  EXPECT_EQ(ReadWholeFile(cache / "vs_recipes.done"),
            std::to_string(fs::file_size(d.dir / "vs_recipes.bin")) + "\n");
  EXPECT_FALSE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));

  ASSERT_EQ(d.Build(&err, cache), 0);
  EXPECT_TRUE(Has(err, "[prebuild] 0 translated, 3 already present, 0 failed\n")) << err;

  // A resized recipes file makes the pass owed; the pixel files stay.
  const std::string psBefore = ReadWholeFile(cache / (Name(false, d.ps[1]) + ".spv"));
  std::vector<uint8_t> bigger = RecipesFile({d.recipe});
  // One extra zero byte changes the size and leaves the recipe as it was. The builds further down
  // read this longer file and still reproduce the one vertex shader.
  bigger.push_back(0);
  WriteBytes(d.dir / "vs_recipes.bin", bigger);
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));

  // Another vertex recipe under the same compiler: every vs_ file (the pair and the vertex
  // stamp) dropped and rebuilt, ps_ files kept.
  const std::string id = ShaderTranslator::RecipeId();
  // The piece taken starts at the blank before cc=, so it can be joined directly to another vertex
  // part.
  const std::string compiler = id.substr(id.find(" cc="));
  const std::string vertexOnly = "clip=9 vid=c" + compiler;
  WriteWholeFile(cache / "shader_recipe.txt", vertexOnly + "\n");
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));
  ASSERT_EQ(d.Build(&err, cache), 0) << err;
  // The three files are the module, its sidecar and vs_recipes.done, whose name also starts with
  // vs_.
  EXPECT_TRUE(Has(err, "[prebuild] this cache was built under shader recipe '" + vertexOnly +
                           "' and this build translates '" + id +
                           "' \xe2\x80\x94 dropped 3 stale vertex file(s); they are rebuilt "
                           "below\n"))
      << err;
  EXPECT_TRUE(Has(err, "[prebuild] 1 translated, 2 already present, 0 failed\n"));
  EXPECT_EQ(ReadWholeFile(cache / (Name(false, d.ps[1]) + ".spv")), psBefore);
  EXPECT_FALSE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));

  // Another compiler made the cache: the pixel modules are rebuilt too.
  const std::string otherCompiler = id.substr(0, id.find(" cc=")) + " cc=glslang12-lower1";
  // Were the real compiler to have this very name, the stamp would be current and the checks below
  // would test nothing.
  ASSERT_NE(otherCompiler, id);
  WriteWholeFile(cache / "shader_recipe.txt", otherCompiler + "\n");
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));
  ASSERT_EQ(d.Build(&err, cache), 0) << err;
  // Seven is the three vertex files from before plus two pixel pairs of two files each.
  EXPECT_TRUE(Has(err,
                  "' \xe2\x80\x94 dropped 7 stale vertex and pixel (another compiler made "
                  "them) file(s); they are rebuilt below\n"))
      << err;
  EXPECT_TRUE(Has(err, "[prebuild] 3 translated, 0 already present, 0 failed\n")) << err;
  EXPECT_FALSE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));

  // A stamp read back with trailing blanks and a carriage return is this build's.
  WriteWholeFile(cache / "shader_recipe.txt", id + " \r\n");
  EXPECT_FALSE(ShaderPrebuild::WantedAtBoot(cache, d.dir / "vs_recipes.bin"));
  ASSERT_EQ(d.Build(&err, cache), 0) << err;
  EXPECT_TRUE(Has(err, "[prebuild] 0 translated, 3 already present, 0 failed\n")) << err;
}

// With the vertex half switched off the pass succeeds but must leave that half owed, or a later
// boot with the switch removed would run without its vertex shaders.
TEST_F(ShaderPrebuildPass, PixelOnlyPassNeverStampsTheVertexHalf) {
  Disc d;
  setenv("TG_NO_VS_RECIPES", "1", 1);
  std::string err;
  ASSERT_EQ(d.Build(&err, d.dir / "cache"), 0) << err;
  // Cleared before WantedAtBoot is asked, so the last check is the question an ordinary boot would
  // put to this cache.
  unsetenv("TG_NO_VS_RECIPES");
  EXPECT_TRUE(Has(err, "[prebuild] TG_NO_VS_RECIPES=1 \xe2\x80\x94 pixel-only pass"));
  EXPECT_FALSE(fs::exists(d.dir / "cache" / "vs_recipes.done"));
  EXPECT_EQ(Count(d.dir / "cache", "vs_", ".spv"), 0u);
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(d.dir / "cache", d.dir / "vs_recipes.bin"));
}

// Four passes into separate cache directories: no pixel jobs, no jobs at all, one broken shader
// among good ones, and a missing pixel archive.
TEST_F(ShaderPrebuildPass, ZeroJobsAndAFailingShader) {
  Disc d;
  WriteBytes(d.dir / "ps.big", MakeBigFixture({{"notes.txt", {1}}}));
  std::vector<std::pair<unsigned, unsigned long>> calls;
  std::string err;
  ASSERT_EQ(d.Build(&err, d.dir / "c1",
                    [&](unsigned a, unsigned long b) {
                      calls.push_back({a, b});
                    }),
            0)
      << err;
  // The vertex job still runs; the final call reports it.
  ASSERT_FALSE(calls.empty());
  // The pair is jobs finished and jobs in total.
  EXPECT_EQ(calls.back(), (std::pair<unsigned, unsigned long>{1, 1}));
  EXPECT_TRUE(fs::exists(d.dir / "c1" / "disc_prebuild.done"));
  // With the vertex half off there is nothing at all: one call with (0, 0), and the stamps.
  calls.clear();
  setenv("TG_NO_VS_RECIPES", "1", 1);
  ASSERT_EQ(d.Build(&err, d.dir / "c0",
                    [&](unsigned a, unsigned long b) {
                      calls.push_back({a, b});
                    }),
            0)
      << err;
  unsetenv("TG_NO_VS_RECIPES");
  // Even with no work the callback fires once, so a caller waiting for a final report still gets
  // one.
  EXPECT_EQ(calls, (std::vector<std::pair<unsigned, unsigned long>>{{0, 0}}));
  EXPECT_TRUE(Has(err, "[prebuild] 0 translated, 0 already present, 0 failed\n")) << err;
  EXPECT_FALSE(Has(err, "preparing shaders"));
  EXPECT_TRUE(fs::exists(d.dir / "c0" / "disc_prebuild.done"));
  EXPECT_TRUE(fs::exists(d.dir / "c0" / "shader_recipe.txt"));

  // An object whose exec names a slot past its microcode fails; nothing is stamped done.
  Program bad;
  bad.End({Encode(Alu{}), Encode(Alu{})});
  std::vector<uint8_t> cut = bad.Bytes();
  // Dropping four bytes removes the last word of the second slot, while the exec still counts two
  // slots.
  cut.resize(cut.size() - 4);
  WriteBytes(d.dir / "ps.big", MakeBigFixture({{"bad.po", ShaderObject(false, cut)},
                                               {"good.po", ShaderObject(false, d.ps[2])}}));
  ASSERT_EQ(d.Build(&err, d.dir / "c2"), 1);
  // The name is computed from the truncated bytes, because those are what the archive holds.
  EXPECT_TRUE(Has(err, "[prebuild] FAILED: bad.po (" + Name(false, cut) +
                           "): instruction slot out of range (not microcode?)\n"))
      << err;
  EXPECT_FALSE(fs::exists(d.dir / "c2" / "disc_prebuild.done"));
  EXPECT_TRUE(ShaderPrebuild::WantedAtBoot(d.dir / "c2", d.dir / "vs_recipes.bin"));
  // The good pixel shader and the vertex shader were kept from the failed pass, so the repeat
  // finds 2 present and tries only the broken one again.
  ASSERT_EQ(d.Build(&err, d.dir / "c2"), 1);
  EXPECT_TRUE(Has(err, "[prebuild] 0 translated, 2 already present, 1 failed\n")) << err;

  // No pixel archive at all: status 1, nothing written.
  int rc = 0;
  // Called directly because Build always passes the fixture's own ps.big, which exists.
  err = CaptureStderr(
      [&] { rc = ShaderPrebuild::BuildFromDisc(d.dir / "none.big", d.dir / "c3", {}, {}, {}); });
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(fs::exists(d.dir / "c3"));
}

// A line is due after each 64 jobs and after the last. For 130 jobs that gives 64, 128 and 130:
// three lines.
TEST_F(ShaderPrebuildPass, ProgressLinesAtEachSixtyFourAndTheEnd) {
  Disc d;
  std::vector<BigFixtureEntry> entries;
  // Every seed has to yield different microcode, since equal shaders are merged and the total
  // would fall below 130.
  for (uint32_t i = 0; i < 130; ++i)
    entries.push_back({"p" + std::to_string(i) + ".po",
                       ShaderObject(false, RandomAluProgram(500 + i, 2).Bytes())});
  WriteBytes(d.dir / "ps.big", MakeBigFixture(entries));
  // The vertex shader would be job 131 and change every total checked below.
  setenv("TG_NO_VS_RECIPES", "1", 1);
  std::string err;
  ASSERT_EQ(d.Build(&err, d.dir / "cache"), 0) << err;
  unsetenv("TG_NO_VS_RECIPES");
  EXPECT_EQ(CountOf(err, "[prebuild] preparing shaders... "), 3u) << err;
  for (const char* n : {"64", "128", "130"})
    EXPECT_EQ(CountOf(err, std::string("[prebuild] preparing shaders... ") + n + " of 130\n"), 1u)
        << n;
  EXPECT_TRUE(Has(err, "[prebuild] 130 translated, 0 already present, 0 failed\n"));
}
