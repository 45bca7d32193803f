// Several host threads, each with its own guest context, synchronising through the
// kernel imports: no lost wake-up, no lost count, no lost increment.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/critical_sections_internal.h"
#include "runtime/kernel/objects/waits.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"

namespace {
using Clock = std::chrono::steady_clock;

uint32_t NewHandle(GuestCall& g, PPCFunc* creator, std::initializer_list<uint32_t> rest) {
  uint8_t* base = g.base;
  uint32_t out = TestGuestAlloc(4);
  std::vector<uint32_t> args{out};
  args.insert(args.end(), rest.begin(), rest.end());
  unsigned reg = 3;
  for (uint32_t a : args) g.ctx.gpr(reg++).u64 = a;
  creator(g.ctx, base);
  EXPECT_EQ(g.ctx.r3.u32, 0u);
  return PPC_LOAD_U32(out);
}

// Producers release a semaphore and set an event; consumers take them through wait-any
// (both with and without wake records). Every release is taken exactly once, and the
// run ends well inside its bound.
TEST(KernelSyncConcurrency, WaitAnyConsumersTakeEveryRelease) {
  for (bool wakeRecords : {false, true}) {
    GuestCall main{0x7300'0000};
    uint32_t sem = NewHandle(main, __imp__NtCreateSemaphore, {0, 0, 0});
    uint32_t stop = NewHandle(main, __imp__NtCreateEvent, {0, 0, 0});  // notification
    Semaphore* s = LookupKernelObject<Semaphore>(sem);
    Event* e = LookupKernelObject<Event>(stop);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(e, nullptr);
    constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 2000;
    std::atomic<int> taken{0};
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        GuestCall g{0x7300'1000u + 0x1000u * uint32_t(c)};
        WaitAnyEntry entries[2] = {{e, nullptr, 0, stop}, {s, nullptr, 1, sem}};
        std::atomic<int> reports{0};
        while (Clock::now() < deadline) {
          uint32_t r = WaitAnyPoll(entries, 1000, false, wakeRecords, reports);
          if (r == 1) taken.fetch_add(1);
          if (r == 0) break;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        GuestCall g{0x7300'8000u + 0x1000u * uint32_t(p)};
        for (int i = 0; i < kPerProducer; ++i) {
          g.ctx.r3.u64 = sem;
          g.ctx.r4.u64 = 1;
          g.ctx.r5.u64 = 0;
          __imp__NtReleaseSemaphore(g.ctx, g.base);
          EXPECT_EQ(g.ctx.r3.u32, 0u);
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    // Wait until every release is taken, then stop the consumers.
    while (taken.load() < kProducers * kPerProducer && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e->Set();
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), kProducers * kPerProducer) << "wake records " << wakeRecords;
    EXPECT_EQ(s->Wait(0), 0x102u) << "a release was taken twice or not at all";
    // Closing runs the destructors, which free the registration lists' host storage.
    EXPECT_EQ(main.Call(__imp__NtClose, {sem}), 0u);
    EXPECT_EQ(main.Call(__imp__NtClose, {stop}), 0u);
  }
}

// Two threads hand a turn back and forth through synchronization events: every set must
// wake the other side, or the exchange stalls.
TEST(KernelSyncConcurrency, PingPongThroughEventsLosesNoWakeUp) {
  GuestCall main{0x7400'0000};
  uint32_t ping = NewHandle(main, __imp__NtCreateEvent, {0, 1, 0});
  uint32_t pong = NewHandle(main, __imp__NtCreateEvent, {0, 1, 0});
  constexpr int kRounds = 3000;
  auto player = [&](uint32_t r13, uint32_t mine, uint32_t theirs, bool serveFirst, bool any) {
    GuestCall g{r13};
    uint32_t handles = TestGuestAlloc(4);
    uint32_t timeout = TestGuestAlloc(8);
    uint8_t* base = g.base;
    PPC_STORE_U32(handles, mine);
    PPC_STORE_U64(timeout, uint64_t(int64_t(-50'000'000)));  // 5 s: a stall fails the test
    for (int i = 0; i < kRounds; ++i) {
      if (serveFirst || i > 0) {
        g.ctx.r3.u64 = theirs;
        g.ctx.r4.u64 = 0;
        __imp__NtSetEvent(g.ctx, base);
      }
      if (any) {
        g.ctx.r3.u64 = 1;
        g.ctx.r4.u64 = handles;
        g.ctx.r5.u64 = 1;
        g.ctx.r7.u64 = 0;
        g.ctx.r8.u64 = timeout;
        __imp__NtWaitForMultipleObjectsEx(g.ctx, base);
      } else {
        g.ctx.r3.u64 = mine;
        g.ctx.r5.u64 = 0;
        g.ctx.r6.u64 = timeout;
        __imp__NtWaitForSingleObjectEx(g.ctx, base);
      }
      ASSERT_EQ(g.ctx.r3.u32, 0u) << "round " << i;
    }
    if (!serveFirst) {
      g.ctx.r3.u64 = theirs;
      g.ctx.r4.u64 = 0;
      __imp__NtSetEvent(g.ctx, base);
    }
  };
  std::thread a(player, 0x7400'1000u, ping, pong, true, true);
  std::thread b(player, 0x7400'2000u, pong, ping, false, false);
  a.join();
  b.join();
}

// Threads with their own contexts each add `increments` to one guest word with a plain
// read-modify-write between `lock` and `unlock` (imports called with r3 = the lock);
// only the lock keeps the sum exact.
void CountUnderLock(uint32_t r13Base, int threadCount, int increments, uint32_t lock,
                    std::initializer_list<PPCFunc*> enter, std::initializer_list<PPCFunc*> leave) {
  uint8_t* base = EnsureTestGuestMemory();
  uint32_t counter = TestGuestAlloc(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      GuestCall g{r13Base + 0x1000u * uint32_t(t + 1)};
      for (int i = 0; i < increments; ++i) {
        for (PPCFunc* fn : enter) g.Call(fn, {lock});
        uint32_t v = PPC_LOAD_U32(counter);
        PPC_STORE_U32(counter, v + 1);
        for (PPCFunc* fn : leave) g.Call(fn, {lock});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(PPC_LOAD_U32(counter), uint32_t(threadCount * increments));
}

TEST(KernelSyncConcurrency, CriticalSectionKeepsEveryIncrement) {
  GuestCall main{0x7500'0000};
  uint32_t cs = TestGuestAlloc(28);
  main.Call(__imp__RtlInitializeCriticalSection, {cs});
  // Nested: each round enters twice and leaves twice.
  CountUnderLock(0x7500'0000, 8, 100'000, cs,
                 {__imp__RtlEnterCriticalSection, __imp__RtlEnterCriticalSection},
                 {__imp__RtlLeaveCriticalSection, __imp__RtlLeaveCriticalSection});
  uint8_t* base = main.base;
  EXPECT_EQ(__atomic_load_n(reinterpret_cast<uint32_t*>(base + cs + 24), __ATOMIC_ACQUIRE), 0u);
}

// Waiters of one section take turns spinning while the others sleep, and a bucket is shared
// with another section's waiters: many threads on two sections of one bucket all finish,
// every increment is kept, and no spinner is left behind.
TEST(KernelSyncConcurrency, CriticalSectionSpinnerHandOverLosesNoWaiter) {
  GuestCall main{0x7510'0000};
  uint8_t* base = EnsureTestGuestMemory();
  uint32_t block = TestGuestAlloc(2 * 28 + kCsParkBuckets * 16);
  const uint32_t sections[2] = {block, block + kCsParkBuckets * 16};
  ASSERT_EQ(CsParkBucket(sections[0]), CsParkBucket(sections[1]));
  for (uint32_t cs : sections) main.Call(__imp__RtlInitializeCriticalSection, {cs});
  uint32_t counters = TestGuestAlloc(8);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20'000;
  std::mutex doneMutex;
  std::condition_variable doneCv;
  int done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      GuestCall g{0x7510'0000 + 0x1000u * uint32_t(t + 1)};
      // Six of the eight threads share the first section, so most of its waiters sleep.
      const int which = t < 6 ? 0 : 1;
      const uint32_t counter = counters + 4 * uint32_t(which);
      for (int i = 0; i < kRounds; ++i) {
        g.Call(__imp__RtlEnterCriticalSection, {sections[which]});
        uint32_t v = PPC_LOAD_U32(counter);
        PPC_STORE_U32(counter, v + 1);
        g.Call(__imp__RtlLeaveCriticalSection, {sections[which]});
      }
      std::lock_guard lock(doneMutex);
      ++done;
      doneCv.notify_all();
    });
  }
  {
    std::unique_lock lock(doneMutex);
    EXPECT_TRUE(doneCv.wait_for(lock, std::chrono::seconds(120), [&] { return done == kThreads; }))
        << done << " of " << kThreads << " threads finished within 120 s";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(PPC_LOAD_U32(counters), uint32_t(6 * kRounds));
  EXPECT_EQ(PPC_LOAD_U32(counters + 4), uint32_t(2 * kRounds));
  EXPECT_EQ(CsSpinningSection(sections[0]), 0u) << "a spinner stayed registered";
}

TEST(KernelSyncConcurrency, SpinLockKeepsEveryIncrement) {
  CountUnderLock(0x7600'0000, 4, 20'000, TestGuestAlloc(4), {__imp__KfAcquireSpinLock},
                 {__imp__KfReleaseSpinLock});
}
}  // namespace
