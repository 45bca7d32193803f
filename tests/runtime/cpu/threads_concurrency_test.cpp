// Started guest threads: the start gate, waits on thread handles (timeouts, many waiters,
// wait-any), ExTerminateThread from a nested frame, and name registries of live threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/waits.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/wait.h"

namespace {
// Test-only guest functions live at the top of the stand-in's thread range.
constexpr uint32_t kCounting = 0x829B3F00;
constexpr uint32_t kGated = 0x829B3F10;
constexpr uint32_t kOuter = 0x829B3F20;
constexpr uint32_t kInner = 0x829B3F30;
constexpr uint32_t kNamed = 0x829B3F40;

// Shared between guest threads and the test's own threads, hence atomic. Values survive from one
// test to the next, so each test resets the ones it uses before it starts a thread.
std::atomic<int> g_runs{0};
std::atomic<bool> g_release{false};
std::atomic<uint32_t> g_innerPcr{0};
std::atomic<bool> g_afterTerminate{false};

void InstallTestFunctions() {
  // Comes first because the functions below are entered into that guest memory.
  EnsureTestGuestMemory();
  g_memory.InsertFunction(kCounting, [](PPCContext& ctx, uint8_t*) {
    g_runs.fetch_add(1);
    ctx.r3.u64 = 0x55;
  });
  // Runs until g_release is set. A test that starts it must set the flag, since TearDown waits
  // without a limit for started threads to end.
  g_memory.InsertFunction(kGated, [](PPCContext&, uint8_t*) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  g_memory.InsertFunction(kInner, [](PPCContext& ctx, uint8_t* base) {
    // r13 holds the address of the thread's PCR, kept so that the test can ask afterwards whether
    // the context still exists. The 0x99 put in r3 is the value that shows up in the ENDED line.
    g_innerPcr = ctx.r13.u32;
    ctx.r3.u64 = 0x99;
    __imp__ExTerminateThread(ctx, base);
  });
  g_memory.InsertFunction(kOuter, [](PPCContext& ctx, uint8_t* base) {
    // Puts the termination one guest frame deeper; the store after it happens only if the call
    // comes back.
    PPC_CALL_INDIRECT_FUNC(kInner);
    g_afterTerminate = true;
  });
  g_memory.InsertFunction(kNamed, [](PPCContext&, uint8_t*) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

// Every test ends only once its threads are completely gone, so that none outlives the
// test program's globals.
class StartedThreads : public ::testing::Test {
 protected:
  void TearDown() override {
    while (GuestThread::StartedThreadsRunning() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

using GuestThreadStart = StartedThreads;
using GuestThreadWait = StartedThreads;
using GuestThreadEnd = StartedThreads;
using GuestThreadNames = StartedThreads;

GuestThreadHandle* StartThread(uint32_t entry, uint32_t flags, const char* name = nullptr) {
  GuestThreadParams p;
  p.entry = entry;
  // With bit 0 set the thread is held at the start gate until it is resumed; with 0 it runs at
  // once.
  p.flags = flags;
  p.name = name;
  return GuestThread::Start(p, nullptr);
}

// Takes the guest's route through the import and returns the status from r3. The previous suspend
// count is written to a guest address, so a word is allocated in guest memory and copied out to
// the host variable.
uint32_t Resume(uint32_t handle, uint32_t* previous) {
  GuestCall g;
  uint32_t out = g.Alloc(4);
  g.Arg(1, handle);
  g.Arg(2, out);
  g.Call(__imp__NtResumeThread);
  *previous = g.U32(out);
  return g.ctx.r3.u32;
}

TEST_F(GuestThreadStart, SuspendedThreadRunsOnlyOnceResumed) {
  InstallTestFunctions();
  g_runs = 0;
  GuestThreadHandle* h = StartThread(kCounting, 1);
  ASSERT_NE(h, nullptr);
  const uint32_t handle = KernelHandleOf(h);
  // 0x102 is the timeout status: the handle is not signalled while the thread is held.
  EXPECT_EQ(h->Wait(30), 0x102u);
  EXPECT_EQ(g_runs.load(), 0) << "held at the start gate";
  // A value that no suspend count here could have, so the checks below show that the call really
  // wrote one.
  uint32_t previous = 0xEEEE;
  EXPECT_EQ(Resume(handle, &previous), 0u);
  EXPECT_EQ(previous, 1u);
  // Resuming a thread that is no longer suspended still succeeds and reports a count of 0. It must
  // not run the entry a second time, which the count of 1 below confirms.
  EXPECT_EQ(Resume(handle, &previous), 0u);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(h->Wait(kWaitInfinite), 0u);
  EXPECT_EQ(g_runs.load(), 1);
  DestroyKernelObject(handle);
}

TEST_F(GuestThreadStart, ThreadWithoutTheBitRunsAtOnce) {
  InstallTestFunctions();
  g_runs = 0;
  GuestThreadHandle* h = StartThread(kCounting, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Wait(kWaitInfinite), 0u);
  EXPECT_EQ(g_runs.load(), 1);
  uint32_t previous = 0xEEEE;
  // The thread has already ended, but its handle is still open, so the resume succeeds.
  EXPECT_EQ(Resume(KernelHandleOf(h), &previous), 0u);
  EXPECT_EQ(previous, 0u);
  DestroyKernelObject(KernelHandleOf(h));
}

TEST_F(GuestThreadWait, TimeoutWhileRunningAndManyWaiters) {
  InstallTestFunctions();
  g_release = false;
  GuestThreadHandle* h = StartThread(kGated, 0);
  ASSERT_NE(h, nullptr);
  const uint32_t handle = KernelHandleOf(h);
  GuestCall g;
  uint32_t timeout = g.Alloc(8);
  // Negative means relative to now, in units of 100 ns: 100000 * 100 ns = 10 ms.
  g.Put64(timeout, uint64_t(-100000));  // 10 ms
  g.Arg(1, handle);
  g.Arg(2, 0);
  g.Arg(3, 0);
  g.Arg(4, timeout);
  auto start = std::chrono::steady_clock::now();
  g.Call(__imp__NtWaitForSingleObjectEx);
  EXPECT_EQ(g.ctx.r3.u64, 0x102u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  EXPECT_EQ(h->Wait(0), 0x102u) << "a poll does not block";
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (h->Wait(kWaitInfinite) == 0) woken.fetch_add(1);
    });
  // Gives the four waiters time to block. The check after it does not depend on that timing, as no
  // wait can succeed while the gate is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(woken.load(), 0);
  g_release = true;
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  // An ended thread stays signalled: four waiters have been let through and a later poll still
  // succeeds at once.
  EXPECT_EQ(h->Wait(0), 0u);
  DestroyKernelObject(handle);
}

TEST_F(GuestThreadWait, WaitAnyEndsWhenTheThreadEnds) {
  InstallTestFunctions();
  g_release = false;
  GuestThreadHandle* h = StartThread(kGated, 0);
  Event* never = CreateKernelObject<Event>(true, false);
  ASSERT_TRUE(h != nullptr && never != nullptr);
  // Needs no join: the wait below cannot finish before this thread has set g_release.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_release = true;
  }).detach();
  GuestCall g;
  uint32_t handles = g.Alloc(8);
  // The event is never set and comes first, so a result of 1 can only mean the second handle, the
  // thread's.
  g.Put32(handles, KernelHandleOf(never));
  g.Put32(handles + 4, KernelHandleOf(h));
  g.Arg(1, 2);
  g.Arg(2, handles);
  g.Arg(3, 1);  // wait any
  g.Arg(4, 0);
  g.Arg(5, 0);
  g.Arg(6, 0);
  g.Call(__imp__NtWaitForMultipleObjectsEx);
  EXPECT_EQ(g.ctx.r3.u64, 1u);
  DestroyKernelObject(KernelHandleOf(h));
  DestroyKernelObject(KernelHandleOf(never));
}

TEST_F(GuestThreadEnd, TerminateFromANestedFrameFreesTheContext) {
  InstallTestFunctions();
  g_innerPcr = 0;
  g_afterTerminate = false;
  GuestThreadHandle* h = nullptr;
  std::string err = CaptureStderr([&] {
    h = StartThread(kOuter, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Wait(kWaitInfinite), 0u);
  });
  EXPECT_FALSE(g_afterTerminate.load()) << "nothing after ExTerminateThread runs";
  // Proves that the inner function ran; with a zero PCR the lookup below would show nothing.
  ASSERT_NE(g_innerPcr.load(), 0u);
  EXPECT_EQ(GuestThread::ThreadIdForPcr(g_innerPcr), 0u) << "the context is gone";
  char want[96];
  std::snprintf(want, sizeof want,
                "[kernel] guest thread tid=%08X entry=829B3F20 ENDED (ExTerminateThread, "
                "r3=00000099)\n",
                h->tid);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  DestroyKernelObject(KernelHandleOf(h));
}

TEST_F(GuestThreadEnd, EntryWithoutCodeEndsAtOnce) {
  InstallTestFunctions();
  GuestThreadHandle* h = nullptr;
  std::string err = CaptureStderr([&] {
    // Lies in the same range as the test functions, but no function is inserted at this address.
    // Start still returns a handle, and the wait on it must finish although no guest code ran.
    h = StartThread(0x829B3FF0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Wait(kWaitInfinite), 0u);
  });
  EXPECT_NE(err.find("[cpu] guest thread entry 829B3FF0 was not recompiled — thread not started\n"),
            std::string::npos)
      << err;
  DestroyKernelObject(KernelHandleOf(h));
}

TEST_F(GuestThreadNames, LiveThreadsAreFoundByName) {
  InstallTestFunctions();
  g_release = false;
  GuestThreadHandle* h = nullptr;
  std::string err = CaptureStderr([&] { h = StartThread(kNamed, 0, "a name past fifteen chars"); });
  ASSERT_NE(h, nullptr);
  // Gives the new thread time to appear under its name before the checks look it up.
  WaitFor([] { return GuestThread::WaitStatsOf("a name past fifteen chars") != nullptr; });
  EXPECT_NE(GuestThread::WaitStatsOf("a name past fifteen chars"), nullptr);
  EXPECT_EQ(GuestThread::ThreadIdOfName("a name past fifteen chars"), h->tid);
  EXPECT_GE(GuestThread::CpuSecondsOf("a name past fifteen chars"), 0.0);
  char host[32] = {};
  pthread_getname_np(h->host, host, sizeof host);
  // Linux keeps 15 characters of a thread name plus the NUL, so the host sees a shortened name
  // while the lookups above need the full one.
  EXPECT_STREQ(host, "a name past fif");
  g_release = true;
  EXPECT_EQ(h->Wait(kWaitInfinite), 0u);
  // The handle is still open here, so it is the end of the thread, not the closing of the handle,
  // that removes the name.
  EXPECT_EQ(GuestThread::WaitStatsOf("a name past fifteen chars"), nullptr)
      << "an ended thread's counters are not reachable";
  DestroyKernelObject(KernelHandleOf(h));
}
}  // namespace
