// The generated text for the edge cases of program structure, ALU and fetch translation,
// compared without white space.
#include <gtest/gtest.h>

#include "runtime/shader/translator.h"
#include "tests/support/text.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;

namespace {
// Applied to both the generated and the expected text, so layout can't cause a mismatch: "ps =
// r2.w + r2.x;" becomes "ps=r2.w+r2.x;". Line breaks go too, which runs preprocessor lines into
// their neighbours.
std::string Squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The HLSL after the common header, squeezed.
std::string Body(bool vertex, const Program& p) {
  const std::vector<uint8_t> bytes = p.Bytes();
  ShaderTranslator::Result r;
  std::string err;
  EXPECT_TRUE(
      ShaderTranslator::TranslateText(Name(vertex, bytes), bytes.data(), bytes.size(), r, err))
      << err;
  // Searched before squeezing because the marker contains line breaks. If it is missing the whole
  // text is kept, so the failure message still has something to show.
  const size_t at = r.hlsl.find("#ifdef __spirv__\n\n#define");
  return Squeeze(at == std::string::npos ? r.hlsl : r.hlsl.substr(at));
}

// Copies a register to an export as the maximum of the register with itself. In the cases here
// target 62 is the vertex position, and low numbers are interpolators from a vertex shader or
// colours from a pixel shader.
Slot Export(uint32_t reg, uint32_t target) {
  Alu a;
  a.vop = 2;
  a.a = R(reg);
  a.b = R(reg);
  a.exportDst = true;
  a.vdst = target;
  a.vmask = 0xF;
  return Encode(a);
}

// The strings may be written with any spacing, since Check squeezes them. The program is held by
// value, so the builder it came from can go out of scope.
struct Case {
  const char* what;
  bool vertex;
  Program program;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Looks for each string on its own, so order is only tested within one string; statements that
// must follow each other belong in a single entry.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  const std::string body = Body(c.vertex, c.program);
  for (const std::string& s : c.present) EXPECT_TRUE(Has(body, Squeeze(s))) << s << "\n" << body;
  for (const std::string& s : c.absent) EXPECT_FALSE(Has(body, Squeeze(s))) << s;
}
}  // namespace

