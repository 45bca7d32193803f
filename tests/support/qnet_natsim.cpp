/*
 * A single thread plays the NAT: Serve polls the reflector socket and one socket per mapping, and
 * passes what arrives to OnDatagram. That finds or creates the sender's host and its outgoing
 * mapping, then either answers a bind request with the mapping's public endpoint or forwards the
 * bytes to the host behind the receiving mapping. Hosts and mappings refer to each other by vector
 * index, so the vectors may grow but entries must not be removed or reordered. The tables need no
 * lock because the destructor joins the thread before reading them.
 */
#include "tests/support/qnet_natsim.h"

#include <array>
#include <span>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/peer_wire.h"

namespace pw = qnet::peerwire;

namespace {

uint64_t KeyOf(const sockaddr_in& sin) {
  return uint64_t(ntohl(sin.sin_addr.s_addr)) << 16 | ntohs(sin.sin_port);
}

sockaddr_in AddrOf(uint64_t key) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(uint32_t(key >> 16));
  sin.sin_port = htons(uint16_t(key & 0xffff));
  return sin;
}

// A UDP socket on ip:port (port 0: the system's choice); -1 when it cannot be bound.
int BindUdp(uint32_t ip, uint16_t port, uint64_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin = AddrOf(uint64_t(ip) << 16 | port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  // Port 0 is replaced by a real one only at bind, so the endpoint is read back from the socket.
  // On failure `bound` keeps its old value.
  bound = KeyOf(sin);
  return fd;
}

}  // namespace

bool NatSim::ParseMode(const std::string& text, Mode& out) {
  // The comma assigns first and then yields true; `out` is left alone when no text matches.
  if (text == "cone") return out = Mode::kCone, true;
  if (text == "symmetric") return out = Mode::kSymmetric, true;
  return false;
}

NatSim::NatSim(Mode mode) : mode_(mode) {
  uint64_t bound = 0;
  reflector_fd_ = BindUdp(0x7f000001, 0, bound);
  reflector_port_ = uint16_t(bound & 0xffff);
  // Started last, since Serve reads the reflector's descriptor and port without synchronisation.
  thread_ = std::thread([this] { Serve(); });
}

NatSim::~NatSim() {
  // Serve sees the flag after at most one 50 ms poll. The sockets are closed only after the join,
  // as the thread polls them until then.
  stop_.store(true);
  thread_.join();
  ::close(reflector_fd_);
  for (const Mapping& m : mappings_) ::close(m.fd);
}

size_t NatSim::HostOf(Key priv) {
  auto it = host_by_priv_.find(priv);
  if (it != host_by_priv_.end()) return it->second;
  Host h;
  h.priv = priv;
  // The first host finds an empty vector and gets 10 + 0 + 1, that is 127.0.0.11.
  h.pub_ip = 0x7f000000u | uint32_t(10 + hosts_.size() + 1);
  hosts_.push_back(h);
  host_by_priv_[priv] = hosts_.size() - 1;
  return hosts_.size() - 1;
}

size_t NatSim::MappingFor(size_t host, Key dest) {
  Host& h = hosts_[host];
  if (mode_ == Mode::kCone && h.cone != SIZE_MAX) return h.cone;
  if (mode_ == Mode::kSymmetric) {
    auto it = h.by_dest.find(dest);
    if (it != h.by_dest.end()) return it->second;
  }
  Mapping m;
  m.host = host;
  // A cone keeps the private port when the public address has it free; on one machine the
  // host's own socket holds that port on every address, so the system picks another one,
  // the same for every destination.
  if (mode_ == Mode::kCone) m.fd = BindUdp(h.pub_ip, uint16_t(h.priv & 0xffff), m.pub);
  // Still -1 here for a symmetric NAT or when the private port was taken. If this bind fails too,
  // the mapping is kept with fd -1: poll skips negative descriptors and OnDatagram drops what its
  // host sends through it.
  if (m.fd < 0) m.fd = BindUdp(h.pub_ip, 0, m.pub);
  mappings_.push_back(m);
  const size_t index = mappings_.size() - 1;
  mapping_by_fd_[m.fd] = index;
  if (mode_ == Mode::kCone)
    h.cone = index;
  else
    h.by_dest[dest] = index;
  return index;
}

void NatSim::OnDatagram(int fd, Key dest, const uint8_t* bytes, size_t n, Key from) {
  // A datagram from one of our own public endpoints would be a loop; hosts only.
  for (const Mapping& m : mappings_)
    if (m.pub == from) return;
  const size_t host = HostOf(from);
  const size_t out = MappingFor(host, dest);
  if (mappings_[out].fd < 0) return;
  // Recorded before the filter below, so even a refused datagram opens the sender's own mapping to
  // replies. With two cones, A's first datagram to B is refused, B's answer then passes, and so
  // does A's next one. With symmetric mappings B answers from a new port that A has not sent to,
  // so it is refused.
  mappings_[out].sent_to.insert(dest);
  const Key pub = mappings_[out].pub;
  if (fd == reflector_fd_) {
    pw::BindReply r;
    if (!pw::ReadBindRequest(std::span<const uint8_t>(bytes, n), r.token)) return;
    r.family = 4;
    r.ip = uint32_t(pub >> 16);
    r.port = uint16_t(pub & 0xffff);
    std::array<uint8_t, pw::kBindReplyMin> reply;
    pw::WriteBindReply(reply, r);
    const sockaddr_in to = AddrOf(from);
    ::sendto(reflector_fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    return;
  }
  auto target = mapping_by_fd_.find(fd);
  if (target == mapping_by_fd_.end()) return;
  // Taken only after MappingFor, whose push_back may move the vector and leave an earlier
  // reference dangling.
  const Mapping& in = mappings_[target->second];
  if (in.sent_to.count(pub) == 0) {
    filtered_.fetch_add(1);
    return;
  }
  const sockaddr_in to = AddrOf(hosts_[in.host].priv);
  ::sendto(mappings_[out].fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void NatSim::Serve() {
  uint8_t buf[4096];
  while (!stop_.load()) {
    // Rebuilt each round because OnDatagram may add mappings; a new one is polled from the next
    // round on. `fds` and `dests` run in parallel, with the reflector in slot 0.
    std::vector<pollfd> fds{{reflector_fd_, POLLIN, 0}};
    std::vector<Key> dests{uint64_t(0x7f000001) << 16 | reflector_port_};
    for (const Mapping& m : mappings_) {
      fds.push_back({m.fd, POLLIN, 0});
      dests.push_back(m.pub);
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) OnDatagram(fds[i].fd, dests[i], buf, size_t(n), KeyOf(from));
    }
  }
}
