// The HTTPS transport against the loopback fake service: what reaches the wire, what comes
// back, and what is refused before any connection.
#include "qnet/transport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/json.h"
#include "tests/qnet/qnet_fixture.h"
#include "tests/support/capture.h"

namespace {
using qnet::Response;
using qnet::Transport;

// The fake service is reached through a static accessor, so its request log and connection
// counters outlive a single test. No test may assume they start at zero: each one takes a count
// first and compares the difference, or looks at the last entries of the log.
class TransportTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test that leaves QNET_CA_FILE unset cannot spoil the next one.
  // Clearing QNET_ALLOW_INSECURE keeps a value inherited from the calling shell from deciding
  // whether plain http is refused.
  void SetUp() override {
    QnetService::TrustTestCa();
    unsetenv("QNET_ALLOW_INSECURE");
  }
  static FakeService& fake() { return QnetService::fake(); }
  // Goes through set_base_url as ordinary callers do. Tests that need a base url exactly as
  // written assign the field directly instead.
  static Transport Make(FakeListener which = FakeListener::kTls) {
    Transport t;
    t.set_base_url(fake().base_url(which));
    return t;
  }
  // The logged requests for one target.
  static std::vector<LoggedRequest> For(const std::string& target) {
    // The match is on the whole target, query included: a request for /join/a?x=1 is not counted
    // under /join/a. The entries are copies in the order of the log, so back() is the latest.
    std::vector<LoggedRequest> out;
    for (auto& r : fake().Requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
  static int AllConnections() {
    // Sums over the four listeners because a refusal has to leave all of them untouched, not just
    // the one named in the url.
    int n = 0;
    for (auto l : {FakeListener::kTls, FakeListener::kForeign, FakeListener::kWrongName,
                   FakeListener::kPlain})
      n += fake().Connections(l);
    return n;
  }
};

TEST_F(TransportTest, SetBaseUrlStripsOnlyTrailingSlashes) {
  // The double slash inside the fourth url must survive, since only the end is stripped. The empty
  // row checks that stripping stops when there is nothing left to strip.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"https://h", "https://h"},
              {"https://h/", "https://h"},
              {"https://h/api///", "https://h/api"},
              {"https://h//api", "https://h//api"},
              {"", ""}};
  for (const Row& r : rows) {
    Transport t;
    t.set_base_url(r.in);
    EXPECT_EQ(t.base_url, r.out) << r.in;
  }
}

TEST_F(TransportTest, JoinsBaseAndPathWithOneSlash) {
  fake().Route("/join/a", HttpScript{});
  std::string base = fake().base_url();
  // Slashes may come from the base, the path, both or neither, and exactly one must remain: a base
  // ending in three slashes plus "/join/a?x=1" gives "/join/a?x=1". With an empty path no slash is
  // added, so "/join/a" does not turn into "/join/a/".
  struct Row {
    std::string base, path, target;
  } rows[] = {{base + "/", "join/a", "/join/a"},
              {base, "/join/a", "/join/a"},
              {base + "///", "/join/a?x=1", "/join/a?x=1"},
              {base + "/join/a", "", "/join/a"},
              {base + "/join", "a", "/join/a"}};
  for (const Row& r : rows) {
    // Several rows share the target /join/a, so the count is taken anew for each row. A request
    // that went to a wrongly joined target would leave it unchanged.
    size_t before = For(r.target).size();
    Transport t;
    t.base_url = r.base;  // unstripped on purpose: the join strips too
    Response res = t.Request("GET", r.path, nullptr);
    EXPECT_EQ(res.error, "") << r.base << " " << r.path;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(For(r.target).size(), before + 1) << r.base << " " << r.path;
  }
}

// Keeps the order and the letter case of the names, so comparing the vectors checks both. Host is
// left out because its port depends on the running fake; the test compares it separately.
std::vector<std::string> HeaderLines(const LoggedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host") out.push_back(k + ": " + v);
  return out;
}

TEST_F(TransportTest, SendsExactHeadersInOrder) {
  fake().Route("/hdr", HttpScript{});
  qnet::json::Value obj = qnet::json::Value::Object();
  // Serialises to {"a":1}, which is 7 bytes and the source of the Content-Length in the "post
  // json" row.
  obj.Set("a", qnet::json::Value::Int(1));
  // Each row lists the complete set of headers apart from Host, so an extra header fails the test
  // just as a missing one does. A row with an empty bearer expects no authorization line at all,
  // not one with an empty value.
  struct Row {
    const char* name;
    std::string bearer;
    int kind;  // 0 Request GET, 1 Request POST JSON, 2 RequestRaw GET with a body, 3 POST {}
    std::string method, body;
    std::vector<std::string> headers;
  } rows[] = {
      {"get with bearer",
       TestBearer(),
       0,
       "GET",
       "",
       {"User-Agent: rozaroz/0.1", "Accept-Encoding: deflate, gzip, br, zstd",
        "accept: application/json, image/*", "authorization: Bearer " + TestBearer()}},
      {"post json",
       TestBearer(),
       1,
       "POST",
       "{\"a\":1}",
       {"User-Agent: rozaroz/0.1", "Accept-Encoding: deflate, gzip, br, zstd",
        "accept: application/json, image/*", "content-type: application/json",
        "authorization: Bearer " + TestBearer(), "Content-Length: 7"}},
      {"raw get with a body",
       "",
       2,
       "GET",
       "",
       {"User-Agent: rozaroz/0.1", "Accept-Encoding: deflate, gzip, br, zstd",
        "accept: application/json, image/*", "content-type: text/plain"}},
      {"post empty object",
       "",
       3,
       "POST",
       "{}",
       {"User-Agent: rozaroz/0.1", "Accept-Encoding: deflate, gzip, br, zstd",
        "accept: application/json, image/*", "content-type: application/json",
        "Content-Length: 2"}},
  };
  for (const Row& r : rows) {
    Transport t = Make();
    t.set_bearer(r.bearer);
    size_t before = For("/hdr").size();
    Response res;
    if (r.kind == 0) res = t.Request("GET", "/hdr", nullptr);
    if (r.kind == 1) res = t.Request("POST", "/hdr", &obj);
    // On a GET the body argument never reaches the wire: the row expects an empty body and no
    // Content-Length, yet the content type is still sent.
    if (r.kind == 2) res = t.RequestRaw("GET", "/hdr", "ignored", "text/plain", 0);
    // An empty object is not the same as a null pointer. It is still a JSON body, "{}" with
    // Content-Length 2, while the null of kind 0 sends neither body nor content type.
    if (r.kind == 3) {
      qnet::json::Value empty = qnet::json::Value::Object();
      res = t.Request("POST", "/hdr", &empty);
    }
    ASSERT_EQ(res.error, "") << r.name;
    auto log = For("/hdr");
    // Has to be an ASSERT, because back() on an empty log is undefined. The exact count also shows
    // that one call makes one request, with no silent repeat.
    ASSERT_EQ(log.size(), before + 1) << r.name;
    const LoggedRequest& got = log.back();
    EXPECT_EQ(got.method, r.method) << r.name;
    EXPECT_EQ(got.body, r.body) << r.name;
    EXPECT_EQ(HeaderLines(got), r.headers) << r.name;
    EXPECT_EQ(got.Header("host"), "127.0.0.1:" + std::to_string(fake().port(FakeListener::kTls)));
  }
}

// An HTTP client may announce a large upload with "Expect: 100-continue" and hold the body back
// until the server agrees, which costs a wait when the server does not answer that. The transport
// must send the body straight away.
TEST_F(TransportTest, LargeBodyGoesWithoutExpect) {
  fake().Route("/upload", HttpScript{});
  Transport t = Make();
  // 2 << 20 is 2097152 bytes, 2 MiB.
  std::string body(2 << 20, 'z');
  Response res = t.RequestRaw("PUT", "/upload", body, "application/octet-stream", 0);
  ASSERT_EQ(res.error, "");
  auto log = For("/upload");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Header("expect"), "");
  // The lookup above gives "" for an absent header and would give the same for one present with an
  // empty value, so the names are checked as well.
  for (const auto& [k, v] : log.back().headers) EXPECT_NE(k, "Expect");
  EXPECT_EQ(log.back().body.size(), body.size());
}