TEST(HlslText, AluStatements) {
  std::vector<Case> cases;
  {
    Alu a;
    // One instruction exports from both halves. The masks xyz and w don't overlap here, so the
    // vector half writes xyz and the scalar result ps goes to w.
    a.exportDst = true;
    a.vmask = Mask("xyz");
    a.smask = Mask("w");
    a.vop = 0;
    a.a = R(0);
    a.b = K(1);
    a.sop = 0;
    // The scalar sum takes the fourth and first swizzle entries, so "xyzw" reads r2.w + r2.x.
    a.c = R(2, "xyzw");
    Program p;
    p.End({Encode(a)});
    cases.push_back({"export xyz + w",
                     false,
                     p,
                     {"oC0.xyz = r0.xyz + pc(1).xyz;", "ps = r2.w + r2.x;", "oC0.w = ps;"},
                     {"oC0.w = 1.0;"}});
    // Now both masks claim w. In an export such an overlap means the constant 1.0, so the vector
    // result is cut to xyz and ps is not written to w.
    a.vmask = 0xF;
    Program q;
    q.End({Encode(a)});
    cases.push_back({"export xyzw + w",
                     false,
                     q,
                     {"oC0.xyz = (r0.xyzw + pc(1).xyzw).xyz;", "oC0.w = 1.0;"},
                     {"oC0.w = ps;"}});
    // The same overlap, moved to x. The dst call keeps its full operands and is trimmed to yzw
    // afterwards, because each of its components is computed differently.
    a.smask = Mask("x");
    a.vop = 28;
    Program d;
    d.End({Encode(a)});
    cases.push_back({"export xyzw + x of dst",
                     false,
                     d,
                     {"oC0.yzw = (dst(r0.xyzw, pc(1).xyzw)).yzw;", "oC0.x = 1.0;"},
                     {}});
  }
  {
    // Identical operands, signs included, stay a plain max.
    Alu a;
    a.vop = 2;
    a.vdst = 1;
    a.vmask = 0xF;
    a.a = R(3, "yxwz", true);
    a.b = R(3, "yxwz", true);
    // Here the operands differ in sign, so the text offers xe_max under XE_FLOOR_PAINT and max
    // otherwise. The saturate from vsat has to enclose both branches of the #ifdef.
    Alu b = a;
    b.b = R(3, "yxwz");
    b.vsat = true;
    Program p;
    p.End({Encode(a), Encode(b)});
    cases.push_back({"maximum",
                     false,
                     p,
                     {"r1.xyzw = max(-r3.yxwz, -r3.yxwz);",
                      "r1.xyzw = saturate(\n#ifdef XE_FLOOR_PAINT\nxe_max(-r3.yxwz, r3.yxwz, "
                      "xe_floor)\n#else\nmax(-r3.yxwz, r3.yxwz)\n#endif\n);"},
                     {}});
  }
  {
    // Only the scalar half runs, since the vector mask is empty. a0 is rounded to nearest and
    // clamped, while ps keeps the raw value: r0.x = 2.5 gives a0 = 3, and 300 gives 255.
    Alu toA0;
    toA0.vmask = 0;
    toA0.sop = 23;
    toA0.c = R(0, "xyzx");  // x at both scalar positions
    Alu rel;
    rel.vop = 1;
    rel.vdst = 2;
    rel.vmask = Mask("x");
    rel.a = K(12);
    rel.b = K(200, "xyzw");
    // The a0 offset applies to both constants and so does abs: with a0 = 3 the product reads c15
    // and c203. The instruction must follow the one that sets a0.
    rel.relative = true;
    rel.relA0 = true;
    rel.absConst = true;
    Program p;
    p.Exec({Encode(toA0), Encode(rel)});
    p.End({Export(2, 62)});
    cases.push_back({"a0 and relative constants",
                     true,
                     p,
                     {"ps = max(r0.x, r0.x);", "a0 = (int)clamp(floor(r0.x + 0.5), -256.0, 255.0);",
                      "r2.x = abs(vc(12 + a0).x) * abs(vc(200 + a0).x);"},
                     {}});
  }
  {
    Alu push;
    push.vop = 22;
    push.vdst = 2;
    // With mask yz the predicate is tested on y: operand a gives r0.y, and b, swizzled wzyx, gives
    // r0.z. Both written components then depend on the new p0.
    push.vmask = Mask("yz");
    push.a = R(0);
    push.b = R(0, "wzyx");
    // clip drops the pixel when its argument is negative, so a comparison that holds has to select
    // -1.
    Alu kill;
    kill.vop = 26;
    kill.a = R(1);
    kill.b = K(4);
    // The scalar kill also leaves its 1 or 0 in ps, so ps is assigned first and the clip tests
    // that value.
    Alu skill;
    skill.vmask = 0;
    skill.sop = 39;
    skill.c = R(0, "yyyy");
    // p0 is set before ps, which depends on it: r1.w = 0.5 gives p0 true and ps = 0, r1.w = 3
    // gives p0 false and ps = 2.
    Alu pred;
    pred.vmask = 0;
    pred.sop = 32;
    pred.c = R(1, "wwww");
    Alu empty;  // both masks empty, scalar retain: nothing but the guard
    empty.vop = 1;
    empty.predicated = true;
    empty.predTrue = true;
    Program p;
    p.Exec({Encode(push), Encode(kill), Encode(skill), Encode(pred), Encode(empty)});
    p.End({Export(2, 0)});
    cases.push_back(
        {"predicates and kills",
         false,
         p,
         {"p0 = r0.y == 0.0 && r0.z > 0.0;", "r2.yz = p0 ? 0.0 : r0.yz + 1.0;",
          "clip(any(r1.x >= pc(4).x) ? -1 : 1);", "ps = r0.y == 1.0; clip(ps != 0.0 ? -1 : 1);",
          "p0 = r1.w - 1.0 <= 0.0; ps = p0 ? 0.0 : (r1.w - 1.0);", "if (p0) { }"},
         {}});
  }
  {
    // An opcode the translator doesn't know assigns the destination to itself, so the old value
    // survives, the text stays valid HLSL and the comment names the number.
    Alu v30;
    v30.vop = 30;
    v30.vdst = 1;
    v30.vmask = Mask("xy");
    Alu s41;
    s41.vmask = 0;
    s41.sop = 41;
    Program p;
    p.Exec({Encode(v30), Encode(s41)});
    p.End({Export(1, 0)});
    cases.push_back({"unhandled opcodes",
                     false,
                     p,
                     {"r1.xy = r1.xy /* unhandled vector opcode 30 */;",
                      "ps = ps /* unhandled scalar opcode 41 */;"},
                     {}});
  }
  {
    // The scalar side reads its source as it was before the vector result replaced it.
    Alu a;
    a.vop = 0;
    // The vector half overwrites r1, the scalar half's source, hence the copy. With r1 = (1, 0, 0,
    // 2) and c2 = (5, 0, 0, 0), r1.x becomes 6 but ps must be 2 + 1 = 3, not 8.
    a.vdst = 1;
    a.vmask = 0xF;
    a.a = R(1);
    a.b = K(2);
    a.sop = 0;
    a.sdst = 2;
    a.smask = Mask("x");
    a.c = R(1, "xyzw");
    Alu other = a;  // a scalar source elsewhere reads the register itself
    other.c = R(3, "xyzw");
    Program p;
    p.Exec({Encode(a), Encode(other)});
    p.End({Export(1, 0)});
    cases.push_back({"vector and scalar read together",
                     false,
                     p,
                     {"xeScalarSrc = r1; r1.xyzw = r1.xyzw + pc(2).xyzw; ps = xeScalarSrc.w + "
                      "xeScalarSrc.x; r2.x = ps;",
                      "r1.xyzw = r1.xyzw + pc(2).xyzw; ps = r3.w + r3.x;"},
                     {}});
  }
  for (const Case& c : cases) Check(c);
}

