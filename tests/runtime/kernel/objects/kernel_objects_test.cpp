// Kernel objects as the title sees them through the object imports: the semantics of
// each class, handle lifetimes, overwritten objects and dispatcher-header binding.
#include "runtime/kernel/objects/kernel_objects.h"

#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"

namespace {

// Selects which import Create calls and, for a release, which one Do calls. Both timer kinds share
// one creation import and differ only in the type argument.
enum class Kind {
  kNotificationEvent,
  kSynchronizationEvent,
  kSemaphore,
  kMutant,
  kNotifyTimer,
  kSyncTimer
};
enum class Op { kPoll, kSet, kClear, kRelease };
// One import call and the status it must return. The argument is read only when a semaphore is
// released, where it is the count to add; the other operations ignore it.
struct Step {
  Op op;
  uint32_t arg;
  uint32_t expect;
};
// One object's life. The meaning of a and b depends on the kind: an event uses a as its state, a
// semaphore uses a as count and b as maximum, a mutant uses a as the owned flag, and timers ignore
// both.
struct Row {
  const char* name;
  Kind kind;
  uint32_t a, b;  // initial state / count and maximum / initially owned
  std::vector<Step> steps;
};

class KernelObjects : public ::testing::Test {
 protected:
  // Must stay declared before base, which is initialised from it. The name base matters too: the
  // PPC_LOAD and PPC_STORE macros use it without being passed it.
  GuestCall g{0x7000'1000};
  uint8_t* base = g.base;
  // Scratch for results: creators write the handle at +0, semaphore releases write the previous
  // count at +4, and duplicated or referenced handles go to +8, so one result does not overwrite
  // another.
  uint32_t out = TestGuestAlloc(16);
  uint32_t zero = TestGuestAlloc(8);  // a zero timeout: poll

  // Creates the object through its import and reads the handle back from guest memory. Each call
  // reuses the same output word, so callers keep the returned value. A failed creation is recorded
  // as a test failure but does not stop the caller.
  uint32_t Create(Kind kind, uint32_t a, uint32_t b) {
    uint32_t status = 0;
    switch (kind) {
      case Kind::kNotificationEvent:
        status = g.Call(__imp__NtCreateEvent, {out, 0, 0, a});
        break;
      case Kind::kSynchronizationEvent:
        status = g.Call(__imp__NtCreateEvent, {out, 0, 1, a});
        break;
      case Kind::kSemaphore:
        status = g.Call(__imp__NtCreateSemaphore, {out, 0, a, b});
        break;
      case Kind::kMutant:
        status = g.Call(__imp__NtCreateMutant, {out, 0, a});
        break;
      case Kind::kNotifyTimer:
      case Kind::kSyncTimer:
        // The type argument follows the same convention as for events: 0 is the notification kind,
        // which stays signalled, and 1 the synchronization kind, which one wait consumes.
        status = g.Call(__imp__NtCreateTimer, {out, 0, kind == Kind::kNotifyTimer ? 0u : 1u});
        break;
    }
    EXPECT_EQ(status, 0u);
    uint32_t handle = PPC_LOAD_U32(out);
    // A timer armed now with no period: due at once.
    if (kind == Kind::kNotifyTimer || kind == Kind::kSyncTimer) {
      EXPECT_EQ(g.Call(__imp__NtSetTimerEx, {handle, 0, 0, 0, 0, 0, 0, 0}), 0u);
    }
    return handle;
  }

  // Performs one step and returns the import's status unjudged, so that refusals can be expected
  // as well as successes. The kind matters only for a release, which has separate imports for
  // mutants and semaphores.
  uint32_t Do(Kind kind, uint32_t handle, const Step& s) {
    switch (s.op) {
      case Op::kPoll:
        // The last argument is the guest address of a zero timeout. Passing 0 as the address would
        // mean no timeout at all, and an unsignalled object would then block the test for good.
        return g.Call(__imp__NtWaitForSingleObjectEx, {handle, 0, 0, zero});
      case Op::kSet:
        return g.Call(__imp__NtSetEvent, {handle, 0});
      case Op::kClear:
        return g.Call(__imp__NtClearEvent, {handle});
      case Op::kRelease:
        if (kind == Kind::kMutant) return g.Call(__imp__NtReleaseMutant, {handle, 0});
        PPC_STORE_U32(out + 4, 0xEEEE);
        return g.Call(__imp__NtReleaseSemaphore, {handle, s.arg, out + 4});
    }
    // Reached only by a value outside the enumeration; no row expects this status, so such a step
    // fails.
    return ~0u;
  }
};

TEST_F(KernelObjects, SemanticsOfEachClass) {
  // The limited semaphore starts at 2: two polls drain it and the third times out with 0x102.
  // Releasing 1 makes the count 1; releasing 3 more would give 4, above the maximum of 2, so it is
  // refused and exactly one more poll succeeds. The mutant starts owned once and the poll raises
  // its recursion to 2, so two releases succeed and the third fails until the mutant is taken
  // again.
  const std::vector<Row> rows = {
      {"notification event stays signalled until cleared",
       Kind::kNotificationEvent,
       0,
       0,
       {{Op::kPoll, 0, 0x102},
        {Op::kSet, 0, 0},
        {Op::kPoll, 0, 0},
        {Op::kPoll, 0, 0},
        {Op::kClear, 0, 0},
        {Op::kPoll, 0, 0x102}}},
      {"synchronization event satisfies one wait per set",
       Kind::kSynchronizationEvent,
       1,
       0,
       {{Op::kPoll, 0, 0}, {Op::kPoll, 0, 0x102}, {Op::kSet, 0, 0}, {Op::kPoll, 0, 0}}},
      {"semaphore at its limit",
       Kind::kSemaphore,
       2,
       2,
       {{Op::kPoll, 0, 0},
        {Op::kPoll, 0, 0},
        {Op::kPoll, 0, 0x102},
        {Op::kRelease, 1, 0},
        {Op::kRelease, 3, 0xC0000047},
        {Op::kPoll, 0, 0},
        {Op::kPoll, 0, 0x102}}},
      {"semaphore without a maximum",
       Kind::kSemaphore,
       0,
       0,
       {{Op::kRelease, 5, 0}, {Op::kRelease, 0xFFFFFFFF, 0xC0000047}, {Op::kPoll, 0, 0}}},
      {"mutant recursion needs as many releases",
       Kind::kMutant,
       1,
       0,
       {{Op::kPoll, 0, 0},
        {Op::kRelease, 0, 0},
        {Op::kRelease, 0, 0},
        {Op::kRelease, 0, 0xC0000001},
        {Op::kPoll, 0, 0},
        {Op::kRelease, 0, 0}}},
      {"notification timer stays signalled once due",
       Kind::kNotifyTimer,
       0,
       0,
       {{Op::kPoll, 0, 0}, {Op::kPoll, 0, 0}, {Op::kPoll, 0, 0}}},
      {"synchronization timer satisfies one wait per expiry",
       Kind::kSyncTimer,
       0,
       0,
       {{Op::kPoll, 0, 0}, {Op::kPoll, 0, 0x102}}},
  };
  // Each row gets a fresh object, but its steps share that object and run on this one thread. Step
  // order is therefore part of the data, and the mutant row depends on the creator also being the
  // thread that polls and releases.
  for (const Row& row : rows) {
    uint32_t handle = Create(row.kind, row.a, row.b);
    for (size_t i = 0; i < row.steps.size(); ++i)
      EXPECT_EQ(Do(row.kind, handle, row.steps[i]), row.steps[i].expect)
          << row.name << ", step " << i;
  }
}

// With count 1 and maximum 2, releasing 2 would give 3 and is refused. The marker in the output
// word must survive that. Releasing 1 then succeeds and reports a previous count of 1, which shows
// that the refusal added nothing, not even a part of the request.
TEST_F(KernelObjects, SemaphoreRefusalLeavesCountAndOutputAlone) {
  uint32_t sem = Create(Kind::kSemaphore, 1, 2);
  PPC_STORE_U32(out + 4, 0xEEEE);
  EXPECT_EQ(g.Call(__imp__NtReleaseSemaphore, {sem, 2, out + 4}), 0xC0000047u);
  EXPECT_EQ(PPC_LOAD_U32(out + 4), 0xEEEEu);
  EXPECT_EQ(g.Call(__imp__NtReleaseSemaphore, {sem, 1, out + 4}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(out + 4), 1u);
}

// Runs in a child process, where TG_NO_SEM_LIMIT is set before the first release.
TEST_F(KernelObjects, NoSemLimitChild) {
  if (std::getenv("TG_NO_SEM_LIMIT") == nullptr) GTEST_SKIP() << "run by NoSemLimitLiftsTheMaximum";
  // Count 2 plus a release of 3 makes 5, past the maximum of 2. Five successful polls show that
  // the whole release was added and not cut down to the maximum.
  uint32_t sem = Create(Kind::kSemaphore, 2, 2);
  EXPECT_EQ(g.Call(__imp__NtReleaseSemaphore, {sem, 3, 0}), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do(Kind::kSemaphore, sem, {Op::kPoll, 0, 0}), 0u);
}

// Runs the test above in a fresh copy of this executable, so the variable is in the environment
// from the start and the other tests of this process keep the normal limit.
TEST(KernelObjectsProcess, NoSemLimitLiftsTheMaximum) {
  ProcessOptions options;
  options.env["TG_NO_SEM_LIMIT"] = "1";
  ProcessResult r =
      RunProcess({"/proc/self/exe", "--gtest_filter=KernelObjects.NoSemLimitChild"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The exit code alone proves too little: a skipped test, or a filter that matches nothing, also
  // ends with 0. The summary line shows that one test really ran and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The fixture's thread creates the mutant already owned. A second thread with its own guest
// context then tries to release it and to take it. The join comes before the checks, so the plain
// result variables are read without a race.
TEST_F(KernelObjects, MutantReleaseByAnotherThreadFails) {
  uint32_t mutant = Create(Kind::kMutant, 1, 0);
  uint32_t status = 0, poll = 0, previous = 0;
  uint32_t prevOut = TestGuestAlloc(4);
  std::thread([&] {
    GuestCall other{0x7000'2000};
    status = other.Call(__imp__NtReleaseMutant, {mutant, prevOut});
    previous = PPC_LOAD_U32(prevOut);
    poll = other.Call(__imp__NtWaitForSingleObjectEx, {mutant, 0, 0, zero});
  }).join();
  EXPECT_EQ(status, 0xC0000001u);
  EXPECT_EQ(previous, 1u);  // written whether or not the release succeeds
  EXPECT_EQ(poll, 0x102u);  // still owned by the creator
  // The creator's single ownership is still there to give back, so the refused release did not
  // lower the recursion count either.
  EXPECT_EQ(g.Call(__imp__NtReleaseMutant, {mutant, 0}), 0u);
}

// A creator with nowhere to store the handle must refuse with 0xC000000D (invalid parameter); a
// handle nobody receives could never be closed.
TEST_F(KernelObjects, CreatorsNeedTheirOutPointer) {
  EXPECT_EQ(g.Call(__imp__NtCreateEvent, {0, 0, 0, 0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__NtCreateSemaphore, {0, 0, 0, 0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__NtCreateMutant, {0, 0, 0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__NtCreateTimer, {0, 0, 0}), 0xC000000Du);
}

// Both handles are live, so it is the class test that refuses them. A wrong class gives the same
// 0xC0000008 (invalid handle) as a handle that does not exist.
TEST_F(KernelObjects, ClassTestsRefuseObjectsOfAnotherClass) {
  uint32_t sem = Create(Kind::kSemaphore, 0, 0);
  uint32_t event = Create(Kind::kNotificationEvent, 0, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__NtSetEvent, {sem, out + 8}), 0xC0000008u);
  EXPECT_EQ(g.Call(__imp__NtReleaseSemaphore, {event, 1, 0}), 0xC0000008u);
  EXPECT_EQ(g.Call(__imp__NtReleaseMutant, {event, 0}), 0xC0000008u);
  EXPECT_EQ(g.Call(__imp__NtSetTimerEx, {event, 0, 0, 0, 0, 0, 0, 0}), 0xC0000008u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kobj] NtSetEvent on dead/unknown handle"), std::string::npos) << err;
}

// The second close still returns success to the title and only logs the stale handle. A value that
// was never a handle is treated differently: NtClose then returns 0xC0000008.
TEST_F(KernelObjects, DestroyTwiceReportsTheStaleHandle) {
  uint32_t event = Create(Kind::kNotificationEvent, 0, 0);
  EXPECT_EQ(g.Call(__imp__NtClose, {event}), 0u);
  EXPECT_FALSE(IsLiveKernelHandle(event));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__NtClose, {event}), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  char want[64];
  std::snprintf(want, sizeof want, "[kobj] destroy of unknown/stale handle %08X ignored", event);
  EXPECT_NE(err.find(want), std::string::npos) << err;
}

// Closed objects' storage returns to the arena after the quarantine: a create/close loop
// keeps reusing the same storage, while a handle just closed is not handed out again.
TEST_F(KernelObjects, CreateCloseLoopKeepsTheArenaFlat) {
  // Collects the distinct handle values. Its final size tells how much storage the loop went
  // through, since a reused object comes back with a handle value already in the set.
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> recent;
  for (int i = 0; i < 1'000'000; ++i) {
    uint32_t event = Create(Kind::kNotificationEvent, 0, 0);
    ASSERT_NE(event, 0u) << "arena exhausted after " << i << " cycles";
    seen.insert(event);
    if (i < 16) recent.push_back(event);
    // By the seventeenth creation the first sixteen events have all been closed, each at the end
    // of its own round. None of their values may come back yet, or a title still holding a stale
    // handle would reach a different object.
    if (i == 16)
      for (uint32_t old : recent) EXPECT_NE(event, old) << "storage reused inside the quarantine";
    ASSERT_EQ(g.Call(__imp__NtClose, {event}), 0u);
  }
  // Without reuse the set would hold a million values. The bound is the quarantine length plus a
  // slack of 64.
  EXPECT_LE(seen.size(), kKernelObjectQuarantine + 64);
}

// Duplication returns the same handle value and adds a reference, so the event needs two closes.
// The poll between them still finds it signalled; after the second close the same value is refused
// as invalid.
TEST_F(KernelObjects, DuplicatedHandleSurvivesTheFirstClose) {
  uint32_t event = Create(Kind::kNotificationEvent, 1, 0);
  EXPECT_EQ(g.Call(__imp__NtDuplicateObject, {event, out + 8, 0}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(out + 8), event);
  EXPECT_EQ(g.Call(__imp__NtClose, {event}), 0u);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, zero}), 0u);
  EXPECT_EQ(g.Call(__imp__NtClose, {event}), 0u);
  EXPECT_FALSE(IsLiveKernelHandle(event));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, zero}), 0xC0000008u);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(KernelObjects, HandleValuesThatAreNoHandles) {
  EXPECT_EQ(g.Call(__imp__NtClose, {0xFFFFFFFFu}), 0xC0000008u);  // past the first-call line
  ::testing::internal::CaptureStderr();
  // The first call above was made outside the capture because it may log a line of its own. This
  // one must be silent, whereas the unrecognized value 0x1234 below returns the same status and is
  // reported.
  EXPECT_EQ(g.Call(__imp__NtClose, {0xFFFFFFFFu}), 0xC0000008u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__NtClose, {0x1234}), 0xC0000008u);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[kernel] NtClose on unrecognized handle 0x1234"),
            std::string::npos);
  // Neither argument is usable here, and the status is the one for the missing output pointer, not
  // the one for the bad handle.
  EXPECT_EQ(g.Call(__imp__NtDuplicateObject, {0x1234, 0, 0}), 0xC000000Du);
  // The marker shows that a failed duplication clears the output word, so the title does not go on
  // with an old value.
  PPC_STORE_U32(out + 8, 0xEEEE);
  EXPECT_EQ(g.Call(__imp__NtDuplicateObject, {0xBFFFFF00u, out + 8, 0}), 0xC0000008u);
  EXPECT_EQ(PPC_LOAD_U32(out + 8), 0u);
  // The pseudo handle duplicates to the calling thread's own object.
  EXPECT_EQ(g.Call(__imp__NtDuplicateObject, {0xFFFFFFFEu, out + 8, 0}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(out + 8), KernelHandleOf(GuestThread::Self()));
  // Referencing by handle writes the handle itself as the object pointer. This test has created no
  // object under that value, and the call succeeds all the same.
  EXPECT_EQ(g.Call(__imp__ObReferenceObjectByHandle, {0xA0001230u, 0, out + 8}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(out + 8), 0xA0001230u);
}

int g_destructorCalls = 0;
// Makes destructor calls visible. The counter is a global because it must outlive the objects; the
// test resets it first so that a repeated run starts from zero.
struct CountingObject final : KernelObject {
  ~CountingObject() override { ++g_destructorCalls; }
};

TEST_F(KernelObjects, OverwrittenObjectIsRetiredWithoutItsDestructor) {
  g_destructorCalls = 0;
  auto* intact = CreateKernelObject<CountingObject>();
  auto* overwritten = CreateKernelObject<CountingObject>();
  ASSERT_NE(intact, nullptr);
  ASSERT_NE(overwritten, nullptr);
  uint32_t handle = KernelHandleOf(overwritten);
  // In a class with virtual functions these first 8 bytes hold the vtable pointer on the 64-bit
  // host, so calling the virtual destructor would jump through garbage. The cast to void* keeps
  // the compiler from warning about writing over a non-trivial type.
  std::memset(static_cast<void*>(overwritten), 0x5A, 8);  // the title's stray store
  EXPECT_FALSE(KernelObjectIsIntact(overwritten));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__NtClose, {handle}), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the guest overwrote the object. Destructor NOT called"), std::string::npos)
      << err;
  EXPECT_EQ(g_destructorCalls, 0);
  EXPECT_FALSE(IsLiveKernelHandle(handle));
  EXPECT_EQ(LookupKernelObject(handle), nullptr);
  // The untouched object goes through the same close and does run its destructor, which proves
  // that the zero above was not a counter that never moves.
  EXPECT_EQ(g.Call(__imp__NtClose, {KernelHandleOf(intact)}), 0u);
  EXPECT_EQ(g_destructorCalls, 1);
}

// A dispatcher header is a guest structure with its type at +0 and its signal state at +4. The
// first wait on it creates a host event from those values and leaves a tag at +8 and the event's
// handle at +12, through which later calls find the same object.
TEST_F(KernelObjects, BoundEventHeaders) {
  struct Case {
    uint8_t type;
    int32_t signal;
    uint32_t polls[3];
  } cases[] = {
      {0, 1, {0, 0, 0}},          // notification: signalled until reset
      {1, 1, {0, 0x102, 0x102}},  // synchronization: the first wait clears it
      {0, 0, {0x102, 0x102, 0x102}},
  };
  for (const Case& c : cases) {
    uint32_t header = TestGuestAlloc(16);
    PPC_STORE_U8(header, c.type);
    PPC_STORE_U32(header + 4, uint32_t(c.signal));
    for (uint32_t expect : c.polls)
      EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), expect)
          << "type " << int(c.type);
    EXPECT_EQ(std::memcmp(base + header + 8, "XOBJ", 4), 0);
    uint32_t handle = PPC_LOAD_U32(header + 12);
    EXPECT_NE(LookupKernelObject<Event>(handle), nullptr);
    // The title's later writes to SignalState are not seen; the host object holds the state.
    PPC_STORE_U32(header + 4, 1);
    EXPECT_EQ(g.Call(__imp__KeResetEvent, {header}), 0u);
    EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), 0x102u);
    // The event was reset just before, so the 1 returned here is not its previous state.
    EXPECT_EQ(g.Call(__imp__KeSetEvent, {header, 0, 0}), 1u);
    EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), 0u);
    EXPECT_EQ(PPC_LOAD_U32(header + 12), handle);  // bound once
  }
}

