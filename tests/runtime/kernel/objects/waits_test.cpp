// Waits: the timeout rules, wait-any and wait-all, alertable waits with APCs, and timer
// routines delivered on the thread that armed them.
#include "runtime/kernel/objects/waits.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/cpu/core/imports.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"
#include "tests/support/thread_state.h"

namespace {
using Clock = std::chrono::steady_clock;

// A guest routine that records its arguments: calls at +0, r3 at +4, r4/r5 at +8/+12.
constexpr uint32_t kRoutine = 0x829C1000;
// A global because the routine has the fixed signature of a guest function and no other way to
// learn where to write.
uint32_t g_record = 0;
// The counter is a plain read-modify-write. That is enough because the routine runs on the thread
// that waits or drains, which is also the one that reads the record.
void RecordingRoutine(PPCContext& ctx, uint8_t* base) {
  PPC_STORE_U32(g_record, PPC_LOAD_U32(g_record) + 1);
  PPC_STORE_U32(g_record + 4, ctx.r3.u32);
  PPC_STORE_U32(g_record + 8, ctx.r4.u32);
  PPC_STORE_U32(g_record + 12, ctx.r5.u32);
  ctx.r1.u64 -= 0x40;  // a callee that forgot nothing; the caller's r1 must come back
}

// Gives each test its own guest context, event helpers and a registered guest routine whose calls
// can be counted. The base member has to keep its name for the guest load and store macros.
class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the routine into the function table under its guest address. Without the entry, an APC
    // naming that address would be dropped as not being a function.
    g_memory.InsertFunction(kRoutine, RecordingRoutine);
    // A new block for each test keeps the calls of earlier tests out of the count.
    g_record = TestGuestAlloc(16);
  }

  GuestCall g{0x7100'1000};
  uint8_t* base = g.base;
  uint32_t out = TestGuestAlloc(64);
  uint32_t timeout = TestGuestAlloc(8);

  // Stores the value in one shared slot and returns its guest address, so a later call also
  // changes what an earlier returned address means. Units are 100 ns and negative values are
  // relative: -160000 is 16 ms.
  uint32_t Timeout(int64_t v) {
    PPC_STORE_U64(timeout, uint64_t(v));
    return timeout;
  }
  // The type argument is inverted with respect to the flag: a manual-reset event is type 0, an
  // auto-reset one type 1. The handle is returned by value because the next call overwrites the
  // output word.
  uint32_t NewEvent(bool manual, bool signalled) {
    EXPECT_EQ(g.Call(__imp__NtCreateEvent, {out, 0, manual ? 0u : 1u, signalled ? 1u : 0u}), 0u);
    return PPC_LOAD_U32(out);
  }
  uint32_t Calls() { return PPC_LOAD_U32(g_record); }
};

// A relative time becomes milliseconds by dividing by 10000 and dropping the fraction, so -5000
// gives 0. Results are capped at 0xFFFFFFFE because 0xFFFFFFFF means infinite. Without the cap,
// 0x100000001 ms would wrap to 1 ms in 32 bits, and INT64_MIN has no positive counterpart in 64
// bits.
TEST_F(Waits, TimeoutTable) {
  struct Row {
    const char* name;
    bool given;
    int64_t value;
    uint32_t ms;
  } rows[] = {
      {"none is infinite", false, 0, 0xFFFFFFFFu},
      {"16 ms relative", true, -160000, 16},
      {"half a millisecond truncates to a poll", true, -5000, 0},
      {"zero polls", true, 0, 0},
      {"an absolute time polls", true, 132000000000000000, 0},
      {"one millisecond", true, -10000, 1},
      {"INT64_MIN clamps below infinite", true, INT64_MIN, 0xFFFFFFFEu},
      {"just past 32 bits does not wrap", true, -10000ll * 0x100000001ll, 0xFFFFFFFEu},
      {"exactly infinite ms stays finite", true, -10000ll * 0xFFFFFFFFll, 0xFFFFFFFEu},
  };
  for (const Row& r : rows) {
    // The conversion takes a pointer to a value in guest byte order. A null pointer, meaning no
    // timeout given, is a case apart from a pointer to zero, which polls.
    be<int64_t> v(r.value);
    EXPECT_EQ(GuestTimeoutMs(r.given ? &v : nullptr), r.ms) << r.name;
  }
}

