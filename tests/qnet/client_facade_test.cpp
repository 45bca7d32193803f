// The facade: start in each environment (one child process per environment), the status
// lines, which base URL wins, the ticket codes with one request held open at the service,
// Forget, the queue bound, the refusal order, presence and language.
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"
#include "tests/support/process.h"

namespace {
using qnet::Client;

// The default applies only to an unset variable. One that is set but empty comes back as "", which
// matters for the QNET_OFFLINE="" case.
std::string EnvOr(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v ? v : def;
}

// Run by the tables below, once per environment; the case comes in TG_FACADE_CASE.
TEST(QnetFacadeChild, Start) {
  const std::string which = EnvOr("TG_FACADE_CASE");
  // In an ordinary run of the suite the variable is missing and the test skips itself. RunChild
  // puts the case's name there.
  if (which.empty()) GTEST_SKIP() << "run by the lifecycle tables";
  TempDir d;
  std::vector<std::string> logs;
  qnet::Options o;
  o.title_id = uint32_t(std::strtoul(EnvOr("TG_FACADE_TITLE", "4d5307a2").c_str(), nullptr, 16));
  o.launcher = EnvOr("TG_FACADE_LAUNCHER") == "1";
  o.server = EnvOr("TG_FACADE_OPTION_URL");
  o.data_dir = d.path().string();
  // The level is put in front as a number, so an expected line reads "3 qnet: no title id...".
  o.on_log = [&](qnet::LogLevel l, const std::string& t) {
    logs.push_back(std::to_string(int(l)) + " " + t);
  };
  const std::string session = EnvOr("TG_FACADE_SESSION");
  // The session file has to exist before Start so that the client can pick up the tokens and the
  // server from it.
  if (!session.empty()) WriteWholeFile(d / "session.json", session);
  // The worker waits at its first clock read until the start's own status line is read.
  std::atomic<bool> go{false};
  Client c;
  // The real clock is copied out first, because the replacement calls it; going through now_ms
  // again would make it call itself.
  const auto clock = c.impl().now_ms;
  // Start must return without reading this clock on the calling thread: `go` is set only after
  // Start, so such a read would spin forever.
  c.impl().now_ms = [&go, clock] {
    while (!go.load()) std::this_thread::yield();
    return clock();
  };
  const bool started = c.Start(o);
  EXPECT_EQ(started, EnvOr("TG_FACADE_WANT_START", "1") == "1");
  EXPECT_EQ(c.started(), started);
  // An empty or missing expectation means that the status is not compared.
  if (EnvOr("TG_FACADE_WANT_STATUS") != "") {
    EXPECT_EQ(c.status(), EnvOr("TG_FACADE_WANT_STATUS")) << which;
  }
  const std::string want_log = EnvOr("TG_FACADE_WANT_LOG");
  if (!want_log.empty()) {
    ASSERT_EQ(logs.size(), 1u) << which;
    EXPECT_EQ(logs[0], want_log);
  }
  // From here the worker can run, so what was checked above is the state Start itself left, not
  // the result of a first pass.
  go.store(true);
  // Offline refuses every request at once with its own code.
  const uint64_t t = c.GetSessionDetails(1);
  Client::SessionResult r;
  if (EnvOr("TG_FACADE_WANT_REFUSAL") != "") {
    // One Poll with no wait: a refusal has to be finished by the time the request method returns.
    EXPECT_EQ(c.Poll(t, r), 3);
    EXPECT_EQ(r.error, EnvOr("TG_FACADE_WANT_REFUSAL")) << which;
  }
  // The winning URL shows at its fake as GET /v1/me.
  if (started && EnvOr("TG_FACADE_WAIT_ME") == "1") {
    // Waits up to 5 s for the worker to complete one pass, so the parent can count the requests at
    // its fakes once the child has ended.
    EXPECT_TRUE(FakeService::WaitUntil([&] { return c.impl().passes.load() >= 1; }, 5000));
  }
  c.Stop();
}

struct ChildCase {
  const char* name;
  std::map<std::string, std::string> env;
};

bool RunChild(const ChildCase& c, std::string& out) {
  std::map<std::string, std::string> env = c.env;
  env["TG_FACADE_CASE"] = c.name;
  std::vector<std::string> unset;
  // Variables the case does not set are removed from the child, so the settings of the shell
  // running the suite cannot leak in. A case that sets QNET_OFFLINE to "" keeps it, because
  // set-but-empty is a different input from unset.
  for (const char* name : {"QNET_OFFLINE", "QNET_SERVER", "QNET_ALLOW_INSECURE"})
    if (!env.count(name)) unset.push_back(name);
  return RunSelfTestsWith("QnetFacadeChild.Start", env, &out, unset);
}

TEST(QnetFacade, StartByEnvironmentAndStatusLines) {
  const std::string no_session = "signed out: no session; sign in with the launcher";
  const std::string session = R"({"access_token":"a1","refresh_token":"r1"})";
  // Only the exact value "1" switches offline mode on: "yes", "11" and "" all lead to the ordinary
  // signed-out status. Title 0 stops Start for a game but not for the launcher. Expectations
  // travel to the child as variables too, so a row without one skips that check.
  const std::vector<ChildCase> cases = {
      {"title 0",
       {{"TG_FACADE_TITLE", "0"},
        {"TG_FACADE_WANT_START", "0"},
        {"TG_FACADE_WANT_STATUS", "not started"},
        {"TG_FACADE_WANT_LOG", "3 qnet: no title id. Pass the value XamGetExecutionId reports."},
        {"TG_FACADE_WANT_REFUSAL", "no_server"}}},
      {"title 0 in the launcher",
       {{"TG_FACADE_TITLE", "0"},
        {"TG_FACADE_LAUNCHER", "1"},
        {"TG_FACADE_WANT_STATUS", "signed out"}}},
      {"offline 1",
       {{"QNET_OFFLINE", "1"},
        {"TG_FACADE_WANT_STATUS", "offline (QNET_OFFLINE)"},
        {"TG_FACADE_WANT_REFUSAL", "offline"}}},
      {"offline yes",
       {{"QNET_OFFLINE", "yes"},
        {"TG_FACADE_WANT_STATUS", no_session},
        {"TG_FACADE_WANT_REFUSAL", "no_server"}}},
      {"offline 11", {{"QNET_OFFLINE", "11"}, {"TG_FACADE_WANT_STATUS", no_session}}},
      {"offline empty", {{"QNET_OFFLINE", ""}, {"TG_FACADE_WANT_STATUS", no_session}}},
      {"session without server",
       {{"TG_FACADE_SESSION", session},
        {"TG_FACADE_WANT_STATUS", "signed out: no server configured"},
        {"TG_FACADE_WANT_REFUSAL", "no_server"}}},
  };
  for (const ChildCase& c : cases) {
    std::string out;
    EXPECT_TRUE(RunChild(c, out)) << c.name << "\n" << out;
  }
}

TEST(QnetFacade, BaseUrlFromOptionsThenSessionFileThenEnvironment) {
  QnetService::TrustTestCa();
  // One fake stands behind each source of the URL, so the source that won is the fake that
  // receives GET /v1/me.
  FakeApi by_option(QnetService::pki()), by_file(QnetService::pki()), by_env(QnetService::pki());
  struct Case {
    bool option, file;
    FakeApi* winner;
  };
  // QNET_SERVER is set in every row, and each row removes the strongest source left: first all
  // three compete, then the file against the environment, then the environment alone.
  const std::vector<Case> cases = {
      {true, true, &by_option}, {false, true, &by_file}, {false, false, &by_env}};
  for (const Case& k : cases) {
    // The object is left open so that the server key can be appended before the closing brace.
    std::string session = R"({"access_token":"a1","refresh_token":"r1")";
    if (k.file) session += R"(,"server":")" + by_file.base_url() + "\"";
    session += "}";
    std::map<std::string, std::string> env = {{"TG_FACADE_SESSION", session},
                                              {"QNET_SERVER", by_env.base_url()},
                                              {"TG_FACADE_WAIT_ME", "1"}};
    if (k.option) env["TG_FACADE_OPTION_URL"] = by_option.base_url();
    // The fakes live through all rows and keep their counts, so a row is judged by growth. In the
    // second row by_option still holds the hit from the first.
    const int before[3] = {by_option.Count("GET", "/v1/me"), by_file.Count("GET", "/v1/me"),
                           by_env.Count("GET", "/v1/me")};
    std::string out;
    ASSERT_TRUE(RunChild({"url", env}, out)) << out;
    FakeApi* all[3] = {&by_option, &by_file, &by_env};
    // Comparing the two booleans checks both sides: the winner's count must have grown, and the
    // other two must not have moved.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(all[i]->Count("GET", "/v1/me") > before[i], all[i] == k.winner)
          << "option=" << k.option << " file=" << k.file << " fake " << i;
  }
}

