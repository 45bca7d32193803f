// The client's peering pass against the REST model: the reflector's address, the candidate
// exchange and what of its answer reaches the peer agent, the publishing pace, the end of a
// session, and a stop that lands while the pass waits for the service.
#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/peer_wire.h"
#include "tests/qnet/client_harness.h"
#include "tests/support/text.h"

namespace {
using qnet::Client;
using qnet::PunchAgent;

// Exercises the client's peering pass by calling PumpPeering by hand under a clock the tests
// control. StartPeering names the session, and a pass then finds the reflector, publishes the
// client's candidates with a PUT, and hands the key and members from the answer to the peer agent.
// Most checks therefore count requests in the model or look at the agent afterwards. The last two
// tests run the pass on a second thread, so that StopPeering arrives while a request is still
// waiting for its answer.
constexpr uint64_t kSession = 0x00000000feed0001ull;
// Holds kSession as 16 hex digits, so the two constants must change together. A session of
// kSession + 1 publishes to a different path.
const std::string kPutPath = "/v1/sessions/00000000feed0001/candidates";

// A loopback socket standing in for the reflector, to see the bind requests.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7f000001);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // The bind asked for port 0, so the system chose a free one, and this reads back which.
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
    // Five seconds at most, so a request that never comes fails the test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The socket belongs to this object. Pass it by reference, as a copy would close the same
  // descriptor twice.
  ~Listener() { ::close(fd); }
  bool Got() {
    char buf[128];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  }
};

class ClientPeering : public ClientHarness {
 protected:
  // Cleared before and after each test, so that neither the outer environment nor a failed test
  // can pick the reflector for another one.
  ClientPeering() { ::unsetenv("QNET_PUNCH_ADDR"); }
  ~ClientPeering() override { ::unsetenv("QNET_PUNCH_ADDR"); }
  void SignIn(Client& c) {
    Prepare(c.impl(), MakeOptions());
    auto [a, r] = api.Issue("Alpha");
    c.impl().access_token = a;
    // SyncIdentity does not run here, so the own id is set by hand. The member filter needs it to
    // leave the player out of the peer list.
    c.impl().identity.xuid = kXuidA;
    // The pace of publishing follows this clock, so tests step through seconds without sleeping.
    // The lambda reads the fixture, which outlives the clients made inside the tests.
    c.impl().now_ms = [this] { return now; };
  }
  // Both texts go in without escaping. The peers are bare objects separated by commas, as the
  // brackets are added here.
  static std::string Answer(const std::string& key, const std::string& peers) {
    return "{\"key\":\"" + key + "\",\"peers\":[" + peers + "]}";
  }
  int64_t now = 100000;
};

TEST_F(ClientPeering, StartPeeringIgnoresSessionZeroAndARepeat) {
  Client c;
  SignIn(c);
  api.Script("PUT", kPutPath, 200, Answer("", ""));
  c.StartPeering(0, 0);
  EXPECT_EQ(c.peering_session(), 0u);
  c.StartPeering(kSession, 0);
  EXPECT_EQ(c.peering_session(), kSession);
  c.impl().PumpPeering();
  ASSERT_TRUE(c.impl().agent.is_open());
  const uint16_t port = c.impl().agent.local_port();
  EXPECT_EQ(api.Count("PUT", kPutPath), 1) << "a new session publishes at once";
  // The other port, 9, must be ignored as well: a repeat for the running session neither reopens
  // nor moves the socket.
  c.StartPeering(kSession, 9);
  EXPECT_TRUE(c.impl().agent.is_open());
  EXPECT_EQ(c.impl().agent.local_port(), port);
  c.StartPeering(kSession + 1, 0);
  EXPECT_FALSE(c.impl().agent.is_open()) << "a new session closes the agent at once";
}

