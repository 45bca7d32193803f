// Many callers on the facade while the worker runs against the service: requests, polls,
// forgets, unlocks and identity copies from eight threads; every ticket is issued once and
// every kept ticket answers exactly once.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;

// Eight threads call one running client at once, each doing twelve rounds of three ticketed
// requests plus an unlock and an identity copy. Two tickets of a round are polled to their answer
// and one is forgotten, 288 tickets in all. Each thread appends only to its own list, which is
// read after the join, so atomics are needed just for the two failure counters.
class QnetClientConcurrency : public ClientHarness {};

TEST_F(QnetClientConcurrency, EightCallersNoLostOrDoubledTicket) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  Client c;
  // The value lies far beyond any millisecond clock, so no gateway attempt comes due. It is set
  // before Start.
  c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
  ASSERT_TRUE(c.Start(MakeOptions()));
  ASSERT_TRUE(WaitUntil([&] { return c.online(); }));

  constexpr int kThreads = 8, kRounds = 12;
  std::vector<std::vector<uint64_t>> issued(kThreads);
  std::atomic<int> lost{0}, doubled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::vector<uint64_t> kept;
        for (int k = 0; k < 3; ++k) {
          // The first id is unique to its thread and round, as 3 << 8 | 5 gives 0x305; the other
          // two are the same in all threads.
          const uint64_t ticket = (k == 0)   ? c.GetSessionDetails(uint64_t(t) << 8 | i)
                                  : (k == 1) ? c.LeaveSession(0x7000 + i)
                                             : c.GetSessionDetails(0x8000 + i);
          issued[t].push_back(ticket);
          if (k == 2)
            c.Forget(ticket);
          else
            kept.push_back(ticket);
        }
        c.Unlock({uint16_t(t * 100 + i)});
        (void)c.identity();
        for (uint64_t ticket : kept) {
          Client::SessionResult out;
          int code = 1;
          if (!FakeService::WaitUntil([&] { return (code = c.Poll(ticket, out)) != 1; }, 20000))
            ++lost;
          if (code == 0) ++lost;
          // Poll hands a result over once, so the second call must report 0, an unknown ticket.
          if (c.Poll(ticket, out) != 0) ++doubled;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  c.Stop();
  std::set<uint64_t> all;
  size_t n = 0;
  for (const auto& list : issued) {
    all.insert(list.begin(), list.end());
    n += list.size();
  }
  EXPECT_EQ(all.size(), n) << "a ticket issued twice";
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(doubled.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(c.IsUnlocked(uint16_t(t * 100 + i)));
}

}  // namespace
