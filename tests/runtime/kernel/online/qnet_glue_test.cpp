// The glue's spine over a scripted client: start gating, the relays, the sign-in grace, the
// published name and presence, and shutdown.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using QnetGlue = OnlineFixture;

// These tests drive the glue through its own calls and injected events, with the client behind it
// scripted through `fake`, and check the stderr lines, the notifications posted and the calls the
// client recorded. Tests of starting run in a child process, since they change the environment and
// go through the real start. Most others begin with QnetGlue_StartedForTest, which marks the glue
// started without a call reaching the client. Grace tests flip fake.isOnline and move the fake
// clock, then query or raise an event so that the glue notices.
struct StartCase {
  const char* name;
  const char* noQnet;  // null: unset
  const char* online;
  uint32_t title;
  const char* line;
  bool started;
};

TEST_F(QnetGlue, EachGateWritesItsLineAndStartsOnlyWhenAllowed) {
  const char* kLauncher =
      "[kernel] [qnet] not started through the Quillnet launcher (TG_QNET_ONLINE is unset): the "
      "default profile, offline \xE2\x80\x94 no account, no co-op\n";
  // The rows fix the precedence and how values are read. TG_NO_QNET set to "1" wins over an online
  // switch that is also on, while "0" counts as not set. For TG_QNET_ONLINE, "1x" starts but "yes"
  // and "0" do not, so the gate neither compares the whole string with "1" nor merely asks whether
  // the variable exists.
  const StartCase cases[] = {
      {"no-qnet wins", "1", "1", 0x4D5307A2, "[kernel] [qnet] disabled by TG_NO_QNET\n", false},
      {"no-qnet 0", "0", "1", 0x4D5307A2,
       "[kernel] [qnet] TG_QNET_ONLINE: the title will be told it is signed in to Live\n", true},
      {"title 0", nullptr, "1", 0, "[kernel] [qnet] no title id, not starting\n", false},
      {"yes", nullptr, "yes", 0x4D5307A2, kLauncher, false},
      {"zero", nullptr, "0", 0x4D5307A2, kLauncher, false},
      {"unset", nullptr, nullptr, 0x4D5307A2, kLauncher, false},
      {"on", nullptr, "1x", 0x4D5307A2,
       "[kernel] [qnet] TG_QNET_ONLINE: the title will be told it is signed in to Live\n", true},
  };
  for (const StartCase& c : cases) {
    // A child per row keeps its environment and the glue's started state away from the next row.
    // Its memory is lost on exit, so results come back as text on stderr.
    ProcessResult r = RunInChild([&] {
      EnsureTestGuestMemory();
      c.noQnet ? setenv("TG_NO_QNET", c.noQnet, 1) : unsetenv("TG_NO_QNET");
      c.online ? setenv("TG_QNET_ONLINE", c.online, 1) : unsetenv("TG_QNET_ONLINE");
      unsetenv("TG_QNET_SOCIAL_TEST");
      unsetenv("TG_QNET_STATS_TEST");
      FakeQnetClient fake;
      fake.statusText = "offline (scripted)";
      TgQnet_Start(c.title);
      // Printed before the shutdown, so the number covers the start alone. It counts all recorded
      // calls: starts=1 also means that starting made no other call to the client.
      std::fprintf(stderr, "starts=%zu\n", fake.Calls().size());
      TgQnet_Shutdown(0);
    });
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_TRUE(Has(r.err, c.line)) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.started ? "starts=1\n" : "starts=0\n")) << c.name << "\n" << r.err;
    // Comparing with c.started checks both directions: the client's status line must appear after
    // a start and must be absent when a gate stopped it.
    EXPECT_EQ(Has(r.err, "[kernel] [qnet] offline (scripted)\n"), c.started) << c.name;
  }
}