// A semaphore header is 20 bytes long, with type 5, the count at +4 and the maximum at +16. Two
// waits use up the count of 2. On the host object a release of 1 then fits, while 3 more would
// make 4 and is refused, so the maximum was taken from the header too.
TEST_F(KernelObjects, BoundSemaphoreHeader) {
  uint32_t header = TestGuestAlloc(20);
  PPC_STORE_U8(header, 5);
  PPC_STORE_U32(header + 4, 2);
  PPC_STORE_U32(header + 16, 2);
  for (uint32_t expect : {0u, 0u, 0x102u})
    EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), expect);
  auto* sem = LookupKernelObject<Semaphore>(PPC_LOAD_U32(header + 12));
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(sem->maximum, 2u);
  EXPECT_EQ(sem->Release(1, nullptr), 0u);
  EXPECT_EQ(sem->Release(3, nullptr), 0xC0000047u);
}

// A binding holds only while both the tag and the handle are good. Overwriting the tag, or leaving
// the tag and storing a dead handle, makes the next wait create a new event from the header. That
// event starts unsignalled, so the earlier set is gone and the wait times out.
TEST_F(KernelObjects, HeaderRewrittenByTheTitleIsBoundAgain) {
  uint32_t header = TestGuestAlloc(16);
  PPC_STORE_U8(header, 0);
  EXPECT_EQ(g.Call(__imp__KeSetEvent, {header, 0, 0}), 1u);
  uint32_t first = PPC_LOAD_U32(header + 12);
  // Re-initialised (KeInitializeEvent writes the wait-list head), or a tag naming garbage.
  PPC_STORE_U32(header + 8, header + 8);
  EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), 0x102u);
  uint32_t second = PPC_LOAD_U32(header + 12);
  EXPECT_NE(second, first);
  PPC_STORE_U32(header + 12, 0xA0000008u);
  EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), 0x102u);
  EXPECT_NE(LookupKernelObject<Event>(PPC_LOAD_U32(header + 12)), nullptr);
}

