/*
 * Interprets big-endian shader microcode on the CPU for one pixel or one vertex. The entry points
 * clear their output, build a Machine whose registers start as a copy of the input's, and hand it
 * to Execute. Execute first gathers the control-flow instructions, then walks them and sends the
 * instruction slots an exec names to Alu or to a fetch method. Those methods share the Machine's
 * registers, previous scalar result, predicate and address values, so slots must run in program
 * order. Whether vout is set decides between vertex and pixel behaviour, for exports and fetches
 * alike.
 */
#include "tests/support/ucode_eval.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace UcodeEval {
namespace {
// The n bits of v that start at bit lo, bit 0 being the least significant: F(0x6C, 2, 2) is 3.
// Taking 64 bits lets it read both 32-bit words and 48-bit control-flow instructions.
uint32_t F(uint64_t v, unsigned lo, unsigned n) {
  return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << n) - 1));
}

// The state of one run. It refers to the input, the output and the callbacks without owning them,
// so they must outlive it.
struct Machine {
  const Input& in;
  Output& out;
  VertexOutput* vout = nullptr;  // set when the program runs as a vertex shader
  const FetchFn* fetch = nullptr;
  const TextureFn* texture = nullptr;  // set when texture fetches are answered
  // Slot and stride of the last full vertex fetch, kept for the mini fetches after it.
  uint32_t prevSlot = 0, prevStride = 0;
  std::array<Float4, 64> r;
  // Result of the last scalar operation; later ones can read it as an operand.
  float ps = 0;
  bool p0 = false;
  // Both can be added to a constant index: a0 is set by vector operation 29 and scalar operations
  // 23 and 24, aL by the loop instructions.
  int a0 = 0, aL = 0;
  uint32_t cubeIndex = 0;
  Machine(const Input& i, Output& o) : in(i), out(o), r(i.regs) {}

  // The range is tested after the relative part is added, so index 250 with a0 = 10 gives 260 and
  // reads as zeros.
  Float4 Constant(uint32_t index, bool relative, bool useA0) const {
    int n = static_cast<int>(index);
    if (relative) n += useA0 ? a0 : aL;
    if (n < 0 || n > 255) return {0, 0, 0, 0};
    return in.consts[static_cast<size_t>(n)];
  }

  // A source as the ALU sees it: swizzled (relative fields), negated, absolute.
  Float4 Source(uint32_t w0, uint32_t w1, uint32_t w2, unsigned which) {
    // The three sources keep like fields at descending positions; a source's byte in w2 and its
    // swizzle in w1 share one shift.
    const unsigned swzShift = which == 0 ? 16 : which == 1 ? 8 : 0;
    const unsigned negBit = which == 0 ? 26 : which == 1 ? 25 : 24;
    const unsigned regBit = which == 0 ? 31 : which == 1 ? 30 : 29;
    const uint32_t byte = F(w2, swzShift, 8);
    Float4 raw;
    bool absolute;
    // A register number needs six bits, which leaves bit 7 of the byte free for the absolute flag.
    // A constant index takes the whole byte, so its flag comes from w0 instead and is shared by
    // the constant sources.
    if (F(w2, regBit, 1)) {
      raw = r[byte & 63];
      absolute = F(byte, 7, 1);
    } else {
      raw = Constant(byte, F(w1, 31, 1), F(w1, 29, 1));
      absolute = F(w0, 7, 1);
    }
    const uint32_t swz = F(w1, swzShift, 8);
    Float4 v;
    for (unsigned i = 0; i < 4; ++i) {
      // Swizzle fields are offsets from the component's own position, so a byte of 0 means x, y,
      // z, w unchanged. To spread x over all four, the fields are 0, 3, 2, 1, which is 0x6C.
      float x = raw[(F(swz, 2 * i, 2) + i) & 3];
      // Absolute comes before negation, so both flags together give -|x|.
      if (absolute) x = std::fabs(x);
      if (F(w1, negBit, 1)) x = -x;
      v[i] = x;
    }
    return v;
  }

  // Turns infinities into the largest finite values, so 1 / 0 gives FLT_MAX and log2(0) gives
  // -FLT_MAX; a NaN stays a NaN.
  static float ClampFinite(float x) {
    if (std::isnan(x)) return x;
    return std::min(std::max(x, -FLT_MAX), FLT_MAX);
  }
  static float Sat(float x) { return std::min(std::max(x, 0.0f), 1.0f); }

