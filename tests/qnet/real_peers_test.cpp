// The transport and the gateway socket against real servers: Node's "ws" package directly
// and behind nginx as the TLS terminator, nginx serving files and redirects and proxying
// to the fake service. The programs are required: a missing one fails naming its package.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/transport.h"
#include "qnet/websocket.h"
#include "tests/qnet/qnet_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/peer_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {
using qnet::WebSocket;
// Drives the client's transport and WebSocket through separate server processes that Peers starts
// once and the tests share. The ws peer has to come first, because nginx's configuration contains
// its port; a port left at 0 marks a server that did not come up, and tests that need it assert on
// that. Socket tests judge both ends: what the client object reports, and the lines the peer
// prints. That log is shared too, so a test notes the line count before it acts and searches only
// from there. The hook tests repeat parts of this through a separate executable and compare its
// exact output.
constexpr char kToken[] = "peer-token-5f1c";

// Gives the digest as lower-case hex, the form in which the peer's "msg" lines are expected.
std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  // Size 3 admits two digits and a NUL; each round overwrites the NUL of the one before, and the
  // last lands at index 64 of the 65 bytes.
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Repeats a to z, so Letters(28) ends in "ab". Unlike a constant fill, this makes text shifted by
// one byte compare unequal.
std::string Letters(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// Makes one loopback connection attempt and drops it at once; a refused connection gives false. It
// serves as the readiness probe for nginx.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Parent directories are made first, since ofstream creates none. The stream is a temporary, so
// the file is flushed and closed before the function returns.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The ws peer and nginx in front of it and of the fake's plain listener, once per program.
struct Peers {
  // Members are destroyed in reverse order: nginx, then the ws peer, and only then the directories
  // they run in.
  TempDir ws_dir, nginx_dir;
  std::unique_ptr<PeerProcess> ws, nginx;
  int ws_port = 0, nginx_port = 0;
  // The text served as data.json, kept so that a test can compare the received body with it.
  std::string json;

  Peers() {
    FakeService& fake = QnetService::fake();
    ws = std::make_unique<PeerProcess>(
        std::vector<std::string>{"node",
                                 std::string(TG_SOURCE_DIR) + "/tests/qnet/peers/ws_peer.js"},
        ws_dir.path().string(),
        std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"},
                                           {"WS_PEER_TOKEN", kToken},
                                           {"WS_PEER_LIFETIME_MS", "300000"}},
        "nodejs (and node-ws)");
    std::string port_line = ws->WaitLine("PORT ", 10000);
    // Returning here leaves both ports 0, so tests that need them stop at their assertions instead
    // of connecting.
    if (port_line.empty()) {
      ADD_FAILURE() << "the ws peer did not start (package node-ws?): " << ws->Err();
      return;
    }
    // Skips the five characters of "PORT ": "PORT 40123" gives 40123.
    ws_port = std::stoi(port_line.substr(5));

    const auto& root = nginx_dir.path();
    // One file exactly at the body limit and one a single byte above it pin the limit from both
    // sides.
    std::string big(qnet::kMaxResponseBody, '\0');
    // Multiplication binds tighter than the shift, so this is (i * 131) >> 3 cut to a byte: 0, 16,
    // 32 for the first three.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 >> 3);
    WriteText(root / "files/big/exact.bin", big);
    WriteText(root / "files/big/over.bin", big + "!");
    // Element 0 opens the array and later ones bring a comma, giving [{"n":0},{"n":1} and so on up
    // to 399.
    for (int i = 0; i < 400; ++i)
      json += (i ? "," : "[") + std::string("{\"n\":") + std::to_string(i) + "}";
    json += "]";
    WriteText(root / "files/json/data.json", json);
    // The port is only known to be free when it is picked; another process may take it before
    // nginx binds, so up to five ports are tried.
    for (int attempt = 0; attempt < 5 && !nginx_port; ++attempt) {
      int port = FreePort(SOCK_STREAM);
      std::string r = root.string();
      std::string conf =
          "pid " + r +
          "/nginx.pid;\nerror_log stderr;\nevents { worker_connections 64; }\nhttp {\n"
          "  access_log off;\n"
          "  client_body_temp_path " +
          r + "/tmp/body;\n  proxy_temp_path " + r +
          "/tmp/proxy;\n"
          "  fastcgi_temp_path " +
          r + "/tmp/fastcgi;\n  uwsgi_temp_path " + r +
          "/tmp/uwsgi;\n"
          "  scgi_temp_path " +
          r +
          "/tmp/scgi;\n"
          "  types { application/json json; application/octet-stream bin; }\n"
          "  server {\n"
          "    listen 127.0.0.1:" +
          std::to_string(port) +
          " ssl;\n"
          "    ssl_certificate " +
          QnetService::pki().server().cert.string() +
          ";\n"
          "    ssl_certificate_key " +
          QnetService::pki().server().key.string() +
          ";\n"
          "    location /v1/gateway {\n"
          "      proxy_pass http://127.0.0.1:" +
          std::to_string(ws_port) +
          ";\n"
          "      proxy_http_version 1.1;\n"
          "      proxy_set_header Upgrade $http_upgrade;\n"
          "      proxy_set_header Connection \"upgrade\";\n"
          "    }\n"
          "    location /v1/ { proxy_pass http://127.0.0.1:" +
          std::to_string(fake.port(FakeListener::kPlain)) +
          "; }\n"
          "    location /big/ { root " +
          r +
          "/files; }\n"
          "    location /json/ { root " +
          r +
          "/files; gzip on; gzip_types application/json; gzip_min_length 1; }\n"
          "    location = /moved { return 302 /elsewhere; }\n"
          "  }\n}\n";
      // Written anew for each attempt, because the port is part of the text.
      WriteText(root / "nginx.conf", conf);
      // nginx creates the temp directories named in the configuration, but not their common
      // parent.
      std::filesystem::create_directories(root / "tmp");
      // With both directives off, nginx stays in the foreground as a single process, so the child
      // held here is the whole server.
      auto n = std::make_unique<PeerProcess>(
          std::vector<std::string>{"nginx", "-p", r, "-c", r + "/nginx.conf", "-e", "stderr", "-g",
                                   "daemon off; master_process off;"},
          r, std::map<std::string, std::string>{}, "nginx");
      // A program that cannot be started will not start on another port either, so there is no
      // retry; nginx_port stays 0.
      if (!n->started()) return;
      // Waits about 5 s at most, and gives up early if nginx exits, as it does when the port is
      // taken.
      for (int i = 0; i < 500 && n->running() && !Accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Accepting alone is not enough: if another program holds the port, it would answer the
      // probe while our nginx has already exited.
      if (n->running() && Accepts(port)) {
        // Only a working process is kept; a failed one is destroyed at the end of its round,
        // before the next attempt.
        nginx = std::move(n);
        nginx_port = port;
      }
    }
    if (!nginx_port) ADD_FAILURE() << "nginx did not start";
  }

  // Stopped at exit, before the fake service it proxies to.
  static Peers& Get() {
    // Built on the first call and shared from then on, so the cost of starting the servers is paid
    // once per program run.
    static Peers p;
    return p;
  }
};

// The parameter picks the route to the same peer: true goes through nginx over TLS, false connects
// directly in plain text.
class RealPeers : public ::testing::TestWithParam<bool> {
 protected:
  // The test CA must be trusted before a test connects, as nginx presents a certificate from the
  // test PKI. A failed assertion here keeps the test body from running.
  void SetUp() override {
    QnetService::TrustTestCa();
    Peers& p = Peers::Get();
    ASSERT_TRUE(p.ws_port && p.nginx_port);
  }
  bool via_nginx() const { return GetParam(); }
  // The bearer equals the token given to the peer in its environment, which is what lets the peer
  // print "auth=ok".
  WebSocket::Options Opts() const {
    Peers& p = Peers::Get();
    WebSocket::Options o;
    o.url =
        via_nginx()
            ? "wss://127.0.0.1:" + std::to_string(p.nginx_port) + "/v1/gateway?title_id=4d5307a2"
            : "ws://127.0.0.1:" + std::to_string(p.ws_port) + "/v1/gateway?title_id=4d5307a2";
    o.bearer = kToken;
    o.timeout_ms = 5000;
    // Needed only for the direct route, whose URL is plain ws.
    o.allow_insecure = !via_nginx();
    return o;
  }
  // Polls until got holds count messages in total, counting those already there. False means the
  // socket reported its end; true also covers running out of time after about 5 s, so callers must
  // still check got.size().
  static bool PollFor(WebSocket& ws, std::vector<std::string>& got, size_t count) {
    for (int i = 0; i < 2500 && got.size() < count; ++i) {
      if (!ws.Poll(got)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_P(RealPeers, EchoesPingsAndCloses) {
  PeerProcess& peer = *Peers::Get().ws;
  // Earlier tests wrote to the same log; without the mark, their lines could satisfy the waits
  // below.
  size_t mark = peer.LineCount();
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(Opts())) << ws.error;
  EXPECT_EQ(peer.WaitLine("conn ", 3000, mark), "conn auth=ok path=/v1/gateway?title_id=4d5307a2");
  // The edges of the three frame length forms: 125 is the last 7-bit length, 126 and 65535 bound
  // the 16-bit form, 65536 is the first to need 64 bits.
  std::vector<size_t> sizes = {125, 126, 65535, 65536};
  for (size_t n : sizes) ASSERT_TRUE(ws.SendText(Letters(n)));
  std::vector<std::string> got;
  ASSERT_TRUE(PollFor(ws, got, sizes.size())) << ws.error;
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Compared inside EXPECT_TRUE so that a failure prints the size, not two texts of up to 64
    // KiB.
    EXPECT_TRUE(got[i] == Letters(sizes[i])) << sizes[i];
    // The echo shows only the round trip; the peer's size and digest show what arrived on its
    // side.
    std::string line = "msg " + std::to_string(sizes[i]) + " " + Sha256Hex(Letters(sizes[i]));
    EXPECT_EQ(peer.WaitLine(line, 3000, mark), line);
  }
  // The test sends no pong itself: the socket answers the peer's ping while it is being polled.
  EXPECT_EQ(peer.WaitLine("pong ", 3000, mark), "pong abc");
  ws.Close(1000, "bye");
  EXPECT_EQ(peer.WaitLine("close ", 3000, mark), "close 1000 bye");
  auto lines = peer.Lines();
  // rfind with position 0 matches only at the start, so this rejects lines that begin with
  // "error".
  for (size_t i = mark; i < lines.size(); ++i)
    EXPECT_NE(lines[i].rfind("error", 0), 0u) << lines[i];
}

TEST_P(RealPeers, ServerCloseAndOversizedFrame) {
  PeerProcess& peer = *Peers::Get().ws;
  size_t mark = peer.LineCount();
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(Opts())) << ws.error;
  ws.SendText("bye");
  std::vector<std::string> got;
  EXPECT_FALSE(PollFor(ws, got, 1));
  EXPECT_EQ(ws.state, WebSocket::kClosed);
  // A close started by the server is a normal end: kClosed with no error text, in contrast to
  // kFailed below.
  EXPECT_EQ(ws.error, "");
  // The peer reports once TCP ends: behind nginx that follows our answer, directly it waits
  // for the handle, which stays until released.
  std::string closed = peer.WaitLine("close ", 1000, mark);
  ws.Close(1000, "");
  if (closed.empty()) closed = peer.WaitLine("close ", 3000, mark);
  // 1001 is the server's own code sent back, not the 1000 passed to Close above; the trailing
  // space precedes an empty reason.
  EXPECT_EQ(closed, "close 1001 ");

  // A fresh mark is needed, or the 1001 line of the first connection would match the last wait.
  size_t second = peer.LineCount();
  ASSERT_TRUE(ws.Connect(Opts())) << ws.error;
  ws.SendText("push-big");
  // Relies on got still being empty; one message left from the first connection would make PollFor
  // return true without polling.
  EXPECT_FALSE(PollFor(ws, got, 1));
  EXPECT_EQ(ws.state, WebSocket::kFailed);
  // 1006 in the peer's report below is the code a WebSocket endpoint uses when the connection
  // ended with no close frame received.
  EXPECT_EQ(ws.error, "the server sent a frame larger than we accept");
  // A failed socket hangs up without a close frame; wait for that report, so that it does
  // not land among the next test's lines.
  EXPECT_EQ(peer.WaitLine("close ", 3000, second), "close 1006 ");
}

TEST_P(RealPeers, TheLastFrameBeforeTheEndIsDelivered) {
  // The peer sends a text and ends its side without a close frame (behind nginx, nginx then
  // ends the TLS stream); the client polls only after that, so both come in one read.
  PeerProcess& peer = *Peers::Get().ws;
  size_t mark = peer.LineCount();
  WebSocket ws;
  ASSERT_TRUE(ws.Connect(Opts())) << ws.error;
  ASSERT_TRUE(ws.SendText("push-last"));
  std::vector<std::string> got;
  ASSERT_TRUE(ws.Poll(got)) << ws.error;  // sends the request
  // Waits on the peer's log and not by polling, so that the text and the end of stream are both
  // pending at the next Poll.
  ASSERT_EQ(peer.WaitLine("ended", 5000, mark), "ended");
  bool open = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open && std::chrono::steady_clock::now() < until) {
    open = ws.Poll(got);
    if (open) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(open) << "the end was not reported within 5 s";
  // The text must be handed over even when the same Poll returns false for the end.
  EXPECT_EQ(got, std::vector<std::string>{"last words"});
  EXPECT_EQ(ws.state, WebSocket::kClosed);
  // An end of stream without a close frame also counts as closed, not as failed.
  EXPECT_EQ(ws.error, "");
  ws.Close(1000, "");
  // Any code will do; the wait keeps this line out of the next test's part of the log.
  EXPECT_NE(peer.WaitLine("close ", 3000, mark), "");
}

// Each TEST_P runs twice, with the suffix Direct or ViaNginx in its name.
INSTANTIATE_TEST_SUITE_P(Ws, RealPeers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ViaNginx" : "Direct"; });

// Uses a raw socket, since the frame has to break the masking rule for clients. Handshake and
// frame go out in one send, without waiting for the 101.
TEST(RealPeersWs, RejectsAnUnmaskedClientFrame) {
  // The peer checks what clients send, so its silence about our frames means something.
  Peers& p = Peers::Get();
  ASSERT_TRUE(p.ws_port);
  size_t mark = p.ws->LineCount();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(p.ws_port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string hs =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
      ServerFrame(1, "plain");
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
  // the whole test program.
  ASSERT_EQ(::send(fd, hs.data(), hs.size(), MSG_NOSIGNAL), ssize_t(hs.size()));
  EXPECT_EQ(p.ws->WaitLine("error ", 3000, mark), "error WS_ERR_EXPECTED_MASK");
  // Its close frame carries 1002 (protocol error), after the 101.
  std::string in;
  char buf[4096];
  // 0x88 is a final close frame, 0x02 an unmasked length of 2, and 0x03EA is 1002.
  const std::string close_1002("\x88\x02\x03\xea", 4);
  // The 101 and the close frame may come in separate reads, even split inside the frame, so the
  // search covers all bytes gathered so far.
  for (int i = 0; i < 100 && in.find(close_1002) == std::string::npos; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  ASSERT_NE(in.find(close_1002), std::string::npos);
  // A client's answer must be masked: 0x82 is the mask bit plus length 2, and the all-zero mask
  // leaves 03 EA unchanged. The explicit length 8 is required, as the text would otherwise stop at
  // the first NUL.
  const std::string answer("\x88\x82\x00\x00\x00\x00\x03\xea", 8);
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Reads until the peer ends its side; closing with unread data could reset the connection
  // instead of ending it in order.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

TEST(RealPeersNginx, TransportThroughNginx) {
  QnetService::TrustTestCa();
  Peers& p = Peers::Get();
  ASSERT_TRUE(p.nginx_port);
  FakeService& fake = QnetService::fake();
  fake.Route("/v1/through", HttpScript{200, {}, "{\"ok\":true}"});
  qnet::Transport t;
  t.set_base_url("https://127.0.0.1:" + std::to_string(p.nginx_port));
  t.set_bearer("tok");
  qnet::Response exact = t.Request("GET", "/big/exact.bin", nullptr);
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), qnet::kMaxResponseBody);
  qnet::Response over = t.Request("GET", "/big/over.bin", nullptr);
  // Crossing the limit discards the whole answer: status 0 and no partial body. The error is
  // libcurl's text for a write callback that stops the transfer.
  EXPECT_EQ(over.status, 0);
  EXPECT_EQ(over.body, "");
  EXPECT_EQ(over.error, "Failed writing received data to disk/application");
  qnet::Response json = t.Request("GET", "/json/data.json", nullptr);
  EXPECT_EQ(json.status, 200);
  // nginx may compress this type for a client that accepts gzip; the caller must get the plain
  // text either way.
  EXPECT_EQ(json.body, p.json);
  qnet::Response moved = t.Request("GET", "/moved", nullptr);
  // The 302 itself reaches the caller, so the redirect is not followed.
  EXPECT_EQ(moved.status, 302);
  qnet::json::Value body = qnet::json::Value::Object();
  qnet::Response through = t.Request("POST", "/v1/through", &body);
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, "{\"ok\":true}");
  std::vector<std::string> ours;
  // Names are compared case-sensitively, and the expected list fixes order and number as well: a
  // repeated header or a second request to this target would fail the comparison.
  for (auto& r : fake.Requests())
    if (r.target == "/v1/through")
      for (auto& [k, v] : r.headers)
        if (k == "accept" || k == "content-type" || k == "authorization" || k == "User-Agent")
          ours.push_back(k + ": " + v);
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "User-Agent: rozaroz/0.1", "accept: application/json, image/*",
                      "content-type: application/json", "authorization: Bearer tok"}));
}

