// The microcode scan: exec clauses, vertex and texture fetches, register inputs and exports,
// and the constant references of the generated text.
#include <algorithm>
#include <cctype>
#include <tuple>

#include "runtime/shader/translator.h"

namespace {
// Recovers what a shader reads and writes by decoding its microcode, and separately finds the
// constant registers its generated HLSL refers to. ParseUcode first walks the control flow to
// collect exec clauses, then visits their instruction slots in address order and sends each to the
// fetch or the ALU scan. Both update one ScanState, which tracks per register which components
// were written so far, so the order of visits decides what counts as an input. ScanConstantRefs
// shares none of this state and works on text alone.
uint32_t Bits(uint64_t v, unsigned lo, unsigned n) {
  return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << n) - 1));
}

bool IsExecKind(uint32_t op) { return (op >= 1 && op <= 6) || op == 13 || op == 14; }

// Per-register masks use bit 0 for the first component. `pristine` starts with just that component
// of register 0 and loses bits as they are overwritten; `written` gains bits; `producer` holds the
// index of the vertex fetch that last filled a register, or -1.
struct ScanState {
  uint8_t pristine[64] = {};
  uint8_t written[64] = {};
  int producer[64];
  bool seen[32] = {};
  ScanState() {
    pristine[0] = 1;
    std::fill(std::begin(producer), std::end(producer), -1);
  }
};

// Components read at `mask` positions through a relative 8-bit swizzle.
uint8_t SwizzledComponents(uint32_t swz, uint8_t positions) {
  // Each two-bit field is an offset from its own position, not an absolute component. Swizzle 0 is
  // therefore the identity, while 0x1B has offsets 3, 2, 1, 0 and makes all four positions read
  // component 3, giving mask 0x8.
  uint8_t comps = 0;
  for (unsigned c = 0; c < 4; ++c)
    if (positions & (1u << c)) comps |= 1u << ((c + ((swz >> (2 * c)) & 3)) & 3);
  return comps;
}

void Read(ScanState& st, UcodeInfo& info, uint32_t reg, uint8_t comps) {
  if (comps == 0) return;
  // One component read before it was written is enough to make the register a shader input.
  if ((comps & ~st.written[reg & 63]) != 0) info.inputs.insert(static_cast<int>(reg & 63));
}

void ScanFetch(ScanState& st, UcodeInfo& info, uint32_t slot, uint32_t w0, uint32_t w1,
               uint32_t w2) {
  const uint32_t op = Bits(w0, 0, 5);
  const uint32_t src = Bits(w0, 5, 6);
  const uint32_t dst = Bits(w0, 12, 6);
  const uint32_t fc = Bits(w0, 20, 5);
  const uint32_t dim = Bits(w2, 14, 2);
  if (op == 0) {
    Read(st, info, src, static_cast<uint8_t>(1u << Bits(w0, 30, 2)));
  } else if (op == 1) {
    // Coordinate components read for each dimension value: one, two, or three for both of the last
    // two.
    static constexpr unsigned kComps[4] = {1, 2, 3, 3};
    uint8_t comps = 0;
    for (unsigned i = 0; i < kComps[dim]; ++i) comps |= 1u << Bits(w0, 26 + 2 * i, 2);
    Read(st, info, src, comps);
  } else {
    Read(st, info, src, 0xF);
  }
  if (op == 1) {
    // The list keeps the first sighting, whereas the dimension below is overwritten by each later
    // fetch of the same constant.
    if (!st.seen[fc]) {
      st.seen[fc] = true;
      info.tfetchConsts.push_back(fc);
    }
    info.tfetchDims[fc] = dim;
  } else if (op == 0) {
    VfetchInfo v;
    v.slot = slot;
    // Three vertex slots share one fetch constant: constant 31 with sub-index 2 is slot 95.
    v.fetchSlot = fc * 3 + Bits(w0, 25, 2);
    v.format = Bits(w1, 16, 6);
    v.isSigned = Bits(w1, 12, 1);
    v.integer = Bits(w1, 13, 1);
    v.stride = Bits(w2, 0, 8);
    v.offset = Bits(w2, 8, 23);
    v.srcReg = src;
    v.srcSwz = Bits(w0, 30, 2);
    // A zero stride means the fetch continues the previous one, so it takes over that slot and
    // stride but keeps its own offset and format. As the previous entry may itself have inherited
    // them, a whole run resolves to its first fetch.
    if (v.stride == 0 && !info.vfetches.empty()) {
      v.fetchSlot = info.vfetches.back().fetchSlot;
      v.stride = info.vfetches.back().stride;
    }
    // The address is the untouched start value of register 0, or it was computed or fetched. In
    // the latter case `addrAttr` names the fetch that produced it, if one did. This must precede
    // the update of `producer[dst]`, as source and destination may be the same register.
    v.bufferRead = (st.pristine[src] & (1u << v.srcSwz)) ? 0 : 1;
    v.addrAttr = v.bufferRead ? st.producer[src] : -1;
    info.vfetches.push_back(v);
    st.producer[dst] = static_cast<int>(info.vfetches.size() - 1);
  }
  // Selector 7 leaves a destination component alone.
  uint8_t wrote = 0;
  for (unsigned c = 0; c < 4; ++c)
    if (Bits(w1, 3 * c, 3) != 7) wrote |= 1u << c;
  st.pristine[dst] &= ~wrote;
  // With bit 31 set the write is not counted on, so a later read still reports the register as an
  // input.
  if (!Bits(w1, 31, 1)) st.written[dst] |= wrote;
}