  // Runs the vector and the scalar half of one instruction. Operands are copied before anything is
  // written, so the scalar half doesn't see registers or a0 as the vector half leaves them.
  void Alu(uint32_t w0, uint32_t w1, uint32_t w2) {
    // Bit 28 makes the instruction conditional and bit 27 is the predicate value it wants; on a
    // mismatch nothing changes, not even ps.
    if (F(w1, 28, 1) && p0 != static_cast<bool>(F(w1, 27, 1))) return;
    const uint32_t vop = F(w2, 24, 5), sop = F(w0, 26, 6);
    const Float4 A = Source(w0, w1, w2, 0), B = Source(w0, w1, w2, 1), C = Source(w0, w1, w2, 2);
    const uint32_t vmaskRaw = F(w0, 16, 4), smaskRaw = F(w0, 20, 4);
    const bool exportBit = F(w0, 15, 1);
    const int a0Before = a0;
    (void)a0Before;
    // Scalar operands: S1 is C at position w, S2 C at position x; K is constant C at
    // position w, R a register named by spare bits at position x.
    const float S1 = C[3], S2 = C[0];
    float K = 0, Rv = 0;
    // These operations take one constant and one register, though the third source has room for a
    // single byte. The byte names the constant, and the register number is pieced together from
    // bits that are otherwise unused here.
    if (sop >= 42 && sop <= 47) {
      Float4 kc = Constant(F(w2, 0, 8), F(w1, 31, 1), F(w1, 29, 1));
      const uint32_t swz = F(w1, 0, 8);
      K = kc[(F(swz, 6, 2) + 3) & 3];
      // Bit 0 is the low bit of the opcode, which is why these opcodes come in pairs doing the
      // same thing. Bit 1 is the third source's register flag, and bits 2 to 5 are the middle
      // swizzle bits. Example: opcode 43, flag 1 and middle bits 8 give register 1 + 2 + 8 = 11.
      const uint32_t reg = F(w0, 26, 1) + 2 * F(w2, 29, 1) + (w1 & 0x3C);
      Rv = r[reg & 63][F(swz, 0, 2)];
      if (F(w0, 7, 1)) K = std::fabs(K), Rv = std::fabs(Rv);
      if (F(w1, 24, 1)) K = -K, Rv = -Rv;
    }
    // Vector operation.
    Float4 v{0, 0, 0, 0};
    bool kill = false;
    auto each = [&](auto f) {
      for (unsigned i = 0; i < 4; ++i) v[i] = f(A[i], B[i], C[i]);
    };
    // The lowest component in the vector write mask, or 0 when the mask is empty; operations 20 to
    // 23 take their condition from it.
    uint32_t first = 0;
    while (vmaskRaw && !(vmaskRaw & (1u << first))) ++first;
    switch (vop) {
      case 0:
        each([](float a, float b, float) { return a + b; });
        break;
      case 1:
        each([](float a, float b, float) { return a * b; });
        break;
      case 2:
      case 29:
        each([](float a, float b, float) { return std::fmax(a, b); });
        break;
      case 3:
        each([](float a, float b, float) { return std::fmin(a, b); });
        break;
      case 4:
        each([](float a, float b, float) { return a == b ? 1.0f : 0.0f; });
        break;
      case 5:
        each([](float a, float b, float) { return a > b ? 1.0f : 0.0f; });
        break;
      case 6:
        each([](float a, float b, float) { return a >= b ? 1.0f : 0.0f; });
        break;
      case 7:
        each([](float a, float b, float) { return a != b ? 1.0f : 0.0f; });
        break;
      case 8:
        each([](float a, float, float) { return a - std::floor(a); });
        break;
      case 9:
        each([](float a, float, float) { return std::trunc(a); });
        break;
      case 10:
        each([](float a, float, float) { return std::floor(a); });
        break;
      case 11:
        each([](float a, float b, float c) { return a * b + c; });
        break;
      case 12:
        each([](float a, float b, float c) { return a == 0.0f ? b : c; });
        break;
      case 13:
        each([](float a, float b, float c) { return a >= 0.0f ? b : c; });
        break;
      case 14:
        each([](float a, float b, float c) { return a > 0.0f ? b : c; });
        break;
      case 15:
        v.fill(A[0] * B[0] + A[1] * B[1] + A[2] * B[2] + A[3] * B[3]);
        break;
      case 16:
        v.fill(A[0] * B[0] + A[1] * B[1] + A[2] * B[2]);
        break;
      case 17:
        v.fill(A[0] * B[0] + A[1] * B[1] + C[0]);
        break;
      case 18:  // a third cube reuses the second slot: two directions are kept
        v = {0, 0, 0, static_cast<float>(std::min(cubeIndex++, 1u))};
        break;
      case 19:
        v.fill(std::max(std::max(A[0], A[1]), std::max(A[2], A[3])));
        break;
      case 20:
      case 21:
      case 22:
      case 23: {
        // The condition is read from one component, but the result is worked out per component: 0
        // when the predicate becomes true, otherwise A + 1. With A.x = 2 and x the first written
        // component, p0 is false and x becomes 3.
        const float a = A[first], b = B[first];
        bool cond = a == 0.0f;
        if (vop == 20) cond = cond && b == 0.0f;
        if (vop == 21) cond = cond && b != 0.0f;
        if (vop == 22) cond = cond && b > 0.0f;
        if (vop == 23) cond = cond && b >= 0.0f;
        p0 = cond;
        each([&](float x, float, float) { return p0 ? 0.0f : x + 1.0f; });
        break;
      }
      case 24:
      case 25:
      case 26:
      case 27: {
        bool any = false;
        for (unsigned i = 0; i < 4; ++i) {
          // The write mask picks the components compared, so a mask of y and z ignores x and w.
          // With an empty mask x alone is tested, which lets an instruction kill without writing a
          // register.
          if (!(vmaskRaw ? (vmaskRaw >> i) & 1 : i == 0)) continue;
          const float a = A[i], b = B[i];
          any |= vop == 24 ? a == b : vop == 25 ? a > b : vop == 26 ? a >= b : a != b;
        }
        kill = any;
        v.fill(any ? 1.0f : 0.0f);
        break;
      }
      case 28:
        v = {1.0f, A[1] * B[1], A[2], B[3]};
        break;
      default:
        break;  // unhandled: the destination keeps its value
    }
    // Rounds to nearest with halves going up: 2.5 gives 3 and -2.5 gives -2. The sources were read
    // earlier, so the new a0 first counts for the next instruction.
    if (vop == 29) a0 = static_cast<int>(std::clamp(std::floor(A[3] + 0.5f), -256.0f, 255.0f));
    // Saturation follows the predicate, kill and a0 decisions, so those use unclamped values.
    if (F(w0, 24, 1))
      for (float& x : v) x = Sat(x);
    // Scalar operation.
    bool scalarKill = false;
    // Operation 50 leaves ps alone and skips saturation as well. Other opcodes without a case
    // start from the old ps and store it back, clamped if the saturate bit is set.
    if (sop != 50) {
      float s = ps;
      switch (sop) {
        case 0:
          s = S1 + S2;
          break;
        case 1:
          s = S1 + ps;
          break;
        case 2:
          s = S1 * S2;
          break;
        case 3:
        case 4:
          s = S1 * ps;
          break;
        case 5:
          s = std::fmax(S1, S2);
          break;
        case 6:
          s = std::fmin(S1, S2);
          break;
        case 7:
          s = S1 == 0.0f;
          break;
        case 8:
          s = S1 > 0.0f;
          break;
        case 9:
          s = S1 >= 0.0f;
          break;
        case 10:
          s = S1 != 0.0f;
          break;
        case 11:
          s = S1 - std::floor(S1);
          break;
        case 12:
          s = std::trunc(S1);
          break;
        case 13:
          s = std::floor(S1);
          break;
        case 14:
          s = std::exp2(S1);
          break;
        case 15:
        case 16:
          s = ClampFinite(std::log2(S1));
          break;
        case 17:
        case 18:
        case 19:
          s = ClampFinite(1.0f / S1);
          break;
        case 20:
        case 21:
        case 22:
          s = ClampFinite(1.0f / std::sqrt(S1));
          break;
        case 23:
          s = std::fmax(S1, S2);
          a0 = static_cast<int>(std::clamp(std::floor(S1 + 0.5f), -256.0f, 255.0f));
          break;
        case 24:
          s = std::fmax(S1, S2);
          a0 = static_cast<int>(std::clamp(std::floor(S1), -256.0f, 255.0f));
          break;
        case 25:
          s = S1 - S2;
          break;
        case 26:
          s = S1 - ps;
          break;
        // Operations 27 to 30 set the predicate from S1 and give 0 when it is true, 1 when it is
        // false. They run after the vector half, so their p0 wins if both halves set it.
        case 27:
          p0 = S1 == 0.0f;
          s = p0 ? 0.0f : 1.0f;
          break;
        case 28:
          p0 = S1 != 0.0f;
          s = p0 ? 0.0f : 1.0f;
          break;
        case 29:
          p0 = S1 > 0.0f;
          s = p0 ? 0.0f : 1.0f;
          break;
        case 30:
          p0 = S1 >= 0.0f;
          s = p0 ? 0.0f : 1.0f;
          break;
        case 31:
          // True for exactly 1, while 0 becomes 1 with the predicate false: an S1 of 0 gives 1,
          // and other values pass unchanged.
          p0 = S1 == 1.0f;
          s = S1 == 0.0f ? 1.0f : S1;
          break;
        case 32:
          // Counts down by one and stops at 0: S1 = 3 gives 2 with the predicate false, S1 = 1
          // gives 0 with it true.
          p0 = S1 - 1.0f <= 0.0f;
          s = p0 ? 0.0f : S1 - 1.0f;
          break;
        case 33:
          p0 = false;
          s = FLT_MAX;
          break;
        case 34:
          p0 = S1 == 0.0f;
          s = p0 ? 0.0f : S1;
          break;
        case 35:
          s = S1 == 0.0f;
          scalarKill = true;
          break;
        case 36:
          s = S1 > 0.0f;
          scalarKill = true;
          break;
        case 37:
          s = S1 >= 0.0f;
          scalarKill = true;
          break;
        case 38:
          s = S1 != 0.0f;
          scalarKill = true;
          break;
        case 39:
          s = S1 == 1.0f;
          scalarKill = true;
          break;
        case 40:
          s = std::sqrt(S1);
          break;
        case 42:
        case 43:
          s = K * Rv;
          break;
        case 44:
        case 45:
          s = K + Rv;
          break;
        case 46:
        case 47:
          s = K - Rv;
          break;
        case 48:
          s = std::sin(S1);
          break;
        case 49:
          s = std::cos(S1);
          break;
        default:
          break;
      }
      if (F(w0, 25, 1)) s = Sat(s);
      ps = s;
    }
    // Writes.
    const uint32_t vdst = F(w0, 0, 6), sdst = F(w0, 8, 6);
    // Vector operations 30 and 31 leave a register as it was; an exported component has no earlier
    // value to keep and becomes 0.
    const bool vecKeeps = vop == 30 || vop == 31;
    if (exportBit) {
      // In an export a component named by both masks means the constant 1, not a double write.
      // Vector mask xyz with scalar mask zw takes x and y from the vector result, w from ps, and
      // sets z to 1.
      const uint32_t vm = vmaskRaw & ~smaskRaw, sm = smaskRaw & ~vmaskRaw,
                     ones = vmaskRaw & smaskRaw;
      // With bit 14 set, components in neither mask are exported as 0; otherwise they keep what an
      // earlier export left.
      const uint32_t zeros = F(w0, 14, 1) ? ~(vmaskRaw | smaskRaw) & 15 : 0;
      Float4* target = nullptr;
      // An export number outside the accepted ones leaves target null and is dropped.
      if (vout != nullptr) {
        if (vdst == 62) {
          target = &vout->position;
          vout->positionWritten = true;
        } else if (vdst < 16) {
          target = &vout->interp[vdst];
          vout->written[vdst] = true;
        }
      } else if (vdst <= 3) {
        target = &out.colour[vdst];
        out.written[vdst] = true;
      }
      if (target != nullptr) {
        Float4& o = *target;
        for (unsigned i = 0; i < 4; ++i) {
          if (vm & (1u << i)) o[i] = vecKeeps ? 0.0f : v[i];
          if (sm & (1u << i)) o[i] = ps;
          if (zeros & (1u << i))
            o[i] = 0.0f;
          else if (ones & (1u << i))
            o[i] = 1.0f;
        }
      }
    } else {
      for (unsigned i = 0; i < 4; ++i)
        if ((vmaskRaw & (1u << i)) && !vecKeeps) r[vdst][i] = v[i];
      // The scalar write comes second, so it wins where both halves name the same register and
      // component.
      for (unsigned i = 0; i < 4; ++i)
        if (smaskRaw & (1u << i)) r[sdst][i] = ps;
    }
    // A kill is recorded but doesn't stop the run, so later exports still reach the output.
    if (kill || (scalarKill && ps != 0.0f)) out.killed = true;
  }

