/*
 * Packs shader instructions into microcode bit by bit and lays them out as a runnable program. The
 * Encode overloads turn an instruction description into a three-word Slot, and Program gathers
 * those slots into clauses beside its control-flow entries. Slot addresses depend on how many
 * entries there are, so Words works them out afresh on each call, and Raw entries can be patched
 * until then. Bytes gives the big-endian form that ShaderObject wraps and Name hashes. Microcode
 * and MicrocodeExecSecond skip Program and write one exec straight into seeded filler.
 */
#include "tools/ucode_writer/ucode_writer.h"

#include <cstdio>
#include <cstring>

namespace ucode {
namespace {
// Control-flow fields.
constexpr unsigned kCfOpcodeShift = 44;
constexpr unsigned kCfAddressShift = 0;
constexpr unsigned kCfCountShift = 12;
constexpr unsigned kCfSequenceShift = 16;
constexpr unsigned kCfLoopConstShift = 16;
constexpr unsigned kCfJumpAbsoluteBit = 13;
constexpr unsigned kCfJumpPredicateBit = 14;
constexpr unsigned kCfJumpForceSwitchBit = 33;
constexpr unsigned kCfJumpBoolShift = 34;
constexpr unsigned kCfJumpConditionBit = 42;
constexpr uint32_t kCfLoopStart = 7;
constexpr uint32_t kCfLoopEnd = 8;
constexpr uint32_t kCfCondJump = 11;

int Component(char c) {
  switch (c) {
    case 'x':
    case 'r':
      return 0;
    case 'y':
    case 'g':
      return 1;
    case 'z':
    case 'b':
      return 2;
    case 'w':
    case 'a':
      return 3;
    default:
      return -1;
  }
}

uint32_t B(bool v, unsigned shift) { return static_cast<uint32_t>(v) << shift; }

// A register index takes six bits, which leaves bit 7 free for abs. A constant index needs all
// eight, so its abs flag is dropped here and Alu::absConst carries it instead.
uint32_t Operand(const Src& s) { return s.reg ? ((s.index & 63) | B(s.abs, 7)) : (s.index & 255); }
}  // namespace

// Each two-bit field holds the chosen component minus its own position, modulo 4, so "xyzw"
// encodes as 0 and "wzyx" as 3, 1, 3, 1, or 0x77. A short string repeats its last letter; an empty
// string or an unknown letter leaves the component in place.
uint32_t Swz(const char* letters) {
  uint32_t v = 0;
  const size_t n = std::strlen(letters);
  for (unsigned i = 0; i < 4; ++i) {
    const int c = Component(letters[n ? (i < n ? i : n - 1) : 0]);
    const uint32_t abs = c < 0 ? i : static_cast<uint32_t>(c);
    v |= ((abs - i) & 3) << (2 * i);
  }
  return v;
}

uint32_t DstSwz(const char* letters) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const char c = letters[0] && i < std::strlen(letters) ? letters[i] : '_';
    // 7 means not written and stands for anything but a component letter, '0' or '1', including
    // positions past the end of the string. "xy__" gives 0, 1, 7, 7, packed as 0xFC8.
    uint32_t f = 7;
    if (Component(c) >= 0) f = static_cast<uint32_t>(Component(c));
    if (c == '0') f = 4;
    if (c == '1') f = 5;
    v |= f << (3 * i);
  }
  return v;
}

uint32_t Mask(const char* letters) {
  uint32_t m = 0;
  for (const char* p = letters; *p; ++p)
    if (Component(*p) >= 0) m |= 1u << Component(*p);
  return m;
}

// Unlike Swz, the fields are absolute: "zyx" gives 2, 1, 0, or 6. Coordinates left out read as x,
// since their bits stay zero.
uint32_t CoordSwz(const char* letters) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 3 && letters[i]; ++i)
    v |= static_cast<uint32_t>(Component(letters[i]) & 3) << (2 * i);
  return v;
}

