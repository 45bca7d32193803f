// The walk's observing diagnostics, each behind its switch in a child process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

using pm4::Pm4Writer;

namespace {
constexpr uint32_t kRewriteFlag = Pm4Fixture::kData + 0x40;

// A buffer's third packet writes (MEM_WRITE) into the buffer itself at dword `target`;
// with `truncate` the buffer ends in a packet longer than what is left.
void RewritingWalk(uint32_t target, bool truncate) {
  // The buffer's layout decides what each target means: register writes at dwords 0-1 and 2-3, the
  // memory write at 4-6, another register write at 7-8, and with truncate the oversized NOP header
  // at 9. The counters are printed for the parent process to parse.
  Pm4Fixture f;
  Pm4Writer ib;
  ib.Registers(0x2100, {1}).Registers(0x2101, {2});
  // The address is read before Buffer places the packets, because the memory write inside them has
  // to name its own buffer.
  uint32_t at = f.nextBuffer;
  ib.MemWrite((at + 4 * target) | 2, {0x12345678u})  // endian mode 2: stored big-endian
      .Registers(0x2102, {3});
  // The NOP claims 40 body dwords but only 3 follow, so the walk stops at dword 9. The write to
  // register 0x2103 lies inside the claimed body and is there only to give the buffer dwords 11
  // and 12 after the stop.
  if (truncate) ib.Raw(pm4::Type3(pm4::kNop, 40)).Raw(0).Registers(0x2103, {4});
  f.Buffer(ib);
  Pm4Writer ring;
  ring.IndirectBuffer(at, uint32_t(ib.size()));
  f.Submit(ring);
  std::printf("clean=%llu dirty=%llu\n", (unsigned long long)Pm4_IbVerifyCleanCount(),
              (unsigned long long)Pm4_IbVerifyDirtyCount());
}

// The mode in TG_DIAG_CHILD picks one scenario for each child process. Without the variable the
// test skips itself, so a normal run of the suite does not execute it.
TEST(Pm4Diagnostics, VerifyChild) {
  const char* mode = std::getenv("TG_DIAG_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "child only";
  std::string m = mode;
  if (m == "clean") {
    Pm4Fixture f;
    Pm4Writer ib;
    ib.Registers(0x2100, {1});
    Pm4Writer ring;
    ring.IndirectBuffer(f.Buffer(ib), uint32_t(ib.size()));
    f.Submit(ring);
    std::printf("clean=%llu dirty=%llu\n", (unsigned long long)Pm4_IbVerifyCleanCount(),
                (unsigned long long)Pm4_IbVerifyDirtyCount());
  } else if (m == "completed") {
    // Dword 1 is the value of the first register write, already consumed when the memory write at
    // dword 4 changes it. The walk therefore still completes.
    RewritingWalk(1, false);
  } else if (m == "after") {
    // Dword 11 lies behind the stop at dword 9, so the changed dword cannot have caused the
    // truncation.
    RewritingWalk(11, true);
  } else if (m == "before") {
    // Dword 2 is the header of the second packet, in front of the stop at dword 9.
    RewritingWalk(2, true);
  }
}

// The environment is taken by value so that the mode can be added without touching the caller's
// map. A failing child fails the calling test and prints its whole output.
std::string Child(const char* mode, std::map<std::string, std::string> env) {
  env["TG_DIAG_CHILD"] = mode;
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("Pm4Diagnostics.VerifyChild", env, &out)) << out;
  return out;
}

// The clean child proves that an unchanged buffer is counted as such. The other three rewrite
// exactly one dword each, and the report has to give its index and how it lies relative to the
// point where the walk stopped.
TEST(Pm4Diagnostics, IbVerifyNamesABufferChangedUnderTheWalk) {
  EXPECT_NE(Child("clean", {{"TG_PM4_IB_VERIFY", "1"}}).find("clean=1 dirty=0"), std::string::npos);
  struct Case {
    const char* mode;
    const char* why;
    const char* first;
  } cases[] = {
      {"completed", "walk completed", "first at 1"},
      {"after", "TRUNCATED, write is after the stop", "first at 11"},
      {"before", "TRUNCATED, write is at or before the stop", "first at 2"},
  };
  for (const Case& c : cases) {
    std::string out = Child(c.mode, {{"TG_PM4_IB_VERIFY", "1"}});
    EXPECT_NE(out.find("clean=0 dirty=1"), std::string::npos) << c.mode << out;
    EXPECT_NE(out.find(std::string("[pm4] indirect buffer CHANGED UNDER US (va=A0200000 size=")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("1 dwords differ, ") + c.first), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("(") + c.why + ") — occurrence 1\n[pm4]   dword "),
              std::string::npos)
        << c.mode << out;
    // The value was stored big-endian, so the report shows it in the same digit order as the
    // packet that wrote it.
    EXPECT_NE(out.find("now 12345678"), std::string::npos) << out;
  }
  // The buffer is rewritten here too, yet with the switch off neither counter moves.
  EXPECT_NE(Child("completed", {}).find("clean=0 dirty=0"), std::string::npos) << "off by default";
}