TEST(HlslText, FetchStatements) {
  std::vector<Case> cases;
  {
    VFetch v;
    v.dst = 1;
    v.dstSwz = DstSwz("xyz1");
    v.format = 16;
    // A fetch that writes only constants: x gets 0, y gets 1, and the blanks leave z and w alone.
    // Its input is still declared, at location 4, but no statement reads it, as the absent string
    // checks.
    VFetch constOnly = v;
    constOnly.dst = 2;
    constOnly.dstSwz = DstSwz("01__");
    constOnly.fetchConst = 3;
    Program p;
    p.Exec({Encode(v), Encode(constOnly)});
    // Target 40 has no matching output, so its value goes to xeUnlinkedExport and the statement
    // remains valid. The position is scaled and offset after the exports, multiplied by oPos.w so
    // that the shift survives the perspective divide.
    p.End({Export(1, 62), Export(1, 0), Export(1, 1), Export(1, 5), Export(2, 40)});
    cases.push_back(
        {"declared fetches and exports",
         true,
         p,
         {"[[vk::location(0)]] in float4 iPosition0 : POSITION0,",
          "[[vk::location(4)]] in float4 iTexCoord0 : TEXCOORD0,",
          "r1.xyz = XeUnpack_10_11_11(iPosition0.x).xyz; r1.w = 1.0;", "r2.x = 0.0; r2.y = 1.0;",
          "oTexCoord0.xyzw = max(r1.xyzw, r1.xyzw);", "oTexCoord1.xyzw =", "oTexCoord5.xyzw =",
          "xeUnlinkedExport.xyzw =", "oPos.xy = oPos.xy * g_PosScale + g_PosOffset * oPos.w;",
          "oPos.xy += g_HalfPixelOffset * oPos.w;", "return;"},
         {"r2.xy = iTexCoord0"}});
  }
  {
    // The integer 10_10_10_2 and the 32-bit integer arrive as their raw word; the fraction
    // form of 10_10_10_2 is a normalised format the pipeline converts.
    VFetch packed;
    packed.dst = 1;
    packed.dstSwz = DstSwz("xyzw");
    packed.format = 7;
    packed.isSigned = true;
    packed.integer = true;
    VFetch word = packed;
    word.dst = 2;
    word.format = 33;
    word.isSigned = false;
    word.integer = false;
    word.fetchConst = 3;
    // Same format and sign as packed, with only the integer flag cleared; that alone must keep the
    // r3 fetch away from the word decoder.
    VFetch fraction = packed;
    fraction.dst = 3;
    fraction.integer = false;
    fraction.fetchConst = 5;
    Program p;
    p.Exec({Encode(packed), Encode(word), Encode(fraction)});
    p.End({Export(1, 62), Export(2, 0), Export(3, 1)});
    cases.push_back({"raw-word inputs decoded by the header",
                     true,
                     p,
                     {"r1.xyzw = XeDecodeVfetchWord(7u, asuint(iPosition0.x), 1u, 1u).xyzw;",
                      "r2.xyzw = XeDecodeVfetchWord(33u, asuint(iTexCoord0.x), 0u, 0u).xyzw;"},
                     {"r3.xyzw = XeDecodeVfetchWord"}});
  }
  {
    // Computes the address in r5. Fetching through a computed register, and not through the
    // incoming vertex index, is what calls for XeVfetchDep in place of a declared input.
    Alu idx;
    idx.vop = 0;
    idx.vdst = 5;
    idx.vmask = 0xF;
    idx.a = R(0);
    idx.b = K(0);
    VFetch full;
    full.src = 5;
    full.srcComp = 1;
    // Constant 31 with select 2 names slot 3 * 31 + 2 = 95.
    full.fetchConst = 31;
    full.select = 2;
    full.stride = 8;
    full.offset = -1;
    full.dstSwz = DstSwz("xyzw");
    full.isSigned = true;
    full.rounded = true;
    // A mini fetch reuses the slot, address and stride of the full fetch before it, so its own
    // stride of 0 comes out as 8u. Offset, format and flags are its own.
    VFetch mini = full;
    mini.mini = true;
    mini.stride = 0;
    mini.offset = 4;
    mini.format = 34;
    mini.isSigned = false;
    mini.rounded = false;
    mini.integer = true;
    Program p;
    p.Exec({Encode(idx), Encode(full), Encode(mini)});
    p.End({Export(1, 62)});
    cases.push_back({"dependent and mini fetches",
                     true,
                     p,
                     {"r1.xyzw = XeVfetchDep(95u, r5.y, 1u, 8u, -1, 38u, 1u, 0u).xyzw;",
                      "r1.xyzw = XeVfetchDep(95u, r5.y, 0u, 8u, 4, 34u, 0u, 1u).xyzw;"},
                     {}});
  }
  {
    // Offsets count half texels: -1 becomes -0.5 and 3 becomes 1.5. The descriptor index is loaded
    // at 4 bytes per fetch constant, 12 for constant 3 and 28 for constant 7; the 1D and sampler
    // loads for constant 3 sit at 300 and 204, the same 12 past 288 and 192.
    TFetch t;
    t.fetchConst = 3;
    t.dim = 1;
    t.src = 0;
    t.coordSwz = CoordSwz("yx");
    t.dstSwz = DstSwz("xyz1");
    t.offsetX = -1;
    t.offsetY = 3;
    TFetch w = t;
    w.op = 19;
    w.fetchConst = 7;
    w.offsetX = 0;
    w.offsetY = 0;
    // Swaps the two weights and leaves z and w unwritten, so one r2.xy assignment is enough.
    w.dstSwz = DstSwz("yx__");
    w.dst = 2;
    TFetch high = t;
    high.fetchConst = 20;
    high.dim = 0;
    high.dst = 3;
    // The predicate sense is left at false, so the guard is !p0. It has to enclose both the
    // sampled xyz and the constant w.
    high.predicated = true;
    // Takes three coordinates plus the cubeMapData gathered by cube instructions. The offsets
    // copied from t don't appear in the cube call, nor in the 1D one above.
    TFetch cube = t;
    cube.dim = 3;
    cube.coordSwz = CoordSwz("xyz");
    cube.dst = 4;
    Program p;
    p.Exec({Encode(t), Encode(w), Encode(high), Encode(cube)});
    p.End({Export(1, 0)});
    cases.push_back(
        {"texture fetches",
         false,
         p,
         {"#define s3_Texture2DDescriptorIndex XeLoadSharedU32(12u)",
          "#define s3_Texture1DDescriptorIndex XeLoadSharedU32(300u)",
          "#define s3_SamplerDescriptorIndex XeLoadSharedU32(204u)",
          "#define s7_Texture2DDescriptorIndex XeLoadSharedU32(28u)",
          "#define s20_TextureCubeDescriptorIndex 0u",
          "r1.xyz = tfetch2D(s3_Texture2DDescriptorIndex, s3_SamplerDescriptorIndex, "
          "r0.yx, float2(-0.5, 1.5)).xyz; r1.w = 1.0;",
          "r2.xy = getWeights2D(s7_Texture2DDescriptorIndex, s7_SamplerDescriptorIndex, "
          "r0.yx, float2(0, 0)).yx;",
          "if (!p0) { r3.xyz = tfetch1D(s20_Texture1DDescriptorIndex, "
          "s20_SamplerDescriptorIndex, r0.y).xyz; r3.w = 1.0; }",
          "r4.xyz = tfetchCube(s3_TextureCubeDescriptorIndex, s3_SamplerDescriptorIndex, "
          "r0.xyz, cubeMapData).xyz;",
          "[branch] if ((g_SpecConstants() & SPEC_CONSTANT_ALPHA_TEST) != 0)"},
         {}});
  }
  for (const Case& c : cases) Check(c);
}

