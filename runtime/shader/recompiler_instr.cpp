// Single instructions: the ALU pair (vector and scalar operation), vertex fetch and texture
// fetch, each written at the current indentation.
#include <cstdio>

#include "runtime/shader/recompiler.h"

namespace {
constexpr char kXyzw[] = "xyzw";
constexpr char kSwizzles[] = "xyzw01__";

// n must stay below 32, since shifting 1u by 32 is undefined in C++. The widest field read here is
// 23 bits.
uint32_t Bits(uint32_t v, unsigned lo, unsigned n) { return (v >> lo) & ((1u << n) - 1); }

// Bit 0 is x and bit 3 is w, so 0b1010 gives "yw". A zero mask gives an empty string, which would
// leave a bare dot in the output, so callers test the mask first.
std::string MaskLetters(uint32_t mask) {
  std::string s;
  for (unsigned c = 0; c < 4; ++c)
    if (mask & (1u << c)) s.push_back(kXyzw[c]);
  return s;
}

// A, B and C are the vector operation's sources. The scalar operation has no fields of its own: S1
// and S2 are the w and x positions of C, and K and R are the constant and register pair of scalar
// opcodes 42 to 47, also packed into C's fields.
enum class Operand { A, B, C, S1, S2, K, R };

bool IsKnownVfetchFormat(uint32_t f) {
  switch (f) {
    case 6:
    case 7:
    case 16:
    case 25:
    case 26:
    case 31:
    case 32:
    case 33:
    case 36:
    case 37:
    case 38:
    case 57:
      return true;
    default:
      return false;
  }
}

// Moves the field's top bit up to bit 31, then shifts back down so that the sign is copied into
// the upper bits. The five-bit value 0x1F becomes -1 and 0x10 becomes -16. bits must be from 1 to
// 32.
int32_t SignExtend(uint32_t v, unsigned bits) {
  return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits);
}
}  // namespace

// Each destination component has a three-bit selector: 0 to 3 pick a fetched component, 4 and 5
// are left to PrintDstSwizzle01, and 6 and 7 leave the component untouched. Calling it once with
// each value of source gives two strings of equal length that pair up letter by letter. Swizzle
// 0x1E2 has selectors 2, 4, 7, 0, so the destination is "xw" and the source is "zx".
void PrintDstSwizzle(std::string& out, uint32_t swizzle, bool source) {
  for (unsigned c = 0; c < 4; ++c) {
    const uint32_t f = Bits(swizzle, 3 * c, 3);
    if (f <= 3) out.push_back(source ? kXyzw[f] : kXyzw[c]);
  }
}

// Writes the components whose selector is a constant. Call it after the fetch has been printed:
// the destination may also be the register holding the fetch coordinates, and a constant written
// first would change them.
void PrintDstSwizzle01(StringBuffer& sb, unsigned indent, uint32_t reg, uint32_t swizzle) {
  for (unsigned c = 0; c < 4; ++c) {
    const uint32_t f = Bits(swizzle, 3 * c, 3);
    if (f == 4) sb.line(indent, "r{}.{} = 0.0;", reg, kXyzw[c]);
    if (f == 5) sb.line(indent, "r{}.{} = 1.0;", reg, kXyzw[c]);
  }
}

// Numbers 32 to 37 mean the same in both stages, so they are tested before the stage is. known
// turns false just for a pixel export without an output; a vertex export that nothing names still
// gets a variable to write to, so the caller treats it as an ordinary export.
std::string ShaderRecompiler::ExportVariable(uint32_t n, bool& known) {
  known = true;
  if (n == 32) return "eA";
  if (n >= 33 && n <= 37) return "eM" + std::to_string(n - 33);
  if (pixelStage) {
    if (n <= 3) return "oC" + std::to_string(n);
    if (n == 61) return "oDepth";
    known = false;
    return {};
  }
  if (n == 62) return "oPos";
  if (n == 63) return "oPtSizeEdgeKill";
  if (auto it = exportNames.find(n); it != exportNames.end()) return it->second;
  std::fprintf(stderr,
               "[xenos-hlsl] vertex export to register %u, which no interpolator names; "
               "written to a temporary\n",
               n);
  return "xeUnlinkedExport";
}

