// Translated ALU programs on SwiftShader (validation on, zero messages): the read-back pixels
// equal the CPU reading of the same microcode, for every opcode of the corpus, both
// control-flow forms and a few hundred seeded random programs.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/shader/shader_abi.h"
#include "runtime/shader/translator.h"
#include "tests/support/dxc_standin.h"
#include "tests/support/ucode_eval.h"
#include "tests/support/vk_harness.h"
#include "tools/ucode_writer/ucode_corpus.h"

using namespace ucode;
using UcodeEval::Float4;

namespace {
constexpr uint32_t kWidth = 8, kHeight = 4;

// The value the vertex stage hands every interpolator: constant across the triangle.
Float4 Interpolant(uint32_t i) {
  return {0.25f + 0.5f * static_cast<float>(i), -0.375f * static_cast<float>(i + 1),
          static_cast<float>(i) - 3.5f, 1.5f + 0.125f * static_cast<float>(i)};
}

std::string VertexShader() {
  std::string s = "void main(uint v : SV_VertexID, out float4 oPos : SV_Position";
  for (int i = 0; i < 16; ++i)
    s += ", out float4 oTexCoord" + std::to_string(i) + " : TEXCOORD" + std::to_string(i);
  s += ", out float4 oColor0 : COLOR0, out float4 oColor1 : COLOR1) {\n"
       "  float2 p = float2((float)((v << 1) & 2u), (float)(v & 2u));\n"
       "  oPos = float4(p * 2.0 - 1.0, 0.0, 1.0);\n";
  auto lit = [](float f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
    return std::string(buf);
  };
  for (uint32_t i = 0; i < 18; ++i) {
    const Float4 v = Interpolant(i);
    s += std::string("  o") +
         (i < 16 ? "TexCoord" + std::to_string(i) : "Color" + std::to_string(i - 16)) +
         " = float4(" + lit(v[0]) + ", " + lit(v[1]) + ", " + lit(v[2]) + ", " + lit(v[3]) + ");\n";
  }
  return s + "}\n";
}

Float4 ConstantValue(uint32_t n) {
  return {0.25f * static_cast<float>(n % 7) - 0.5f, 1.5f - 0.125f * static_cast<float>(n % 11),
          0.75f * static_cast<float>(n % 5), 2.0f - static_cast<float>(n % 3)};
}

struct AluExec : ::testing::Test {
  static void SetUpTestSuite() { setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1); }

  VkHarness h;
  VkHarness::Buffer* vsConst = nullptr;
  VkHarness::Buffer* psConst = nullptr;
  VkHarness::Buffer* shared = nullptr;
  std::vector<uint32_t> vs;
  UcodeEval::Input base;
  float faceSign = 1.0f;

  void SetUp() override {
    ASSERT_TRUE(h.ok()) << h.error();
    vsConst = &h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
    psConst = &h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
    shared = &h.NewBuffer(ShaderAbi::kSharedBlockBytes);
    ASSERT_TRUE(h.ok()) << h.error();
    std::string log;
    ASSERT_TRUE(StandinCompile(WithCommonHeader(VertexShader(), "#define XENOS_VERTEX_SHADER\n"),
                               StandinArgs(true), vs, log))
        << log;
    for (uint32_t n = 0; n < 256; ++n) {
      base.consts[n] = ConstantValue(n);
      std::memcpy(static_cast<float*>(psConst->map) + 4 * n, base.consts[n].data(), 16);
    }
    base.loops[0] = 3;
    base.loops[1] = 2;
    base.bools[1] = 1u << 5;  // bool constant 37
    auto* sharedWords = static_cast<uint32_t*>(shared->map);
    for (uint32_t n = 0; n < 32; ++n)
      sharedWords[ShaderAbi::kSharedLoopConstants / 4 + n] = base.loops[n];
    for (uint32_t n = 0; n < 8; ++n)
      sharedWords[ShaderAbi::kSharedBoolConstants / 4 + n] = base.bools[n];
    // Which way the pixel position's x faces: the fixture's triangle decides.
    Program probe;
    Alu copy;
    copy.vop = 2;
    copy.a = R(31);
    copy.b = R(31);
    copy.exportDst = true;
    copy.vmask = 0xF;
    probe.End({Encode(copy)});
    const std::vector<float> px = DrawProgram(probe.Bytes());
    ASSERT_EQ(px.size(), 4u * kWidth * kHeight);
    faceSign = px[4 * 3] < 0 ? -1.0f : 1.0f;
    ASSERT_EQ(px[4 * 3], 3.0f * faceSign);
    ASSERT_EQ(px[4 * (2 * kWidth) + 1], 2.0f);
  }
  void TearDown() override { EXPECT_EQ(h.validationMessages(), 0u) << h.firstValidationMessage(); }

