#include "tools/ucode_writer/random_program.h"

#include <initializer_list>

namespace ucode {
namespace {
// Working registers r0..r5 and the pixel position r31 carry exact values; r6 holds texture
// coordinates; r7 gathers the approximated values and is read only by additions and
// products that write it again.
constexpr uint32_t kCoordReg = 6, kSinkReg = 7, kPixelReg = 31;
constexpr uint32_t kMaxAluSlots = 22;

class Gen {
 public:
  Gen(uint32_t seed, const RandomProgramOptions& o) : x_(seed * 2654435761u + 0x3C6EF372u), o_(o) {
    if (x_ == 0) x_ = 1;
    out_.vertex = o.vertex;
  }

  RandomProgram Run() {
    if (o_.vertex) {
      VFetch pos;
      pos.dst = 1;
      pos.dstSwz = DstSwz("xyzw");
      pos.format = 38;
      pos.stride = 4;
      Exec({Encode(pos)});
    }
    int budget = static_cast<int>(kMaxAluSlots);
    while (budget > 0) Block(0, budget, false);
    std::vector<Slot> tail;
    if (o_.vertex) {
      tail.push_back(Export(1, 62));
      tail.push_back(Export(0, 0));
    } else {
      // r0 += r1 + ... + r5 + r7: each working register shows in the colour.
      Alu sum;
      sum.vop = 0;
      sum.vdst = 0;
      sum.vmask = 0xF;
      sum.a = R(0);
      for (uint32_t r : {1u, 2u, 3u, 4u, 5u}) {
        sum.b = R(r);
        tail.push_back(Encode(sum));
      }
      Exec(tail);
      tail.clear();
      sum.b = R(kSinkReg);
      tail.push_back(Encode(sum));
      if (Chance(4)) {  // depth: one value, whatever the masks name
        Alu depth;
        depth.exportDst = true;
        depth.vdst = 61;
        depth.vmask = Pick(16);
        depth.smask = Pick(16);
        depth.exportZero = Chance(2);
        depth.vop = 0;
        depth.a = R(0);
        depth.b = K(1);
        depth.sop = 0;
        depth.c = R(1, "xyzw");
        tail.push_back(Encode(depth));
      }
      tail.push_back(Export(0, 0));
    }
    Exec(tail, 2);
    if (refusedClause_ >= 0) {
      int slot = static_cast<int>((out_.program.NextCf() + 1) / 2);
      for (int c = 0; c < refusedClause_; ++c) slot += static_cast<int>(clauseSizes_[c]);
      out_.refusedSlot = slot + refusedPosition_;
    }
    return std::move(out_);
  }

 private:
  uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  uint32_t Pick(uint32_t n) { return Next() % n; }
  bool Chance(uint32_t n) { return Pick(n) == 0; }  // one time in n
  template <class T>
  T PickOf(std::initializer_list<T> values) {
    return values.begin()[Pick(static_cast<uint32_t>(values.size()))];
  }
  template <class T>
  T PickOf(const std::vector<T>& values) {
    return values[Pick(static_cast<uint32_t>(values.size()))];
  }

  static Slot Export(uint32_t reg, uint32_t target) {
    Alu a;
    a.vop = 2;  // max(r, r): a plain copy
    a.a = R(reg);
    a.b = R(reg);
    a.exportDst = true;
    a.vdst = target;
    a.vmask = 0xF;
    return Encode(a);
  }

  uint32_t RandomSwz() {
    return PickOf({Swz("xyzw"), Swz("wzyx"), Swz("xxxx"), Swz("yzwx"), Swz("zwxy"), Swz("xyxy"),
                   Swz("wwww"), Swz("zyxw"), Pick(256)});
  }
  // A source that carries an exact value.
  Src Clean() {
    Src s;
    s.reg = !Chance(3);
    if (s.reg)
      s.index = Chance(6) ? kPixelReg : Pick(kCoordReg + 1);
    else
      s.index = Chance(4) ? 50 + Pick(8) : Pick(64);
    s.swz = RandomSwz();
    s.neg = Chance(4);
    s.abs = s.reg && Chance(5);
    return s;
  }
  Src Constant() {
    Src s = Clean();
    s.reg = false;
    s.index = Pick(64);
    s.abs = false;
    return s;
  }

  void Exec(std::vector<Slot> slots, uint32_t kind = 1) {
    clauseSizes_.push_back(static_cast<uint32_t>(slots.size()));
    out_.program.Exec(std::move(slots), kind);
  }

