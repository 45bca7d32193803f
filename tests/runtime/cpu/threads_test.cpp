// Guest thread contexts, their thread block, and the TLS slot table.
#include "runtime/cpu/threads.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"

namespace {
TEST(GuestThreadContext, BlockSizeAndProcessorTables) {
  // A stack size is rounded up to whole 0x1000 pages and 0xE90 bytes are added for the rest of the
  // block: 0x1001 becomes 0x2000, giving 0x2E90. Zero asks for the default stack of 0x40000.
  const struct {
    uint32_t stack, block;
  } sizes[] = {{0, 0x40E90}, {0x10000, 0x10E90}, {1, 0x1E90}, {0x1001, 0x2E90}};
  for (const auto& row : sizes)
    EXPECT_EQ(GuestThreadContext::BlockSize(row.stack), row.block) << std::hex << row.stack;
  // The top byte of the flags is a processor mask and the highest set bit wins: 0x30000000 has
  // bits 4 and 5 set, giving 5. The lower 24 bits have no say, and an empty mask means processor
  // 0.
  const struct {
    uint32_t flags, processor;
  } masks[] = {{0x01000000, 0}, {0x30000000, 5}, {0, 0}, {0x80000001, 7}, {0x00FFFFFF, 0}};
  for (const auto& row : masks)
    EXPECT_EQ(GuestThreadContext::ProcessorOf(row.flags), row.processor) << std::hex << row.flags;
}

TEST(GuestThreadContext, ThreadBlockLayoutAndPcrRegistry) {
  EnsureTestGuestMemory();
  std::thread([] {
    // Kept outside the inner scope so the address can still be looked up once the context is
    // destroyed.
    uint32_t pcr = 0;
    {
      GuestThreadContext context(5, 0x10000);
      const PPCContext& c = context.ppcContext;
      // The PPC_LOAD macros pick up base by name instead of taking it as an argument, so this
      // local must keep its name.
      uint8_t* base = g_memory.base;
      pcr = MmGetGuestAddress(context.thread);
      EXPECT_EQ(g_ppcContext, &context.ppcContext);
      EXPECT_EQ(c.r13.u32, pcr);
      // 0x10E90 is BlockSize(0x10000), so r1 starts at the very end of the block and the guest
      // stack grows down from there.
      EXPECT_EQ(c.r1.u32, pcr + 0x10E90);
      EXPECT_EQ(c.msr, 0x200A000u);
      // The pointers stored at 0 and 0x100 lead back into the same block, so they must be guest
      // addresses built from pcr, not bare offsets.
      EXPECT_EQ(PPC_LOAD_U32(pcr), pcr + 0xAB0);
      EXPECT_EQ(PPC_LOAD_U32(pcr + 0x100), pcr + 0xBB0);
      EXPECT_EQ(PPC_LOAD_U8(pcr + 0x10C), 5u);
      EXPECT_EQ(PPC_LOAD_U32(pcr + 0xAC0), 0xFFFFFFFFu);
      EXPECT_EQ(PPC_LOAD_U32(pcr + 0xCFC), GuestThread::GetCurrentThreadId());
      EXPECT_EQ(GuestThread::ThreadIdForPcr(pcr), GuestThread::GetCurrentThreadId());
    }
    // Destroying the context must undo both registrations: the current context pointer and the
    // PCR's entry, whose lookup then falls back to 0.
    EXPECT_EQ(g_ppcContext, nullptr);
    EXPECT_EQ(GuestThread::ThreadIdForPcr(pcr), 0u);
  }).join();
}

TEST(GuestThreadIds, StepByFourAndStayWithTheirThread) {
  uint32_t a = GuestThread::GetCurrentThreadId();
  EXPECT_EQ(GuestThread::GetCurrentThreadId(), a);
  uint32_t b = 0;
  std::thread([&] { b = GuestThread::GetCurrentThreadId(); }).join();
  EXPECT_GE(a, 0xF00u);
  EXPECT_EQ(a % 4, 0u);
  EXPECT_GT(b, a);
  // Only a multiple of 4 is required, not exactly 4, so an id taken elsewhere in between does not
  // matter.
  EXPECT_EQ((b - a) % 4, 0u);
}

TEST(GuestTls, SlotTable) {
  const uint32_t a = KeTlsAlloc_x();
  const uint32_t b = KeTlsAlloc_x();
  ASSERT_NE(a, b);
  // The calls run while this array is initialised, top to bottom, as braced initialisers are
  // evaluated in order. Each row relies on the state left by those above, so rows cannot be
  // reordered freely. The "alloc reuses b" row makes b live again, which is why it can be freed
  // once more at the end.
  const struct {
    const char* what;
    uint32_t got, want;
  } rows[] = {
      {"set a", KeTlsSetValue_x(a, 0x1111), 1},
      {"get a", KeTlsGetValue_x(a), 0x1111},
      {"get b never set", KeTlsGetValue_x(b), 0},
      {"free b", KeTlsFree_x(b), 1},
      {"free b twice", KeTlsFree_x(b), 0},
      {"alloc reuses b", KeTlsAlloc_x(), b},
      {"free an index never handed out", KeTlsFree_x(0x7FFFFFFF), 0},
      {"set 0xFFFFFFFF", KeTlsSetValue_x(0xFFFFFFFF, 9), 0},
      {"get 0xFFFFFFFF", KeTlsGetValue_x(0xFFFFFFFF), 0},
      {"set a huge index", KeTlsSetValue_x(0x40000000, 9), 0},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
  // Starts as a non-zero marker, so the 0 checked below must come from the call.
  uint32_t other = 0xEEEE;
  std::thread([&] { other = KeTlsGetValue_x(a); }).join();
  EXPECT_EQ(other, 0u) << "values belong to the thread that set them";
  EXPECT_EQ(KeTlsFree_x(a), 1u);
  EXPECT_EQ(KeTlsFree_x(b), 1u);
}

TEST(GuestThreadImports, AffinityPriorityAndProcessType) {
  GuestCall g;
  uint32_t out = g.Alloc(4);
  g.Arg(1, 0xFFFFFFFE);
  g.Arg(2, 0x30);
  g.Arg(3, out);
  g.Call(__imp__KeSetAffinityThread);
  EXPECT_EQ(g.ctx.r3.u64, 0x30u);
  EXPECT_EQ(g.U32(out), 1u);
  // Argument 1 travels in r3, which is also the result register, so a call that returns nothing
  // leaves 0x1234 there.
  g.Arg(1, 0x1234);
  g.Call(__imp__KeSetBasePriorityThread);
  EXPECT_EQ(g.ctx.r3.u64, 0x1234u) << "r3 is left as it was";
  // r3 still holds 0x1234 here, so the 0 that follows is a real result.
  g.Call(__imp__KeQueryBasePriorityThread);
  EXPECT_EQ(g.ctx.r3.u64, 0u);
  g.Call(__imp__KeGetCurrentProcessType);
  EXPECT_EQ(g.ctx.r3.u64, 1u);
}

TEST(GuestThreadImports, ResumeNeedsALiveThreadHandle) {
  GuestCall g;
  uint32_t out = g.Alloc(4);
  for (uint32_t handle : {0u, 0xFFFFFFFEu, 0xA0001230u}) {
    // Refilled for each handle, to prove that the failing call itself writes 0 to the output word.
    g.Put32(out, 0xEEEE);
    g.Arg(1, handle);
    g.Arg(2, out);
    g.Call(__imp__NtResumeThread);
    EXPECT_EQ(g.ctx.r3.u64, 0xC0000008u) << std::hex << handle;
    EXPECT_EQ(g.U32(out), 0u);
  }
}

TEST(GuestThreadImports, DelayIntervals) {
  GuestCall g;
  uint32_t interval = g.Alloc(8);
  const struct {
    int64_t value;
    bool given;
  } rows[] = {{-9999, true}, {-10000, true}, {0, true}, {12345, true}, {0, false}};
  for (const auto& row : rows) {
    g.Put64(interval, uint64_t(row.value));
    g.Arg(1, 1);
    g.Arg(2, 0);
    // The last row passes a null interval pointer, which must also return success.
    g.Arg(3, row.given ? interval : 0);
    g.Call(__imp__KeDelayExecutionThread);
    EXPECT_EQ(g.ctx.r3.u64, 0u) << row.value;
  }
  // The counter runs on across calls made by this thread, so earlier tests may have added to it:
  // at least 5, not exactly 5.
  const uint64_t sleeps = GuestThread::MyWaitStats()->calls[2].load();
  EXPECT_GE(sleeps, 5u) << "every delay is counted as a sleep";
}

// Just below a tick (-9,999 = 0.9999 ms) only yields; -10,000 sleeps a whole millisecond.
// A sleep gives the CPU up voluntarily, a yield of a running thread does not.
TEST(GuestThreadImports, DelayJustBelowOneMillisecondYieldsAndOneMillisecondSleeps) {
  GuestCall g;
  uint32_t interval = g.Alloc(8);
  constexpr int kRounds = 20;
  auto run = [&](int64_t value, long* switches) {
    g.Put64(interval, uint64_t(value));
    rusage before{}, after{};
    // RUSAGE_THREAD counts this thread alone, so switches made by other threads of the process
    // stay out of the difference.
    getrusage(RUSAGE_THREAD, &before);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      g.Arg(1, 1);
      g.Arg(2, 0);
      g.Arg(3, interval);
      g.Call(__imp__KeDelayExecutionThread);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    getrusage(RUSAGE_THREAD, &after);
    *switches = after.ru_nvcsw - before.ru_nvcsw;
    return took;
  };
  long yieldSwitches = 0, sleepSwitches = 0;
  run(-9999, &yieldSwitches);
  const auto slept = run(-10000, &sleepSwitches);
  EXPECT_GE(slept, std::chrono::milliseconds(kRounds));
  EXPECT_GE(sleepSwitches, kRounds);
  // A limit of 10 over 20 rounds leaves room for a few stray switches, yet a path that slept on
  // each round would reach 20 and fail.
  EXPECT_LT(yieldSwitches, kRounds / 2);
}

TEST(GuestThreadRegistries, UnknownNames) {
  // Each lookup has its own "not found" value. CPU time uses -1.0 because 0 seconds could be a
  // real reading.
  EXPECT_EQ(GuestThread::WaitStatsOf("no such thread"), nullptr);
  EXPECT_EQ(GuestThread::CpuSecondsOf("no such thread"), -1.0);
  EXPECT_EQ(GuestThread::ThreadIdOfName("no such thread"), 0u);
  EXPECT_FALSE(GuestThread::BindHostName(0x7FFFFFF0, "nobody"));
}
}  // namespace
