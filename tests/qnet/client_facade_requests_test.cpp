// The request methods as the service sees them: each session request's method, target and
// body bytes; the leaderboard read's checks, targets and a read that stops at a failed view.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;

// Each test gets a client that is signed in, started and past its first sync, so a refusal or a
// request seen here comes from the call under test and not from start-up. TearDown stops the
// worker before the fixture's members are destroyed.
class QnetFacadeRequests : public ClientHarness {
 protected:
  void SetUp() override {
    auto [a, r] = api.Issue("Alpha");
    WriteSession(a, r);
    // Moves the next gateway attempt about 2^62 ms ahead, so the worker does not dial the
    // WebSocket during these tests. It has to be set before Start, since the worker may look at it
    // on its first pass.
    c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
    ASSERT_TRUE(c.Start(MakeOptions()));
    ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
  }
  void TearDown() override { c.Stop(); }

  // Poll answers 1 while a ticket is pending, so the loop ends on the first other code: 2 for
  // success, 3 for failure, 0 for an unknown ticket. That same call fills `r` and collects the
  // result, so a ticket can be finished here once. If the wait times out, the expectation fails
  // and 1 is returned.
  template <class R>
  int Finish(uint64_t t, R& r) {
    int code = 0;
    EXPECT_TRUE(WaitUntil([&] { return (code = c.Poll(t, r)) != 1; }));
    return code;
  }
  // The last request the service saw for `target`.
  ApiLogEntry Last(const std::string& target) {
    const std::vector<ApiLogEntry> log = api.Log();
    // Searches from the newest entry because several cases share one target: the GET, three PATCH
    // and DELETE cases all use the bare session path. With no match, the empty entry makes the
    // caller's comparison of the method fail.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->target == target) return *it;
    return {};
  }
  // Leaderboard reads the service has seen. The first sync's title and social reads may
  // still be arriving after `online()`, so a count of every request would race with them.
  size_t LeaderboardReads() {
    size_t n = 0;
    for (const ApiLogEntry& e : api.Log()) n += Has(e.target, "/leaderboards/");
    return n;
  }

  Client c;
};

