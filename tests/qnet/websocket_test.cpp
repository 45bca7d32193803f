// The gateway socket against the fake service, over TLS and plain loopback: the opening
// handshake as the server sees it and answers it, streams of server frames, what the
// client sends, and the waits and limits under load.
#include "qnet/websocket.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/qnet/qnet_fixture.h"

namespace {
using qnet::WebSocket;
using Ms = std::chrono::milliseconds;

// The parameter is true for TLS and false for plain loopback, and each TEST_P runs once with
// either. The helpers below turn it into the listener, the url scheme and the insecure switch, so
// most test bodies need not know which transport they use.
class WebSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { QnetService::TrustTestCa(); }
  static FakeService& fake() { return QnetService::fake(); }
  bool tls() const { return GetParam(); }
  // A path of its own for each test and transport, so logs never mix.
  std::string Path(const std::string& name) const {
    return "/ws/" + name + (tls() ? "-tls" : "-plain");
  }
  std::string Url(const std::string& path) const {
    FakeListener l = tls() ? FakeListener::kTls : FakeListener::kPlain;
    return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(fake().port(l)) +
           path;
  }
  WebSocket::Options Opts(const std::string& path, int64_t timeout = 3000) const {
    WebSocket::Options o;
    o.url = Url(path);
    o.timeout_ms = timeout;
    o.allow_insecure = !tls();
    o.bearer = TestBearer();
    return o;
  }
  // Matches the start of the target, so a path is found with or without a query behind it. One
  // path must therefore not be the beginning of another; the transport suffix on Path names helps
  // with that.
  std::vector<LoggedRequest> Upgrades(const std::string& path) const {
    std::vector<LoggedRequest> out;
    for (auto& r : fake().Requests())
      if (r.target.rfind(path, 0) == 0) out.push_back(r);
    return out;
  }
  // The frames the fake received on the connection of the last upgrade to `path`.
  std::vector<ClientFrame> FramesOf(const std::string& path) const {
    // The connection number ties frames to an upgrade. With several upgrades on one path only the
    // last counts, and before the first there is nothing to report.
    auto ups = Upgrades(path);
    std::vector<ClientFrame> out;
    if (ups.empty()) return out;
    for (auto& f : fake().Frames())
      if (f.connection == ups.back().connection) out.push_back(f);
    return out;
  }
  // Polls every 2 ms until `count` messages arrived, the socket stopped or `ms` passed.
  static bool PollFor(WebSocket& ws, std::vector<std::string>& got, size_t count, int ms) {
    auto until = std::chrono::steady_clock::now() + Ms(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      // False means the socket has stopped. Running out of time returns true, so callers must also
      // check how many messages arrived.
      if (!ws.Poll(got)) return false;
      std::this_thread::sleep_for(Ms(2));
    }
    return true;
  }
};

TEST_P(WebSocketTest, HandshakeAsTheServerSeesIt) {
  std::string path = Path("hello");
  // The Read step keeps the server's side open after the 101. A script that ended there could
  // close the connection under the client.
  fake().RouteWs(path, {Send(Upgrade101()), Read(3000)});
  // The route is set up without the query while the client sends it, and the log must show it
  // unchanged.
  WebSocket::Options o = Opts(path + "?title_id=4d5307a2");
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(o)) << ws.error;
  EXPECT_EQ(ws.state, WebSocket::kOpen);
  ASSERT_TRUE(ws.Connect(o)) << ws.error;  // a second connect ends the first
  auto ups = Upgrades(path);
  ASSERT_EQ(ups.size(), 2u);
  const LoggedRequest& r = ups.back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, path + "?title_id=4d5307a2");
  std::vector<std::string> names;
  // Collected in the order sent, so the comparison covers the order as well as the set of names.
  for (auto& [k, v] : r.headers) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Version",
                                      "Sec-WebSocket-Key", "User-Agent", "Authorization"}));
  FakeListener l = tls() ? FakeListener::kTls : FakeListener::kPlain;
  EXPECT_EQ(r.Header("host"), "127.0.0.1:" + std::to_string(fake().port(l)));
  EXPECT_EQ(r.Header("upgrade"), "websocket");
  EXPECT_EQ(r.Header("connection"), "Upgrade");
  EXPECT_EQ(r.Header("sec-websocket-version"), "13");
  EXPECT_EQ(r.Header("user-agent"), "rozaroz/0.1");
  EXPECT_EQ(r.Header("authorization"), "Bearer " + TestBearer());
  // The key is 16 bytes, which Base64 turns into 24 characters. It must differ from that of the
  // first connect: a key used twice would let an old answer pass as a new one.
  EXPECT_EQ(r.Header("sec-websocket-key").size(), 24u);
  EXPECT_NE(r.Header("sec-websocket-key"), ups.front().Header("sec-websocket-key"));
}