// Every field is masked to its width, so an oversized value is cut short and cannot spill into its
// neighbour. Operands are packed in reverse, with c in the lowest byte and a in the third, and the
// swizzles, negate and register bits keep that same order.
Slot Encode(const Alu& a) {
  Slot s;
  s.w[0] = (a.vdst & 63) | B(a.absConst, 7) | ((a.sdst & 63) << 8) | B(a.exportZero, 14) |
           B(a.exportDst, 15) | ((a.vmask & 15) << 16) | ((a.smask & 15) << 20) | B(a.vsat, 24) |
           B(a.ssat, 25) | ((a.sop & 63) << 26);
  s.w[1] = (a.c.swz & 255) | ((a.b.swz & 255) << 8) | ((a.a.swz & 255) << 16) | B(a.c.neg, 24) |
           B(a.b.neg, 25) | B(a.a.neg, 26) | B(a.predTrue, 27) | B(a.predicated, 28) |
           B(a.relA0, 29) | B(a.relative, 31);
  s.w[2] = Operand(a.c) | (Operand(a.b) << 8) | (Operand(a.a) << 16) | ((a.vop & 31) << 24) |
           B(a.c.reg, 29) | B(a.b.reg, 30) | B(a.a.reg, 31);
  return s;
}

Slot Encode(const VFetch& v) {
  Slot s;
  s.fetch = true;
  s.w[0] = ((v.src & 63) << 5) | ((v.dst & 63) << 12) | ((v.fetchConst & 31) << 20) |
           ((v.select & 3) << 25) | ((v.srcComp & 3) << 30);
  s.w[1] = (v.dstSwz & 0xFFF) | B(v.isSigned, 12) | B(v.integer, 13) | B(v.rounded, 15) |
           ((v.format & 63) << 16) | B(v.mini, 30) | B(v.predicated, 31);
  // The signed offset is cut to 23 bits of two's complement, so -1 becomes 0x7FFFFF. Without the
  // mask its sign bits would run into bit 31, which belongs to predTrue.
  s.w[2] =
      (v.stride & 255) | ((static_cast<uint32_t>(v.offset) & 0x7FFFFF) << 8) | B(v.predTrue, 31);
  return s;
}

Slot Encode(const TFetch& t) {
  Slot s;
  s.fetch = true;
  s.w[0] = (t.op & 31) | ((t.src & 63) << 5) | ((t.dst & 63) << 12) | ((t.fetchConst & 31) << 20) |
           ((t.coordSwz & 63) << 26);
  s.w[1] = (t.dstSwz & 0xFFF) | B(t.predicated, 31);
  // Offsets are five-bit two's complement: -1 is stored as 31 and -16 as 16.
  s.w[2] = ((t.dim & 3) << 14) | ((static_cast<uint32_t>(t.offsetX) & 31) << 16) |
           ((static_cast<uint32_t>(t.offsetY) & 31) << 21) | B(t.predTrue, 31);
  return s;
}

// The address counts three-word groups from the start of the program, not words. The sequence has
// two bits per slot, so its 12 bits cover the six slots a clause may hold.
Cf ExecCf(uint32_t kind, uint32_t address, uint32_t count, uint32_t sequence) {
  return Cf{
      (uint64_t{kind & 15} << kCfOpcodeShift) | (uint64_t{address & 0xFFF} << kCfAddressShift) |
      (uint64_t{count & 7} << kCfCountShift) | (uint64_t{sequence & 0xFFF} << kCfSequenceShift)};
}
Cf LoopStartCf(uint32_t loopConst, uint32_t target) {
  return Cf{(uint64_t{kCfLoopStart} << kCfOpcodeShift) | (target & 0x1FFF) |
            (uint64_t{loopConst & 31} << kCfLoopConstShift)};
}
Cf LoopEndCf(uint32_t loopConst, uint32_t target) {
  return Cf{(uint64_t{kCfLoopEnd} << kCfOpcodeShift) | (target & 0x1FFF) |
            (uint64_t{loopConst & 31} << kCfLoopConstShift)};
}
Cf JumpCf(uint32_t target, bool absolute, bool predicate, bool forceSwitch, uint32_t boolIndex,
          bool condition) {
  return Cf{(uint64_t{kCfCondJump} << kCfOpcodeShift) | (target & 0x1FFF) |
            (uint64_t{absolute} << kCfJumpAbsoluteBit) |
            (uint64_t{predicate} << kCfJumpPredicateBit) |
            (uint64_t{forceSwitch} << kCfJumpForceSwitchBit) |
            (uint64_t{boolIndex & 255} << kCfJumpBoolShift) |
            (uint64_t{condition} << kCfJumpConditionBit)};
}
Cf NopCf() { return Cf{0}; }

// Slots past the sixth are dropped. The entry keeps only its kind; address, count and sequence
// stay zero until Words fills them in.
Program& Program::Exec(std::vector<Slot> slots, uint32_t kind) {
  if (slots.size() > 6) slots.resize(6);
  clauses_.push_back(std::move(slots));
  cfs_.push_back(Entry{ExecCf(kind, 0, 0, 0), static_cast<int>(clauses_.size() - 1)});
  return *this;
}