TEST_F(TransportTest, EveryRequestOpensAFreshConnection) {
  fake().Route("/fresh", HttpScript{});
  Transport t = Make();
  int before = fake().Connections(FakeListener::kTls);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Request("GET", "/fresh", nullptr).status, 200);
  // Three requests through one Transport must add exactly three connections. A connection kept
  // alive and used again would make the difference smaller.
  EXPECT_EQ(fake().Connections(FakeListener::kTls), before + 3);
  auto log = For("/fresh");
  // The two checks below index the last three entries, so the log must hold at least that many.
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(log[log.size() - 1].connection, log[log.size() - 2].connection);
  EXPECT_NE(log[log.size() - 2].connection, log[log.size() - 3].connection);
}

TEST_F(TransportTest, BodyCapIsEightMebibytes) {
  std::string exact(qnet::kMaxResponseBody, 'x');
  // One odd byte in a run of equal ones, so a block that was lost, repeated or moved ahead of it
  // shows up in the comparison.
  exact[12345] = 'y';
  fake().Route("/exact", HttpScript{200, {}, exact});
  // One byte past the cap, the smallest body that must be refused; /exact shows that the cap
  // itself is still allowed.
  fake().Route("/over", HttpScript{200, {}, exact + "!"});
  // A run of one letter compresses to a small fraction of its size, so the wire carries far less
  // than the cap. The request fails only if the limit counts the decompressed bytes.
  HttpScript gz{200, {}, exact + "!"};
  gz.gzip = true;
  fake().Route("/over-gzip", gz);
  // A chunked answer announces no total length, so the limit has to be applied while the data
  // arrives and not from a header.
  HttpScript chunked{200, {}, exact + "!"};
  chunked.chunked = true;
  fake().Route("/over-chunked", chunked);
  HttpScript exact_gz{200, {}, exact};
  exact_gz.gzip = true;
  fake().Route("/exact-gzip", exact_gz);
  Transport t = Make();
  for (const char* path : {"/exact", "/exact-gzip"}) {
    Response ok = t.Request("GET", path, nullptr);
    EXPECT_EQ(ok.error, "") << path;
    EXPECT_EQ(ok.status, 200) << path;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 8 MiB.
    EXPECT_TRUE(ok.body == exact) << path;
  }
  t.set_bearer(TestBearer());
  for (const char* path : {"/over", "/over-gzip", "/over-chunked"}) {
    Response bad = t.Request("GET", path, nullptr);
    // The server did answer 200, but an oversized answer counts as no answer: status 0, and none
    // of the part already received is handed over.
    EXPECT_EQ(bad.status, 0) << path;
    EXPECT_EQ(bad.body, "") << path;
    EXPECT_EQ(bad.error, "Failed writing received data to disk/application") << path;
  }
}

