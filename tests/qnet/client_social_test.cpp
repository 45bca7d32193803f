// Social ops and the social sync against the REST model: one row per op kind, the failure
// codes and their warning, the result cap, and the sync with the gateway down and up.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
using Impl = qnet::Client::Impl;

// Calls the steps of the client's worker directly on a `Client::Impl`, so each outcome can be
// checked as soon as the call returns. An operation is queued, pumped once and polled by its
// ticket, or handed to `FinishSocialOp` with a response made by hand; the sync tests call
// `SyncSocial` instead. Both ways end in the same cached lists, guarded by `mu`, and in the
// "friends" document, guarded by `store_mu`. Answers come from the REST model unless a test
// scripts or faults a path. Signing in has to come first wherever a test expects the service to
// accept a request.
constexpr char kFriendsTwo[] =
    R"({"friends":[{"xuid":"000900000000000b","gamertag":"Zed","gamerscore":5,
    "relation":"friend","presence":{"state":"online"}},{"xuid":"0","gamertag":"Bad"},
    {"xuid":"000900000000000a","gamertag":"Amy","relation":"request_received"}]})";

// Builds an invitation list with ids 1 to n in rising order, each from a sender named after its
// id, so a test can tell which end of a long list was cut. For n = 2 the senders are g1 and g2,
// with a comma before the second entry only.
std::string Invites(int n) {
  std::string s = "{\"received\":[";
  for (int i = 1; i <= n; ++i)
    s += (i > 1 ? "," : "") + std::string("{\"id\":\"") + std::to_string(i) +
         "\",\"from_gamertag\":\"g" + std::to_string(i) + "\"}";
  return s + "]}";
}

class QnetWorkerSocial : public ClientHarness {
 protected:
  // Puts an issued token pair straight into the object and lets `SyncIdentity` fetch the account,
  // so no password sign-in is needed. The assertion is fatal to this helper only: the calling test
  // goes on after a failure here.
  void SignIn(Impl& s, qnet::Options o) {
    Prepare(s, o);
    auto [a, r] = api.Issue("Alpha");
    s.access_token = a;
    s.refresh_token = r;
    ASSERT_TRUE(s.SyncIdentity());
  }
  // Takes one operation through its whole life: queue, one pump, one poll with the ticket the
  // queue gave. A poll value of 2 or more means the result has arrived, whether it succeeded or
  // failed. The checks are EXPECT because gtest's fatal assertions need a function that returns
  // void.
  Client::SocialResult Perform(Impl& s, const std::string& method, const std::string& path,
                               uint32_t kind, const std::string& body = "") {
    Impl::SessionOp op;
    op.method = method;
    op.path = path;
    op.kind = kind;
    // An empty string means a request with no body at all, while "{}" sends an empty object; the
    // rows below use both.
    if (!body.empty()) {
      op.body = qnet::json::Parse(body).value;
      op.has_body = true;
    }
    const uint64_t t = s.EnqueueSessionOp(std::move(op));
    EXPECT_TRUE(s.PumpSessionOps());
    Client::SocialResult res;
    EXPECT_GE(s.PollIn(s.social_results, t, res), 2);
    return res;
  }
  // Holds `store_mu` for the load and returns the document by value, so callers can inspect it
  // without the lock.
  qnet::json::Value SavedFriends(Impl& s) {
    std::lock_guard<std::mutex> g(s.store_mu);
    return s.store.Load("friends");
  }
};

