#include "tools/ucode_writer/standin_draw_shaders.h"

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
}  // namespace

std::vector<uint8_t> DrawSceneVs() {
  using namespace drawscene;
  Program p;
  p.Exec({Fetch(kVsPositionReg, kPositionFetch, kPositionFormat, kPositionStride, "xyz1"),
          Fetch(kVsColourReg, kColourFetch, kColourFormat, kColourStride, "xyzw")});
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
  return out;
}
}  // namespace ucode
