// The gateway over the model's WebSocket, driven step by step on a client state with no
// worker: pushed messages into the caches, the published presence, the back-off on an
// injected clock, and what a dropped connection leaves.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/qnet/client_harness.h"
#include "tests/qnet/qnet_processes.h"

namespace {
using qnet::Client;
using Impl = qnet::Client::Impl;

// Compared byte for byte, so key order and digits count. With the default presence, rich_text and
// session_id are absent, while presence_value is still sent as eight zeros.
constexpr char kPresenceAtConnect[] =
    R"({"joinable":false,"presence_value":"00000000","title_id":"4d5307a2","type":"presence"})";

// The tests call PumpGateway themselves and pass the time in, so connecting, reading, publishing
// and backing off all happen on the test's own thread, in a known order.
class QnetWorkerGateway : public ClientHarness {
 protected:
  // Puts the tokens straight into the state, since there is no Start here to load them from a
  // session file.
  void SignIn(Impl& s, qnet::Options o) {
    Prepare(s, o);
    s.launcher = o.launcher;
    auto [a, r] = api.Issue("Alpha");
    s.access_token = a;
    s.refresh_token = r;
  }
  // Pumps as the worker would, every 10 ms, until `done` or 5 s.
  static bool PumpUntil(Impl& s, const std::function<bool()>& done) {
    // Generous: a loaded machine can take seconds to answer a hello; passing tests return early.
    return WaitUntil(
        [&] {
          // Pumping before the check means that `done` sees the effects of this very step, because
          // the messages are handled on this thread.
          s.PumpGateway(s.Now());
          return done();
        },
        15000);
  }
  bool Texts(size_t n) { return api.GatewayTexts().size() >= n; }
  // Returns a copy taken under the lock, so callers can index it without holding `mu`.
  std::vector<Client::Friend> Friends(Impl& s) {
    std::lock_guard<std::mutex> g(s.mu);
    return s.friends;
  }
  qnet::Event LastEvent(uint32_t kind) {
    std::lock_guard<std::mutex> g(seen.mu);
    // Searches from the newest event. If there is none of this kind, the default event comes back
    // and the caller's field checks fail.
    for (auto it = seen.events.rbegin(); it != seen.events.rend(); ++it)
      if (it->kind == kind) return *it;
    return {};
  }
};

TEST_F(QnetWorkerGateway, PushedMessagesReachTheCaches) {
  // Kept in a variable because the expected log line is built from the parser's own error for the
  // same text.
  const std::string unparseable = "{\"type\":";
  // Messages are handled in the order sent, so the log line for the closing "END" hello proves
  // that everything before it was processed. On the way Bob is added and then removed by
  // "blocked", Cid arrives through a presence message alone, and the entry without a xuid is
  // dropped.
  api.SetGatewayPushes({
      R"({"type":"hello","gamertag":"Alpha"})",
      R"({"type":"friends","friends":[{"xuid":"0b","gamertag":"Zed","relation":"friend"},
          {"xuid":"0a","gamertag":"Amy","relation":"friend","presence":{"state":"online"}},
          {"gamertag":"NoId"}]})",
      R"({"type":"friend","friend":{"xuid":"0c","gamertag":"Bob","relation":"request_sent"}})",
      R"({"type":"friend","friend":{"xuid":"0c","gamertag":"Bob","relation":"blocked"}})",
      R"({"type":"presence","friend":{"xuid":"0d","gamertag":"Cid","relation":"friend",
          "presence":{"state":"playing","title_id":"4d5307a2"}}})",
      R"({"type":"presence","friend":{"xuid":"0a","gamertag":"Amy","relation":"friend",
          "presence":{"state":"playing"}}})",
      R"({"type":"invite","invite":{"id":"5","from_xuid":"0b","from_gamertag":"Zed",
          "title_id":"4d5307a2","session_id":"c1"}})",
      R"({"type":"invite","invite":{"id":"6","from_gamertag":"Amy"}})",
      R"({"type":"invite","invite":{"id":"5","from_gamertag":"Zed again"}})",
      R"({"type":"invite","invite":{"id":5}})",
      R"({"type":"invite_answered","invite":{"id":"5","to_xuid":"0e","to_gamertag":"Eve",
          "state":"declined","session_id":"c1"}})",
      R"({"type":"invite_taken","invite":{"id":"6","from_xuid":"0a","from_gamertag":"Amy",
          "title_id":"4d5307a2"}})",
      R"({"type":"message","message":{"id":"9","from_xuid":"0b","from_gamertag":"Zed",
          "body":"yo"}})",
      R"({"type":"Message","message":{"id":"10","from_gamertag":"Zed","body":"ignored"}})",
      R"({"type":"error","error":"rate_limited","detail":"slow down"})",
      unparseable,
      R"({"type":"hello","gamertag":"END"})",
  });
  Impl s;
  SignIn(s, MakeOptions());
  s.social_synced = true;
  ASSERT_TRUE(PumpUntil(s, [&] { return seen.HasLog("0 gateway hello for END"); }));
  EXPECT_TRUE(s.gateway_up.load());
  EXPECT_EQ(api.GatewayTitle(), kTitleHex);
  EXPECT_TRUE(seen.HasLog("1 gateway connected"));
  EXPECT_TRUE(seen.HasLog("0 gateway hello for Alpha"));

  const std::vector<Client::Friend> f = Friends(s);
  // The list is kept sorted by gamertag, not by arrival: Zed came first and ends last.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].gamertag, "Amy");
  // Amy's later presence message replaced the "online" she had in the list; "playing" is stored as
  // 2.
  EXPECT_EQ(f[0].presence.state, 2);
  EXPECT_EQ(f[1].gamertag, "Cid");
  EXPECT_EQ(f[2].gamertag, "Zed");
  // The document was last written by the "friend" message that removed Bob; the "presence"
  // that added Cid never writes it.
  qnet::json::Value doc;
  {
    // The document store has its own lock, separate from the `mu` that guards the friends in
    // memory.
    std::lock_guard<std::mutex> g(s.store_mu);
    doc = s.store.Load("friends");
  }
  ASSERT_EQ(doc["friends"].size(), 2u);
  EXPECT_EQ(doc["friends"][0]["gamertag"].AsString(), "Amy");
  EXPECT_EQ(doc["friends"][1]["gamertag"].AsString(), "Zed");

  {
    std::lock_guard<std::mutex> g(s.mu);
    // Both invites are gone: invite_answered named id 5 and invite_taken named id 6. The taken one
    // is moved to accepted_invite instead of just being removed.
    EXPECT_TRUE(s.invites.empty());
    EXPECT_EQ(s.accepted_invite.id, 6u);
    EXPECT_EQ(s.accepted_invite.from_gamertag, "Amy");
  }
  EXPECT_TRUE(seen.HasLog("1 invite from Zed"));
  EXPECT_TRUE(seen.HasLog("1 invite from Zed again"));
  EXPECT_TRUE(seen.HasLog("1 invitation from Amy accepted in the launcher"));
  EXPECT_TRUE(seen.HasLog("1 message from Zed"));
  EXPECT_TRUE(seen.HasLog("2 gateway error: rate_limited slow down"));
  EXPECT_TRUE(
      seen.HasLog("2 gateway sent unparseable JSON: " + qnet::json::Parse(unparseable).error));

  // One friends event per list, friend and presence message (the blocked one included).
  EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged), 5);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    int bob = 0;
    for (const qnet::Event& e : seen.events)
      if (e.kind == qnet::EventKind::kFriendsChanged && e.gamertag == "Bob") {
        EXPECT_EQ(e.xuid, 0x0cu);
        // Bob's messages carry no title_id, so the event is given the client's own title.
        EXPECT_EQ(e.title_id, kTitle);
        ++bob;
      }
    EXPECT_EQ(bob, 2);
  }
  // Ids 5, 6 and 5 again raise an event each. The invite whose id is the number 5 instead of a
  // string raises none.
  EXPECT_EQ(seen.Events(qnet::EventKind::kInviteReceived), 3);
  const qnet::Event answered = LastEvent(qnet::EventKind::kInviteAnswered);
  // For an answer, the event names the person who replied, from to_xuid and to_gamertag. For a
  // taken invite further down, it names the sender.
  EXPECT_EQ(answered.xuid, 0x0eu);
  EXPECT_EQ(answered.gamertag, "Eve");
  EXPECT_EQ(answered.invite_id, 5u);
  EXPECT_EQ(answered.session_id, 0xc1u);
  EXPECT_FALSE(answered.accepted);
  const qnet::Event taken = LastEvent(qnet::EventKind::kInviteTaken);
  EXPECT_EQ(taken.invite_id, 6u);
  EXPECT_EQ(taken.title_id, kTitle);
  EXPECT_EQ(taken.xuid, 0x0au);
  EXPECT_TRUE(taken.accepted);
  // Type names are matched with case, so the "Message" entry is ignored and one event remains.
  ASSERT_EQ(seen.Events(qnet::EventKind::kMessageReceived), 1);
  const qnet::Event msg = LastEvent(qnet::EventKind::kMessageReceived);
  EXPECT_EQ(msg.text, "yo");
  EXPECT_EQ(msg.xuid, 0x0bu);
  EXPECT_EQ(msg.title_id, kTitle);

  // The presence queued at connect, then a changed one.
  ASSERT_TRUE(PumpUntil(s, [&] { return Texts(1); }));
  EXPECT_EQ(api.GatewayTexts()[0], kPresenceAtConnect);
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Written directly under the lock, with the dirty flag set by hand, because SetPresence does
    // nothing on a client that was not started.
    s.presence_out = {0x2a, "In menus", 0xc1, true};
    s.presence_dirty = true;
  }
  ASSERT_TRUE(PumpUntil(s, [&] { return Texts(2); }));
  // presence_value is padded to 8 hex digits and session_id to 16, and the two fields missing at
  // connect now appear because they have values.
  EXPECT_EQ(api.GatewayTexts()[1],
            R"({"joinable":true,"presence_value":"0000002a","rich_text":"In menus",)"
            R"("session_id":"00000000000000c1","title_id":"4d5307a2","type":"presence"})");
  s.DropGateway("shutting down");
  EXPECT_TRUE(seen.HasLog("1 gateway closed: shutting down"));
  ExpectNoSecrets();
}

