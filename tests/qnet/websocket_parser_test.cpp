// The gateway socket's byte handling on buffers: server frames in, messages and answers
// out; the client's own frames; the handshake check; the digests it rests on.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/base64.h"
#include "qnet/websocket.h"
#include "qnet/websocket_internal.h"
#include "tests/support/qnet_fake_service.h"

namespace {
using qnet::ws::DrainResult;

// Writes the high half of each byte first, so 0xa9 becomes "a9" and the 20 bytes become 40
// characters, the usual way to print a SHA-1 digest.
std::string Hex(const std::array<uint8_t, 20>& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

// Passes the length explicitly, so bytes of any value, zero included, are encoded.
std::string B64(const std::string& s) {
  return qnet::Base64(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The handshake rests on these: the accept value is the Base64 of a SHA-1 over the key and a fixed
// suffix. The AcceptFor pair is the sample from RFC 6455, and WsHandshake uses it again.
TEST(WsDigests, KnownVectors) {
  EXPECT_EQ(Hex(qnet::Sha1::Transform("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(qnet::Sha1::Transform("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(qnet::ws::AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Lengths 0 to 6 go twice through the padding cases: one byte left over gives "==", two give
  // "=", a full group of three gives none.
  const char* rfc4648[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (auto& v : rfc4648) EXPECT_EQ(B64(v[0]), v[1]) << v[0];
  // The 24 bits split into the six-bit values 62, 63, 63, 62. They are the last two characters of
  // the alphabet, "+" and "/", which the URL variant of Base64 replaces.
  EXPECT_EQ(B64(std::string("\xfb\xff\xfe", 3)), "+//+");
}

// Decodes one client frame; empty on a malformed one.
struct Decoded {
  // Stays false when the size does not add up. The header fields are filled in before that check,
  // so only the payload depends on it.
  bool ok = false;
  int b0 = 0, b1 = 0;
  // Length of the header without the four key bytes: 2, 4 or 10.
  size_t header = 0;
  uint32_t key = 0;
  std::string payload;
};
// Written apart from the code under test, so that an error in AppendFrame is not cancelled by the
// same error here. The buffer must hold exactly one frame: a short payload or bytes after it leave
// ok false.
Decoded DecodeClient(const std::string& f) {
  Decoded d;
  const auto* u = reinterpret_cast<const uint8_t*>(f.data());
  d.b0 = u[0];
  d.b1 = u[1];
  // The top bit of the second byte is the mask flag. The low seven bits are the length itself up
  // to 125, or a marker: 126 means two length bytes follow, 127 means eight.
  uint64_t len = u[1] & 0x7f;
  size_t h = 2;
  if (len == 126) {
    len = uint64_t(u[2]) << 8 | u[3];
    h = 4;
  } else if (len == 127) {
    len = 0;
    // Most significant byte first, as in the 16-bit form: 00 00 00 00 00 01 00 00 gives 65536.
    for (int i = 2; i < 10; ++i) len = len << 8 | u[i];
    h = 10;
  }
  d.header = h;
  // Read in wire order, so the key 0xA1B2C3D4 has to appear as the bytes A1 B2 C3 D4. The payload
  // below is unmasked with the same bytes.
  d.key = uint32_t(u[h]) << 24 | uint32_t(u[h + 1]) << 16 | uint32_t(u[h + 2]) << 8 | u[h + 3];
  if (f.size() != h + 4 + len) return d;
  // XOR with the same key byte undoes the mask. The four key bytes repeat along the payload, so
  // payload byte 5 uses key byte 1.
  for (size_t i = 0; i < len; ++i) d.payload += char(u[h + 4 + i] ^ u[h + (i & 3)]);
  d.ok = true;
  return d;
}

TEST(WsFrame, ShortestLengthFormAndMask) {
  // The sizes lie on both sides of the points where the length form changes: 125 and 126, 65535
  // and 65536. A longer form than needed would decode to the same payload, so the header size and
  // the seven-bit length are compared too.
  struct Row {
    size_t size;
    size_t header;
    int len7;
  } rows[] = {{0, 2, 0},       {125, 2, 125},    {126, 4, 126},
              {65535, 4, 126}, {65536, 10, 127}, {70000, 10, 127}};
  for (const Row& r : rows) {
    std::string payload(r.size, 'q');
    // A changing payload makes swapped or shifted bytes visible, which a run of equal letters
    // would hide. The cast keeps the low byte: position 37 gives 259, stored as 3.
    for (size_t i = 0; i < r.size; ++i) payload[i] = char(i * 7);
    std::string out;
    qnet::ws::AppendFrame(out, 1, payload, 0xA1B2C3D4u);
    Decoded d = DecodeClient(out);
    ASSERT_TRUE(d.ok) << r.size;
    // The final-fragment bit, 0x80, together with opcode 1 for text.
    EXPECT_EQ(d.b0, 0x81);
    EXPECT_EQ(d.b1, 0x80 | r.len7) << r.size;
    EXPECT_EQ(d.header, r.header) << r.size;
    EXPECT_EQ(d.key, 0xA1B2C3D4u);
    EXPECT_TRUE(d.payload == payload) << r.size;
  }
}

// One row is one buffer given whole to a fresh Stream. When the expected result is kFailed, the
// left and answer fields are not compared, so they mean nothing in those rows.
struct DrainRow {
  const char* name;
  std::string bytes;
  std::vector<std::string> messages;
  DrainResult result;
  std::string error;
  size_t left = 0;          // bytes still unread
  std::string answer = "";  // opcode and payload of what went to `outgoing`, "" for none
};

// Joins std::strings, which carry their length, so frames with zero bytes inside are not cut
// short.
std::string Cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p;
  return s;
}

TEST(WsDrain, ServerStreams) {
  const std::string big125(125, 'a'), big126(126, 'b'), big65535(65535, 'c');
  // Two fragments of 32768 bytes make 65536, exactly the message limit. One byte more in the
  // second makes 65537 and must fail, although each fragment alone is well below the frame limit.
  const std::string half(32768, 'h'), half1(32769, 'i');
  std::string ping = ServerFrame(9, "abc");
  // Byte strings containing zeros are given an explicit length, or they would end at the first
  // zero. In "too large judged from the header" the eight length bytes say 65537 and no payload
  // follows: Drain must fail at once and not wait for the rest. After "close 1001" the 7 bytes of
  // the "after" frame, 2 of header and 5 of text, stay unread, and the answer carries only the two
  // code bytes, without the reason. In "half a payload waits" the complete first frame is
  // delivered and the 5 bytes of the cut one remain.
  DrainRow rows[] = {
      {"three length forms",
       Cat({ServerFrame(1, big125), ServerFrame(1, big126), ServerFrame(1, big65535)}),
       {big125, big126, big65535},
       DrainResult::kMore,
       ""},
      {"largest frame",
       ServerFrame(1, std::string(65536, 'd')),
       {std::string(65536, 'd')},
       DrainResult::kMore,
       ""},
      {"frame too large",
       ServerFrame(1, std::string(65537, 'd')),
       {},
       DrainResult::kFailed,
       "the server sent a frame larger than we accept"},
      {"too large judged from the header",
       std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x01", 10),
       {},
       DrainResult::kFailed,
       "the server sent a frame larger than we accept"},
      {"fragments",
       Cat({ServerFrame(1, "he", false), ServerFrame(0, "ll", false), ServerFrame(0, "o")}),
       {"hello"},
       DrainResult::kMore,
       ""},
      {"ping between fragments",
       Cat({ServerFrame(1, "he", false), ping, ServerFrame(0, "y")}),
       {"hey"},
       DrainResult::kMore,
       "",
       0,
       "10:abc"},
      {"fragments at the message limit",
       Cat({ServerFrame(1, half, false), ServerFrame(0, std::string(32768, 'j'))}),
       {half + std::string(32768, 'j')},
       DrainResult::kMore,
       ""},
      {"fragments over the message limit",
       Cat({ServerFrame(1, half, false), ServerFrame(0, half1)}),
       {},
       DrainResult::kFailed,
       "the server sent a message larger than we accept"},
      {"continuation with nothing",
       ServerFrame(0, "x"),
       {},
       DrainResult::kFailed,
       "the server sent a continuation with nothing to continue"},
      {"text inside a message",
       Cat({ServerFrame(1, "a", false), ServerFrame(1, "b")}),
       {},
       DrainResult::kFailed,
       "the server started a message before finishing one"},
      {"binary is dropped",
       Cat({ServerFrame(2, "bin"), ServerFrame(1, "t")}),
       {"t"},
       DrainResult::kMore,
       ""},
      {"fragmented binary is dropped",
       Cat({ServerFrame(2, "b", false), ServerFrame(0, "in"), ServerFrame(1, "u")}),
       {"u"},
       DrainResult::kMore,
       ""},
      {"empty text", ServerFrame(1, ""), {""}, DrainResult::kMore, ""},
      {"pong ignored",
       Cat({ServerFrame(10, "zz"), ServerFrame(1, "p")}),
       {"p"},
       DrainResult::kMore,
       ""},
      {"ping answered", ping, {}, DrainResult::kMore, "", 0, "10:abc"},
      {"close 1001 answered",
       Cat({ServerFrame(1, "last"), ServerFrame(8, std::string("\x03\xe9going", 7)),
            ServerFrame(1, "after")}),
       {"last"},
       DrainResult::kClosed,
       "",
       7,
       std::string("8:\x03\xe9", 4)},
      {"close without a code", ServerFrame(8, ""), {}, DrainResult::kClosed, "", 0, "8:"},
      {"close with one byte", ServerFrame(8, "\x03"), {}, DrainResult::kClosed, "", 0, "8:\x03"},
      {"reserved bit",
       std::string("\xc1\x01x", 3),
       {},
       DrainResult::kFailed,
       "the server set a reserved bit"},
      {"reserved bit 3",
       std::string("\x91\x01x", 3),
       {},
       DrainResult::kFailed,
       "the server set a reserved bit"},
      {"masked",
       std::string("\x81\x81\x00\x00\x00\x00x", 7),
       {},
       DrainResult::kFailed,
       "the server masked a frame"},
      {"control without fin",
       std::string("\x09\x00", 2),
       {},
       DrainResult::kFailed,
       "the server sent a malformed control frame"},
      {"control of 126",
       std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'),
       {},
       DrainResult::kFailed,
       "the server sent a malformed control frame"},
      {"unknown opcode",
       ServerFrame(3, "x"),
       {},
       DrainResult::kFailed,
       "the server sent an unknown opcode"},
      {"unknown control opcode",
       ServerFrame(11, "x"),
       {},
       DrainResult::kFailed,
       "the server sent an unknown opcode"},
      {"one byte waits", "\x81", {}, DrainResult::kMore, "", 1},
      {"half a 16-bit length waits", std::string("\x81\x7e\x00", 3), {}, DrainResult::kMore, "", 3},
      {"half a 64-bit length waits",
       std::string("\x81\x7f\x00\x00\x00", 5),
       {},
       DrainResult::kMore,
       "",
       5},
      {"half a payload waits",
       Cat({ServerFrame(1, "ok"), ServerFrame(1, "abcdef").substr(0, 5)}),
       {"ok"},
       DrainResult::kMore,
       "",
       5},
  };
  for (const DrainRow& r : rows) {
    qnet::ws::Stream s;
    s.unread = r.bytes;
    std::vector<std::string> got;
    std::string error;
    DrainResult res = qnet::ws::Drain(s, got, error);
    // Compared as int so that a mismatch prints plain numbers.
    EXPECT_EQ(int(res), int(r.result)) << r.name;
    EXPECT_EQ(error, r.error) << r.name;
    // Reports the number of messages and not their text, since some of them are 64 KiB long.
    EXPECT_TRUE(got == r.messages) << r.name << ": " << got.size() << " messages";
    if (r.result != DrainResult::kFailed) {
      EXPECT_EQ(s.unread.size(), r.left) << r.name;
      std::string answer;
      if (!s.outgoing.empty()) {
        // Decodes one frame only, which is enough because no row brings about more than one
        // answer.
        Decoded d = DecodeClient(s.outgoing);
        ASSERT_TRUE(d.ok) << r.name;
        // Answers must be final, and masked as client frames have to be.
        EXPECT_EQ(d.b0 & 0x80, 0x80) << r.name;
        EXPECT_EQ(d.b1 & 0x80, 0x80) << r.name;
        // Gives the form used in the table: a pong to the ping "abc" reads "10:abc".
        answer = std::to_string(d.b0 & 0x0f) + ":" + d.payload;
      }
      EXPECT_EQ(answer, r.answer) << r.name;
    }
  }
}

TEST(WsDrain, EachAnswerHasAMaskingKeyOfItsOwn) {
  // Eight pings and a close: the nine answers each carry a fresh key. A key seen twice
  // would let whoever watches the stream undo the masking of the next frame.
  qnet::ws::Stream s;
  for (int i = 0; i < 8; ++i) s.unread += ServerFrame(9, "ping" + std::to_string(i));
  s.unread += ServerFrame(8, std::string("\x03\xe8", 2));
  std::vector<std::string> messages;
  std::string error;
  ASSERT_EQ(qnet::ws::Drain(s, messages, error), DrainResult::kClosed) << error;
  std::vector<std::string> keys;
  size_t pos = 0;
  // Each answer has 2 header bytes and 4 key bytes in front of its payload, and the loop runs
  // while at least those 6 remain. A pong to "ping0" takes 6 + 5 = 11 bytes and the close with its
  // code 6 + 2 = 8, so the whole is 8 * 11 + 8 = 96 bytes.
  while (pos + 6 <= s.outgoing.size()) {
    const size_t len = uint8_t(s.outgoing[pos + 1]) & 0x7f;  // all short: below 126
    keys.push_back(s.outgoing.substr(pos + 2, 4));
    pos += 6 + len;
  }
  // Ending exactly on the last byte shows that each step landed on the start of a frame, so the
  // strings collected are really the keys.
  ASSERT_EQ(pos, s.outgoing.size());
  ASSERT_EQ(keys.size(), 9u);
  // std::unique drops only neighbouring duplicates, so equal keys have to be brought together
  // first.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "a masking key was reused";
}

TEST(WsDrain, ByteAtATimeGivesTheSameMessages) {
  // Holds two-byte lengths (300 and 35000), a fragmented message and a ping between its fragments,
  // so the cuts fall inside each of these parts.
  std::string stream =
      Cat({ServerFrame(1, std::string(300, 'x')), ServerFrame(1, "he", false), ServerFrame(9, "p"),
           ServerFrame(0, "llo"), ServerFrame(1, std::string(70000 / 2, 'y'))});
  qnet::ws::Stream s;
  std::vector<std::string> got;
  std::string error;
  for (char c : stream) {
    s.unread += c;
    // Each prefix of the stream must count as incomplete, never as an error. The fragment begun in
    // one call has to last in the Stream until a later one. got is never cleared, so Drain adds to
    // it and must not deliver a message twice.
    ASSERT_EQ(int(qnet::ws::Drain(s, got, error)), int(DrainResult::kMore));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string(300, 'x'));
  EXPECT_EQ(got[1], "hello");
  EXPECT_EQ(got[2].size(), 35000u);
  EXPECT_TRUE(s.unread.empty());
}

TEST(WsHandshake, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::string bad_accept =
      "the server's Sec-WebSocket-Accept did not match; something between us is not speaking "
      "WebSocket";
  // An empty error means the block must be accepted. Header names match in any letter case and
  // blanks or tabs around the value are ignored, but the value itself is case-sensitive. A wrong
  // accept header is not made good by a right one after it, a longer name that merely begins alike
  // does not count, and neither does a header after the blank line.
  struct Row {
    std::string block;
    std::string error;
  } rows[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", ""},
      {"HTTP/1.0 101 OK\r\nsec-websocket-ACCEPT:\t " + good + " \t\r\n\r\n", ""},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nSEC-WEBSOCKET-ACCEPT:" + good + "\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n",
       "the server refused the upgrade: HTTP/1.1 200 OK"},
      {"HTTP/1.1 10\r\n\r\n", "the server refused the upgrade: HTTP/1.1 10"},
      {"HTTP/2 101 X\r\n\r\n", "the server refused the upgrade: HTTP/2 101 X"},
      {"HTTP/1.1 101 X\r\n\r\n", bad_accept},
      {"HTTP/1.1 101 X\r\nSec-WebSocket-Accept: " + std::string("S3PPLMBITXAQ9KYGZZHZRBK+XOO=") +
           "\r\n\r\n",
       bad_accept},
      {"HTTP/1.1 101 X\r\nSec-WebSocket-Accept: wrong\r\nSec-WebSocket-Accept: " + good +
           "\r\n\r\n",
       bad_accept},
      {"HTTP/1.1 101 X\r\n\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", bad_accept},
      {"HTTP/1.1 101 X\r\nSec-WebSocket-Accepted: " + good + "\r\n\r\n", bad_accept},
  };
  for (const Row& r : rows) {
    // Gives the length of the block up to the blank line, and CheckHandshake is handed just that
    // part. Whatever follows belongs to the frames.
    size_t end = qnet::ws::HeaderBlockEnd(r.block);
    ASSERT_GT(end, 0u) << r.block;
    std::string error;
    bool ok = qnet::ws::CheckHandshake(std::string_view(r.block).substr(0, end), key, error);
    EXPECT_EQ(ok, r.error.empty()) << r.block;
    EXPECT_EQ(error, r.error) << r.block;
  }
  // Without the final line feed the blank line is not complete. 0 means that more bytes are
  // needed.
  EXPECT_EQ(qnet::ws::HeaderBlockEnd("HTTP/1.1 101 X\r\n\r"), 0u);
}

TEST(WsRequest, SplitAndRequestLines) {
  // scheme_url is the url with wss turned into https and ws into http, and nothing else changed.
  // An upper-case WSS stays as it is. The host keeps its port, the path keeps its query, and a
  // missing path becomes "/".
  struct Row {
    const char* url;
    bool ok;
    const char* scheme_url;
    const char* host;
    const char* path;
  } rows[] = {
      {"wss://h/p", true, "https://h/p", "h", "/p"},
      {"ws://h:8080", true, "http://h:8080", "h:8080", "/"},
      {"https://h:1/v1/gateway?title_id=4d5307a2", true, "https://h:1/v1/gateway?title_id=4d5307a2",
       "h:1", "/v1/gateway?title_id=4d5307a2"},
      {"WSS://h/p", true, "WSS://h/p", "h", "/p"},
      {"h/p", false, "", "", ""},
      {"wss:/h/p", false, "", "", ""},
      {"wss:///p", false, "", "", ""},
      {"wss://", false, "", "", ""},
  };
  for (const Row& r : rows) {
    qnet::ws::SplitUrl s = qnet::ws::Split(r.url);
    EXPECT_EQ(s.ok, r.ok) << r.url;
    // For a url that cannot be split only the flag is checked; the other fields are left open.
    if (!r.ok) continue;
    EXPECT_EQ(s.scheme_url, r.scheme_url);
    EXPECT_EQ(s.host, r.host);
    EXPECT_EQ(s.path, r.path);
  }
  // An empty bearer leaves the Authorization line out altogether. The block ends with a blank
  // line, without which the server would go on waiting for headers.
  EXPECT_EQ(
      qnet::ws::HandshakeRequest("h:1", "/g?x", "KEY", ""),
      "GET /g?x HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: KEY\r\nUser-Agent: rozaroz/0.1\r\n\r\n");
  EXPECT_EQ(qnet::ws::HandshakeRequest("h", "/", "K", "tok"),
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: K\r\nUser-Agent: rozaroz/0.1\r\n"
            "Authorization: Bearer tok\r\n\r\n");
}

TEST(WsRandom, WordsDiffer) {
  // Sixteen draws of a predictable or stuck source would repeat; the kernel's do not.
  std::vector<uint32_t> words;
  // Sixteen words make 120 pairs, so two equal ones would turn up by chance about once in 36
  // million runs.
  for (int i = 0; i < 16; ++i) words.push_back(qnet::RandomWord());
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::unique(words.begin(), words.end()), words.end());
}

}  // namespace
