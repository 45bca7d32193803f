/*
 * A thread waits on one loopback UDP socket, takes each datagram that parses as a bind request and
 * replies with the sender's address and port, after the chosen mode has spoiled the answer or held
 * it back. The constructor binds before it starts the thread, so the port is final once
 * construction ends. The destructor raises the stop flag, which is noticed within one 50 ms poll,
 * and joins before closing the socket.
 */
#include "tests/support/qnet_reflector.h"

#include <array>
#include <span>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/peer_wire.h"

namespace pw = qnet::peerwire;

bool UdpReflector::ParseMode(const std::string& text, Mode& out) {
  static const std::pair<const char*, Mode> kModes[] = {
      {"truthful", Mode::kTruthful},      {"lying-address", Mode::kLyingAddress},
      {"lying-port", Mode::kLyingPort},   {"silent", Mode::kSilent},
      {"wrong-token", Mode::kWrongToken}, {"short", Mode::kShort}};
  for (const auto& [name, mode] : kModes)
    if (text == name) return out = mode, true;
  return false;
}

UdpReflector::UdpReflector(Mode mode) : mode_(mode) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x7f000001);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  port_ = ntohs(sin.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

UdpReflector::~UdpReflector() {
  stop_.store(true);
  thread_.join();
  ::close(fd_);
}

void UdpReflector::Serve() {
  uint8_t buf[2048];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    pw::BindReply r;
    // The test on n comes first: a failed receive gives -1, which would turn into a huge span
    // length.
    if (n <= 0 || !pw::ReadBindRequest(std::span<const uint8_t>(buf, size_t(n)), r.token)) continue;
    // Counted before the silent mode leaves, so a test can see that a request arrived although no
    // reply follows.
    requests_.fetch_add(1);
    if (mode_ == Mode::kSilent) continue;
    r.family = 4;
    r.ip = ntohl(from.sin_addr.s_addr);
    r.port = ntohs(from.sin_port);
    if (mode_ == Mode::kLyingAddress) r.ip = 0xcb007107;  // 203.0.113.7, never ours
    if (mode_ == Mode::kLyingPort) {
      r.ip = 0xcb007107;
      // Flipping one bit always gives a different port: 5000 becomes 21384.
      r.port = uint16_t(r.port ^ 0x4000);
    }
    // XOR with 0xff changes every bit of the byte, so the token cannot match the request's.
    if (mode_ == Mode::kWrongToken) r.token[0] ^= 0xff;
    std::array<uint8_t, pw::kBindReplyMin> out;
    pw::WriteBindReply(out, r);
    // The reply is written in full and cut only on sending, one byte below the minimum size.
    const size_t size = mode_ == Mode::kShort ? pw::kBindReplyMin - 1 : out.size();
    ::sendto(fd_, out.data(), size, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}
