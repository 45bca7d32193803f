// The name rule, the microcode scan and the constant-reference scan, over microcode from the
// project's writer.
#include <gtest/gtest.h>

#include "runtime/shader/translator.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;

namespace {
// Checks the steps that come before translation: reading a shader's name, scanning its microcode
// for clauses, fetches, inputs and exports, and collecting constant references from generated
// text. Most cases build a program with the writer, pass its bytes through Scan and compare the
// collected facts. The duplicate-clause case lays out its control words by hand and uses BigEndian
// to put each word's high byte first.
std::vector<uint8_t> BigEndian(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
  return b;
}

// A failed parse is recorded but the info is still returned, so callers check sizes with ASSERT
// before they index into it.
UcodeInfo Scan(const Program& p) {
  const std::vector<uint8_t> bytes = p.Bytes();
  UcodeInfo info;
  std::string err;
  EXPECT_TRUE(ParseUcode(bytes.data(), bytes.size(), info, err)) << err;
  return info;
}
}  // namespace

TEST(UcodeScan, NameRule) {
  // The digits after the underscore are read as hex up to the first other character, so 12zz gives
  // 0x12 and zz alone is refused. The leading letters need not be vs or ps: xs is accepted as not
  // vertex.
  struct Case {
    const char* name;
    bool ok;
    bool vertex;
    uint64_t identity;
    const char* err;
  } cases[] = {
      {"vs_00000000000000ff", true, true, 255, ""},
      {"vs_ff", true, true, 255, ""},
      {"ps_12zz", true, false, 0x12, ""},
      {"xs_1f", true, false, 0x1f, ""},
      {"vs", false, false, 0, "shader name has no _<hash> suffix"},
      {"vs_", false, false, 0, "shader name has no _<hash> suffix"},
      {"", false, false, 0, "shader name has no _<hash> suffix"},
      {"vs_zz", false, false, 0, "shader name suffix is not hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with wrong values, so a call that succeeds without setting them is
    // noticed.
    bool vertex = !c.vertex;
    uint64_t id = 99;
    std::string err;
    ASSERT_EQ(ShaderTranslator::ParseName(c.name, vertex, id, err), c.ok);
    if (c.ok) {
      EXPECT_EQ(vertex, c.vertex);
      EXPECT_EQ(id, c.identity);
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST(UcodeScan, ShortMicrocodeIsEmptyAndNotAnError) {
  const std::vector<uint8_t> bytes(11, 0xFF);
  // Control flow comes in groups of three words, 12 bytes, so no length from 0 to 11 holds even
  // one group.
  for (size_t n = 0; n < 12; ++n) {
    UcodeInfo info;
    // Leftover content from an earlier use must be gone after the call, even when there is nothing
    // to scan.
    info.inputs.insert(3);
    std::string err;
    EXPECT_TRUE(ParseUcode(bytes.data(), n, info, err));
    EXPECT_TRUE(info.execs.empty() && info.inputs.empty() && info.vfetches.empty());
  }
}

TEST(UcodeScan, AnExecPastTheEndFails) {
  Program p;
  p.End({Encode(Alu{}), Encode(Alu{})});
  std::vector<uint8_t> bytes = p.Bytes();
  // One missing byte is enough: a slot has to lie within the data completely.
  bytes.resize(bytes.size() - 1);  // the last slot's last word is cut
  UcodeInfo info;
  std::string err;
  EXPECT_FALSE(ParseUcode(bytes.data(), bytes.size(), info, err));
  EXPECT_EQ(err, "instruction slot out of range (not microcode?)");
}

TEST(UcodeScan, DuplicateExecsOnceRepeatedClausesTwice) {
  // Slots at 2: an ALU reading r5 (so every scan adds an input) and a vertex fetch.
  VFetch v;
  v.dstSwz = DstSwz("xyzw");
  Alu read;
  read.vop = 0;
  read.vmask = 1;
  read.a = R(5);
  read.b = R(5);
  const Slot s0 = Encode(read), s1 = Encode(v);
  // Slot address 2, two slots. The last argument has two bits per slot, and the 01 for the second
  // slot marks it as a fetch while the first remains an ALU instruction.
  const uint64_t same = ExecCf(1, 2, 2, 0b0100).bits;
  // Same address but one slot, so it covers the ALU instruction and not the fetch.
  const uint64_t shorter = ExecCf(1, 2, 1, 0).bits;
  // Packs two 48-bit control words into three 32-bit words; the middle one holds the top 16 bits
  // of a below the low 16 bits of b.
  auto triple = [](uint64_t a, uint64_t b) {
    return std::vector<uint32_t>{
        static_cast<uint32_t>(a),
        static_cast<uint32_t>((a >> 32) & 0xFFFF) | static_cast<uint32_t>((b & 0xFFFF) << 16),
        static_cast<uint32_t>(b >> 16)};
  };
  // Two groups of three words come before the instructions. That puts the first slot at word 6,
  // which is slot address 2 as the clauses say.
  std::vector<uint32_t> words = triple(same, same);
  const std::vector<uint32_t> second = triple(shorter, NopCf().bits);
  words.insert(words.end(), second.begin(), second.end());
  for (const Slot& s : {s0, s1}) words.insert(words.end(), s.w, s.w + 3);
  const std::vector<uint8_t> bytes = BigEndian(words);
  UcodeInfo info;
  std::string err;
  ASSERT_TRUE(ParseUcode(bytes.data(), bytes.size(), info, err)) << err;
  // Three clauses go in and two come out: the identical pair is merged, while the shorter one at
  // the same address counts as its own.
  ASSERT_EQ(info.execs.size(), 2u);
  EXPECT_EQ(info.execs[0].count, 1u);  // sorted by address, then count
  EXPECT_EQ(info.execs[1].count, 2u);
  EXPECT_EQ(info.vfetches.size(), 1u);  // the fetch lies in one clause only
  EXPECT_EQ(info.inputs, std::set<int>{5});
}

// A fetch indexed by an untouched r0 is an attribute; one indexed by a register the shader has
// written is a buffer read. addrAttr names the fetch that supplied the index, or is -1 when there
// is none.
TEST(UcodeScan, BufferReadsFollowTheIndexRegister) {
  VFetch a;  // index r0.x, untouched: a per-vertex attribute
  a.dst = 1;
  a.dstSwz = DstSwz("xyzw");
  a.fetchConst = 2;
  a.select = 1;
  a.stride = 5;
  VFetch b = a;  // index r1.y, written by fetch 0
  b.src = 1;
  b.srcComp = 1;
  b.dst = 2;
  b.stride = 0;  // short form: the previous fetch's stream
  Alu clobber;   // an ALU write of r1 ends its producer
  clobber.vop = 0;
  clobber.vdst = 1;
  clobber.vmask = 0xF;
  clobber.a = K(0);
  clobber.b = K(0);
  VFetch c = b;
  c.stride = 3;
  c.fetchConst = 4;
  c.select = 0;
  Program p;
  p.Exec({Encode(a), Encode(b), Encode(clobber), Encode(c)});
  p.End({});
  const UcodeInfo info = Scan(p);
  ASSERT_EQ(info.vfetches.size(), 3u);
  EXPECT_EQ(info.vfetches[0].bufferRead, 0u);
  EXPECT_EQ(info.vfetches[0].addrAttr, -1);
  // The slot is fetchConst * 3 + select: here 2 * 3 + 1 = 7, and for the last fetch 4 * 3 + 0 =
  // 12.
  EXPECT_EQ(info.vfetches[0].fetchSlot, 7u);
  EXPECT_EQ(info.vfetches[1].bufferRead, 1u);
  EXPECT_EQ(info.vfetches[1].addrAttr, 0);
  EXPECT_EQ(info.vfetches[1].fetchSlot, 7u);  // copied with the stride
  EXPECT_EQ(info.vfetches[1].stride, 5u);
  EXPECT_EQ(info.vfetches[2].bufferRead, 1u);
  // The index is still a written register, so this stays a buffer read, but the ALU write in
  // between means no fetch can be named as its source.
  EXPECT_EQ(info.vfetches[2].addrAttr, -1);
  EXPECT_EQ(info.vfetches[2].fetchSlot, 12u);
  EXPECT_EQ(info.vfetches[2].stride, 3u);
}

// A stride of 0 normally takes slot and stride from the fetch before it. With none before it the
// fetch keeps its own values: slot 9 * 3 + 2 = 29 and stride 0.
TEST(UcodeScan, ShortFormAsTheFirstFetchKeepsItsOwnSlot) {
  VFetch a;
  a.fetchConst = 9;
  a.select = 2;
  a.stride = 0;
  a.dstSwz = DstSwz("xyzw");
  Program p;
  p.End({Encode(a)});
  const UcodeInfo info = Scan(p);
  ASSERT_EQ(info.vfetches.size(), 1u);
  EXPECT_EQ(info.vfetches[0].fetchSlot, 29u);
  EXPECT_EQ(info.vfetches[0].stride, 0u);
}

TEST(UcodeScan, InputsExportsAndTextureConstants) {
  TFetch t1;
  t1.fetchConst = 12;
  t1.dim = 2;
  t1.src = 3;
  t1.coordSwz = CoordSwz("xyz");
  t1.dstSwz = DstSwz("xyzw");
  TFetch t2 = t1;
  t2.fetchConst = 3;
  t2.dim = 1;
  TFetch t3 = t1;  // the last fetch of a constant sets its dimension
  t3.dim = 3;
  Alu write;  // r4 written unconditionally, then read: not an input
  write.vop = 0;
  write.vdst = 4;
  write.vmask = 0xF;
  write.a = K(0);
  write.b = K(0);
  Alu readBoth;
  readBoth.vop = 0;
  readBoth.vdst = 6;
  // Only x and y of r6 are written, and the export below reads just those two through xyxy, so r6
  // does not become an input.
  readBoth.vmask = 0x3;
  readBoth.a = R(4);
  readBoth.b = R(7, "zwxy");
  Alu exportIt;
  exportIt.exportDst = true;
  exportIt.vdst = 2;
  exportIt.vmask = 0xF;
  exportIt.a = R(6, "xyxy");
  exportIt.b = R(6, "xyxy");
  Program p;
  p.Exec({Encode(t1), Encode(t2), Encode(t3), Encode(write), Encode(readBoth)});
  p.End({Encode(exportIt)});
  const UcodeInfo info = Scan(p);
  // Constants are listed once each, in order of first use and not sorted.
  EXPECT_EQ(info.tfetchConsts, (std::vector<uint32_t>{12, 3}));
  EXPECT_EQ(info.tfetchDims[12], 3u);
  EXPECT_EQ(info.tfetchDims[3], 1u);
  // r3 is the coordinate of the texture fetches and r7 is read without an earlier write.
  EXPECT_EQ(info.inputs, (std::set<int>{3, 7}));
  EXPECT_EQ(info.exports, std::set<int>{2});
}

TEST(UcodeScan, ConstantReferences) {
  // Whole-number arguments go to literals and other expressions to exprs as text, with literals
  // trimmed of blanks. Ignored are the macro parameter INDEX, names that merely end in vc or pc,
  // empty arguments, arguments broken across lines and whole #define lines, indented or not; the
  // line after a #define is scanned again.
  struct Case {
    const char* text;
    std::set<int> literals;
    std::set<std::string> exprs;
  } cases[] = {
      {"r0 = pc(12) + pc( 7 ) * vc(3);", {3, 7, 12}, {}},
      {"r0 = vc(a0 + 4);", {}, {"a0 + 4"}},
      {"x = vc(INDEX) + xvc(1) + _pc(2) + 9pc(4);", {}, {}},
      {"#define vc(INDEX) XeConstF4(b, 0 + (INDEX)) vc(5)", {}, {}},
      {"  #define q pc(6)\nr = pc(8);", {8}, {}},
      {"r = vc(\n3);", {}, {}},
      {"r = vc() + pc(1 + aL);", {}, {"1 + aL"}},
      {"pc(2)", {2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::set<int> lits;
    std::set<std::string> exprs;
    ScanConstantRefs(c.text, lits, exprs);
    EXPECT_EQ(lits, c.literals);
    EXPECT_EQ(exprs, c.exprs);
  }
}
