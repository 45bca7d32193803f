/*
 * Runs four loopback listeners, each with its own accept thread, and gives every accepted
 * connection a worker thread. A worker finishes TLS where the listener has a context, then takes
 * HTTP requests one at a time: each is logged, offered to a handler, and failing that answered
 * from the path tables or handed over to a WebSocket script. The mutex in Impl guards the tables,
 * handlers, logs and worker list; handlers and network writes run outside it. One stop flag cuts
 * the waits short, and the destructor sets it before joining the accept threads and then the
 * workers.
 */
#include "tests/support/qnet_fake_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/support/wait.h"

namespace {
using Clock = std::chrono::steady_clock;
// The longest single poll, so an idle reader or accept loop notices a stop within about 20 ms.
constexpr int kSliceMs = 20;
constexpr int kIdleMs = 10000;  // a silent client is dropped after this

// The cast matters: tolower is undefined for the negative values a plain char can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 31 is the 15-bit window plus 16, which makes zlib write a gzip header and trailer instead of
  // its own.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, one deflate call with Z_FINISH completes the stream; total_out
  // then trims the buffer to the real length.
  std::string out(deflateBound(&zs, uLong(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A status outside the list still gets a valid status line: 403 goes out as "HTTP/1.1 403 Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 101:
      return "Switching Protocols";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}
}  // namespace

void UnsetProxyVariables() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy"})
    unsetenv(v);
}

// Only the stored name is folded, so the argument must already be lower case. The first match
// wins, and an absent header reads the same as an empty one.
std::string LoggedRequest::Header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == lower_name) return v;
  return "";
}

// The first byte is the FIN bit plus the opcode, so a complete text frame starts with 0x81. The
// mask bit of the second byte stays clear in all three length forms.
std::string ServerFrame(int opcode, const std::string& payload, bool fin) {
  std::string f;
  f += char((fin ? 0x80 : 0) | opcode);
  size_t n = payload.size();
  if (n <= 125) {
    f += char(n);
  } else if (n <= 65535) {
    // Most significant byte first: 300 bytes give 126, 0x01, 0x2c.
    f += char(126);
    f += char(n >> 8);
    f += char(n);
  } else {
    f += char(127);
    for (int s = 56; s >= 0; s -= 8) f += char(uint64_t(n) >> s);
  }
  return f + payload;
}

// The "{accept}" mark is left in the text; RunWs and Peer::Accept replace it before sending.
// Whatever is in `after` leaves in the same write, so a client can receive its first frames
// together with the headers.
std::string Upgrade101(const std::string& after) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: {accept}\r\n\r\n" +
         after;
}

struct FakeService::Impl {
  struct Listen {
    FakeListener which;
    int fd = -1;
    int port = 0;
    // Null on the plain listener; Serve decides by this whether to do a handshake.
    SSL_CTX* ctx = nullptr;
    std::atomic<int> connections{0};
    std::thread thread;
  };
  // Indexed by the value of FakeListener, so the enum's order and the constructor's certificate
  // list must agree.
  Listen listens[4];
  std::atomic<bool> stop{false};
  // Guards the tables, handlers, logs, worker list and next_connection. The atomics are read
  // without it.
  mutable std::mutex mu;
  std::map<std::string, HttpScript> routes;
  std::map<std::string, WsScript> ws_routes;
  FakeService::Handler handler;
  FakeService::WsHandler ws_handler;
  std::vector<LoggedRequest> log;
  std::vector<ClientFrame> frames;
  std::atomic<int> write_ends{0};
  struct Worker {
    std::thread thread;
    // Shared with the thread itself, so the flag stays valid while the vector moves its elements.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  int next_connection = 1;

  // One connection, living on the stack of Serve. Bytes left in `in` carry over to the next
  // request, or from the upgrade request into the frame reader.
  struct Conn {
    Impl* svc;
    int fd;
    SSL* ssl = nullptr;
    int id;
    FakeListener which;
    std::string in;  // read, not yet consumed

