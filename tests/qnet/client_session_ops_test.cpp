// Session requests completed from the answer alone: every kind against every shape of
// answer, with the result filed under the ticket and one warning for each failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/client_impl.h"

namespace {
using qnet::Client;
using qnet::Response;

// Feeds made-up responses to FinishSessionOp on a bare Client::Impl, with no worker and no
// network. The kind of the op decides how a successful body is read: ignored, as one record or as
// a list. The outcome is then looked up in session_results under the op's ticket, and the captured
// log must hold one line for a failure and none for a success.
constexpr char kRecord[] = R"({"session_id":"00000000000000a1","host_gamertag":"Host"})";

Response Answer(int64_t status, std::string body, std::string error = "") {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.error = std::move(error);
  return r;
}

// An info_id of 0 means that no record is expected, which works because a session id of 0 is
// itself rejected as bad_response.
struct Outcome {
  bool ok;
  const char* error;
  int64_t status;
  uint64_t info_id;  // the one record's id
  size_t records;    // the list's length
};

TEST(QnetWorkerSessionOps, EachKindAgainstEachAnswer) {
  // The middle entry has no session_id and is skipped without failing the list, so three entries
  // give two records. The id b2 shows that ids are read as hex and need no leading zeros.
  const std::string list = std::string(R"({"results":[)") + kRecord +
                           R"(,{"host_gamertag":"no id"},{"session_id":"b2"}]})";
  struct Case {
    uint32_t kind;
    Response response;
    Outcome want;
  } cases[] = {
      // Acknowledgements never read the body.
      {qnet::kSessionAck, Answer(200, "{}"), {true, "", 200, 0, 0}},
      {qnet::kSessionAck, Answer(200, "not json"), {true, "", 200, 0, 0}},
      {qnet::kSessionAck, Answer(204, ""), {true, "", 204, 0, 0}},
      {7, Answer(202, kRecord), {true, "", 202, 0, 0}},  // unknown kinds act as acks
      {qnet::kSessionOne, Answer(200, kRecord), {true, "", 200, 0xa1, 0}},
      {qnet::kSessionOne, Answer(204, ""), {false, "bad_response", 204, 0, 0}},
      {qnet::kSessionOne, Answer(200, R"({"session_id":"0"})"), {false, "bad_response", 200, 0, 0}},
      {qnet::kSessionOne, Answer(200, list), {false, "bad_response", 200, 0, 0}},
      {qnet::kSessionList, Answer(200, list), {true, "", 200, 0, 2}},
      {qnet::kSessionList, Answer(200, "{}"), {true, "", 200, 0, 0}},
      {qnet::kSessionList, Answer(200, R"({"results":{"a":1}})"), {true, "", 200, 0, 0}},
      {qnet::kSessionList, Answer(200, ""), {false, "bad_response", 200, 0, 0}},
  };
  // Failures are the same for every kind.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Five failures for each of three kinds add 15 cases to the 12 above, which checks that the kind
  // plays no part once the request has failed.
  for (uint32_t kind : {qnet::kSessionAck, qnet::kSessionOne, qnet::kSessionList}) {
    all.push_back({kind, Answer(503, R"({"error":"busy"})"), {false, "busy", 503, 0, 0}});
    all.push_back({kind, Answer(500, "<html>"), {false, "http_500", 500, 0, 0}});
    all.push_back({kind, Answer(404, R"({"error":7})"), {false, "http_404", 404, 0, 0}});
    all.push_back({kind,
                   Answer(0, "", "Couldn't connect to server"),
                   {false, "Couldn't connect to server", 0, 0, 0}});
    all.push_back({kind, Answer(0, ""), {false, "unreachable", 0, 0, 0}});
  }
  for (const Case& c : all) {
    const std::string label = std::to_string(c.kind) + " " + std::to_string(c.response.status) +
                              " " + c.response.body + c.response.error;
    // A new Impl for each case keeps results and log lines of earlier cases from being counted.
    Client::Impl s;
    std::vector<std::string> logs;
    s.options.on_log = [&](qnet::LogLevel l, const std::string& t) {
      logs.push_back(std::to_string(int(l)) + " " + t);
    };
    Client::Impl::SessionOp op;
    op.ticket = 41;
    op.kind = c.kind;
    op.method = "POST";
    op.path = "/v1/sessions/00000000000000a1/leave";
    // Set by hand as if a worker had sent the op, so that the check below can see FinishSessionOp
    // clear it.
    s.inflight_ticket = 41;
    s.FinishSessionOp(std::move(op), c.response);
    EXPECT_EQ(s.inflight_ticket, 0u) << label;
    // This has to stop the test on failure, because the operator[] below would insert an empty
    // result for a missing ticket and hide the fault.
    ASSERT_EQ(s.session_results.count(41), 1u) << label;
    const Client::SessionResult& r = s.session_results[41];
    EXPECT_EQ(r.ok, c.want.ok) << label;
    EXPECT_EQ(r.error, c.want.error) << label;
    EXPECT_EQ(r.status, c.want.status) << label;
    EXPECT_EQ(r.session.session_id, c.want.info_id) << label;
    if (c.want.info_id) {
      EXPECT_EQ(r.session.host_gamertag, "Host");
    }
    // Also a hard stop, since the records are indexed further down.
    ASSERT_EQ(r.sessions.size(), c.want.records) << label;
    if (c.want.records == 2) {
      EXPECT_EQ(r.sessions[0].session_id, 0xa1u);
      EXPECT_EQ(r.sessions[1].session_id, 0xb2u);
    }
    if (c.want.ok) {
      EXPECT_TRUE(logs.empty()) << label;
    } else {
      ASSERT_EQ(logs.size(), 1u) << label;
      // The line starts with the numeric log level, then gives the method, the path and the same
      // error code that the result carries.
      EXPECT_EQ(
          logs[0],
          std::string("2 session POST /v1/sessions/00000000000000a1/leave failed: ") + c.want.error)
          << label;
    }
  }
}

// FinishSessionOp is given no cap and applies the limit of 128 itself. After 130 results tickets 1
// and 2 are gone, so the lowest one left is 3.
TEST(QnetWorkerSessionOps, ResultsBeyondTheCapEvictTheOldest) {
  Client::Impl s;
  for (uint64_t t = 1; t <= 130; ++t) {
    Client::Impl::SessionOp op;
    op.ticket = t;
    s.FinishSessionOp(std::move(op), Answer(200, ""));
  }
  EXPECT_EQ(s.session_results.size(), 128u);
  EXPECT_EQ(s.session_results.begin()->first, 3u);
}

}  // namespace
