// Transports and gateway sockets on eight threads at once, one of each per thread as the
// client's workers would hold them, against one fake service; and the masking-key source
// shared by all of them.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/transport.h"
#include "qnet/websocket.h"
#include "tests/qnet/qnet_fixture.h"

namespace {
constexpr int kThreads = 8;

TEST(QnetConcurrency, TransportsAndSocketsOnManyThreads) {
  QnetService::TrustTestCa();
  FakeService& fake = QnetService::fake();
  fake.Route("/c/json", HttpScript{200, {}, "{\"n\":1}"});
  fake.RouteWs("/c/ws", {Send(Upgrade101()), Echo(5000)});
  std::atomic<int> ok_requests{0}, ok_messages{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      qnet::Transport tr;
      tr.set_base_url(fake.base_url());
      tr.set_bearer("tok");
      for (int i = 0; i < 4; ++i) {
        qnet::Response r = tr.Request("GET", "/c/json", nullptr);
        if (r.status == 200 && r.body == "{\"n\":1}")
          ok_requests++;
        else
          errors[t] = r.error;
      }
      qnet::WebSocket ws;
      qnet::WebSocket::Options o;
      o.url = "wss://127.0.0.1:" + std::to_string(fake.port(FakeListener::kTls)) + "/c/ws";
      o.timeout_ms = 5000;
      if (!ws.Connect(o)) {
        errors[t] = ws.error;
        return;
      }
      for (int i = 0; i < 3; ++i) ws.SendText("t" + std::to_string(t) + "-" + std::to_string(i));
      std::vector<std::string> got;
      for (int turn = 0; turn < 2000 && got.size() < 3; ++turn) {
        if (!ws.Poll(got)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] == "t" + std::to_string(t) + "-" + std::to_string(i)) ok_messages++;
      ws.Close(1000, "done");
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(ok_requests, kThreads * 4);
  EXPECT_EQ(ok_messages, kThreads * 3);
}

TEST(QnetConcurrency, RandomWordsFromManyThreads) {
  std::vector<std::vector<uint32_t>> words(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) words[t].push_back(qnet::RandomWord());
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (auto& w : words) all.insert(w.begin(), w.end());
  // 16,000 draws of 32 bits: a repeat is a one-in-thirty-thousand event, a shared
  // unsynchronised generator handing two threads the same word is not.
  EXPECT_GE(all.size(), size_t(kThreads * 2000 - 1));
}

}  // namespace