TEST_F(KernelObjects, FullArenaLeavesHeadersUntaggedAndReportsNoMemory) {
  uint32_t header = TestGuestAlloc(16);
  PPC_STORE_U8(header, 1);
  PPC_STORE_U32(header + 8, 0x11111111);
  PPC_STORE_U32(header + 12, 0x22222222);
  std::vector<void*> held;
  // Takes blocks of 512 MiB until none fits, then halves the size, down to 16 bytes. Starting
  // large keeps the list short; ending small also fills the gaps in which a kernel object could
  // still be placed.
  for (size_t size = 0x20000000; size >= 16; size /= 2)
    while (void* p = g_heap.AllocPhysical(size, 16)) held.push_back(p);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.Call(__imp__KeSetEvent, {header, 0, 0}), 0xC0000017u);
  EXPECT_EQ(g.Call(__imp__KeWaitForSingleObject, {header, 0, 0, 0, zero}), 0xC0000017u);
  PPC_STORE_U32(out, 0xEEEE);
  EXPECT_EQ(g.Call(__imp__NtCreateEvent, {out, 0, 0, 0}), 0xC0000017u);
  EXPECT_EQ(PPC_LOAD_U32(out), 0u);
  ::testing::internal::GetCapturedStderr();
  // The words that would receive the tag and the handle still hold their markers: a failed binding
  // must not leave a half-written header that later calls would take for a bound one.
  EXPECT_EQ(PPC_LOAD_U32(header + 8), 0x11111111u);
  EXPECT_EQ(PPC_LOAD_U32(header + 12), 0x22222222u);
  // The heap is shared by the whole process, so the memory has to go back before other tests run.
  // The checks above do not end the test on failure, so this loop is reached either way.
  for (void* p : held) g_heap.Free(p);
  // The same header binds once memory is available, so the earlier failure was not remembered.
  EXPECT_EQ(g.Call(__imp__KeSetEvent, {header, 0, 0}), 1u);
  EXPECT_EQ(std::memcmp(base + header + 8, "XOBJ", 4), 0);
}
}  // namespace