  // A vertex fetch: the element through `fetch`, then the destination swizzle (a
  // component, 0, 1, or kept).
  void VertexFetchSlot(uint32_t w0, uint32_t w1, uint32_t w2) {
    if (F(w1, 31, 1) && p0 != static_cast<bool>(F(w2, 31, 1))) return;
    VertexFetch f;
    if (F(w1, 30, 1)) {  // a mini fetch reuses the previous constant and stride
      f.slot = prevSlot;
      f.strideDwords = prevStride;
    } else {
      // Each fetch constant holds three slots: constant 31 with sub-index 2 is slot 31 * 3 + 2 =
      // 95.
      f.slot = F(w0, 20, 5) * 3 + F(w0, 25, 2);
      f.strideDwords = F(w2, 0, 8);
      prevSlot = f.slot;
      prevStride = f.strideDwords;
    }
    f.format = F(w1, 16, 6);
    f.isSigned = F(w1, 12, 1);
    f.integer = F(w1, 13, 1);
    f.rounded = F(w1, 15, 1);
    const uint32_t rawOffset = F(w2, 8, 23);
    // Sign-extends the 23-bit offset by moving its top bit to bit 31 and back: 0x7FFFFF becomes
    // -1.
    f.offsetDwords = static_cast<int32_t>(rawOffset << 9) >> 9;
    f.address = r[F(w0, 5, 6)][F(w0, 30, 2)];
    const Float4 v = fetch != nullptr && *fetch ? (*fetch)(f) : Float4{0, 0, 0, 0};
    Swizzled(r[F(w0, 12, 6)], v, w1);
  }