  std::vector<float> DrawProgram(const std::vector<uint8_t>& bytes) {
    ShaderTranslator::Result r;
    std::string err;
    const std::string name = Name(false, bytes);
    if (!ShaderTranslator::Translate(name, bytes.data(), bytes.size(), r, err)) {
      ADD_FAILURE() << name << ": " << err;
      return {};
    }
    std::vector<uint32_t> ps(r.spirv.size() / 4);
    std::memcpy(ps.data(), r.spirv.data(), ps.size() * 4);
    uint32_t push[8] = {};
    const uint64_t addrs[3] = {vsConst->address, psConst->address, shared->address};
    std::memcpy(push, addrs, sizeof addrs);
    std::vector<float> rgba;
    EXPECT_TRUE(h.Draw(vs, ps, kWidth, kHeight, push, rgba)) << h.error();
    return rgba;
  }

  // The pixels the CPU reading expects, row after row.
  std::vector<float> Expected(const std::vector<uint8_t>& bytes) {
    UcodeInfo info;
    std::string err;
    EXPECT_TRUE(ParseUcode(bytes.data(), bytes.size(), info, err)) << err;
    std::vector<float> want;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        UcodeEval::Input in = base;
        for (int r : info.inputs)
          if (r >= 0 && r <= 15)
            in.regs[static_cast<size_t>(r)] = Interpolant(static_cast<uint32_t>(r));
        in.regs[31] = {faceSign * static_cast<float>(x), static_cast<float>(y), 0, 0};
        UcodeEval::Output out;
        EXPECT_TRUE(UcodeEval::RunPixel(bytes, in, out));
        Float4 px{-7, -7, -7, -7};
        if (!out.killed && out.written[0]) px = out.colour[0];
        want.insert(want.end(), px.begin(), px.end());
      }
    }
    return want;
  }

  // `tolerance` relative to the value (at least 1): SwiftShader's transcendentals are
  // approximations good to a few parts in 10^4.
  void ExpectAgree(const std::vector<uint8_t>& bytes, const std::string& what,
                   float tolerance = 2e-5f) {
    const std::vector<float> got = DrawProgram(bytes);
    const std::vector<float> want = Expected(bytes);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      const float g = got[i], w = want[i];
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g)) << what << " value " << i;
      } else if (std::isinf(w) || std::fabs(w) >= 1e30f) {
        EXPECT_EQ(g, w) << what << " value " << i;
      } else {
        EXPECT_NEAR(g, w, tolerance * std::max(1.0f, std::fabs(w))) << what << " value " << i;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
};

bool AluOnly(const CorpusShader& s) {
  UcodeInfo info;
  std::string err;
  if (!ParseUcode(s.bytes.data(), s.bytes.size(), info, err)) return false;
  if (!info.vfetches.empty() || !info.tfetchConsts.empty()) return false;
  for (int e : info.exports)
    if (e != 0) return false;  // one colour target is bound
  for (const Exec& e : info.execs)
    if (e.sequence & 0x555) return false;
  return true;
}
}  // namespace

TEST_F(AluExec, EveryCorpusAluProgramAgreesWithTheCpuReading) {
  size_t n = 0;
  for (const CorpusShader& s : Corpus()) {
    if (s.vertex || !AluOnly(s)) continue;
    bool transcendental = false;
    for (const char* op : {"14", "15", "16", "17", "18", "19", "20", "21", "22", "40", "48", "49"})
      transcendental |= s.what == std::string("scalar opcode ") + op;
    ExpectAgree(s.bytes, s.name + " (" + s.what + ")", transcendental ? 1e-3f : 2e-5f);
    if (HasFailure()) return;
    ++n;
  }
  EXPECT_GT(n, 120u);
}

TEST_F(AluExec, StructuredAndSwitchFormsGiveEqualPixels) {
  Alu set;
  set.vmask = 0;
  set.sop = 29;  // p0 = r31.x > 2: true on the right of the target
  set.c = R(31, "xxxx");
  Alu minus;
  minus.vop = 0;
  minus.vdst = 1;
  minus.vmask = 0xF;
  minus.a = K(2);
  minus.b = R(31, "yxyx");
  Alu step;
  step.vop = 11;
  step.vdst = 1;
  step.vmask = 0xF;
  step.a = R(1);
  step.b = K(5, "wzyx");
  step.c = K(9, "xyzw");
  step.relative = true;  // aL
  for (const bool switchForm : {false, true}) {
    SCOPED_TRACE(switchForm ? "switch" : "structured");
    Program p;
    p.Exec({Encode(set), Encode(minus)});
    p.Raw(JumpCf(5, false, true, switchForm, 0, true));  // skip the loop where p0 holds
    p.Raw(LoopStartCf(0));
    p.Exec({Encode(step)});
    p.Raw(LoopEndCf(0, 3));
    p.Raw(JumpCf(6, false, false, false, 37, false));  // bool 37 is set: not taken
    Alu bump = minus;
    bump.a = R(1);
    bump.b = K(1);
    p.Exec({Encode(bump)});
    Alu out;
    out.vop = 2;
    out.a = R(1);
    out.b = R(1);
    out.exportDst = true;
    out.vmask = 0xF;
    p.End({Encode(out)});
    ExpectAgree(p.Bytes(), switchForm ? "switch form" : "structured form");
  }
  // The two forms' pixels are each the CPU reading's, so equal to each other.
}

TEST_F(AluExec, SeededRandomProgramsAgree) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    ExpectAgree(RandomAluProgram(seed, 10).Bytes(), "random seed " + std::to_string(seed));
    if (HasFailure()) return;
  }
}
