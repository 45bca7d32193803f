// A draw's shaders: a translation still running is skipped silently, a finished one is adopted
// by the same draw, a broken one is named once, and waiting pre-warm keys leave only with
// both of their shaders.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/flat_cache.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/shader_jit.h"
#include "tests/support/draw_host.h"
#include "tests/support/temp_dir.h"

namespace {
// Drives LookupShaders with the test standing in for the translator: hashes go into
// shaderjit::requested, Finish writes the files a worker would leave and appends to
// shaderjit::finished, and the next lookup is checked for what it returns, counts and prints.
// LookupRig has to exist first, because it installs the hook that turns SPIR-V words into a
// module. Queues, tables and counters are shared by the whole process, so the tests use different
// hashes and compare counters with a value read just before. The last test turns on flat cache
// verification and counts the reports instead.
const VkShaderModule kModule = reinterpret_cast<VkShaderModule>(uintptr_t(0x30D));

// Pads the hash to 16 lower-case hex digits: stage vs and hash 0xA2 give vs_00000000000000a2, 19
// characters, well within the 32-byte buffer.
std::string Stem(const char* stage, uint64_t hash) {
  char name[32];
  std::snprintf(name, sizeof name, "%s_%016llx", stage, static_cast<unsigned long long>(hash));
  return name;
}

// A module the checks pass: a SPIR-V 1.0 header and one word.
std::vector<uint8_t> Sound() {
  // The result is 24 bytes, a whole number of 32-bit words, unlike the 6-byte and empty modules in
  // the broken-files test.
  const uint32_t words[6] = {0x07230203u, 0x00010000u, 0, 8, 0, 0x23};
  const auto* b = reinterpret_cast<const uint8_t*>(words);
  return {b, b + sizeof words};
}

// The worker's hand-back of one shader: its pair of files (the sidecar naming its stage and
// recording the module's digest) and the finished record.
void Finish(const TempDir& dir, const char* stage, uint64_t hash, const std::vector<uint8_t>& spv,
            bool sidecar) {
  const std::string stem = Stem(stage, hash);
  // With sidecar false only the .spv is written, which sets up the unreadable sidecar case.
  if (sidecar)
    WriteWholeFile(dir / (stem + ".meta.json"),
                   MetaWithDigest(std::string("{\"kind\": \"") + stage + "\"}",
                                  {reinterpret_cast<const char*>(spv.data()), spv.size()}));
  WriteBytes(dir / (stem + ".spv"), spv);
  // The record is pushed last and under the mutex, so whoever finds it in the queue also finds its
  // files on disk.
  std::lock_guard<std::mutex> lock(shaderjit::mx);
  shaderjit::finished.push_back({hash, stem, dir.path()});
}

struct LookupRig {
  LookupRig() {
    drawhost::Begin();
    shaderjit::makeModule = [](std::vector<uint32_t>& words) {
      // An empty word list yields a null handle, so a module equal to kModule shows that words
      // really reached the hook.
      return words.empty() ? VK_NULL_HANDLE : kModule;
    };
    shaderjit::chainAfterShader = pipelinejit::ChainAfterShader;
  }
  // Only the two hooks are undone here; entries a test pushed into the queues are not touched by
  // this destructor.
  ~LookupRig() {
    shaderjit::makeModule = nullptr;
    shaderjit::chainAfterShader = nullptr;
  }
};

TEST(ShaderLookup, ATranslatingShaderSkipsSilentlyAndIsAdoptedByTheDrawThatFindsItDone) {
  LookupRig rig;
  TempDir dir;
  drawhost::AddShader(0xB1, drawhost::PixelShader());
  // Being in requested without a finished record is what makes the vertex shader count as
  // translating rather than missing.
  shaderjit::requested.push_back(0xA1);
  DrawShaderPair pair;
  const uint64_t before = drawhost::Counter("draw: shader translating");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LookupShaders(0xA1, 0xB1, pair));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(drawhost::Counter("draw: shader translating"), before + 1);

  Finish(dir, "vs", 0xA1, Sound(), true);
  // No separate adoption step runs between Finish and this call, so the lookup itself must pick up
  // the finished record. The assertion is fatal because pair.vs is dereferenced next.
  ASSERT_TRUE(LookupShaders(0xA1, 0xB1, pair));
  EXPECT_EQ(pair.vs->module, kModule);
  EXPECT_NE(pair.ps, nullptr);
}