// The lower bound is the exact 16 ms, since a wait must not end early. The upper bound is loose so
// that a busy machine does not fail the test.
TEST_F(Waits, RelativeTimeoutWaitsThatLong) {
  uint32_t event = NewEvent(false, false);
  auto t0 = Clock::now();
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, Timeout(-160000)}), 0x102u);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(16));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(Waits, WaitAnyLowestSignalledIndexWinsAndOnlyItIsConsumed) {
  uint32_t headers = TestGuestAlloc(3 * 16);
  uint32_t array = TestGuestAlloc(3 * 4);
  for (uint32_t i = 0; i < 3; ++i) {
    PPC_STORE_U8(headers + 16 * i, 1);                    // synchronization event
    PPC_STORE_U32(headers + 16 * i + 4, i != 1 ? 1 : 0);  // 0 and 2 signalled
    PPC_STORE_U32(array + 4 * i, headers + 16 * i);
  }
  uint32_t zero = Timeout(0);
  // Objects 0 and 2 are both signalled and the lowest index wins. The two single waits after it
  // show the rest: event 0 was consumed and times out, while event 2 is still signalled.
  EXPECT_EQ(g.Call(__imp__KeWaitForMultipleObjects, {3, array, 1, 0, 0, 0, zero, 0}), 0u);
  EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {headers, 0, 0, 0, zero}), 0x102u);
  EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {headers + 32, 0, 0, 0, zero}), 0u);

  // The same through handles, with a dead handle in front that keeps its index.
  uint32_t handles = TestGuestAlloc(4 * 4);
  uint32_t e0 = NewEvent(false, true), e2 = NewEvent(false, true);
  PPC_STORE_U32(handles + 0, 0xA0000004u);  // not live
  PPC_STORE_U32(handles + 4, e0);
  PPC_STORE_U32(handles + 8, NewEvent(false, false));
  PPC_STORE_U32(handles + 12, e2);
  // The dead handle is passed over but keeps its place, so the first signalled event is reported
  // as index 1, its position in the title's array. The event at index 3 must stay signalled.
  EXPECT_EQ(g.Call(__imp__NtWaitForMultipleObjectsEx, {4, handles, 1, 0, 0, zero}), 1u);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {e0, 0, 0, zero}), 0x102u);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {e2, 0, 0, zero}), 0u);
}

// Covers a poll and a short wait. The value -50000 is 5 ms, which the elapsed time has to reach
// and the log line has to name.
TEST_F(Waits, WaitAnyTimesOut) {
  uint32_t handles = TestGuestAlloc(8);
  PPC_STORE_U32(handles, NewEvent(false, false));
  PPC_STORE_U32(handles + 4, NewEvent(true, false));
  EXPECT_EQ(g.Call(__imp__NtWaitForMultipleObjectsEx, {2, handles, 1, 0, 0, Timeout(0)}), 0x102u);
  ::testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  EXPECT_EQ(g.Call(__imp__NtWaitForMultipleObjectsEx, {2, handles, 1, 0, 0, Timeout(-50000)}),
            0x102u);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(5));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[kernel] wait-any timed out after 5 ms"),
            std::string::npos);
}