  // The destination swizzle of a fetch: a component, 0, 1, or kept.
  static void Swizzled(Float4& d, const Float4& v, uint32_t w1) {
    // Three bits for each component; 6 and 7 match no branch and keep the old value. A plain x, y,
    // z, w copy is 0x688.
    for (unsigned i = 0; i < 4; ++i) {
      const uint32_t sel = F(w1, 3 * i, 3);
      if (sel <= 3)
        d[i] = v[sel];
      else if (sel == 4)
        d[i] = 0.0f;
      else if (sel == 5)
        d[i] = 1.0f;
    }
  }

  // A texture fetch (opcode 1): the coordinate's components picked absolutely from the
  // source register, the texel through `texture`, then the destination swizzle.
  void TextureFetchSlot(uint32_t w0, uint32_t w1, uint32_t w2) {
    if (F(w1, 31, 1) && p0 != static_cast<bool>(F(w2, 31, 1))) return;
    TextureFetch t;
    t.op = F(w0, 0, 5);
    t.slot = F(w0, 20, 5);
    t.dim = F(w2, 14, 2);
    const Float4& src = r[F(w0, 5, 6)];
    for (unsigned i = 0; i < 3; ++i) t.coord[i] = src[F(w0, 26 + 2 * i, 2)];
    // Offsets are five-bit signed counts of half texels: 31 is -1, so -0.5 texel, and 16 is -16,
    // so -8 texels.
    auto signed5 = [](uint32_t v) { return static_cast<int32_t>(v << 27) >> 27; };
    if (t.dim == 1) {
      t.offsetX = static_cast<float>(signed5(F(w2, 16, 5))) / 2.0f;
      t.offsetY = static_cast<float>(signed5(F(w2, 21, 5))) / 2.0f;
    }
    Swizzled(r[F(w0, 12, 6)], (*texture)(t), w1);
  }
};

