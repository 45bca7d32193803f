// Leaderboard reads: the query every view shares, the answer's declarations applied to its
// rows, and a failing view that ends the read.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qnet/client_reads.h"
#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;

// Checks leaderboard reads at three levels: the query text built from a request, the turning of
// one parsed answer into rows, and a whole read against the REST model. A whole read takes the
// request's views in order, sends each the same query, and stops at the first that fails while
// keeping the views already read. The fixture's client gets its token pair by hand and has
// `PerformStatsOp` called on it directly, so the result is in `stats_results` when the call
// returns.
class QnetWorkerStatsRead : public ClientHarness {
 protected:
  void SetUp() override {
    Prepare(s, MakeOptions());
    auto [a, r] = api.Issue("Alpha");
    s.access_token = a;
    s.refresh_token = r;
  }
  // Skips the queue and files the result under the fixed ticket 5. The count is checked first
  // because indexing the map would quietly create an empty result. The entry is copied and not
  // removed, so a second call in one test relies on the newer result replacing the older.
  Client::StatsResult Perform(Client::StatsReadRequest req) {
    Client::Impl::SessionOp op;
    op.ticket = 5;
    op.kind = qnet::kStatsRead;
    op.stats_request = std::make_shared<const Client::StatsReadRequest>(std::move(req));
    s.PerformStatsOp(std::move(op));
    EXPECT_EQ(s.stats_results.count(5), 1u);
    return s.stats_results[5];
  }
  Client::Impl s;
};

// Ranks count from 1 and offsets from 0, so a start of 101 gives offset 100; a start of 0 is
// treated as 1 instead of wrapping round. Type 0 names the xuids and ignores start and count,
// types 2 and 3 send only the count, and an unknown type gives an empty query even when xuids are
// set.
TEST_F(QnetWorkerStatsRead, QueryByRequestType) {
  struct Case {
    uint32_t type, start, count;
    std::vector<uint64_t> xuids;
    const char* want;
  } cases[] = {
      {1, 0, 100, {}, "?pivot=top&offset=0&count=100"},
      {1, 1, 100, {}, "?pivot=top&offset=0&count=100"},
      {1, 101, 100, {}, "?pivot=top&offset=100&count=100"},
      {1, 4294967295u, 1, {}, "?pivot=top&offset=4294967294&count=1"},
      {0,
       9,
       9,
       {0x0009000000000003ull, 1, 0xffffffffffffffffull},
       "?xuids=0009000000000003,0000000000000001,ffffffffffffffff"},
      {2, 5, 20, {}, "?pivot=me&count=20"},
      {3, 5, 7, {}, "?pivot=friends&count=7"},
      {4, 5, 7, {1}, ""},
  };
  for (const Case& c : cases) {
    Client::StatsReadRequest r;
    r.shape = c.type;
    r.rank_start = c.start;
    r.row_count = c.count;
    r.xuids = c.xuids;
    EXPECT_EQ(qnet::StatsQuery(r), c.want) << c.type << " " << c.start;
  }
}

// Applies one answer to a fresh view with id 9. The text must be valid JSON, since the cases are
// about values of the wrong kind inside a good document, not about parse failures.
Client::StatsView Read(const std::string& answer, std::vector<uint16_t> columns) {
  qnet::json::ParseResult p = qnet::json::Parse(answer);
  EXPECT_TRUE(p.ok) << p.error;
  Client::StatsReadSpec spec;
  spec.view_id = 9;
  spec.columns = std::move(columns);
  Client::StatsView view;
  qnet::ReadStatsView(p.value, spec, view);
  return view;
}