// Each call that gives no timeout would block for good if it were not refused. Dead handles lead
// to 0xC0000008, for wait-any as for wait-all, while a null object or a count above the maximum of
// 64 leads to 0xC000000D.
TEST_F(Waits, MultiWaitRefusals) {
  uint32_t handles = TestGuestAlloc(8);
  PPC_STORE_U32(handles, 0xA0000004u);
  PPC_STORE_U32(handles + 4, 0x00001234u);
  ::testing::internal::CaptureStderr();
  // No live object takes part: no timeout would ever end an infinite wait.
  EXPECT_EQ(g.Call(__imp__NtWaitForMultipleObjectsEx, {2, handles, 1, 0, 0, 0}), 0xC0000008u);
  EXPECT_EQ(g.Call(__imp__NtWaitForMultipleObjectsEx, {2, handles, 0, 0, 0, 0}), 0xC0000008u);
  uint32_t array = TestGuestAlloc(8);
  PPC_STORE_U32(array, TestGuestAlloc(16));
  PPC_STORE_U32(array + 4, 0);
  EXPECT_EQ(g.Call(__imp__KeWaitForMultipleObjects, {2, array, 1, 0, 0, 0, 0, 0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__KeWaitForMultipleObjects, {65, array, 1, 0, 0, 0, 0, 0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {0, 0, 0, 0, 0}), 0xC000000Du);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("object 1 of 2 is NULL"), std::string::npos) << err;
}

// The first event is signalled and of the notification type, so it satisfies all three rounds; the
// second never is. The title still gets status 0 each time, and only the log tells that object 1
// ended with 0x102.
TEST_F(Waits, WaitAllReportsSuccessEvenWhenAnObjectTimedOutAndSaysSoOnce) {
  uint32_t headers = TestGuestAlloc(32);
  uint32_t array = TestGuestAlloc(8);
  PPC_STORE_U8(headers, 0);
  PPC_STORE_U32(headers + 4, 1);
  PPC_STORE_U8(headers + 16, 1);  // never signalled
  PPC_STORE_U32(array, headers);
  PPC_STORE_U32(array + 4, headers + 16);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(g.Call(__imp__KeWaitForMultipleObjects, {2, array, 0, 0, 0, 0, Timeout(0), 0}), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "wait-all: object 1 of 2 ended with 0x102";
  size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  // Searches again from just behind the first match. Three identical rounds must leave a single
  // line.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "logged more than once";
}

TEST_F(Waits, UnhandledDispatcherTypeIsATimeoutWithACappedMessage) {
  uint32_t header = TestGuestAlloc(16);
  PPC_STORE_U8(header, 2);  // a mutant header: not handled
  uint32_t array = TestGuestAlloc(4);
  PPC_STORE_U32(array, header);
  ::testing::internal::CaptureStderr();
  // The value -500000 is 50 ms. The object can never become signalled, so the wait ends only by
  // its timeout.
  EXPECT_EQ(g.Call(__imp__KeWaitForMultipleObjects, {1, array, 1, 0, 0, 0, Timeout(-500000), 0}),
            0x102u);  // 50 rounds of polling
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("unhandled dispatcher type 2", at)) != std::string::npos; ++at)
    ++lines;
  // The message has to appear, but not once per polling round: at most 16 lines may come from this
  // one wait.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 16u);
}

// The event is signalled and the wait is alertable without a timeout. The queued APC goes first:
// the wait returns 0xC0 and leaves the event untouched. The second wait finds the queue empty and
// takes the event.
TEST_F(Waits, AlertableWaitRunsApcsInsteadOfConsumingTheObject) {
  uint32_t event = NewEvent(false, true);
  QueueThreadApc(kRoutine, 0x1111, 0x2222);
  // The routine leaves r1 lowered by 0x40. The delivery has to restore it, or the title's stack
  // pointer would drift with each APC.
  uint64_t sp = g.ctx.r1.u64;
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 1, 0}), 0xC0u);
  EXPECT_EQ(g.ctx.r1.u64, sp);
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(PPC_LOAD_U32(g_record + 4), 0x1111u);
  EXPECT_EQ(PPC_LOAD_U32(g_record + 8), 0x2222u);
  EXPECT_EQ(PPC_LOAD_U32(g_record + 12), 0u);
  // The event was not looked at: still signalled, and the APC ran once.
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 1, Timeout(0)}), 0u);
  EXPECT_EQ(Calls(), 1u);
}

// Of three entries only the last can run: the first lies outside the code range, the second names
// an address with no function, and the third becomes the registered routine once bit 0 is ignored.
// The record's r3 of 3 shows which one it was.
TEST_F(Waits, ApcRoutineOutsideTheCodeRangeIsDropped) {
  uint32_t event = NewEvent(false, true);
  QueueThreadApc(0x80001000u, 1, 2);
  QueueThreadApc(kRoutine + 0x40, 1, 2);  // inside the range, no function there
  QueueThreadApc(kRoutine | 1, 3, 4);     // bit 0 is not part of the address
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 1, 0}), 0xC0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kernel] APC routine 0x80001000 is not a recompiled function — dropped"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("APC routine 0x829C1040 is not a recompiled function"), std::string::npos);
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(PPC_LOAD_U32(g_record + 4), 3u);
}