TEST_F(QnetFacadeRequests, SessionRequestsOnTheWire) {
  const std::string title = std::string("/v1/titles/") + kTitleHex;
  const std::string sid = "/v1/sessions/0000000000001234";
  Client::SessionCreateRequest create;
  create.flags = 0x11;
  create.nonce = 0xabc;
  create.public_slots = 4;
  create.private_slots = 2;
  // Ids become eight-digit hex keys in the expected body, and a repeated id is sent once with its
  // last value: {0x10, 3} and {0x10, 5} end as "00000010":5.
  create.contexts = {{0x10, 3}, {0x2, 9}, {0x10, 5}};  // the later 0x10 wins
  Client::StatProperty bin;
  bin.id = 0x60000001;
  bin.type = 6;
  // The length is given because the text starts with a NUL byte; without it the string would be
  // empty.
  bin.text = std::string("\x00\x01\xff", 3);
  Client::StatProperty real;
  real.id = 0x30000002;
  real.type = 3;
  real.real = 1.5;
  Client::StatProperty text;
  text.id = 0x40000003;
  text.type = 4;
  text.text = "map";
  Client::StatProperty integer;
  integer.id = 0x10000004;
  integer.type = 1;
  integer.integer = -7;
  // This is not the order on the wire. The expected body has the properties by hex key: 10000004,
  // 30000002, 40000003, 60000001.
  create.properties = {bin, real, text, integer};
  Client::SessionSearchRequest search;
  search.max_results = 5;
  search.contexts = {{1, 2}};
  search.open_only = true;
  // No has_ flag is set, so the update still goes out, with the body {}.
  Client::SessionUpdateRequest none;
  Client::SessionUpdateRequest state;
  state.has_state = true;
  // The number is turned into a word: 7 is expected as "lobby", while 2 in the next request is
  // expected as "ingame".
  state.state = 7;
  state.has_private_slots = true;
  state.private_slots = 3;
  Client::SessionUpdateRequest all;
  all.has_flags = true;
  all.flags = 0x80000001;
  all.has_public_slots = true;
  all.public_slots = 6;
  all.has_state = true;
  all.state = 2;
  // The flag alone decides whether the key is sent. The list is left empty, so the body carries
  // "contexts":{} instead of leaving the key out.
  all.has_contexts = true;
  all.has_properties = true;
  all.properties = {integer};

  struct Case {
    std::function<uint64_t()> call;
    const char* method;
    std::string target, body;
  };
  const std::vector<Case> cases = {
      {[&] { return c.CreateSession(create); }, "POST", title + "/sessions",
       std::string(R"({"contexts":{"00000002":9,"00000010":5},"flags":"00000011",)"
                   R"("nonce":"0000000000000abc","private_slots":2,"properties":{)") +
           "\"10000004\":-7,\"30000002\":1.5,\"40000003\":\"map\",\"60000001\":\"\\u0000\\u0001" +
           "\xff" + R"("},"public_slots":4})"},
      {[&] { return c.SearchSessions(search); }, "POST", title + "/sessions/search",
       R"({"contexts":{"00000001":2},"max_results":5,"open_only":true,"properties":{}})"},
      {[&] { return c.JoinSession(0x1234, true); }, "POST", sid + "/join", R"({"private":true})"},
      {[&] { return c.GetSessionDetails(0x1234); }, "GET", sid, ""},
      {[&] { return c.ModifySession(0x1234, none); }, "PATCH", sid, "{}"},
      {[&] { return c.ModifySession(0x1234, state); }, "PATCH", sid,
       R"({"private_slots":3,"state":"lobby"})"},
      {[&] { return c.ModifySession(0x1234, all); }, "PATCH", sid,
       R"({"contexts":{},"flags":"80000001","properties":{"10000004":-7},"public_slots":6,)"
       R"("state":"ingame"})"},
      {[&] { return c.MigrateHost(0x1234, 0x0009000000a1b2c3ull); }, "POST", sid + "/migrate",
       R"({"host_xuid":"0009000000a1b2c3"})"},
      {[&] { return c.LeaveSession(0x1234); }, "POST", sid + "/leave", ""},
      {[&] { return c.DeleteSession(0x1234); }, "DELETE", sid, ""},
  };
  for (const Case& k : cases) {
    const uint64_t t = k.call();
    Client::SessionResult r;
    const int code = Finish(t, r);
    EXPECT_EQ(code, 2) << k.method << " " << k.target << " " << r.error;
    // Looking up by target alone works because each request is finished before the next is issued,
    // so the newest entry for the target belongs to this case.
    const ApiLogEntry e = Last(k.target);
    EXPECT_EQ(e.method, k.method) << k.target;
    EXPECT_EQ(e.raw, k.body) << k.method << " " << k.target;
  }
  // The created session and the joined one came back parsed.
  Client::SessionResult r;
  ASSERT_EQ(Finish(c.CreateSession(create), r), 2);
  EXPECT_NE(r.session.session_id, 0u);
  EXPECT_EQ(r.session.host_xuid, kXuidA);
}

TEST_F(QnetFacadeRequests, MalformedLeaderboardReadsAreRefusedWhateverTheState) {
  Client::StatsReadRequest good;
  good.specs = {{1, {1}}};
  good.shape = Client::StatsReadRequest::ByRank;
  good.row_count = 10;
  std::vector<std::pair<const char*, Client::StatsReadRequest>> bad;
  // Each case starts from a valid request and breaks one thing, so the refusal can have no other
  // cause.
  Client::StatsReadRequest r = good;
  r.specs.assign(65, {1, {1}});
  bad.push_back({"65 specs", r});
  r = good;
  r.specs.clear();
  bad.push_back({"no spec", r});
  r = good;
  r.row_count = 0;
  bad.push_back({"row_count 0", r});
  r = good;
  r.row_count = 101;
  bad.push_back({"row_count 101", r});
  r = good;
  r.shape = Client::StatsReadRequest::ByXuid;
  r.xuids.assign(102, 5);
  bad.push_back({"102 xuids", r});
  // The shape is still ByXuid from the case before, which is what makes the empty list invalid.
  r.xuids.clear();
  bad.push_back({"no xuid", r});

  Client offline;
  TempDir d;
  qnet::Options o;
  o.title_id = kTitle;
  o.offline = true;
  o.data_dir = d.path().string();
  ASSERT_TRUE(offline.Start(o));
  Client not_started;
  // The three clients are online, started offline and not started. The same answer from each shows
  // that the request check comes before the offline and no-server refusals.
  for (Client* k : {&c, &offline, &not_started}) {
    for (const auto& [name, req] : bad) {
      Client::StatsResult out;
      // A single Poll with no wait is enough, because a refused call returns a ticket that is
      // already finished.
      EXPECT_EQ(k->Poll(k->ReadStats(req), out), 3) << name;
      EXPECT_EQ(out.error, "bad_request") << name;
    }
  }
  EXPECT_EQ(LeaderboardReads(), 0u) << "nothing sent";
  // The bounds themselves pass the check.
  r = good;
  // With 64 specs and 100 rows the error changes from "bad_request" to "offline", which shows that
  // the request passed the check and was stopped by the client's state.
  r.specs.assign(64, {1, {1}});
  r.row_count = 100;
  Client::StatsResult out;
  EXPECT_EQ(offline.Poll(offline.ReadStats(r), out), 3);
  EXPECT_EQ(out.error, "offline");
  offline.Stop();
}

