/*
 * Runs a WebSocket client over a connection that libcurl opens and, where needed, encrypts, while
 * the handshake and the frames are handled here. Connect must succeed first. SendText then only
 * queues a frame, and Poll does the traffic: it flushes the queue, reads what has arrived, turns
 * it into messages and flushes again. Both directions share the buffers in conn_->stream, and
 * state tells whether the connection is open, closed or failed. Failures go through Fail, which
 * keeps the text in error and frees the connection.
 */
#include "qnet/websocket.h"

#include <cerrno>
#include <chrono>

#include <curl/curl.h>
#include <poll.h>
#include <sys/random.h>

#include "qnet/base64.h"
#include "qnet/net_guard.h"
#include "qnet/transport.h"
#include "qnet/websocket_internal.h"
#include "runtime/loader/sha1.h"

namespace qnet {

// A null handle means there is no connection. The stream holds the bytes not yet sent and those
// received but not yet decoded.
struct WebSocket::Conn {
  CURL* curl = nullptr;
  ws::Stream stream;
};

namespace {

// poll(2), not select: a descriptor above 1023 is as good as any other.
bool WaitSocket(CURL* curl, bool for_write, int64_t timeout_ms) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
    return false;
  pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
  // poll takes an int and waits forever on a negative value, so a long wait is cut to 2147483647
  // ms and a negative one becomes 0.
  int wait = timeout_ms > 0x7fffffff ? 0x7fffffff : int(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    // A hang-up or socket error also counts as ready; the next send or receive then reports what
    // happened.
    return rc > 0;
  }
}

// What is left of a deadline, in milliseconds; 0 once it has passed.
int64_t LeftMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left > 0 ? left : 0;
}

}  // namespace

uint32_t RandomWord() {
  uint32_t word = 0;
  auto* p = reinterpret_cast<char*>(&word);
  size_t got = 0;
  while (got < sizeof word) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
    // filled.
    ssize_t n = getrandom(p + got, sizeof word - got, 0);
    if (n > 0) got += size_t(n);
  }
  return word;
}

std::array<uint8_t, 20> Sha1::Transform(std::string_view bytes) {
  sha1::SHA1 h;
  h.processBytes(bytes.data(), bytes.size());
  std::array<uint8_t, 20> digest{};
  h.finalize(digest.data());
  return digest;
}

// The transport's once-flag: a second global initialisation could run beside another
// thread's requests.
WebSocket::WebSocket() : conn_(std::make_unique<Conn>()) { EnsureCurlInitialised(); }

// Tries to send a normal closure (1000) if the connection is still open, then frees the handle.
WebSocket::~WebSocket() { Close(1000, ""); }

// Clears the buffers along with the handle, so half a frame from one connection can't run into the
// next. It leaves state alone, which Fail and Close rely on.
void WebSocket::Release() {
  if (conn_->curl) curl_easy_cleanup(conn_->curl);
  conn_->curl = nullptr;
  conn_->stream = ws::Stream{};
}

// Always returns false, so a caller can record the error, free the connection and leave in one
// statement.
bool WebSocket::Fail(std::string text) {
  error = std::move(text);
  state = kFailed;
  Release();
  return false;
}

void WebSocket::Frame(int opcode, std::string_view payload) {
  // The protocol wants a new unpredictable mask for each frame a client sends, so a random word is
  // drawn per call.
  ws::AppendFrame(conn_->stream.outgoing, opcode, payload, RandomWord());
}

bool WebSocket::Connect(const Options& options) {
  // Ends any earlier connection of this object. Close keeps a failed state, which is why state and
  // error are reset separately afterwards.
  Close(1000, "");
  error.clear();
  state = kClosed;
  // One deadline for TCP, TLS, the request and the answer: a server trickling its reply
  // must not hold the caller longer than it asked for.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  ws::SplitUrl url = ws::Split(options.url);
  if (!url.ok) return Fail("not a usable server url: " + options.url);
  std::string refusal;
  if (!AdmitUrl(url.scheme_url, options.allow_insecure, refusal)) return Fail(refusal);
  CURL* curl = curl_easy_init();
  if (!curl) return Fail("could not create a curl handle");
  // Handed over at once, so every Fail below also frees the handle.
  conn_->curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.scheme_url.c_str());
  // Makes curl_easy_perform stop once the connection and TLS are up, leaving the socket to
  // curl_easy_send and curl_easy_recv.
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  // The upgrade request is written by hand as HTTP/1.1 text, so TLS must not negotiate HTTP/2.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.timeout_ms));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = Env("QNET_CA_FILE");
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));

  uint8_t raw[16];
  for (int i = 0; i < 4; ++i) {
    uint32_t w = RandomWord();
    // Splits each word from its top byte down: 0x0A0B0C0D gives 0A 0B 0C 0D. Four words make the
    // 16-byte nonce the protocol asks for, which is 24 characters in Base64.
    for (int b = 0; b < 4; ++b) raw[i * 4 + b] = uint8_t(w >> (24 - 8 * b));
  }
  std::string key = Base64(raw, sizeof raw);
  std::string request = ws::HandshakeRequest(url.host, url.path, key, options.bearer);
  size_t off = 0;
  while (off < request.size()) {
    size_t sent = 0;
    rc = curl_easy_send(curl, request.data() + off, request.size() - off, &sent);
    if (rc == CURLE_AGAIN) {
      int64_t left = LeftMs(deadline);
      // Waits for no more than what is left of the shared deadline, then tries the same bytes
      // again.
      if (left == 0 || !WaitSocket(curl, true, left))
        return Fail("timed out sending the handshake");
      continue;
    }
    if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
    off += sent;
  }

  std::string received;
  size_t block = 0;
  while ((block = ws::HeaderBlockEnd(received)) == 0) {
    char buf[1024];
    size_t n = 0;
    rc = curl_easy_recv(curl, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) {
      int64_t left = LeftMs(deadline);
      if (left == 0 || !WaitSocket(curl, false, left))
        return Fail("timed out waiting for the handshake response");
      continue;
    }
    if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
    if (n == 0) return Fail("the server closed the connection during the handshake");
    received.append(buf, n);
    if (received.size() > ws::kMaxHandshake) return Fail("handshake response is implausibly large");
    // The deadline is checked after each piece too, since a server that keeps sending never
    // reaches the wait above. A block that is complete by now is still accepted.
    if (ws::HeaderBlockEnd(received) == 0 && LeftMs(deadline) == 0)
      return Fail("timed out waiting for the handshake response");
  }
  std::string why;
  if (!ws::CheckHandshake(std::string_view(received).substr(0, block), key, why)) return Fail(why);
  // The server may send its first frames right behind the header. If the block ends at 130 and 150
  // bytes came, the last 20 are kept for Drain.
  conn_->stream.unread = received.substr(block);
  state = kOpen;
  return true;
}

