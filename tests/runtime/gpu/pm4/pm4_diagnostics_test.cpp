// The walk's observing diagnostics, each behind its switch in a child process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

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
  Pm4Fixture f;
  Pm4Writer ib;
  ib.Registers(0x2100, {1}).Registers(0x2101, {2});
  uint32_t at = f.nextBuffer;
  ib.MemWrite((at + 4 * target) | 2, {0x12345678u})  // endian mode 2: stored big-endian
      .Registers(0x2102, {3});
  if (truncate) ib.Raw(pm4::Type3(pm4::kNop, 40)).Raw(0).Registers(0x2103, {4});
  f.Buffer(ib);
  Pm4Writer ring;
  ring.IndirectBuffer(at, uint32_t(ib.size()));
  f.Submit(ring);
  std::printf("clean=%llu dirty=%llu\n", (unsigned long long)Pm4_IbVerifyCleanCount(),
              (unsigned long long)Pm4_IbVerifyDirtyCount());
}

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
    RewritingWalk(1, false);
  } else if (m == "after") {
    RewritingWalk(11, true);
  } else if (m == "before") {
    RewritingWalk(2, true);
  }
}

std::string Child(const char* mode, std::map<std::string, std::string> env) {
  env["TG_DIAG_CHILD"] = mode;
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("Pm4Diagnostics.VerifyChild", env, &out)) << out;
  return out;
}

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
    EXPECT_NE(out.find("now 12345678"), std::string::npos) << out;
  }
  EXPECT_NE(Child("completed", {}).find("clean=0 dirty=0"), std::string::npos) << "off by default";
}

TEST(Pm4Diagnostics, ATruncatedBufferIsDumpedRaw) {
  char tmpl[] = "/tmp/tg_trunc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string prefix = std::string(tmpl) + "/ib";
  std::string out = Child("before", {{"TG_PM4_DUMP_TRUNCATED", prefix}});
  // 2 + 2 + 3 + 2 dwords, the NOP header, its first body dword and 2 more.
  std::string path = prefix + ".0.13.bin";
  EXPECT_NE(out.find("[pm4] dumped 13 dwords to " + path), std::string::npos) << out;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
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
  ShaderMemo_ResetForTesting();
  Pm4Writer empty;
  empty.Filler(1);
  uint32_t ib = f.Buffer(empty);
  Pm4Writer ring;
  for (int i = 0; i < 70; ++i) ring.IndirectBuffer(ib, 1);
  for (uint32_t i = 0; i < 30; ++i) ring.DrawIndexed(4, 3 + i, 0x00300000u, false, 2);
  f.Submit(ring);
  Pm4Writer shaders;
  shaders.ImLoadImmediate(1, pm4::Microcode(12, 1, 2, 1)).DrawIndx2(4, 3);
  shaders.ImLoadImmediate(1, {0xDEADBEEF, 0x12345678}).DrawIndx2(4, 6);
  shaders.Packet(pm4::kSetBinSelectLo, {0x5}).Packet(pm4::kSetBinMaskLo, {0x3});
  for (int i = 0; i < 30; ++i) shaders.Packet(pm4::kDrawIndx2, {(9u << 16) | 4}, true);
  f.Submit(shaders);
  // Filler runs one dword apart: every 4,096th swallows the register write after it.
  uint32_t written = 0;
  for (int chunk = 0; chunk < 5; ++chunk) {
    Pm4Writer fill;
    for (int i = 0; i < 1000; ++i) fill.Filler(2).Registers(0x2300, {++written});
    f.Submit(fill);
  }
  std::printf("reg=%u of %u fillers=%llu swallowed=%08X\n", Pm4_Registers()[0x2300], written,
              (unsigned long long)Pm4_TypeCount(2), Pm4_Registers()[4026]);
}

std::string Traced(std::map<std::string, std::string> env) {
  env["TG_TRACE_CHILD"] = "1";
  std::string out;
  EXPECT_TRUE(RunSelfTestsWith("Pm4Diagnostics.TraceChild", env, &out)) << out;
  return out;
}

TEST(Pm4Diagnostics, EachTraceHasItsFirstLineAndItsCap) {
  struct Case {
    const char* name;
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
  std::string quiet = Traced({});
  for (const char* tag : {"[pm4ib]", "[pm4draw]", "[pm4bin]", "BIND CHECK"})
    EXPECT_EQ(quiet.find(tag), std::string::npos) << tag << " is off by default";
}

TEST(Pm4Diagnostics, TheBindCheckNamesADrawWithAnotherPixelShader) {
  std::string out = Traced({{"TG_PM4_BIND_CHECK", "1"}});
  EXPECT_EQ(CountOf(out, "[pm4] BIND CHECK: draw with PS "), 24u) << out;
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