// The child runs the truncating scenario with target 2 and leaves the dump in a fresh temporary
// directory, so the file read back cannot stem from an earlier run.
TEST(Pm4Diagnostics, ATruncatedBufferIsDumpedRaw) {
  char tmpl[] = "/tmp/tg_trunc_XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the template is a writable array and
  // the prefix is built afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string prefix = std::string(tmpl) + "/ib";
  std::string out = Child("before", {{"TG_PM4_DUMP_TRUNCATED", prefix}});
  // 2 + 2 + 3 + 2 dwords, the NOP header, its first body dword and 2 more.
  std::string path = prefix + ".0.13.bin";
  EXPECT_NE(out.find("[pm4] dumped 13 dwords to " + path), std::string::npos) << out;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // 13 dwords of 4 bytes each. The assertion has to come before the byte checks below, which index
  // into the string.
  ASSERT_EQ(bytes.size(), 52u);
  // The first dword is the type-0 header of register 0x2100, stored big-endian.
  EXPECT_EQ(uint8_t(bytes[2]), 0x21);
  EXPECT_EQ(uint8_t(bytes[3]), 0x00);
  EXPECT_EQ(uint8_t(bytes[4 * 2 + 0]), 0x12) << "the dump is taken after the walk's own write";
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}
}  // namespace

namespace {
// One ring for every trace: 70 buffer calls, 30 indexed draws, a pixel-shader load that is
// not microcode after a valid one, a draw, bin packets and 5,000 filler runs.
TEST(Pm4Diagnostics, TraceChild) {
  if (std::getenv("TG_TRACE_CHILD") == nullptr) GTEST_SKIP() << "child only";
  Pm4Fixture f;
  // Clears the shader memo before the loads below, so the trace does not depend on shaders seen
  // earlier in the process.
  ShaderMemo_ResetForTesting();
  Pm4Writer empty;
  empty.Filler(1);
  uint32_t ib = f.Buffer(empty);
  Pm4Writer ring;
  // The call count must stay above the 64 lines the buffer trace is expected to print, or the cap
  // would not be exercised. The same holds for the 30 draws below against 24 lines.
  for (int i = 0; i < 70; ++i) ring.IndirectBuffer(ib, 1);
  for (uint32_t i = 0; i < 30; ++i) ring.DrawIndexed(4, 3 + i, 0x00300000u, false, 2);
  f.Submit(ring);
  Pm4Writer shaders;
  shaders.ImLoadImmediate(1, pm4::Microcode(12, 1, 2, 1)).DrawIndx2(4, 3);
  // These two dwords are not valid microcode, so the 12-dword shader loaded before stays bound
  // while the latest load is this one. That difference is what the bind check reports.
  shaders.ImLoadImmediate(1, {0xDEADBEEF, 0x12345678}).DrawIndx2(4, 6);
  // Only the low halves change, so the select becomes FFFFFFFF00000005, the value the armed bin
  // trace waits for. Mask and select still share bits, hence the predicated draws that follow are
  // kept.
  shaders.Packet(pm4::kSetBinSelectLo, {0x5}).Packet(pm4::kSetBinMaskLo, {0x3});
  for (int i = 0; i < 30; ++i) shaders.Packet(pm4::kDrawIndx2, {(9u << 16) | 4}, true);
  f.Submit(shaders);
  // Filler runs one dword apart: every 4,096th swallows the register write after it.
  uint32_t written = 0;
  // Each chunk is 1,000 times 2 filler dwords and a 2-dword register write, 4,000 dwords in all.
  // Submitting after each chunk keeps the 20,000 dwords from overrunning a ring of 8,192.
  for (int chunk = 0; chunk < 5; ++chunk) {
    Pm4Writer fill;
    for (int i = 0; i < 1000; ++i) fill.Filler(2).Registers(0x2300, {++written});
    f.Submit(fill);
  }
  // None of the packets addresses register 4,026 itself, so a nonzero value there shows that the
  // walk took a register value for a header.
  std::printf("reg=%u of %u fillers=%llu swallowed=%08X\n", Pm4_Registers()[0x2300], written,
              (unsigned long long)Pm4_TypeCount(2), Pm4_Registers()[4026]);
}

std::string Traced(std::map<std::string, std::string> env) {
  env["TG_TRACE_CHILD"] = "1";
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("Pm4Diagnostics.TraceChild", env, &out)) << out;
  return out;
}