// True means the frame was queued, not sent; it leaves with the next Poll, or with Close if the
// socket takes it.
bool WebSocket::SendText(std::string_view text) {
  if (state != kOpen || !conn_->curl) return false;
  Frame(1, text);
  return true;
}

// Sends as much as the socket takes and keeps the rest. With 100 bytes queued and 60 taken, 40
// stay for the next call, which still counts as success. With quiet set, a send error doesn't fail
// the connection.
bool WebSocket::Flush(bool quiet) {
  if (!conn_->curl) return false;
  std::string& out = conn_->stream.outgoing;
  size_t off = 0;
  while (off < out.size()) {
    size_t sent = 0;
    CURLcode rc = curl_easy_send(conn_->curl, out.data() + off, out.size() - off, &sent);
    if (rc == CURLE_AGAIN) break;
    if (rc != CURLE_OK) {
      if (quiet) break;
      return Fail(curl_easy_strerror(rc));
    }
    off += sent;
  }
  out.erase(0, off);
  return true;
}

// Reads until the socket is empty, the peer has ended the stream or the unread mark is reached.
// All three return true, and the two flags tell them apart.
bool WebSocket::Fill(bool* at_mark, bool* ended) {
  *at_mark = false;
  *ended = false;
  if (!conn_->curl) return false;
  std::string& unread = conn_->stream.unread;
  for (;;) {
    // Stop at the mark and let Drain make room: a fast healthy server must not fail us.
    if (unread.size() >= ws::kUnreadMark) {
      *at_mark = true;
      return true;
    }
    char buf[8192];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(conn_->curl, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) return true;
    if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
    // A successful read of no bytes is how libcurl reports that the peer closed the connection.
    if (n == 0) {
      *ended = true;
      return true;
    }
    unread.append(buf, n);
  }
}

// Decodes the frames in the unread buffer and appends whole messages to the caller's list. False
// means the connection is over, but messages appended before that are still valid.
bool WebSocket::Drain(std::vector<std::string>& messages) {
  std::string why;
  switch (ws::Drain(conn_->stream, messages, why)) {
    case ws::DrainResult::kMore:
      return true;
    case ws::DrainResult::kClosed:
      // The server is done: an answer it can no longer take is no fault of ours.
      Flush(true);
      if (state != kFailed) state = kClosed;
      return false;
    case ws::DrainResult::kFailed:
      break;
  }
  return Fail(why);
}

bool WebSocket::Poll(std::vector<std::string>& messages) {
  if (state != kOpen || !Flush()) return false;
  // The round limit keeps a server that sends without pause from holding the caller here; what is
  // left is read by the next Poll.
  for (int round = 0; round < ws::kPollRounds; ++round) {
    bool at_mark = false, ended = false;
    // Frames that came with the end of the stream are delivered (and a close among them
    // answered, if the socket still takes it) before the end is reported.
    if (!Fill(&at_mark, &ended) || !Drain(messages)) return false;
    if (ended) {
      state = kClosed;
      return false;
    }
    // Still above the mark after decoding means the bytes belong to something incomplete, so
    // reading on would only let the buffer grow.
    if (conn_->stream.unread.size() > ws::kUnreadMark)
      return Fail("the server sent more than we can hold unread");
    if (!at_mark) break;
  }
  // Sends what decoding queued in reply, so it needn't wait for the next Poll.
  return Flush();
}

void WebSocket::Close(uint16_t code, std::string_view reason) {
  if (state == kOpen && conn_->curl) {
    std::string payload;
    // The code goes high byte first: 1000 is 0x03E8, sent as 03 E8. A control frame holds at most
    // 125 bytes, which leaves 123 for the reason after these two.
    payload += char(code >> 8);
    payload += char(code);
    payload += reason.substr(0, 123);
    // Added behind anything still queued, so earlier messages go out first and no frame is cut in
    // two by the close.
    Frame(8, payload);
    // One try: what the socket does not take at once is dropped with the connection.
    std::string& out = conn_->stream.outgoing;
    size_t off = 0;
    while (off < out.size()) {
      size_t sent = 0;
      if (curl_easy_send(conn_->curl, out.data() + off, out.size() - off, &sent) != CURLE_OK) break;
      off += sent;
    }
  }
  Release();
  // A failed connection stays marked as failed, so closing it doesn't hide the error from the
  // caller.
  if (state != kFailed) state = kClosed;
}

}  // namespace qnet