TEST_F(ClientPeering, ReflectorFromTheEnvironment) {
  Listener reflector;
  struct Row {
    std::string value;
    const char* line;  // a log line the row must show, or ""
    bool binds;
  };
  // A numeric IPv4 address with a numeric port is the one form expected to produce a bind request.
  // The other rows lack the port, use a host name, or have a port that is no number.
  const Row rows[] = {
      {"127.0.0.1:" + std::to_string(reflector.port),
       "reflector from QNET_PUNCH_ADDR: 127.0.0.1:", true},
      {"127.0.0.1", "", false},
      {"reflector.example:3478", "is not an IPv4 address; publishing local candidates only", false},
      {"127.0.0.1:abc", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ::setenv("QNET_PUNCH_ADDR", row.value.c_str(), 1);
    Client c;
    SignIn(c);
    api.Script("PUT", kPutPath, 200, Answer("", ""));
    c.StartPeering(kSession, 0);
    c.impl().PumpPeering();
    EXPECT_TRUE(seen.HasLog("reflector from QNET_PUNCH_ADDR: " + row.value));
    if (row.line[0] != '\0') {
      EXPECT_TRUE(seen.HasLog(row.line)) << seen.All();
    }
    if (row.binds) {
      // Waits for the datagram itself, since the log line alone would not prove that anything was
      // sent.
      EXPECT_TRUE(reflector.Got());
    }
    // A value in the environment keeps the health question from being asked, even when the value
    // cannot be used.
    EXPECT_EQ(api.Count("GET", "/v1/health"), 0);
  }
}

TEST_F(ClientPeering, ReflectorFromTheHealthAnswerIsAskedOnce) {
  Client c;
  SignIn(c);
  api.Script("GET", "/v1/health", 200, "{\"punch\":\"\"}");
  api.Script("PUT", kPutPath, 200, Answer("", ""));
  c.StartPeering(kSession, 0);
  c.impl().PumpPeering();
  c.StopPeering();
  // A new session on the same client must reuse the earlier answer, including the answer that
  // there is no reflector.
  c.StartPeering(kSession + 1, 0);
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("GET", "/v1/health"), 1);
  EXPECT_TRUE(seen.HasLog("the server advertises no UDP reflector"));
}

// Of six members, two get through: "A1" and "b2". The others have an empty id, 17 digits, a "g"
// among the digits, or the player's own id. A member without candidates, like b2, still counts.
TEST_F(ClientPeering, OnlyValidMembersAndCandidatesReachTheAgent) {
  Client c;
  SignIn(c);
  const std::string good_key = std::string(32, 'a');
  const std::string members =
      R"({"xuid":"A1","gamertag":"one","candidates":[{"ip":"127.0.0.1","port":7},{"ip":"","port":8},{"ip":"127.0.0.1","port":0}]},)"
      R"({"xuid":"","gamertag":"empty"},)"
      R"({"xuid":"12345678901234567","gamertag":"long"},)"
      R"({"xuid":"12g4","gamertag":"nonhex"},)"
      R"({"xuid":"0009000000a1b2c3","gamertag":"me"},)"
      R"({"xuid":"b2","gamertag":"two","is_host":true})";
  api.Script("PUT", kPutPath, 200, Answer(good_key, members));
  c.StartPeering(kSession, 0);
  c.impl().PumpPeering();
  EXPECT_EQ(c.peers(), (std::vector<uint64_t>{0xa1, 0xb2}));
  EXPECT_EQ(c.impl().agent.session_id(), kSession);
  EXPECT_EQ(c.peer_state(0xa1), PunchAgent::kStatePunching);

  // Member b2's xuid turns bad: it is left out, so the agent drops it.
  api.Script("PUT", kPutPath, 200, Answer(good_key, R"({"xuid":"a1"},{"xuid":"b2x"})"));
  // A member is still punching, so a full second is what makes the next pass publish and read the
  // new answer.
  now += 1000;
  c.impl().PumpPeering();
  EXPECT_EQ(c.peers(), std::vector<uint64_t>{0xa1});
  EXPECT_TRUE(seen.HasLog("peer: peer two left the session"));

  // The published body: the NAT class and the own candidates.
  const auto log = api.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(Has(log.back().body, "\"nat_type\":\"unknown\"")) << log.back().body;
}