TEST_P(WebSocketTest, HandshakeFailures) {
  const std::string bad_accept =
      "the server's Sec-WebSocket-Accept did not match; something between us is not speaking "
      "WebSocket";
  // The row name becomes part of the path, so each script has a route of its own. The accept value
  // in "wrong-accept" is well formed but belongs to another key. "huge" never sends the blank
  // line, so the client has to give up on size. "stall" pauses for 2000 ms against a time-out of
  // 300.
  struct Row {
    const char* name;
    WsScript script;
    std::string error;
  } rows[] = {
      {"ok-blanks",
       {Send("HTTP/1.1 101 Switching Protocols\r\nsec-websocket-ACCEPT:\t {accept} \t\r\n\r\n"),
        Read(2000)},
       ""},
      {"refused",
       {Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), Read(2000)},
       "the server refused the upgrade: HTTP/1.1 200 OK"},
      {"wrong-accept",
       {Send("HTTP/1.1 101 X\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
        Read(2000)},
       bad_accept},
      {"no-accept", {Send("HTTP/1.1 101 X\r\nUpgrade: websocket\r\n\r\n"), Read(2000)}, bad_accept},
      {"huge",
       {Send("HTTP/1.1 101 X\r\n" + std::string(17000, 'h')), Read(2000)},
       "handshake response is implausibly large"},
      {"hang-up",
       {Send("HTTP/1.1 101 Switch"), HangUp()},
       "the server closed the connection during the handshake"},
      {"stall",
       {Send("HTTP/1.1 101 Switch"), Pause(2000)},
       "timed out waiting for the handshake response"},
  };
  for (const Row& r : rows) {
    std::string path = Path(std::string("fail-") + r.name);
    fake().RouteWs(path, r.script);
    WebSocket ws;
    bool ok = ws.Connect(Opts(path, 300));
    EXPECT_EQ(ok, r.error.empty()) << r.name;
    EXPECT_EQ(ws.error, r.error) << r.name;
    ExpectNoSecret(ws.error);
    EXPECT_EQ(ws.state, r.error.empty() ? WebSocket::kOpen : WebSocket::kFailed) << r.name;
    // Close turns an open socket into a closed one but must leave a failed one as failed, so that
    // the failure can still be seen afterwards.
    ws.Close(1000, "");
    EXPECT_EQ(ws.state, r.error.empty() ? WebSocket::kClosed : WebSocket::kFailed) << r.name;
  }
}

TEST_P(WebSocketTest, ATricklingServerEndsTheHandshakeAtItsDeadline) {
  // The 101 answer one byte every 100 ms (about 13 s in all): each byte comes well within
  // the 400 ms time-out, but the handshake as a whole ends when 400 ms have passed.
  std::string path = Path("trickle");
  WsScript script;
  // A separate Send for each byte, with a pause after it, so that the answer cannot arrive in one
  // piece.
  for (char c : Upgrade101()) {
    script.push_back(Send(std::string(1, c)));
    script.push_back(Pause(100));
  }
  script.push_back(Read(2000));
  fake().RouteWs(path, script);
  WebSocket ws;
  // The steady clock does not jump when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws.Connect(Opts(path, 400)));
  const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(ws.error, "timed out waiting for the handshake response");
  EXPECT_EQ(ws.state, WebSocket::kFailed);
  // Far below the trickle's length, with room for a loaded machine.
  EXPECT_LT(took.count(), 6000);
}

