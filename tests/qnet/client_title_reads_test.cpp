// Title, picture and gamercard reads against the REST model: the paths they ask, the merge
// of a player's progress into the title, the status each outcome reports, and the picture
// results' cap with a real worker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;

// The fixture performs title, picture and gamercard operations directly on a Client::Impl in the
// test's own thread, so a result is in its map as soon as the Perform call returns. SetUp places
// an issued token pair in memory, and a test then scripts the fake service, performs an operation
// and compares the result, the requests made and the log. The cap test leaves this Impl alone and
// starts a whole Client.
class QnetWorkerTitleReads : public ClientHarness {
 protected:
  void SetUp() override {
    Prepare(s, MakeOptions());
    auto [a, r] = api.Issue("Alpha");
    s.access_token = a;
    s.refresh_token = r;
  }
  // An xuid of 0 asks for the signed-in player's progress, another value for that player's. The
  // count is checked before the lookup because operator[] would otherwise create an empty result
  // and hide a missing one.
  Client::TitleResult Title(uint32_t title, uint64_t xuid) {
    Client::Impl::SessionOp op;
    op.ticket = 3;
    op.kind = qnet::kTitleRead;
    op.title_id = title;
    op.xuid = xuid;
    s.PerformTitleOp(std::move(op));
    EXPECT_EQ(s.title_results.count(3), 1u);
    return s.title_results[3];
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const ApiLogEntry& e : api.Log()) out.push_back(e.method + " " + e.target);
    return out;
  }
  Client::Impl s;
};

// The odd values exercise the parser. Of the images only "0000000a" and "2b" are kept: numbers,
// arrays, a 0x prefix and a value wider than 32 bits are dropped. Id 65537 narrows to 1 (65536 +
// 1), which makes the third achievement a repeat of the first. Image id 4294967298 narrows to 2
// (2^32 + 2), and score 20.9 truncates to 20.
constexpr char kDoc[] = R"({"name":"Stand-in","max_gamerscore":300,
  "images":[7,"0x10","100000000","0000000a","2b",["1"]],
  "achievements":[
    {"id":65537,"name":"One","locked_description":"l","unlocked_description":"u","score":10,
     "hidden":true,"image_id":4294967298},
    {"id":2,"name":"Two","score":20.9},
    {"id":1,"name":"One again","score":30}]})";

TEST_F(QnetWorkerTitleReads, OwnProgressMergesIntoTheFirstAchievementOfEachId) {
  api.SetTitle(kTitleHex, kDoc);
  // Id 9 is not in the title document, so it must not add a fourth achievement. Id 2 comes twice
  // with opposite states, to show which element decides.
  api.SetUnlocks(kTitleHex, R"({"gamerscore":40,"achievements":[
    {"id":1,"unlocked":true,"unlocked_at":"early"},{"id":9,"unlocked":true},
    {"id":2,"unlocked":true,"unlocked_at":"first"},{"id":2,"unlocked":false,"unlocked_at":"later"}]})");
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.language = "de";
  }
  const Client::TitleResult r = Title(kTitle, 0);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  // The order matters: the title document is read first and supplies the list into which the
  // progress is merged. Only the first request carries the language.
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           std::string("GET /v1/titles/") + kTitleHex + "?lang=de",
                           std::string("GET /v1/me/titles/") + kTitleHex + "/achievements"}));
  const Client::TitleInfo& t = r.info;
  EXPECT_EQ(t.title_id, kTitle);
  EXPECT_EQ(t.name, "Stand-in");
  EXPECT_EQ(t.gamerscore, 40);
  EXPECT_EQ(t.max_gamerscore, 300) << "kept when the player document has none";
  EXPECT_EQ(t.images, (std::vector<uint32_t>{0xa, 0x2b}));
  ASSERT_EQ(t.achievements.size(), 3u);
  EXPECT_EQ(t.achievements[0].id, 1);
  EXPECT_EQ(t.achievements[0].locked_description, "l");
  EXPECT_EQ(t.achievements[0].unlocked_description, "u");
  EXPECT_TRUE(t.achievements[0].hidden);
  EXPECT_EQ(t.achievements[0].image_id, 2u);
  EXPECT_TRUE(t.achievements[0].unlocked);
  EXPECT_EQ(t.achievements[0].unlocked_at, "early");
  EXPECT_EQ(t.achievements[1].score, 20);
  EXPECT_FALSE(t.achievements[1].unlocked) << "the later element wins";
  EXPECT_EQ(t.achievements[1].unlocked_at, "later");
  EXPECT_EQ(t.achievements[2].name, "One again");
  EXPECT_FALSE(t.achievements[2].unlocked) << "only the first of a repeated id";
  EXPECT_TRUE(seen.logs.empty());
}