// The tests own their clients instead of sharing a started one, so a test can put a fault in place
// before Start.
class QnetFacadeTickets : public ClientHarness {
 protected:
  // A started client signed in as Alpha whose first sync is over.
  void StartSignedIn(Client& c) {
    auto [a, r] = api.Issue("Alpha");
    WriteSession(a, r);
    c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
    ASSERT_TRUE(c.Start(MakeOptions()));
    ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
  }
  // True once the worker has taken the ticket off the queue and made it the current one. Tests
  // wait for this before adding more requests; otherwise the request meant to be held could still
  // be in the queue itself.
  static bool InFlight(Client& c, uint64_t t) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> g(c.impl().mu);
      return c.impl().inflight_ticket == t;
    });
  }
  int Sent(uint64_t session) { return api.Count("GET", "/v1/sessions/" + qnet::HexU64(session)); }
};

TEST_F(QnetFacadeTickets, CodesWhileHeldQueuedDoneAndForgotten) {
  Client c;
  StartSignedIn(c);
  Client::SessionResult r;
  Client::StatsResult other;
  // Ticket 0 is answered as unknown even though requests can be made.
  EXPECT_EQ(c.Poll(0, r), 0);
  // The delayed answers keep the worker busy on one request, which gives the test time to look at
  // the tickets queued behind it.
  api.Fault("GET", "/v1/sessions/" + qnet::HexU64(1), {404, 1, true, false, 600});
  api.Fault("GET", "/v1/sessions/" + qnet::HexU64(3), {404, 1, true, false, 600});
  const uint64_t held = c.GetSessionDetails(1);
  ASSERT_TRUE(InFlight(c, held));
  const uint64_t queued = c.GetSessionDetails(2);
  const uint64_t forgotten_queued = c.GetSessionDetails(4);
  EXPECT_EQ(c.Poll(held, r), 1);
  EXPECT_EQ(c.Poll(queued, r), 1);
  EXPECT_EQ(c.Poll(queued, other), 1) << "pending answers through any overload";
  // A queued request can be taken back at once, so the very next Poll no longer knows the ticket.
  c.Forget(forgotten_queued);
  EXPECT_EQ(c.Poll(forgotten_queued, r), 0);
  int code = 0;
  ASSERT_TRUE(WaitUntil([&] { return (code = c.Poll(held, r)) != 1; }));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(r.error, "fault_404");
  EXPECT_EQ(c.Poll(held, r), 0) << "collected";
  // While the ticket is pending, the wrong overload answers 1 like the right one, so the wait for
  // 0 also waits for the end of the request. Asking through the wrong overload must not consume
  // the result: the SessionResult poll that follows still collects it.
  ASSERT_TRUE(WaitUntil([&] { return c.Poll(queued, other) == 0; }))
      << "finished in another family: unknown to this overload";
  EXPECT_EQ(c.Poll(queued, r), 3);

  // Forgotten while in flight: pending until done, then unknown, and nothing kept.
  const uint64_t inflight = c.GetSessionDetails(3);
  ASSERT_TRUE(InFlight(c, inflight));
  // A request that is already out cannot be taken back. The ticket is marked in discard_ticket,
  // and its result is dropped on arrival instead of being stored.
  c.Forget(inflight);
  EXPECT_EQ(c.Poll(inflight, r), 1);
  ASSERT_TRUE(WaitUntil([&] { return c.Poll(inflight, r) != 1; }));
  EXPECT_EQ(c.Poll(inflight, r), 0);
  {
    // The worker changes these fields too, so they are read under the client's lock.
    // discard_ticket must be back at 0, which means that no drop is still outstanding.
    std::lock_guard<std::mutex> g(c.impl().mu);
    EXPECT_EQ(c.impl().session_results.count(inflight), 0u);
    EXPECT_EQ(c.impl().discard_ticket, 0u);
  }
  // Stopping first ends the worker, so the counts below are final and a late request cannot slip
  // past them.
  c.Stop();
  EXPECT_EQ(Sent(4), 0) << "a forgotten queued op is never sent";
  EXPECT_EQ(Sent(3), 1);
}