// Thirty-two digits in either case make 16 bytes. The refused rows have 31 digits, 33, a "g" at
// the end, and none at all.
TEST_F(ClientPeering, TheKeyIsTakenOnlyAsExactly32HexDigits) {
  const std::string good = "00112233445566778899AaBbCcDdEeFf";
  struct Row {
    std::string key;
    bool taken;
  };
  const Row rows[] = {
      {good, true}, {good.substr(1), false}, {good + "0", false}, {good.substr(0, 31) + "g", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    Client c;
    SignIn(c);
    api.Script("PUT", kPutPath, 200, Answer(row.key, ""));
    c.StartPeering(kSession, 0);
    c.impl().PumpPeering();
    std::array<uint8_t, 16> want{};
    if (row.taken)
      want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(c.impl().agent.session_key(), want);
    // A refused key does not stop the pass: the agent is still given the session.
    EXPECT_EQ(c.impl().agent.session_id(), kSession);
  }
}

// Counted from the first publication at 0, the requests fall at 0, 5000, 10000 and 11000 ms. The
// passes at 4999 and 10999 come one millisecond early and must not publish.
TEST_F(ClientPeering, PublishesEverySecondWhilePunchingAndEveryFiveOnceSettled) {
  Client c;
  SignIn(c);
  api.Script("PUT", kPutPath, 200, Answer("", ""));
  c.StartPeering(kSession, 0);
  const int64_t start = now;
  c.impl().PumpPeering();
  now = start + 4999;
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("PUT", kPutPath), 1) << "no members: settled, every 5000 ms";
  now = start + 5000;
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("PUT", kPutPath), 2);

  // The new member is learnt from the answer at 10000 ms, so the quick pace applies only from then
  // on.
  api.Script("PUT", kPutPath, 200, Answer("", R"({"xuid":"a1"})"));
  now = start + 10000;
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("PUT", kPutPath), 3);
  now = start + 10999;
  const int64_t wait = c.impl().PumpPeering();
  EXPECT_LE(wait, 200);
  EXPECT_EQ(api.Count("PUT", kPutPath), 3);
  now = start + 11000;
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("PUT", kPutPath), 4) << "a punching member: every 1000 ms";
}

// A member's data held for an address the service has not listed yet keeps the pass on the
// quick cadence although every member is connected, so the address is learnt within a second.
TEST_F(ClientPeering, HeldDataKeepsTheQuickCadence) {
  Client c;
  SignIn(c);
  // The first socket is the member's listed candidate. The second has a port the service never
  // mentioned, so data from it cannot be matched to a listed address.
  Listener path, other;
  // Hides the harness constant of the same name, and must match the "b0b" in the scripted answer.
  constexpr uint64_t kXuidB = 0xb0b;
  api.Script("PUT", kPutPath, 200,
             Answer("", R"({"xuid":"b0b","gamertag":"B","candidates":[{"ip":"127.0.0.1","port":)" +
                            std::to_string(path.port) + "}]}"));
  c.StartPeering(kSession, 0);
  const int64_t start = now;
  c.impl().PumpPeering();
  ASSERT_EQ(api.Count("PUT", kPutPath), 1);
  // Sends a datagram to the agent as if from the member. A data packet carries four bytes after
  // the header, a probe the header alone.
  auto send = [&](Listener& from, uint8_t type) {
    uint8_t d[qnet::peerwire::kHeaderSize + 4] = {};
    qnet::peerwire::WriteHeader(d, {type, kSession, kXuidB, 7});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7f000001);
    to.sin_port = htons(c.impl().agent.local_port());
    ::sendto(from.fd, d, type == qnet::peerwire::kData ? sizeof d : qnet::peerwire::kHeaderSize, 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  send(path, qnet::peerwire::kProbe);
  // No worker runs in this test, so the polling itself calls PendingDatagrams before it looks at
  // the state.
  ASSERT_TRUE(FakeService::WaitUntil(
      [&] { return c.PendingDatagrams() >= 0 && c.peer_state(kXuidB) == 2; }, 5000));
  now = start + 1000;
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("PUT", kPutPath), 1) << "every member connected: settled";
  send(other, qnet::peerwire::kData);
  ASSERT_TRUE(FakeService::WaitUntil(
      [&] { return c.PendingDatagrams() >= 0 && c.impl().agent.HeldDatagrams() == 1; }, 5000));
  // The clock has not moved since the last pass, which did not publish. Only the held datagram can
  // account for the second request: 1000 ms is enough for the quick pace but not for the settled
  // one.
  c.impl().PumpPeering();
  EXPECT_EQ(api.Count("PUT", kPutPath), 2) << "held data: every 1000 ms";
}