TEST_F(TransportTest, AnswersAreKeptAsTheyCame) {
  // An HTTP error status is still an answer. The error field stays empty and status and body come
  // through, so callers can tell a refusal by the server from a failure to reach it.
  fake().Route("/denied", HttpScript{401, {}, "{\"error\":\"token_expired\"}"});
  fake().Route("/moved", HttpScript{302, {{"Location", "/elsewhere"}}, "moved"});
  fake().Route("/elsewhere", HttpScript{});
  Transport t = Make();
  Response denied = t.Request("GET", "/denied", nullptr);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.error, "");
  EXPECT_EQ(denied.body, "{\"error\":\"token_expired\"}");
  EXPECT_EQ(denied.ErrorCode(), "token_expired");
  Response moved = t.Request("GET", "/moved", nullptr);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "moved");
  // The redirect's target is routed, so following the redirect would have left an entry here.
  EXPECT_TRUE(For("/elsewhere").empty());
}

TEST_F(TransportTest, StallsEndAtTheTimeLimit) {
  HttpScript slow;
  // Ten times the 300 ms limit used below, so a loaded machine cannot make the answer arrive in
  // time.
  slow.delay_ms = 3000;
  fake().Route("/slow", slow);
  HttpScript silent;
  silent.no_answer = true;
  fake().Route("/silent", silent);
  Transport t = Make();
  t.set_bearer(TestBearer());
  for (const char* path : {"/slow", "/silent"}) {
    // The last argument is the limit for this one request. The Transport's own timeout_ms is still
    // at its default here.
    Response r = t.RequestRaw("POST", path, PasswordBody(), "application/json", 300);
    EXPECT_EQ(r.status, 0) << path;
    EXPECT_EQ(r.error, "Timeout was reached") << path;
  }
  t.timeout_ms = 300;  // a limit below 1 means the transport's own
  EXPECT_EQ(t.RequestRaw("GET", "/slow", "", "text/plain", 0).error, "Timeout was reached");
}

