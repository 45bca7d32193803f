// The render-driver pump: its pacing over an injected clock (no real time), the period
// switch, and the real pump thread in a child for the ways it ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/audio/render_driver.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait.h"

namespace {

// No real code lives at this address; the fixture inserts RecordingCallback here so that the
// pump's lookup finds a function.
constexpr uint32_t kTestCallback = 0x829DC400;  // in the code range, no translated body
// No test in these files inserts a function here, so a pump given this address has to report it
// and stop.
constexpr uint32_t kUntranslated = 0x829DC300;
constexpr int64_t kMs = 1'000'000;

// Time moves only when the pump sleeps or a callback stalls, so expected call times can be
// compared exactly instead of within a tolerance. It starts at 7 s, so a deadline counted from
// zero would show up as a wrong call time.
struct FakeClock final : AudioPumpClock {
  int64_t now = 7 * 1'000'000'000ll;
  int64_t jumpInNextSleep = 0;
  std::vector<int64_t> sleeps;
  int64_t NowNs() override { return now; }
  void SleepNs(int64_t ns) override {
    // Records the length the pump asked for, without the jump, so a test can tell the request from
    // the time that really passed.
    sleeps.push_back(ns);
    now += ns + jumpInNextSleep;
    // Cleared after one use: the jump belongs to a single sleep, and the following ones are exact
    // again.
    jumpInNextSleep = 0;
  }
};

FakeClock* g_clock = nullptr;
std::vector<int64_t> g_calls;
std::vector<uint32_t> g_r3;
// The index of the call that stalls; the largest size_t is an index no call reaches, which means
// no stall.
size_t g_stallAt = ~size_t(0);
int64_t g_stallNs = 0;

// The time is recorded before the stall is added, so g_calls[k] is the moment call k starts.
// Because the push comes first, size() - 1 is the index of the running call.
void RecordingCallback(PPCContext& ctx, uint8_t*) {
  g_r3.push_back(ctx.r3.u32);
  g_calls.push_back(g_clock->now);
  if (g_calls.size() - 1 == g_stallAt) g_clock->now += g_stallNs;
}

// Ends its guest thread by exception; the pump has to turn that into a false result from
// AudioPump_Period rather than let it escape.
void EndingCallback(PPCContext&, uint8_t*) { throw GuestThreadExit{0}; }

// Drives single periods on the test's own thread. The callback and cell are process globals that
// the pump reads, so SetUp gives them fresh values and TearDown withdraws the callback.
class AudioPumpPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestGuestMemory();
    ASSERT_TRUE(g_memory.InsertFunction(kTestCallback, RecordingCallback));
    cell = TestGuestAlloc(4);
    g_clientContextCell.store(cell);
    g_clientCallback.store(kTestCallback);
    g_clock = &clock;
    g_calls.clear();
    g_r3.clear();
    // g_stallNs may keep a value from an earlier test, because it is read only when g_stallAt
    // matches a call.
    g_stallAt = ~size_t(0);
    pump.ctx = &call.ctx;
  }
  void TearDown() override {
    g_clientCallback.store(0);
    // The clock is a member of the fixture, so the pointer would dangle once this test object is
    // destroyed.
    g_clock = nullptr;
  }
  void Run(int periods) {
    // A failed ASSERT leaves this helper but not the test that called it, which is why the tests
    // check the number of calls before they index g_calls.
    for (int i = 0; i < periods; ++i) ASSERT_TRUE(AudioPump_Period(pump, clock));
  }
  // The period in nanoseconds, read afresh at each use so it follows a changed periodUs: 5333 us
  // gives 5,333,000.
  int64_t P() const { return int64_t(pump.periodUs) * 1000; }

  GuestCall call;
  FakeClock clock;
  AudioPump pump;
  uint32_t cell = 0;
};

TEST_F(AudioPumpPacing, EachPeriodCallsOnceAtItsExactDeadline) {
  AudioPump_Begin(pump, clock);
  const int64_t start = clock.now;
  Run(100);
  ASSERT_EQ(g_calls.size(), 100u);
  // Call 0 comes one full period after the start and call 99 at start + 100 periods. Exact
  // equality leaves no room for drift that adds up from call to call.
  for (size_t k = 0; k < g_calls.size(); ++k) EXPECT_EQ(g_calls[k], start + int64_t(k + 1) * P());
  EXPECT_EQ(g_r3, std::vector<uint32_t>(100, cell));
}

