// The recipes file: every refusal, the truncation rules and the re-hash check, over files
// from the project's writer and templates from the microcode writer.
#include <gtest/gtest.h>

#include "runtime/shader/disc_shaders.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tools/ucode_writer/recipes_writer.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;

namespace {
// The shaders point into `bytes`, so those buffers must stay alive and unchanged while `shaders`
// is in use, and a copy of this struct would still point into the original's buffers.
struct Templates {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<DiscShader> shaders;
  Templates() {
    for (uint32_t seed : {1u, 2u, 3u}) bytes.push_back(RandomAluProgram(seed, 4).Bytes());
    for (const auto& b : bytes) {
      DiscShader s;
      s.object = "t.vo";
      s.prefix = kVertex.prefix;
      s.hash = ShaderFnv1a64(b.data(), b.size());
      s.ucode = b.data();
      s.ucodeSize = static_cast<uint32_t>(b.size());
      shaders.push_back(s);
    }
  }
};

// What one run gives back: `result` is the number of jobs made, or -1 when the header is rejected,
// while `refused` counts the recipes turned down and `count` is the number the header claims.
struct Outcome {
  int32_t result = 0;
  uint32_t refused = 0, count = 0;
  std::vector<DiscShader> jobs;
  std::string err;
};

Outcome Apply(const std::vector<uint8_t>& file, const Templates& t) {
  Outcome r;
  r.err = CaptureStderr([&] {
    r.result = ApplyRecipesBytes("vs_recipes.bin", file, t.shaders, r.jobs, r.refused, r.count);
  });
  return r;
}
}  // namespace

TEST(VsRecipes, ValidRecipesReproduceTheirShaders) {
  Templates t;
  // Word 1 is patched twice with different bytes, so the result depends on the order in which the
  // patches are applied.
  const Recipe a = MakeRecipe(t.bytes[0], {{1, {0xDE, 0xAD, 0xBE, 0xEF}}, {1, {1, 2, 3, 4}}});
  const Recipe same = MakeRecipe(t.bytes[1], {});
  const Outcome r = Apply(RecipesFile({a, same}), t);
  EXPECT_EQ(r.result, 2) << r.err;
  EXPECT_EQ(r.refused, 0u);
  EXPECT_EQ(r.count, 2u);
  ASSERT_EQ(r.jobs.size(), 2u);
  // The later patch of a word wins, its bytes copied as they stand.
  std::vector<uint8_t> want = t.bytes[0];
  const uint8_t last[4] = {1, 2, 3, 4};
  // Patch indexes count 4-byte words: index 1 covers bytes 4 to 7.
  std::copy(last, last + 4, want.begin() + 4);
  EXPECT_EQ(std::vector<uint8_t>(r.jobs[0].bytes(), r.jobs[0].bytes() + r.jobs[0].size()), want);
  EXPECT_EQ(r.jobs[0].hash, a.runtimeHash);
  char name[40];
  std::snprintf(name, sizeof name, "vs_%016llx", static_cast<unsigned long long>(a.runtimeHash));
  EXPECT_EQ(r.jobs[0].name(), name);
  EXPECT_EQ(r.jobs[0].object, std::string("recipe ") + name);
  EXPECT_EQ(r.jobs[1].hash, t.shaders[1].hash);  // no patches: the template itself
  EXPECT_EQ(r.err, "");
}