TEST_F(QnetFacadeTickets, ConnectingWhileTheFirstSyncIsOut) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  // The delayed answer to the first sync leaves time to read the status in between. The fault is
  // set before Start because the worker may send this request straight away.
  api.Fault("GET", "/v1/me", {503, 1, true, false, 400});
  Client c;
  c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
  ASSERT_TRUE(c.Start(MakeOptions()));
  EXPECT_EQ(c.status(), "connecting");
  c.Stop();
}

TEST_F(QnetFacadeTickets, SixtyFifthRequestIsRefusedAndTheSixtyFourStay) {
  Client c;
  StartSignedIn(c);
  api.Fault("GET", "/v1/sessions/" + qnet::HexU64(0x100), {404, 1, true, false, 1500});
  const uint64_t held = c.GetSessionDetails(0x100);
  ASSERT_TRUE(InFlight(c, held));
  std::vector<uint64_t> queued;
  // The request in flight does not count towards the bound: one is held and 64 more are accepted,
  // with session ids 0x200 to 0x23f.
  for (int i = 0; i < 64; ++i) queued.push_back(c.GetSessionDetails(0x200 + i));
  // A different request method is used on purpose of the bound: it covers the one queue that the
  // methods share, not each method separately.
  const uint64_t over = c.LeaveSession(0x300);
  Client::SessionResult r;
  EXPECT_EQ(c.Poll(over, r), 3);
  EXPECT_EQ(r.error, "too_many_pending");
  for (uint64_t t : queued) EXPECT_EQ(c.Poll(t, r), 1) << t;
  // Empties the queue, so the worker has no backlog of 64 requests to turn to when the held one
  // ends.
  for (uint64_t t : queued) c.Forget(t);
  c.Stop();
}