TEST_P(WebSocketTest, StreamsFromTheServer) {
  const std::string fail_big = "the server sent a frame larger than we accept";
  std::string a125(125, 'a'), b126(126, 'b'), c65535(65535, 'c');
  // The frames go out in the same Send as the 101, so the client may read them together with the
  // handshake answer. Connect has to keep whatever follows the blank line for the first Poll. The
  // poll field is the result expected from the last Poll.
  struct Row {
    const char* name;
    std::string after;  // bytes right after the blank line
    std::vector<std::string> messages;
    bool poll;
    WebSocket::State state;
    std::string error;
  } rows[] = {
      {"lengths",
       ServerFrame(1, a125) + ServerFrame(1, b126) + ServerFrame(1, c65535),
       {a125, b126, c65535},
       true,
       WebSocket::kOpen,
       ""},
      {"too-big",
       ServerFrame(1, "ok") + ServerFrame(1, std::string(65537, 'd')),
       {"ok"},
       false,
       WebSocket::kFailed,
       fail_big},
      {"fragments",
       ServerFrame(1, "fr", false) + ServerFrame(0, "ag", false) + ServerFrame(0, "s"),
       {"frags"},
       true,
       WebSocket::kOpen,
       ""},
      {"binary",
       ServerFrame(2, "bin") + ServerFrame(1, "text"),
       {"text"},
       true,
       WebSocket::kOpen,
       ""},
      {"close",
       ServerFrame(1, "bye") + ServerFrame(8, std::string("\x03\xe9", 2)),
       {"bye"},
       false,
       WebSocket::kClosed,
       ""},
      {"masked",
       std::string("\x81\x81\x01\x02\x03\x04x", 7),
       {},
       false,
       WebSocket::kFailed,
       "the server masked a frame"},
  };
  for (const Row& r : rows) {
    std::string path = Path(std::string("stream-") + r.name);
    fake().RouteWs(path, {Send(Upgrade101(r.after)), Read(3000)});
    WebSocket ws;
    ASSERT_TRUE(ws.Connect(Opts(path))) << r.name << ": " << ws.error;
    std::vector<std::string> got;
    bool polled = true;
    // At most 200 rounds with a 2 ms sleep in each. In rows where the stream ends, the limit is
    // one message more than expected, so the loop goes on after the last message until Poll
    // returns false. In the "close" row, for example, one message is not enough to stop it.
    for (int i = 0; i < 200 && polled && got.size() < r.messages.size() + (r.poll ? 0 : 1); ++i) {
      polled = ws.Poll(got);
      std::this_thread::sleep_for(Ms(2));
    }
    EXPECT_EQ(polled, r.poll) << r.name;
    // Messages that came before the end or the error must still be delivered, as in "too-big",
    // where "ok" precedes the oversized frame.
    EXPECT_TRUE(got == r.messages) << r.name << ": " << got.size();
    EXPECT_EQ(ws.state, r.state) << r.name;
    EXPECT_EQ(ws.error, r.error) << r.name;
    ExpectNoSecret(ws.error);
    if (std::string(r.name) == "close") {
      // The answer reaches the fake's log on its own time, so it is waited for and not read at
      // once.
      ASSERT_TRUE(FakeService::WaitUntil([&] { return !FramesOf(path).empty(); }, 3000));
      EXPECT_EQ(FramesOf(path).back().opcode, 8);
      EXPECT_EQ(FramesOf(path).back().payload, std::string("\x03\xe9", 2));
    }
  }
}

