// A loopback stand-in for the online service: HTTPS listeners (the test CA's certificate,
// a foreign CA's, one for a wrong name) and a plain one, all on 127.0.0.1 with ports from
// the kernel. Each path answers from a script; WebSocket paths play raw bytes and check
// every frame the client sends. Every wait is sliced and the destructor joins all threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

enum class FakeListener { kTls = 0, kForeign = 1, kWrongName = 2, kPlain = 3 };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpScript {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool gzip = false;
  bool chunked = false;
  int delay_ms = 0;
  bool no_answer = false;  // reads the request and never answers
};

struct LoggedRequest {
  int connection = 0;
  FakeListener listener = FakeListener::kTls;
  std::string method, target;
  HeaderList headers;  // in the order and letter case they came
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One step of a WebSocket script, after the upgrade request has been read.
struct WsStep {
  enum Kind {
    kSend,       // the bytes; "{accept}" becomes the accept value for the client's key
    kPause,      // nothing, not even reading, for `ms`
    kRead,       // read and check client frames for `ms` (stops early at a close frame)
    kEcho,       // as kRead, answering text with text, ping with pong and close with close
    kHangUp,     // closes the connection
    kShutWrite,  // ends the sending side (TLS close_notify, then TCP FIN) and goes on
  } kind;
  std::string bytes;
  int ms = 0;
};
using WsScript = std::vector<WsStep>;
inline WsStep Send(std::string bytes) { return {WsStep::kSend, std::move(bytes), 0}; }
inline WsStep Pause(int ms) { return {WsStep::kPause, "", ms}; }
inline WsStep Read(int ms) { return {WsStep::kRead, "", ms}; }
inline WsStep Echo(int ms) { return {WsStep::kEcho, "", ms}; }
inline WsStep HangUp() { return {WsStep::kHangUp, "", 0}; }
inline WsStep ShutWrite() { return {WsStep::kShutWrite, "", 0}; }

struct ClientFrame {
  int connection = 0;
  int opcode = 0;
  bool fin = false, masked = false, shortest = false, reserved = false;
  uint32_t key = 0;
  std::string payload;  // unmasked
};

// A server frame (never masked); the length form the payload needs.
std::string ServerFrame(int opcode, const std::string& payload, bool fin = true);
// The usual good answer to an upgrade, followed by `after`.
std::string Upgrade101(const std::string& after = "");

// The server side of one upgrade request, handed to a WebSocket handler: refuse it, or
// accept it and then talk over the connection, which closes when the handler returns.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // An ordinary HTTP answer instead of the upgrade.
  virtual bool Refuse(int status, const std::string& body) = 0;
  // The 101 answer with the accept value for the client's key.
  virtual bool Accept() = 0;
  virtual bool SendText(const std::string& text) = 0;
  // Client frames for up to `ms`, appended to `out` (and to the service's frame log);
  // false once the client sent close or went away, or the service is stopping.
  virtual bool Read(int ms, std::vector<ClientFrame>& out) = 0;
};

// Removes the proxy variables libcurl honours, so that loopback requests go straight.
void UnsetProxyVariables();

class FakeService {
 public:
  explicit FakeService(const TestPki& pki);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port(FakeListener which) const;
  std::string base_url(FakeListener which = FakeListener::kTls) const;

  // Scripts by path (the target without its query).
  void Route(const std::string& path, HttpScript script);
  void RouteWs(const std::string& path, WsScript script);
  // Asked first for every plain request (outside the service's lock); true when it wrote
  // the answer, false to fall back to the routes.
  using Handler = std::function<bool(const LoggedRequest&, HttpScript&)>;
  void Handle(Handler handler);
  // Asked first for every upgrade request; true when it served the connection, false (having
  // written nothing) to fall back to the WebSocket routes.
  using WsHandler = std::function<bool(const LoggedRequest&, WsPeer&)>;
  void HandleWs(WsHandler handler);

  std::vector<LoggedRequest> Requests() const;
  std::vector<ClientFrame> Frames() const;
  int Connections(FakeListener which) const;
  // How many WebSocket scripts have ended their sending side so far.
  int WriteEnds() const;
  // Polls `done` every 5 ms for up to `ms`; its last answer.
  static bool WaitUntil(const std::function<bool()>& done, int ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
