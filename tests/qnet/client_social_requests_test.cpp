// The facade's social, account, display-read and issue-tracker requests as the service sees
// them: one row per method with its method, target and body at the REST model, the result it
// polls to and the cached state it changes; then the refusals that come before the queue.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qnet/client_reads.h"
#include "tests/qnet/client_harness.h"
#include "tests/support/qnet_fake_images.h"

namespace {
using qnet::Client;
namespace fs = std::filesystem;

const std::string kB = qnet::HexU64(kXuidB);
const std::string kTitlePath = std::string("/v1/titles/") + kTitleHex;

class QnetSocialRequests : public ClientHarness {
 protected:
  void SetUp() override {
    auto [a, r] = api.Issue("Alpha");
    WriteSession(a, r);
    // No gateway: the lists change only through the requests under test.
    c.impl().gateway_next_attempt_ms = int64_t(1) << 62;
    ASSERT_TRUE(c.Start(MakeOptions()));
    ASSERT_TRUE(WaitUntil([&] { return c.online(); }));
    // The first pass has finished its sync, so no later request of the test meets it.
    ASSERT_TRUE(WaitUntil([&] { return c.impl().passes.load() >= 1; }));
  }
  void TearDown() override { c.Stop(); }

  template <class R>
  int Finish(uint64_t t, R& r) {
    int code = 0;
    EXPECT_TRUE(WaitUntil([&] { return (code = c.Poll(t, r)) != 1; }));
    return code;
  }
  // The requests the service saw from entry `from` on, as "METHOD TARGET".
  std::vector<std::string> Since(size_t from) {
    std::vector<std::string> out;
    const std::vector<ApiLogEntry> log = api.Log();
    for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].method + " " + log[i].target);
    return out;
  }
  // The last request with this method and target.
  ApiLogEntry Last(const std::string& line) {
    const std::vector<ApiLogEntry> log = api.Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->method + " " + it->target == line) return *it;
    return {"", "", "", "", "<none>"};
  }
  qnet::json::Value SavedFriends() {
    std::lock_guard<std::mutex> g(c.impl().store_mu);
    return c.impl().store.Load("friends");
  }

  Client c;
};

// `want` appears in `seen` in this order; the worker's own sync passes may come in between.
::testing::AssertionResult InOrder(const std::vector<std::string>& seen,
                                   const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& s : seen)
    if (at < want.size() && s == want[at]) ++at;
  if (at == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& s : seen) all += "\n  " + s;
  return ::testing::AssertionFailure() << "missing " << want[at] << " in" << all;
}

// One request: the call, the requests it makes (the body of the first one checked), the
// poll code and a check of the result and of the cache.
struct Row {
  const char* label;
  std::function<int()> run;  // calls, polls, checks the result; returns the poll code
  std::vector<std::string> wire;
  std::string body;
  int code = 2;
};

