/*
 * Turns WebSocket protocol into bytes and back without touching a connection. Split and
 * HandshakeRequest prepare the opening request; HeaderBlockEnd finds where the reply ends and
 * CheckHandshake tests it against the key that was sent. From then on AppendFrame builds outgoing
 * frames and Drain takes frames off the front of the unread buffer. What must survive between
 * Drain calls lives in the Stream: a partial frame stays in unread, an unfinished message in msg
 * and msg_opcode.
 */
#include <cctype>

#include "qnet/base64.h"
#include "qnet/websocket.h"
#include "qnet/websocket_internal.h"

namespace qnet::ws {
namespace {
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
}  // namespace

void AppendFrame(std::string& out, int opcode, std::string_view payload, uint32_t key) {
  out += char(0x80 | opcode);
  size_t n = payload.size();
  // Lengths up to 125 sit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // big-endian length. A payload of 300 bytes is written as 126, 0x01, 0x2C.
  if (n <= 125) {
    out += char(0x80 | n);
  } else if (n <= 65535) {
    out += char(0x80 | 126);
    out += char(n >> 8);
    out += char(n);
  } else {
    out += char(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char(uint64_t(n) >> shift);
  }
  // The key goes out high byte first, and the payload is XORed with those same four bytes in that
  // order, so the peer can undo it.
  uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
  out.append(reinterpret_cast<const char*>(k), 4);
  size_t base = out.size();
  out.resize(base + n);
  for (size_t i = 0; i < n; ++i) out[base + i] = char(payload[i] ^ k[i & 3]);
}

std::string AcceptFor(std::string_view key) {
  std::string text(key);
  text += kGuid;
  auto digest = Sha1::Transform(text);
  // The raw digest bytes are encoded, not their hex text.
  return Base64(digest.data(), digest.size());
}

size_t HeaderBlockEnd(std::string_view received) {
  size_t at = received.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

bool CheckHandshake(std::string_view block, std::string_view key, std::string& error) {
  if (block.size() < 12 ||
      !(StartsWith(block, "HTTP/1.1 101") || StartsWith(block, "HTTP/1.0 101"))) {
    size_t eol = block.find("\r\n");
    // Without a CRLF, eol is npos and substr takes the whole block.
    error = "the server refused the upgrade: " + std::string(block.substr(0, eol));
    return false;
  }
  std::string expected = AcceptFor(key);
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(pos, eol - pos);
    if (line.empty()) break;
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names compare without regard to case; the value below must match exactly, because
    // Base64 is case-sensitive.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "sec-websocket-accept") continue;
    if (Trim(line.substr(colon + 1)) == expected) return true;
    // The first Sec-WebSocket-Accept line decides; a later one is not consulted.
    break;
  }
  error =
      "the server's Sec-WebSocket-Accept did not match; something between us is not speaking "
      "WebSocket";
  return false;
}

DrainResult Drain(Stream& s, std::vector<std::string>& messages, std::string& error) {
  // Consumed frames leave the buffer in one erase, so many small frames cost linear time.
  size_t pos = 0;
  // pos counts the bytes of whole frames taken so far. Payload views point into unread, so the
  // erase has to wait until no view is used any more.
  auto finish = [&](DrainResult r) {
    s.unread.erase(0, pos);
    return r;
  };
  auto fail = [&](const char* text) {
    error = text;
    return finish(DrainResult::kFailed);
  };
  while (s.unread.size() - pos >= 2) {
    const auto* u = reinterpret_cast<const uint8_t*>(s.unread.data()) + pos;
    size_t avail = s.unread.size() - pos;
    if (u[0] & 0x70) return fail("the server set a reserved bit");
    if (u[1] & 0x80) return fail("the server masked a frame");
    uint64_t len = u[1] & 0x7f;
    size_t header = 2;
    if (len == 126) {
      // Too few bytes for the extended length: pos still marks the start of this frame, so the
      // next call parses it again from its first byte.
      if (avail < 4) break;
      len = uint64_t(u[2]) << 8 | u[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | u[i];
      header = 10;
    }
    bool fin = u[0] & 0x80;
    int opcode = u[0] & 0x0f;
    // Control frames may not be fragmented and carry at most 125 bytes, so an extended length form
    // is already a fault.
    if (opcode >= 8 && (!fin || len >= 126))
      return fail("the server sent a malformed control frame");
    // Tested before waiting for the payload, so an oversized frame fails on its header alone. It
    // also keeps the size_t casts below lossless.
    if (len > kMaxFrame) return fail("the server sent a frame larger than we accept");
    if (avail - header < len) break;
    std::string_view payload(s.unread.data() + pos + header, size_t(len));
    pos += header + size_t(len);
    switch (opcode) {
      case 0:
        // A nonzero msg_opcode means a message is open. Text "Hel" without FIN sets it to 1, and a
        // continuation "lo" with FIN completes "Hello".
        if (s.msg_opcode == 0)
          return fail("the server sent a continuation with nothing to continue");
        if (s.msg.size() + payload.size() > kMaxMessage)
          return fail("the server sent a message larger than we accept");
        s.msg += payload;
        break;
      case 1:
      case 2:
        if (s.msg_opcode != 0) return fail("the server started a message before finishing one");
        s.msg_opcode = opcode;
        s.msg.assign(payload);
        break;
      case 8:
        // Echoes just the two-byte status code, without the reason text; an empty close is
        // answered with an empty one. Frames behind the close stay unparsed.
        AppendFrame(s.outgoing, 8, payload.substr(0, 2), RandomWord());
        return finish(DrainResult::kClosed);
      case 9:
        AppendFrame(s.outgoing, 10, payload, RandomWord());
        // Skips the FIN step below: a ping may arrive between fragments, and its own FIN must not
        // end the open message.
        continue;
      case 10:
        continue;
      default:
        return fail("the server sent an unknown opcode");
    }
    if (fin) {
      // Binary messages are reassembled under the same limits, then dropped.
      if (s.msg_opcode == 1) messages.push_back(std::move(s.msg));
      s.msg_opcode = 0;
      s.msg.clear();
    }
  }
  return finish(DrainResult::kMore);
}

std::string HandshakeRequest(std::string_view host, std::string_view path, std::string_view key,
                             std::string_view bearer) {
  std::string r;
  r += "GET " + std::string(path) + " HTTP/1.1\r\n";
  r += "Host: " + std::string(host) + "\r\n";
  r += "Upgrade: websocket\r\n";
  r += "Connection: Upgrade\r\n";
  r += "Sec-WebSocket-Version: 13\r\n";
  r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  r += "User-Agent: rozaroz/0.1\r\n";
  if (!bearer.empty()) r += "Authorization: Bearer " + std::string(bearer) + "\r\n";
  r += "\r\n";
  return r;
}

SplitUrl Split(std::string_view url) {
  SplitUrl out;
  std::string u(url);
  if (StartsWith(u, "wss://"))
    u = "https://" + u.substr(6);
  else if (StartsWith(u, "ws://"))
    u = "http://" + u.substr(5);
  size_t sep = u.find("://");
  if (sep == std::string::npos) return out;
  std::string rest = u.substr(sep + 3);
  size_t slash = rest.find('/');
  out.host = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.host.empty()) return out;
  out.scheme = u.substr(0, sep);
  // Moves u away, so the scheme has to be cut from it first.
  out.scheme_url = std::move(u);
  out.ok = true;
  return out;
}

}  // namespace qnet::ws
