// The worker loop: the retry back-off and its status lines, the sync cadence while ops wait
// (with the clock injected), a stop that ends a long sleep at once, and whole runs against
// the model: sign-in, renewal, sign-out, with every output checked for secrets.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
namespace fs = std::filesystem;

class ClientRun : public ClientHarness {
 protected:
  ClientRun() { unsetenv("QNET_SERVER"); }
  // Waits until the worker finished pass `n` and sleeps.
  static bool PassDone(Client& c, uint64_t n) {
    return WaitUntil([&] { return c.impl().passes.load() >= n; });
  }
  std::string StatusAfterPoke(Client& c) {
    const uint64_t n = c.impl().passes.load();
    c.Poke();
    EXPECT_TRUE(PassDone(c, n + 1));
    return c.status();
  }
  uint64_t Submit(Client& c, const char* path, uint32_t kind = qnet::kSessionAck) {
    Client::Impl::SessionOp op;
    op.method = "GET";
    op.path = path;
    op.kind = kind;
    return c.impl().EnqueueSessionOp(std::move(op));
  }
};

TEST_F(ClientRun, FailedSyncsBackOffUpToFiveMinutes) {
  for (bool with_server : {false, true}) {
    TempDir d;
    qnet::Options o = MakeOptions();
    o.data_dir = d.path().string();
    if (!with_server) o.server.clear();
    auto [a, r] = api.Issue("Alpha");
    WriteWholeFile(d / "session.json",
                   "{\"access_token\":\"" + a + "\",\"refresh_token\":\"" + r + "\"}");
    api.Fault("GET", "/v1/me", {503, 1000});
    Client c;
    // The gateway is held off: a connected (or retrying) gateway sets the pass cadence itself
    // and the sync back-off only shows once every other wait is 30 s or longer.
    c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
    ASSERT_TRUE(c.Start(o));
    ASSERT_TRUE(PassDone(c, 1));
    std::vector<std::string> lines = {c.status()};
    for (int i = 0; i < 10; ++i) lines.push_back(StatusAfterPoke(c));
    const std::vector<std::string> want = {"2s",   "4s",   "8s",   "16s",  "32s", "64s",
                                           "128s", "256s", "300s", "300s", "300s"};
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(lines[i], "offline: retrying in " + want[i]) << with_server << " " << i;
    EXPECT_FALSE(c.online());
    EXPECT_EQ(api.Count("GET", "/v1/me") > 0, with_server);
    c.Stop();
    api.Fault("GET", "/v1/me", {503, 0});
  }
}

TEST_F(ClientRun, AFlushAgainstAFailingServiceWaitsOutTheBackOff) {
  // Every unlock answered 503 three times: each failed write waits the failure back-off
  // (2 s, then 4 s, then 8 s of the worker's clock), however often a flush wakes the worker.
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  const std::string unlock = std::string("/v1/me/titles/") + kTitleHex + "/achievements/unlock";
  api.Fault("POST", unlock, {503, 3});
  Client c;
  std::atomic<int64_t> clock{1000000};
  c.impl().now_ms = [&clock] { return clock.load(); };
  c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
  ASSERT_TRUE(c.Start(MakeOptions()));
  ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
  for (int id = 1; id <= 5; ++id)
    c.impl().QueueWrite(
        qnet::json::Parse("{\"kind\":\"unlock\",\"ids\":[" + std::to_string(id) + "]}").value);
  ASSERT_TRUE(WaitUntil([&] { return api.Count("POST", unlock) == 1; }));
  struct Step {
    int64_t advance;
    int flush_ms;
    int posts;   // unlock POSTs by the end of the step
    bool quiet;  // inside a back-off: the service hears nothing at all
    bool flushed;
  } steps[] = {{0, 300, 1, true, false},  {1999, 300, 1, true, false},
               {1, 300, 2, false, false}, {3999, 300, 2, true, false},
               {1, 300, 3, false, false}, {8000, 10000, 8, false, true}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.advance);
    const size_t before = api.Log().size();
    clock += st.advance;
    EXPECT_EQ(c.Flush(st.flush_ms), st.flushed);
    ASSERT_TRUE(WaitUntil([&] { return api.Count("POST", unlock) >= st.posts; }));
    EXPECT_EQ(api.Count("POST", unlock), st.posts);
    if (st.quiet) {
      EXPECT_EQ(api.Log().size(), before);
    }
  }
  EXPECT_EQ(c.pending_writes(), 0);
  c.Stop();
}

