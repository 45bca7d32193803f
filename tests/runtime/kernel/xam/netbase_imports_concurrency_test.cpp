// The random source under eight threads: no data race, and every call a run of its own.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/xam_internal.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"

TEST(NetBaseConcurrency, EightThreadsDrawDisjointRuns) {
  constexpr int kThreads = 8, kCalls = 10000;
  EnsureTestGuestMemory();  // before the threads: its first call sets guest memory up
  NetRandom_SetStateForTest(99);
  std::vector<std::vector<uint32_t>> words(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &words] {
      GuestCall g(0x5000 + uint32_t(t));
      const uint32_t buffer = TestGuestAlloc(8);
      for (int i = 0; i < kCalls; ++i) {
        g.Arg(1, 0);
        g.Arg(2, buffer);
        g.Arg(3, 8);
        g.Call(__imp__NetDll_XNetRandom);
        words[t].push_back(g.U32(buffer));
        words[t].push_back(g.U32(buffer + 4));
      }
    });
  for (auto& th : threads) th.join();
  // Disjoint runs: the 80,000 eight-byte draws are the first 640,000 steps cut in pieces,
  // so no draw repeats another (a repeat of all 8 bytes within one period is impossible).
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& w : words)
    for (size_t i = 0; i < w.size(); i += 2) seen.insert({w[i], w[i + 1]});
  EXPECT_EQ(seen.size(), size_t(kThreads) * kCalls);
}