TEST_F(QnetSocialRequests, EveryRequestOnTheWire) {
  auto social = [this](std::function<uint64_t()> call,
                       std::function<void(const Client::SocialResult&)> check = nullptr) {
    return [this, call, check] {
      Client::SocialResult r;
      const int code = Finish(call(), r);
      if (check) check(r);
      return code;
    };
  };
  auto issue = [this](std::function<uint64_t()> call,
                      std::function<void(const Client::IssueResult&)> check = nullptr) {
    return [this, call, check] {
      Client::IssueResult r;
      const int code = Finish(call(), r);
      if (check) check(r);
      return code;
    };
  };
  api.SetProfile(kB, R"({"gamertag":"Bravo","gamerscore":77,"titles":[
      {"title_id":"0badf00d","name":"Other"},{"title_id":"100000000"}]})");
  api.SetTitle(kTitleHex, R"({"name":"Stand-in","max_gamerscore":50,"images":["3"],
      "achievements":[{"id":1,"name":"First","score":10},{"id":2,"name":"Second","score":40}]})");
  api.SetPlayerUnlocks(kB, kTitleHex,
                       R"({"gamerscore":40,"achievements":[{"id":2,"unlocked":true}]})");
  api.SeedPictures();
  WriteWholeFile(dir / "log.txt", "line one\n");
  const fs::path saved = dir / "back.txt";
  Client::IssueDraft draft;
  draft.title_id = kTitle;
  draft.title = "Crash";
  draft.files = {{"log.txt", (dir / "log.txt").string()}};
  const std::string friends_two =
      R"({"friends":[{"xuid":"000900000000000b","gamertag":"alice","relation":"friend"},
      {"xuid":"000900000000000a","gamertag":"Bob","relation":"request_sent"}]})";

  const std::vector<Row> rows = {
      {"AddFriend",
       social([&] { return c.AddFriend(kXuidB); }),
       {"POST /v1/me/friends"},
       R"({"xuid":"0009000000d4e5f6"})"},
      {"AddFriendByGamertag",
       social([&] { return c.AddFriendByGamertag("Bravo"); }),
       {"POST /v1/me/friends"},
       R"({"gamertag":"Bravo"})"},
      {"RemoveFriend",
       social([&] { return c.RemoveFriend(kXuidB); }),
       {"DELETE /v1/me/friends/" + kB},
       ""},
      {"BlockPlayer",
       social([&] { return c.BlockPlayer(kXuidB); }),
       {"POST /v1/me/blocks"},
       R"({"xuid":"0009000000d4e5f6"})"},
      {"UnblockPlayer",
       social([&] { return c.UnblockPlayer(kXuidB); }),
       {"DELETE /v1/me/blocks/" + kB},
       ""},
      {"UnblockPlayer again: the service's code and status",
       social([&] { return c.UnblockPlayer(kXuidB); },
              [](const Client::SocialResult& r) {
                EXPECT_EQ(r.error, "not_blocked");
                EXPECT_EQ(r.status, 404);
              }),
       {"DELETE /v1/me/blocks/" + kB},
       "",
       3},
      {"MutePlayer",
       social([&] { return c.MutePlayer(0x77); },
              [&](const Client::SocialResult&) {
                EXPECT_EQ(c.mute_list(), std::vector<uint64_t>{0x77});
              }),
       {"POST /v1/me/mutes"},
       R"({"xuid":"0000000000000077"})"},
      {"UnmutePlayer",
       social([&] { return c.UnmutePlayer(0x77); },
              [&](const Client::SocialResult&) { EXPECT_TRUE(c.mute_list().empty()); }),
       {"DELETE /v1/me/mutes/0000000000000077"},
       ""},
      {"SendInvite",
       social([&] { return c.SendInvite(0x1234, kXuidB); },
              [](const Client::SocialResult& r) {
                EXPECT_NE(r.invite.id, 0u);
                EXPECT_EQ(r.invite.session_id, 0x1234u);
                EXPECT_EQ(r.invite.to_xuid, kXuidB);
                EXPECT_EQ(r.invite.from_gamertag, "Alpha");
              }),
       {"POST /v1/sessions/0000000000001234/invites"},
       R"({"xuid":"0009000000d4e5f6"})"},
      {"AcceptInvite",
       social([&] { return c.AcceptInvite(42); },
              [](const Client::SocialResult& r) { EXPECT_EQ(r.invite.id, 42u); }),
       {"POST /v1/me/invites/42/accept"},
       ""},
      {"DeclineInvite",
       social([&] { return c.DeclineInvite(43); }),
       {"POST /v1/me/invites/43/decline"},
       ""},
      {"RefreshFriends keeps the answer's order",
       social(
           [&] {
             api.Script("GET", "/v1/me/friends", 200, friends_two);
             return c.RefreshFriends();
           },
           [&](const Client::SocialResult& r) {
             ASSERT_EQ(r.friends.size(), 2u);
             EXPECT_EQ(r.friends[0].gamertag, "alice");
             const std::vector<Client::Friend> now = c.friends();
             ASSERT_EQ(now.size(), 2u);
             EXPECT_EQ(now[0].gamertag, "alice");
             EXPECT_EQ(now[1].gamertag, "Bob");
             EXPECT_TRUE(c.AreFriends(0x000900000000000bull));
             EXPECT_FALSE(c.AreFriends(0x000900000000000aull));
             Client::Friend f;
             EXPECT_TRUE(c.FriendByXUID(0x000900000000000aull, f));
             EXPECT_EQ(f.relation, qnet::kRelationRequestSent);
             EXPECT_EQ(SavedFriends()["friends"].size(), 2u);
             EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged), 1);
           }),
       {"GET /v1/me/friends"},
       ""},
      {"RefreshFriends without a list empties and saves it",
       social(
           [&] {
             api.Script("GET", "/v1/me/friends", 200, "{}");
             return c.RefreshFriends();
           },
           [&](const Client::SocialResult& r) {
             EXPECT_TRUE(r.friends.empty());
             EXPECT_TRUE(c.friends().empty());
             EXPECT_EQ(SavedFriends()["friends"].size(), 0u);
             EXPECT_TRUE(SavedFriends().Has("friends"));
             EXPECT_EQ(seen.Events(qnet::EventKind::kFriendsChanged), 2);
           }),
       {"GET /v1/me/friends"},
       ""},
      {"RefreshInvites fills the cache, not the result",
       social(
           [&] {
             api.Script("GET", "/v1/me/invites", 200,
                        R"({"received":[{"id":"8","from_gamertag":"Zed"},{"id":"x"}]})");
             return c.RefreshInvites();
           },
           [&](const Client::SocialResult& r) {
             EXPECT_EQ(r.invite.id, 0u);
             ASSERT_EQ(c.invites().size(), 1u);
             EXPECT_EQ(c.invites()[0].from_gamertag, "Zed");
           }),
       {"GET /v1/me/invites"},
       ""},
      {"SendMessage",
       social([&] { return c.SendMessage(kXuidB, "hi there"); },
              [](const Client::SocialResult& r) {
                ASSERT_EQ(r.messages.size(), 1u);
                EXPECT_EQ(r.messages[0].body, "hi there");
                EXPECT_EQ(r.messages[0].to_xuid, kXuidB);
              }),
       {"POST /v1/me/messages"},
       R"({"body":"hi there","xuid":"0009000000d4e5f6"})"},
      {"LoadConversation",
       social([&] { return c.LoadConversation(kXuidB); },
              [](const Client::SocialResult& r) {
                ASSERT_EQ(r.messages.size(), 1u);
                EXPECT_EQ(r.messages[0].from_gamertag, "Alpha");
              }),
       {"GET /v1/me/messages/" + kB},
       ""},
      {"LoadConversations",
       social([&] { return c.LoadConversations(); },
              [](const Client::SocialResult& r) { EXPECT_EQ(r.messages.size(), 1u); }),
       {"GET /v1/me/messages"},
       ""},
      {"LoadMyPresence asks for the own xuid",
       social([&] { return c.LoadMyPresence(); },
              [](const Client::SocialResult& r) { EXPECT_EQ(r.presence.state, 1); }),
       {"GET /v1/profiles/" + qnet::HexU64(kXuidA) + "/presence"},
       ""},
      {"RemoveFriend answered 404 with a code",
       social(
           [&] {
             api.Script("DELETE", "/v1/me/friends/" + kB, 404, R"({"error":"not_friends"})");
             return c.RemoveFriend(kXuidB);
           },
           [&](const Client::SocialResult& r) {
             api.Script("DELETE", "/v1/me/friends/" + kB, 0, "");
             EXPECT_EQ(r.error, "not_friends");
             EXPECT_EQ(r.status, 404);
           }),
       {"DELETE /v1/me/friends/" + kB},
       "",
       3},
      {"RemoveFriend answered 500 empty",
       social(
           [&] {
             api.Fault("DELETE", "/v1/me/friends/" + kB, {500, 1, false});
             return c.RemoveFriend(kXuidB);
           },
           [&](const Client::SocialResult& r) {
             EXPECT_EQ(r.error, "http_500");
             EXPECT_EQ(r.status, 500);
             EXPECT_TRUE(seen.HasLog("2 social DELETE /v1/me/friends/" + kB + " failed: http_500"));
           }),
       {"DELETE /v1/me/friends/" + kB},
       "",
       3},
      {"UpdateProfile: an empty text goes as null",
       social(
           [&] {
             Client::ProfileUpdate u;
             u.has_country = true;
             u.country = "DE";
             u.has_email = true;
             return c.UpdateProfile(u);
           },
           [&](const Client::SocialResult&) {
             EXPECT_EQ(c.identity().country, "DE");
             EXPECT_EQ(c.identity().email, "");
           }),
       {"PATCH /v1/me"},
       R"({"country":"DE","email":null})"},
      {"UpdateProfile with neither flag",
       social([&] { return c.UpdateProfile(Client::ProfileUpdate()); },
              [&](const Client::SocialResult&) { EXPECT_EQ(c.identity().country, "DE"); }),
       {"PATCH /v1/me"},
       "{}"},
      {"ForgotPassword goes without the session",
       social([&] { return c.ForgotPassword("Alpha"); },
              [&](const Client::SocialResult& r) {
                EXPECT_EQ(r.sent_to, "");  // the profile change cleared the address
                EXPECT_TRUE(seen.HasLog("1 recovery mail sent to "));
                EXPECT_EQ(Last("POST /v1/auth/forgot").auth, "none");
              }),
       {"POST /v1/auth/forgot"},
       R"({"gamertag":"Alpha"})"},
      {"LoadTitle",
       [&] {
         Client::TitleResult r;
         const int code = Finish(c.LoadTitle(kTitle), r);
         EXPECT_EQ(r.info.title_id, kTitle);
         EXPECT_EQ(r.info.name, "Stand-in");
         EXPECT_EQ(r.info.images, std::vector<uint32_t>{3});
         return code;
       },
       {"GET " + kTitlePath, "GET /v1/me/titles/" + std::string(kTitleHex) + "/achievements"},
       ""},
      {"LoadPlayerTitle",
       [&] {
         Client::TitleResult r;
         const int code = Finish(c.LoadPlayerTitle(kXuidB, kTitle), r);
         EXPECT_EQ(r.info.gamerscore, 40);
         EXPECT_FALSE(r.info.achievements.at(0).unlocked);
         EXPECT_TRUE(r.info.achievements.at(1).unlocked);
         return code;
       },
       {"GET " + kTitlePath, "GET /v1/profiles/" + kB + "/titles/" + kTitleHex + "/achievements"},
       ""},
      {"LoadImage of title 0 asks for the own title: a PNG",
       [&] {
         Client::ImageResult r;
         const int code = Finish(c.LoadImage(0, 3), r);
         EXPECT_EQ(r.content_type, "image/png");
         EXPECT_EQ(r.data, api.ImageBytes(kTitleHex, "00000003"));
         EXPECT_GT(r.data.size(), 8u);
         return code;
       },
       {"GET " + kTitlePath + "/images/00000003"},
       ""},
      {"LoadImage: a JPEG",
       [&] {
         Client::ImageResult r;
         const int code = Finish(c.LoadImage(kTitle, 4), r);
         EXPECT_EQ(r.content_type, "image/jpeg");
         EXPECT_EQ(r.data, api.ImageBytes(kTitleHex, "00000004"));
         return code;
       },
       {"GET " + kTitlePath + "/images/00000004"},
       ""},
      {"LoadGamercard",
       [&] {
         Client::GamercardResult r;
         const int code = Finish(c.LoadGamercard(kXuidB), r);
         EXPECT_EQ(r.card.xuid, kXuidB);
         EXPECT_EQ(r.card.gamertag, "Bravo");
         EXPECT_EQ(r.card.titles.size(), 1u);
         if (!r.card.titles.empty()) EXPECT_EQ(r.card.titles[0].title_id, 0x0badf00du);
         return code;
       },
       {"GET /v1/profiles/" + kB},
       ""},
      {"ReportIssue",
       issue([&] { return c.ReportIssue(draft); },
             [](const Client::IssueResult& r) {
               EXPECT_EQ(r.issue.id, 1);
               EXPECT_EQ(r.status, 0);
             }),
       {"POST /v1/issues", "PUT /v1/issues/1/files/log.txt"},
       R"({"game_version":"","steps":"","summary":"","title":"Crash","title_id":"4d5307a2"})"},
      {"SearchIssues with nothing to filter",
       issue([&] { return c.SearchIssues("", 0, 20, 0); },
             [](const Client::IssueResult& r) { EXPECT_EQ(r.issues.size(), 1u); }),
       {"GET /v1/issues?limit=20&offset=0&q="},
       ""},
      {"SearchIssues with words and a title",
       issue([&] { return c.SearchIssues("three word query", 0x12AB, 5, 10); }),
       {"GET /v1/issues?limit=5&offset=10&q=three%20word%20query&title=000012ab"},
       ""},
      {"DevListIssues",
       issue([&] { return c.DevListIssues("open", 0, 20, 0); }),
       {"GET /v1/dev/issues?limit=20&offset=0&state=open"},
       ""},
      {"DevListIssues of a title",
       issue([&] { return c.DevListIssues("", kTitle, 1, 2); }),
       {"GET /v1/dev/issues?limit=1&offset=2&state=&title=4d5307a2"},
       ""},
      {"DevGetIssue",
       issue([&] { return c.DevGetIssue(1); },
             [](const Client::IssueResult& r) {
               EXPECT_EQ(r.issue.id, 1);
               EXPECT_EQ(r.status, 200);
               ASSERT_EQ(r.issue.files.size(), 1u);
               EXPECT_EQ(r.issue.files[0].size, 9);
             }),
       {"GET /v1/dev/issues/1"},
       ""},
      {"DevSaveIssueFile",
       issue([&] { return c.DevSaveIssueFile(1, "log.txt", saved.string()); },
             [&](const Client::IssueResult& r) {
               EXPECT_EQ(r.path, saved.string());
               EXPECT_EQ(ReadWholeFile(saved), "line one\n");
             }),
       {"GET /v1/dev/issues/1/files/log.txt"},
       ""},
      {"DevSetIssueState",
       issue([&] { return c.DevSetIssueState(1, "closed"); }),
       {"PATCH /v1/dev/issues/1"},
       R"({"state":"closed"})"},
      {"DeleteIssue with a negative id",
       issue([&] { return c.DeleteIssue(-5); }),
       {"DELETE /v1/issues/-5"},
       "",
       3},
      {"DevDeleteIssue",
       issue([&] { return c.DevDeleteIssue(1); },
             [&](const Client::IssueResult&) { EXPECT_FALSE(api.HasIssue(1)); }),
       {"DELETE /v1/dev/issues/1"},
       ""},
      {"ChangePassword adopts the new pair",
       social([&] { return c.ChangePassword(kPassA, "PASSMARKn3w000"); },
              [&](const Client::SocialResult&) {
                EXPECT_TRUE(seen.HasLog("1 password changed; other devices are signed out"));
                const auto doc = qnet::json::Parse(ReadWholeFile(SessionPath())).value;
                std::lock_guard<std::mutex> g(c.impl().mu);
                EXPECT_EQ(doc["access_token"].AsString(), c.impl().access_token);
              }),
       {"POST /v1/me/password"},
       std::string(R"({"current_password":")") + kPassA +
           R"(","device":"launcher","new_password":"PASSMARKn3w000"})"},
      {"the new pair answers",
       social([&] { return c.AddFriend(1); }),
       {"POST /v1/me/friends"},
       R"({"xuid":"0000000000000001"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const size_t from = api.Log().size();
    EXPECT_EQ(row.run(), row.code);
    EXPECT_TRUE(InOrder(Since(from), row.wire));
    EXPECT_EQ(Last(row.wire[0]).raw, row.body);
  }
  ExpectNoSecrets();
}