TEST_F(QnetWorkerGateway, InvitesStayBoundedOldestFirst) {
  std::vector<std::string> pushes;
  for (int i = 1; i <= 40; ++i)
    pushes.push_back(R"({"type":"invite","invite":{"id":")" + std::to_string(i) + "\"}}");
  // Repeats an id that is already held. It must replace that entry in place; if it were added as a
  // new one, the oldest invite left would be 10 instead of 9.
  pushes.push_back(R"({"type":"invite","invite":{"id":"40","from_gamertag":"again"}})");
  pushes.push_back(R"({"type":"hello","gamertag":"END"})");
  api.SetGatewayPushes(pushes);
  Impl s;
  SignIn(s, MakeOptions());
  ASSERT_TRUE(PumpUntil(s, [&] { return seen.HasLog("gateway hello for END"); }));
  std::lock_guard<std::mutex> g(s.mu);
  // Of the 40 ids, the list keeps the newest 32, so 1 to 8 are dropped and 9 is at the front.
  ASSERT_EQ(s.invites.size(), 32u);
  EXPECT_EQ(s.invites.front().id, 9u);
  EXPECT_EQ(s.invites.back().id, 40u);
  EXPECT_EQ(s.invites.back().from_gamertag, "again");
}

TEST_F(QnetWorkerGateway, RefusedUpgradesBackOff) {
  api.RefuseUpgrades(true);
  Impl s;
  SignIn(s, MakeOptions());
  s.social_synced = true;
  int64_t t = 1000;
  // The wait doubles from 2000 ms after each refusal and is capped at 300000: after 256000 the
  // next step would be 512000, so it stays at the cap.
  const int64_t waits[] = {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  for (int64_t want : waits) {
    // The service logs refused upgrades too, so one more log entry means exactly one attempt.
    const size_t asked = api.Log().size();
    EXPECT_EQ(s.PumpGateway(t + 0), want);
    EXPECT_EQ(api.Log().size(), asked + 1);
    EXPECT_FALSE(s.social_synced);
    // Set again so that the next refusal has something to clear; a failed connection must always
    // ask for a new social sync.
    s.social_synced = true;
    // Nothing is tried before the wait is over.
    EXPECT_EQ(s.PumpGateway(t + want - 1), 1);
    EXPECT_EQ(api.Log().size(), asked + 1);
    // Moves to the exact end of the wait, where the next attempt is due. The attempts fall at
    // 1000, 3000, 7000 and so on.
    t += want;
  }
  EXPECT_FALSE(s.gateway_up.load());
  EXPECT_EQ(api.GatewayUpgrades(), 0);
  EXPECT_TRUE(seen.HasLog("0 gateway: "));
  EXPECT_FALSE(seen.HasLog("gateway closed"));
  // The gateway was not up at any point, so there was no friend state to take back and no event to
  // raise.
  EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged), 0);
  // A connection resets the back-off.
  api.RefuseUpgrades(false);
  EXPECT_EQ(s.PumpGateway(t), qnet::kGatewayPollMs);
  EXPECT_TRUE(s.gateway_up.load());
  // Back at the first step, so the next failure waits 2 s again instead of 5 minutes.
  EXPECT_EQ(s.gateway_backoff_ms, 2000);
}