TEST_F(QnetWorkerStatsRead, DeclarationsAndValueRules) {
  // The requested ids start with 13 while the answer ends with it: the columns of a row follow the
  // request's order, not the server's.
  const Client::StatsView v = Read(R"({"total":4294967301,
    "columns":[{"id":1,"property_id":"10000001"},{"id":1,"property_id":"20000001"},
               {"id":2,"property_id":"30000002"},{"id":3,"property_id":"40000003"},
               {"id":4,"property_id":"60000004"},{"id":5,"property_id":"60000005"},
               {"id":6,"property_id":"60000006"},{"id":7,"property_id":1879048199},
               {"id":8,"property_id":"40008002"},{"id":9,"property_id":"10008001"},
               {"id":10,"property_id":"80000001"},{"id":65547,"property_id":"50000007"},
               {"id":12,"property_id":"100000000"}],
    "rows":[{"xuid":"0009000000000001","gamertag":"Ace","rank":3,"rating":12.9,"columns":[
      {"id":1,"value":5},{"id":1,"value":6.7},{"id":2,"value":2.5},{"id":3,"value":"hi"},
      {"id":4,"value":"AAEC/w=="},{"id":5,"value":"AAEC/w"},{"id":6,"value":"AA*C"},
      {"id":7,"value":42},{"id":8,"value":"ignored"},{"id":9,"value":99},{"id":10,"value":8},
      {"id":11,"value":"1.25"},{"id":12,"value":13},{"id":13,"value":14}]}]})",
                                   {13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(v.view_id, 9u);
  // 4294967301 is 2^32 + 5, which leaves 5.
  EXPECT_EQ(v.total, 5u) << "truncated to 32 bits";
  ASSERT_EQ(v.rows.size(), 1u);
  const Client::StatsRow& row = v.rows[0];
  EXPECT_EQ(row.xuid, 0x0009000000000001ull);
  EXPECT_EQ(row.gamertag, "Ace");
  EXPECT_EQ(row.rank, 3u);
  // Fractions are cut, not rounded: 12.9 becomes 12, as 6.7 becomes 6 in column 1.
  EXPECT_EQ(row.rating, 12);
  // The type comes from the top hex digit of the property id without its highest bit: 0x30000002
  // gives 3, and 0x80000001 gives 0. It decides which one of the three value fields is filled; the
  // other two stay at zero or empty.
  struct Want {
    uint16_t id;
    uint32_t property;
    uint8_t type;
    int64_t integer;
    double real;
    // A `std::string`, not a C string, because the decoded bytes of columns 4 and 5 begin with a
    // zero byte and need their explicit length of 4.
    std::string text;
  } want[] = {
      {13, 0, 0, 14, 0, ""},         // undeclared: property 0, read as integer
      {1, 0x20000001, 2, 6, 0, ""},  // the later declaration and value win
      {2, 0x30000002, 3, 0, 2.5, ""},
      {3, 0x40000003, 4, 0, 0, "hi"},
      {4, 0x60000004, 6, 0, 0, std::string("\x00\x01\x02\xff", 4)},
      {5, 0x60000005, 6, 0, 0, std::string("\x00\x01\x02\xff", 4)},  // no padding
      {6, 0x60000006, 6, 0, 0, ""},                                  // not Base64
      {7, 0, 0, 42, 0, ""},                                          // a number declares nothing
      {8, 0x40008002, 4, 0, 0, "Ace"},                               // the gamertag
      {9, 0x10008001, 1, 3, 0, ""},                                  // the rank
      {10, 0x80000001, 0, 8, 0, ""},                                 // bit 31: no type
      {11, 0x50000007, 5, 0, 0, ""},  // id 65547 is 11 in 16 bits; text is no number
      {12, 0, 0, 13, 0, ""},          // the declaration does not fit 32 bits
  };
  // Fatal, because the loop indexes the row by the size of the wanted table and would read past a
  // shorter one.
  ASSERT_EQ(row.columns.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Client::StatsColumn& c = row.columns[i];
    EXPECT_EQ(c.id, want[i].id) << i;
    EXPECT_EQ(c.value.id, want[i].property) << i;
    EXPECT_EQ(c.value.type, want[i].type) << i;
    EXPECT_EQ(c.value.integer, want[i].integer) << i;
    EXPECT_EQ(c.value.real, want[i].real) << i;
    EXPECT_EQ(c.value.text, want[i].text) << i;
  }
}

// Every requested column is present in every row, even where the row sends no columns, sends a
// string in their place, or is itself no object. Code that indexes columns by request position can
// therefore rely on the count.
TEST_F(QnetWorkerStatsRead, RowWithoutColumnsFillsOnlyGamertagAndRank) {
  const Client::StatsView v = Read(R"({"columns":[{"id":1,"property_id":"40008002"},
    {"id":2,"property_id":"10008001"},{"id":3,"property_id":"20000003"}],
    "rows":[{"xuid":"00090000000000011","gamertag":"Bee","rank":7},{"columns":"x"},"row"]})",
                                   {3, 2, 1, 4});
  EXPECT_EQ(v.total, 0u);
  ASSERT_EQ(v.rows.size(), 3u);
  const Client::StatsRow& row = v.rows[0];
  EXPECT_EQ(row.xuid, 0u) << "17 digits are no xuid";
  ASSERT_EQ(row.columns.size(), 4u);
  // The declaration still sets the type to 2 though no value came; the integer stays 0.
  EXPECT_EQ(row.columns[0].value.integer, 0);
  EXPECT_EQ(row.columns[0].value.type, 2);
  // Rank and gamertag columns are filled from the row's own fields, so they need no entry in a
  // "columns" list.
  EXPECT_EQ(row.columns[1].value.integer, 7);
  EXPECT_EQ(row.columns[2].value.text, "Bee");
  EXPECT_EQ(row.columns[3].value.id, 0u);
  for (const Client::StatsRow& empty : {v.rows[1], v.rows[2]}) {
    ASSERT_EQ(empty.columns.size(), 4u);
    // With no gamertag or rank in the row itself, the two special columns fall back to an empty
    // text and 0.
    EXPECT_EQ(empty.columns[2].value.text, "");
    EXPECT_EQ(empty.columns[1].value.integer, 0);
  }
}