// The rows share one client and one service and run in order, so they can't be shuffled freely.
// The two conversation rows count the single message sent a few rows earlier, the row after the
// password change needs the pair that change issued, and the profile row with no strings clears
// what the row before it stored.
TEST_F(QnetWorkerSocial, EachKindCompletesWithItsEffect) {
  Impl s;
  SignIn(s, MakeOptions());
  const std::string me = qnet::HexU64(kXuidA);
  struct Row {
    const char* name;
    std::string method, path;
    uint32_t kind;
    std::string body;
    // 0 leaves the answer to the REST model, and the row then expects status 200. Any other value
    // is both the scripted status and the status the result must carry.
    int script_status = 0;
    std::string script_body;
    bool ok = true;
    std::string error;
    // Runs after the checks common to all rows, for effects particular to one kind.
    std::function<void(const Client::SocialResult&)> check;
  };
  const std::string new_pass = "PASSMARKc0ffee";
  std::vector<Row> rows = {
      {"ack", "POST", "/v1/me/friends", qnet::kSocialAck, R"({"xuid":"000900000000000b"})"},
      {"ack of a body that is not JSON", "POST", "/v1/me/blocks", qnet::kSocialAck, "", 200,
       "<html>"},
      {"friends in server order", "GET", "/v1/me/friends", qnet::kSocialFriends, "", 200,
       kFriendsTwo, true, "",
       [&](const Client::SocialResult& r) {
         // The answer has three entries; the one with xuid "0" is dropped.
         ASSERT_EQ(r.friends.size(), 2u);
         EXPECT_EQ(r.friends[0].gamertag, "Zed");
         EXPECT_EQ(r.friends[1].relation, 3);
         EXPECT_EQ(r.friends[0].presence.state, 1);
         // The cached list is replaced too, and keeps the server's order: Zed stays ahead of Amy,
         // where the sync further down would sort them.
         std::lock_guard<std::mutex> g(s.mu);
         ASSERT_EQ(s.friends.size(), 2u);
         EXPECT_EQ(s.friends[0].gamertag, "Zed");
       }},
      {"friends not JSON", "GET", "/v1/me/friends", qnet::kSocialFriends, "", 200, "nope", false,
       "bad_response"},
      {"invite", "POST", "/v1/me/invites/77/accept", qnet::kSocialInvite, "", 0, "", true, "",
       [&](const Client::SocialResult& r) {
         EXPECT_EQ(r.invite.id, 77u);
         EXPECT_EQ(r.invite.from_gamertag, "Alpha");
       }},
      {"invite without id", "POST", "/v1/sessions/00000000000000c1/invites", qnet::kSocialInvite,
       R"({"xuid":"b"})", 200, R"({"from_gamertag":"x"})", false, "bad_response"},
      {"presence", "GET", "/v1/profiles/" + me + "/presence", qnet::kSocialPresence, "", 0, "",
       true, "", [](const Client::SocialResult& r) { EXPECT_EQ(r.presence.state, 1); }},
      {"presence not an object", "GET", "/v1/profiles/" + me + "/presence", qnet::kSocialPresence,
       "", 200, R"({"presence":"online"})", false, "bad_response"},
      {"profile", "PATCH", "/v1/me", qnet::kSocialProfile, R"({"country":"DE","email":"n@x"})", 0,
       "", true, "",
       [&](const Client::SocialResult&) {
         std::lock_guard<std::mutex> g(s.mu);
         EXPECT_EQ(s.identity.country, "DE");
         EXPECT_EQ(s.identity.email, "n@x");
       }},
      {"profile answer without strings", "PATCH", "/v1/me", qnet::kSocialProfile, "{}", 200,
       R"({"country":1})", true, "",
       [&](const Client::SocialResult&) {
         // The row before left "DE" and "n@x" here. A number for the country and a missing email
         // both read as empty strings, and these overwrite the stored values rather than leave
         // them.
         std::lock_guard<std::mutex> g(s.mu);
         EXPECT_EQ(s.identity.country, "");
         EXPECT_EQ(s.identity.email, "");
       }},
      {"password with one token", "POST", "/v1/me/password", qnet::kSocialPassword, "{}", 200,
       R"({"access_token":"x","refresh_token":""})", false, "bad_response"},
      {"password", "POST", "/v1/me/password", qnet::kSocialPassword,
       std::string(R"({"current_password":")") + kPassA + R"(","new_password":")" + new_pass +
           R"(","device":"launcher"})",
       0, "", true, "",
       [&](const Client::SocialResult&) {
         // The new pair must be in the session file as well as in memory, or the next start would
         // read tokens that the change has ended.
         const auto doc = qnet::json::Parse(ReadWholeFile(SessionPath())).value;
         EXPECT_EQ(doc["access_token"].AsString(), s.access_token);
         EXPECT_EQ(doc["refresh_token"].AsString(), s.refresh_token);
         EXPECT_TRUE(seen.HasLog("1 password changed; other devices are signed out"));
       }},
      // The new pair answers; the old one died with the change.
      {"after the password change", "POST", "/v1/me/friends", qnet::kSocialAck, "{}"},
      {"invites capped", "GET", "/v1/me/invites", qnet::kSocialInvites, "", 200, Invites(40), true,
       "",
       [&](const Client::SocialResult& r) {
         // A list answer leaves the result's single invitation at its default; the entries go to
         // the cached list.
         EXPECT_EQ(r.invite.id, 0u);
         std::lock_guard<std::mutex> g(s.mu);
         // Of the 40 sent, the first 32 are kept, so the last one held has id 32.
         ASSERT_EQ(s.invites.size(), 32u);
         EXPECT_EQ(s.invites[31].id, 32u);
       }},
      {"message sent", "POST", "/v1/me/messages", qnet::kSocialMessageSent,
       R"({"xuid":"000900000000000b","body":"hello"})", 0, "", true, "",
       [](const Client::SocialResult& r) {
         // The answer's one message comes back as a list of one, in the same field the
         // conversation rows read.
         ASSERT_EQ(r.messages.size(), 1u);
         EXPECT_EQ(r.messages[0].body, "hello");
         EXPECT_EQ(r.messages[0].to_xuid, 0x000900000000000bull);
       }},
      {"message answer without id", "POST", "/v1/me/messages", qnet::kSocialMessageSent, "{}", 200,
       R"({"body":"x"})", false, "bad_response"},
      {"conversation", "GET", "/v1/me/messages/000900000000000b", qnet::kSocialConversation, "", 0,
       "", true, "",
       [](const Client::SocialResult& r) {
         ASSERT_EQ(r.messages.size(), 1u);
         EXPECT_EQ(r.messages[0].from_gamertag, "Alpha");
       }},
      {"conversations", "GET", "/v1/me/messages", qnet::kSocialConversations, "", 0, "", true, "",
       [](const Client::SocialResult& r) { EXPECT_EQ(r.messages.size(), 1u); }},
      {"404 without JSON", "GET", "/v1/me/messages", qnet::kSocialConversations, "", 404, "", false,
       "http_404"},
      {"service's code", "DELETE", "/v1/me/friends/000900000000000b", qnet::kSocialAck, "", 409,
       R"({"error":"not_friends"})", false, "not_friends"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.script_status) api.Script(r.method, r.path, r.script_status, r.script_body);
    {
      // Without the clearing, a warning from an earlier row with the same method and path could
      // answer for this one.
      std::lock_guard<std::mutex> g(seen.mu);
      seen.logs.clear();
    }
    // The count runs on over all rows, so only the difference belongs to this row.
    const int friend_events = seen.Events(qnet::EventKind::kFriendsChanged);
    Client::SocialResult res = Perform(s, r.method, r.path, r.kind, r.body);
    // Status 0 takes the scripted answer away again. The password rows need this: the first is
    // scripted with one empty token, the second has the same method and path and must reach the
    // model.
    api.Script(r.method, r.path, 0, "");
    EXPECT_EQ(res.ok, r.ok);
    EXPECT_EQ(res.error, r.error);
    EXPECT_EQ(res.status, r.script_status ? r.script_status : 200);
    const std::string warning = "2 social " + r.method + " " + r.path + " failed: " + r.error;
    EXPECT_EQ(seen.HasLog(warning), !r.ok);
    // Only a friend list that could be read reports a change; the row whose body is "nope" must
    // report none.
    EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged) - friend_events,
              r.kind == qnet::kSocialFriends && r.ok ? 1 : 0);
    if (r.check) r.check(res);
  }
  // The refresh saved the list it received, relations as numbers.
  const qnet::json::Value doc = SavedFriends(s);
  // Two entries are still saved although a later refresh failed to parse, so a bad answer does not
  // touch the document. Zed comes first here as well, in server order.
  ASSERT_EQ(doc["friends"].size(), 2u);
  EXPECT_EQ(doc["friends"][0]["xuid"].AsString(), "000900000000000b");
  EXPECT_EQ(doc["friends"][1]["relation"].AsInt(0), 3);
  ExpectNoSecrets();
}

