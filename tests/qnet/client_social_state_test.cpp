// The cached social state as callers see it through the accessors, after each gateway push of
// a running client, with the "friends" document after the pushes that save; and an account's
// sign-in, failed sign-in and sign-out through the facade, with no secret in any output.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/qnet/client_harness.h"
#include "tests/support/capture.h"

namespace {
using qnet::Client;
namespace fs = std::filesystem;

std::string FriendJson(const char* xuid, const char* tag, const char* relation,
                       const std::string& extra = "") {
  return std::string(R"({"xuid":")") + xuid + R"(","gamertag":")" + tag + R"(","relation":")" +
         relation + "\"" + extra + "}";
}

std::string InviteJson(int id) {
  return R"({"id":")" + std::to_string(id) + R"(","from_xuid":"000900000000000b",)" +
         R"("from_gamertag":"Zed","title_id":"4d5307a2","session_id":"00000000000000c1"})";
}

class QnetSocialState : public ClientHarness {
 protected:
  void TearDown() override { c.Stop(); }
  // Pushes one gateway text and waits for the event it brings.
  void Push(const std::string& text, uint32_t kind) {
    const int before = seen.Events(kind);
    api.GatewayPush(text);
    ASSERT_TRUE(WaitUntil([&] { return seen.Events(kind) > before; })) << text;
  }
  // The sign-out pass has sent its account change, and one more worker pass has ended, so
  // any later event would have been counted too.
  void WaitPassEnd(int changes_before) {
    ASSERT_TRUE(
        WaitUntil([&] { return seen.Events(qnet::EventKind::kAccountChanged) > changes_before; }));
    const uint64_t now = c.impl().passes.load();
    c.Poke();
    ASSERT_TRUE(WaitUntil([&] { return c.impl().passes.load() > now; }));
  }
  std::vector<std::string> Tags() {
    std::vector<std::string> out;
    for (const Client::Friend& f : c.friends()) out.push_back(f.gamertag);
    return out;
  }
  std::vector<std::string> SavedTags() {
    std::vector<std::string> out;
    qnet::json::Value doc;
    {
      std::lock_guard<std::mutex> g(c.impl().store_mu);
      doc = c.impl().store.Load("friends");
    }
    for (const qnet::json::Value& f : doc["friends"].items)
      out.push_back(f["gamertag"].AsString() + ":" + std::to_string(f["gamerscore"].AsInt(0)));
    return out;
  }
  Client c;
};

TEST_F(QnetSocialState, PushesAndSnapshots) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  ASSERT_TRUE(c.Start(MakeOptions()));
  ASSERT_TRUE(WaitUntil([&] { return c.gateway_connected(); }));
  using qnet::EventKind;