TEST_F(ClientRun, StopEndsALongSleepAtOnce) {
  Client c;
  ASSERT_TRUE(c.Start(MakeOptions()));  // signed out: nothing to do for 30 s
  ASSERT_TRUE(PassDone(c, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = std::chrono::steady_clock::now();
  c.Stop();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(ms.count(), 50);
  EXPECT_EQ(c.status(), "signed out: no session; sign in with the launcher");
}

TEST_F(ClientRun, QueuedOpsSkipTheSyncForThirtySecondsOfTheClock) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  Client c;
  std::atomic<int64_t> clock{1000000};
  c.impl().now_ms = [&clock] { return clock.load(); };
  ASSERT_TRUE(c.Start(MakeOptions()));
  ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
  ASSERT_TRUE(PassDone(c, 1));
  // A backlog is worked off without syncing between its ops; the idle pass after it syncs.
  struct Step {
    int64_t advance;
    int syncs;
  } steps[] = {{0, 1}, {29999, 1}, {30000, 2}};
  for (const Step& st : steps) {
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(c.impl().mu);
      return c.impl().ops.empty() && c.impl().inflight_ticket == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int before = api.Count("GET", "/v1/me");
    clock += st.advance;
    api.Fault("GET", "/v1/thing", {200, 4, false, false, 40});
    uint64_t tickets[4];
    for (uint64_t& t : tickets) t = Submit(c, "/v1/thing");
    Client::SessionResult res;
    for (uint64_t t : tickets) ASSERT_TRUE(WaitUntil([&] { return c.Poll(t, res) == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return api.Count("GET", "/v1/me") >= before + st.syncs; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(api.Count("GET", "/v1/me"), before + st.syncs) << st.advance;
  }
  c.Stop();
}

TEST_F(ClientRun, SignInRenewalAndSignOutLeakNothing) {
  // The worker reads its clock at any time, so the clock is in place before it starts and
  // is stopped later through an atomic.
  std::atomic<bool> clockStopped{false};
  Client c;
  const auto steady = c.impl().now_ms;
  c.impl().now_ms = [&clockStopped, steady] { return clockStopped.load() ? int64_t(0) : steady(); };
  ASSERT_TRUE(c.Start(MakeOptions()));
  std::string outputs;
  Client::SocialResult sr;
  const uint64_t bad = c.SignIn("Alpha", "wrong-PASSMARK");
  ASSERT_TRUE(WaitUntil([&] { return c.Poll(bad, sr) == 3; }));
  EXPECT_EQ(sr.error, "bad_credentials");
  EXPECT_TRUE(seen.HasLog("1 sign-in /v1/auth/login failed: bad_credentials"));
  outputs += sr.error + c.status();
  const uint64_t t = c.SignIn("Alpha", kPassA);
  ASSERT_TRUE(WaitUntil([&] { return c.Poll(t, sr) == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
  EXPECT_EQ(c.status(), "signed in as Alpha");
  qnet::Identity id = c.identity();
  EXPECT_EQ(id.state, 2);
  EXPECT_EQ(id.xuid, kXuidA);
  EXPECT_EQ(fs::status(SessionPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  outputs += c.status();

  api.ExpireAccessNow();
  const uint64_t op = Submit(c, "/v1/thing");
  Client::SessionResult res;
  ASSERT_TRUE(WaitUntil([&] { return c.Poll(op, res) == 2; }));
  EXPECT_EQ(api.Count("POST", "/v1/auth/refresh"), 1);
  outputs += res.error;

  // Ops queued when the sign-out arrives fail; then the service hears of it.
  clockStopped = true;
  c.SignOut();
  EXPECT_EQ(c.status().substr(0, 7), "signing");
  ASSERT_TRUE(WaitUntil([&] { return c.status() == "signed out"; }));
  EXPECT_EQ(api.Count("POST", "/v1/auth/logout"), 1);
  EXPECT_FALSE(fs::exists(SessionPath()));
  EXPECT_EQ(c.identity().xuid, qnet::kPlaceholderXuid);
  const uint64_t after = Submit(c, "/v1/thing");
  EXPECT_EQ(c.Poll(after, res), 3);
  EXPECT_EQ(res.error, "signed_out");
  c.Stop();
  EXPECT_GE(seen.Events(qnet::EventKind::kAccountChanged), 2);
  EXPECT_GE(seen.Events(qnet::EventKind::kConnectionChanged), 2);
  ExpectNoSecrets(outputs);
  EXPECT_FALSE(Has(seen.All() + outputs, kPassA));
}
}  // namespace