  void Block(int depth, int& budget, bool inLoop) {
    const uint32_t items = 1 + Pick(3);
    for (uint32_t k = 0; k < items && budget > 0; ++k) {
      const uint32_t r = Pick(10);
      if (r < 6 || depth >= 3) {
        ExecItem(budget, inLoop);
      } else if (r < 8 || inLoop) {
        // A jump over a block: nested, so the structured form holds it as an if.
        const uint32_t at = out_.program.NextCf();
        out_.program.Raw(NopCf());
        Block(depth + 1, budget, inLoop);
        const uint32_t kind = Pick(8);
        const bool absolute = kind == 0, forced = kind <= 2, predicate = kind <= 4;
        out_.program.Patch(at, JumpCf(out_.program.NextCf(), absolute, predicate, forced,
                                      PickOf(o_.boolConsts), Chance(2)));
      } else {
        // Loops do not nest: aL is one register, and an inner loop restarting it could
        // hold the outer one forever.
        const uint32_t n = PickOf(o_.loopConsts);
        const uint32_t start = out_.program.NextCf();
        out_.program.Raw(LoopStartCf(n));
        ExecItem(budget, true);
        Block(depth + 1, budget, true);
        out_.program.Raw(LoopEndCf(n, start + 1));
      }
    }
  }

  void ExecItem(int& budget, bool inLoop) {
    std::vector<Slot> slots;
    const uint32_t n = 1 + Pick(4);
    for (uint32_t k = 0; k < n && slots.size() < 6; ++k) {
      if (!Chance(5)) {
        for (const Alu& a : RandomAlu(inLoop)) {
          if (slots.size() == 6) break;
          slots.push_back(Encode(a));
          --budget;
        }
      } else if (o_.vertex) {
        VFetch v;
        v.dst = Pick(6);
        v.dstSwz = RandomDstSwz();
        v.format = PickOf({37u, 38u});
        v.mini = Chance(2);
        v.stride = 4;
        v.offset = static_cast<int32_t>(Pick(4));
        v.predicated = Chance(6);
        v.predTrue = Chance(2);
        slots.push_back(Encode(v));
      } else if (!o_.coordConsts.empty() && slots.size() < 5) {
        Alu coord;
        coord.vop = 2;
        coord.vdst = kCoordReg;
        coord.vmask = 0xF;
        coord.a = K(PickOf(o_.coordConsts));
        coord.b = coord.a;
        slots.push_back(Encode(coord));
        slots.push_back(Encode(RandomFetch(static_cast<uint32_t>(slots.size()))));
      }
    }
    if (slots.empty()) {
      slots.push_back(Encode(RandomAlu(inLoop).front()));
      --budget;
    }
    Exec(std::move(slots));
  }

  uint32_t RandomDstSwz() {
    char letters[5] = {};
    for (int i = 0; i < 4; ++i) letters[i] = "xyzw01_"[Pick(7)];
    return DstSwz(letters);
  }

  TFetch RandomFetch(uint32_t position) {
    TFetch t;
    t.op = Chance(3) ? 19 : 1;
    t.dim = PickOf({0u, 1u, 1u, 1u, 2u});
    if (t.op == 19) t.dim = Chance(64) ? PickOf({0u, 2u, 3u}) : 1u;
    t.src = kCoordReg;
    t.dst = Pick(6);
    t.fetchConst = Pick(4);
    t.coordSwz = CoordSwz(t.dim == 0 ? "y" : t.dim == 1 ? "yz" : "yzx");
    t.dstSwz = RandomDstSwz();
    if (t.dim == 1) {
      t.offsetX = 2 * (static_cast<int32_t>(Pick(5)) - 2);
      t.offsetY = 2 * (static_cast<int32_t>(Pick(5)) - 2);
    }
    t.predicated = Chance(6);
    t.predTrue = Chance(2);
    if (t.op == 19 && t.dim != 1 && refusedClause_ < 0) {
      bool writes = false;  // refused when it would write a fetched component
      for (unsigned c = 0; c < 4; ++c) writes |= ((t.dstSwz >> (3 * c)) & 7) <= 3;
      if (writes) {
        refusedClause_ = static_cast<int>(clauseSizes_.size());
        refusedPosition_ = static_cast<int>(position);
      }
    }
    return t;
  }

