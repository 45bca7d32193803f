// XAM tasks run their callback on a guest thread of their own, and a closed handle does not
// stop the task.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {
// Install binds host lambdas to these two guest addresses. The address comes back as eight hex
// digits in the scheduling log line, so a change here has to be repeated in the expected text.
constexpr uint32_t kRecording = 0x829B3FA0;
constexpr uint32_t kGated = 0x829B3FB0;
std::atomic<uint32_t> g_seenContext{0};
std::atomic<bool> g_otherThread{false};
std::atomic<bool> g_release{false};
std::atomic<bool> g_ran{false};
// Written before the task is scheduled and then read on the task's thread, so the start of that
// thread orders the two accesses and no atomic is needed.
std::thread::id g_testThread;

// The lambdas capture nothing and report through the globals above.
void Install() {
  g_memory.InsertFunction(kRecording, [](PPCContext& ctx, uint8_t*) {
    g_otherThread = std::this_thread::get_id() != g_testThread;
    g_seenContext = ctx.r3.u32;
  });
  // Spins until g_release is set, which keeps the task alive for as long as a test wants.
  g_memory.InsertFunction(kGated, [](PPCContext&, uint8_t*) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_ran = true;
  });
}

// The callbacks write globals shared by the tests, so a test waits here for its task to finish
// before returning.
void WaitForTasks() {
  WaitFor([] { return GuestThread::StartedThreadsRunning() == 0; });
}
}  // namespace

TEST(XamTask, CallbackGetsTheContextOnItsOwnThread) {
  GuestCall g;
  Install();
  g_testThread = std::this_thread::get_id();
  const uint32_t handle = g.Alloc(4);
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(g.Call(__imp__XamTaskSchedule, {kRecording, 0xC0FFEE, 0, handle}), 0u);
  });
  EXPECT_TRUE(Has(err, "[kernel] XamTaskSchedule callback=829B3FA0 context=00C0FFEE -> tid=0x"));
  const uint32_t h = g.U32(handle);
  ASSERT_TRUE(IsKernelHandleValue(h));
  auto* thread = LookupKernelObject<GuestThreadHandle>(h);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->params.stackSize, 0x8000u);
  EXPECT_EQ(thread->params.flags, 0u);
  EXPECT_EQ(thread->params.name, nullptr);
  // The wait has to come before the checks on the globals, because the callback sets them just
  // before its thread ends.
  EXPECT_EQ(thread->Wait(5000), 0u);
  EXPECT_EQ(g_seenContext.load(), 0xC0FFEEu);
  EXPECT_TRUE(g_otherThread.load());
  EXPECT_EQ(g.Call(__imp__XamTaskCloseHandle, {h}), 0u);
  WaitForTasks();
}

TEST(XamTask, NoCallback) {
  GuestCall g;
  const uint32_t handle = g.Alloc(4);
  // A non-zero fill, so the 0 read back shows that the failing import cleared the handle.
  g.Put32(handle, 0xEEEEEEEE);
  EXPECT_EQ(g.Call(__imp__XamTaskSchedule, {0, 1, 0, handle}), 0x80004005u);
  EXPECT_EQ(g.U32(handle), 0u);
  EXPECT_EQ(g.Call(__imp__XamTaskSchedule, {0, 1, 0, 0}), 0x80004005u);
  EXPECT_EQ(g.Call(__imp__XamTaskCloseHandle, {0}), 0u);
  EXPECT_EQ(g.Call(__imp__XamTaskCloseHandle, {0xFFFFFFFFu}), 0u);
}

TEST(XamTask, ClosingTheHandleBeforeTheTaskEnds) {
  GuestCall g;
  Install();
  g_release = false;
  g_ran = false;
  const uint32_t handle = g.Alloc(4);
  CaptureStderr([&] { EXPECT_EQ(g.Call(__imp__XamTaskSchedule, {kGated, 0, 0, handle}), 0u); });
  // The gate is still shut here, so the task cannot have finished when its handle goes away.
  EXPECT_EQ(g.Call(__imp__XamTaskCloseHandle, {g.U32(handle)}), 0u);
  g_release = true;
  WaitForTasks();
  EXPECT_TRUE(g_ran.load());
  EXPECT_EQ(GuestThread::StartedThreadsRunning(), 0);
}
