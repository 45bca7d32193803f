// Translated ALU programs on SwiftShader (validation on, zero messages): the read-back pixels
// equal the CPU reading of the same microcode, for every opcode of the corpus, both
// control-flow forms and a few hundred seeded random programs.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/shader/shader_abi.h"
#include "runtime/shader/translator.h"
#include "tests/support/dxc_standin.h"
#include "tests/support/text.h"
#include "tests/support/ucode_eval.h"
#include "tests/support/vk_harness.h"
#include "tools/ucode_writer/random_program.h"
#include "tools/ucode_writer/ucode_corpus.h"

using namespace ucode;
using UcodeEval::Float4;

namespace {
constexpr uint32_t kWidth = 8, kHeight = 4;
// As many as keep the generated-program test well under a minute here.
constexpr uint32_t kGeneratedSeeds = 45;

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
    return DrawModule(r.spirv);
  }

  std::vector<float> DrawModule(const std::vector<uint8_t>& spirv) {
    std::vector<uint32_t> ps(spirv.size() / 4);
    std::memcpy(ps.data(), spirv.data(), ps.size() * 4);
    uint32_t push[8] = {};
    const uint64_t addrs[3] = {vsConst->address, psConst->address, shared->address};
    std::memcpy(push, addrs, sizeof addrs);
    std::vector<float> rgba;
    EXPECT_TRUE(h.Draw(vs, ps, kWidth, kHeight, push, rgba)) << h.error();
    return rgba;
  }

  // The pixels the CPU reading expects, row after row.
  std::vector<float> Expected(const std::vector<uint8_t>& bytes,
                              const UcodeEval::TextureFn& texture = {}) {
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
        EXPECT_TRUE(UcodeEval::RunPixel(bytes, in, texture, out));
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
    ExpectEqualPixels(DrawProgram(bytes), Expected(bytes), what, tolerance);
  }
  static void ExpectEqualPixels(const std::vector<float>& got, const std::vector<float>& want,
                                const std::string& what, float tolerance = 2e-5f) {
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

namespace {
Slot ExportR(uint32_t reg) {
  Alu out;
  out.vop = 2;
  out.a = R(reg);
  out.b = R(reg);
  out.exportDst = true;
  out.vmask = 0xF;
  return Encode(out);
}

// What the fixture's heaps answer (see VkHarness): the 4 x 2 texture sampled nearest with
// clamp to edge, its weights, and the one texel of the 1D and 3D textures.
Float4 HarnessTexture(const UcodeEval::TextureFetch& f) {
  const float size[2] = {static_cast<float>(VkHarness::kTex2DWidth),
                         static_cast<float>(VkHarness::kTex2DHeight)};
  const float offset[2] = {f.offsetX, f.offsetY};
  if (f.op == 19) {
    Float4 w{0, 0, 0, 0};
    for (int i = 0; i < 2 && f.dim == 1; ++i) {
      const float v = f.coord[i] * size[i] + offset[i] - 0.5f;
      w[i] = std::isnan(f.coord[i]) ? 0.0f : v - std::floor(v);
    }
    return w;
  }
  if (f.dim == 1) {
    float t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::clamp(std::floor(f.coord[i] * size[i] + offset[i]), 0.0f, size[i] - 1);
    return {t[0], t[1], t[0] + 10 * t[1], 1};
  }
  return {7, 8, 9, 1};
}
}  // namespace

// MOVA a0 = floor(y), then a maximum with address load whose operands are both a0-relative:
// they read the a0 from before the instruction, and the next instruction reads the new one.
// With a scalar address load beside it, the scalar's a0 is the one that stays.
TEST_F(AluExec, MaxaReadsItsOperandsBeforeItWritesA0) {
  for (const uint32_t scalar : {50u, 24u}) {
    SCOPED_TRACE("scalar opcode " + std::to_string(scalar));
    Alu mova;
    mova.sop = 24;
    mova.c = R(31, "yyyy");
    Alu maxa;
    maxa.vop = 29;
    maxa.vdst = 1;
    maxa.vmask = 0xF;
    maxa.a = K(50, "xyzw");
    maxa.b = K(50, "wzyx");
    maxa.relative = true;
    maxa.relA0 = true;
    maxa.sop = scalar;
    maxa.c = K(3, "wwww");  // the scalar load: a0 = floor(c3.w) = 2
    Alu after;
    after.vop = 0;
    after.vdst = 1;
    after.vmask = 0xF;
    after.a = R(1);
    after.b = K(60);
    after.relative = true;
    after.relA0 = true;
    Program p;
    p.Exec({Encode(mova), Encode(maxa), Encode(after)});
    p.End({ExportR(1)});
    ExpectAgree(p.Bytes(), "scalar opcode " + std::to_string(scalar));
  }
}

// A loop whose constant counts 0 runs its body no time, in the structured form and in the
// switch form an unrelated, untaken jump with bit 33 brings: the pixels are those of the
// same program without the loop, and the CPU reading's.
TEST_F(AluExec, ALoopCountingZeroRunsNoTimeInEitherForm) {
  ASSERT_EQ(base.loops[2] & 0xFF, 0u);
  Alu seed;
  seed.vop = 0;
  seed.vdst = 1;
  seed.vmask = 0xF;
  seed.a = R(31, "xyxy");
  seed.b = K(2);
  Alu body = seed;
  body.a = R(1);
  body.b = K(5);
  auto build = [&](bool withLoop, bool switchForm) {
    Program p;
    p.Exec({Encode(seed)});
    p.Raw(JumpCf(p.NextCf() + 1, false, false, switchForm, 37, false));  // bool 37 is set
    if (withLoop) {
      const uint32_t start = p.NextCf();
      p.Raw(LoopStartCf(2));
      p.Exec({Encode(body)});
      p.Raw(LoopEndCf(2, start + 1));
    }
    p.End({ExportR(1)});
    return p.Bytes();
  };
  const std::vector<float> without = DrawProgram(build(false, false));
  for (const bool switchForm : {false, true}) {
    const std::string what = switchForm ? "switch form" : "structured form";
    const std::vector<uint8_t> bytes = build(true, switchForm);
    ExpectEqualPixels(DrawProgram(bytes), without, what);
    ExpectAgree(bytes, what);
  }
}

// A scalar operation's R operand names the register its vector half writes: it reads the
// value from before the write, as source C does. R is picked by the opcode's low bit, C's
// register flag and C's swizzle; the cases cover each constant-and-register operation.
TEST_F(AluExec, TheScalarROperandReadsBeforeTheVectorHalfWrites) {
  struct Case {
    uint32_t sop, vdst;
    bool cReg;
    uint32_t swz;  // C's raw swizzle: bits 0-1 R's component, 2-5 part of R, 6-7 K's
  } cases[] = {{43, 1, false, 0x01},
               {44, 2, true, 0xC2},
               {45, 5, false, 0x47},
               {46, 6, true, 0x04},
               {47, 3, true, 0x83}};
  for (const Case& c : cases) {
    SCOPED_TRACE("scalar opcode " + std::to_string(c.sop));
    Alu first;  // gives the register a value of its own first
    first.vop = 1;
    first.vdst = c.vdst;
    first.vmask = 0xF;
    first.a = R(31, "yxyx");
    first.b = K(7);
    Alu both;
    both.vop = 0;
    both.vdst = c.vdst;
    both.vmask = 0xF;
    both.a = R(c.vdst);
    both.b = K(9, "wzyx");
    both.sop = c.sop;
    both.sdst = 0;
    both.smask = 0xF;
    both.c.reg = c.cReg;
    both.c.index = c.cReg ? 4 : 11;
    both.c.swz = c.swz;
    Alu sum;
    sum.vop = 0;
    sum.vdst = 0;
    sum.vmask = 0xF;
    sum.a = R(0);
    sum.b = R(c.vdst);
    Program p;
    p.Exec({Encode(first), Encode(both), Encode(sum)});
    p.End({ExportR(0)});
    ExpectAgree(p.Bytes(), "scalar opcode " + std::to_string(c.sop));
  }
}

// Seeded random valid programs with control flow (see RandomValidProgram): each translates
// into a module that validates and carries nothing SwiftShader cannot run, or is refused by
// the translator's own line; each pixel program's pixels are the CPU reading's. The
// fixture's loop constants count 3, 2 and 0; bool 37 is set and bool 0 clear; constants 1,
// 16, 18, 31 and 38 have an x texel centre in y and a y texel centre in z.
TEST_F(AluExec, GeneratedProgramsAgreeWithTheCpuReading) {
  ASSERT_EQ(base.loops[0], 3u);
  ASSERT_EQ(base.loops[1], 2u);
  ASSERT_EQ(base.loops[2], 0u);
  RandomProgramOptions options;
  options.coordConsts = {1, 16, 18, 31, 38};
  for (uint32_t seed = 1; seed <= kGeneratedSeeds; ++seed) {
    options.vertex = seed % 8 == 0;
    const RandomProgram rp = RandomValidProgram(seed, options);
    const std::vector<uint8_t> bytes = rp.program.Bytes();
    const std::string what = "generated seed " + std::to_string(seed);
    SCOPED_TRACE(what);
    ShaderTranslator::Result r;
    std::string err;
    const bool translated =
        ShaderTranslator::Translate(Name(rp.vertex, bytes), bytes.data(), bytes.size(), r, err);
    if (rp.refusedSlot >= 0) {
      EXPECT_FALSE(translated);
      EXPECT_TRUE(Has(err, "get-weights fetch of a ")) << err;
      EXPECT_TRUE(Has(err, "in instruction slot " + std::to_string(rp.refusedSlot) + ":")) << err;
      EXPECT_FALSE(Has(err, "\n")) << err;
      if (HasFailure()) return;
      continue;
    }
    ASSERT_TRUE(translated) << err << "\n" << r.hlsl.substr(std::min<size_t>(r.hlsl.size(), 26192));
    std::vector<uint32_t> words(r.spirv.size() / 4);
    std::memcpy(words.data(), r.spirv.data(), words.size() * 4);
    std::string messages;
    EXPECT_TRUE(SpirvValid(words, &messages)) << messages;
    const std::string dis = Disassemble(words);
    ASSERT_FALSE(dis.empty());
    EXPECT_FALSE(Has(dis, "Int64"));
    EXPECT_FALSE(Has(dis, "OpConvertUToPtr"));
    EXPECT_FALSE(Has(dis, "OpConvertPtrToU"));
    if (!rp.vertex)
      ExpectEqualPixels(DrawModule(r.spirv), Expected(bytes, HarnessTexture), what,
                        rp.approximate ? 1e-3f : 2e-5f);
    if (HasFailure()) return;
  }
}

// The programs the generated-program test once failed on, each kept in its smallest form.
// "log2 of 0": an early generator's seed 169 took log2 of a constant 0 (c8.w), which
// SwiftShader's log2 made -127 instead of the most negative float.
TEST_F(AluExec, GeneratedProgramRegressions) {
  Alu log0;
  log0.sop = 15;
  log0.c = K(8, "wwww");
  log0.absConst = true;
  log0.sdst = 1;
  log0.smask = 0xF;
  Alu sum;
  sum.vop = 0;
  sum.vdst = 1;
  sum.vmask = Mask("xy");
  sum.a = R(1);
  sum.b = R(31);
  Program p;
  p.Exec({Encode(log0), Encode(sum)});
  p.End({ExportR(1)});
  ASSERT_EQ(base.consts[8][3], 0.0f);
  ExpectAgree(p.Bytes(), "log2 of 0", 1e-3f);
}