TEST(QnetFacade, RefusalOrder) {
  struct Case {
    bool offline, server, token;
    size_t queued;
    const char* want;
  };
  // The queue is full in every row, and each row removes the cause reported by the row before. The
  // error therefore names the first cause in the order offline, no server, signed out, queue full.
  const std::vector<Case> cases = {
      {true, false, false, 64, "offline"},
      {false, false, false, 64, "no_server"},
      {false, true, false, 64, "signed_out"},
      {false, true, true, 64, "too_many_pending"},
  };
  for (const Case& k : cases) {
    Client c;
    Client::Impl& s = c.impl();
    s.offline = k.offline;
    if (k.server) s.transport.set_base_url("https://127.0.0.1:9");
    if (k.token) s.access_token = "t";
    // The client is not started, so no worker takes these empty entries and the queue length stays
    // exactly as set. That is what lets the size check below show that a refused request was not
    // added.
    for (size_t i = 0; i < k.queued; ++i) s.ops.emplace_back();
    const uint64_t t = c.JoinSession(7, false);
    Client::SessionResult r;
    EXPECT_EQ(c.Poll(t, r), 3) << k.want;
    EXPECT_EQ(r.error, k.want);
    EXPECT_EQ(s.ops.size(), k.queued);
    s.ops.clear();
  }
  Client before_start;
  const uint64_t t = before_start.CreateSession({});
  Client::SessionResult r;
  EXPECT_EQ(before_start.Poll(t, r), 3);
  EXPECT_EQ(r.error, "no_server");
}