TEST(RealPeersHook, GetAndWsThroughNginx) {
  Peers& p = Peers::Get();
  ASSERT_TRUE(p.nginx_port);
  std::string base = "https://127.0.0.1:" + std::to_string(p.nginx_port);
  ProcessOptions trusted;
  trusted.env = {{"QNET_CA_FILE", QnetService::pki().ca_file().string()}};
  ProcessResult ok = RunProcess({TG_QNET_HOOK_EXE, "get", base, "/big/exact.bin"}, trusted);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "status 200\nbytes 8388608\n");
  ProcessResult over = RunProcess({TG_QNET_HOOK_EXE, "get", base, "/big/over.bin"}, trusted);
  EXPECT_EQ(over.exitCode, 1);
  EXPECT_EQ(over.out,
            "status 0\nbytes 0\nerror Failed writing received data to disk/application\n");
  ProcessOptions untrusted;
  // Removed explicitly, because the child could otherwise inherit the variable from the
  // environment of the test run.
  untrusted.unset = {"QNET_CA_FILE"};
  ProcessResult bad = RunProcess({TG_QNET_HOOK_EXE, "get", base, "/big/exact.bin"}, untrusted);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out,
            "status 0\nbytes 0\nerror SSL peer certificate or SSH remote key was not OK\n");

  size_t mark = p.ws->LineCount();
  // Copying keeps the CA setting, which the wss connection needs; only the bearer is added.
  ProcessOptions ws_opts = trusted;
  ws_opts.env["QNET_TEST_BEARER"] = kToken;
  ProcessResult ws = RunProcess(
      {TG_QNET_HOOK_EXE, "ws", base + "/v1/gateway?title_id=4d5307a2", "125", "126", "65535"},
      ws_opts);
  EXPECT_EQ(ws.exitCode, 0) << ws.err;
  EXPECT_EQ(ws.out, "msg 125\nmsg 126\nmsg 65535\nclosed state=0 error=\n");
  // The hook's output shows only its own side; these lines confirm the token, the answered ping
  // and the close as the peer saw them.
  EXPECT_EQ(p.ws->WaitLine("conn ", 3000, mark), "conn auth=ok path=/v1/gateway?title_id=4d5307a2");
  EXPECT_EQ(p.ws->WaitLine("pong ", 3000, mark), "pong abc");
  EXPECT_EQ(p.ws->WaitLine("close ", 3000, mark), "close 1000 bye");
}

