// Every corpus shader translates through the compiler stand-in into a module that validates
// for Vulkan 1.3 and carries none of the words SwiftShader cannot run.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/shader/translator.h"
#include "tests/support/dxc_standin.h"
#include "tests/support/text.h"
#include "tools/ucode_writer/ucode_corpus.h"

namespace {
// The compiler library is found once per process: point it at the stand-in before any test.
struct UseStandin : ::testing::Environment {
  void SetUp() override { setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new UseStandin);
}  // namespace

TEST(CorpusTranslate, EveryShaderBecomesAValidRunnableModule) {
  const std::vector<ucode::CorpusShader> corpus = ucode::Corpus();
  ASSERT_GT(corpus.size(), 150u);
  for (const ucode::CorpusShader& s : corpus) {
    SCOPED_TRACE(s.name + " (" + s.what + ")");
    ShaderTranslator::Result r;
    std::string err;
    ASSERT_TRUE(ShaderTranslator::Translate(s.name, s.bytes.data(), s.bytes.size(), r, err))
        << err << "\n"
        << r.hlsl.substr(std::min(r.hlsl.size(), static_cast<size_t>(26192)));
    ASSERT_EQ(r.spirv.size() % 4, 0u);
    std::vector<uint32_t> words(r.spirv.size() / 4);
    std::memcpy(words.data(), r.spirv.data(), r.spirv.size());
    std::string messages;
    EXPECT_TRUE(SpirvValid(words, &messages)) << messages;
    const std::string dis = Disassemble(words);
    ASSERT_FALSE(dis.empty());
    EXPECT_FALSE(Has(dis, "Int64"));
    EXPECT_FALSE(Has(dis, "OpConvertUToPtr"));
    EXPECT_FALSE(Has(dis, "OpConvertPtrToU"));
    EXPECT_TRUE(Has(r.meta, s.vertex ? "\"kind\": \"vs\"" : "\"kind\": \"ps\""));
  }
}

namespace {
ucode::Slot Copy(uint32_t reg, uint32_t exportTo) {
  ucode::Alu a;
  a.vop = 2;
  a.a = ucode::R(reg);
  a.b = ucode::R(reg);
  a.exportDst = true;
  a.vdst = exportTo;
  a.vmask = 0xF;
  return ucode::Encode(a);
}
}  // namespace

// What the compiler would refuse never reaches it: a vertex shader's cube instruction and
// kills, the z and w of a get-weights result and the y, z and w of the depth export become
// text it accepts; a get-weights fetch of a texture other than 2D is refused by the
// translator itself, in one line naming the instruction, before any compile.
TEST(CorpusTranslate, WhatTheCompilerWouldRefuseIsNeverEmitted) {
  using namespace ucode;
  struct Case {
    const char* what;
    bool vertex;
    std::vector<Slot> body;
    const char* refusal;  // null: translates
  };
  Alu cube;
  cube.vop = 18;
  cube.vdst = 2;
  cube.vmask = 0xF;
  cube.a = R(1);
  Alu vkill;
  vkill.vop = 26;
  vkill.vdst = 3;
  vkill.vmask = Mask("xy");
  vkill.a = R(1);
  vkill.b = K(2);
  Alu skill;
  skill.sop = 38;
  skill.c = R(1, "wwww");
  skill.sdst = 3;
  skill.smask = Mask("z");
  TFetch weights;
  weights.op = 19;
  weights.dim = 1;
  weights.src = 1;
  weights.dst = 2;
  weights.coordSwz = CoordSwz("xy");
  weights.dstSwz = DstSwz("zwxy");
  Alu depth;
  depth.exportDst = true;
  depth.vdst = 61;
  depth.vmask = Mask("xzw");
  depth.smask = Mask("yw");
  depth.exportZero = true;
  depth.vop = 0;
  depth.a = R(1);
  depth.b = K(1);
  depth.sop = 0;
  depth.c = R(1);
  std::vector<Case> cases = {
      {"vertex cube", true, {Encode(cube)}, nullptr},
      {"vertex kills", true, {Encode(vkill), Encode(skill)}, nullptr},
      {"get-weights z and w", false, {Encode(weights)}, nullptr},
      {"depth y, z and w", false, {Encode(depth)}, nullptr},
  };
  for (uint32_t dim : {0u, 2u, 3u}) {
    TFetch t = weights;
    t.dim = dim;
    t.coordSwz = CoordSwz("xyz");
    static const char* const kRefusals[4] = {
        "get-weights fetch of a 1D texture in instruction slot 2: only 2D textures have weights",
        "",
        "get-weights fetch of a 3D texture in instruction slot 2: only 2D textures have weights",
        "get-weights fetch of a cube texture in instruction slot 2: only 2D textures have weights"};
    Alu a = cube;
    a.vop = 0;
    // Slot 0 holds the control flow; the fetch is the second of the first clause.
    cases.push_back({"get-weights outside 2D", false, {Encode(a), Encode(t)}, kRefusals[dim]});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.Exec(c.body);
    if (c.vertex)
      p.End({Copy(1, 62), Copy(2, 0)});
    else
      p.End({Copy(2, 0)});
    const std::vector<uint8_t> bytes = p.Bytes();
    const std::string name = Name(c.vertex, bytes);
    ShaderTranslator::Result r;
    std::string err;
    if (c.refusal) {
      EXPECT_FALSE(ShaderTranslator::TranslateText(name, bytes.data(), bytes.size(), r, err));
      EXPECT_EQ(err, c.refusal);
      err.clear();
      EXPECT_FALSE(ShaderTranslator::Translate(name, bytes.data(), bytes.size(), r, err));
      EXPECT_EQ(err, c.refusal);
      continue;
    }
    if (!ShaderTranslator::Translate(name, bytes.data(), bytes.size(), r, err)) {
      ADD_FAILURE() << err;
      continue;
    }
    if (c.vertex) {
      EXPECT_FALSE(Has(r.hlsl, "clip("));
    }
    std::vector<uint32_t> words(r.spirv.size() / 4);
    std::memcpy(words.data(), r.spirv.data(), words.size() * 4);
    std::string messages;
    EXPECT_TRUE(SpirvValid(words, &messages)) << messages;
  }
}
