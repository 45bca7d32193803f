// Guest memory: the aliased physical windows, the null page and the dispatch table.
#include "runtime/cpu/core/memory.h"

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "tests/support/guest_memory.h"
#include "tests/support/process.h"

namespace {
// Never called here; only its address matters, as a non-null table entry.
void Nop(PPCContext&, uint8_t*) {}

TEST(GuestMemory, PhysicalWindowsAreOneMemory) {
  uint8_t* base = EnsureTestGuestMemory();
  // Each window writes a value made from its own address, so a value left by an earlier round
  // cannot satisfy the reads.
  for (uint32_t written : kPhysicalWindows) {
    *reinterpret_cast<volatile uint32_t*>(base + written + 0x1234) = written ^ 0x5A5A5A5A;
    // Reads back through every window, the written one included, so each pair is tried in both
    // directions.
    for (uint32_t read : kPhysicalWindows)
      EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(base + read + 0x1234), written ^ 0x5A5A5A5A)
          << std::hex << written << " -> " << read;
  }
  *reinterpret_cast<volatile uint32_t*>(base + 0xE0001234) = 0;
}

TEST(GuestMemory, AddressArithmeticWrapsInsideTheReservation) {
  uint8_t* base = EnsureTestGuestMemory();
  uint32_t a = 0xFFFFFFF0u;
  // 0xFFFFFFF0 + 0x10020 is 0x1'00010010, which wraps to 0x10010, where the plain load below finds
  // the value.
  a += 0x10020;
  PPC_STORE_U32(a, 0xCAFEF00D);
  EXPECT_EQ(PPC_LOAD_U32(0x10010u), 0xCAFEF00Du);
  PPC_STORE_U32(0x10010u, 0);
}

TEST(GuestMemory, HostRangesRefuseThePageZeroTheDispatchTableAndTheTop) {
  uint8_t* base = EnsureTestGuestMemory();
  // A usable range starts at 0x1000 or above, ends at or below 4 GB and touches no dispatch-table
  // page. 0xFFFFFFF0 + 0x10 ends exactly at 4 GB and passes; 0x11 is one byte too many. 0x1000 +
  // 0xFFFFF000 also ends at 4 GB but crosses the table. The 64-bit length of all ones must be
  // refused although its sum with the start wraps to a small number.
  const struct {
    uint32_t guest;
    uint64_t length;
    bool usable;
  } rows[] = {
      {0x00000000, 0, false},
      {0x00000FFF, 1, false},
      {0x00001000, 0, true},
      {0x00001000, 0x1000, true},
      {0x82000000, 88, true},
      {0xFFFFFFFF, 1, true},
      {0xFFFFFFF0, 0x10, true},
      {0xFFFFFFF0, 0x11, false},
      {0xFFFFFFEC, 0x14 + 4, false},
      {0x00001000, 0xFFFFF000, false},
      {0x00001000, 0xFFFFF001, false},
      {0x80000000, 0xFFFFFFFFFFFFFFFFull, false},
      // The dispatch table's pages, read-only once installed, and ranges that touch them.
      {uint32_t(kDispatchTablePagesBegin) - 4, 4, true},
      {uint32_t(kDispatchTablePagesBegin) - 4, 5, false},
      {0x82FFFFAC, 84, false},
      {uint32_t(kDispatchTablePagesEnd) - 1, 1, false},
      {uint32_t(kDispatchTablePagesEnd), 4, true},
      {0x00001000, kDispatchTablePagesBegin - 0x1000, true},
      {uint32_t(kDispatchTablePagesEnd), (uint64_t(1) << 32) - kDispatchTablePagesEnd, true},
  };
  for (const auto& row : rows) {
    uint8_t* host = MmGetHostRange(row.guest, row.length);
    EXPECT_EQ(host, row.usable ? base + row.guest : nullptr)
        << std::hex << row.guest << " + " << row.length;
    // The same range goes in as argument 2, in r4: Ptr with a length must agree with
    // MmGetHostRange on every row.
    PPCContext ctx{};
    ctx.r4.u64 = row.guest;
    GuestArgs a{ctx, base};
    EXPECT_EQ(a.Ptr<uint8_t>(2, row.length), host) << std::hex << row.guest << " + " << row.length;
  }
}

TEST(GuestMemory, DispatchTableRefusals) {
  EnsureTestGuestMemory();
  // Only the first two entries can be installed. The four refused ones are one past the last slot,
  // below the code range, not 4-byte aligned, and too large for 32 bits. The null entry ends the
  // table and counts as neither.
  const PPCFuncMapping table[] = {{0x82150000, Nop}, {0x829DC4B4, Nop}, {0x829DC4B8, Nop},
                                  {0x82000000, Nop}, {0x82150002, Nop}, {0x1'00000000, Nop},
                                  {0, nullptr}};
  size_t installed = 0, refused = 0;
  g_memory.InstallFunctions(table, &installed, &refused);
  EXPECT_EQ(installed, 2u);
  EXPECT_EQ(refused, 4u);
  EXPECT_EQ(g_memory.FindFunction(0x829DC4B4), &Nop);
  EXPECT_EQ(g_memory.FindFunction(0x829DC4B8), nullptr);
  // The stand-in title's own table filled its entry point's slot.
  EXPECT_NE(g_memory.FindFunction(0x829A0000), nullptr);
}

TEST(GuestMemoryDeathTest, NullPageFaults) {
  // The threadsafe style runs the test program again for the death statement instead of just
  // forking, which matters once the process may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t* base = EnsureTestGuestMemory();
  // If the store did not fault, _Exit(0) would end the child normally and the signal check would
  // fail.
  EXPECT_EXIT(
      {
        *reinterpret_cast<volatile uint32_t*>(base + 16) = 1;
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

TEST(GuestMemoryProcess, PoisonedAliasAbortsAndItsZeroArmDoesNot) {
  // The file does not exist, so neither run gets as far as a title. The aliasing check comes
  // before the open, which is why the poisoned run aborts without needing one.
  ProcessResult poisoned =
      RunProcess({RuntimeExe(), "/nonexistent/default.xex"},
                 {.env = {{"TG_MEM_POISON_ALIAS", "1"}, {"TG_NO_FIRST_RUN_CHECK", "1"}}});
  EXPECT_EQ(poisoned.exitCode, 128 + SIGABRT) << poisoned.err;
  EXPECT_NE(poisoned.err.find("[mem] PHYSICAL ALIASING BROKEN: wrote A5A50001 through C0000000"),
            std::string::npos)
      << poisoned.err;
  // Same command with the variable at 0: the aliasing check passes and the run goes on to fail at
  // the missing file with exit code 1.
  ProcessResult control =
      RunProcess({RuntimeExe(), "/nonexistent/default.xex"},
                 {.env = {{"TG_MEM_POISON_ALIAS", "0"}, {"TG_NO_FIRST_RUN_CHECK", "1"}}});
  EXPECT_NE(control.err.find("[mem] physical aliasing OK"), std::string::npos) << control.err;
  EXPECT_NE(control.err.find("runtime: cannot open /nonexistent/default.xex"), std::string::npos);
  EXPECT_EQ(control.exitCode, 1);
}
}  // namespace
