// The shader table over temporary caches: the search order, what each broken file costs,
// the hashes file names give, the variant directory, and the draw's lookup under the
// FlatCache switches. Module creation is a fake that hands out numbered handles.
#include "runtime/gpu/cache/shader_table.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRefuse = 0xDEADu;  // first word the fake refuses to make a module from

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
      if (w[0] == kRefuse) return VkShaderModule(VK_NULL_HANDLE);
      firstWords.push_back(w[0]);
      return Handle(next++);
    };
    return in;
  }
};

std::vector<uint8_t> Spv(uint32_t first, size_t words = 2) {
  std::vector<uint8_t> b(words * 4, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(first >> (8 * i));
  return b;
}

void Pair(const fs::path& dir, const std::string& stem, std::vector<uint8_t> spv,
          const std::string& meta = "{}") {
  WriteBytes(dir / (stem + ".spv"), spv);
  WriteWholeFile(dir / (stem + ".meta.json"), meta);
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