// Each case turns on one trace and expects its first line word for word plus an exact line count.
// The ring offers more events than the cap in every case, so the count shows the limit itself. For
// the bin traces the cap is the number given in the switch.
TEST(Pm4Diagnostics, EachTraceHasItsFirstLineAndItsCap) {
  struct Case {
    const char* name;
    // These variables are all that differs between the cases, since every child walks the same
    // packets.
    std::map<std::string, std::string> env;
    const char* tag;
    const char* first;
    size_t count;
  } cases[] = {
      {"ib",
       {{"TG_PM4_IB_TRACE", "1"}},
       "[pm4ib] ",
       "[pm4ib] #1 depth=0 header=C0013F00 body=A0200000 00000001 -> va=A0200000 size=1\n",
       64},
      {"draw",
       {{"TG_PM4_DRAW_TRACE", "1"}},
       "[pm4draw] ",
       "[pm4draw] #1 DRAW_INDX initiator=00030004 index=00300000 size=80000003\n",
       24},
      {"bin",
       {{"TG_PM4_BIN_TRACE", "10"}},
       "[pm4bin]",
       "[pm4bin]     DRAW f=0 pred=0 mask=FFFFFFFFFFFFFFFF select=FFFFFFFFFFFFFFFF "
       "scissor=0,0..0,0 -> drawn\n",
       10},
      {"bin armed",
       {{"TG_PM4_BIN_TRACE", "3"}, {"TG_PM4_BIN_TRACE_ARM", "0xFFFFFFFF00000005"}},
       "[pm4bin]",
       "[pm4bin] SET_BIN_MASK_LO 00000003\n",
       3},
      {"bin per packet",
       {{"TG_PM4_BIN_TRACE", "2"}, {"TG_PM4_ENV_PER_PACKET", "1"}},
       "[pm4bin]",
       "[pm4bin]     DRAW f=0 pred=0",
       2},
  };
  for (const Case& c : cases) {
    std::string out = Traced(c.env);
    EXPECT_NE(out.find(c.first), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(CountOf(out, c.tag), c.count) << c.name << "\n" << out;
  }
  // With no switch set the same packets must print no trace line, which also covers the bind
  // check.
  std::string quiet = Traced({});
  for (const char* tag : {"[pm4ib]", "[pm4draw]", "[pm4bin]", "BIND CHECK"})
    EXPECT_EQ(quiet.find(tag), std::string::npos) << tag << " is off by default";
}

// The draw with count 6 and the 30 predicated ones follow the invalid load, so 31 draws mismatch
// and 24 lines are the cap. The draw after the valid load matches and is not reported.
TEST(Pm4Diagnostics, TheBindCheckNamesADrawWithAnotherPixelShader) {
  std::string out = Traced({{"TG_PM4_BIND_CHECK", "1"}});
  EXPECT_EQ(CountOf(out, "[pm4] BIND CHECK: draw with PS "), 24u) << out;
  // Size 12 is the shader still bound and size 2 the load that was not microcode.
  EXPECT_NE(out.find(" (va=00000000 size=12) but the last PS load was IM_LOAD_IMMEDIATE "
                     "va=00000000 size=2 (pred=0); trail:\n[pm4]   "),
            std::string::npos)
      << out;
}

TEST(Pm4Diagnostics, TheFillerPoisonSwallowsAPacket) {
  EXPECT_NE(Traced({}).find("fillers=10070 swallowed=00000000\n"), std::string::npos);
  // The 4,096th run (the 4,026th on the ring, after 70 in the buffers) takes the header of
  // the write after it, so its value 4,026 reads as a header writing the next filler dword
  // into register 4,026.
  std::string out = Traced({{"TG_PM4_VERIFY_FILLER_POISON", "1"}});
  EXPECT_NE(out.find("swallowed=80000000\n"), std::string::npos) << out;
}
}  // namespace