  // One instruction, or a few that belong together (an address load and its reader).
  std::vector<Alu> RandomAlu(bool inLoop) {
    Alu a;
    a.a = Clean();
    a.b = Clean();
    a.c = Clean();
    do {
      a.vop = Pick(30);
    } while (a.vop >= 24 && a.vop <= 27 && !Chance(4));  // kills: seldom
    a.vdst = Pick(6);
    a.vmask = Pick(16);
    a.vsat = Chance(4);
    a.absConst = Chance(6);
    if (Chance(3)) {
      a.relative = true;
      a.relA0 = !inLoop || Chance(2);
    }
    a.sdst = Pick(6);
    a.smask = Pick(16);
    a.ssat = Chance(4);
    a.predicated = Chance(6);
    a.predTrue = Chance(2);
    std::vector<Alu> out;
    // No approximated value inside a loop: the next pass would read it as an exact ps.
    uint32_t kind = Pick(12);
    if (kind == 0 && inLoop) kind = 6;
    switch (kind) {
      case 0: {  // approximated: the result goes to the sink
        a.sop = PickOf({14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 40u, 48u, 49u});
        a.c = Constant();
        const bool positive =
            a.sop == 15 || a.sop == 16 || (a.sop >= 20 && a.sop <= 22) || a.sop == 40;
        if (positive) {
          a.absConst = true;
          a.c.neg = false;
        }
        a.sdst = kSinkReg;
        out_.approximate = true;
        psApproximate_ = true;
        break;
      }
      case 1: {  // constant and register: R names a chosen register, often the vector's own
        const uint32_t target = a.vmask != 0 && Chance(2) ? a.vdst : Pick(kCoordReg + 1);
        a.sop = PickOf({42u, 44u, 46u}) + (target & 1);
        a.c.reg = ((target >> 1) & 1) != 0;
        a.c.index = a.c.reg ? Pick(kCoordReg + 1) : Pick(64);
        a.c.abs = false;
        a.c.swz = Pick(4) | (((target >> 2) & 1) << 2) | (Pick(4) << 6);
        break;
      }
      case 2:  // reads the previous scalar result
        a.sop = PickOf({1u, 3u, 4u, 26u, 50u});
        if (psApproximate_) a.sdst = kSinkReg;
        break;
      case 3:  // scalar address load
        a.sop = PickOf({23u, 24u});
        break;
      case 4: {  // an address load, then a maximum with address load over a0-relative constants
        Alu mova;
        mova.sop = 24;  // a0 = floor(c.y)
        mova.c = K(Pick(16), "yyyy");
        out.push_back(mova);
        a.vop = 29;
        a.vmask = 0xF;
        a.a = K(50 + Pick(8), "xyzw");
        a.b = K(50 + Pick(8), "wzyx");
        a.relative = true;
        a.relA0 = true;
        a.predicated = false;
        a.sop = 50;
        a.smask = 0;
        break;
      }
      case 5: {  // the approximated values mix, in additions and products only
        Alu mix;
        mix.vop = PickOf({0u, 1u, 11u});
        mix.vdst = kSinkReg;
        mix.vmask = 1 + Pick(15);
        mix.a = R(kSinkReg, "xyzw");
        mix.a.swz = RandomSwz();
        mix.b = Chance(2) ? Constant() : R(kSinkReg, "wzyx");
        mix.c = Chance(2) ? Constant() : R(kSinkReg, "yxwz");
        mix.predicated = Chance(6);
        mix.predTrue = Chance(2);
        out.push_back(mix);
        return out;
      }
      default: {
        do {
          a.sop = PickOf({0u,  2u,  5u,  6u,  7u,  8u,  9u,  10u, 11u, 12u, 13u, 25u, 27u,
                          28u, 29u, 30u, 31u, 32u, 33u, 34u, 35u, 36u, 37u, 38u, 39u});
        } while (a.sop >= 35 && a.sop <= 39 && !Chance(3));  // kills: seldom
        break;
      }
    }
    out.push_back(a);
    return out;
  }

  uint32_t x_;
  const RandomProgramOptions& o_;
  RandomProgram out_;
  std::vector<uint32_t> clauseSizes_;
  int refusedClause_ = -1, refusedPosition_ = 0;
  bool psApproximate_ = false;
};
}  // namespace

RandomProgram RandomValidProgram(uint32_t seed, const RandomProgramOptions& options) {
  return Gen(seed, options).Run();
}
}  // namespace ucode