TEST(HlslText, ProgramStructure) {
  std::vector<Case> cases;
  Alu set;
  set.vmask = 0;
  set.sop = 27;
  set.c = R(0, "xxxx");
  Alu work;
  work.vop = 1;
  work.vdst = 1;
  work.vmask = 0xF;
  work.a = R(0);
  work.b = K(5);
  {
    // Two jumps to the same target close two blocks there.
    Program p;
    // Control-flow entries count from 0: this clause is 0, the jumps are 1 and 2, the work is 3
    // and the end is 4.
    p.Exec({Encode(set)});
    // A jump skips code, so the block it opens carries the opposite condition: jumping when p0 is
    // true gives if (!p0), and jumping when bool 37 is false gives a test for != 0.
    p.Raw(JumpCf(4, false, true, false, 0, true));
    p.Raw(JumpCf(4, false, false, false, 37, false));
    p.Exec({Encode(work)});
    p.End({Export(1, 0)});
    cases.push_back(
        {"structured jumps",
         false,
         p,
         {"if (!p0) { if (g_BoolConstant(37) != 0) { r1.xyzw = r0.xyzw * pc(5).xyzw; } }"},
         {"case 0:", "uint pc"}});
  }
  {
    Program p;
    p.Exec({Encode(set)});
    // The ranges 1 to 3 and 2 to 4 cross, which nested braces can't express. In the switch each
    // entry is a case: a jump sets pc and continues, and an untaken one falls into the next case.
    p.Raw(JumpCf(3, false, true, true, 0, false));
    p.Raw(JumpCf(4, true, false, false, 0, false));
    p.Exec({Encode(work)});
    p.End({Export(1, 0)});
    cases.push_back({"switch form",
                     false,
                     p,
                     {"uint pc = 0; while (true) { switch (pc) { case 0:",
                      "case 1: if (!p0) { pc = 3; continue; } case 2: pc = 4; continue; case 3:",
                      "break; } break; } }"},
                     {}});
  }
  {
    Program p;
    // Loop constant 2 supplies the count through i2.x; a count of 0 skips the body, because the
    // condition is tested first.
    p.Raw(LoopStartCf(2));
    p.Exec({Encode(work)});
    p.Raw(LoopEndCf(2, 1));
    p.Exec({Encode(work)}, 14);
    // The program stops with a kind 4 clause and no End, yet the alpha test and the return must
    // still close the text. The r0 and r31 set-up turns pixel centres into whole numbers, negative
    // in x for back faces: 3.5 gives 3 or -3.
    p.Exec({Export(1, 0)}, 4);
    cases.push_back(
        {"loop, kind 14 and kind 4",
         false,
         p,
         {"for (aL = 0; aL < i2.x; aL++) { r1.xyzw = r0.xyzw * pc(5).xyzw; }",
          "int4 i31 = LoopConstant(31);",
          "float4 r31 = float4((iPos.xy - 0.5) * float2(iFace ? 1.0 : -1.0, 1.0), 0.0, 0.0);",
          "float4 r0 = ((g_ParamGenMask & (1u << 0u)) != 0u) ? float4((iPos.xy - 0.5) * "
          "float2(iFace ? 1.0 : -1.0, 1.0), 0.0, 0.0) : iTexCoord0;",
          "[branch] if ((g_SpecConstants() & SPEC_CONSTANT_ALPHA_TEST) != 0) { clip(oC0.w - "
          "XeAlphaTestThreshold(iPos.xy)); } return; }"},
         {}});
  }
  {
    // Twenty declared fetches: TEXCOORD16 and up sit at locations 24 and up.
    Program p;
    std::vector<Slot> clause;
    // The first fetch becomes the position and the other nineteen TEXCOORD0 to 18. Index 18 lands
    // at location 18 + 8 = 26.
    for (uint32_t k = 0; k < 20; ++k) {
      VFetch v;
      v.dst = 1;
      v.dstSwz = DstSwz("xyzw");
      v.fetchConst = k;
      clause.push_back(Encode(v));
      // Clauses are cut at six fetches, so twenty make three full ones and leave two for the Exec
      // after the loop.
      if (clause.size() == 6) {
        p.Exec(clause);
        clause.clear();
      }
    }
    p.Exec(clause);
    p.End({Export(1, 62)});
    cases.push_back({"texture coordinates past 15",
                     true,
                     p,
                     {"[[vk::location(24)]] in float4 iTexCoord16 : TEXCOORD16,",
                      "[[vk::location(26)]] in float4 iTexCoord18 : TEXCOORD18,",
                      "r1.xyzw = tfetchTexcoord(g_SwappedTexcoords, iTexCoord18, 18).xyzw;"},
                     {}});
  }
  for (const Case& c : cases) Check(c);
}