void ScanAlu(ScanState& st, UcodeInfo& info, uint32_t w0, uint32_t w1, uint32_t w2) {
  const uint32_t vdst = Bits(w0, 0, 6);
  const uint32_t sdst = Bits(w0, 8, 6);
  const bool exportBit = Bits(w0, 15, 1);
  const uint8_t vmask = static_cast<uint8_t>(Bits(w0, 16, 4));
  const uint8_t smask = static_cast<uint8_t>(Bits(w0, 20, 4));
  const uint32_t sop = Bits(w0, 26, 6);
  const uint32_t vop = Bits(w2, 24, 5);
  // For an export, `vdst` is an export index, so the register state must stay untouched.
  if (!exportBit) {
    st.pristine[vdst] &= ~vmask;
    st.pristine[sdst] &= ~smask;
    st.producer[vdst] = -1;
  }
  // Some vector operations read a fixed number of positions whatever they write; the rest read
  // just the positions in their write mask. An empty mask still counts position 0.
  uint8_t positions;
  if (vop == 15 || (vop >= 18 && vop <= 28))
    positions = 0xF;
  else if (vop == 16)
    positions = 0x7;
  else if (vop == 17)
    positions = 0x3;
  else
    positions = vmask ? vmask : 1;
  const uint32_t swzC = Bits(w1, 0, 8), swzB = Bits(w1, 8, 8), swzA = Bits(w1, 16, 8);
  const uint32_t regC = Bits(w2, 0, 6), regB = Bits(w2, 8, 6), regA = Bits(w2, 16, 6);
  if (Bits(w2, 31, 1)) Read(st, info, regA, SwizzledComponents(swzA, positions));
  if (Bits(w2, 30, 1)) Read(st, info, regB, SwizzledComponents(swzB, positions));
  if (Bits(w2, 29, 1)) {
    // The third operand is shared. Certain vector operations read it, and any scalar operation but
    // 50 reads positions 0 and 3 of it, hence mask 0x9.
    uint8_t cpos = 0;
    if (vop >= 11 && vop <= 14)
      cpos = positions;
    else if (vop == 17)
      cpos = 1;
    uint8_t comps = SwizzledComponents(swzC, cpos);
    if (sop != 50) comps |= SwizzledComponents(swzC, 0x9);
    Read(st, info, regC, comps);
  }
  if (exportBit) {
    info.exports.insert(static_cast<int>(vdst));
  } else if (!Bits(w1, 28, 1)) {
    st.written[vdst] |= vmask;
    st.written[sdst] |= smask;
  }
}
}  // namespace