// Responses are made by hand and passed to `FinishSocialOp`, so the tickets are set by hand too,
// and no request is sent.
TEST_F(QnetWorkerSocial, UnreachableAndTheResultCap) {
  Impl s;
  Prepare(s, MakeOptions());
  qnet::Response down;
  down.error = "Couldn't connect to server";
  Impl::SessionOp op;
  op.ticket = 1;
  op.method = "GET";
  op.path = "/v1/me/friends";
  op.kind = qnet::kSocialFriends;
  s.FinishSocialOp(std::move(op), down);
  // The warning carries the transport's own text, where the polled result below has a short fixed
  // code.
  EXPECT_TRUE(seen.HasLog("2 social GET /v1/me/friends failed: Couldn't connect to server"));
  Impl::SessionOp zero;
  zero.ticket = 2;
  zero.kind = qnet::kSocialAck;
  // A response with neither a status nor an error text still completes its operation, as a
  // failure: the poll gives 3 and the error is "unreachable".
  s.FinishSocialOp(std::move(zero), qnet::Response{});
  Client::SocialResult r;
  ASSERT_EQ(s.PollIn(s.social_results, 2, r), 3);
  EXPECT_EQ(r.error, "unreachable");
  // Results 1 and 3..130 make 129 unpolled results: the smallest ticket goes.
  qnet::Response fine;
  fine.status = 200;
  // After ticket 129 there are 128 results, 1 and 3 to 129, which is exactly the cap. Ticket 130
  // makes one too many and pushes out ticket 1.
  for (uint64_t t = 3; t <= 130; ++t) {
    Impl::SessionOp ack;
    ack.ticket = t;
    ack.kind = qnet::kSocialAck;
    s.FinishSocialOp(std::move(ack), fine);
  }
  EXPECT_EQ(s.social_results.size(), 128u);
  EXPECT_FALSE(s.social_results.count(1));
  EXPECT_TRUE(s.social_results.count(3));
  EXPECT_TRUE(s.social_results.count(130));
}