// Needs neither nginx nor the ws peer, only the fake service's plain listener.
TEST(RealPeersHook, PlainHttpRules) {
  FakeService& fake = QnetService::fake();
  fake.Route("/x", HttpScript{});
  std::string port = std::to_string(fake.port(FakeListener::kPlain));
  ProcessResult refused = RunProcess({TG_QNET_HOOK_EXE, "get", "http://127.0.0.1:" + port, "/x"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(
      refused.out,
      "status 0\nbytes 0\nerror refusing to send credentials over plain http; use https, or set "
      "QNET_ALLOW_INSECURE=1 for a local server\n");
  EXPECT_EQ(refused.err, "");
  ProcessOptions on;
  on.env = {{"QNET_ALLOW_INSECURE", "1"}};
  // The variable is set here, yet the request is still refused: it admits a local host, and this
  // address is not one.
  ProcessResult far = RunProcess({TG_QNET_HOOK_EXE, "get", "http://192.0.2.2:" + port, "/x"}, on);
  EXPECT_EQ(far.exitCode, 1);
  EXPECT_EQ(far.out,
            "status 0\nbytes 0\nerror refusing to send credentials over plain http to 192.0.2.2; "
            "QNET_ALLOW_INSECURE=1 admits only a local server\n");
  // Two paths in one run: the exact match on err shows that the warning is printed once, not per
  // request.
  ProcessResult near =
      RunProcess({TG_QNET_HOOK_EXE, "get", "http://127.0.0.1:" + port, "/x", "/x"}, on);
  EXPECT_EQ(near.exitCode, 0);
  EXPECT_EQ(near.out, "status 200\nbytes 0\nstatus 200\nbytes 0\n");
  EXPECT_EQ(near.err,
            "[qnet] warning: QNET_ALLOW_INSECURE=1: plain http to 127.0.0.1; credentials travel "
            "unencrypted\n");
}

}  // namespace