Program& Program::Raw(Cf cf) {
  cfs_.push_back(Entry{cf, -1});
  return *this;
}

// An index out of range or one that names an exec is ignored, because Words rebuilds exec entries
// from their clauses.
Program& Program::Patch(uint32_t index, Cf cf) {
  if (index < cfs_.size() && cfs_[index].clause < 0) cfs_[index].cf = cf;
  return *this;
}

std::vector<uint32_t> Program::Words() const {
  // Two 48-bit control-flow instructions fill three words, the size of one slot, so both are
  // counted in the same unit. Three entries round up to two triples, and the first slot then sits
  // at address 2; a six-slot clause there moves the next one to 8.
  const size_t triples = (cfs_.size() + 1) / 2;
  std::vector<uint64_t> cf;
  std::vector<uint32_t> slots;
  uint32_t next = static_cast<uint32_t>(triples);
  for (const Entry& e : cfs_) {
    if (e.clause < 0) {
      cf.push_back(e.cf.bits);
      continue;
    }
    const std::vector<Slot>& clause = clauses_[static_cast<size_t>(e.clause)];
    uint32_t seq = 0;
    for (size_t i = 0; i < clause.size(); ++i) {
      // The lower bit of a slot's pair marks a fetch: a fetch in slot 2 sets bit 4. The upper bit
      // stays zero.
      if (clause[i].fetch) seq |= 1u << (2 * i);
      slots.insert(slots.end(), clause[i].w, clause[i].w + 3);
    }
    const uint32_t kind = static_cast<uint32_t>(e.cf.bits >> kCfOpcodeShift) & 15;
    cf.push_back(ExecCf(kind, next, static_cast<uint32_t>(clause.size()), seq).bits);
    next += static_cast<uint32_t>(clause.size());
  }
  // The packing loop reads entries in pairs, so an odd count needs a filler. It also makes the
  // length agree with the rounded-up triples used for the addresses.
  if (cf.size() % 2) cf.push_back(NopCf().bits);
  std::vector<uint32_t> words;
  for (size_t i = 0; i < cf.size(); i += 2) {
    // The middle word is shared: its low half takes the top 16 bits of a, its high half the bottom
    // 16 bits of b.
    const uint64_t a = cf[i], b = cf[i + 1];
    words.push_back(static_cast<uint32_t>(a));
    words.push_back(static_cast<uint32_t>((a >> 32) & 0xFFFF) |
                    static_cast<uint32_t>((b & 0xFFFF) << 16));
    words.push_back(static_cast<uint32_t>(b >> 16));
  }
  words.insert(words.end(), slots.begin(), slots.end());
  return words;
}