TEST_F(QnetWorkerGateway, ADropMarksFriendsOfflineAndReconnectsAfterTwoSeconds) {
  api.SetGatewayPushes({R"({"type":"friends","friends":[{"xuid":"0a","gamertag":"Amy",
      "relation":"friend","presence":{"state":"playing"}}]})"});
  Impl s;
  SignIn(s, MakeOptions());
  ASSERT_TRUE(PumpUntil(s, [&] { return Friends(s).size() == 1; }));
  EXPECT_EQ(Friends(s)[0].presence.state, 2);
  s.social_synced = true;
  // Counted before the drop, so the check below can ask for exactly one more event.
  const int events = seen.Events(qnet::EventKind::kFriendsChanged);
  api.GatewayDropNow();
  int64_t wait = 0, t = 0;
  // `t` and `wait` keep the values of the pump that noticed the drop. The later steps are measured
  // from that `t`, which makes the 1999 and 2000 ms checks exact.
  ASSERT_TRUE(WaitUntil([&] {
    t = s.Now();
    wait = s.PumpGateway(t);
    return !s.gateway_up.load();
  }));
  EXPECT_EQ(wait, 2000);
  EXPECT_FALSE(s.social_synced);
  // Amy stays in the list after the drop; only her presence goes back to 0.
  EXPECT_EQ(Friends(s)[0].presence.state, 0);
  EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged), events + 1);
  // The xuid is 0 because one event stands for the whole list, not for a single friend.
  EXPECT_EQ(LastEvent(qnet::EventKind::kFriendsChanged).xuid, 0u);
  EXPECT_TRUE(seen.HasLog("1 gateway closed: "));
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The flag is set again by the drop although the values did not change; this is what makes the
    // next connection publish them.
    EXPECT_TRUE(s.presence_dirty);
  }
  // One millisecond early, the pump returns the time left, 1, and makes no attempt. At 2000 it
  // connects.
  EXPECT_EQ(s.PumpGateway(t + 1999), 1);
  EXPECT_EQ(api.GatewayUpgrades(), 1);
  EXPECT_EQ(s.PumpGateway(t + 2000), qnet::kGatewayPollMs);
  EXPECT_EQ(api.GatewayUpgrades(), 2);
  // The new connection sends the presence again.
  ASSERT_TRUE(PumpUntil(s, [&] { return Texts(2); }));
  EXPECT_EQ(api.GatewayTexts()[1], kPresenceAtConnect);
}

