// The ring-space wait with real threads: a waiter parked on the fence word, a command
// processor's store and wake, time-outs without a wake, two waiters, wakes for other
// words, a store that lands before the re-read, the layout checks, nested waits and the
// switches (each in a fresh program).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "runtime/cpu/threads.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"
#include "tests/support/thread_state.h"

namespace {
using namespace std::chrono_literals;
constexpr uint32_t kWrite = 0x8000;
constexpr uint32_t kTarget = 0x2000;
constexpr uint32_t kBehind = 0x1000;  // not past the target (and not a byte palindrome)
constexpr uint32_t kPast = 0x3000;

std::array<uint64_t, 12> Counters() {
  const FenceWaitStats s = FenceWait_Stats();
  std::array<uint64_t, 12> a;
  std::memcpy(a.data(), &s, sizeof s);
  return a;
}
enum Counter {
  kBody,
  kReadyAtEntry,
  kSpinResolved,
  kParks,
  kWoken,
  kTimeouts,
  kMissed,
  kRetries,
  kContended,
  kPassthrough,
  kWakeCalls,
  kStoreChecks
};
struct Since {
  std::array<uint64_t, 12> start = Counters();
  uint64_t operator[](Counter c) const { return Counters()[c] - start[c]; }
};

uint8_t* Base() { return EnsureTestGuestMemory(); }

// A device object in guest memory with its fence word and write pointer.
struct Device {
  uint32_t block = TestGuestAlloc(0x4000);
  uint32_t fence = block + 0x3000;
  explicit Device(uint32_t read, uint32_t write = kWrite) {
    uint8_t* base = Base();
    PPC_STORE_U32(block + standin_hooks::kDeviceFenceWordAt, fence);
    PPC_STORE_U32(block + standin_hooks::kDeviceWriteAt, write);
    Store(read);
  }
  // As the command processor stores it: big-endian, then the wake when someone is parked.
  void Store(uint32_t read) const {
    __atomic_store_n(reinterpret_cast<uint32_t*>(Base() + fence), __builtin_bswap32(read),
                     __ATOMIC_RELEASE);
  }
  void StoreAndWake(uint32_t read) const {
    Store(read);
    if (fencewait::g_parked.load(std::memory_order_relaxed) != 0) fencewait::Wake(Base(), fence);
  }
};

std::atomic<uint32_t> g_nextR13{0x7100};

// Runs the ring-space wait on the calling thread.
void RingWait(GuestCall& g, uint32_t device, uint32_t target) {
  g.ctx.r3.u64 = device;
  g.ctx.r4.u64 = target;
  g.ctx.lr = 0x82500000;
  sub_825B5FB8(g.ctx, g.base);
}

// The title's Draw Thread: one ring-space wait on a thread of its own.
struct Waiter {
  const Device& device;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread;
  Waiter(const Device& d, uint32_t target) : device(d) {
    thread = std::thread([this, block = d.block, target] {
      GuestCall g(g_nextR13.fetch_add(0x10));
      tid = pid_t(syscall(SYS_gettid));
      RingWait(g, block, target);
      done = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  // Joins once the wait has ended, given 30 s. A wait still running then can be neither
  // ended nor joined, so the program ends with the reason instead of hanging.
  void Join() {
    if (!thread.joinable()) return;
    for (auto until = std::chrono::steady_clock::now() + 30s; !done;
         std::this_thread::sleep_for(1ms)) {
      if (std::chrono::steady_clock::now() >= until) {
        std::fprintf(stderr,
                     "[test] the ring-space wait did not end within 30 s of its fence word "
                     "passing the target: parking or its wake broke\n");
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    thread.join();
  }
  // A test that stopped early still ends the wait: the fence word passes the target.
  ~Waiter() {
    if (!done) device.StoreAndWake(kPast);
    Join();
  }
};

// Whether the waiter came to sleep in the kernel while a park is claimed (within 2 s).
bool ParkedAsleep(const Waiter& w) {
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50us))
    if (fencewait::g_parked.load() != 0 && ThreadState(w.tid) == 'S') return true;
  return false;
}

TEST(FenceWait, AStoreAndItsWakeEndTheParkedWait) {
  ASSERT_TRUE(FenceWait_Enabled());
  Since since;
  // A store may land while the waiter is between two sleeps; a few rounds see a woken park.
  for (int round = 0; round < 8 && since[kWoken] == 0; ++round) {
    Device d(kBehind);
    Waiter w(d, kTarget);
    ASSERT_TRUE(ParkedAsleep(w));
    EXPECT_FALSE(w.done);
    d.StoreAndWake(kPast);
    w.Join();
    EXPECT_TRUE(w.done);
  }
  EXPECT_GE(since[kWoken], 1u);
  EXPECT_GE(since[kWakeCalls], 1u);
  EXPECT_GE(since[kParks], since[kWoken]);
  EXPECT_EQ(since[kPassthrough], 0u);
}

// The futex compares raw memory: expecting the swapped read pointer would fail every sleep
// at once (a retry each time) and never time out.
TEST(FenceWait, WithoutAWakeTheWaitMovesOnThroughTimeouts) {
  Since since;
  Device d(kBehind);
  Waiter w(d, kTarget);
  std::this_thread::sleep_for(20ms);
  d.Store(kPast);
  w.Join();
  EXPECT_TRUE(w.done);
  EXPECT_GE(since[kTimeouts], 3u);
  EXPECT_LE(since[kRetries], 1u);
  EXPECT_EQ(since[kWakeCalls], 0u);
  EXPECT_GE(since[kBody], since[kTimeouts]);
}

TEST(FenceWait, ReadyAtEntryNeitherSpinsNorParks) {
  GuestCall g(g_nextR13.fetch_add(0x10));
  Device d(kPast);
  const uint64_t fenceWaits = GuestThread::MyWaitStats()->calls[3].load();
  Since since;
  RingWait(g, d.block, kTarget);
  EXPECT_EQ(since[kBody], 1u);
  EXPECT_EQ(since[kReadyAtEntry], 1u);
  EXPECT_EQ(since[kSpinResolved] + since[kParks] + since[kContended], 0u);
  EXPECT_EQ(GuestThread::MyWaitStats()->calls[3].load(), fenceWaits + 1) << "a fence wait";
  // The read pointer wraps: ready is decided in unsigned 32-bit arithmetic.
  Device wrapped(0x00000010, 0x00000100);
  RingWait(g, wrapped.block, 0xFFFFFF00u);
  EXPECT_EQ(since[kReadyAtEntry], 2u);
}

TEST(FenceWait, TwoWaitersOneParksTheOtherCountsContended) {
  Since since;
  Device a(kBehind), b(kBehind);
  Waiter first(a, kTarget);
  ASSERT_TRUE(ParkedAsleep(first));
  Waiter second(b, kTarget);
  for (auto until = std::chrono::steady_clock::now() + 2s;
       since[kContended] == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100us);
  EXPECT_GE(since[kContended], 1u);
  a.StoreAndWake(kPast);
  b.StoreAndWake(kPast);
  first.Join();
  second.Join();
  EXPECT_TRUE(first.done && second.done);
}

TEST(FenceWait, AWakeForAnotherWordOnlyCountsAStoreCheck) {
  Device d(kBehind);
  Waiter w(d, kTarget);
  ASSERT_TRUE(ParkedAsleep(w));
  Since since;
  for (uint32_t other : {d.fence + 4, d.fence - 4, d.block, 0u}) fencewait::Wake(Base(), other);
  EXPECT_EQ(since[kStoreChecks], 4u);
  EXPECT_EQ(since[kWakeCalls], 0u);
  // The slot matches the stored address with its two low bits cleared.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       since[kWakeCalls] == 0 && std::chrono::steady_clock::now() < until;) {
    fencewait::Wake(Base(), d.fence + 3);
    std::this_thread::sleep_for(50us);
  }
  EXPECT_GE(since[kWakeCalls], 1u);
  d.StoreAndWake(kPast);
  w.Join();
}

// Hooks that run on the waiting thread between publishing the slot and the re-read.
const Device* g_hookDevice = nullptr;
const Device* g_hookOther = nullptr;
int g_hookCalls = 0;

TEST(FenceWait, AStoreBeforeTheRereadNeverSleeps) {
  GuestCall g(g_nextR13.fetch_add(0x10));
  Device d(kBehind);
  g_hookDevice = &d;
  g_hookCalls = 0;
  FenceWait_SetBeforeRereadForTest([] {
    ++g_hookCalls;
    g_hookDevice->Store(kPast);
  });
  Since since;
  RingWait(g, d.block, kTarget);
  FenceWait_SetBeforeRereadForTest(nullptr);
  EXPECT_EQ(g_hookCalls, 1);
  EXPECT_EQ(since[kBody], 1u);
  EXPECT_EQ(since[kParks], 0u);
  EXPECT_EQ(since[kSpinResolved], 0u);
  EXPECT_EQ(fencewait::g_parked.load(), 0u) << "the park is released";
}

// An inner wait on another device inside the outer one's loop body: the outer wait's
// device and target come back, so its later passes are still body calls.
TEST(FenceWait, ANestedWaitRestoresTheOuterWait) {
  GuestCall g(g_nextR13.fetch_add(0x10));
  Device outer(kBehind), inner(kPast);
  g_hookOther = &inner;
  g_hookCalls = 0;
  FenceWait_SetBeforeRereadForTest([] {
    if (g_hookCalls++ > 0) return;
    PPCContext ctx = *g_ppcContext;
    ctx.r1.u64 = g_ppcContext->r1.u64 - 0x400;
    ctx.r3.u64 = g_hookOther->block;
    ctx.r4.u64 = kTarget;
    sub_825B5FB8(ctx, Base());
  });
  Since since;
  std::thread cp([&] {
    std::this_thread::sleep_for(20ms);
    outer.Store(kPast);
  });
  RingWait(g, outer.block, kTarget);
  cp.join();
  FenceWait_SetBeforeRereadForTest(nullptr);
  EXPECT_GE(g_hookCalls, 2) << "the outer wait parked again after the inner one";
  EXPECT_EQ(since[kReadyAtEntry], 1u) << "the inner wait";
  EXPECT_EQ(since[kPassthrough], 0u);
  EXPECT_GE(since[kBody], 3u);
}

// What does not look like the title's device passes through to its own loop.
TEST(FenceWait, UnexpectedLayoutsPassThrough) {
  GuestCall g(g_nextR13.fetch_add(0x10));
  uint8_t* base = g.base;
  // Outside any wait.
  {
    Device d(kPast);
    const uint32_t slot = TestGuestAlloc(16);
    PPC_STORE_U32(slot, d.block);
    PPC_STORE_U32(slot + 4, kTarget);
    Since since;
    g.ctx.r3.u64 = slot;
    sub_825B7668(g.ctx, base);
    EXPECT_EQ(since[kPassthrough], 1u);
    EXPECT_EQ(since[kBody], 0u);
    EXPECT_EQ(g.ctx.r3.u32, 1u) << "the title's own pass ran";
  }
  // A fence word address of 0, and one that is not 4-aligned (its read pointer past).
  for (uint32_t shift : {0u, 2u}) {
    Device d(kBehind);
    const uint32_t fence = shift == 0 ? 0 : d.fence + shift;
    PPC_STORE_U32(d.block + standin_hooks::kDeviceFenceWordAt, fence);
    if (fence != 0) PPC_STORE_U32(fence, kPast);
    Since since;
    RingWait(g, d.block, kTarget);
    EXPECT_EQ(since[kPassthrough], 1u) << shift;
    EXPECT_EQ(since[kBody], 0u) << shift;
  }
  // Inside a wait, a word that holds another device.
  Device outer(kBehind), other(kPast);
  g_hookDevice = &outer;
  g_hookOther = &other;
  g_hookCalls = 0;
  FenceWait_SetBeforeRereadForTest([] {
    if (g_hookCalls++ > 0) return;
    uint8_t* base = Base();
    const uint32_t slot = g_ppcContext->r1.u32 - 0x800;
    PPC_STORE_U32(slot, g_hookOther->block);
    PPC_STORE_U32(slot + 4, kTarget);
    PPCContext ctx = *g_ppcContext;
    ctx.r3.u64 = slot;
    sub_825B7668(ctx, base);
    g_hookDevice->Store(kPast);
  });
  Since since;
  RingWait(g, outer.block, kTarget);
  FenceWait_SetBeforeRereadForTest(nullptr);
  EXPECT_EQ(since[kPassthrough], 1u);
  EXPECT_EQ(since[kBody], 1u);
}

// Cases run in a fresh program, each under its own environment (TG_TEST_HOOK_CASE names it).
const std::map<std::string, std::function<void()>>& Cases() {
  static const std::map<std::string, std::function<void()>> cases = {
      {"off",
       [] {
         std::string err = CaptureStderr([] { EXPECT_FALSE(FenceWait_Enabled()); });
         EXPECT_EQ(err,
                   "[fencewait] the Draw Thread's fence wait SPINS (TG_FENCE_PARK=0 — the "
                   "pre-part-107 behaviour)\n");
         Device d(kBehind);
         Waiter w(d, kTarget);
         std::this_thread::sleep_for(5ms);
         d.StoreAndWake(kPast);
         w.Join();
         EXPECT_TRUE(w.done);
         for (uint64_t c : Counters()) EXPECT_EQ(c, 0u);
       }},
      {"spin-0",
       [] {
         Device d(kBehind);
         Waiter w(d, kTarget);
         std::this_thread::sleep_for(5ms);
         d.StoreAndWake(kPast);
         w.Join();
         EXPECT_GE(Counters()[kParks], 1u);
       }},
      {"spin-long",
       [] {
         Device d(kBehind);
         Waiter w(d, kTarget);
         std::this_thread::sleep_for(5ms);
         d.StoreAndWake(kPast);
         w.Join();
         EXPECT_EQ(Counters()[kParks], 0u);
         EXPECT_EQ(Counters()[kSpinResolved], 1u);
       }},
      {"trace",
       [] {
         Device d(kBehind);
         pid_t tid = 0;
         const std::string err = CaptureStderr([&] {
           ASSERT_TRUE(FenceWait_Enabled());
           Waiter w(d, kTarget);
           tid = w.tid;
           ASSERT_TRUE(ParkedAsleep(w));
           d.StoreAndWake(kPast);
           w.Join();
         });
         EXPECT_TRUE(err.starts_with(
             "[fencewait] the Draw Thread's fence wait PARKS: 50 us of paused spin, then a "
             "futex on the fence word woken by the executor's store (TG_FENCE_PARK=0 restores "
             "the spin)\n"))
             << err;
         char body[200];
         std::snprintf(body, sizeof body,
                       "[fencewait] wait tid=%d body: dev=%08X word=%08X W=%08X target=%08X "
                       "R=%08X ready=0\n",
                       int(tid), d.block, d.fence, kWrite, kTarget, kBehind);
         EXPECT_TRUE(Has(err, body)) << err;
         // One budget of two lines for the body passes and the wakes together.
         const std::regex unit(R"(( body: )|(-> WAKE\n))");
         EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), unit),
                                 std::sregex_iterator()),
                   2)
             << err;
       }},
      {"trace-lines",
       [] {
         ASSERT_TRUE(CaptureStderr([] { FenceWait_Enabled(); }) != "");
         std::string err;
         // A store may land between two sleeps, or race a sleep that is timing out (the
         // executor still sees the sleeper and wakes it); a few rounds see a sleeper woken.
         const char* woken = " park -> woken; now W=00008000 R=00003000 ready=1\n";
         for (int round = 0; round < 8 && !Has(err, woken); ++round) {
           Device d(kBehind);
           pid_t tid = 0;
           err = CaptureStderr([&] {
             Waiter w(d, kTarget);
             tid = w.tid;
             ASSERT_TRUE(ParkedAsleep(w));
             d.StoreAndWake(kPast);
             w.Join();
           });
           EXPECT_TRUE(Has(err, "[fencewait] wait tid=" + std::to_string(tid) + " park -> "))
               << err;
           char wake[160];
           std::snprintf(wake, sizeof wake,
                         "[fencewait] executor tid=%d stored the fence word %08X (now %08X) -> "
                         "WAKE\n",
                         int(syscall(SYS_gettid)), d.fence, kPast);
           if (Has(err, " park -> woken;")) {
             EXPECT_TRUE(Has(err, wake)) << err;
             EXPECT_TRUE(Has(err, woken)) << err;
           }
         }
         EXPECT_TRUE(Has(err, woken)) << err;
       }},
      {"report",
       [] {
         std::vector<uint32_t> tids;
         CaptureStderr([] {
           Base();
           FenceWait_Enabled();
         });
         const std::string err = CaptureStderr([&] {
           for (int i = 0; i < 9; ++i) {
             std::thread([&, i] {
               GuestCall g(g_nextR13.fetch_add(0x10));
               const uint32_t tid = GuestThread::GetCurrentThreadId();
               tids.push_back(tid);
               if (i < 2) {
                 RegisterHostThread(tid, pthread_self());
                 GuestThread::BindHostName(tid, i == 0 ? "Draw Thread" : "Main Thread");
               }
               Device d(kPast);
               RingWait(g, d.block, kTarget);
               RingWait(g, d.block, kTarget);
             }).join();
           }
         });
         std::string want;
         for (int i = 0; i < 8; ++i) {
           char line[120];
           std::snprintf(line, sizeof line,
                         "[fencewait] guest tid %08X reached the D3D ring-space wait%s\n", tids[i],
                         i == 0   ? " (the Draw Thread)"
                         : i == 1 ? " (the Main Thread)"
                                  : "");
           want += line;
         }
         EXPECT_EQ(err, want);
       }},
  };
  return cases;
}

TEST(FenceWaitChild, Case) {
  const char* name = std::getenv("TG_TEST_HOOK_CASE");
  if (name == nullptr) GTEST_SKIP() << "run by FenceWaitEnvironment";
  Cases().at(name)();
}

TEST(FenceWaitEnvironment, EachCaseUnderItsOwnSwitches) {
  const HookEnvCases env = {
      {"off", {{"TG_FENCE_PARK", "0x"}}},
      {"spin-0", {{"TG_FENCE_PARK_SPIN_US", "0"}}},
      {"spin-long", {{"TG_FENCE_PARK_SPIN_US", "10000000"}}},
      {"trace", {{"TG_FENCE_PARK_TRACE", "2"}}},
      {"trace-lines", {{"TG_FENCE_PARK_TRACE", "1000"}}},
      {"report", {}},
  };
  ASSERT_EQ(env.size(), Cases().size());
  ExpectEachCaseInAChild("FenceWaitChild.Case", env,
                         {"TG_FENCE_PARK", "TG_FENCE_PARK_SPIN_US", "TG_FENCE_PARK_TRACE"});
}
}  // namespace
