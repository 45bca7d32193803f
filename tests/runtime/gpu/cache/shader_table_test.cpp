// The shader table over temporary caches: the search order, what each broken file costs,
// the hashes file names give, the variant directory, and the draw's lookup under the
// FlatCache switches. Module creation is a fake that hands out numbered handles.
#include "runtime/gpu/cache/shader_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRefuse = 0xDEADu;  // first word the fake refuses to make a module from
constexpr size_t kHeaderWords = 5;     // magic, version, generator, id bound, schema

VkShaderModule Handle(uintptr_t n) { return reinterpret_cast<VkShaderModule>(n); }

struct ShaderTableTest : ::testing::Test {
  uintptr_t next = 0x1000;
  std::vector<uint32_t> firstWords;  // the first word of every module made, in order
  void SetUp() override {
    ShaderTable_Reset();
    g_flatCacheOff = g_flatCacheVerify = false;
    g_flatCacheChecked = g_flatCacheDisagreed = 0;
  }
  void TearDown() override {
    ShaderTable_Reset();
    g_flatCacheOff = g_flatCacheVerify = false;
  }
  ShaderTableInputs Inputs() {
    ShaderTableInputs in;
    in.createModule = [this](std::vector<uint32_t>& w) {
      const uint32_t first = w.size() > kHeaderWords ? w[kHeaderWords] : 0;
      if (first == kRefuse) return VkShaderModule(VK_NULL_HANDLE);
      firstWords.push_back(first);
      return Handle(next++);
    };
    return in;
  }
};

// A module: a SPIR-V 1.0 header, then `first` (the word the fake module maker records) and
// zeros up to `words` after the header.
std::vector<uint8_t> Spv(uint32_t first, size_t words = 2) {
  const uint32_t header[kHeaderWords] = {0x07230203u, 0x00010000u, 0, 8, 0};
  std::vector<uint8_t> b((kHeaderWords + words) * 4, 0);
  std::memcpy(b.data(), header, sizeof header);
  std::memcpy(b.data() + sizeof header, &first, 4);
  return b;
}