TEST_F(QnetWorkerGateway, LauncherNeverPublishes) {
  Impl s;
  qnet::Options o = MakeOptions();
  o.launcher = true;
  SignIn(s, o);
  ASSERT_TRUE(PumpUntil(s, [&] { return s.gateway_up.load(); }));
  // Extra pumps after the connection give a pending presence several chances to go out, so the
  // empty text list at the end means something.
  for (int i = 0; i < 3; ++i) s.PumpGateway(s.Now());
  s.DropGateway("shutting down");
  // The close frame comes after anything the client sent before it.
  ASSERT_TRUE(WaitUntil([&] {
    // Opcode 8 is the WebSocket close frame.
    for (const ClientFrame& f : api.service().Frames())
      if (f.opcode == 8) return true;
    return false;
  }));
  EXPECT_TRUE(api.GatewayTexts().empty());
}

TEST_F(QnetWorkerGateway, PresenceThatCannotBeSentStaysDirty) {
  Impl s;
  // Prepare alone leaves the state without tokens or a connection, and with the presence still
  // due.
  Prepare(s, MakeOptions());
  s.PublishPresence();  // not connected: nothing taken
  {
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_TRUE(s.presence_dirty);
  }
  // PublishPresence must clear the flag only after a successful send. If it cleared it first, a
  // presence lost on a closed socket would not be sent again.
  s.gateway_up.store(true);  // thinks it is up, but the socket is closed
  s.PublishPresence();
  std::lock_guard<std::mutex> g(s.mu);
  EXPECT_TRUE(s.presence_dirty);
}