  // A whole list: taken as sent (a blocked entry included), sorted by bytes, saved.
  Push(R"({"type":"friends","friends":[)" + FriendJson("a1", "alice", "friend") + "," +
           FriendJson("c3", "Carl", "request_received") + "," +
           FriendJson("b2", "Bob", "friend", R"(,"gamerscore":5)") + "," +
           FriendJson("e5", "Eve", "blocked") + "," + FriendJson("0", "Nobody", "friend") + "]}",
       EventKind::kFriendsChanged);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"Bob", "Carl", "Eve", "alice"}));
  EXPECT_EQ(SavedTags(), (std::vector<std::string>{"Bob:5", "Carl:0", "Eve:0", "alice:0"}));
  EXPECT_TRUE(c.AreFriends(0xa1));
  EXPECT_FALSE(c.AreFriends(0xc3));
  EXPECT_FALSE(c.AreFriends(0x99));
  Client::Friend f;
  ASSERT_TRUE(c.FriendByXUID(0xc3, f));
  EXPECT_EQ(f.relation, qnet::kRelationRequestReceived);

  // One friend: added in its place and saved.
  Push(R"({"type":"friend","friend":)" + FriendJson("d4", "Dan", "request_sent") + "}",
       EventKind::kFriendsChanged);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"Bob", "Carl", "Dan", "Eve", "alice"}));
  EXPECT_EQ(SavedTags().size(), 5u);

  // Relation 4 on a single entry removes it; so does a relation name in the wrong case.
  Push(R"({"type":"friend","friend":)" + FriendJson("e5", "Eve", "blocked") + "}",
       EventKind::kFriendsChanged);
  Push(R"({"type":"friend","friend":)" + FriendJson("d4", "Dan", "Friend") + "}",
       EventKind::kFriendsChanged);
  EXPECT_EQ(Tags(), (std::vector<std::string>{"Bob", "Carl", "alice"}));
  EXPECT_EQ(SavedTags(), (std::vector<std::string>{"Bob:5", "Carl:0", "alice:0"}));

  // Presence: the cache changes, the document does not.
  Push(R"({"type":"presence","friend":)" +
           FriendJson("b2", "Bob", "friend",
                      R"(,"gamerscore":9,"presence":{"state":"playing","title_id":"4d5307a2",)"
                      R"("rich_text":"In menus","session_id":"ffffffffffffffff"})") +
           "}",
       EventKind::kFriendsChanged);
  ASSERT_TRUE(c.FriendByXUID(0xb2, f));
  EXPECT_EQ(f.gamerscore, 9);
  EXPECT_EQ(f.presence.state, 2);
  EXPECT_EQ(f.presence.rich_text, "In menus");
  EXPECT_EQ(f.presence.session_id, ~uint64_t(0));
  EXPECT_EQ(SavedTags(), (std::vector<std::string>{"Bob:5", "Carl:0", "alice:0"}));

  // Invitations: 33 pushed into a list of at most 32 drop the first.
  const int received = seen.Events(EventKind::kInviteReceived);
  for (int id = 1; id <= 33; ++id)
    api.GatewayPush(R"({"type":"invite","invite":)" + InviteJson(id) + "}");
  ASSERT_TRUE(
      WaitUntil([&] { return seen.Events(EventKind::kInviteReceived) == received + 33; }, 10000));
  std::vector<Client::Invite> held = c.invites();
  ASSERT_EQ(held.size(), 32u);
  EXPECT_EQ(held.front().id, 2u);
  EXPECT_EQ(held.back().id, 33u);
  EXPECT_TRUE(seen.HasLog("1 invite from Zed"));

  // Taken in the launcher: held as the accepted one, out of the list, the same on every read.
  Client::Invite accepted;
  EXPECT_FALSE(c.AcceptedInvite(accepted));
  Push(R"({"type":"invite_taken","invite":)" + InviteJson(5) + "}", EventKind::kInviteTaken);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.AcceptedInvite(accepted));
    EXPECT_EQ(accepted.id, 5u);
    EXPECT_EQ(accepted.session_id, 0xc1u);
  }
  held = c.invites();
  EXPECT_EQ(held.size(), 31u);
  for (const Client::Invite& inv : held) EXPECT_NE(inv.id, 5u);
  EXPECT_TRUE(seen.HasLog("1 invitation from Zed accepted in the launcher"));
}