// Without the alertable flag the wait takes the event and the APC stays queued. The explicit drain
// then runs it and returns true; a second drain has nothing left and returns false.
TEST_F(Waits, NonAlertableWaitLeavesApcsQueued) {
  uint32_t event = NewEvent(false, true);
  QueueThreadApc(kRoutine, 5, 6);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, Timeout(0)}), 0u);
  EXPECT_EQ(Calls(), 0u);
  EXPECT_TRUE(DrainThreadApcs());
  EXPECT_EQ(Calls(), 1u);
  EXPECT_FALSE(DrainThreadApcs());
}

// The timer falls due after 2 ms and then every 5 ms. The idle event is never set, so each
// alertable wait ends either with 0xC0 after a delivery or with its own 2 ms timeout, and the loop
// goes on until three deliveries or 5 s have passed.
TEST_F(Waits, PeriodicTimerRoutineRunsDuringAlertableWaits) {
  // A place of its own, because NewEvent writes its handle to the start of the scratch block.
  uint32_t timerOut = out + 32;
  ASSERT_EQ(g.Call(__imp__NtCreateTimer, {timerOut, 0, 1}), 0u);
  uint32_t timer = PPC_LOAD_U32(timerOut);
  uint32_t idle = NewEvent(false, false);
  uint32_t due = TestGuestAlloc(8);
  PPC_STORE_U64(due, uint64_t(int64_t(-20000)));  // 2 ms
  ASSERT_EQ(g.Call(__imp__NtSetTimerEx, {timer, due, kRoutine, 0, 0xC0FFEE, 0, 5, 0}), 0u);
  EXPECT_EQ(ArmedTimerCount(), 1u);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  uint32_t userApc = 0;
  while (Calls() < 3 && Clock::now() < deadline)
    if (g.Call(__imp__NtWaitForSingleObjectEx, {idle, 0, 1, Timeout(-20000)}) == 0xC0) ++userApc;
  EXPECT_GE(Calls(), 3u);
  // Each delivery ended exactly one wait with 0xC0: none was missed and none was run twice within
  // a wait.
  EXPECT_EQ(userApc, Calls());
  EXPECT_EQ(PPC_LOAD_U32(g_record + 4), 0xC0FFEEu);
  // The routine gets the timer's context in r3 and the time in two halves, the low word in r4 and
  // the high word in r5.
  uint64_t fileTime = (uint64_t(PPC_LOAD_U32(g_record + 12)) << 32) | PPC_LOAD_U32(g_record + 8);
  // The host clock converted to the same scale: 100 ns units, shifted by the distance between the
  // years 1601 and 1970.
  uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()) /
                     100 +
                 116444736000000000ull;
  EXPECT_LE(fileTime, now);
  EXPECT_GT(fileTime, now - 50'000'000ull);  // within 5 s
  // Cancelled: no further deliveries, and the list lets it go.
  PPC_STORE_U32(out + 40, 0xEEEE);
  EXPECT_EQ(g.Call(__imp__NtCancelTimer, {timer, out + 40}), 0u);
  // The previous state is reported as 1 because the timer was still armed when it was cancelled.
  EXPECT_EQ(PPC_LOAD_U32(out + 40), 1u);
  EXPECT_FALSE(FireDueTimerApcs());
  EXPECT_EQ(ArmedTimerCount(), 0u);
}

// With no due time and period 0 the timer is due at once and fires a single time. Arming it again
// replaces the first arming, so the list has one entry and the routine runs once, not twice.
TEST_F(Waits, OneShotTimerRoutineRunsOnceAndLeavesTheList) {
  ASSERT_EQ(g.Call(__imp__NtCreateTimer, {out, 0, 0}), 0u);
  uint32_t timer = PPC_LOAD_U32(out);
  ASSERT_EQ(g.Call(__imp__NtSetTimerEx, {timer, 0, kRoutine, 0, 7, 0, 0, 0}), 0u);
  ASSERT_EQ(g.Call(__imp__NtSetTimerEx, {timer, 0, kRoutine, 0, 7, 0, 0, 0}), 0u);
  EXPECT_EQ(ArmedTimerCount(), 1u);  // armed twice, listed once
  EXPECT_TRUE(FireDueTimerApcs());
  EXPECT_FALSE(FireDueTimerApcs());
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(ArmedTimerCount(), 0u);
}