    // Up to `ms` for some bytes; false on end, error, stop or time-out.
    bool ReadMore(int ms) {
      auto until = Clock::now() + std::chrono::milliseconds(ms);
      char buf[16384];
      while (!svc->stop) {
        // Bytes that OpenSSL has already decrypted are invisible to poll; without this check the
        // loop would wait for a socket that has nothing more to say.
        if (!(ssl && SSL_pending(ssl) > 0)) {
          pollfd p{fd, POLLIN, 0};
          int r = ::poll(&p, 1, kSliceMs);
          if (r == 0) {
            if (Clock::now() >= until) return false;
            continue;
          }
          if (r < 0) return false;
        }
        int n;
        if (ssl) {
          n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            // A record may be incomplete or carry no application data, so this is no error and the
            // loop polls again.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            return false;
          }
        } else {
          n = int(::recv(fd, buf, sizeof buf, 0));
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) return false;
        }
        in.append(buf, size_t(n));
        return true;
      }
      return false;
    }

    // Sends everything or returns false; a partial send only advances `off`. The 30 s limit covers
    // the whole text, not each chunk.
    bool Write(const std::string& bytes) {
      size_t off = 0;
      auto until = Clock::now() + std::chrono::seconds(30);
      while (off < bytes.size()) {
        if (svc->stop || Clock::now() >= until) return false;
        size_t chunk = std::min<size_t>(bytes.size() - off, 65536);
        if (ssl) {
          int n = SSL_write(ssl, bytes.data() + off, int(chunk));
          if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            // `off` is unchanged, so the retry passes the same pointer and length, as OpenSSL
            // requires after an unfinished write.
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) continue;
            return false;
          }
          off += size_t(n);
        } else {
          ssize_t n = ::send(fd, bytes.data() + off, chunk, MSG_NOSIGNAL);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) return false;
          off += size_t(n);
        }
      }
      return true;
    }

    // Sleeps in steps of at most 5 ms, so a long scripted delay does not hold up the destructor.
    void Sleep(int ms) {
      auto until = Clock::now() + std::chrono::milliseconds(ms);
      while (!svc->stop && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    }
  };

  // The worker thread's body. It owns `fd` and closes it on both ways out.
  void Serve(Listen& l, int fd) {
    // Sliced socket limits: no read or write waits long enough to hold up a stop.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // TLS 1.3 session tickets go out right after the handshake: under Nagle the answer
    // would wait for their delayed ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c{this, fd};
    {
      std::lock_guard<std::mutex> g(mu);
      c.id = next_connection++;
    }
    c.which = l.which;
    if (l.ctx) {
      c.ssl = SSL_new(l.ctx);
      SSL_set_fd(c.ssl, fd);
      auto until = Clock::now() + std::chrono::seconds(5);
      for (;;) {
        int r = SSL_accept(c.ssl);
        if (r == 1) break;
        int e = SSL_get_error(c.ssl, r);
        // A client that rejects the foreign or wrong-name certificate ends here: its connection
        // has been counted, but no request is logged for it.
        if (stop || Clock::now() >= until ||
            (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)) {
          SSL_free(c.ssl);
          ::close(fd);
          return;
        }
      }
    }
    // Keep-alive: requests on one connection are served in turn until HandleRequest says it is
    // done.
    while (HandleRequest(c)) {
    }
    if (c.ssl) {
      // Called once, so it sends close_notify without waiting for the client's.
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    ::close(fd);
  }

  // One request; false when the connection is done.
  bool HandleRequest(Conn& c) {
    size_t end;
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      // A request head may grow to about 64 KiB; beyond that, or after 10 s of silence, the
      // connection is dropped without an answer.
      if (c.in.size() > 65536 || !c.ReadMore(kIdleMs)) return false;
    }
    LoggedRequest req;
    req.connection = c.id;
    req.listener = c.which;
    // Keeps the CRLF of the last header, so the loop below finds one after each line; the erase
    // also takes the blank line.
    std::string head = c.in.substr(0, end + 2);
    c.in.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // The target lies between the first and the last space: in "GET /v1/me HTTP/1.1" they are at 3
    // and 10, which leaves the six characters of "/v1/me".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    for (size_t pos = eol + 2; pos < head.size();) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      req.headers.emplace_back(h.substr(0, colon), h.substr(v));
    }
    // Without a Content-Length the empty string parses as 0 and the body is empty. Bytes beyond
    // the length stay in `in` for the next request.
    size_t length = size_t(std::strtoull(req.Header("content-length").c_str(), nullptr, 10));
    while (c.in.size() < length)
      if (!c.ReadMore(kIdleMs)) return false;
    req.body = c.in.substr(0, length);
    c.in.erase(0, length);
    std::string path = req.target.substr(0, req.target.find('?'));
    bool upgrade = Lower(req.Header("upgrade")) == "websocket";
    std::string key = req.Header("sec-websocket-key");
    HttpScript script;
    WsScript ws;
    bool is_ws = false;
    FakeService::Handler handle;
    FakeService::WsHandler ws_handle;
    {
      std::lock_guard<std::mutex> g(mu);
      // Logged before any answer, so a client that has its reply can rely on the request being in
      // the log.
      log.push_back(req);
      // The handler is copied under the lock and called after it is released, so it may call back
      // into the service.
      if (!upgrade) handle = handler;
      if (upgrade) ws_handle = ws_handler;
    }
    if (ws_handle) {
      Peer peer(this, c, key);
      // True ends the connection, whether the handler accepted or refused. False goes on to the
      // scripted routes, which is why the handler must not have written anything by then.
      if (ws_handle(req, peer)) return false;
    }
    const bool handled = handle && handle(req, script);
    if (!handled) {
      std::lock_guard<std::mutex> g(mu);
      // An upgrade to a path without a WebSocket script falls through to the plain routes, so a
      // refusal can be scripted with Route. The script is copied, and later changes to the table
      // do not touch a running one.
      if (upgrade && ws_routes.count(path)) {
        ws = ws_routes[path];
        is_ws = true;
      } else if (routes.count(path)) {
        script = routes[path];
      } else {
        script.status = 404;
        script.body = "{\"error\":\"not_found\"}";
      }
    }
    if (is_ws) {
      RunWs(c, ws, key);
      return false;
    }
    if (script.no_answer) {
      // Holds the connection open, reading on, until the client leaves, stays silent for 10 s or
      // the service stops.
      while (c.ReadMore(kIdleMs)) {
      }
      return false;
    }
    c.Sleep(script.delay_ms);
    // Compressed before framing, so Content-Length and the chunk sizes count the compressed bytes.
    std::string body = script.gzip ? Gzip(script.body) : script.body;
    std::string out =
        "HTTP/1.1 " + std::to_string(script.status) + " " + Reason(script.status) + "\r\n";
    for (const auto& [k, v] : script.headers) out += k + ": " + v + "\r\n";
    if (script.gzip) out += "Content-Encoding: gzip\r\n";
    if (script.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A body of 10000 bytes goes out as chunks of size 1000, 1000 and 710 in hex. An empty body
      // has just the closing zero chunk.
      for (size_t off = 0; off < body.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, body.size() - off);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + body.substr(off, n) + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    if (!c.Write(out)) return false;
    return Lower(req.Header("connection")) != "close";
  }

  // Holds a reference to the worker's Conn, so a handler must not keep the peer after it returns.
  struct Peer : WsPeer {
    Peer(Impl* s, Conn& conn, const std::string& key) : svc(s), c(conn), key(key) {}
    bool Refuse(int status, const std::string& body) override {
      return c.Write("HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    bool Accept() override {
      std::string bytes = Upgrade101();
      bytes.replace(bytes.find("{accept}"), 8, OpensslAcceptFor(key));
      return c.Write(bytes);
    }
    bool SendText(const std::string& text) override { return c.Write(ServerFrame(1, text)); }
    // Nothing is echoed here: a ping or a close reaches the handler as a frame and gets no
    // automatic reply.
    bool Read(int ms, std::vector<ClientFrame>& out) override {
      return svc->ReadFrames(c, ms, false, &out);
    }
    Impl* svc;
    Conn& c;
    std::string key;
  };

  // Reads client frames for up to `ms`; false once the client sent close or went away.
  bool ReadFrames(Conn& c, int ms, bool echo, std::vector<ClientFrame>* out = nullptr) {
    // Buffered frames are taken before the deadline is looked at, so even a wait of 0 ms delivers
    // what has already arrived.
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (c.in.size() >= 2) {
        const auto* u = reinterpret_cast<const uint8_t*>(c.in.data());
        ClientFrame f;
        f.connection = c.id;
        f.fin = u[0] & 0x80;
        f.reserved = u[0] & 0x70;
        f.opcode = u[0] & 0x0f;
        f.masked = u[1] & 0x80;
        uint64_t len = u[1] & 0x7f;
        size_t header = 2;
        if (len == 126) {
          // Each break leaves an incomplete frame untouched in `in`, to be parsed again from its
          // start once more bytes are there.
          if (c.in.size() < 4) break;
          len = uint64_t(u[2]) << 8 | u[3];
          header = 4;
          // Records whether the client used the smallest length form: 100 bytes announced in the
          // two-byte form give false.
          f.shortest = len >= 126;
        } else if (len == 127) {
          if (c.in.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = len << 8 | u[i];
          header = 10;
          f.shortest = len > 65535;
        } else {
          f.shortest = true;
        }
        size_t keylen = f.masked ? 4 : 0;
        // Frames over 64 MiB end the connection before anything is buffered for them.
        if (len > (64u << 20)) return false;
        if (c.in.size() < header + keylen + len) break;
        uint8_t k[4] = {0, 0, 0, 0};
        if (f.masked) {
          std::memcpy(k, u + header, 4);
          f.key = uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3];
        }
        f.payload = c.in.substr(header + keylen, size_t(len));
        // The four key bytes repeat over the payload. For an unmasked frame they are zero and
        // change nothing.
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ k[i & 3]);
        // `u` points into this buffer and must not be used after the erase.
        c.in.erase(0, header + keylen + size_t(len));
        {
          std::lock_guard<std::mutex> g(mu);
          frames.push_back(f);
        }
        if (out) out->push_back(f);
        if (echo) {
          // Text (1) is answered with text and ping (9) with pong (10), each carrying the client's
          // payload.
          if (f.opcode == 1) c.Write(ServerFrame(1, f.payload));
          if (f.opcode == 9) c.Write(ServerFrame(10, f.payload));
        }
        if (f.opcode == 8) {
          if (echo) c.Write(ServerFrame(8, f.payload));
          return false;
        }
      }
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return true;
      // ReadMore returns false both for a time-out and for a lost client; the clock tells them
      // apart, and only the time-out counts as still open.
      if (!c.ReadMore(left)) return Clock::now() >= until && !stop;
    }
  }

  void RunWs(Conn& c, const WsScript& script, const std::string& key) {
    std::string accept = OpensslAcceptFor(key);
    for (const WsStep& step : script) {
      switch (step.kind) {
        case WsStep::kSend: {
          std::string bytes = step.bytes;
          // Fills in each mark in the step, so a script may send a hand-made upgrade answer as
          // well as Upgrade101.
          for (size_t at; (at = bytes.find("{accept}")) != std::string::npos;)
            bytes.replace(at, 8, accept);
          if (!c.Write(bytes)) return;
          break;
        }
        case WsStep::kPause:
          c.Sleep(step.ms);
          break;
        case WsStep::kHangUp:
          return;
        case WsStep::kShutWrite:
          // Only the sending half closes. The client can still send, and later read steps still
          // log its frames.
          if (c.ssl) SSL_shutdown(c.ssl);
          ::shutdown(c.fd, SHUT_WR);
          ++write_ends;
          break;
        case WsStep::kRead:
        case WsStep::kEcho:
          if (!ReadFrames(c, step.ms, step.kind == WsStep::kEcho)) return;
          break;
      }
    }
    // After the last step the connection stays open for up to 10 s, so that the client's remaining
    // frames are logged, or until it closes.
    ReadFrames(c, kIdleMs, false);
  }

  void AcceptLoop(Listen& l) {
    while (!stop) {
      pollfd p{l.fd, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) <= 0) continue;
      int fd = ::accept(l.fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted at accept, before TLS, so failed handshakes are included.
      l.connections++;
      // The four accept loops share one worker list, so the lock covers both the clean-up and the
      // new entry.
      std::lock_guard<std::mutex> g(mu);
      // Finished connections are joined as new ones come, so a long benchmark keeps few.
      for (auto it = workers.begin(); it != workers.end();) {
        // The flag is the thread's last act, so this join hardly waits while the lock is held.
        if (*it->done) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, &l, fd, done] {
                           Serve(l, fd);
                           *done = true;
                         }),
                         done});
    }
  }
};