TEST_F(QnetSocialState, SignInFailedSignInAndSignOutKeepEverySecretIn) {
  c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
  std::string err;
  Client::SocialResult in, refused;
  err = CaptureStderr([&] {
    ASSERT_TRUE(c.Start(MakeOptions()));
    EXPECT_EQ(c.status(), "signed out: no session; sign in with the launcher");
    {
      const uint64_t t = c.SignIn("Alpha", kPassA);
      ASSERT_TRUE(WaitUntil([&] { return c.Poll(t, in) >= 2; }));
    }
    ASSERT_TRUE(in.ok) << in.error;
    ASSERT_TRUE(WaitUntil([&] { return c.status() == "signed in as Alpha"; })) << c.status();
    EXPECT_TRUE(c.online());
    EXPECT_EQ(c.identity().xuid, kXuidA);
  });

  // The session file holds the pair the service issued, for the owner alone.
  struct stat st {};
  ASSERT_EQ(stat(SessionPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = ReadWholeFile(SessionPath());
  const qnet::json::Value doc = qnet::json::Parse(file).value;
  const std::vector<std::string> secrets = api.Secrets();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), doc["access_token"].AsString()),
            secrets.end());
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), doc["refresh_token"].AsString()),
            secrets.end());
  EXPECT_FALSE(Has(file, kPassA));

  // A wrong password: refused, and the account, the tokens and the status stay.
  err += CaptureStderr([&] {
    {
      const uint64_t t = c.SignIn("Alpha", kPassB);
      ASSERT_TRUE(WaitUntil([&] { return c.Poll(t, refused) >= 2; }));
    }
  });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "bad_credentials");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(seen.HasLog("1 sign-in /v1/auth/login failed: bad_credentials"));
  EXPECT_EQ(ReadWholeFile(SessionPath()), file);
  EXPECT_EQ(c.identity().xuid, kXuidA);
  EXPECT_EQ(c.status(), "signed in as Alpha");
  // The account still works with the kept pair.
  Client::SocialResult after;
  {
    const uint64_t t = c.AddFriend(kXuidB);
    ASSERT_TRUE(WaitUntil([&] { return c.Poll(t, after) >= 2; }));
  }
  EXPECT_TRUE(after.ok) << after.error;
  ASSERT_TRUE(fs::exists(dir / "identity.bin"));
  ASSERT_TRUE(fs::exists(dir / "friends.bin"));

  // Sign-out: forgotten at once, then the pass tells the service and removes the files.
  const int changes = seen.Events(qnet::EventKind::kAccountChanged);
  err += CaptureStderr([&] {
    c.SignOut();
    EXPECT_EQ(c.identity().xuid, qnet::kPlaceholderXuid);
    ASSERT_TRUE(WaitUntil([&] { return c.status() == "signed out"; })) << c.status();
    WaitPassEnd(changes);
  });
  const std::vector<ApiLogEntry> log = api.Log();
  ASSERT_FALSE(log.empty());
  bool logout = false;
  for (const ApiLogEntry& e : log)
    if (e.method == "POST" && e.target == "/v1/auth/logout") logout = e.auth == "ok";
  EXPECT_TRUE(logout);
  EXPECT_FALSE(fs::exists(SessionPath()));
  EXPECT_FALSE(fs::exists(dir / "identity.bin"));
  EXPECT_FALSE(fs::exists(dir / "friends.bin"));
  EXPECT_EQ(seen.Events(qnet::EventKind::kAccountChanged) - changes, 1);
  EXPECT_FALSE(c.online());
  EXPECT_TRUE(c.friends().empty());
  EXPECT_TRUE(c.mute_list().empty());
  Client::Invite none;
  EXPECT_FALSE(c.AcceptedInvite(none));

  // Nothing the client produced holds a password or a token: the log lines, the events,
  // the result texts, standard error.
  ExpectNoSecrets(err + in.error + refused.error + after.error + c.status());
}

// A sync pass whose identity answer comes back after `SignOut` forgot the account: the
// answer is dropped, so the account does not return and one account change is reported.
TEST_F(QnetSocialState, AnIdentityAnswerInFlightAtSignOutIsDropped) {
  auto [a, r] = api.Issue("Alpha");
  WriteSession(a, r);
  c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
  ASSERT_TRUE(c.Start(MakeOptions()));
  ASSERT_TRUE(WaitUntil([&] { return c.online() && c.impl().passes.load() >= 1; }));
  api.Script("GET", "/v1/me", 200, R"({"xuid":"0009000000a1b2c3","gamertag":"Alpha"})");
  api.ScriptDelay("GET", "/v1/me", 500);
  const int asked = api.Count("GET", "/v1/me");
  const int changes = seen.Events(qnet::EventKind::kAccountChanged);
  c.Poke();
  ASSERT_TRUE(WaitUntil([&] { return api.Count("GET", "/v1/me") > asked; }));
  c.SignOut();
  ASSERT_TRUE(WaitUntil([&] { return c.status() == "signed out"; })) << c.status();
  WaitPassEnd(changes);
  EXPECT_EQ(seen.Events(qnet::EventKind::kAccountChanged) - changes, 1);
  EXPECT_EQ(c.identity().xuid, qnet::kPlaceholderXuid);
  EXPECT_FALSE(fs::exists(dir / "identity.bin"));
}

}  // namespace