// Three start calls give two client starts: the first fails and leaves the glue unstarted, the
// second succeeds, and the third finds it running and does not reach the client.
TEST_F(QnetGlue, AFailedStartIsTriedAgainAndASuccessOnlyOnce) {
  ProcessResult r = RunInChild([] {
    EnsureTestGuestMemory();
    unsetenv("TG_NO_QNET");
    setenv("TG_QNET_ONLINE", "1", 1);
    FakeQnetClient fake;
    fake.startResult = false;
    TgQnet_Start(0x4D5307A2);
    // After the failed start the glue answers as if never started: not signed in, and the name is
    // the caller's own fallback.
    std::fprintf(stderr, "signed-in=%d gamertag=%s\n", TgQnet_SignedIn(),
                 TgQnet_Gamertag("Fallback"));
    fake.startResult = true;
    {
      std::lock_guard lock(fake.mutex());
      fake.id.xuid = 0x0009000000000019ull;
      fake.id.gamertag = "HarborOne";
    }
    fake.isOnline = true;
    TgQnet_Start(0x4D5307A2);
    TgQnet_Start(0x4D5307A2);
    std::fprintf(stderr, "starts=%zu signed-in=%d gamertag=%s title=%08X\n", fake.Calls().size(),
                 TgQnet_SignedIn(), TgQnet_Gamertag("Fallback"), fake.startedWith.title_id);
    TgQnet_Shutdown(0);
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(CountOf(r.err, "[kernel] [qnet] failed to start\n"), 1u) << r.err;
  EXPECT_TRUE(Has(r.err, "signed-in=0 gamertag=Fallback\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "starts=2 signed-in=1 gamertag=HarborOne title=4D5307A2\n")) << r.err;
  // Two, not one: the line is written before the client's result is known, so the failed attempt
  // writes it as well. The third call adds none.
  EXPECT_EQ(CountOf(r.err, "[kernel] [qnet] TG_QNET_ONLINE: the title will be told"), 2u);
  EXPECT_TRUE(Has(r.err,
                  "[kernel] [qnet] the title asked for the user's name and got "
                  "'HarborOne' (xuid 0009000000000019)\n"))
      << r.err;
}

TEST_F(QnetGlue, LogLinesCarryTheirLevelWordAndNoneIsFiltered) {
  // 7 and -1 have no level word and come out as "?", for example "[kernel] [qnet] ?: a line". The
  // debug row shows that the lowest level is written too.
  const std::pair<int, const char*> levels[] = {{0, "debug"}, {1, "info"}, {2, "warning"},
                                                {3, "error"}, {7, "?"},    {-1, "?"}};
  for (const auto& entry : levels) {
    const qnet::LogLevel level = qnet::LogLevel(entry.first);
    const std::string err = CaptureStderr([&] { QnetGlue_OnLogForTest(level, "a line"); });
    EXPECT_EQ(err, std::string("[kernel] [qnet] ") + entry.second + ": a line\n");
  }
}

TEST_F(QnetGlue, EventsWriteTheirLines) {
  QnetGlue_StartedForTest(true);
  struct Case {
    qnet::Event event;
    const char* line;
  };
  // Fields left unset pick the other wording. Without a name the unlock line falls back to the id
  // and drops the score, and an answer with nothing but a gamertag reads as declined. The session
  // id 0xABC is padded to 16 hex digits.
  qnet::Event named, unnamed, invite, answered, message;
  named.kind = qnet::kAchievementUnlocked;
  named.achievement_name = "First Light";
  named.gamerscore = 10;
  unnamed.kind = qnet::kAchievementUnlocked;
  unnamed.achievement_id = 2;
  invite.kind = qnet::kInviteReceived;
  invite.gamertag = "HarborTwo";
  invite.session_id = 0xABCull;
  answered.kind = qnet::kInviteAnswered;
  answered.gamertag = "HarborTwo";
  message.kind = qnet::kMessageReceived;
  message.gamertag = "HarborTwo";
  message.text = "hello";
  const Case cases[] = {
      {named, "[kernel] [qnet] achievement unlocked: First Light (10 G)\n"},
      {unnamed, "[kernel] [qnet] achievement unlocked: id 2\n"},
      {invite, "[kernel] [qnet] invite from HarborTwo to session 0000000000000ABC\n"},
      {answered, "[kernel] [qnet] HarborTwo declined the invitation\n"},
      {message, "[kernel] [qnet] message from HarborTwo: hello\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CaptureStderr([&] { QnetGlue_OnEventForTest(c.event); }), c.line);
}

// The name has 20 characters. The log line keeps them all, but the title gets the first 15,
// "TwentyCharacter".
TEST_F(QnetGlue, AnAccountChangePublishesTheNameCutTo15AndTellsTheTitle) {
  QnetGlue_StartedForTest(true);
  EXPECT_STREQ(TgQnet_Gamertag("Fallback"), "Fallback");
  {
    std::lock_guard lock(fake.mutex());
    fake.id.xuid = 0x0009000000000019ull;
    fake.id.gamertag = "TwentyCharacterNames";
  }
  qnet::Event e;
  e.kind = qnet::kAccountChanged;
  const std::string err = CaptureStderr([&] { QnetGlue_OnEventForTest(e); });
  EXPECT_TRUE(Has(err, "[kernel] [qnet] signed in as TwentyCharacterNames\n")) << err;
  EXPECT_STREQ(TgQnet_Gamertag("Fallback"), "TwentyCharacter");
  EXPECT_EQ(Posted().Count(kNotifySigninChanged), 1u);
  EXPECT_EQ(TgQnet_Xuid(7), 0x0009000000000019ull);
  {
    std::lock_guard lock(fake.mutex());
    // An emptied identity stands for a sign-out. Once the event is relayed, the published name
    // must be gone and both queries must return the caller's argument again.
    fake.id = qnet::Identity{};
    fake.id.gamertag = "";
  }
  QnetGlue_OnEventForTest(e);
  EXPECT_STREQ(TgQnet_Gamertag("Fallback"), "Fallback");
  EXPECT_EQ(TgQnet_Xuid(7), 7u);
}

// The title polls the XUID and asks for the name as soon as it appears; the account-changed
// event may still be on its way, and the name must not be the fallback then.
TEST_F(QnetGlue, TheNameComesWithTheXuidBeforeTheAccountChangeIsRelayed) {
  QnetGlue_StartedForTest(true);
  {
    std::lock_guard lock(fake.mutex());
    fake.id.xuid = 0x0009000000000019ull;
    fake.id.gamertag = "HarborOne";
  }
  // No event is raised in this test, so the queries themselves have to pick up the client's new
  // identity.
  EXPECT_EQ(TgQnet_Xuid(7), 0x0009000000000019ull);
  CaptureStderr([] { EXPECT_STREQ(TgQnet_Gamertag("Fallback"), "HarborOne"); });
  {
    std::lock_guard lock(fake.mutex());
    fake.id = qnet::Identity{};
    fake.id.gamertag = "";
  }
  // The same holds on the way out: the cleared identity is seen without an event, and the earlier
  // name must not linger.
  EXPECT_EQ(TgQnet_Xuid(7), 7u);
  EXPECT_STREQ(TgQnet_Gamertag("Fallback"), "Fallback");
}

TEST_F(QnetGlue, NotStartedEveryQueryFallsBackAndRecordsNothing) {
  // The client is online on purpose: the glue's own started state has to decide the answers,
  // whatever the client would say.
  fake.isOnline = true;
  EXPECT_FALSE(TgQnet_SignedIn());
  EXPECT_FALSE(TgQnet_SignedInToLive());
  EXPECT_EQ(TgQnet_Xuid(5), 5u);
  TgQnet_RecordAchievements({1});
  TgQnet_RecordStats({TgQnetStatView{1, {}}});
  TgQnet_SetPresence(3);
  TgQnet_Shutdown(10);
  // One check covers the achievements, the stats, the presence and the shutdown's flush, since a
  // call from any of them would be recorded here.
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(Has(TgQnet_CapturesDir(), "captures"));
}

TEST_F(QnetGlue, TheSamePresenceTwicePublishesOnce) {
  QnetGlue_StartedForTest(true);
  // Session 0, not joinable, equals the state after a reset, so it is no change and nothing is
  // published.
  TgQnet_SetPresenceSession(0, false);
  EXPECT_TRUE(fake.presences.empty());
  const std::string err = CaptureStderr([] {
    TgQnet_SetPresence(3);
    TgQnet_SetPresence(3);
  });
  EXPECT_EQ(err, "[kernel] [qnet] presence value 3\n");
  TgQnet_SetPresenceSession(0x1234, true);
  TgQnet_SetPresenceSession(0x1234, true);
  // Five calls leave two publishes: presence 3 once and session 0x1234 once. ASSERT stops the test
  // here if the count is off, before the entries are indexed.
  ASSERT_EQ(fake.presences.size(), 2u);
  EXPECT_EQ(fake.presences[0].presence_value, 3u);
  EXPECT_EQ(fake.presences[1].session_id, 0x1234u);
  EXPECT_TRUE(fake.presences[1].joinable);
  // The session call did not mention the presence value, yet the publish carries 3: the glue
  // merges both parts and sends the whole.
  EXPECT_EQ(fake.presences[1].presence_value, 3u);
}

TEST_F(QnetGlue, RecordsPassUnchangedToTheClient) {
  QnetGlue_StartedForTest(true);
  // An empty list must not reach the client, which is why one unlock entry is expected below
  // although there are two calls.
  TgQnet_RecordAchievements({});
  TgQnet_RecordAchievements({1, 2});
  // Values go in by position: id 2, type 2, integer 51000, real 0.5, text "t". The checks below
  // read each back from the client's side, so a reordered or dropped field shows up.
  TgQnetStatProperty rating{2, 2, 51000, 0.5, "t"};
  TgQnet_RecordStats({TgQnetStatView{1, {rating}}});
  ASSERT_EQ(fake.unlocks.size(), 1u);
  EXPECT_EQ(fake.unlocks[0], (std::vector<uint16_t>{1, 2}));
  ASSERT_EQ(fake.statWrites.size(), 1u);
  ASSERT_EQ(fake.statWrites[0].size(), 1u);
  const auto& p = fake.statWrites[0][0].properties.at(0);
  EXPECT_EQ(fake.statWrites[0][0].view_id, 1u);
  EXPECT_EQ(p.id, 2u);
  EXPECT_EQ(p.type, 2);
  EXPECT_EQ(p.integer, 51000);
  EXPECT_EQ(p.real, 0.5);
  EXPECT_EQ(p.text, "t");
}

// With no writes pending, shutdown neither logs nor flushes, even with 1500 ms allowed. With two
// pending, it passes that limit on to Flush.
TEST_F(QnetGlue, ShutdownFlushesOnlyQueuedWrites) {
  QnetGlue_StartedForTest(true);
  EXPECT_EQ(CaptureStderr([] { TgQnet_Shutdown(1500); }), "");
  EXPECT_TRUE(fake.Calls().empty());
  fake.pendingWrites = 2;
  EXPECT_EQ(CaptureStderr([] { TgQnet_Shutdown(1500); }),
            "[kernel] [qnet] 2 write(s) still queued, giving them 1500 ms\n");
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"Flush 1500"}));
}

// The grace machine, step by step over the scripted online flag and clock.
TEST_F(QnetGlue, GraceZeroTellsTheTitleAtOnce) {
  // SetUp has just unset this variable, so the override has to come after it, in the test body.
  setenv("TG_QNET_SIGNIN_GRACE_MS", "0", 1);
  QnetGlue_StartedForTest(true);
  fake.isOnline = true;
  EXPECT_TRUE(TgQnet_SignedInToLive());
  fake.isOnline = false;
  qnet::Event e;
  e.kind = qnet::kConnectionChanged;
  QnetGlue_OnEventForTest(e);
  // The whole list is compared, so order counts: the sign-in change comes first, then the
  // connection status, with no clock step in between.
  EXPECT_EQ(Posted().All(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{kNotifySigninChanged, 1},
                                                        {kNotifyConnection, kXOnlineNotLoggedOn}}));
  EXPECT_FALSE(TgQnet_SignedIn());
}

// Here queries alone notice the drop, with no event. The first, at 1,000,000 ms, starts the hold;
// the return at 1,010,000 gives the 10000 ms in the log line.
TEST_F(QnetGlue, ATenSecondDropInsideTheGraceIsNeverSeen) {
  QnetGlue_StartedForTest(true);
  fake.isOnline = true;
  EXPECT_TRUE(TgQnet_SignedIn());
  fake.isOnline = false;
  std::string err = CaptureStderr([&] {
    for (int64_t t : {0, 1, 5000, 9999}) {
      FakeNowMs() = 1'000'000 + t;
      EXPECT_TRUE(TgQnet_SignedIn()) << t;
    }
    FakeNowMs() = 1'010'000;
    fake.isOnline = true;
    EXPECT_TRUE(TgQnet_SignedIn());
    // A second query after the return must not log again; the count of one below depends on it.
    EXPECT_TRUE(TgQnet_SignedIn());
  });
  EXPECT_EQ(CountOf(err, "holding the title's sign-in for up to 30000 ms"), 1u) << err;
  EXPECT_EQ(CountOf(err, "[kernel] [qnet] gateway back after 10000 ms (held from the title)\n"), 1u)
      << err;
  EXPECT_EQ(Posted().Count(kNotifySigninChanged), 0u);
}

TEST_F(QnetGlue, TheConnectionEventHoldsADropAndItsReturnStaysSilent) {
  QnetGlue_StartedForTest(true);
  qnet::Event e;
  e.kind = qnet::kConnectionChanged;
  fake.isOnline = false;
  std::string err = CaptureStderr([&] { QnetGlue_OnEventForTest(e); });
  EXPECT_TRUE(Has(err, "gateway dropped; the title is not told for 30000 ms")) << err;
  // The drop was held at 1,000,000 ms, so the return falls at 1,004,000, well inside the 30000 ms
  // grace.
  FakeNowMs() += 4000;
  EXPECT_TRUE(TgQnet_SignedIn());
  fake.isOnline = true;
  err = CaptureStderr([&] { QnetGlue_OnEventForTest(e); });
  EXPECT_TRUE(Has(err,
                  "[kernel] [qnet] gateway back after 4000 ms; inside the grace, the title "
                  "never heard it drop\n"))
      << err;
  EXPECT_EQ(Posted().Count(kNotifySigninChanged), 0u);
  // The grace delays the sign-in change alone. Connection notifications pass straight through, one
  // for the drop and one for the return.
  EXPECT_EQ(Posted().All(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                {kNotifyConnection, kXOnlineNotLoggedOn},
                                {kNotifyConnection, kConnectionEstablished}}));
  // A return with no drop held tells the title.
  QnetGlue_OnEventForTest(e);
  // The earlier return used up the held drop, so the same event now counts as news and posts the
  // first sign-in change.
  EXPECT_EQ(Posted().Count(kNotifySigninChanged), 1u);
}

// A negative value is neither taken as zero, which would sign the title out at once, nor used as
// it is: the 30000 ms hold applies and the warning names the variable.
TEST_F(QnetGlue, AnInvalidGraceFallsBackToTheDefaultWithAWarning) {
  setenv("TG_QNET_SIGNIN_GRACE_MS", "-5", 1);
  QnetGlue_StartedForTest(true);
  fake.isOnline = false;
  const std::string err = CaptureStderr([] { EXPECT_TRUE(TgQnet_SignedIn()); });
  EXPECT_TRUE(Has(err, "TG_QNET_SIGNIN_GRACE_MS")) << err;
  EXPECT_TRUE(Has(err, "for up to 30000 ms")) << err;
}

// The argument false leaves the online switch off. Being signed in follows the client, while being
// signed in to Live needs the switch as well.
TEST_F(QnetGlue, SignedInToLiveNeedsTheOnlineSwitch) {
  QnetGlue_StartedForTest(false);
  fake.isOnline = true;
  EXPECT_TRUE(TgQnet_SignedIn());
  EXPECT_FALSE(TgQnet_SignedInToLive());
}
}  // namespace