namespace {
// The client's offer is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" the first step
// moves from 0 to 3, where the length 8 and the text match. Without a match the handshake goes on
// with no protocol chosen.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    // The bound is checked first, so a wrong length cannot make memcmp read past the offer.
    if (i + 1 + n <= inlen && n == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* MakeCtx(const CertFiles& files) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake service: certificate not loaded");
  SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  return ctx;
}
}  // namespace

FakeService::FakeService(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  // Applies to the whole process. SSL_write has no counterpart to MSG_NOSIGNAL, so a client
  // hanging up could otherwise kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  // In the order of FakeListener; the null entry makes the last one plain.
  const CertFiles* certs[4] = {&pki.server(), &pki.foreign(), &pki.wrong_name(), nullptr};
  for (int i = 0; i < 4; ++i) {
    Impl::Listen& l = impl_->listens[i];
    l.which = FakeListener(i);
    if (certs[i]) l.ctx = MakeCtx(*certs[i]);
    l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 128) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake service: no loopback listener");
    l.port = ntohs(a.sin_port);
  }
  // Started only when all four listeners are ready, so an exception above leaves no thread
  // running.
  for (auto& l : impl_->listens) l.thread = std::thread([this, &l] { impl_->AcceptLoop(l); });
}

FakeService::~FakeService() {
  impl_->stop = true;
  // The accept threads end first; after that no new worker can appear.
  for (auto& l : impl_->listens) l.thread.join();
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The list is moved out so that the joins run without the lock: a worker may still need it to
    // finish its request.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
  for (auto& l : impl_->listens) {
    ::close(l.fd);
    if (l.ctx) SSL_CTX_free(l.ctx);
  }
}

int FakeService::port(FakeListener which) const { return impl_->listens[int(which)].port; }

std::string FakeService::base_url(FakeListener which) const {
  return std::string(which == FakeListener::kPlain ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port(which));
}

void FakeService::Route(const std::string& path, HttpScript script) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->routes[path] = std::move(script);
}

// Connections run on separate threads, so the handler can be called from several at once and must
// guard its own state.
void FakeService::Handle(Handler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->handler = std::move(handler);
}

void FakeService::HandleWs(WsHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->ws_handler = std::move(handler);
}

void FakeService::RouteWs(const std::string& path, WsScript script) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->ws_routes[path] = std::move(script);
}

// Returns a copy, a snapshot that later requests do not change.
std::vector<LoggedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log;
}

std::vector<ClientFrame> FakeService::Frames() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->frames;
}

int FakeService::Connections(FakeListener which) const {
  return impl_->listens[int(which)].connections;
}

int FakeService::WriteEnds() const { return impl_->write_ends; }

bool FakeService::WaitUntil(const std::function<bool()>& done, int ms) {
  return WaitFor(done, std::chrono::milliseconds(ms), std::chrono::milliseconds(5));
}