TEST_F(QnetWorkerStatsRead, SecondOfThreeViewsFailingEndsTheRead) {
  api.SeedLeaderboard(kTitleHex, "00000001", 3);
  api.SeedLeaderboard(kTitleHex, "00000003", 3);
  api.Fault("GET", std::string("/v1/titles/") + kTitleHex + "/leaderboards/00000002", {404});
  Client::StatsReadRequest req;  // title 0: the own title
  req.specs = {{1, {1, 2}}, {2, {1}}, {3, {1}}};
  req.shape = 1;
  // Becomes offset 1, so two of the three seeded rows come back, with ranks 2 and 3.
  req.rank_start = 2;
  req.row_count = 5;
  const Client::StatsResult r = Perform(req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "fault_404");
  EXPECT_EQ(r.status, 404);
  // The view read before the failure is kept, so a failed result can still carry usable views.
  ASSERT_EQ(r.views.size(), 1u);
  EXPECT_EQ(r.views[0].view_id, 1u);
  EXPECT_EQ(r.views[0].total, 3u);
  ASSERT_EQ(r.views[0].rows.size(), 2u);
  EXPECT_EQ(r.views[0].rows[0].rank, 2u);
  EXPECT_EQ(r.views[0].rows[0].columns[0].value.integer, 20);
  // 0.75 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(r.views[0].rows[1].columns[1].value.real, 0.75);
  // The third view has data seeded, so only the stop after the second explains that it was never
  // requested.
  EXPECT_EQ(api.Count("GET", std::string("/v1/titles/") + kTitleHex + "/leaderboards/00000003"), 0);
  std::vector<std::string> targets;
  for (const ApiLogEntry& e : api.Log())
    if (e.target.find("/leaderboards/") != std::string::npos) targets.push_back(e.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{std::string("/v1/titles/") + kTitleHex +
                                          "/leaderboards/00000001?pivot=top&offset=1&count=5",
                                      std::string("/v1/titles/") + kTitleHex +
                                          "/leaderboards/00000002?pivot=top&offset=1&count=5"}));
  // The warning names the title and the error but no view, and comes once for the whole read. The
  // size check after it rules out any other log line.
  int warnings = 0;
  for (const std::string& l : seen.logs)
    warnings += l == std::string("2 leaderboard read for ") + kTitleHex + " failed: fault_404";
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(seen.logs.size(), 1u);
}

TEST_F(QnetWorkerStatsRead, OtherTitleAndBodiesThatAreNotJson) {
  api.SetLeaderboardBody("0badf00d", "00000001", "{\"total\":1,\"rows\":[]}");
  api.SetLeaderboardBody("0badf00d", "00000002", "[not json");
  Client::StatsReadRequest req;
  // A title id other than 0 replaces the client's own in the path and in the warning, written as
  // eight hex digits.
  req.title_id = 0x0badf00d;
  req.specs = {{1, {}}, {2, {}}};
  req.shape = 0;
  req.xuids = {1, 2, 3};
  const Client::StatsResult r = Perform(req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "bad_response");
  // The request itself succeeded, so the HTTP status stays 200 and only the error tells that the
  // body could not be read.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.views.size(), 1u);
  EXPECT_EQ(api.LeaderboardQueries().back(),
            "00000002 pivot= offset= count= xuids=0000000000000001,0000000000000002,"
            "0000000000000003");
  EXPECT_TRUE(seen.HasLog("2 leaderboard read for 0badf00d failed: bad_response"));

  Client::StatsReadRequest none;
  // With no views listed there is nothing to fail: the read succeeds, and status 0 shows that no
  // response was involved.
  const Client::StatsResult empty = Perform(none);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.views.empty());
}

}  // namespace