// A nonzero xuid moves the second request from /v1/me to /v1/profiles with the xuid as sixteen hex
// digits. The explicit null maximum replaces the title document's 300 with 0, whereas a missing
// member leaves the 300 in place.
TEST_F(QnetWorkerTitleReads, AnotherPlayersProgressAndANullMaximum) {
  api.SetTitle("0badf00d", kDoc);
  api.SetPlayerUnlocks("0009000000d4e5f6", "0badf00d",
                       R"({"gamerscore":5,"max_gamerscore":null,"achievements":[]})");
  const Client::TitleResult r = Title(0x0badf00d, kXuidB);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Targets().back(), "GET /v1/profiles/0009000000d4e5f6/titles/0badf00d/achievements");
  EXPECT_EQ(Targets().front(), "GET /v1/titles/0badf00d") << "no language: no query";
  EXPECT_EQ(r.info.max_gamerscore, 0);
  EXPECT_EQ(r.info.gamerscore, 5);
}

TEST_F(QnetWorkerTitleReads, StatusAndLogLineOfEachFailure) {
  const std::string doc = std::string("/v1/titles/") + kTitleHex;
  const std::string mine = std::string("/v1/me/titles/") + kTitleHex + "/achievements";
  // The error text comes from the answer's JSON when there is some, and otherwise from the HTTP
  // status, as in http_500. A 200 whose body does not parse is bad_response, with status 0 for the
  // title document but 200 for the progress.
  struct Case {
    const char* label;
    std::string path;
    ApiFault fault;
    const char* error;
    int64_t status;
    bool has_name;  // the title document was read before the failure
  } cases[] = {
      {"document not json", doc, {200, 1, false, true}, "bad_response", 0, false},
      {"document missing", doc, {404, 1}, "fault_404", 404, false},
      {"document 500 without json", doc, {500, 1, false}, "http_500", 500, false},
      {"progress fails", mine, {503, 1}, "fault_503", 503, true},
      {"progress not json", mine, {200, 1, false, true}, "bad_response", 200, true},
  };
  api.SetTitle(kTitleHex, kDoc);
  for (const Case& c : cases) {
    // Cleared for each case so that the size check below counts only this case's line.
    seen.logs.clear();
    api.Fault("GET", c.path, c.fault);
    const Client::TitleResult r = Title(kTitle, 0);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
    // The asked title id is filled in on failure too, so a caller can still tell which title the
    // result belongs to.
    EXPECT_EQ(r.info.title_id, kTitle) << c.label;
    EXPECT_EQ(r.info.name, c.has_name ? "Stand-in" : "") << c.label;
    ASSERT_EQ(seen.logs.size(), 1u) << c.label;
    EXPECT_EQ(seen.logs[0], std::string("2 title ") + kTitleHex + " could not be read: " + c.error)
        << c.label;
  }
}

TEST_F(QnetWorkerTitleReads, ExpiredTokenOnTheSecondRequestIsRenewedFirst) {
  api.SetTitle(kTitleHex, kDoc);
  // The first GET uses up the token, so the progress request gets a 401, one refresh follows and
  // the same request is sent again. That is why the achievements path is counted twice and the
  // title document is not read again.
  api.ExpireAfter(1);  // the title document spends the token
  const Client::TitleResult r = Title(kTitle, 0);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(api.Count("POST", "/v1/auth/refresh"), 1);
  EXPECT_EQ(api.Count("GET", std::string("/v1/me/titles/") + kTitleHex + "/achievements"), 2);
  ExpectNoSecrets();
}