TEST_P(WebSocketTest, WhatCameWithTheEndOfTheStreamIsDelivered) {
  // The server sends its last frames and ends its side; the client polls only once the end
  // is on the wire, so the frames and the end come in one read.
  const std::string close_1001("\x03\xe9", 2);
  // In "torn" the last frame is 11 bytes long and only 5 are sent. The complete messages before it
  // are delivered, the cut one is dropped, and the end still counts as a close without an error.
  struct Row {
    const char* name;
    std::string last;
    std::vector<std::string> messages;
    bool close_answered;
  } rows[] = {
      {"text", ServerFrame(1, "last words"), {"last words"}, false},
      {"close", ServerFrame(1, "bye") + ServerFrame(8, close_1001), {"bye"}, true},
      {"torn",
       ServerFrame(1, "a", false) + ServerFrame(0, "b") + ServerFrame(1, "whole") +
           ServerFrame(1, "cut short").substr(0, 5),
       {"ab", "whole"},
       false},
  };
  for (const Row& r : rows) {
    std::string path = Path(std::string("end-") + r.name);
    // Taken before the client connects, so the wait below cannot be satisfied by an earlier row.
    int ends = fake().WriteEnds();
    // Only the sending side is shut. The server goes on reading, which is how the answer to the
    // close frame can still be seen.
    fake().RouteWs(path, {Send(Upgrade101(r.last)), ShutWrite(), Read(3000)});
    WebSocket ws;
    ASSERT_TRUE(ws.Connect(Opts(path))) << r.name << ": " << ws.error;
    ASSERT_TRUE(FakeService::WaitUntil([&] { return fake().WriteEnds() > ends; }, 5000))
        << r.name << ": the fake never ended its side";
    std::vector<std::string> got;
    bool open = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs until Poll reports the end. Messages that arrive with the end are added to got by the
    // same call that returns false.
    while (open && std::chrono::steady_clock::now() < until) {
      open = ws.Poll(got);
      if (open) std::this_thread::sleep_for(Ms(2));
    }
    EXPECT_FALSE(open) << r.name << ": the end was not reported within 5 s";
    EXPECT_EQ(got, r.messages) << r.name;
    EXPECT_EQ(ws.state, WebSocket::kClosed) << r.name;
    EXPECT_EQ(ws.error, "") << r.name;
    if (r.close_answered) {
      ASSERT_TRUE(FakeService::WaitUntil([&] { return !FramesOf(path).empty(); }, 5000))
          << r.name << ": the close was not answered";
      EXPECT_EQ(FramesOf(path).back().opcode, 8) << r.name;
      EXPECT_EQ(FramesOf(path).back().payload, close_1001) << r.name;
    }
  }
}

TEST_P(WebSocketTest, ClientFramesAreMaskedFinalAndShortest) {
  std::string path = Path("echo");
  // The ping comes right behind the 101, so its pong is among the frames checked at the end.
  fake().RouteWs(path, {Send(Upgrade101(ServerFrame(9, "abc"))), Echo(5000)});
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(Opts(path))) << ws.error;
  // Both sides of each change of length form, and the empty message, which must come back as a
  // message too.
  std::vector<size_t> sizes = {0, 125, 126, 65535, 65536};
  for (size_t n : sizes) ASSERT_TRUE(ws.SendText(std::string(n, char('a' + n % 26))));
  std::vector<std::string> got;
  ASSERT_TRUE(PollFor(ws, got, sizes.size(), 5000)) << ws.error;
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got[i].size(), sizes[i]);
  // A control frame holds at most 125 bytes, 2 of which are the code. Of the 200 bytes of reason
  // only the first 123 may be sent.
  ws.Close(1000, std::string(200, 'r'));
  EXPECT_EQ(ws.state, WebSocket::kClosed);
  EXPECT_FALSE(ws.SendText("late"));
  ASSERT_TRUE(FakeService::WaitUntil(
      [&] {
        // The close frame is the last thing the client sends, so once it is in the log all the
        // others are there too.
        auto f = FramesOf(path);
        return !f.empty() && f.back().opcode == 8;
      },
      3000));
  auto frames = FramesOf(path);
  std::set<uint32_t> keys;
  bool pong = false;
  for (const ClientFrame& f : frames) {
    EXPECT_TRUE(f.masked && f.fin && f.shortest && !f.reserved)
        << f.opcode << " " << f.payload.size();
    keys.insert(f.key);
    pong |= f.opcode == 10 && f.payload == "abc";
  }
  EXPECT_TRUE(pong);
  // As many different keys as frames means that no key was used twice, across texts, pong and
  // close alike.
  EXPECT_EQ(keys.size(), frames.size());
  EXPECT_EQ(frames.back().payload.size(), 125u);
  EXPECT_EQ(frames.back().payload.substr(0, 2), std::string("\x03\xe8", 2));
  EXPECT_EQ(frames.back().payload.substr(2), std::string(123, 'r'));
}

