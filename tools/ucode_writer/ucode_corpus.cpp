// The microcode corpus: one small program per translator feature, named as the title's
// shaders are named.
#include "tools/ucode_writer/ucode_corpus.h"

#include <initializer_list>

namespace ucode {
namespace {
Slot ExportColor(uint32_t reg, uint32_t target = 0) {
  Alu a;
  a.vop = 2;  // max(r, r): a plain copy
  a.a = R(reg);
  a.b = R(reg);
  a.exportDst = true;
  a.vdst = target;
  a.vmask = 0xF;
  return Encode(a);
}

Slot ExportVertex(uint32_t reg, uint32_t exportNumber) {
  Slot s = ExportColor(reg, exportNumber);
  return s;
}

void Add(std::vector<CorpusShader>& out, bool vertex, const std::string& what, const Program& p) {
  CorpusShader s;
  s.vertex = vertex;
  s.what = what;
  s.bytes = p.Bytes();
  s.name = Name(vertex, s.bytes);
  out.push_back(std::move(s));
}

Program PixelWith(std::vector<Slot> body, uint32_t exportReg = 1) {
  Program p;
  if (!body.empty()) p.Exec(std::move(body));
  p.End({ExportColor(exportReg)});
  return p;
}

Program VertexWith(std::vector<Slot> body, uint32_t posReg = 1) {
  Program p;
  if (!body.empty()) p.Exec(std::move(body));
  p.End({ExportVertex(posReg, 62), ExportVertex(posReg, 0)});
  return p;
}
}  // namespace

std::vector<CorpusShader> Corpus() {
  std::vector<CorpusShader> out;
  // Every vector opcode, with a register, a constant and a third source.
  for (uint32_t op = 0; op < 32; ++op) {
    Alu a;
    a.vop = op;
    a.vdst = 1;
    a.vmask = 0xF;
    a.a = R(0, "xyzw");
    a.b = K(3, "wzyx");
    a.c = R(2, "yzwx");
    Add(out, false, "vector opcode " + std::to_string(op), PixelWith({Encode(a)}));
  }
  // Four-wide results under a partial mask.
  for (uint32_t op : {18u, 28u}) {
    Alu a;
    a.vop = op;
    a.vdst = 1;
    a.vmask = Mask("yzw");
    a.a = R(0, "wzyx");
    a.b = K(3, "yxwz");
    Add(out, false, "vector opcode " + std::to_string(op) + " masked", PixelWith({Encode(a)}));
  }
  // Every scalar opcode, written to r1.x and r1.w.
  for (uint32_t op = 0; op < 64; ++op) {
    Alu a;
    a.vop = 0;
    a.vmask = 0;
    a.sop = op;
    a.sdst = 1;
    a.smask = Mask("xw");
    a.c = R(0, "zyxw");
    Add(out, false, "scalar opcode " + std::to_string(op), PixelWith({Encode(a)}));
  }
  // Operand modifiers: negate, absolute value, saturate, swizzles, partial masks.
  {
    Alu a;
    a.vop = 11;
    a.vdst = 1;
    a.vmask = Mask("xz");
    a.a = R(0, "wwxy", true, true);
    a.b = K(7, "yxwz", true);
    a.c = R(0, "zzzz", false, true);
    a.absConst = true;
    a.vsat = true;
    a.sop = 2;
    a.sdst = 1;
    a.smask = Mask("y");
    a.ssat = true;
    Add(out, false, "modifiers", PixelWith({Encode(a)}));
  }
  // Export masks: vector xyz with scalar w; xyzw with w (w set to 1.0); xy with zeros;
  // depth only; four colour targets.
  {
    struct M {
      const char* v;
      const char* s;
      bool zero;
      uint32_t target;
    } masks[] = {{"xyz", "w", false, 0}, {"xyzw", "w", false, 0}, {"xyzw", "x", false, 0},
                 {"yw", "xy", true, 0},  {"xy", "", true, 0},     {"x", "", false, 61},
                 {"xyzw", "", false, 3}};
    for (const M& m : masks) {
      Alu a;
      a.exportDst = true;
      a.vdst = m.target;
      a.vmask = Mask(m.v);
      a.smask = Mask(m.s);
      a.exportZero = m.zero;
      a.vop = 0;
      a.a = R(0);
      a.b = K(1);
      a.sop = 0;
      a.c = R(0, "xyzw");
      Program p;
      p.End({Encode(a)});
      Add(out, false, std::string("export mask ") + m.v + "/" + m.s, p);
    }
    Program four;
    four.End({ExportColor(0, 0), ExportColor(0, 1), ExportColor(0, 2), ExportColor(0, 3)});
    Add(out, false, "four colour targets", four);
  }
  // Predicates and kills: p0 from a scalar set, both guard senses, a vector and a scalar kill.
  {
    Alu set;
    set.vmask = 0;
    set.sop = 29;  // p0 = r0.x > 0
    set.c = R(0, "xxxx");
    Alu onTrue;
    onTrue.vop = 0;
    onTrue.vdst = 1;
    onTrue.vmask = 0xF;
    onTrue.a = R(0);
    onTrue.b = K(2);
    onTrue.predicated = true;
    onTrue.predTrue = true;
    Alu onFalse = onTrue;
    onFalse.predTrue = false;
    onFalse.vop = 1;
    Alu vkill;
    vkill.vop = 25;
    vkill.a = R(0);
    vkill.b = K(4);
    Alu skill;
    skill.vmask = 0;
    skill.sop = 36;
    skill.c = R(0, "yyyy");
    Alu push;
    push.vop = 22;
    push.vdst = 2;
    push.vmask = Mask("yz");
    push.a = R(0);
    push.b = R(0, "wzyx");
    Add(out, false, "predicates and kills",
        PixelWith({Encode(set), Encode(onTrue), Encode(onFalse), Encode(vkill), Encode(skill),
                   Encode(push)}));
  }
  // Relative constants through a0 (scalar and vector loads) and aL (in a loop).
  {
    Alu toA0;
    toA0.vmask = 0;
    toA0.sop = 24;  // a0 = floor(r0.w)
    toA0.c = R(0, "wwww");
    Alu rel;
    rel.vop = 0;
    rel.vdst = 1;
    rel.vmask = 0xF;
    rel.a = K(12);
    rel.b = R(0);
    rel.relative = true;
    rel.relA0 = true;
    Alu maxA0;
    maxA0.vop = 29;
    maxA0.vdst = 3;
    maxA0.vmask = 0xF;
    maxA0.a = R(0);
    maxA0.b = R(1);
    Add(out, false, "relative a0", PixelWith({Encode(toA0), Encode(rel), Encode(maxA0)}));

    Program loop;
    Alu body;
    body.vop = 0;
    body.vdst = 1;
    body.vmask = 0xF;
    body.a = R(1);
    body.b = K(20);
    body.relative = true;
    loop.Raw(LoopStartCf(0));
    const uint32_t bodyAt = loop.NextCf();
    loop.Exec({Encode(body)});
    loop.Raw(LoopEndCf(0, bodyAt));
    loop.End({ExportColor(1)});
    Add(out, false, "loop with aL", loop);
  }
  // Jumps: structured on p0 and on a bool constant, and the switch form (forced, absolute).
  {
    Alu set;
    set.vmask = 0;
    set.sop = 27;  // p0 = r0.x == 0
    set.c = R(0, "xxxx");
    Alu work;
    work.vop = 1;
    work.vdst = 1;
    work.vmask = 0xF;
    work.a = R(0);
    work.b = K(5);
    for (int form = 0; form < 4; ++form) {
      Program p;
      p.Exec({Encode(set)});
      const uint32_t jumpAt = p.NextCf();
      const uint32_t target = jumpAt + 2;
      if (form == 0) p.Raw(JumpCf(target, false, true, false, 0, true));
      if (form == 1) p.Raw(JumpCf(target, false, false, false, 37, false));
      if (form == 2) p.Raw(JumpCf(target, false, true, true, 0, false));
      if (form == 3) p.Raw(JumpCf(target, true, false, false, 0, false));
      p.Exec({Encode(work)});
      p.End({ExportColor(1)});
      static const char* const kForms[4] = {"p0", "bool", "forced switch", "absolute"};
      Add(out, false, std::string("jump ") + kForms[form], p);
    }
    Program loopSwitch;
    loopSwitch.Exec({Encode(set)});
    loopSwitch.Raw(JumpCf(3, false, true, true, 0, true));
    loopSwitch.Raw(LoopStartCf(1));
    const uint32_t bodyAt = loopSwitch.NextCf();
    loopSwitch.Exec({Encode(work)});
    loopSwitch.Raw(LoopEndCf(1, bodyAt));
    loopSwitch.End({ExportColor(1)});
    Add(out, false, "loop in switch form", loopSwitch);
  }
  // Every vertex format, as a declared input (index r0.x) and as a dependent fetch.
  for (uint32_t format : {6u, 7u, 16u, 25u, 26u, 31u, 32u, 33u, 36u, 37u, 38u, 57u, 34u}) {
    for (int dependent = 0; dependent < 2; ++dependent) {
      VFetch v;
      v.format = format;
      v.dst = 1;
      v.dstSwz = DstSwz("xyz1");
      v.fetchConst = 1;
      v.select = 2;
      v.stride = 6;
      v.offset = 1;
      v.isSigned = format == 6 || format == 7;
      v.integer = format == 25;
      v.rounded = dependent != 0;
      std::vector<Slot> body;
      if (dependent) {
        Alu idx;
        idx.vop = 0;
        idx.vdst = 5;
        idx.vmask = Mask("y");
        idx.a = R(0);
        idx.b = K(0);
        body.push_back(Encode(idx));
        v.src = 5;
        v.srcComp = 1;
      }
      body.push_back(Encode(v));
      Add(out, true,
          "vertex format " + std::to_string(format) + (dependent ? " dependent" : " declared"),
          VertexWith(body));
    }
  }
  // Mini fetches after a full fetch, a fetch address from another fetch, constant-only
  // destination components, a predicated fetch and a negative offset.
  {
    VFetch full;
    full.dst = 1;
    full.dstSwz = DstSwz("xyzw");
    full.fetchConst = 31;
    full.select = 2;
    full.stride = 8;
    VFetch mini = full;
    mini.mini = true;
    mini.dst = 2;
    mini.offset = 4;
    mini.dstSwz = DstSwz("yx01");
    VFetch fromFetch = full;
    fromFetch.src = 2;
    fromFetch.dst = 3;
    fromFetch.offset = -1;
    fromFetch.format = 37;
    fromFetch.dstSwz = DstSwz("01__");
    VFetch pred = full;
    pred.dst = 4;
    pred.predicated = true;
    pred.predTrue = true;
    Alu add;
    add.vop = 0;
    add.vdst = 1;
    add.vmask = 0xF;
    add.a = R(1);
    add.b = R(2);
    Add(out, true, "mini and chained fetches",
        VertexWith({Encode(full), Encode(mini), Encode(fromFetch), Encode(pred), Encode(add)}));
  }
  // Twenty declared fetches: texture coordinates 16 and up land on locations 24 and up.
  {
    Program p;
    std::vector<Slot> clause;
    for (uint32_t k = 0; k < 20; ++k) {
      VFetch v;
      v.dst = 1 + (k % 8);
      v.dstSwz = DstSwz("xyzw");
      v.fetchConst = k;
      v.stride = 4;
      clause.push_back(Encode(v));
      if (clause.size() == 6) {
        p.Exec(clause);
        clause.clear();
      }
    }
    if (!clause.empty()) p.Exec(clause);
    p.End({ExportVertex(1, 62), ExportVertex(8, 0)});
    Add(out, true, "twenty fetches", p);
  }
  // Vertex exports: oPos, interpolators 0, 1 and 5, point size, and a register no
  // interpolator names.
  {
    Program p;
    VFetch v;
    v.dst = 1;
    v.dstSwz = DstSwz("xyzw");
    p.Exec({Encode(v)});
    p.End({ExportVertex(1, 62), ExportVertex(1, 0), ExportVertex(1, 1), ExportVertex(1, 5),
           ExportVertex(1, 63), ExportVertex(1, 40)});
    Add(out, true, "vertex exports", p);
  }
  // Texture fetches: every dimension, offsets, constant components, get-weights, a high
  // fetch constant.
  {
    Alu cube;
    cube.vop = 18;
    cube.vdst = 2;
    cube.vmask = 0xF;
    cube.a = R(0, "zzxy");
    cube.b = R(0, "yxzz");
    struct T {
      uint32_t op, dim, fc;
      const char* coords;
      const char* dst;
      int ox, oy;
    } fetches[] = {{1, 0, 0, "x", "xyzw", 0, 0},    {1, 1, 3, "xy", "xyz1", -1, 3},
                   {1, 2, 5, "xyz", "zyx0", 0, 0},  {1, 3, 7, "xyz", "xyzw", 0, 0},
                   {19, 1, 9, "yx", "xy__", 1, -2}, {1, 1, 20, "xy", "wzyx", 0, 0}};
    for (const T& t : fetches) {
      TFetch f;
      f.op = t.op;
      f.dim = t.dim;
      f.fetchConst = t.fc;
      f.src = t.dim == 3 ? 2 : 0;
      f.coordSwz = CoordSwz(t.coords);
      f.dstSwz = DstSwz(t.dst);
      f.offsetX = t.ox;
      f.offsetY = t.oy;
      f.dst = 1;
      std::vector<Slot> body;
      if (t.dim == 3) body.push_back(Encode(cube));
      body.push_back(Encode(f));
      Add(out, false,
          "texture op " + std::to_string(t.op) + " dim " + std::to_string(t.dim) + " const " +
              std::to_string(t.fc),
          PixelWith(body));
    }
  }
  // A vertex and a pixel shader that link: interpolators 0 and 1.
  {
    Program vs;
    VFetch v;
    v.dst = 1;
    v.dstSwz = DstSwz("xyzw");
    VFetch uv = v;
    uv.dst = 2;
    uv.fetchConst = 2;
    uv.format = 37;
    uv.dstSwz = DstSwz("xy01");
    vs.Exec({Encode(v), Encode(uv)});
    vs.End({ExportVertex(1, 62), ExportVertex(2, 0), ExportVertex(1, 1)});
    Add(out, true, "linked pair", vs);
    Alu mix;
    mix.vop = 11;
    mix.vdst = 3;
    mix.vmask = 0xF;
    mix.a = R(0);
    mix.b = K(0);
    mix.c = R(1);
    Add(out, false, "linked pair", PixelWith({Encode(mix)}, 3));
  }
  // Seeded random ALU programs.
  for (uint32_t seed = 1; seed <= 24; ++seed)
    Add(out, false, "random " + std::to_string(seed), RandomAluProgram(seed, 10));
  // A textured quad: the vertex shader fetches a window position and a texture coordinate
  // from vertex fetch constant 95 (clear of the texture constants 0 and 1) and hands the
  // coordinate to interpolator 0; the pixel shader samples texture fetch constants 0 and 1
  // there and writes red and green of the first, blue and alpha of the second.
  {
    VFetch pos;
    pos.dst = 1;
    pos.fetchConst = 95 / 3;  // constants come in threes: the field names the group
    pos.select = 95 % 3;
    pos.format = 37;
    pos.stride = 4;
    pos.dstSwz = DstSwz("xy01");
    VFetch uv = pos;
    uv.dst = 2;
    uv.offset = 2;
    Program vs;
    vs.Exec({Encode(pos), Encode(uv)});
    vs.End({ExportVertex(1, 62), ExportVertex(2, 0)});
    Add(out, true, "textured quad", vs);
    TFetch first;
    first.dim = 1;
    first.src = 0;
    first.coordSwz = CoordSwz("xy");
    first.dstSwz = DstSwz("xyzw");
    first.dst = 1;
    TFetch second = first;
    second.fetchConst = 1;
    second.dst = 2;
    Alu redGreen;
    redGreen.vop = 2;  // max(r, r): a plain copy
    redGreen.vdst = 3;
    redGreen.vmask = Mask("xy");
    redGreen.a = R(1);
    redGreen.b = R(1);
    Alu blueAlpha = redGreen;
    blueAlpha.vmask = Mask("zw");
    blueAlpha.a = R(2);
    blueAlpha.b = R(2);
    Add(out, false, "textured quad",
        PixelWith({Encode(first), Encode(second), Encode(redGreen), Encode(blueAlpha)}, 3));
  }
  return out;
}
}  // namespace ucode