// Prints a vector and a scalar operation that run side by side as statements that run in sequence.
// The numbered steps keep the pair's meaning: whatever a later statement still has to read must be
// read or copied before an earlier one overwrites it, which is what xeScalarSrc and xeA0 are for.
void ShaderRecompiler::recompile(const AluInstruction& ins) {
  const uint32_t w0 = ins.w[0], w1 = ins.w[1], w2 = ins.w[2];
  const uint32_t vdst = Bits(w0, 0, 6), sdst = Bits(w0, 8, 6);
  const bool exportBit = Bits(w0, 15, 1);
  // The raw masks are kept beside the effective ones because the source operands are printed for
  // the raw vector mask, even where an export takes some of its components away.
  const uint32_t vmaskRaw = Bits(w0, 16, 4), smaskRaw = Bits(w0, 20, 4);
  const uint32_t sop = Bits(w0, 26, 6), vop = Bits(w2, 24, 5);
  const bool predicated = Bits(w1, 28, 1);

  uint32_t vmask = vmaskRaw, smask = smaskRaw, ones = 0, zeros = 0;
  std::string exportVar;
  bool exportKnown = true;
  if (exportBit) {
    // In an export the two masks together encode constants: a component in both becomes 1, and one
    // in neither becomes 0 if bit 14 is set. With vector mask 0b0011, scalar mask 0b0010 and bit
    // 14 set, the vector result writes x, y is 1, z and w are 0, and the scalar result writes
    // nothing.
    vmask = vmaskRaw & ~smaskRaw;
    smask = smaskRaw & ~vmaskRaw;
    ones = vmaskRaw & smaskRaw;
    if (Bits(w0, 14, 1)) zeros = ~(vmaskRaw | smaskRaw) & 0xF;
    // Both operations export to the variable chosen by the vector destination; the scalar
    // destination number matters only when the result goes to a register.
    exportVar = ExportVariable(vdst, exportKnown);
    // Depth is one value: only x has somewhere to go.
    if (exportKnown && exportVar == "oDepth") {
      vmask &= 1;
      smask &= 1;
      ones &= 1;
      zeros &= 1;
    }
    if (!exportKnown && !warnedPixelExport_) {
      warnedPixelExport_ = true;
      std::fprintf(stderr,
                   "[xenos-hlsl] pixel export %u has no output; its results go to the "
                   "registers and its constant components are dropped\n",
                   vdst);
    }
  }
  const std::string vdstName = exportBit && exportKnown ? exportVar : "r" + std::to_string(vdst);
  const std::string sdstName = exportBit && exportKnown ? exportVar : "r" + std::to_string(sdst);

  // Both operations read their sources before either writes: when the vector result lands
  // in the register the scalar operation reads, the scalar side reads a copy taken first.
  bool scalarSnapshot = false;
  // An export variable is not a source of either operation, so only a vector write to a register
  // can disturb the scalar side. Scalar opcode 50 prints no scalar result and needs no copy.
  const bool vectorToRegister = !(exportBit && exportKnown) && vmask != 0;
  if (vectorToRegister && sop != 50) {
    const bool cIsVdst = Bits(w2, 29, 1) && Bits(w2, 0, 6) == vdst;
    // R's register number is scattered: bit 0 is the low bit of the scalar opcode, bit 1 is C's
    // register flag, and bits 2 to 5 are the middle of C's swizzle byte, which K and R leave free
    // because they use just its first and last selectors. Flags 1 and 1 with 0x08 in the swizzle
    // give r11. operand() computes the same number, and the two must agree or the copy is taken
    // for the wrong register.
    const uint32_t rReg = Bits(w0, 26, 1) + 2 * Bits(w2, 29, 1) + (w1 & 0x3C);
    const bool usesR = sop >= 42 && sop <= 47;
    scalarSnapshot = usesR ? (rReg & 63) == vdst : cIsVdst;
  }
  // Chooses which source positions are printed, and so how wide the operand text is. Fixed-width
  // operations ignore the write mask; opcode 17 takes two components of A and B and one of C.
  auto positionsFor = [&](Operand k) -> uint32_t {
    // dst combines fixed components of both sources (the header has only the float4 form),
    // so its sources are whole whatever the mask; the assignment keeps the masked part.
    if (vop == 15 || vop == 19 || vop == 28) return 0xF;
    if (vop == 16) return 0x7;
    if (vop == 17) return k == Operand::C ? 0x1 : 0x3;
    // With an empty mask x is still printed, since a kill or a predicate push has an effect even
    // when no component is written.
    return vmaskRaw ? vmaskRaw : 1;
  };
  // Builds the text of one source, with its negation, absolute value and swizzle. The scalar
  // operands replace the positions argument with their own, so their callers pass 0.
  auto operand = [&](Operand k, uint32_t positions) -> std::string {
    unsigned sel;  // 0 A, 1 B, 2 C
    switch (k) {
      case Operand::A:
        sel = 0;
        break;
      case Operand::B:
        sel = 1;
        break;
      default:
        sel = 2;
        break;
    }
    const uint32_t swz = Bits(w1, sel == 0 ? 16 : sel == 1 ? 8 : 0, 8);
    const bool neg = Bits(w1, sel == 0 ? 26 : sel == 1 ? 25 : 24, 1);
    uint32_t byte = Bits(w2, sel == 0 ? 16 : sel == 1 ? 8 : 0, 8);
    bool isReg = Bits(w2, sel == 0 ? 31 : sel == 1 ? 30 : 29, 1);
    bool abs;
    if (k == Operand::K) {
      // For K and R, C's register flag is part of R's number and does not say what kind of source
      // this is, so the kind is fixed by the operand itself.
      isReg = false;
    } else if (k == Operand::R) {
      isReg = true;
      byte = Bits(w0, 26, 1) + 2 * Bits(w2, 29, 1) + (w1 & 0x3C);
    }
    if (k == Operand::S1 || k == Operand::K) positions = 0x8;
    if (k == Operand::S2 || k == Operand::R) positions = 0x1;
    // A register number needs six bits, which leaves bit 7 of its byte free for the absolute flag.
    // A constant uses the whole byte as its index, so constants share one flag in the first word.
    // K and R share that flag as well.
    if (k == Operand::K || k == Operand::R)
      abs = Bits(w0, 7, 1);
    else
      abs = isReg ? Bits(byte, 7, 1) : Bits(w0, 7, 1);
    std::string name;
    const bool scalarSide = k == Operand::S1 || k == Operand::S2 || k == Operand::R;
    // K is a constant and cannot be overwritten by the vector result, so it does not take part in
    // the copy.
    if (isReg && scalarSide && scalarSnapshot) {
      name = "xeScalarSrc";
    } else if (isReg) {
      name = "r" + std::to_string(byte & 63);
    } else if (auto it = constantsByRegister.find(byte); it != constantsByRegister.end()) {
      // The lookup is by exact register, so an array element is found here only if its own
      // register has an entry. Arrays are printed as a call with an index relative to their start:
      // register 12 of an array starting at 10 becomes name(2), or name(2 + a0) with relative
      // addressing.
      const ConstantInfo& c = it->second;
      if (c.count < 2) {
        name = c.name;
      } else {
        name = c.name + "(" + std::to_string(byte - c.first);
        if (Bits(w1, 31, 1)) name += Bits(w1, 29, 1) ? " + a0" : " + aL";
        name += ")";
      }
    } else {
      name = "c" + std::to_string(byte);
    }
    std::string letters;
    // Selectors are relative to their position, so a swizzle byte of 0 means xyzw unchanged. To
    // repeat x in all four places the selectors are 0, 3, 2, 1, which is byte 0x6C: position 1
    // gives (3 + 1) & 3 = 0, and so on.
    for (unsigned i = 0; i < 4; ++i)
      if (positions & (1u << i)) letters.push_back(kXyzw[(Bits(swz, 2 * i, 2) + i) & 3]);
    // The minus sign goes outside abs(), so a source with both flags reads as the negative of its
    // absolute value.
    std::string text = neg ? "-" : "";
    if (abs) text += "abs(";
    text += name + "." + letters;
    if (abs) text += ")";
    return text;
  };
  auto A = [&] { return operand(Operand::A, positionsFor(Operand::A)); };
  auto B = [&] { return operand(Operand::B, positionsFor(Operand::B)); };
  auto C = [&] { return operand(Operand::C, positionsFor(Operand::C)); };

  // 1. Predicate guard.
  if (predicated) {
    line(indent, "if ({}p0)", Bits(w1, 27, 1) ? "" : "!");
    line(indent, "{");
    // The raised indentation is undone in step 10; a return placed between the two would leave the
    // brace open and shift the rest of the program.
    ++indent;
  }
  // Indexed by opcode minus 24, and also used for the value of the kill in step 5. The predicate
  // pushes list their comparisons in a different order, so the tables cannot be merged.
  static constexpr const char* kCompare[4] = {"==", ">", ">=", "!="};
  // 2. Vector kills.
  // A vertex has no pixel to drop: there a kill only gives its value.
  if (vop >= 24 && vop <= 27 && pixelStage)
    line(indent, "clip(any({} {} {}) ? -1 : 1);", A(), kCompare[vop - 24], B());
  // 3. Predicate push: both sides at the mask's first component, a scalar comparison.
  if (vop >= 20 && vop <= 23) {
    // Finds the lowest set bit of the mask: 0b1100 gives 0b0100, the z component. The test for a
    // zero mask keeps the loop from running on without end.
    uint32_t first = 1;
    while (vmaskRaw && !(vmaskRaw & first)) first <<= 1;
    static constexpr const char* kPush[4] = {"==", "!=", ">", ">="};
    // p0 has to be assigned before the vector result, because the expression for these opcodes in
    // step 5 reads the new p0.
    line(indent, "p0 = {} == 0.0 && {} {} 0.0;", operand(Operand::A, first),
         operand(Operand::B, first), kPush[vop - 20]);
  }
  // 4. Maximum with address load: the new a0 waits in xeA0 until both operations have read
  // their a0-relative operands.
  if (vop == 29)
    line(indent, "xeA0 = (int)clamp(floor(({}).w + 0.5), -256.0, 255.0);",
         operand(Operand::A, 0xF));
  if (scalarSnapshot) line(indent, "xeScalarSrc = r{};", vdst);
  // 5. Vector result.
  if (vmask) {
    std::string expr;
    switch (vop) {
      case 0:
        expr = A() + " + " + B();
        break;
      case 1:
        expr = A() + " * " + B();
        break;
      case 2:
      case 29: {
        // Equal operand texts make the maximum a plain move, which keeps the ordinary max in both
        // builds. Otherwise the choice is left to the preprocessor; its directives must each begin
        // a line, hence the line feeds inside the expression.
        const std::string a = A(), b = B();
        if (a == b)
          expr = "max(" + a + ", " + b + ")";
        else
          expr = "\n#ifdef XE_FLOOR_PAINT\nxe_max(" + a + ", " + b + ", xe_floor)\n#else\nmax(" +
                 a + ", " + b + ")\n#endif\n";
        break;
      }
      case 3:
        expr = "min(" + A() + ", " + B() + ")";
        break;
      case 4:
        // The comparison yields a bool for each component, which HLSL converts to 0.0 or 1.0 when
        // it is assigned.
        expr = A() + " == " + B();
        break;
      case 5:
        expr = A() + " > " + B();
        break;
      case 6:
        expr = A() + " >= " + B();
        break;
      case 7:
        expr = A() + " != " + B();
        break;
      case 8:
        expr = "frac(" + A() + ")";
        break;
      case 9:
        expr = "trunc(" + A() + ")";
        break;
      case 10:
        expr = "floor(" + A() + ")";
        break;
      case 11:
        expr = A() + " * " + B() + " + " + C();
        break;
      case 12:
        // select chooses component by component, as the operation needs; the conditional operator
        // of HLSL 2021 accepts only a scalar condition.
        expr = "select(" + A() + " == 0.0, " + B() + ", " + C() + ")";
        break;
      case 13:
        expr = "select(" + A() + " >= 0.0, " + B() + ", " + C() + ")";
        break;
      case 14:
        expr = "select(" + A() + " > 0.0, " + B() + ", " + C() + ")";
        break;
      case 15:
      case 16:
        expr = "dot(" + A() + ", " + B() + ")";
        break;
      case 17:
        expr = "dot(" + A() + ", " + B() + ") + " + C();
        break;
      case 18:
        // cube takes a whole register, so its number is read straight from A's byte instead of
        // going through operand().
        expr = "cube(r" + std::to_string(Bits(w2, 16, 6)) + ", cubeMapData)";
        break;
      case 19:
        expr = "max4(" + A() + ")";
        break;
      case 20:
      case 21:
      case 22:
      case 23:
        // Counts up while the predicate is false. p0 already holds the result of the push in step
        // 3.
        expr = "p0 ? 0.0 : " + A() + " + 1.0";
        break;
      case 24:
      case 25:
      case 26:
      case 27:
        expr = "any(" + A() + " " + kCompare[vop - 24] + " " + B() + ")";
        break;
      case 28:
        expr = "dst(" + A() + ", " + B() + ")";
        break;
      default:
        // Only opcodes 30 and 31 arrive here. A register is assigned to itself and so keeps its
        // value; an export gets 0.0.
        expr =
            (exportBit && exportKnown ? std::string("0.0") : vdstName + "." + MaskLetters(vmask)) +
            " /* unhandled vector opcode " + std::to_string(vop) + " */";
        std::fprintf(stderr, "[xenos-hlsl] unhandled vector opcode %u\n", vop);
        break;
    }
    // A vector value wider than the components written must give up the written ones, not
    // its leading ones (an export whose scalar part takes a leading component; dst and cube,
    // always four wide, under a partial mask).
    const bool scalarValued =
        vop == 15 || vop == 16 || vop == 17 || vop == 19 || (vop >= 24 && vop <= 27) || vop >= 30;
    if (!scalarValued) {
      // The width the expression really has, as a mask. It is the raw mask that counts, because
      // the operands were printed for it.
      const uint32_t printed = (vop == 18 || vop == 28) ? 0xF : (vmaskRaw ? vmaskRaw : 1);
      if (printed != vmask) {
        std::string pick;
        // rank is a component's place within the printed value, not within the register. With
        // printed mask 0b1010 and vmask 0b1000, w is the second of two values, so the pick is
        // ".y". With 0b1111 and 0b1110 the pick is ".yzw".
        unsigned rank = 0;
        for (unsigned c = 0; c < 4; ++c) {
          if (!(printed & (1u << c))) continue;
          if (vmask & (1u << c)) pick.push_back(kXyzw[rank]);
          ++rank;
        }
        expr = "(" + expr + ")." + pick;
      }
    }
    const bool sat = Bits(w0, 24, 1);
    line(indent, "{}.{} = {}{}{};", vdstName, MaskLetters(vmask), sat ? "saturate(" : "", expr,
         sat ? ")" : "");
  }
  // 6. Scalar result.
  if (sop != 50) {
    auto S1 = [&] { return operand(Operand::S1, 0); };
    auto S2 = [&] { return operand(Operand::S2, 0); };
    auto K = [&] { return operand(Operand::K, 0); };
    auto R = [&] { return operand(Operand::R, 0); };
    std::string expr, pred;
    switch (sop) {
      case 0:
        expr = S1() + " + " + S2();
        break;
      case 1:
        // ps still holds the result of the previous scalar operation here, since it is assigned
        // only once the whole expression has been built into one statement.
        expr = S1() + " + ps";
        break;
      case 2:
        expr = S1() + " * " + S2();
        break;
      case 3:
      case 4:
        expr = S1() + " * ps";
        break;
      case 5:
        expr = "max(" + S1() + ", " + S2() + ")";
        break;
      case 6:
        expr = "min(" + S1() + ", " + S2() + ")";
        break;
      case 7:
        expr = S1() + " == 0.0";
        break;
      case 8:
        expr = S1() + " > 0.0";
        break;
      case 9:
        expr = S1() + " >= 0.0";
        break;
      case 10:
        expr = S1() + " != 0.0";
        break;
      case 11:
        expr = "frac(" + S1() + ")";
        break;
      case 12:
        expr = "trunc(" + S1() + ")";
        break;
      case 13:
        expr = "floor(" + S1() + ")";
        break;
      case 14:
        expr = "exp2(" + S1() + ")";
        break;
      case 15:
      case 16:
        // Some devices' log2(0) is finite (SwiftShader's is -127): 0 is tested itself.
        expr = "(" + S1() + " == 0.0 ? FLT_MIN : clamp(log2(" + S1() + "), FLT_MIN, FLT_MAX))";
        break;
      case 17:
      case 18:
      case 19:
        expr = "clamp(rcp(" + S1() + "), FLT_MIN, FLT_MAX)";
        break;
      case 20:
      case 21:
      case 22:
        expr = "clamp(rsqrt(" + S1() + "), FLT_MIN, FLT_MAX)";
        break;
      case 23:
      // These two also load a0. That is printed after ps, so an a0-relative operand in the maximum
      // still sees the old address.
      case 24:
        expr = "max(" + S1() + ", " + S2() + ")";
        break;
      case 25:
        expr = S1() + " - " + S2();
        break;
      case 26:
        expr = S1() + " - ps";
        break;
      case 27:
        // Opcodes 27 to 30 set the predicate from a test and leave 0.0 in ps when it holds. expr
        // reads p0, so pred must be printed ahead of it.
        expr = "p0 ? 0.0 : 1.0";
        pred = S1() + " == 0.0";
        break;
      case 28:
        expr = "p0 ? 0.0 : 1.0";
        pred = S1() + " != 0.0";
        break;
      case 29:
        expr = "p0 ? 0.0 : 1.0";
        pred = S1() + " > 0.0";
        break;
      case 30:
        expr = "p0 ? 0.0 : 1.0";
        pred = S1() + " >= 0.0";
        break;
      case 31:
        expr = S1() + " == 0.0 ? 1.0 : " + S1();
        pred = S1() + " == 1.0";
        break;
      case 32:
        // Counts down and sets the predicate on reaching zero: a source of 3 gives p0 false and ps
        // 2, and a source of 1 gives p0 true and ps 0.
        expr = "p0 ? 0.0 : (" + S1() + " - 1.0)";
        pred = S1() + " - 1.0 <= 0.0";
        break;
      case 33:
        expr = "FLT_MAX";
        pred = "false";
        break;
      case 34:
        expr = "p0 ? 0.0 : " + S1();
        pred = S1() + " == 0.0";
        break;
      case 35:
        // For the kills ps receives 1.0 or 0.0, and step 9 tests ps to drop the pixel. In a vertex
        // program the value is all that remains of them.
        expr = S1() + " == 0.0";
        break;
      case 36:
        expr = S1() + " > 0.0";
        break;
      case 37:
        expr = S1() + " >= 0.0";
        break;
      case 38:
        expr = S1() + " != 0.0";
        break;
      case 39:
        expr = S1() + " == 1.0";
        break;
      case 40:
        expr = "sqrt(" + S1() + ")";
        break;
      case 42:
      case 43:
        // The opcodes come in pairs because the low bit of the opcode is the low bit of R's
        // register number; both members of a pair are the same operation.
        expr = K() + " * " + R();
        break;
      case 44:
      case 45:
        expr = K() + " + " + R();
        break;
      case 46:
      case 47:
        expr = K() + " - " + R();
        break;
      case 48:
        expr = "sin(" + S1() + ")";
        break;
      case 49:
        expr = "cos(" + S1() + ")";
        break;
      default:
        // Assigning ps to itself keeps the previous scalar result for whatever reads it next.
        expr = "ps /* unhandled scalar opcode " + std::to_string(sop) + " */";
        std::fprintf(stderr, "[xenos-hlsl] unhandled scalar opcode %u\n", sop);
        break;
    }
    // Printed before ps, as several expressions above depend on the new p0.
    if (!pred.empty()) line(indent, "p0 = {};", pred);
    const bool sat = Bits(w0, 25, 1);
    line(indent, "ps = {}{}{};", sat ? "saturate(" : "", expr, sat ? ")" : "");
    // Opcode 23 rounds to the nearest integer and 24 rounds down: 2.7 loads 3 with the first and 2
    // with the second. S1 is read again here, after the vector write, and so needs the same
    // xeScalarSrc copy.
    if (sop == 23) line(indent, "a0 = (int)clamp(floor({} + 0.5), -256.0, 255.0);", S1());
    if (sop == 24) line(indent, "a0 = (int)clamp(floor({}), -256.0, 255.0);", S1());
  }
  // The scalar address load, read with the old a0 as well, is the one that stays.
  if (vop == 29 && sop != 23 && sop != 24) line(indent, "a0 = xeA0;");
  // 7. Scalar write.
  if (smask) line(indent, "{}.{} = ps;", sdstName, MaskLetters(smask));
  // 8. Export constants.
  if (exportBit && exportKnown) {
    // ones and zeros share no component with each other or with the two write masks, so these
    // assignments cannot overwrite a result.
    for (unsigned c = 0; c < 4; ++c) {
      if (zeros & (1u << c))
        line(indent, "{}.{} = 0.0;", exportVar, kXyzw[c]);
      else if (ones & (1u << c))
        line(indent, "{}.{} = 1.0;", exportVar, kXyzw[c]);
    }
  }
  // 9. Scalar kills.
  if (sop >= 35 && sop <= 39 && pixelStage) line(indent, "clip(ps != 0.0 ? -1 : 1);");
  // 10. End of the guard.
  if (predicated) {
    --indent;
    line(indent, "}");
  }
}

