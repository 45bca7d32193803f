// Eight caller threads enqueue, poll, forget and sign out against a running worker: every
// ticket is distinct, every kept ticket ends with a result or a refusal, none stays in flight.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;

class WorkerConcurrency : public ClientHarness {};

TEST_F(WorkerConcurrency, CallersAgainstARunningWorker) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  Client c;
  ASSERT_TRUE(c.Start(MakeOptions()));
  std::mutex mu;
  std::set<uint64_t> all;
  std::atomic<int> bad_codes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint64_t> mine;
      for (int n = 0; n < 40; ++n) {
        Client::Impl::SessionOp op;
        op.method = "GET";
        op.path = "/v1/thing";
        op.kind = n % 3 == 0 ? qnet::kSocialAck : n % 3 == 1 ? qnet::kSessionOne : qnet::kTitleRead;
        const uint64_t t = c.impl().EnqueueSessionOp(std::move(op));
        mine.push_back(t);
        if (n % 5 == 0) c.Forget(mine[mine.size() / 2]);
        Client::SessionResult sr;
        Client::SocialResult so;
        c.Poll(t, sr);
        c.Poll(t, so);
        if (sr.error.size() && sr.error != "signed_out" && sr.error != "too_many_pending")
          ++bad_codes;
        if (i == 3 && n == 35) c.SignOut();
        (void)c.status();
        (void)c.online();
      }
      std::lock_guard<std::mutex> g(mu);
      for (uint64_t t : mine) EXPECT_TRUE(all.insert(t).second) << t;
    });
  }
  for (auto& t : threads) t.join();
  // Once the account is gone, whatever remains queued fails at the next sign-out pass or is
  // worked off; the worker ends idle.
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(c.impl().mu);
        return c.impl().ops.empty() && c.impl().inflight_ticket == 0;
      },
      20000));
  c.Stop();
  EXPECT_EQ(all.size(), 8u * 40u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 320u);
  EXPECT_EQ(bad_codes.load(), 0);
  EXPECT_EQ(c.impl().discard_ticket, 0u);
  EXPECT_EQ(c.status(), "signed out");
}
}  // namespace