std::vector<uint8_t> Program::Bytes() const {
  std::vector<uint8_t> out;
  for (uint32_t w : Words()) {
    out.push_back(static_cast<uint8_t>(w >> 24));
    out.push_back(static_cast<uint8_t>(w >> 16));
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

std::vector<uint8_t> ShaderObject(bool vertex, const std::vector<uint8_t>& microcode) {
  // Object header of nine words, a 4-byte table chunk, a shader block of eight words.
  constexpr uint32_t kHeader = 36, kTable = 4, kBlock = 32;
  // 36 + 4 + 32 = 72 bytes, which must match the 18 words listed below, since the second word
  // gives this as the distance to the microcode. Adding a word means changing these sizes too.
  constexpr uint32_t kBefore = kHeader + kTable + kBlock;
  std::vector<uint32_t> words = {vertex ? 0x102A1101u : 0x102A1100u,
                                 kBefore,
                                 static_cast<uint32_t>(microcode.size()),
                                 0,
                                 kHeader,
                                 0,
                                 kHeader + kTable,
                                 0,
                                 0,
                                 kTable,
                                 0,
                                 static_cast<uint32_t>(microcode.size()),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 1};
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
  out.insert(out.end(), microcode.begin(), microcode.end());
  return out;
}

uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    // The byte goes in before the multiplication, as the 1a variant requires. The product wraps
    // modulo 2^64, and empty input returns the starting value.
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string Name(bool vertex, const std::vector<uint8_t>& bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%016llx", vertex ? "vs" : "ps",
                static_cast<unsigned long long>(Fnv1a64(bytes.data(), bytes.size())));
  return buf;
}

Program RandomAluProgram(uint32_t seed, uint32_t instructions) {
  // The added constant keeps seed 0 from starting the xorshift at zero, a state it could never
  // leave.
  uint32_t x = seed * 2654435761u + 0x6A09E667u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  static constexpr uint32_t kVector[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                         10, 11, 12, 13, 14, 15, 16, 17, 19, 28};
  static constexpr uint32_t kScalar[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 25, 26, 50};
  static const char* const kSwz[] = {"xyzw", "wzyx", "xxxx", "yzwx",
                                     "zwxy", "xyxy", "wwww", "zyxw"};
  Program p;
  std::vector<Slot> clause;
  for (uint32_t i = 0; i < instructions; ++i) {
    Alu a;
    a.vop = kVector[next() % (sizeof kVector / sizeof kVector[0])];
    a.sop = kScalar[next() % (sizeof kScalar / sizeof kScalar[0])];
    a.vdst = next() % 8;
    a.sdst = next() % 8;
    a.vmask = next() % 16;
    a.smask = next() % 16;
    // The order of draws decides the program, so adding, removing or moving one changes what a
    // given seed produces. A constant source draws fewer numbers than a register, as both the r31
    // choice and the abs test are skipped.
    auto src = [&]() {
      Src s;
      s.reg = next() % 3 != 0;
      s.index = s.reg ? (next() % 6 == 0 ? 31 : next() % 8) : next() % 16;  // r31: the pixel
      s.swz = Swz(kSwz[next() % 8]);
      s.neg = next() % 4 == 0;
      s.abs = s.reg && next() % 5 == 0;
      return s;
    };
    // Separate statements fix the order in which the three sources draw.
    a.a = src();
    a.b = src();
    a.c = src();
    a.vsat = next() % 4 == 0;
    a.ssat = next() % 4 == 0;
    a.absConst = next() % 6 == 0;
    clause.push_back(Encode(a));
    if (clause.size() == 6) {
      p.Exec(clause);
      clause.clear();
    }
  }
  Alu out;
  out.exportDst = true;
  out.vdst = 0;
  out.vmask = 0xF;
  out.a = R(0);
  out.b = R(0);
  out.vop = 3;  // min(r0, r0): a plain copy
  // Full clauses were flushed at six, so at most five slots remain and the export always fits.
  // With 8 instructions, six go in the first clause and two join the export in the last.
  clause.push_back(Encode(out));
  p.End(clause);
  return p;
}

namespace {
constexpr uint32_t kExecOpcode = 1;

std::vector<uint32_t> MicrocodeBody(uint32_t dwords, uint32_t seed) {
  std::vector<uint32_t> code(dwords);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (uint32_t i = 0; i < dwords; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The clearing below touches the stored word, not x, so the random stream is unaffected and a
    // longer body begins with the same words as a shorter one.
    code[i] = x;
    // Clear both instructions' opcode nibbles of each group (dword 1 bits 12..15,
    // dword 2 bits 28..31).
    if (i % 3 == 1) code[i] &= ~0xF000u;
    if (i % 3 == 2) code[i] &= ~0xF0000000u;
  }
  return code;
}
}  // namespace

std::vector<uint32_t> Microcode(uint32_t dwords, uint32_t execSlot, uint32_t execCount,
                                uint32_t seed) {
  std::vector<uint32_t> code = MicrocodeBody(dwords, seed);
  if (dwords >= 2) {
    // Address and count fill the low 15 bits: slot 2 with count 3 gives 0x3002. The opcode can
    // simply be ORed into word 1 because the body left that nibble clear. Bodies under two words
    // are returned without an exec.
    code[0] = (code[0] & ~0x7FFFu) | (execSlot & 0xFFF) | ((execCount & 7) << 12);
    if (execCount != 0) code[1] |= kExecOpcode << 12;
  }
  return code;
}

std::vector<uint32_t> MicrocodeExecSecond(uint32_t dwords, uint32_t execSlot, uint32_t execCount,
                                          uint32_t seed) {
  std::vector<uint32_t> code = MicrocodeBody(dwords, seed);
  if (dwords >= 3) {
    // The second instruction starts halfway through word 1, so the same fields move up 16 bits and
    // the opcode lands in the top nibble of word 2. That takes three words rather than two.
    code[1] = (code[1] & ~0x7FFF0000u) | ((execSlot & 0xFFF) << 16) | ((execCount & 7) << 28);
    if (execCount != 0) code[2] |= kExecOpcode << 28;
  }
  return code;
}
}  // namespace ucode