// The number in front makes each message different, so lost, repeated or swapped ones are noticed.
// Numbered(27, n) starts with "27:" and is filled up with "b". The size must leave room for the
// number, as resize would cut it.
std::string Numbered(int i, size_t size) {
  std::string s = std::to_string(i) + ":";
  s.resize(size, char('a' + i % 26));
  return s;
}

TEST_P(WebSocketTest, ManyFramesBetweenPollsArriveInOrder) {
  // 300 KiB waiting at one Poll, then an 8 MiB burst that the server pushes as fast as
  // the socket takes it.
  std::string small, burst;
  // Ten frames of 30 KiB, then 128 of 64 KiB, the largest frame the client accepts.
  for (int i = 0; i < 10; ++i) small += ServerFrame(1, Numbered(i, 30 * 1024));
  for (int i = 0; i < 128; ++i) burst += ServerFrame(1, Numbered(i, 65536));
  std::string path = Path("burst");
  fake().RouteWs(path, {Send(Upgrade101(small)), Pause(300), Send(burst), Read(10000)});
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(Opts(path))) << ws.error;
  // Shorter than the 300 ms pause in the script, so the small frames are waiting while the burst
  // is still held back.
  std::this_thread::sleep_for(Ms(250));
  // All of it is readable at once: the first Poll must not give up on it.
  std::vector<std::string> got;
  // This call need not deliver everything, but it must not take the large backlog for a failure.
  // PollFor collects the rest.
  ASSERT_TRUE(ws.Poll(got)) << ws.error;
  ASSERT_TRUE(PollFor(ws, got, 10, 5000)) << ws.error;
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(got[i] == Numbered(i, 30 * 1024)) << i;
  got.clear();
  ASSERT_TRUE(PollFor(ws, got, 128, 10000)) << ws.error;
  ASSERT_EQ(got.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(got[i] == Numbered(i, 65536)) << i;
}

TEST_P(WebSocketTest, AServerThatStopsReadingGetsTheRestLater) {
  std::string path = Path("slow-reader");
  // The server does not read for the first 800 ms, so the client's writes fill the socket buffers
  // and it has to keep what does not fit.
  fake().RouteWs(path, {Send(Upgrade101()), Pause(800), Read(10000)});
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(Opts(path))) << ws.error;
  const int kCount = 160;  // 10 MiB: more than the socket buffers hold
  // SendText must not lose a frame when the socket takes no more. What counts is what the server
  // has logged in the end, so the results are not looked at here.
  for (int i = 0; i < kCount; ++i) ws.SendText(Numbered(i, 65536));
  std::vector<std::string> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (FramesOf(path).size() < size_t(kCount) && std::chrono::steady_clock::now() < until) {
    // Polling is also what moves the waiting output on: the loop sends nothing new and yet expects
    // the remaining frames to arrive. It also fails at once if the socket has given up.
    ASSERT_TRUE(ws.Poll(got)) << ws.error;
    std::this_thread::sleep_for(Ms(5));
  }
  auto frames = FramesOf(path);
  ASSERT_EQ(frames.size(), size_t(kCount));
  // The order matters as much as the count, since a partly written frame must be finished before
  // the next one starts.
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(frames[i].payload == Numbered(i, 65536)) << i;
}