TEST_F(QnetSocialRequests, LocalChangesWhetherQueuedOrRefused) {
  // Two mutes of one player are one entry; unmuting a player listed twice removes both.
  c.MutePlayer(5);
  c.MutePlayer(5);
  c.MutePlayer(6);
  EXPECT_EQ(c.mute_list(), (std::vector<uint64_t>{5, 6}));
  {
    std::lock_guard<std::mutex> g(c.impl().mu);
    c.impl().mutes = {7, 5, 7, 8};
  }
  c.UnmutePlayer(7);
  EXPECT_EQ(c.mute_list(), (std::vector<uint64_t>{5, 8}));

  // An offline client: the queue refuses everything, and the local changes still happen.
  Client off;
  qnet::Options o = MakeOptions();
  o.offline = true;
  o.data_dir = (dir / "offline").string();
  ASSERT_TRUE(off.Start(o));
  {
    std::lock_guard<std::mutex> g(off.impl().mu);
    Client::Invite a, b;
    a.id = 10;
    b.id = 11;
    off.impl().invites = {a, b, a};
  }
  Client::SocialResult r;
  EXPECT_EQ(off.Poll(off.AcceptInvite(10), r), 3);
  EXPECT_EQ(r.error, "offline");
  ASSERT_EQ(off.invites().size(), 1u);
  EXPECT_EQ(off.invites()[0].id, 11u);
  EXPECT_EQ(off.Poll(off.DeclineInvite(99), r), 3);  // not cached: the list stays
  EXPECT_EQ(off.invites().size(), 1u);
  EXPECT_EQ(off.Poll(off.MutePlayer(9), r), 3);
  EXPECT_EQ(r.error, "offline");
  EXPECT_EQ(off.mute_list(), std::vector<uint64_t>{9});

  // Message texts are judged first, by code points.
  struct Case {
    std::string text;
    const char* error;  // "offline" means it reached the queue
  } cases[] = {
      {"", "empty"},
      {std::string(257, 'a'), "too_long"},
      {std::string(256, 'a'), "offline"},
      {[] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       "offline"},
      {std::string(255, 'a') + "\xC3\xA9\xC3\xA9", "too_long"},
      // Stray continuation bytes start nothing.
      {std::string(256, 'a') + "\x80\x80", "offline"},
  };
  for (const Case& k : cases) {
    const uint64_t t = off.SendMessage(kXuidB, k.text);
    ASSERT_EQ(off.Poll(t, r), 3) << k.text.size();
    EXPECT_EQ(r.error, k.error) << k.text.size();
    EXPECT_EQ(r.status, 0);
  }
  // Every refusal was a failed result under a fresh ticket; the service saw no message.
  EXPECT_EQ(api.Count("POST", "/v1/me/messages"), 0);
  off.Stop();
}