bool ParseUcode(const uint8_t* ucode, size_t bytes, UcodeInfo& info, std::string& err) {
  info = UcodeInfo{};
  const size_t nwords = bytes / 4;
  auto word = [&](size_t i) -> uint32_t {
    const uint8_t* p = ucode + 4 * i;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  // Input shorter than one slot is accepted and gives an empty result.
  if (bytes < 12) return true;
  size_t limit = nwords;
  for (size_t i = 0; i + 2 < nwords; i += 3) {
    const uint32_t w0 = word(i), w1 = word(i + 1), w2 = word(i + 2);
    // Three words hold two 48-bit control-flow instructions: the first takes the low half of the
    // middle word, the second its high half.
    const uint64_t cf[2] = {w0 | (uint64_t{w1 & 0xFFFF} << 32), (w1 >> 16) | (uint64_t{w2} << 16)};
    for (uint64_t ins : cf) {
      const uint32_t hi = static_cast<uint32_t>(ins >> 32) & 0xFFFF;
      const uint32_t op = Bits(hi, 12, 4);
      Exec e{Bits(ins, 0, 12), Bits(ins, 12, 3), Bits(ins, 16, 12)};
      // An empty clause must be dropped before its address is used, since address 0 would lower
      // the limit to zero and end the walk.
      if (e.count == 0 || !IsExecKind(op)) continue;
      const bool dup = std::any_of(info.execs.begin(), info.execs.end(), [&](const Exec& x) {
        return x.address == e.address && x.count == e.count && x.sequence == e.sequence;
      });
      if (!dup) info.execs.push_back(e);
      // Control flow ends where the lowest clause begins. A clause at slot 2 sets the limit to 6
      // words, so the walk covers slots 0 and 1 and then stops instead of decoding instructions as
      // control flow.
      limit = std::min<size_t>(limit, size_t{e.address} * 3);
    }
    if (!(i + 5 < limit)) break;
  }
  std::sort(info.execs.begin(), info.execs.end(), [](const Exec& a, const Exec& b) {
    return std::tie(a.address, a.count, a.sequence) < std::tie(b.address, b.count, b.sequence);
  });
  ScanState st;
  for (const Exec& e : info.execs) {
    for (uint32_t p = 0; p < e.count; ++p) {
      const size_t slot = e.address + p;
      if (!(slot * 3 + 2 < nwords)) {
        err = "instruction slot out of range (not microcode?)";
        return false;
      }
      const uint32_t w0 = word(slot * 3), w1 = word(slot * 3 + 1), w2 = word(slot * 3 + 2);
      // Two sequence bits per instruction, the lower choosing a fetch: with sequence 0x4 the first
      // is ALU and the second a fetch.
      if ((e.sequence >> (2 * p)) & 1)
        ScanFetch(st, info, static_cast<uint32_t>(slot), w0, w1, w2);
      else
        ScanAlu(st, info, w0, w1, w2);
    }
  }
  return true;
}

void ScanConstantRefs(const std::string& hlsl, std::set<int>& literals,
                      std::set<std::string>& dynamicExprs) {
  auto isWord = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t start = 0;
  while (start <= hlsl.size()) {
    size_t end = hlsl.find('\n', start);
    if (end == std::string::npos) end = hlsl.size();
    size_t first = start;
    while (first < end && isBlank(hlsl[first])) ++first;
    // Macro definitions are skipped, as their vc(...) and pc(...) are not actual reads.
    if (hlsl.compare(first, 7, "#define") != 0 || first + 7 > end) {
      for (size_t j = start; j + 2 < end; ++j) {
        if ((hlsl[j] != 'v' && hlsl[j] != 'p') || hlsl[j + 1] != 'c' || hlsl[j + 2] != '(')
          continue;
        // Rejects longer identifiers that merely end in "vc" or "pc".
        if (j != start && isWord(hlsl[j - 1])) continue;
        const size_t close = hlsl.find(')', j + 3);
        if (close == std::string::npos || close >= end || close == j + 3) continue;
        size_t a = j + 3, b = close;
        while (a < b && (isBlank(hlsl[a]) || hlsl[a] == '\n')) ++a;
        while (b > a && (isBlank(hlsl[b - 1]) || hlsl[b - 1] == '\n')) --b;
        const std::string text = hlsl.substr(a, b - a);
        if (text.empty()) continue;
        if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          int v = 0;
          // Stops growing above 100000000, so the largest result is 1000000009 and an int cannot
          // overflow.
          for (char c : text) v = v > 100000000 ? v : v * 10 + (c - '0');
          literals.insert(v);
        } else if (text != "INDEX") {
          dynamicExprs.insert(text);
        }
      }
    }
    if (end == hlsl.size()) break;
    start = end + 1;
  }
}
