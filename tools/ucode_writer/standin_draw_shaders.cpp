#include "tools/ucode_writer/standin_draw_shaders.h"

#include <algorithm>
#include <cstdio>

#include "generated/standin_draw_scene.h"
#include "tools/ucode_writer/standin_shaders.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace ucode {
namespace {
Slot Fetch(uint32_t dst, uint32_t constant, uint32_t format, uint32_t stride, const char* swz) {
  VFetch f;
  f.dst = dst;
  f.fetchConst = constant / 3;
  f.select = constant % 3;
  f.format = format;
  f.stride = stride;
  f.dstSwz = DstSwz(swz);
  return Encode(f);
}

Slot Copy(uint32_t reg, uint32_t exportNumber) {
  Alu a;
  a.vop = 2;  // max(r, r): a plain copy
  a.a = R(reg);
  a.b = R(reg);
  a.exportDst = true;
  a.vdst = exportNumber;
  a.vmask = 0xF;
  return Encode(a);
}

// Slots in exec clauses of at most six.
void ExecAll(Program& p, const std::vector<Slot>& slots) {
  for (size_t at = 0; at < slots.size(); at += 6)
    p.Exec(std::vector<Slot>(slots.begin() + at, slots.begin() + std::min(at + 6, slots.size())));
}

// The position times the four rows of the projection, then the exports.
void ProjectAndExport(Program& p) {
  using namespace drawscene;
  std::vector<Slot> rows;
  for (uint32_t row = 0; row < 4; ++row) {
    Alu dot;
    dot.vop = 15;  // dp4
    dot.a = R(kVsPositionReg);
    dot.b = K(row);
    dot.vdst = kVsClipReg;
    dot.vmask = 1u << row;
    rows.push_back(Encode(dot));
  }
  p.Exec(rows);
  p.End({Copy(kVsClipReg, 62), Copy(kVsColourReg, 0)});
}
}  // namespace

std::vector<uint8_t> DrawSceneVs() {
  using namespace drawscene;
  Program p;
  p.Exec({Fetch(kVsPositionReg, kPositionFetch, kPositionFormat, kPositionStride, "xyz1"),
          Fetch(kVsColourReg, kColourFetch, kColourFormat, kColourStride, "xyzw")});
  ProjectAndExport(p);
  return p.Bytes();
}

std::vector<uint8_t> DrawManyWideVs() {
  using namespace drawscene;
  constexpr uint32_t kExtra = drawmany::kWideStreams - 2, kFirstReg = kVsClipReg + 1;
  std::vector<Slot> fetches = {
      Fetch(kVsPositionReg, kPositionFetch, kPositionFormat, kPositionStride, "xyz1"),
      Fetch(kVsColourReg, kColourFetch, kColourFormat, kColourStride, "xyzw")};
  std::vector<Slot> muls;
  for (uint32_t k = 0; k < kExtra; ++k) {
    fetches.push_back(
        Fetch(kFirstReg + k, drawmany::kWideFetchFirst + k, kColourFormat, kColourStride, "xyzw"));
    Alu mul;
    mul.vop = 1;
    mul.a = R(kVsColourReg);
    mul.b = R(kFirstReg + k);
    mul.vdst = kVsColourReg;
    mul.vmask = 0xF;
    muls.push_back(Encode(mul));
  }
  Program p;
  ExecAll(p, fetches);
  ExecAll(p, muls);
  ProjectAndExport(p);
  return p.Bytes();
}

std::vector<uint8_t> DrawScenePs() {
  using namespace drawscene;
  Alu mul;
  mul.vop = 1;
  mul.a = R(kPsColourReg);
  mul.b = K(0);
  mul.vdst = kPsResultReg;
  mul.vmask = 0xF;
  Program p;
  p.Exec({Encode(mul)});
  p.End({Copy(kPsResultReg, 0)});
  return p.Bytes();
}

std::vector<uint8_t> DrawTexDepVs() {
  using namespace drawtex;
  VFetch pos;
  pos.dst = 1;
  pos.fetchConst = 95 / 3;
  pos.select = 95 % 3;
  pos.format = 37;
  pos.stride = 4;
  pos.dstSwz = DstSwz("xy01");
  VFetch uv = pos;
  uv.dst = 2;
  uv.offset = 2;
  // r3.x = v + v, then + u: the corner's index, computed, so the fetch below is dependent.
  Alu twoV;
  twoV.vop = 0;  // add
  twoV.a = R(2, "yyyy");
  twoV.b = R(2, "yyyy");
  twoV.vdst = 3;
  twoV.vmask = Mask("x");
  Alu index = twoV;
  index.a = R(3, "xxxx");
  index.b = R(2, "xxxx");
  VFetch colour;
  colour.src = 3;
  colour.srcComp = 0;
  colour.dst = 4;
  colour.fetchConst = kDepFetch / 3;
  colour.select = kDepFetch % 3;
  colour.format = 6;
  colour.stride = 1;
  colour.dstSwz = DstSwz("xyzw");
  Program p;
  p.Exec({Encode(pos), Encode(uv), Encode(twoV), Encode(index)});
  p.Exec({Encode(colour)});
  p.End({Copy(1, 62), Copy(2, 0), Copy(4, 1)});
  return p.Bytes();
}

std::vector<uint8_t> DrawTexDepPs() {
  TFetch texel;
  texel.dim = 1;
  texel.src = 0;
  texel.coordSwz = CoordSwz("xy");
  texel.dstSwz = DstSwz("xyzw");
  texel.dst = 2;
  Alu redGreen;
  redGreen.vop = 2;  // max(r, r): a plain copy
  redGreen.vdst = 3;
  redGreen.vmask = Mask("xy");
  redGreen.a = R(2);
  redGreen.b = R(2);
  Alu blueAlpha = redGreen;
  blueAlpha.vmask = Mask("zw");
  blueAlpha.a = R(1);
  blueAlpha.b = R(1);
  Program p;
  p.Exec({Encode(texel), Encode(redGreen), Encode(blueAlpha)});
  p.End({Copy(3, 0)});
  return p.Bytes();
}

std::string DrawSceneInclude() {
  std::string out =
      "// Written by tg_shader_fixtures from generated/standin_draw_scene.h; do not edit.\n"
      "#pragma once\n#include <cstdint>\n";
  auto array = [&](const char* name, const std::vector<uint8_t>& bytes) {
    out += "inline constexpr uint32_t ";
    out += name;
    out += "[] = {";
    const std::vector<uint32_t> words = GuestDwords(bytes);
    for (size_t i = 0; i < words.size(); ++i) {
      char w[24];
      std::snprintf(w, sizeof w, "%s0x%08Xu", i % 6 == 0 ? "\n    " : " ", words[i]);
      out += w;
      if (i + 1 < words.size()) out += ",";
    }
    out += "};\n";
  };
  array("kDrawSceneVs", DrawSceneVs());
  array("kDrawScenePs", DrawScenePs());
  array("kDrawManyWideVs", DrawManyWideVs());
  array("kDrawTexDepVs", DrawTexDepVs());
  array("kDrawTexDepPs", DrawTexDepPs());
  return out;
}
}  // namespace ucode