// The timed condition-variable waits of this program, counted per thread on their way to the
// C library. The sanitizers intercept these calls themselves, so there the count stays off.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TG_COUNTS_TIMED_WAITS 0
#endif
#endif
#if !defined(TG_COUNTS_TIMED_WAITS) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define TG_COUNTS_TIMED_WAITS 0
#endif
#if !defined(TG_COUNTS_TIMED_WAITS)
#define TG_COUNTS_TIMED_WAITS 1
namespace {
// Kept per thread so that timed waits made by other threads of the process cannot disturb the
// difference measured in the test.
thread_local uint64_t t_timedWaits = 0;
}  // namespace

// Defined in the executable, this symbol is found before the C library's, so the program's calls
// arrive here first. The real function is looked up once with RTLD_NEXT, which searches the
// objects after this one, and then gets the unchanged arguments.
extern "C" int pthread_cond_clockwait(pthread_cond_t* cv, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* until) {
  using Real = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
  ++t_timedWaits;
  return real(cv, mutex, clock, until);
}

// The counterpart for waits against the default clock. Which of the two functions a C++ timed wait
// ends in depends on its clock and on the library, so both are counted.
extern "C" int pthread_cond_timedwait(pthread_cond_t* cv, pthread_mutex_t* mutex,
                                      const struct timespec* until) {
  using Real = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
  ++t_timedWaits;
  return real(cv, mutex, until);
}