TEST(VsRecipes, RefusalsAndTruncation) {
  Templates t;
  const Recipe good = MakeRecipe(t.bytes[0], {{0, {9, 9, 9, 9}}});
  Recipe foreign = good;
  // One flipped bit leaves the length and patches as they were, so only the template lookup can
  // fail.
  foreign.templateHash ^= 1;
  Recipe length = good;
  length.words += 1;
  // A word count whose byte count wraps at 32 bits onto the template's size is refused.
  Recipe wraps = good;
  // With 12 words, say, the claimed 0x4000000C words make 0x100000030 bytes, whose low 32 bits are
  // 0x30, again the 48 bytes of the template.
  wraps.words = good.words + 0x40000000u;
  Recipe past = MakeRecipe(t.bytes[1], {{0, {1, 1, 1, 1}}});
  // Valid indexes run from 0 to words - 1, so an index equal to `words` is the first one out of
  // range.
  past.patches.push_back({past.words, {0, 0, 0, 0}});
  Recipe wrong = MakeRecipe(t.bytes[2], {{2, {7, 7, 7, 7}}});
  // Only the expected hash is altered: the patches still apply, and the refusal has to come from
  // hashing the result.
  wrong.runtimeHash ^= 0x10;
  Recipe noPatchWrong = MakeRecipe(t.bytes[2], {});
  noPatchWrong.runtimeHash = 5;
  // This index lies below the wrapped recipe's claimed count but beyond the real template, so
  // accepting the count would let the patch reach outside the template's bytes.
  wraps.patches.push_back({good.words + 5, {0, 0, 0, 0}});
  // The good recipe stands last, so its job shows that the walk goes on after six refusals.
  const Outcome r =
      Apply(RecipesFile({foreign, length, wraps, past, wrong, noPatchWrong, good}), t);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.refused, 6u);
  EXPECT_EQ(r.jobs.size(), 1u);
  char tmpl[40];
  std::snprintf(tmpl, sizeof tmpl, "vs_%016llx",
                static_cast<unsigned long long>(foreign.templateHash));
  EXPECT_TRUE(Has(r.err, std::string(": template ") + tmpl + " is not on this disc\n")) << r.err;
  EXPECT_TRUE(Has(r.err, ": template is " + std::to_string(good.words) +
                             " dwords, recipe expects " + std::to_string(good.words + 1) + "\n"));
  EXPECT_TRUE(Has(r.err, ": patch index " + std::to_string(past.words) + " past " +
                             std::to_string(past.words) + " dwords\n"));
  EXPECT_EQ(CountOf(r.err, ": REFUSED \xe2\x80\x94 the patched template hashes to "), 2u);

  // Cut inside recipe 2's patches: 0 and 1 kept, one refusal, the walk ends.
  const Recipe two = MakeRecipe(t.bytes[1], {{0, {1, 2, 3, 4}}, {1, {5, 6, 7, 8}}});
  std::vector<uint8_t> file = RecipesFile({good, MakeRecipe(t.bytes[1], {}), two});
  file.resize(file.size() - 3);
  Outcome cut = Apply(file, t);
  EXPECT_EQ(cut.result, 2);
  EXPECT_EQ(cut.refused, 1u);
  EXPECT_TRUE(Has(cut.err, "[prebuild] vs_recipes.bin: truncated inside recipe 2\n")) << cut.err;
  // Cut inside recipe 1's fixed part.
  file = RecipesFile({good, two});
  // The size of a file with only `good` is the offset at which recipe 1 starts, so ten bytes of it
  // remain.
  file.resize(RecipesFile({good}).size() + 10);
  cut = Apply(file, t);
  EXPECT_EQ(cut.result, 1);
  EXPECT_TRUE(Has(cut.err, "[prebuild] vs_recipes.bin: truncated at recipe 1\n")) << cut.err;
  // A count beyond the records ends with a truncation; trailing bytes after the count are
  // ignored.
  cut = Apply(RecipesFile({good}, 3), t);
  EXPECT_EQ(cut.result, 1);
  // `count` repeats the header's 3 although only one record was there to read.
  EXPECT_EQ(cut.count, 3u);
  EXPECT_TRUE(Has(cut.err, "truncated at recipe 1\n"));
  std::vector<uint8_t> trailing = RecipesFile({good, two}, 1);
  cut = Apply(trailing, t);
  EXPECT_EQ(cut.result, 1);
  EXPECT_EQ(cut.refused, 0u);
  EXPECT_EQ(cut.err, "");
}

TEST(VsRecipes, HeadersThatDisableTheVertexHalf) {
  Templates t;
  std::vector<uint8_t> shortFile = RecipesFile({});
  shortFile.resize(11);
  std::vector<uint8_t> magic = RecipesFile({});
  magic[0] = 'X';
  for (const auto& f : {shortFile, magic, RecipesFile({}, -1, 2)}) {
    const Outcome r = Apply(f, t);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "[prebuild] vs_recipes.bin is not a v1 recipe file \xe2\x80\x94 ignoring\n");
  }
  // A valid file without recipes gives 0, which keeps it apart from the -1 of a rejected header.
  const Outcome empty = Apply(RecipesFile({}), t);
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.count, 0u);
  TempDir d;
  std::vector<DiscShader> jobs;
  uint32_t refused = 0, count = 0;
  // A missing file also gives -1 but prints nothing, unlike a file with a bad header.
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(ApplyRecipes(d / "missing.bin", t.shaders, jobs, refused, count), -1); });
  EXPECT_EQ(err, "");
}