TEST_F(QnetFacadeRequests, LeaderboardTargetsAndAReadStoppedByAFailedView) {
  api.SeedLeaderboard(kTitleHex, "00000001", 3);
  api.SeedLeaderboard(kTitleHex, "00000003", 3);
  api.SeedLeaderboard(kTitleHex, "00000002", 3);
  const std::string base = std::string("/v1/titles/") + kTitleHex + "/leaderboards/";
  struct Case {
    uint32_t shape, rank_start, row_count;
    std::vector<uint64_t> xuids;
    std::string query;
  };
  // Ranks count from 1 and offsets from 0, so rank_start 11 becomes offset=10. A rank_start of 0
  // is treated like 1 and gives offset=0 instead of wrapping below zero. The xuids are written as
  // 16 hex digits joined by commas, and shape 9 gets no query at all.
  const std::vector<Case> cases = {
      {1, 0, 10, {}, "?pivot=top&offset=0&count=10"},
      {1, 1, 10, {}, "?pivot=top&offset=0&count=10"},
      {1, 11, 5, {}, "?pivot=top&offset=10&count=5"},
      {0, 0, 0, {0x0009000000100001ull, 0x2}, "?xuids=0009000000100001,0000000000000002"},
      {2, 0, 7, {}, "?pivot=me&count=7"},
      {3, 0, 7, {}, "?pivot=friends&count=7"},
      {9, 0, 7, {}, ""},
  };
  for (const Case& k : cases) {
    Client::StatsReadRequest req;
    req.specs = {{1, {1}}};
    req.shape = k.shape;
    req.rank_start = k.rank_start;
    req.row_count = k.row_count;
    req.xuids = k.xuids;
    Client::StatsResult out;
    // The result code is ignored here; the wait only makes sure that the request has reached the
    // log.
    Finish(c.ReadStats(req), out);
    std::string target;
    // Keeps the newest target under the leaderboard path, which skips title and social reads that
    // may arrive in between.
    for (const ApiLogEntry& e : api.Log())
      if (e.target.rfind(base, 0) == 0) target = e.target;
    EXPECT_EQ(target, base + "00000001" + k.query) << k.shape;
  }

  // The failing view is the second of three. The read keeps the view it already has, ends with
  // code 3 and that view's error, and does not go on to the third.
  api.Fault("GET", base + "00000002", {500, 1, false});
  Client::StatsReadRequest req;
  req.specs = {{1, {1}}, {2, {1}}, {3, {1}}};
  req.shape = Client::StatsReadRequest::ByRank;
  req.row_count = 2;
  Client::StatsResult out;
  EXPECT_EQ(Finish(c.ReadStats(req), out), 3);
  EXPECT_EQ(out.error, "http_500");
  ASSERT_EQ(out.views.size(), 1u);
  EXPECT_EQ(out.views[0].view_id, 1u);
  EXPECT_EQ(api.Count("GET", base + "00000003"), 0) << "the third view is never asked for";
}

}  // namespace