TEST(QnetFacade, LanguageKeepsTwoLetters) {
  // The first two letters are kept in lower case if the text ends there or a separator follows:
  // "en_US.UTF-8" gives "en" and "DE" gives "de". "fra" has a third letter and "C" is too short,
  // so both give an empty language.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"pt-BR", "pt"}, {"en_US.UTF-8", "en"}, {"DE", "de"}, {"C", ""}, {"fra", ""},
      {"", ""},        {"fr.UTF-8", "fr"}};
  // One client goes through all rows, so "C" after "DE" also shows that unusable input clears the
  // earlier language instead of keeping it.
  Client c;
  for (const auto& [in, want] : cases) {
    c.SetLanguage(in);
    EXPECT_EQ(c.language(), want) << in;
  }
}

TEST(QnetFacade, PresenceOnlyWhenStartedAndOnlyWhenChanged) {
  Client c;
  Client::PresenceUpdate p{0x2a, "In menus", 0xc1, true};
  c.SetPresence(p);
  {
    std::lock_guard<std::mutex> g(c.impl().mu);
    EXPECT_EQ(c.impl().presence_out.presence_value, 0u) << "before Start: nothing";
  }
  TempDir d;
  qnet::Options o;
  o.title_id = kTitle;
  o.offline = true;
  o.data_dir = d.path().string();
  ASSERT_TRUE(c.Start(o));
  c.SetPresence(p);
  {
    std::lock_guard<std::mutex> g(c.impl().mu);
    EXPECT_EQ(c.impl().presence_out, p);
    EXPECT_TRUE(c.impl().presence_dirty);
    // Cleared by hand because no gateway publishes here. Without this the flag would still be set
    // from the first call, and the next check could not tell whether the second call had set it.
    c.impl().presence_dirty = false;  // as after publishing
  }
  c.SetPresence(p);
  {
    std::lock_guard<std::mutex> g(c.impl().mu);
    EXPECT_FALSE(c.impl().presence_dirty) << "same values, already published";
  }
  // A change in one field is enough to make the whole presence due for publishing again.
  p.rich_text = "In a match";
  c.SetPresence(p);
  {
    std::lock_guard<std::mutex> g(c.impl().mu);
    EXPECT_TRUE(c.impl().presence_dirty);
  }
  c.Stop();
}

TEST(QnetFacade, DirectoriesAndFlush) {
  Client c;
  // Before Start the path falls back to the user data directory; after Start it follows
  // Options::data_dir.
  EXPECT_EQ(c.captures_dir(), (qnet::UserDataDir() / "captures").string());
  EXPECT_TRUE(c.Flush(0));
  // Stands for one write that nobody will finish. Flush(0) reports it at once, and Flush(60) gives
  // up when its time is over instead of blocking.
  c.impl().pending_writes.store(1);
  EXPECT_FALSE(c.Flush(0));
  EXPECT_FALSE(c.Flush(60)) << "no worker: the count never falls";
  TempDir d;
  qnet::Options o;
  o.title_id = kTitle;
  o.offline = true;
  o.data_dir = d.path().string();
  ASSERT_TRUE(c.Start(o));
  EXPECT_EQ(c.data_dir(), d.path().string());
  EXPECT_EQ(c.captures_dir(), (d / "captures").string());
  EXPECT_EQ(Client::Instance(), Client::Instance());
  c.Stop();
}

}  // namespace