bool Execute(const std::vector<uint8_t>& ucode, Machine& m) {
  const Input& in = m.in;
  Output& out = m.out;
  const size_t nwords = ucode.size() / 4;
  // Reads past the last whole word give 0, so a bad address can't leave the buffer.
  auto word = [&](size_t i) -> uint32_t {
    if (i >= nwords) return 0;
    const uint8_t* p = &ucode[4 * i];
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  // The control-flow program runs up to the first instruction slot any exec names.
  std::vector<uint64_t> cfs;
  size_t end = ucode.size();
  // Three words hold two 48-bit control-flow instructions, the middle word being split between
  // them. Since end shrinks as execs are found, an exec at address 2 moves it to byte 24, and two
  // triples, four instructions, are gathered. Address 0 is passed over, as the control flow itself
  // lies there.
  for (size_t t = 0; 12 * t < end && 12 * t + 12 <= ucode.size(); ++t) {
    const uint32_t w0 = word(3 * t), w1 = word(3 * t + 1), w2 = word(3 * t + 2);
    for (uint64_t c : {w0 | (uint64_t{w1 & 0xFFFF} << 32), (w1 >> 16) | (uint64_t{w2} << 16)}) {
      const uint32_t op = F(c, 44, 4);
      if (((op >= 1 && op <= 6) || op == 13 || op == 14) && F(c, 0, 12) != 0)
        end = std::min(end, size_t{12} * F(c, 0, 12));
      cfs.push_back(c);
    }
  }
  std::vector<int> loopCount(32, 0);
  size_t steps = 0;
  for (size_t pc = 0; pc < cfs.size();) {
    // Bounds the walk for jumps that go round forever.
    if (++steps > 100000) return false;
    const uint64_t c = cfs[pc];
    const uint32_t op = F(c, 44, 4);
    if ((op >= 1 && op <= 6) || op == 13 || op == 14) {
      const uint32_t address = F(c, 0, 12), count = F(c, 12, 3), seq = F(c, 16, 12);
      for (uint32_t p = 0; p < count; ++p) {
        const size_t s = address + p;
        const uint32_t w0 = word(3 * s), w1 = word(3 * s + 1), w2 = word(3 * s + 2);
        // Two sequence bits go with each slot and the lower one marks a fetch: seq = 4 with three
        // slots means ALU, fetch, ALU. A fetch not handled here is skipped and its destination
        // keeps its value.
        if (!((seq >> (2 * p)) & 1))
          m.Alu(w0, w1, w2);
        else if (m.vout != nullptr && F(w0, 0, 5) == 0)
          m.VertexFetchSlot(w0, w1, w2);
        else if (m.vout == nullptr && m.texture != nullptr &&
                 (F(w0, 0, 5) == 1 || F(w0, 0, 5) == 19))
          m.TextureFetchSlot(w0, w1, w2);
      }
      if (op == 2 || op == 4 || op == 6) {
        out.ended = true;
        if (m.vout != nullptr) m.vout->ended = true;
        return true;
      }
      ++pc;
    } else if (op == 7) {
      // The count is tested at the start: a count of 0 goes past the matching loop end.
      m.aL = 0;
      size_t after = pc + 1;
      if ((in.loops[F(c, 16, 5)] & 0xFF) == 0) {
        unsigned depth = 0;
        for (size_t j = pc + 1; j < cfs.size(); ++j) {
          const uint32_t o = F(cfs[j], 44, 4);
          if (o == 7) ++depth;
          // The test uses depth before lowering it, so the loop ends of inner loops are counted
          // off and the first one at depth 0 is the match.
          if (o == 8 && depth-- == 0) {
            after = j + 1;
            break;
          }
        }
      }
      pc = after;
    } else if (op == 8) {
      const uint32_t n = F(c, 16, 5);
      ++m.aL;
      // A count of 3 runs the body with aL 0, 1 and 2. The target indexes single control-flow
      // instructions, whereas an exec address counts 12-byte triples.
      if (m.aL < static_cast<int>(in.loops[n] & 0xFF))
        pc = F(c, 0, 13);
      else
        ++pc;
    } else if (op == 11) {
      bool taken;
      if (F(c, 13, 1)) {
        taken = true;
      } else {
        const bool want = F(c, 42, 1);
        bool value;
        if (F(c, 14, 1)) {
          value = m.p0;
        } else {
          const uint32_t b = F(c, 34, 8);
          // The bool constants are packed 32 to a word, so constant 37 is bit 5 of word 1.
          value = (in.bools[b >> 5] >> (b & 31)) & 1;
        }
        taken = value == want;
      }
      pc = taken ? F(c, 0, 13) : pc + 1;
    } else {
      ++pc;
    }
  }
  // Running off the end is no failure, but ended stays false; it is what tells callers that an
  // ending exec was reached.
  return true;
}
}  // namespace

bool RunPixel(const std::vector<uint8_t>& ucode, const Input& in, Output& out) {
  out = Output{};
  Machine m(in, out);
  return Execute(ucode, m);
}

// An empty function leaves the pointer null, and texture fetches are then skipped as in the
// overload without one.
bool RunPixel(const std::vector<uint8_t>& ucode, const Input& in, const TextureFn& texture,
              Output& out) {
  out = Output{};
  Machine m(in, out);
  if (texture) m.texture = &texture;
  return Execute(ucode, m);
}

// Setting vout is what makes this a vertex run. Kills go to the local Output and are dropped,
// since VertexOutput has no place for them.
bool RunVertex(const std::vector<uint8_t>& ucode, const Input& in, const FetchFn& fetch,
               VertexOutput& out) {
  out = VertexOutput{};
  Output unused;
  Machine m(in, unused);
  m.vout = &out;
  m.fetch = &fetch;
  return Execute(ucode, m);
}
}  // namespace UcodeEval