// The timer is already due when its handle is closed. The next firing pass must not run the
// routine of a timer that is gone, and its entry must not stay in the list.
TEST_F(Waits, ClosedTimerLeavesTheListWithoutItsRoutine) {
  ASSERT_EQ(g.Call(__imp__NtCreateTimer, {out, 0, 1}), 0u);
  uint32_t timer = PPC_LOAD_U32(out);
  ASSERT_EQ(g.Call(__imp__NtSetTimerEx, {timer, 0, kRoutine, 0, 7, 0, 10, 0}), 0u);
  ASSERT_EQ(g.Call(__imp__NtClose, {timer}), 0u);
  EXPECT_FALSE(FireDueTimerApcs());
  EXPECT_EQ(Calls(), 0u);
  EXPECT_EQ(ArmedTimerCount(), 0u);
}

// The call takes a bare handle value and returns no status. A semaphore, an unrecognized value and
// a dead handle are each ignored, and the semaphore's count stays 0, as the last poll shows.
TEST_F(Waits, SignalGuestEventSetsOnlyLiveEvents) {
  uint32_t event = NewEvent(true, false);
  SignalGuestEvent(event);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, Timeout(0)}), 0u);
  ASSERT_EQ(g.Call(__imp__NtCreateSemaphore, {out, 0, 0, 1}), 0u);
  uint32_t sem = PPC_LOAD_U32(out);
  SignalGuestEvent(sem);  // not an event: ignored
  SignalGuestEvent(0x1234);
  SignalGuestEvent(0xA0000004u);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {sem, 0, 0, Timeout(0)}), 0x102u);
}

TEST_F(Waits, WakeRecordsEndTheSleepOfAWaitAny) {
  Event* a = CreateKernelObject<Event>(false, false);
  Semaphore* s = CreateKernelObject<Semaphore>(0u, 0u);
  // The third field is the index reported when that object ends the wait, so a result of 1 means
  // the semaphore.
  WaitAnyEntry entries[2] = {{a, nullptr, 0, KernelHandleOf(a)},
                             {s, nullptr, 1, KernelHandleOf(s)}};
  std::atomic<int> reports{0};
  // The short delay lets the main thread fall asleep first, so the release has to wake it. The
  // wait has no timeout that could end it otherwise.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s->Release(1, nullptr);
  });
  EXPECT_EQ(WaitAnyPoll(entries, kWaitInfinite, false, true, reports), 1u);
  releaser.join();
  // Every registration is gone again.
  std::lock_guard lock(s->mutex);
  EXPECT_EQ(s->waiters.Size(), 0u);
}
}  // namespace

// A waiter asleep in an infinite wait is woken by the set: no speed is claimed, only that
// the wake arrives while the waiter is blocked (and not through some later timeout).
TEST_F(Waits, InfiniteWaitIsWokenBySet) {
  const uint32_t event = NewEvent(false, false);
  // Set by the waiter just before it waits. The main thread needs the kernel's thread id to see
  // whether that thread is really asleep.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> woke{false};
  std::atomic<uint32_t> status{0xFFFFFFFFu};
  std::thread waiter([&] {
    GuestCall w{0x7100'5000};
    tid = pid_t(syscall(SYS_gettid));
    status = w.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, 0});
    woke = true;
  });
  // Blocked means asleep in the kernel ('S') for ten samples in a row.
  while (tid == 0) std::this_thread::yield();
  EXPECT_EQ(AsleepRun(tid.load()), 10) << "the waiter never blocked";
  EXPECT_FALSE(woke.load());
  // Only now, with the waiter seen asleep and not yet returned, is the event set; set earlier, it
  // could have been found signalled without any wake.
  EXPECT_EQ(g.Call(__imp__NtSetEvent, {event, 0}), 0u);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!woke && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(woke.load()) << "the set did not wake the waiter";
  // A joinable thread must be joined before it is destroyed, and the join would hang if the wake
  // was lost. The second set gives the waiter another chance to end.
  if (!woke) {
    g.Call(__imp__NtSetEvent, {event, 0});  // let the thread end either way
  }
  waiter.join();
  EXPECT_EQ(status.load(), 0u);
}

