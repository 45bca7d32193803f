// The client side of RFC 6455 for the service's gateway: libcurl opens the TCP and TLS
// connection, the handshake and the framing are done here. Only Connect blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {

// 32 bits from the kernel's generator: masking keys must not be predictable from the
// keys a peer has seen.
uint32_t RandomWord();

// SHA-1 under the online client's name; only the handshake check uses it.
struct Sha1 {
  static std::array<uint8_t, 20> Transform(std::string_view bytes);
};

class WebSocket {
 public:
  struct Options {
    std::string url;
    std::string bearer;
    int64_t timeout_ms = 10000;
    bool allow_insecure = false;
  };
  enum State : int32_t { kClosed = 0, kOpen = 1, kFailed = 2 };
  struct Conn;

  WebSocket();
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  static bool Available() { return true; }

  bool Connect(const Options& options);
  bool SendText(std::string_view text);
  bool Poll(std::vector<std::string>& messages);
  void Close(uint16_t code, std::string_view reason);

  State state = kClosed;
  std::string error;

 private:
  bool Fail(std::string text);
  void Frame(int opcode, std::string_view payload);
  // `quiet`: a send error drops what is left instead of failing the socket.
  bool Flush(bool quiet = false);
  // False on a read error; `*at_mark` tells that it stopped at the unread limit, `*ended`
  // that the server ended the stream after what is now unread.
  bool Fill(bool* at_mark, bool* ended);
  bool Drain(std::vector<std::string>& messages);
  void Release();

  std::unique_ptr<Conn> conn_;
};

}  // namespace qnet