// Fetches either a declared vertex input, found by the instruction's address, or data read through
// an index register. Instructions must be passed in program order, because a short fetch takes its
// slot and stride from the full fetch before it.
void ShaderRecompiler::recompile(const VertexFetchInstruction& ins, uint32_t address) {
  const uint32_t w0 = ins.w[0], w1 = ins.w[1], w2 = ins.w[2];
  uint32_t slot, stride;
  if (!Bits(w1, 30, 1)) {
    // Three slots belong to each constant: constant 4 with selector 2 is slot 14.
    slot = Bits(w0, 20, 5) * 3 + Bits(w0, 25, 2);
    stride = Bits(w2, 0, 8);
    // Saved while translating, so a full fetch passes these on even if its predicate would skip it
    // when the shader runs.
    prevFetchSlot = slot;
    prevFetchStride = stride;
  } else {
    slot = prevFetchSlot;
    stride = prevFetchStride;
  }
  const bool predicated = Bits(w1, 31, 1);
  if (predicated) {
    line(indent, "if ({}p0)", Bits(w2, 31, 1) ? "" : "!");
    line(indent, "{");
    ++indent;
  }
  const uint32_t dst = Bits(w0, 12, 6), src = Bits(w0, 5, 6);
  const uint32_t swizzle = Bits(w1, 0, 12);
  std::string dstLetters, srcLetters;
  PrintDstSwizzle(dstLetters, swizzle, false);
  PrintDstSwizzle(srcLetters, swizzle, true);
  // A fetch may set only constants; the assignment is then left out and PrintDstSwizzle01 does the
  // rest.
  if (!dstLetters.empty()) {
    const uint32_t format = Bits(w1, 16, 6);
    std::string expr;
    if (auto it = elementsByAddress.find(address); it != elementsByAddress.end()) {
      static constexpr const char* kVars[14] = {
          "Position", "BlendWeight", "BlendIndices", "Normal", "PointSize", "TexCoord", "Tangent",
          "Binormal", "TessFactor",  "PositionT",    "Color",  "Fog",       "Depth",    "Sample"};
      const VertexElement& e = it->second;
      // Usages past the end of the table take its last name, which keeps the index in range. Usage
      // 5 with index 2 becomes iTexCoord2.
      const uint32_t u = e.usage < 14 ? e.usage : 13;
      const std::string name = std::string("i") + kVars[u] + std::to_string(e.index);
      const bool packedNormal = u == 3 || u == 6 || u == 7;
      const uint32_t isSigned = Bits(w1, 12, 1), isInteger = Bits(w1, 13, 1);
      // The order of these tests matters: the raw-word formats win even for a normal, tangent or
      // binormal, and those three in turn are kept out of the format 16 case so that they reach
      // tfetchR11G11B10.
      if ((format == 7 && isInteger) || format == 33)
        // These arrive as their raw word; the header decodes it as the dependent fetch does.
        expr = "XeDecodeVfetchWord(" + std::to_string(format) + "u, asuint(" + name + ".x), " +
               std::to_string(isSigned) + "u, " + std::to_string(isInteger) + "u)";
      else if (format == 16 && !packedNormal)
        expr = "XeUnpack_10_11_11(" + name + ".x)";
      else if (packedNormal)
        expr = "tfetchR11G11B10(" + name + ")";
      else if (u == 5)
        expr = "tfetchTexcoord(g_SwappedTexcoords, " + name + ", " + std::to_string(e.index) + ")";
      else
        expr = name;
    } else {
      if (!IsKnownVfetchFormat(format))
        std::fprintf(stderr,
                     "[xenos-hlsl] dependent vfetch with UNHANDLED format %u (addr %u slot %u) "
                     "\xe2\x80\x94 reads as zero, extend XeVfetchDep\n",
                     format, address, slot);
      // print() appends to its own object's text, so the call is built in a separate buffer;
      // printing it here directly would put it in front of the statement it belongs to.
      StringBuffer sb;
      // The offset is a signed 23-bit field, so 0x7FFFFF is -1. The bit above it is the
      // predicate's sense and must stay out of the extraction.
      sb.print("XeVfetchDep({}u, r{}.{}, {}u, {}u, {}, {}u, {}u, {}u)", slot, src,
               kXyzw[Bits(w0, 30, 2)], Bits(w1, 15, 1), stride, SignExtend(Bits(w2, 8, 23), 23),
               format, Bits(w1, 12, 1), Bits(w1, 13, 1));
      expr = sb.out;
    }
    line(indent, "r{}.{} = {}.{};", dst, dstLetters, expr, srcLetters);
  }
  PrintDstSwizzle01(*this, indent, dst, swizzle);
  if (predicated) {
    --indent;
    line(indent, "}");
  }
}

