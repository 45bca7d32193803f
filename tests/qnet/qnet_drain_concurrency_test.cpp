// Eight caller threads queue writes while the worker drains them against a service that
// answers slowly: every write reaches the service exactly once and the queue ends empty.
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;

// Eight threads put 25 unlock writes each straight into the client's queue while the service
// delays its answers, so new writes arrive during a drain. Flush then waits for the queue to
// empty, and the service's own record of writes is compared with the 200 that were queued.
class QnetWorkerDrain : public ClientHarness {};

TEST_F(QnetWorkerDrain, WritesQueuedDuringAPassGoExactlyOnce) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  api.SetWriteDelay(15);
  Client c;
  ASSERT_TRUE(c.Start(MakeOptions()));
  ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int k = 0; k < kEach; ++k) {
        qnet::json::Value w = qnet::json::Value::Object();
        w.Set("kind", qnet::json::Value::String("unlock"));
        w.Set("title", qnet::json::Value::String(kTitleHex));
        qnet::json::Value ids = qnet::json::Value::Array();
        // Ids never collide because k stays below 100: thread 7 ends at 724. Each write carries
        // one id, so its id text identifies it.
        ids.Push(qnet::json::Value::Int(t * 100 + k));
        w.Set("ids", std::move(ids));
        EXPECT_NE(c.impl().QueueWrite(std::move(w)), 0u);
        // Five short pauses per thread spread the writes over several passes.
        if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(7));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(c.Flush(60000));
  c.Stop();
  std::map<std::string, int> seen_ids;
  for (const ApiWrite& w : api.Writes()) {
    EXPECT_EQ(w.xuid, qnet::HexU64(kXuidA));
    ++seen_ids[w.ids];
  }
  // The size reveals a missing write, the counts below a repeated one.
  EXPECT_EQ(seen_ids.size(), size_t(kThreads * kEach));
  for (const auto& [id, n] : seen_ids) EXPECT_EQ(n, 1) << id;
  std::lock_guard<std::mutex> g(c.impl().store_mu);
  EXPECT_TRUE(c.impl().store.PendingOps().empty());
}
}  // namespace