namespace {
// The meter trace recognises these two hashes: draws under the first print [mtrvs] lines and draws
// under the second [mtrbits] lines. Any other value, such as the 0x1234 below, only shows up as a
// transition.
constexpr uint64_t kMeterVs = 0xa4ae7c2b7c1818c4ull;
constexpr uint64_t kBitsVs = 0x667b04293a65b5caull;

// Slot 0 takes the vertex shader and slot 1 a pixel shader that stays the same, so every
// transition comes from the vertex side and the trace lines end in the same ps value.
void BindVs(uint64_t hash) {
  Pm4_SetBoundShaderForTesting(0, {0x1000, 12, hash});
  Pm4_SetBoundShaderForTesting(1, {0x2000, 12, 0xABC});
}

void Draws(Pm4Fixture& f, int count) {
  Pm4Writer ring;
  for (int i = 0; i < count; ++i) ring.DrawIndx2(4, 3);
  f.Submit(ring);
}

// Meter: no microcode here hashes to the title's two shaders, so the bindings are set
// directly: 70 meter draws, 40 bit draws, then 20 rounds in and out of the meter VS.
// Frames: six, each a buffer call with a draw and a shader load, a register write and a swap.
TEST(Pm4Diagnostics, FrameChild) {
  const char* mode = std::getenv("TG_FRAME_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "child only";
  Pm4Fixture f;
  ShaderMemo_ResetForTesting();
  if (std::string(mode) == "meter") {
    // The counts are chosen to pass the limits: 70 + 20 meter draws go beyond number 64, and 40
    // bit draws go beyond the 32 that are shown.
    BindVs(kMeterVs);
    Draws(f, 70);
    BindVs(kBitsVs);
    Draws(f, 40);
    // Two bindings per round add 40 transitions to the 2 made above, 42 in total.
    for (int i = 0; i < 20; ++i) {
      BindVs(kMeterVs);
      Draws(f, 1);
      BindVs(0x1234);
      Draws(f, 1);
    }
    return;
  }
  // The draw takes 2 dwords and the load 3 plus 12 of microcode, which is the size=17 in the
  // expected trace.
  Pm4Writer body;
  body.DrawIndx2(4, 3).ImLoadImmediate(0, pm4::Microcode(12, 1, 2, 1));
  uint32_t ib = f.Buffer(body);
  for (uint32_t frame = 0; frame < 6; ++frame) {
    Pm4Writer ring;
    // On the ring the buffer call takes dwords 0-2 and the register write 3-4. The swap begins
    // with its own register run at 5, a header and 6 values, so XE_SWAP sits at 12. The expected
    // ring-level lines name these positions.
    ring.IndirectBuffer(ib, uint32_t(body.size())).Registers(0x2100, {frame}).Swap(0, 0, 0);
    f.Submit(ring);
  }
}

std::string Framed(const char* mode, std::map<std::string, std::string> env) {
  env["TG_FRAME_CHILD"] = mode;
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("Pm4Diagnostics.FrameChild", env, &out)) << out;
  return out;
}

// The meter trace thins out instead of stopping: transitions show the first 16 and number 32,
// meter draws the first 32 and number 64. That is 17 + 33 = 50 lines. With every third frame
// traced, frames 0 and 3 give 6 lines each and the fillers counted in frames 3 and 6 one each, 14
// in all.
TEST(Pm4Diagnostics, TheMeterAndLoadTracesHaveTheirFirstLineAndTheirCadence) {
  struct Case {
    const char* name;
    const char* mode;
    std::map<std::string, std::string> env;
    const char* tag;
    const char* first;
    size_t count;
    // Texts that must not occur. They pin the numbers right after each limit and the frames
    // between the traced ones, which the line count alone would not tell apart.
    std::vector<const char*> absent;
  } cases[] = {
      // 42 transitions (16 + 32), 90 meter draws (32 + 64).
      {"meter vs",
       "meter",
       {{"TG_PM4_METER_TRACE", "1"}},
       "[mtrvs] ",
       "[mtrvs] transition #1 frame=0: vs 0000000000000000 -> a4ae7c2b7c1818c4 (into the "
       "meter)\n[mtrvs] meter draw #1 frame=0 DRAW_INDX_2 prim=4 count=3 "
       "ps=0000000000000abc pred=0 -> drawn\n",
       50,
       {"transition #17 ", "transition #33 ", "meter draw #33 ", "meter draw #65 "}},
      {"meter out",
       "meter",
       {{"TG_PM4_METER_TRACE", "1"}},
       "[mtrvs] transition #2 ",
       "[mtrvs] transition #2 frame=0: vs a4ae7c2b7c1818c4 -> 667b04293a65b5ca (out of the "
       "meter)\n",
       1,
       {}},
      // 40 bit draws, 32 shown.
      {"meter bits",
       "meter",
       {{"TG_PM4_METER_TRACE", "1"}},
       "[mtrbits] ",
       "[mtrbits] BIT draw #1 frame=0 DRAW_INDX_2 prim=4 count=3 ps=0000000000000abc pred=0 -> "
       "drawn\n",
       32,
       {"BIT draw #33 "}},
      // Six lines in frames 0, 2 and 4 (buffer call, draw, load, the register write, the
      // swap's register write, the swap); the filler after a swap counts in the next frame,
      // so frames 2, 4 and 6 add one each.
      {"every 2",
       "frames",
       {{"TG_PM4_LOADTRACE_EVERY", "2"}},
       "[ldtrace] ",
       "[ldtrace] f=0 depth=0 INDIRECT_BUFFER va=A0200000 size=17\n"
       "[ldtrace] f=0 depth=1 DRAW_INDX_2 prim=4 count=3 vs=0000000000000000 "
       "ps=0000000000000000 -> drawn\n"
       "[ldtrace] f=0 depth=1 IM_LOAD_IMMEDIATE VS va=00000000 size=12\n",
       21,
       {"[ldtrace] f=1 ", "[ldtrace] f=3 ", "[ldtrace] f=5 "}},
      {"every 2, ring level",
       "frames",
       {{"TG_PM4_LOADTRACE_EVERY", "2"}},
       "[ldtrace] f=0 ring ",
       "[ldtrace] f=0 ring TYPE0 header=00002100 at 3\n"
       "[ldtrace] f=0 ring TYPE0 header=00054800 at 5\n"
       "[ldtrace] f=0 ring XE_SWAP header=C0036400 at 12\n",
       3,
       {}},
      {"every 3",
       "frames",
       {{"TG_PM4_LOADTRACE_EVERY", "3"}},
       "[ldtrace] ",
       "[ldtrace] f=3 depth=1 DRAW_INDX_2 prim=4 count=3 vs=",
       14,
       {"[ldtrace] f=1 ", "[ldtrace] f=2 ", "[ldtrace] f=4 ", "[ldtrace] f=5 "}},
  };
  for (const Case& c : cases) {
    std::string out = Framed(c.mode, c.env);
    EXPECT_NE(out.find(c.first), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(CountOf(out, c.tag), c.count) << c.name << "\n" << out;
    for (const char* missing : c.absent)
      EXPECT_EQ(out.find(missing), std::string::npos) << c.name << ": " << missing << "\n" << out;
  }
  // Both scenarios run again without switches, as each of them can reach only some of the traces.
  for (const char* mode : {"meter", "frames"}) {
    std::string quiet = Framed(mode, {});
    for (const char* tag : {"[mtrvs]", "[mtrbits]", "[ldtrace]"})
      EXPECT_EQ(quiet.find(tag), std::string::npos) << tag << " is off by default";
  }
}
}  // namespace
