#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"

namespace {
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sixteen breaks are reported with the current context's registers, the seventeenth says
// the rest are suppressed, and the guest continues every time with r3 as it was.
TEST(DebugImports, DbgBreakPointReportsSixteenThenGoesQuiet) {
  GuestCall g;
  PPCContext current{};
  current.lr = 0x829A5678;
  current.r3.u64 = 0xABCD;
  current.r13.u64 = 0x7000F000;
  PPCContext* saved = g_ppcContext;
  g_ppcContext = &current;
  std::string first, seventeenth, eighteenth;
  for (int hit = 1; hit <= 18; ++hit) {
    g.ctx.r3.u64 = 0x55;
    std::string out = CaptureStderr([&] { g.Call(__imp__DbgBreakPoint); });
    EXPECT_EQ(g.ctx.r3.u64, 0x55u) << hit;
    if (hit == 1) first = out;
    if (hit == 17) seventeenth = out;
    if (hit == 18) eighteenth = out;
  }
  g_ppcContext = saved;
  EXPECT_NE(first.find("[DbgBreakPoint] *** the guest requested a debug break *** #1 lr=829A5678 "
                       "r3=0000ABCD tid=7000F000 — continuing"),
            std::string::npos)
      << first;
  EXPECT_EQ(seventeenth, "[DbgBreakPoint] (further breaks suppressed)\n");
  EXPECT_EQ(eighteenth, "");
}

// Run in a freshly started copy of this program: the break counter and the thread id are
// process-wide.
TEST(DebugImports, DbgBreakPointWithoutAContextNamesTheGuestThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GuestCall g;
        g_ppcContext = nullptr;
        std::string out = CaptureStderr([&] { g.Call(__imp__DbgBreakPoint); });
        std::fputs(out.c_str(), stderr);
        _exit(Count(out, "[DbgBreakPoint]") == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "#1 lr=00000000 r3=00000000 tid=00000F00");
}
}  // namespace