TEST_P(WebSocketTest, ConnectsWithManyDescriptorsOpen) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit, which a process may do for itself up to the hard limit. 1300 leaves
  // room for the 1100 descriptors held below and those already in use.
  if (lim.rlim_cur < 1300) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 1300u);
  std::vector<int> held;
  // A new descriptor gets the lowest free number, so holding 1100 of them pushes the client's
  // socket to 1024 or above. The fixed-size set that select() works on commonly ends at 1023, so a
  // wait built on it could not handle this socket.
  for (int i = 0; i < 1100; ++i) held.push_back(::open("/dev/null", O_RDONLY));
  ASSERT_GE(held.back(), 1024);
  std::string path = Path("many-fds");
  // The pause before the 101 makes Connect really wait on the high-numbered descriptor and not
  // find the answer already there.
  fake().RouteWs(path, {Pause(200), Send(Upgrade101(ServerFrame(1, "late"))), Read(3000)});
  WebSocket ws;
  bool ok = ws.Connect(Opts(path, 2000));
  std::vector<std::string> got;
  bool polled = ok && PollFor(ws, got, 1, 3000);
  ws.Close(1000, "");
  // Released before the ASSERT below, which leaves the function when it fails and would keep 1100
  // descriptors open for the tests that follow.
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(ok) << ws.error;
  EXPECT_TRUE(polled);
  EXPECT_EQ(got, std::vector<std::string>{"late"});
}

TEST_P(WebSocketTest, RefusalsBeforeConnecting) {
  const std::string part =
      "refusing to send credentials over plain http; use https, or set QNET_ALLOW_INSECURE=1 "
      "for a local server";
  std::string plain = "127.0.0.1:" + std::to_string(fake().port(FakeListener::kPlain));
  // The socket follows the same rules as the HTTPS transport, and the refusals use the http
  // wording even for ws urls. An upper-case WSS is not recognised as TLS and is refused. A url
  // that cannot be split is named in the error.
  struct Row {
    std::string url;
    bool insecure;
    std::string error;
  } rows[] = {
      {"ws://" + plain + "/g", false, part},
      {"http://" + plain + "/g", false, part},
      {"WSS://" + plain + "/g", false, part},
      {"ws://192.0.2.2:9/g", true,
       "refusing to send credentials over plain http to 192.0.2.2; QNET_ALLOW_INSECURE=1 admits "
       "only a local "
       "server"},
      {"no-scheme/g", true, "not a usable server url: no-scheme/g"},
      {"wss:///g", false, "not a usable server url: wss:///g"},
  };
  for (const Row& r : rows) {
    // The rows that name a port of the fake use the plain one, so that is the listener to watch.
    int before = fake().Connections(FakeListener::kPlain);
    WebSocket ws;
    // Filled by hand because Opts would set the url and the switch from the test's parameter.
    WebSocket::Options o;
    o.url = r.url;
    o.allow_insecure = r.insecure;
    o.bearer = TestBearer();
    EXPECT_FALSE(ws.Connect(o)) << r.url;
    EXPECT_EQ(ws.error, r.error) << r.url;
    ExpectNoSecret(ws.error);
    EXPECT_EQ(ws.state, WebSocket::kFailed);
    EXPECT_EQ(fake().Connections(FakeListener::kPlain), before) << r.url;
  }
}

// Bool() yields false and true, and the lambda turns them into the suffixes "Plain" and "Tls" in
// the test names.
INSTANTIATE_TEST_SUITE_P(Transports, WebSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A plain TEST, since certificates matter only for TLS. It does without the fixture and its SetUp,
// so it looks after QNET_CA_FILE by itself.
TEST(WebSocketTls, CertificatesAreVerified) {
  FakeService& fake = QnetService::fake();
  fake.RouteWs("/ws/tls", {Send(Upgrade101()), Read(2000)});
  struct Row {
    FakeListener l;
    bool trust;
  } rows[] = {{FakeListener::kForeign, true},
              {FakeListener::kWrongName, true},
              {FakeListener::kTls, false}};
  for (const Row& r : rows) {
    if (r.trust)
      QnetService::TrustTestCa();
    else
      unsetenv("QNET_CA_FILE");
    WebSocket ws;
    WebSocket::Options o;
    o.url = "wss://127.0.0.1:" + std::to_string(fake.port(r.l)) + "/ws/tls";
    // Switched on to show that it admits plain http only and does not make a bad certificate
    // acceptable.
    o.allow_insecure = true;
    o.bearer = TestBearer();
    EXPECT_FALSE(ws.Connect(o));
    EXPECT_EQ(ws.error, "SSL peer certificate or SSH remote key was not OK");
  }
  // The last row unset the variable. It is set again because the environment is shared with
  // whatever test runs next in this process.
  QnetService::TrustTestCa();
}

}  // namespace