std::string_view View(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The pair as translation writes it: the sidecar records the module's digest.
void Pair(const fs::path& dir, const std::string& stem, std::vector<uint8_t> spv,
          const std::string& meta = "{}") {
  WriteBytes(dir / (stem + ".spv"), spv);
  WriteWholeFile(dir / (stem + ".meta.json"), MetaWithDigest(meta, View(spv)));
}

TEST_F(ShaderTableTest, EachBrokenFileIsDroppedAndTheRestLoad) {
  TempDir t;
  const fs::path dir = t / "cache";
  Pair(dir, "vs_00000000000000ff", Spv(1), "{\"kind\": \"vs\"}");
  Pair(dir, "shader", Spv(2));
  Pair(dir, "ps_0000000000000abc", {1, 2, 3, 4, 5, 6});  // 6 bytes
  WriteBytes(dir / "ps_0000000000000def.spv", Spv(3));   // no sidecar
  Pair(dir, "ps_0000000000000123", Spv(kRefuse));        // module refused
  WriteWholeFile(dir / "notes.txt", "not a shader");
  ShaderTableInputs in = Inputs();
  in.spvDir = dir.string();
  bool ok = false;
  const std::string err = CaptureStderr([&] { ok = ShaderTable_Load(in); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Has(err, "ps_0000000000000abc.spv is not a SPIR-V module (6 bytes)")) << err;
  EXPECT_TRUE(Has(err, "ps_0000000000000def.spv has no readable .meta.json \xe2\x80\x94 DROPPED"));
  EXPECT_TRUE(Has(err, "vkCreateShaderModule failed for ps_0000000000000123"));
  EXPECT_TRUE(Has(err, "[vk] 2 shader modules loaded (see the DROPPED lines above)")) << err;
  EXPECT_TRUE(shaderjit::tablesReady);
  EXPECT_EQ(shaderjit::cacheDir, dir);
  ASSERT_NE(g_shaders.Find(0xff), nullptr);
  EXPECT_TRUE(g_shaders.Find(0xff)->isVertex);
  ASSERT_NE(g_shaders.Find(0), nullptr);  // "shader" has no underscore
  EXPECT_FALSE(g_shaders.Find(0)->isVertex);
  EXPECT_EQ(g_shaders.live(), 2u);
  EXPECT_EQ(g_shaderMap.size(), 2u);
  EXPECT_EQ(g_shaders.Find(0xff)->module, g_shaderMap.at(0xff).module);
}

// The damage a start must survive: a module zeroed in place, one with every 97th byte
// flipped after offset 200, one whose header names SPIR-V 2.0, and a pair written before
// sidecars recorded a digest. None reaches the module maker; each pair is removed with its
// line, so first sight makes it again, and the scan the prebuild and the status use finds
// each of them first.
TEST_F(ShaderTableTest, ADamagedOrUncheckedModuleNeverReachesTheDriverAndIsRemoved) {
  TempDir t;
  const fs::path dir = t / "cache";
  const struct {
    const char* stem;
    void (*damage)(std::vector<uint8_t>& spv, std::string& meta);
    const char* line;
  } cases[] = {
      {"ps_00000000000000a1",
       [](std::vector<uint8_t>& b, std::string&) { std::fill(b.begin(), b.end(), 0); },
       "ps_00000000000000a1.spv has no SPIR-V header"},
      {"ps_00000000000000a2",
       [](std::vector<uint8_t>& b, std::string&) {
         for (size_t i = 200; i < b.size(); i += 97) b[i] ^= 0xFF;
       },
       "ps_00000000000000a2.spv does not match the digest in its sidecar"},
      {"vs_00000000000000a3", [](std::vector<uint8_t>& b, std::string&) { b[6] = 2; },
       "vs_00000000000000a3.spv has no SPIR-V header"},
      {"ps_00000000000000a4", [](std::vector<uint8_t>&, std::string& meta) { meta = "{}"; },
       "ps_00000000000000a4.spv has no digest in its sidecar (written before modules were "
       "checked)"},
  };
  Pair(dir, "ps_0000000000000001", Spv(1, 200));
  for (const auto& c : cases) {
    std::vector<uint8_t> spv = Spv(0xBAD, 200);
    std::string meta = MetaWithDigest("{}", View(spv));
    c.damage(spv, meta);
    WriteBytes(dir / (std::string(c.stem) + ".spv"), spv);
    WriteWholeFile(dir / (std::string(c.stem) + ".meta.json"), meta);
  }
  const std::vector<FaultyPair> faulty = ShaderTable_FaultyPairs(dir);
  EXPECT_EQ(faulty.size(), std::size(cases));
  EXPECT_EQ(ShaderTable_FaultyPairs(dir, 1).size(), 1u);

  ShaderTableInputs in = Inputs();
  in.spvDir = dir.string();
  bool ok = false;
  const std::string err = CaptureStderr([&] { ok = ShaderTable_Load(in); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(firstWords, std::vector<uint32_t>{1}) << "only the sound module is made";
  EXPECT_EQ(g_shaderMap.size(), 1u);
  for (const auto& c : cases) {
    EXPECT_TRUE(Has(err, std::string(c.line) + " \xe2\x80\x94 removed; it is translated again"))
        << c.stem << "\n"
        << err;
    EXPECT_FALSE(fs::exists(dir / (std::string(c.stem) + ".spv"))) << c.stem;
    EXPECT_FALSE(fs::exists(dir / (std::string(c.stem) + ".meta.json"))) << c.stem;
  }
  EXPECT_TRUE(fs::exists(dir / "ps_0000000000000001.spv"));
  EXPECT_TRUE(ShaderTable_FaultyPairs(dir).empty());
}

// A sidecar records the digest as the first member of its object, and an empty object too.
TEST_F(ShaderTableTest, TheDigestIsRecordedInAnyObject) {
  const std::vector<uint8_t> spv = Spv(5);
  for (const std::string meta : {"{}", "{\n  \"kind\": \"vs\"\n}\n"}) {
    ShaderMeta m;
    const std::string text = MetaWithDigest(meta, View(spv));
    ParseShaderMeta(text, "x", m);
    EXPECT_EQ(m.spirvDigest, SpirvDigest(View(spv))) << text;
    EXPECT_EQ(m.spirvDigest.size(), 64u);
    EXPECT_EQ(SpirvModuleFault(View(spv), m), "") << text;
    EXPECT_EQ(text.find(",}"), std::string::npos) << text;
  }
}

TEST_F(ShaderTableTest, HashOfStem) {
  const struct {
    const char* stem;
    uint64_t hash;
  } cases[] = {
      {"vs_00000000000000ff", 0xff},
      {"ps_DEADbeef00000001", 0xdeadbeef00000001ull},
      {"shader", 0},
      {"ps_", 0},
      {"ps_12zz", 0x12},
      {"a_b_c", 0xb},
  };
  for (const auto& c : cases) EXPECT_EQ(ShaderTable_HashOfStem(c.stem), c.hash) << c.stem;
}

TEST_F(ShaderTableTest, SearchOrderAndMissingCaches) {
  TempDir t;
  Pair(t / "first", "ps_0000000000000001", Spv(11));
  Pair(t / "second", "ps_0000000000000001", Spv(22));
  {  // The first existing candidate wins; a missing one is passed over.
    ShaderTableInputs in = Inputs();
    in.candidates = {t / "missing", t / "first", t / "second"};
    const std::string err = CaptureStderr([&] { EXPECT_TRUE(ShaderTable_Load(in)); });
    EXPECT_EQ(shaderjit::cacheDir, t / "first");
    EXPECT_EQ(firstWords, std::vector<uint32_t>{11});
    EXPECT_TRUE(Has(err, "[vk] 1 shader modules loaded\n")) << err;
  }
  ShaderTable_Reset();
  {  // No candidate exists: the program's own ways to build a cache are named.
    ShaderTableInputs in = Inputs();
    in.candidates = {t / "missing"};
    const std::string err = CaptureStderr([&] { EXPECT_FALSE(ShaderTable_Load(in)); });
    EXPECT_TRUE(Has(err, "[vk] no shader cache found."));
    EXPECT_TRUE(Has(err, "tg_runtime --build-shader-cache"));
    EXPECT_TRUE(Has(err, "tg_runtime --translate-shaders <dir> <cache>"));
  }
  ShaderTable_Reset();
  {  // TG_SHADER_SPV naming a missing directory is used as given and fails cleanly.
    ShaderTableInputs in = Inputs();
    in.spvDir = (t / "nowhere").string();
    in.candidates = {t / "first"};
    const std::string err = CaptureStderr([&] { EXPECT_FALSE(ShaderTable_Load(in)); });
    EXPECT_TRUE(Has(err, "cannot be listed")) << err;
    EXPECT_EQ(g_shaderMap.size(), 0u);
  }
  ShaderTable_Reset();
  {  // A cache whose every file is broken loads nothing and fails.
    Pair(t / "broken", "ps_0000000000000001", {1, 2});
    ShaderTableInputs in = Inputs();
    in.spvDir = (t / "broken").string();
    const std::string err = CaptureStderr([&] { EXPECT_FALSE(ShaderTable_Load(in)); });
    EXPECT_TRUE(Has(err, "[vk] 0 shader modules loaded (see the DROPPED lines above)")) << err;
  }
}

TEST_F(ShaderTableTest, VariantDirectory) {
  TempDir t;
  const fs::path dir = t / "shader_spv", rt = t / "shader_spv_rt";
  Pair(dir, "ps_0000000000000001", Spv(1));
  Pair(dir, "ps_0000000000000002", Spv(2));
  Pair(dir, "ps_0000000000000003", Spv(3));
  Pair(dir, "ps_0000000000000004", Spv(4));
  WriteBytes(rt / "ps_0000000000000001.spv", Spv(1));     // identical
  WriteBytes(rt / "ps_0000000000000002.spv", Spv(0x77));  // a real variant
  WriteBytes(rt / "ps_0000000000000003.spv", {9, 9, 9});  // not SPIR-V; 4 is absent
  ShaderTableInputs in = Inputs();
  in.spvDir = dir.string() + "/";  // the sibling is found through a trailing slash too
  const std::string err = CaptureStderr([&] { EXPECT_TRUE(ShaderTable_Load(in)); });
  EXPECT_TRUE(Has(err, "[vk] RT variant ps_0000000000000003.spv is not a SPIR-V module")) << err;
  EXPECT_TRUE(Has(err, "1 variant module(s), 1 identical, 1 absent")) << err;
  EXPECT_FALSE(Has(err, "zero variants"));
  EXPECT_EQ(g_rtVariantModules, 1u);
  EXPECT_EQ(firstWords.back(), 0x77u);
  EXPECT_NE(g_shaders.Find(2)->rtModule, VK_NULL_HANDLE);
  EXPECT_EQ(g_shaders.Find(2)->rtModule, g_shaderMap.at(2).rtModule);
  EXPECT_EQ(g_shaders.Find(1)->rtModule, VK_NULL_HANDLE);  // identical: no module

  ShaderTable_Reset();
  ShaderTableInputs none = Inputs();
  none.spvDir = dir.string();
  none.rtDir = (t / "no_rt").string();
  const std::string err2 = CaptureStderr([&] { EXPECT_TRUE(ShaderTable_Load(none)); });
  EXPECT_TRUE(Has(err2, "no RT shadow variant cache at")) << err2;
}

TEST_F(ShaderTableTest, WorldTransformTableReadOncePerProcess) {
  TempDir t;
  const fs::path dir = t / "assets" / "shader_spv";
  Pair(dir, "vs_0000000000000009", Spv(1), "{\"kind\": \"vs\"}");
  WriteWholeFile(t / "config" / "rt_world_xform.json",
                 "{\"vs_0000000000000009\": {\"stages\": \"world@3,palette@5\"},"
                 " \"vs_1\": {\"stages\": \"x@1\"}}");
  ShaderTableInputs in = Inputs();
  in.spvDir = dir.string();
  std::string err = CaptureStderr([&] { EXPECT_TRUE(ShaderTable_Load(in)); });
  EXPECT_TRUE(Has(err, "rt_world_xform.json (2 shaders)")) << err;
  const ShaderMeta* m = g_shaders.Find(9);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->hasWorldXform);
  EXPECT_EQ(m->xformStageCount, 2);
  EXPECT_EQ(m->xformStages[1], 5);
  EXPECT_EQ(m->xformPaletteMask, 2);
  // A second load in the same process keeps the table it read.
  g_shaders.Clear();
  g_shaderMap.clear();
  err = CaptureStderr([&] { EXPECT_TRUE(ShaderTable_Load(in)); });
  EXPECT_FALSE(Has(err, "world-transform table")) << err;
  EXPECT_TRUE(g_shaders.Find(9)->hasWorldXform);
}

TEST_F(ShaderTableTest, DrawLookupUnderTheSwitches) {
  ShaderMeta vs, ps, other;
  vs.module = Handle(1);
  ps.module = Handle(2);
  other.module = Handle(3);
  ShaderTable_Insert(10, vs);
  ShaderTable_Insert(20, ps);
  ShaderTable_Insert(10, other);  // the FlatCache replaces, the map keeps the first
  EXPECT_EQ(ShaderTable_LookupDraw(10, 20).vs->module, Handle(3));
  EXPECT_EQ(ShaderTable_LookupDraw(10, 20).ps->module, Handle(2));
  EXPECT_EQ(ShaderTable_LookupDraw(11, 20).vs, nullptr);
  EXPECT_EQ(g_flatCacheChecked, 0u);

  g_flatCacheOff = true;
  EXPECT_EQ(ShaderTable_LookupDraw(10, 20).vs->module, Handle(1));
  g_flatCacheOff = false;

  // Verify: both are asked; a different module and a hash only one side holds disagree.
  g_shaders.Insert(30, ps);
  g_flatCacheVerify = true;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(ShaderTable_LookupDraw(10, 20).vs->module, Handle(3));  // FlatCache answers
    EXPECT_EQ(ShaderTable_LookupDraw(11, 30).ps, g_shaders.Find(30));
    ShaderTable_LookupDraw(11, 21);  // missing from both: they agree
  });
  EXPECT_EQ(g_flatCacheChecked, 6u);
  EXPECT_EQ(g_flatCacheDisagreed, 2u);
  EXPECT_TRUE(Has(err,
                  "[vk] FLAT CACHE DISAGREEMENT (shaders) #1: vs 000000000000000a ps "
                  "0000000000000014\n"))
      << err;
  EXPECT_TRUE(Has(err, "#2: vs 000000000000000b ps 000000000000001e\n"));
  err = CaptureStderr([&] {
    for (int i = 0; i < 10; ++i) ShaderTable_LookupDraw(10, 20);
  });
  EXPECT_EQ(g_flatCacheDisagreed, 12u);
  EXPECT_TRUE(Has(err, "#8:"));
  EXPECT_FALSE(Has(err, "#9:"));
  g_flatCacheOff = true;  // with both switches the map answers
  EXPECT_EQ(ShaderTable_LookupDraw(10, 20).vs->module, Handle(1));
}
}  // namespace