// Three bytes, FF D8 FF, are needed for image/jpeg. Everything else here falls back to image/png,
// including the two-byte prefix, a GIF and an empty body.
TEST_F(QnetWorkerTitleReads, PictureContentTypeFromTheFirstBytes) {
  struct Case {
    // A std::string can hold a zero byte. The second case passes its length, 10, because
    // construction from a plain literal would stop at the zero after four bytes.
    std::string bytes;
    const char* type;
  } cases[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), "image/jpeg"},
      {"\xFF\xD8", "image/png"},
      {"GIF89a\x01\x00", "image/png"},
      {"\x89PNG\r\n", "image/png"},
      {"", "image/png"},
  };
  for (const Case& c : cases) {
    api.SetImage(kTitleHex, "00000002", c.bytes);
    Client::Impl::SessionOp op;
    op.ticket = 8;
    op.title_id = kTitle;
    op.image_id = 2;
    s.PerformImageOp(std::move(op));
    const Client::ImageResult r = s.image_results[8];
    EXPECT_TRUE(r.ok) << c.type;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type) << c.bytes.size();
    EXPECT_EQ(r.data, c.bytes);
  }
  Client::Impl::SessionOp op;
  op.ticket = 9;
  op.title_id = kTitle;
  // No picture was set under id 3, so the service answers 404. Unlike a failed title read, this
  // failure leaves the log empty.
  op.image_id = 3;
  s.PerformImageOp(std::move(op));
  EXPECT_FALSE(s.image_results[9].ok);
  EXPECT_EQ(s.image_results[9].error, "not_found");
  EXPECT_EQ(s.image_results[9].status, 404);
  EXPECT_EQ(api.Log().back().target, std::string("/v1/titles/") + kTitleHex + "/images/00000003");
  EXPECT_TRUE(seen.logs.empty()) << "pictures log nothing";
}

TEST_F(QnetWorkerTitleReads, GamercardKeepsTheAskedXuidUnlessTheAnswerNamesOne) {
  // Only the entry with id "0badf00d" survives. One entry has no id, one has nine hex digits and
  // does not fit 32 bits, and one gives its id as a number instead of text.
  api.SetProfile("0009000000d4e5f6", R"({"gamertag":"Bravo","gamerscore":77,"country":"DE",
    "created_at":"then","achievements_visible":true,"titles":[
      {"name":"no id"},{"title_id":"0badf00d","name":"Other","unlocked":3,"total":9,
       "gamerscore":30,"max_gamerscore":90,"last_unlocked_at":"now"},
      {"title_id":"100000000","name":"too wide"},{"title_id":7,"name":"number"}]})");
  api.SetProfile("0000000000000009", R"({"xuid":"0009000000000009","gamertag":"Nine"})");
  api.SetProfile("0000000000000000", "not json");
  struct Case {
    uint64_t xuid;
    bool ok;
    // The xuid expected in the card: the answer's own when it names one, as when 9 is asked and
    // 0x0009000000000009 comes back, otherwise the one asked for, on failure as well.
    uint64_t want_xuid;
    int64_t status;
    const char* error;
  } cases[] = {
      {kXuidB, true, kXuidB, 200, ""},
      {9, true, 0x0009000000000009ull, 200, ""},
      {0, false, 0, 0, "bad_response"},  // sent as sixteen zeros, answered with no JSON
      {5, false, 5, 404, "not_found"},
  };
  for (const Case& c : cases) {
    seen.logs.clear();
    Client::Impl::SessionOp op;
    op.ticket = 11;
    op.xuid = c.xuid;
    s.PerformGamercardOp(std::move(op));
    const Client::GamercardResult r = s.gamercard_results[11];
    EXPECT_EQ(r.ok, c.ok) << c.xuid;
    EXPECT_EQ(r.error, c.error) << c.xuid;
    EXPECT_EQ(r.status, c.status) << c.xuid;
    EXPECT_EQ(r.card.xuid, c.want_xuid) << c.xuid;
    EXPECT_EQ(api.Log().back().target, "/v1/profiles/" + qnet::HexU64(c.xuid));
    if (c.ok) {
      EXPECT_TRUE(seen.logs.empty());
    } else {
      ASSERT_EQ(seen.logs.size(), 1u);
      EXPECT_EQ(seen.logs[0],
                "2 gamercard " + qnet::HexU64(c.xuid) + " could not be read: " + c.error);
    }
    if (c.xuid == kXuidB) {
      const Client::Gamercard& g = r.card;
      EXPECT_EQ(g.gamertag, "Bravo");
      EXPECT_EQ(g.gamerscore, 77);
      EXPECT_EQ(g.country, "DE");
      EXPECT_EQ(g.created_at, "then");
      EXPECT_TRUE(g.achievements_visible);
      ASSERT_EQ(g.titles.size(), 1u);
      EXPECT_EQ(g.titles[0].title_id, 0x0badf00du);
      EXPECT_EQ(g.titles[0].unlocked, 3);
      EXPECT_EQ(g.titles[0].total, 9);
      EXPECT_EQ(g.titles[0].gamerscore, 30);
      EXPECT_EQ(g.titles[0].max_gamerscore, 90);
      EXPECT_EQ(g.titles[0].last_unlocked_at, "now");
    }
  }
}