TEST_F(QnetWorkerGateway, TheUpgradeCarriesTheBearerAndTheTitle) {
  Impl s;
  SignIn(s, MakeOptions());
  const qnet::WebSocket::Options o = s.GatewayOptions();
  EXPECT_EQ(o.url, api.base_url() + "/v1/gateway?title_id=4d5307a2");
  EXPECT_EQ(o.bearer, s.access_token);
  EXPECT_EQ(o.timeout_ms, 10000);
  // A token the service does not know is refused at the upgrade.
  s.access_token = "at-unknown";
  // A refused token counts as a failed connection and starts the usual back-off at 2000 ms.
  EXPECT_EQ(s.PumpGateway(s.Now()), 2000);
  EXPECT_EQ(api.GatewayUpgrades(), 0);
  EXPECT_EQ(api.Log().back().auth, "bad");
}
class QnetWorkerGatewayE2e : public QnetProcesses {};

TEST_F(QnetWorkerGatewayE2e, PushedFriendsSortedAndThePresenceRecorded) {
  // The file holds one JSON message per line, and the fake service is told to push them to the
  // client.
  WriteWholeFile(fake_dir / "push.txt",
                 R"({"type":"hello","gamertag":"Alpha"})"
                 "\n"
                 R"({"type":"friends","friends":[{"xuid":"000900000000000b","gamertag":"Zed",)"
                 R"("relation":"friend","presence":{"state":"online"}},{"xuid":"000900000000000a",)"
                 R"("gamertag":"Amy","relation":"friend"},{"xuid":"000900000000000c",)"
                 R"("gamertag":"Bob","relation":"request_sent"}]})"
                 "\n");
  StartFake({"--push", (fake_dir / "push.txt").string()});
  ProcessResult r =
      Hook({"client", data.path().string(), kTitleHex, "gateway", "5000", "friends", "invites"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The output is sorted by gamertag. Bob's request_sent prints as rel=2 and a friend as rel=1;
  // state is 1 for "online" and 0 where no presence was sent.
  EXPECT_TRUE(Has(r.out,
                  "gateway up\n"
                  "friend 000900000000000a Amy rel=1 state=0\n"
                  "friend 000900000000000c Bob rel=2 state=0\n"
                  "friend 000900000000000b Zed rel=1 state=1\n"))
      << r.out;
  // The service is stopped before its log is read, so the file is no longer being written.
  fake->Stop();
  const std::string log = ReadWholeFile(fake_dir / "requests.log");
  EXPECT_TRUE(Has(log, "GET /v1/gateway?title_id=4d5307a2 auth=ok\n")) << log;
  EXPECT_TRUE(Has(log, std::string("WS ") + kPresenceAtConnect + "\n")) << log;
  EXPECT_FALSE(Has(r.out + log, "at-kill-0001"));
}

TEST_F(QnetWorkerGatewayE2e, NoGatewayWithoutAService) {
  StartFake();
  // Starting the service and then killing it leaves the usual setup in place with nothing
  // answering behind it. The client must give up after its short wait and report failure.
  fake->Kill(SIGKILL);
  ProcessResult r = Hook({"client", data.path().string(), kTitleHex, "gateway", "300"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.out, "gateway down\n")) << r.out;
}
}  // namespace
