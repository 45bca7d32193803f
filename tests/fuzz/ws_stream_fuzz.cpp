// A gateway server's bytes from memory: the handshake response, then frames fed in
// pieces whose size the first byte picks. The limits hold at every step, and the socket's
// state is failed exactly when an error text is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qnet/websocket_internal.h"

namespace {
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0] % 64) * 97 + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Seeds name the right accept value without knowing it.
  for (size_t at; (at = input.find("{accept}")) != std::string::npos;)
    input.replace(at, 8, qnet::ws::AcceptFor(kKey));
  size_t block = qnet::ws::HeaderBlockEnd(input);
  if (block == 0) {
    Check(input.find("\r\n\r\n") == std::string::npos);
    return 0;
  }
  Check(block >= 4 && std::string_view(input).substr(block - 4, 4) == "\r\n\r\n");
  std::string error;
  bool open = qnet::ws::CheckHandshake(std::string_view(input).substr(0, block), kKey, error);
  Check(open == error.empty());
  if (!open) return 0;

  enum { kClosed, kOpen, kFailed } state = kOpen;
  qnet::ws::Stream s;
  std::vector<std::string> messages;
  for (size_t off = block; off < input.size() && state == kOpen; off += piece) {
    s.unread.append(input, off, piece);
    size_t before = messages.size();
    switch (qnet::ws::Drain(s, messages, error)) {
      case qnet::ws::DrainResult::kMore:
        break;
      case qnet::ws::DrainResult::kClosed:
        state = kClosed;
        break;
      case qnet::ws::DrainResult::kFailed:
        state = kFailed;
        break;
    }
    Check((state == kFailed) == !error.empty());
    for (size_t i = before; i < messages.size(); ++i)
      Check(messages[i].size() <= qnet::ws::kMaxMessage);
    Check(s.msg.size() <= qnet::ws::kMaxMessage);
    Check(s.msg_opcode == 0 || s.msg_opcode == 1 || s.msg_opcode == 2);
    // What stays unread is at most one incomplete frame.
    if (state == kOpen) Check(s.unread.size() < qnet::ws::kMaxFrame + 10);
    // Every answer the parser queued is a masked, final control frame.
    for (size_t at = 0; at < s.outgoing.size();) {
      const auto* u = reinterpret_cast<const uint8_t*>(s.outgoing.data()) + at;
      Check((u[0] & 0xf0) == 0x80 && ((u[0] & 0x0f) == 8 || (u[0] & 0x0f) == 10));
      Check((u[1] & 0x80) && (u[1] & 0x7f) <= 125);
      at += 2 + 4 + (u[1] & 0x7f);
      Check(at <= s.outgoing.size());
    }
  }
  return 0;
}