TEST_F(TransportTest, RefusesBeforeConnecting) {
  const std::string plain_port = std::to_string(fake().port(FakeListener::kPlain));
  const std::string tls_port = std::to_string(fake().port(FakeListener::kTls));
  // The message while the switch is off. It names no host, because the scheme alone decides.
  const std::string part =
      "refusing to send credentials over plain http; use https, or set QNET_ALLOW_INSECURE=1 "
      "for a local server";
  // Builds the message for a switch that is on but does not cover the url. The host in it is the
  // one the transport took from the url, so these rows also check how the host is parsed.
  auto mend = [](const std::string& host) {
    return "refusing to send credentials over plain http to " + host +
           "; QNET_ALLOW_INSECURE=1 admits only a local server";
  };
  // The switch covers only lower-case http to a local host. An upper-case HTTPS is refused even on
  // loopback, as are ftp and file. A host that merely begins with the loopback address is not
  // local, and a loopback address before an @ is only user information: the real host follows it.
  // With no server set, the switch makes no difference.
  struct Row {
    std::string base;
    bool insecure;
    std::string error;
  } rows[] = {
      {"", false, "no server configured"},
      {"", true, "no server configured"},
      {"http://127.0.0.1:" + plain_port, false, part},
      {"HTTPS://127.0.0.1:" + tls_port, false, part},
      {"HTTPS://127.0.0.1:" + tls_port, true, mend("127.0.0.1")},
      {"http://192.0.2.2:" + plain_port, true, mend("192.0.2.2")},
      {"http://127.0.0.1.example:" + plain_port, true, mend("127.0.0.1.example")},
      {"http://127.0.0.1@192.0.2.2:" + plain_port, true, mend("192.0.2.2")},
      {"http://[::2]:" + plain_port, true, mend("[::2]")},
      {"file:///etc/passwd", true, mend("")},
      {"ftp://127.0.0.1:" + plain_port, true, mend("127.0.0.1")},
  };
  for (const Row& r : rows) {
    int before = AllConnections();
    Transport t;
    // Assigned directly so that the check sees the url exactly as the row has it.
    t.base_url = r.base;
    t.allow_insecure = r.insecure;
    t.set_bearer(TestBearer());
    // A refusal is reported through the error field alone. The captured stderr must stay empty, so
    // the loopback warning may not appear for a request that is never sent.
    std::string err = CaptureStderr([&] {
      Response res = t.RequestRaw("POST", "/v1/x", PasswordBody(), "application/json", 0);
      EXPECT_EQ(res.error, r.error) << r.base;
      ExpectNoSecret(res.error);
      EXPECT_EQ(res.status, 0);
    });
    EXPECT_EQ(err, "") << r.base;
    EXPECT_EQ(AllConnections(), before) << r.base;
  }
}