TEST_F(QnetSocialRequests, TheSixtyFifthUnpolledPictureEvictsTheOldest) {
  api.SetImage(kTitleHex, "00000001", std::string("\xFF\xD8", 2));
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(c.impl().mu);
      return c.impl().ops.size() < 8;
    }));
    tickets.push_back(c.LoadImage(0, 1));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(c.impl().mu);
    return c.impl().ops.empty() && c.impl().inflight_ticket == 0 &&
           c.impl().image_results.count(tickets.back()) == 1;
  }));
  Client::ImageResult out;
  EXPECT_EQ(c.Poll(tickets[0], out), 0);
  ASSERT_EQ(c.Poll(tickets[1], out), 2);
  // Two bytes, even JPEG's first two, are no JPEG.
  EXPECT_EQ(out.content_type, "image/png");
  EXPECT_EQ(out.data, std::string("\xFF\xD8", 2));
}

TEST_F(QnetSocialRequests, TitleReadsWithALanguageAndAFailedUnlocksRead) {
  api.SetTitle(kTitleHex, R"({"name":"Stand-in","max_gamerscore":50,
      "achievements":[{"id":1,"name":"First"}]})");
  c.SetLanguage("de_DE.UTF-8");
  const size_t from = api.Log().size();
  api.Fault("GET", "/v1/me/titles/" + std::string(kTitleHex) + "/achievements", {500, 1, false});
  Client::TitleResult r;
  ASSERT_EQ(Finish(c.LoadTitle(kTitle), r), 3);
  EXPECT_EQ(r.error, "http_500");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.info.name, "Stand-in");
  ASSERT_EQ(r.info.achievements.size(), 1u);
  EXPECT_TRUE(
      InOrder(Since(from), {"GET " + kTitlePath + "?lang=de",
                            "GET /v1/me/titles/" + std::string(kTitleHex) + "/achievements"}));
  EXPECT_TRUE(seen.HasLog(std::string("2 title ") + kTitleHex + " could not be read: http_500"));
}

