// The walk's observing diagnostics, each behind its switch in a child process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "tests/support/capture.h"
#include "tests/support/pm4_fixture.h"
#include "tests/support/process.h"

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