TEST_F(TransportTest, LoopbackPlainHttpWarnsOncePerProcess) {
  fake().Route("/plain", HttpScript{});
  const std::string port = std::to_string(fake().port(FakeListener::kPlain));
  // The warning is given once per process, so it is provoked in a child: its stderr can be
  // compared as a whole, and the warning it uses up there does not affect this process.
  ProcessResult child = RunInChild([&] {
    // The second base has another host name and the third repeats the first. Only the first
    // request may warn, which shows that the limit is per process and not per host or per
    // Transport.
    for (const std::string& base :
         {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://127.0.0.1:" + port}) {
      Transport t;
      t.set_base_url(base);
      t.allow_insecure = true;
      Response r = t.Request("GET", "/plain", nullptr);
      // A failed expectation inside the child would not be seen by the parent. Writing to stderr
      // makes the exact comparison below fail and shows the reason.
      if (r.status != 200) std::fprintf(stderr, "failed %s\n", r.error.c_str());
    }
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.err,
            "[qnet] warning: QNET_ALLOW_INSECURE=1: plain http to 127.0.0.1; credentials travel "
            "unencrypted\n");
}

TEST_F(TransportTest, CertificatesAreAlwaysVerified) {
  fake().Route("/tls", HttpScript{});
  const char* kBad = "SSL peer certificate or SSH remote key was not OK";
  // The trust column says whether QNET_CA_FILE names the test CA. The insecure column shows that
  // the plain http switch does not loosen certificate checks: a wrong name fails alike with it off
  // and on.
  struct Row {
    const char* name;
    FakeListener listener;
    bool trust;
    bool insecure;
  } rows[] = {{"foreign CA", FakeListener::kForeign, true, true},
              {"wrong name", FakeListener::kWrongName, true, false},
              {"wrong name, switch on", FakeListener::kWrongName, true, true},
              {"test CA untrusted", FakeListener::kTls, false, false}};
  for (const Row& r : rows) {
    // The environment belongs to the whole process, so each row sets its own state and does not
    // inherit that of the row before.
    if (r.trust)
      QnetService::TrustTestCa();
    else
      unsetenv("QNET_CA_FILE");
    Transport t = Make(r.listener);
    t.allow_insecure = r.insecure;
    t.set_bearer(TestBearer());
    Response res = t.RequestRaw("PUT", "/tls", PasswordBody(), "application/json", 0);
    EXPECT_EQ(res.status, 0) << r.name;
    EXPECT_EQ(res.error, kBad) << r.name;
  }
  // QNET_CA_FILE is read at every request.
  Transport t = Make();
  // The last row left the variable unset. One Transport then gives 200, the certificate error and
  // 200 again as the variable changes, so it must not hold on to the setting from an earlier
  // request.
  QnetService::TrustTestCa();
  EXPECT_EQ(t.Request("GET", "/tls", nullptr).status, 200);
  unsetenv("QNET_CA_FILE");
  EXPECT_EQ(t.Request("GET", "/tls", nullptr).error, kBad);
  QnetService::TrustTestCa();
  EXPECT_EQ(t.Request("GET", "/tls", nullptr).status, 200);
}

// A missing member, a member that is not a string and a body that is not a JSON object all give
// "", the same as an empty error string. Callers therefore cannot tell these cases apart by the
// code.
TEST(ResponseErrorCode, ReadsOnlyAStringErrorMember) {
  struct Row {
    const char* body;
    const char* code;
  } rows[] = {{"{\"error\":\"bad_request\"}", "bad_request"},
              {"{\"error\":\"\"}", ""},
              {"not json", ""},
              {"{\"error\":5}", ""},
              {"[\"error\"]", ""},
              {"\"error\"", ""},
              {"", ""},
              {"{\"detail\":\"x\"}", ""}};
  for (const Row& r : rows) {
    Response res;
    res.body = r.body;
    EXPECT_EQ(res.ErrorCode(), r.code) << r.body;
  }
}

}  // namespace