TEST_F(AudioPumpPacing, ALongCallIsFollowedAtOnceThenByTheNormalSpacing) {
  // Call 10 takes 20 ms, longer than three periods of 5.333 ms (15.999 ms), so several deadlines
  // pass while it runs.
  g_stallAt = 10;
  g_stallNs = 20 * kMs;
  AudioPump_Begin(pump, clock);
  Run(20);
  ASSERT_EQ(g_calls.size(), 20u);
  EXPECT_EQ(g_calls[11], g_calls[10] + 20 * kMs);  // no sleep, no catch-up burst
  // The spacing counts from the late call 11, not from the old grid: a pump that kept its old
  // deadlines would make up the missed ones here with shorter gaps.
  for (size_t k = 12; k < 20; ++k) EXPECT_EQ(g_calls[k] - g_calls[k - 1], P()) << k;
  for (size_t k = 1; k <= 10; ++k) EXPECT_EQ(g_calls[k] - g_calls[k - 1], P()) << k;
}

TEST_F(AudioPumpPacing, AClockJumpGivesOneCallAndNoBurst) {
  AudioPump_Begin(pump, clock);
  Run(5);
  // Five periods have slept and called by now, so the jump falls into the sleep before call 5.
  clock.jumpInNextSleep = 1'000'000'000;
  Run(10);
  ASSERT_EQ(g_calls.size(), 15u);
  // The late call, the next at once (its deadline has passed), then the normal spacing:
  // none of the 187 periods the jump skipped is made up.
  EXPECT_EQ(g_calls[5] - g_calls[4], P() + 1'000'000'000);
  EXPECT_EQ(g_calls[6], g_calls[5]);
  for (size_t k = 7; k < 15; ++k) EXPECT_EQ(g_calls[k] - g_calls[k - 1], P()) << k;
}

TEST_F(AudioPumpPacing, WithoutACallbackItKeepsPacingAndCallsOnceOneIsBack) {
  AudioPump_Begin(pump, clock);
  // Cleared after AudioPump_Begin, so the pump has to look at the callback again in each period
  // instead of keeping the one it began with.
  g_clientCallback.store(0);
  Run(10);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(clock.sleeps, std::vector<int64_t>(10, P()));
  g_clientCallback.store(kTestCallback);
  Run(1);
  ASSERT_EQ(g_calls.size(), 1u);
  // The call comes after the period's sleep and does not advance the clock, so its time is still
  // the current time.
  EXPECT_EQ(g_calls[0], clock.now);
}

// An unset switch gives the default of 5333 us. A set one is held to at least 100 us, and text
// that is empty, negative or no number ends at that same floor.
TEST_F(AudioPumpPacing, TheSwitchSetsTheRate) {
  struct Case {
    bool set;
    const char* text;
    int periodUs;
    size_t callsPerSecond;
  } cases[] = {{false, "", 5333, 187},    {true, "5333", 5333, 187}, {true, "10000", 10000, 100},
               {true, "50", 100, 10000},  {true, "100", 100, 10000}, {true, "101", 101, 9900},
               {true, "abc", 100, 10000}, {true, "", 100, 10000},    {true, "-7", 100, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Must precede P() and the loop below, which take their period from the pump.
    pump.periodUs = AudioPump_PeriodFromText(c.set, c.text);
    EXPECT_EQ(pump.periodUs, c.periodUs);
    g_calls.clear();
    AudioPump_Begin(pump, clock);
    // Runs the periods that end within one second of the start. At 5333 us, 187 periods end at
    // 997.271 ms and the 188th would end past 1 s; at 10000 us the hundredth ends exactly on the
    // limit and still counts.
    const int64_t start = clock.now;
    while (clock.now + P() <= start + 1'000'000'000) ASSERT_TRUE(AudioPump_Period(pump, clock));
    EXPECT_EQ(g_calls.size(), c.callsPerSecond);
  }
}

TEST_F(AudioPumpPacing, ACallbackItCannotCallOrThatEndsItsThreadEndsThePump) {
  ASSERT_TRUE(g_memory.InsertFunction(0x829DC410, EndingCallback));
  struct Case {
    uint32_t callback;
    // Matched as a part of the output, so an entry may stop before the end of its message.
    const char* line;
  } cases[] = {
      {kUntranslated,
       "[kernel] render driver callback 829DC300 was not recompiled — no audio frames will be "
       "requested\n"},
      {0x82000000,
       "[kernel] render driver callback 82000000 was not recompiled — no audio frames will be "
       "requested\n"},
      {0x829DC4B8, "[kernel] render driver callback 829DC4B8 was not recompiled"},
      {0x829DC410, "[kernel] render driver callback terminated its thread — pump stopping\n"}};
  for (const Case& c : cases) {
    g_clientCallback.store(c.callback);
    // Begins again for each case, since the period before it ended the pump.
    AudioPump_Begin(pump, clock);
    bool more = true;
    const std::string err = CaptureStderr([&] { more = AudioPump_Period(pump, clock); });
    EXPECT_FALSE(more) << c.line;
    EXPECT_TRUE(Has(err, c.line)) << err;
  }
}

// --- the real pump thread, one child per case (the pump starts once per process) ---

std::set<pid_t> TaskIds() {
  std::set<pid_t> ids;
  // Linux keeps one directory per thread of the process here, named by its thread id.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(pid_t(std::stol(task.path().filename().string())));
  return ids;
}

// Written by the pump thread, read once it has ended.
std::atomic<uint32_t> g_childR3[3];
std::atomic<int> g_childCalls{0};
// Runs on the pump thread and ends it at the third call. The bound on the index keeps a further,
// unwanted call from writing past the array, while the counter would still reveal it.
void CountingEndingCallback(PPCContext& ctx, uint8_t*) {
  const int call = g_childCalls.fetch_add(1);
  if (call < 3) g_childR3[call].store(ctx.r3.u32);
  if (call == 2) throw GuestThreadExit{0};
}

TEST(AudioPumpThreadChild, EndsAsItSays) {
  const char* which = std::getenv("TG_AUDIO_PUMP_CHILD");
  // Without the variable this is an ordinary run of the whole suite, where starting the pump would
  // use up the process's single start.
  if (which == nullptr) GTEST_SKIP() << "run by AudioPumpThread.EndsAsItSays";
  EnsureTestGuestMemory();
  ASSERT_TRUE(g_memory.InsertFunction(0x829DC420, CountingEndingCallback));
  const uint32_t callback = std::string(which) == "untranslated" ? kUntranslated : 0x829DC420;
  GuestCall call;
  const uint32_t record = call.Alloc(8), handle = call.Alloc(4);
  call.Put32(record, callback);
  // The record holds the callback first and the client's context value second; registration copies
  // that value into the context cell, which is checked at the end.
  call.Put32(record + 4, 0x00C0FFEE);
  bool ended = false;
  const std::string err = CaptureStderr([&] {
    // The pump's host thread is the one thread the registration starts; it ends by itself,
    // maybe before it is looked for. A thread started and joined first makes any helper
    // thread of a sanitizer exist already.
    std::thread([] {}).join();
    const std::set<pid_t> before = TaskIds();
    ASSERT_EQ(call.Call(__imp__XAudioRegisterRenderDriverClient, {record, handle}), 0u);
    std::set<pid_t> started;
    for (pid_t tid : TaskIds())
      if (before.count(tid) == 0) started.insert(tid);
    // Zero is allowed, because the pump may have ended before the second listing.
    ASSERT_LE(started.size(), 1u);
    const std::string task =
        started.empty() ? "" : "/proc/self/task/" + std::to_string(*started.begin());
    // An ASSERT that fails earlier leaves only this lambda, so ended stays false and the check
    // after the capture fails too.
    ended = WaitFor([&] { return task.empty() || !std::filesystem::exists(task); });
    // The ended thread released the heap and the thread registry under their locks; taking
    // them orders its teardown before this process's own exit.
    GuestThreadContext::RegisterPcr(1, 0);
    g_heap.Free(g_heap.Alloc(16));
    // Registering again starts nothing: the pump ran once for this process.
    ASSERT_EQ(call.Call(__imp__XAudioRegisterRenderDriverClient, {record, handle}), 0u);
    // Gives a second pump, if one were wrongly started, time to print its line before the output
    // is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_TRUE(ended) << err;
  EXPECT_EQ(ThreadsNamed("tg-audio-pump"), 0u);
  EXPECT_EQ(CountOf(err,
                    "[kernel] render driver pump started (100 us/frame, 256 samples x 6 "
                    "channels)\n"),
            1u)
      << err;
  if (callback == kUntranslated) {
    EXPECT_TRUE(Has(err,
                    "[kernel] render driver callback 829DC300 was not recompiled — no audio "
                    "frames will be requested\n"))
        << err;
  } else {
    EXPECT_TRUE(Has(err, "[kernel] render driver callback terminated its thread — pump stopping\n"))
        << err;
    // The callback receives the address of the cell in r3, not the value 0x00C0FFEE that the cell
    // holds.
    const uint32_t cell = g_clientContextCell.load();
    EXPECT_EQ(g_childCalls.load(), 3);
    for (const auto& r3 : g_childR3) EXPECT_EQ(r3.load(), cell);
    EXPECT_EQ(call.U32(cell), 0x00C0FFEEu);
  }
}

TEST(AudioPumpThread, EndsAsItSays) {
  // One process per case, because a pump that has ended is not started again. The 100 us period
  // keeps the three calls short and is also the figure expected in the start line.
  for (const char* which : {"untranslated", "exits"}) {
    std::string output;
    EXPECT_TRUE(RunSelfTestsWith(
        "AudioPumpThreadChild.EndsAsItSays",
        {{"TG_AUDIO_PUMP_CHILD", which}, {"TG_AUDIO_FRAME_US", "100"}, {"TG_NO_AUDIO_OUT", "1"}},
        &output))
        << which << "\n"
        << output;
  }
}

}  // namespace
