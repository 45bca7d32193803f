// Critical sections and spin locks through their imports.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/critical_sections_internal.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"
#include "tests/support/thread_state.h"

namespace {
// Gives each test a 28-byte section in guest memory and a guest context whose r13 value,
// 0x7200'1000, is what the section records as its owner. Other threads use different values so
// that ownership can be told apart. Members are initialised in declaration order, so g has to stay
// ahead of base.
class CriticalSections : public ::testing::Test {
 protected:
  GuestCall g{0x7200'1000};
  uint8_t* base = g.base;
  uint32_t cs = TestGuestAlloc(28);

  _XRTL_CRITICAL_SECTION* Section() { return reinterpret_cast<_XRTL_CRITICAL_SECTION*>(base + cs); }
  // Runs `body` on another host thread with its own guest context.
  template <typename Body>
  void OnOtherThread(Body body) {
    // The thread is joined before returning, so the body may capture locals by reference, and its
    // effects are complete when the next check runs.
    std::thread([&] {
      GuestCall other{0x7200'2000};
      body(other);
    }).join();
  }
};

TEST_F(CriticalSections, Initialisation) {
  // The stored byte is the spin count divided by 256, rounded up, with only the low 8 bits kept.
  // 257 gives 2 and 4000 gives 16; 0xFFFFFFFF rounds up to 0x1000000, whose low byte is 0.
  struct Row {
    uint32_t spin;
    uint8_t byte;
  } rows[] = {{0, 0}, {1, 1}, {256, 1}, {257, 2}, {4000, 16}, {0xFFFFFFFFu, 0}, {65280, 255}};
  for (const Row& r : rows) {
    // Stale values go in first, so the zeros read back below must have been written by the
    // initialisation.
    PPC_STORE_U32(cs + 20, 7);
    PPC_STORE_U32(cs + 24, 9);
    EXPECT_EQ(g.Call(__imp__RtlInitializeCriticalSectionAndSpinCount, {cs, r.spin}), 0u);
    EXPECT_EQ(PPC_LOAD_U8(cs + 1), r.byte) << "spin count " << r.spin;
    // A free section has a lock count of -1, not 0.
    EXPECT_EQ(PPC_LOAD_U32(cs + 16), 0xFFFFFFFFu);
    EXPECT_EQ(Section()->RecursionCount, 0u);
    EXPECT_EQ(Section()->OwningThread, 0u);
  }
  EXPECT_EQ(g.Call(__imp__RtlInitializeCriticalSection, {cs}), 0u);
  EXPECT_EQ(PPC_LOAD_U8(cs + 1), 0u);
  // A null section is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(g.Call(__imp__RtlInitializeCriticalSection, {0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__RtlInitializeCriticalSectionAndSpinCount, {0, 4000}), 0xC000000Du);
}

TEST_F(CriticalSections, NestedEntersNeedAsManyLeaves) {
  g.Call(__imp__RtlInitializeCriticalSection, {cs});
  g.ctx.r3.u64 = cs;
  __imp__RtlEnterCriticalSection(g.ctx, base);
  EXPECT_EQ(g.ctx.r3.u64, cs);  // r3 is not written
  g.Call(__imp__RtlEnterCriticalSection, {cs});
  EXPECT_EQ(g.Call(__imp__RtlTryEnterCriticalSection, {cs}), 1u);  // re-entered
  EXPECT_EQ(Section()->RecursionCount, 3u);
  EXPECT_EQ(Section()->OwningThread, 0x7200'1000u);  // host byte order
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  // The start value 9 is neither result of a try, so a 0 below must come from the call itself.
  uint32_t tried = 9;
  // Three enters and two leaves still leave one level held, so a try from another thread has to
  // fail without blocking.
  OnOtherThread([&](GuestCall& o) { tried = o.Call(__imp__RtlTryEnterCriticalSection, {cs}); });
  EXPECT_EQ(tried, 0u);
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  EXPECT_EQ(Section()->OwningThread, 0u);
  OnOtherThread([&](GuestCall& o) {
    tried = o.Call(__imp__RtlTryEnterCriticalSection, {cs});
    o.Call(__imp__RtlLeaveCriticalSection, {cs});
  });
  EXPECT_EQ(tried, 1u);
}

TEST_F(CriticalSections, LeaveByANonOwnerIsReportedAndStillCounts) {
  g.Call(__imp__RtlInitializeCriticalSection, {cs});
  g.Call(__imp__RtlEnterCriticalSection, {cs});
  g.Call(__imp__RtlEnterCriticalSection, {cs});
  std::string err;
  OnOtherThread([&](GuestCall& o) {
    ::testing::internal::CaptureStderr();
    o.Call(__imp__RtlLeaveCriticalSection, {cs});
    err = ::testing::internal::GetCapturedStderr();
  });
  char want[128];
  // The report shows the count before this leave, hence rec=2, while the checks below find it
  // lowered to 1 with the owner unchanged.
  std::snprintf(want, sizeof want,
                "[kernel] RtlLeaveCriticalSection on cs=%08X by r13=72002000, owned by "
                "r13=72001000 rec=2",
                cs);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(Section()->RecursionCount, 1u);
  EXPECT_EQ(Section()->OwningThread, 0x7200'1000u);
  // The other thread's leave used up one of the two levels, so a single leave by the owner is
  // enough to free the section.
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  EXPECT_EQ(Section()->OwningThread, 0u);
}

TEST_F(CriticalSections, RecursionNeverGoesBelowZero) {
  g.Call(__imp__RtlInitializeCriticalSection, {cs});
  ::testing::internal::CaptureStderr();
  // Nobody holds the section, so both leaves are surplus. An unchecked decrement would leave a
  // nonzero count, and the single enter and leave further down would then not bring it back to 0.
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Section()->RecursionCount, 0u);
  // Still usable: one enter and one leave free it.
  g.Call(__imp__RtlEnterCriticalSection, {cs});
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  EXPECT_EQ(Section()->OwningThread, 0u);
  EXPECT_EQ(Section()->RecursionCount, 0u);
}

TEST_F(CriticalSections, NullSectionTouchesNothing) {
  // Guest page 0 is no-access: touching it would fault the test.
  g.ctx.r3.u64 = 0;
  __imp__RtlEnterCriticalSection(g.ctx, base);
  __imp__RtlLeaveCriticalSection(g.ctx, base);
  // The failed try leaves 0 in r3, so the spin lock calls that follow also receive a null address.
  EXPECT_EQ(g.Call(__imp__RtlTryEnterCriticalSection, {0}), 0u);
  __imp__KfAcquireSpinLock(g.ctx, base);
  __imp__KfReleaseSpinLock(g.ctx, base);
}

TEST_F(CriticalSections, ParkedWaiterIsWokenByTheLeave) {
  g.Call(__imp__RtlInitializeCriticalSection, {cs});
  g.Call(__imp__RtlEnterCriticalSection, {cs});
  std::atomic<bool> entered{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    GuestCall o{0x7200'3000};
    // The kernel's thread id is what the sleep check needs to find this thread. Storing it also
    // releases the main thread from its yield loop.
    tid = pid_t(syscall(SYS_gettid));
    o.Call(__imp__RtlEnterCriticalSection, {cs});
    entered = true;
    o.Call(__imp__RtlLeaveCriticalSection, {cs});
  });
  // A parked waiter sleeps in the kernel ('S'); one that spins or yields stays runnable
  // ('R'). It has parked once it is seen asleep in ten samples in a row.
  while (tid == 0) std::this_thread::yield();
  EXPECT_EQ(AsleepRun(tid.load()), 10) << "the waiter never parked";
  EXPECT_FALSE(entered.load());
  // Leaving only after the waiter was seen asleep makes this the call that must wake it; without a
  // wake-up the join below would never return.
  g.Call(__imp__RtlLeaveCriticalSection, {cs});
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(Section()->OwningThread, 0u);
}

TEST_F(CriticalSections, SpinLockHoldsItsOwnerUntilReleased) {
  uint32_t lock = TestGuestAlloc(4);
  g.Call(__imp__KfAcquireSpinLock, {lock});
  // The lock word holds the owner's r13 value while taken and 0 while free.
  EXPECT_EQ(PPC_LOAD_U32(lock), 0x7200'1000u);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    GuestCall o{0x7200'4000};
    // The raised-IRQL pair works on the same lock word as the Kf pair, so one kind has to exclude
    // the other.
    o.Call(__imp__KeAcquireSpinLockAtRaisedIrql, {lock});
    acquired = true;
    EXPECT_EQ(PPC_LOAD_U32(lock), 0x7200'4000u);
    o.Call(__imp__KeReleaseSpinLockFromRaisedIrql, {lock});
  });
  // The pause gives the other thread time to take the lock wrongly. If that thread starts late,
  // the check can miss an error but cannot fail without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(acquired.load());
  g.Call(__imp__KfReleaseSpinLock, {lock, 0});
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(PPC_LOAD_U32(lock), 0u);
}
// Runs in a child process, where TG_CS_STATS is set before the first enter.
TEST_F(CriticalSections, StatsChild) {
  if (std::getenv("TG_CS_STATS") == nullptr)
    GTEST_SKIP() << "run by StatsLineAtTheHundredThousandthEnter";
  g.Call(__imp__RtlInitializeCriticalSection, {cs});
  ::testing::internal::CaptureStderr();
  // A single thread never has to wait for itself, so the contended, yielded and parked counts must
  // be exactly 0 when the line appears at enter 100000.
  for (int i = 0; i < 100'000; ++i) {
    g.Call(__imp__RtlEnterCriticalSection, {cs});
    g.Call(__imp__RtlLeaveCriticalSection, {cs});
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kernel] cs stats: enters=100000 contended=0 (0.0000%) yielded=0 parked=0\n"),
            std::string::npos)
      << err;
}

// The child test is selected by its full name, so renaming it means changing the string here too.
TEST(CriticalSectionsProcess, StatsLineAtTheHundredThousandthEnter) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("CriticalSections.StatsChild", {{"TG_CS_STATS", "1"}}, &output))
      << output;
}
}  // namespace