TEST_F(QnetWorkerSocial, SyncWithTheGatewayDownThenUp) {
  Impl s;
  SignIn(s, MakeOptions());
  api.Script("GET", "/v1/me/friends", 200, kFriendsTwo);
  api.Script("GET", "/v1/me/invites", 200, Invites(40));
  // Only the two hex strings survive, in either letter case: "0a" and "0B" become 0x0a and 0x0b.
  // "zz", the bare number 7 and the empty string are skipped without failing the read.
  api.Script("GET", "/v1/me/mutes", 200, R"({"muted":["0a","zz",7,"0B",""]})");
  api.Script("GET", std::string("/v1/me/titles/") + kTitleHex + "/invite", 200,
             R"({"invite":{"id":"901","from_xuid":"000900000000000b","from_gamertag":"Zed",
             "title_id":"4d5307a2","session_id":"00000000000000c1"}})");
  s.SyncSocial();
  EXPECT_TRUE(s.social_synced);
  {
    std::lock_guard<std::mutex> g(s.mu);
    ASSERT_EQ(s.friends.size(), 2u);
    EXPECT_EQ(s.friends[0].gamertag, "Amy");  // sorted by gamertag
    EXPECT_EQ(s.friends[1].gamertag, "Zed");
    EXPECT_EQ(s.invites.size(), 32u);
    EXPECT_EQ(s.mutes, (std::vector<uint64_t>{0x0a, 0x0b}));
    EXPECT_EQ(s.accepted_invite.id, 901u);
    // Remembers which invitation was announced, so that the second sync below can hold 901 again
    // without a second event.
    EXPECT_EQ(s.announced_invite_id, 901u);
  }
  EXPECT_EQ(SavedFriends(s)["friends"][0]["gamertag"].AsString(), "Amy");
  // The sync fills the list silently, unlike a friends operation, which reports a change.
  EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged), 0);
  ASSERT_EQ(seen.Events(qnet::EventKind::kInviteTaken), 1);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    const qnet::Event& e = seen.events.back();
    EXPECT_EQ(e.title_id, kTitle);
    EXPECT_EQ(e.xuid, 0x000900000000000bull);
    EXPECT_EQ(e.gamertag, "Zed");
    EXPECT_EQ(e.invite_id, 901u);
    EXPECT_EQ(e.session_id, 0xc1u);
    EXPECT_TRUE(e.accepted);
  }
  EXPECT_TRUE(seen.HasLog("1 launched into an invitation from Zed"));
  // Done once per gateway connection: a second call asks nothing.
  const size_t asked = api.Log().size();
  s.SyncSocial();
  EXPECT_EQ(api.Log().size(), asked);

  // With the gateway up the list comes from it; the same invitation is not announced again.
  s.social_synced = false;
  s.gateway_up.store(true);
  // An empty list is scripted as a trap: if the sync fetched friends now, the two cached ones
  // would be gone.
  api.Script("GET", "/v1/me/friends", 200, R"({"friends":[]})");
  const int friend_gets = api.Count("GET", "/v1/me/friends");
  s.SyncSocial();
  s.gateway_up.store(false);
  EXPECT_EQ(api.Count("GET", "/v1/me/friends"), friend_gets);
  // One read for each of the two syncs that ran; the call in between returned early. Invitations
  // are thus fetched over REST even with the gateway up.
  EXPECT_EQ(api.Count("GET", "/v1/me/invites"), 2);
  EXPECT_EQ(seen.Events(qnet::EventKind::kInviteTaken), 1);
  {
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_EQ(s.friends.size(), 2u);
    EXPECT_EQ(s.accepted_invite.id, 901u);
  }
  ExpectNoSecrets();
}