TEST_F(QnetSocialRequests, ReportsAndDownloadsThroughTheFacade) {
  const std::string bytes("\x00\x01binary\xff", 10);
  WriteWholeFile(dir / "one.bin", bytes);
  Client::IssueDraft d;
  d.files = {{"a/b c", (dir / "one.bin").string()}, {"second", (dir / "missing").string()}};
  size_t from = api.Log().size();
  Client::IssueResult r;
  ASSERT_EQ(Finish(c.ReportIssue(d), r), 3);
  EXPECT_EQ(r.error, "unreadable_file");
  EXPECT_EQ(r.file, "second");
  EXPECT_EQ(r.issue.id, 0);
  EXPECT_TRUE(InOrder(
      Since(from), {"POST /v1/issues", "PUT /v1/issues/1/files/a%2Fb%20c", "DELETE /v1/issues/1"}));
  EXPECT_FALSE(api.HasIssue(1));
  EXPECT_TRUE(seen.HasLog("2 bug report not sent: unreadable_file"));

  // One file that arrives: its download is the same bytes, and no part file stays.
  d.files.pop_back();
  ASSERT_EQ(Finish(c.ReportIssue(d), r), 2) << r.error;
  const int64_t id = r.issue.id;
  const fs::path dest = dir / "down.bin";
  ASSERT_EQ(Finish(c.DevSaveIssueFile(id, "a/b c", dest.string()), r), 2) << r.error;
  EXPECT_EQ(ReadWholeFile(dest), bytes);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  EXPECT_EQ(Last("GET /v1/dev/issues/" + std::to_string(id) + "/files/a%2Fb%20c").auth, "ok");
  // Under a regular file no destination can be made.
  const fs::path under = dir / "one.bin" / "x.bin";
  ASSERT_EQ(Finish(c.DevSaveIssueFile(id, "a/b c", under.string()), r), 3);
  EXPECT_EQ(r.error, "unwritable_file");
  EXPECT_EQ(r.file, under.string());
  EXPECT_EQ(r.path, "");
}

// Before the start every accessor answers empty; a sign-out is nothing then.
TEST(QnetSocialAccessors, BeforeStart) {
  Client c;
  c.SignOut();
  EXPECT_EQ(c.status(), "not started");
  EXPECT_TRUE(c.friends().empty());
  EXPECT_TRUE(c.invites().empty());
  EXPECT_TRUE(c.mute_list().empty());
  EXPECT_FALSE(c.AreFriends(1));
  Client::Friend f;
  f.gamertag = "untouched";
  EXPECT_FALSE(c.FriendByXUID(1, f));
  EXPECT_EQ(f.gamertag, "untouched");
  Client::Invite inv;
  inv.id = 99;
  EXPECT_FALSE(c.AcceptedInvite(inv));
  EXPECT_EQ(inv.id, 99u);
  // Requests before the start are refused at once with a result.
  Client::SocialResult r;
  EXPECT_EQ(c.Poll(c.AddFriend(1), r), 3);
  EXPECT_EQ(r.error, "no_server");
}

}  // namespace