TEST(ShaderLookup, AShaderWithBrokenFilesFailsWithOneMessage) {
  LookupRig rig;
  TempDir dir;
  drawhost::AddShader(0xB2, drawhost::PixelShader());
  struct Row {
    uint64_t hash;
    std::vector<uint8_t> spv;
    bool sidecar;
    std::string message;
  };
  // Six bytes are not a whole number of SPIR-V words, zero bytes hold no header, and the third row
  // has a good module but no sidecar.
  const Row rows[] = {
      {0xA2, std::vector<uint8_t>(6, 0x23), true,
       (dir / "vs_00000000000000a2.spv").string() + " is not a SPIR-V module (6 bytes)"},
      {0xA3,
       {},
       true,
       (dir / "vs_00000000000000a3.spv").string() + " is not a SPIR-V module (0 bytes)"},
      {0xA4, Sound(), false, Stem("vs", 0xA4) + ": persisted sidecar unreadable"}};
  for (const Row& row : rows) {
    shaderjit::requested.push_back(row.hash);
    Finish(dir, "vs", row.hash, row.spv, row.sidecar);
    const uint64_t missing = drawhost::Counter("draw: shader not in the cache");
    const uint64_t translating = drawhost::Counter("draw: shader translating");
    DrawShaderPair pair;
    testing::internal::CaptureStderr();
    // Three identical lookups separate the two rules checked below: the counter must move by
    // three, while the message naming the shader must appear once.
    EXPECT_FALSE(LookupShaders(row.hash, 0xB2, pair));
    EXPECT_FALSE(LookupShaders(row.hash, 0xB2, pair));
    EXPECT_FALSE(LookupShaders(row.hash, 0xB2, pair));
    const std::string err = testing::internal::GetCapturedStderr();
    // A bad module is reported with a colon and the file's path; a bad sidecar with a space and
    // the stem, hence the two spellings.
    const std::string first =
        "[vk] first-sight" + std::string(row.sidecar ? ": " : " ") + row.message;
    EXPECT_NE(err.find(first), std::string::npos) << err;
    // substr(3) drops the vs_ prefix, leaving the 16 hex digits that the message prints.
    const std::string named = "[vk] no translated shader for VS " + Stem("vs", row.hash).substr(3);
    ASSERT_NE(err.find(named), std::string::npos) << err;
    EXPECT_EQ(err.find(named, err.find(named) + 1), std::string::npos) << "named once";
    EXPECT_EQ(drawhost::Counter("draw: shader not in the cache"), missing + 3);
    EXPECT_EQ(drawhost::Counter("draw: shader translating"), translating) << "failed, not pending";
    EXPECT_TRUE(shaderjit::Failed(row.hash));
  }
}

TEST(ShaderLookup, APrewarmKeyLeavesOnlyWithBothOfItsShaders) {
  LookupRig rig;
  TempDir dir;
  PipelineKey key{};
  key.vsHash = 0xC1;
  key.psHash = 0xC2;
  key.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // The key is queued by hand, and only the chainAfterShader hook set by the rig links it to the
  // shaders adopted below.
  pipelinejit::prewarmWaiting.push_back(key);
  shaderjit::requested.push_back(0xC1);
  shaderjit::requested.push_back(0xC2);
  const uint64_t chained =
      drawhost::Counter("pipeline: pre-warm chained after first-sight translation");

  Finish(dir, "vs", 0xC1, Sound(), true);
  DrawShaderPair pair;
  // The lookup fails as a whole because the pixel shader is still pending, yet it has already
  // filled in pair.vs, so a false result does not mean an untouched pair.
  EXPECT_FALSE(LookupShaders(0xC1, 0xC2, pair));
  EXPECT_NE(pair.vs, nullptr) << "the vertex shader was adopted";
  ASSERT_EQ(pipelinejit::prewarmWaiting.size(), 1u) << "its pixel shader is still missing";
  EXPECT_EQ(drawhost::Counter("pipeline: pre-warm chained after first-sight translation"), chained);

  Finish(dir, "ps", 0xC2, Sound(), true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LookupShaders(0xC1, 0xC2, pair));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pipelinejit::prewarmWaiting.empty());
  EXPECT_EQ(drawhost::Counter("pipeline: pre-warm chained after first-sight translation"),
            chained + 1);
  EXPECT_NE(err.find("[vk] pipeline pre-warm chain: 1 queued behind shader 00000000000000c2 (0 "
                     "key(s) still waiting)"),
            std::string::npos)
      << err;
}

// The search resumes one character after each hit, so overlapping matches would be counted too.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ShaderLookup, BothTablesConsultedReportAtMostEightDisagreements) {
  LookupRig rig;
  drawhost::AddShader(0xD1, drawhost::VertexShader());
  drawhost::AddShader(0xD2, drawhost::PixelShader());
  g_flatCacheVerify = true;
  g_flatCacheVerifyPoison = 1;
  const uint64_t before = g_flatCacheDisagreed;
  testing::internal::CaptureStderr();
  DrawShaderPair pair;
  for (int i = 0; i < 20; ++i) LookupShaders(0xD1, 0xD2, pair);
  // The per-frame stream table keeps the same rule.
  for (uint32_t i = 0; i < 20; ++i)
    UploadStream(drawhost::Memory(), 0xA0500000u + 16 * i, 16, 0, 0);
  // Asks for the same twenty 16-byte ranges again, so each address repeats one from the loop
  // before.
  for (uint32_t i = 0; i < 20; ++i)
    UploadStream(drawhost::Memory(), 0xA0500000u + 16 * i, 16, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Both switches are globals that LookupRig does not restore, so they are reset here for the
  // tests that follow.
  g_flatCacheVerify = false;
  g_flatCacheVerifyPoison = 0;
  // The count moves by 20 while each table prints eight lines, so the limit applies to the
  // messages and not to the counter.
  EXPECT_EQ(g_flatCacheDisagreed - before, 20u);
  // The two search texts differ right after the word DISAGREEMENT, so neither count includes the
  // other table's lines.
  EXPECT_EQ(Occurrences(err, "[vk] FLAT CACHE DISAGREEMENT (shaders) #"), 8u);
  EXPECT_EQ(Occurrences(err, "[vk] FLAT CACHE DISAGREEMENT #"), 8u);
}
}  // namespace