TEST_F(Waits, WaitAllHasOneDeadlineForTheWholeWait) {
  uint32_t handles = TestGuestAlloc(12);
  for (int i = 0; i < 3; ++i) PPC_STORE_U32(handles + 4 * i, NewEvent(true, false));
  ::testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  // 100 ms for the whole wait; one timeout per object would take 300 ms.
  EXPECT_EQ(g.Call(__imp__NtWaitForMultipleObjectsEx, {3, handles, 0, 0, 0, Timeout(-1'000'000)}),
            0u);
  const auto took = Clock::now() - t0;
  ::testing::internal::GetCapturedStderr();
  // The status is 0 although no event was ever set, as for other wait-alls. The timing is what
  // counts: about 100 ms in total, with the upper limit well below the 300 ms of three separate
  // timeouts.
  EXPECT_GE(took, std::chrono::milliseconds(95));
  EXPECT_LT(took, std::chrono::milliseconds(250));
}

// An infinite wait-any on a header no class handles blocks like a wait on an object never
// signalled: it does not return, reports once, and does not keep a core busy.
TEST(WaitsProcess, UnhandledDispatcherTypeWithAnInfiniteTimeoutBlocksWithBackoff) {
  // Runs in a child process because the wait is meant never to return, so its thread could not be
  // joined here.
  ProcessResult r = RunInChild([] {
    GuestCall g{0x7100'1000};
    uint8_t* base = g.base;
    uint32_t header = TestGuestAlloc(16);
    PPC_STORE_U8(header, 3);  // a type no class handles
    uint32_t array = TestGuestAlloc(4);
    PPC_STORE_U32(array, header);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
      GuestCall w{0x7200'1000};
      tid = pid_t(syscall(SYS_gettid));
      w.Call(__imp__KeWaitForMultipleObjects, {1, array, 1, 0, 0, 0, 0, 0});
      returned = true;
    });
    while (tid == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Each sleep of the waiter is one voluntary switch: polling every millisecond would
    // make about 600.
    FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    // Stays at -1 if the status file cannot be read or lacks the line, which the exit code reports
    // as a case of its own.
    long switches = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1) break;
    if (f != nullptr) std::fclose(f);
    std::fprintf(stderr, "voluntary switches %ld\n", switches);
    std::fflush(stderr);
    // Ends the process at once, without destroying the thread object, which is still joinable and
    // would terminate the program. The codes tell the outcomes apart: 3 the wait returned, 5 no
    // count was found, 4 more than 100 switches, 0 as expected.
    _exit(returned ? 3 : switches < 0 ? 5 : switches > 100 ? 4 : 0);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  size_t lines = 0;
  for (size_t at = 0; (at = r.err.find("unhandled dispatcher type 3", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << r.err;
}

// Runs in a child process, where TG_WAIT_SPIN_US is set before the first wait.
TEST_F(Waits, LongSpinChild) {
  // In a normal run the variable is absent and the test skips itself, since it checks nothing
  // useful without the long spin.
  if (std::getenv("TG_WAIT_SPIN_US") == nullptr) GTEST_SKIP() << "run by SpinEndsWithTheTimeout";
  uint32_t handle = NewEvent(true, false);
  auto t0 = Clock::now();
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {handle, 0, 0, Timeout(-10000)}), 0x102u);
  // The spin asked for lasts a second; the wait's own 1 ms timeout ends it long before.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

// Asks for a spin of 1000000 microseconds, one second, in a process of its own. The child's wait
// has a 1 ms timeout and must return within 500 ms, which it could not do if the spin ran to its
// end.
TEST(WaitsProcess, SpinEndsWithTheTimeout) {
  ProcessOptions options;
  options.env["TG_WAIT_SPIN_US"] = "1000000";
  ProcessResult r = RunProcess({"/proc/self/exe", "--gtest_filter=Waits.LongSpinChild"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A skipped child test would also exit with 0, so the summary has to show one test that passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}
