// The network library's start-up, address and random imports.
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/xam_internal.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"

namespace {
std::vector<uint8_t> Draw(GuestCall& g, uint32_t length) {
  // The block is one byte longer than the draw, so the amount asked of the allocator stays above
  // zero even for length 0.
  const uint32_t buffer = g.Alloc(length + 1);
  EXPECT_EQ(g.Call(__imp__NetDll_XNetRandom, {0, buffer, length}), 0u);
  return std::vector<uint8_t>(g.base + buffer, g.base + buffer + length);
}

// Starts the FirstRandomBytesChild test in a process of its own, with the variable that unlocks
// it, and cuts the 32 hex digits out of its output. No match fails the calling test and gives an
// empty string.
std::string FirstBytesOfAChild() {
  std::string out;
  EXPECT_TRUE(
      RunSelfTestsWith("NetBase.FirstRandomBytesChild", {{"TG_NETRANDOM_CHILD", "1"}}, &out))
      << out;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("first random bytes: ([0-9a-f]{32})"))) << out;
  return m.size() > 1 ? m[1].str() : "";
}
}  // namespace

TEST(NetBase, RandomSequenceIsSharedAcrossCalls) {
  GuestCall g;
  // Both halves start from the same state, so five bytes in one call must equal two and then
  // three: a call may neither restart the sequence nor discard steps at its end.
  NetRandom_SetStateForTest(12345);
  const std::vector<uint8_t> five = Draw(g, 5);
  NetRandom_SetStateForTest(12345);
  std::vector<uint8_t> split = Draw(g, 2);
  const std::vector<uint8_t> three = Draw(g, 3);
  split.insert(split.end(), three.begin(), three.end());
  EXPECT_EQ(five, split);
  // The generator's first step from 0: 1013904223 >> 24.
  NetRandom_SetStateForTest(0);
  // 1013904223 is 0x3C6EF35F, so its top byte is 0x3C.
  EXPECT_EQ(Draw(g, 1), std::vector<uint8_t>{0x3C});
  // 32 bytes from 0xFFFFFFF0 would run 16 bytes past the 32-bit address space, and the call
  // refuses them. A null buffer with length 0, next, succeeds.
  EXPECT_EQ(g.Call(__imp__NetDll_XNetRandom, {0, 0xFFFFFFF0u, 32}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__NetDll_XNetRandom, {0, 0, 0}), 0u);
}

// Run as a child by the test below: prints the first bytes this process draws.
TEST(NetBase, FirstRandomBytesChild) {
  if (std::getenv("TG_NETRANDOM_CHILD") == nullptr)
    GTEST_SKIP() << "run by TwoProcessesDrawDifferentBytes";
  GuestCall g;
  std::string hex;
  for (uint8_t b : Draw(g, 16)) {
    char two[3];
    // Two digits per byte keep leading zeros; the parent's pattern needs exactly 32 digits for the
    // 16 bytes.
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::printf("first random bytes: %s\n", hex.c_str());
}

TEST(NetBase, TwoProcessesDrawDifferentBytes) {
  const std::string first = FirstBytesOfAChild(), second = FirstBytesOfAChild();
  // An empty first result would also differ from a good second one, so inequality alone proves too
  // little.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
}

TEST(NetBase, StartupAndAddress) {
  GuestCall g;
  const uint32_t data = g.Alloc(400);
  // The 0xEE fill tells bytes the call wrote from bytes it left alone.
  std::memset(g.base + data, 0xEE, 400);
  EXPECT_EQ(g.Call(__imp__NetDll_WSAStartup, {0, 0x12020101, data}), 0u);
  EXPECT_EQ(g.U16(data), 0x0101u);
  EXPECT_EQ(g.U16(data + 2), 0x0202u);
  EXPECT_EQ(g.base[data + 4], 0xEE) << "texts untouched";
  EXPECT_EQ(g.U16(data + 390), 64u);
  EXPECT_EQ(g.U16(data + 392), 1024u);
  EXPECT_EQ(g.U32(data + 396), 0u);
  EXPECT_EQ(g.Call(__imp__NetDll_WSAStartup, {0, 0x0202, 0}), 0u);
  // Only 256 bytes lie between 0xFFFFFF00 and the end of the address space, too few for the
  // 400-byte record. A null record, by contrast, was accepted just above.
  EXPECT_EQ(g.Call(__imp__NetDll_WSAStartup, {0, 0x0202, 0xFFFFFF00u}), 0xC000000Du);
  for (PPCFunc* f :
       {__imp__NetDll_XNetStartup, __imp__NetDll_XNetCleanup, __imp__NetDll_WSACleanup})
    EXPECT_EQ(g.Call(f, {0}), 0u);

  const uint32_t addr = g.Alloc(36);
  std::memset(g.base + addr, 0xEE, 36);
  // With no local address the call returns 1 and must overwrite all 36 filler bytes with zeros.
  // The null and out-of-range records after it return 1 as well.
  Xam_Glue().localXnAddr = [](uint8_t*) { return false; };
  EXPECT_EQ(g.Call(__imp__NetDll_XNetGetTitleXnAddr, {0, addr}), 1u);
  EXPECT_EQ(std::vector<uint8_t>(g.base + addr, g.base + addr + 36), std::vector<uint8_t>(36, 0));
  EXPECT_EQ(g.Call(__imp__NetDll_XNetGetTitleXnAddr, {0, 0}), 1u);
  EXPECT_EQ(g.Call(__imp__NetDll_XNetGetTitleXnAddr, {0, 0xFFFFFFF0u}), 1u);
  Xam_Glue().localXnAddr = [](uint8_t* record) {
    record[0] = 0x7F;
    return true;
  };
  EXPECT_EQ(g.Call(__imp__NetDll_XNetGetTitleXnAddr, {0, addr}), 0x8Au);
  EXPECT_EQ(g.base[addr], 0x7F);
  // The glue is shared by the whole process, so it goes back to its defaults or later tests would
  // still call these lambdas.
  Xam_Glue() = XamGlue{};
}