TEST_F(QnetWorkerSocial, SyncStopsWhereAListIsUnreachable) {
  Impl s;
  SignIn(s, MakeOptions());
  ApiFault busy;
  busy.status = 503;
  // Invitations are read before mutes, so a 503 here must keep the mutes from being asked for.
  // `social_synced` stays false, which leaves a later call free to try again.
  api.Fault("GET", "/v1/me/invites", busy);
  s.SyncSocial();
  EXPECT_FALSE(s.social_synced);
  EXPECT_EQ(api.Count("GET", "/v1/me/mutes"), 0);
  // A failed mutes read does not stop the sync; the launcher asks for no title invitation.
  Impl l;
  qnet::Options o = MakeOptions();
  o.launcher = true;
  SignIn(l, o);
  l.launcher = true;
  api.Fault("GET", "/v1/me/mutes", busy);
  l.SyncSocial();
  EXPECT_TRUE(l.social_synced);
  EXPECT_EQ(api.Count("GET", std::string("/v1/me/titles/") + kTitleHex + "/invite"), 0);
}

// The first object is destroyed before the second one opens the same directory. The second never
// signs in, so what it holds after `LoadCache` can only come from the saved document.
TEST_F(QnetWorkerSocial, SavedFriendsLoadBackOfflineAndInOrder) {
  {
    Impl s;
    SignIn(s, MakeOptions());
    api.Script("GET", "/v1/me/friends", 200, kFriendsTwo);
    s.SyncSocial();
  }
  Impl again;
  Prepare(again, MakeOptions());
  again.LoadCache();
  ASSERT_EQ(again.friends.size(), 2u);
  EXPECT_EQ(again.friends[0].gamertag, "Amy");
  EXPECT_EQ(again.friends[0].relation, 3);
  EXPECT_EQ(again.friends[1].presence.state, 0);  // presence is never stored
}
}  // namespace