// Handles fetch opcodes 1 and 19. It relies on fetchAddress_ having been set for this instruction,
// since the slot is not a parameter but appears in the refusal.
void ShaderRecompiler::recompile(const TextureFetchInstruction& ins, bool) {
  const uint32_t w0 = ins.w[0], w1 = ins.w[1], w2 = ins.w[2];
  const uint32_t op = Bits(w0, 0, 5);
  // Leaving before the guard is opened keeps the braces balanced; other opcodes produce no output
  // at all.
  if (op != 1 && op != 19) return;
  const bool predicated = Bits(w1, 31, 1);
  if (predicated) {
    line(indent, "if ({}p0)", Bits(w2, 31, 1) ? "" : "!");
    line(indent, "{");
    ++indent;
  }
  const uint32_t fc = Bits(w0, 20, 5);
  const uint32_t dst = Bits(w0, 12, 6), src = Bits(w0, 5, 6);
  const uint32_t dim = Bits(w2, 14, 2);
  const uint32_t swizzle = Bits(w1, 0, 12);
  std::string sampler;
  if (auto it = samplerNames.find(fc); it != samplerNames.end())
    sampler = it->second;
  else
    sampler = "s" + std::to_string(fc);
  static constexpr const char* kDimWord[4] = {"1D", "2D", "3D", "Cube"};
  static constexpr unsigned kCoords[4] = {1, 2, 3, 3};
  std::string dstLetters, srcLetters;
  PrintDstSwizzle(dstLetters, swizzle, false);
  PrintDstSwizzle(srcLetters, swizzle, true);
  // A fetch that writes no fetched component has nothing to assign.
  if (!dstLetters.empty()) {
    std::string coord;
    // These selectors name a component directly, unlike the position-relative ones of the ALU
    // operands.
    for (unsigned i = 0; i < kCoords[dim]; ++i) coord.push_back(kXyzw[Bits(w0, 26 + 2 * i, 2)]);
    std::string tail;
    if (dim == 1) {
      // The offsets are signed five-bit counts of halves, from -8 to 7.5; 0x1F gives -0.5.
      const double ox = SignExtend(Bits(w2, 16, 5), 5) / 2.0;
      const double oy = SignExtend(Bits(w2, 21, 5), 5) / 2.0;
      tail = ", float2(" + ToText(ox) + ", " + ToText(oy) + ")";
    } else if (dim == 3) {
      tail = ", cubeMapData";
    }
    // The first refusal is kept. Text is still produced after it, so a caller has to look at
    // refusal before using the output.
    if (op == 19 && dim != 1 && refusal.empty()) {
      static constexpr const char* kDimName[4] = {"1D", "2D", "3D", "cube"};
      refusal = "get-weights fetch of a " + std::string(kDimName[dim]) +
                " texture in instruction slot " + std::to_string(fetchAddress_) +
                ": only 2D textures have weights";
    }
    // For a 2D fetch through sampler s0 with r1.xy and no offset this gives
    // tfetch2D(s0_Texture2DDescriptorIndex, s0_SamplerDescriptorIndex, r1.xy, float2(0, 0)).
    std::string call = std::string(op == 1 ? "tfetch" : "getWeights") + kDimWord[dim] + "(" +
                       sampler + "_Texture" + kDimWord[dim] + "DescriptorIndex, " + sampler +
                       "_SamplerDescriptorIndex, r" + std::to_string(src) + "." + coord + tail +
                       ")";
    // Two weights: the components past them read 0.
    if (op == 19 && srcLetters.find_first_of("zw") != std::string::npos)
      call = "float4(" + call + ", 0.0, 0.0)";
    line(indent, "r{}.{} = {}.{};", dst, dstLetters, call, srcLetters);
  }
  // Still inside the guard, so that a skipped fetch leaves the constant components alone too.
  PrintDstSwizzle01(*this, indent, dst, swizzle);
  if (predicated) {
    --indent;
    line(indent, "}");
  }
}
