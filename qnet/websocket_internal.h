// The byte handling of the gateway socket, apart from any connection, so that tables and
// the fuzzer can feed it buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qnet::ws {

inline constexpr size_t kMaxHandshake = 16384;
inline constexpr size_t kMaxFrame = 65536;
inline constexpr size_t kMaxMessage = 65536;
inline constexpr size_t kUnreadMark = 262144;
// Rounds of Fill and Drain one Poll makes while reads stop at the mark (4 MiB).
inline constexpr int kPollRounds = 16;

struct Stream {
  std::string outgoing;  // framed bytes not yet sent
  std::string unread;    // received bytes not yet parsed
  int msg_opcode = 0;    // 1 or 2 while a fragmented message is being reassembled
  std::string msg;
};

// Appends one client frame (FIN, MASK, shortest length form) with the given key.
void AppendFrame(std::string& out, int opcode, std::string_view payload, uint32_t key);

// The 24-character Sec-WebSocket-Accept value for a key.
std::string AcceptFor(std::string_view key);

// The length of the header block (through the first CRLFCRLF), 0 when not complete.
size_t HeaderBlockEnd(std::string_view received);

// Checks a complete header block against the key; on failure `error` holds the reason.
bool CheckHandshake(std::string_view block, std::string_view key, std::string& error);

enum class DrainResult { kMore, kClosed, kFailed };
// Parses the complete frames at the front of `s.unread`: text messages go to `messages`,
// pongs and the close answer to `s.outgoing`. kClosed after a server close frame (its
// answer is queued); kFailed with `error` set on a protocol fault.
DrainResult Drain(Stream& s, std::vector<std::string>& messages, std::string& error);

// A request line, Host and the rest of the opening handshake.
std::string HandshakeRequest(std::string_view host, std::string_view path, std::string_view key,
                             std::string_view bearer);

struct SplitUrl {
  bool ok = false;
  std::string scheme_url;  // the URL after ws/wss became http/https
  std::string scheme;
  std::string host;
  std::string path;
};
SplitUrl Split(std::string_view url);

}  // namespace qnet::ws