namespace {
// A poll looks once and leaves: a sleep on a deadline already past would let every
// wait-any round of the title wait on its objects in turn.
TEST(KernelObjectPolls, AZeroTimeoutWaitNeverSleepsOnTheObject) {
  Event event(false, false);
  Semaphore semaphore(0, 4);
  // The objects are built directly on the host, without handles or guest memory. The mutant is
  // marked as owned by hand, since a free one would be acquired by the first poll and never time
  // out.
  Mutant mutant;
  mutant.owner = 0xFFFF0001u;  // another thread's
  mutant.recursion = 1;
  const uint64_t before = t_timedWaits;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(event.Wait(0), kStatusTimeout);
    EXPECT_EQ(semaphore.Wait(0), kStatusTimeout);
    EXPECT_EQ(mutant.Wait(0), kStatusTimeout);
  }
  EXPECT_EQ(t_timedWaits - before, 0u) << "a zero-timeout wait slept on the condition variable";
  // The count sees a real timed wait, so the zero above is not for want of looking.
  EXPECT_EQ(event.Wait(1), kStatusTimeout);
  EXPECT_GT(t_timedWaits - before, 0u);
  // After the set a zero timeout succeeds, so a poll does look at the object's state and does not
  // simply report a timeout.
  event.Set();
  EXPECT_EQ(event.Wait(0), kStatusSuccess);
}
}  // namespace
#endif