// A real worker: 65 picture reads nobody polls keep the newest 64.
TEST_F(QnetWorkerTitleReads, UnpolledPicturesBeyondTheCapEvictTheLowestTicket) {
  api.SetImage(kTitleHex, "00000001", "\xFF\xD8\xFFpicture");
  auto [a, r] = api.Issue("Alpha");
  // The started client has its own Impl, so the fixture's tokens do not reach it. It signs in from
  // this session file, which must exist before Start.
  WriteSession(a, r);
  Client c;
  ASSERT_TRUE(c.Start(MakeOptions()));
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 65; ++i) {
    // Below the queue's own cap, so every read is performed.
    ASSERT_TRUE(WaitUntil([&] {
      // The worker removes operations from this queue in its own thread, so its size may only be
      // read under the mutex.
      std::lock_guard<std::mutex> g(c.impl().mu);
      return c.impl().ops.size() < 8;
    }));
    Client::Impl::SessionOp op;
    op.kind = qnet::kImageRead;
    op.title_id = kTitle;
    op.image_id = 1;
    // Tickets are handed out in rising order, so the lowest one belongs to the oldest picture.
    tickets.push_back(c.impl().EnqueueSessionOp(std::move(op)));
  }
  // An empty queue is not enough, because the worker may have taken the last operation and still
  // be waiting for its answer. The last result must also be stored, since storing it is what
  // pushes out the first.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(c.impl().mu);
    return c.impl().ops.empty() && c.impl().inflight_ticket == 0 &&
           c.impl().image_results.count(tickets.back()) == 1;
  }));
  Client::ImageResult out;
  EXPECT_EQ(c.Poll(tickets[0], out), 0) << "evicted";
  // Poll returns 2 for a finished read and 0 for a ticket it has no result for. The 64 tickets
  // after the first must each still be there.
  for (size_t i = 1; i < tickets.size(); ++i) {
    ASSERT_EQ(c.Poll(tickets[i], out), 2) << i;
    EXPECT_EQ(out.content_type, "image/jpeg");
  }
  c.Stop();
  // All 65 requests reached the service, so the first result is gone because of the cap and not
  // because its read was skipped.
  EXPECT_EQ(api.Count("GET", std::string("/v1/titles/") + kTitleHex + "/images/00000001"), 65);
}

}  // namespace