TEST_F(ClientPeering, AGoneSessionStopsPeeringAndFreesThePort) {
  Client c;
  SignIn(c);
  api.Script("PUT", kPutPath, 404, "{\"error\":\"not_found\"}");
  uint16_t port = 0;
  {
    // Finds a free port by opening port 0. The agent must be gone before the client asks for that
    // port, hence the inner block.
    PunchAgent probe;
    std::string err;
    ASSERT_TRUE(probe.Open(0, err));
    port = probe.local_port();
  }
  c.StartPeering(kSession, port);
  c.impl().PumpPeering();
  EXPECT_TRUE(seen.HasLog("peering stopped: the session is gone"));
  EXPECT_EQ(c.peering_session(), 0u);
  EXPECT_FALSE(c.impl().agent.is_open());
  uint64_t from = 0;
  EXPECT_EQ(c.RecvFrom(from, nullptr, 0), -1);
  PunchAgent again;
  std::string err;
  // Opening the same port again works only if the client has really closed its socket.
  EXPECT_TRUE(again.Open(port, err)) << "the port stayed bound: " << err;
}

TEST_F(ClientPeering, AStopDuringThePublicationIsNotUndone) {
  Client c;
  SignIn(c);
  api.Script("PUT", kPutPath, 200, Answer(std::string(32, '1'), R"({"xuid":"a1"})"));
  // Holds the answer back for 1.5 seconds, which leaves the stop time to land while the pass is
  // waiting.
  api.ScriptDelay("PUT", kPutPath, 1500);
  c.StartPeering(kSession, 0);
  std::thread pass([&] { c.impl().PumpPeering(); });
  // The stop must not come before the request is under way, or the pass would find no session and
  // the case would go untested.
  ASSERT_TRUE(WaitUntil([&] { return api.Count("PUT", kPutPath) == 1; }));
  c.StopPeering();
  // Joining first makes sure the late answer has arrived. Its key and its member a1 must then have
  // been dropped, not given to the agent.
  pass.join();
  EXPECT_FALSE(c.impl().agent.is_open());
  EXPECT_TRUE(c.peers().empty());
  EXPECT_EQ(c.impl().agent.session_id(), 0u);
  EXPECT_EQ(c.peering_session(), 0u);
}

// The same race one step earlier, before the first publication: once the health answer arrives,
// the pass has to notice the stop, leave the socket closed and send no PUT.
TEST_F(ClientPeering, AStopDuringTheReflectorQuestionIsNotUndone) {
  Client c;
  SignIn(c);
  api.Script("GET", "/v1/health", 200, "{\"punch\":\"\"}");
  api.ScriptDelay("GET", "/v1/health", 1500);
  c.StartPeering(kSession, 0);
  std::thread pass([&] { c.impl().PumpPeering(); });
  ASSERT_TRUE(WaitUntil([&] { return api.Count("GET", "/v1/health") == 1; }));
  c.StopPeering();
  pass.join();
  EXPECT_FALSE(c.impl().agent.is_open()) << "the pass reopened a stopped socket";
  EXPECT_EQ(api.Count("PUT", kPutPath), 0);
}

}  // namespace
