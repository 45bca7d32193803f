/*
 * Keeps one UDP socket through which session members reach each other directly, even across NATs.
 * SetPeers supplies the members and their addresses; Pump must then be called repeatedly, since it
 * sends the probes, pings and reflector requests and times out paths, and no thread does so.
 * Datagrams read by Pump, Pending or RecvFrom go through HandleControl, which answers control
 * messages, lets UpdatePeerFrom choose the path and returns data for an inbox or the caller.
 * Shared state sits behind mu_, a non-recursive mutex that the helpers expect to be held already.
 * Peer data flows only after Open, set_session and SetPeers.
 */
#include "qnet/punch_agent.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/peer_wire.h"
#include "qnet/websocket.h"

namespace qnet {

namespace pw = peerwire;

bool WireLogOn() {
  // The static initialiser runs once even with concurrent callers, so changing the variable later
  // in the process has no effect.
  static const bool on = [] {
    const char* v = std::getenv("QNET_WIRE_LOG");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// Nonces and bind tokens travel in clear; a generator whose state can be rebuilt from what
// it emitted would let an onlooker predict the next round, so they come from the kernel.
uint32_t RandomU32() { return RandomWord(); }

bool ParseIpv4(const std::string& text, uint32_t& out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint32_t part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + uint32_t(text[i] - '0');
      // Checking after every digit keeps `part` small enough that it cannot overflow, and rejects
      // "256" as well as "0001".
      if (++digits > 3 || part > 255) return false;
      ++i;
    }
    v = v << 8 | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Trailing text such as a port or a space makes the whole literal invalid.
  if (i != text.size()) return false;
  out = v;
  return true;
}

std::string PunchAgent::Endpoint4::ToString() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                ip & 255, unsigned(port));
  return buf;
}

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns nullopt when the system call fails, which is distinct from an empty list on a machine
// without IPv4 addresses.
std::optional<std::vector<PunchAgent::Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<PunchAgent::Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without any address, so the null test has to come before
    // the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin;
    std::memcpy(&sin, a->ifa_addr, sizeof sin);
    out.push_back({ntohl(sin.sin_addr.s_addr), (a->ifa_flags & IFF_UP) != 0});
  }
  freeifaddrs(list);
  return out;
}

sockaddr_in ToSockaddr(const PunchAgent::Endpoint4& ep) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(ep.port);
  sin.sin_addr.s_addr = htonl(ep.ip);
  return sin;
}

}  // namespace

PunchAgent::PunchAgent() : PunchAgent(Hooks{}) {}

PunchAgent::PunchAgent(Hooks hooks) : hooks_(std::move(hooks)) {
  // Each hook is defaulted separately, so a caller may replace just the clock or just the
  // interface list, and later calls need no emptiness check.
  if (!hooks_.now_ms) hooks_.now_ms = SteadyMs;
  if (!hooks_.interfaces) hooks_.interfaces = SystemInterfaces;
}

PunchAgent::~PunchAgent() { Close(); }

int64_t PunchAgent::NowLocked() const { return hooks_.now_ms(); }

std::string PunchAgent::NameOf(const Peer& p) { return p.gamertag.empty() ? "peer" : p.gamertag; }

// The callback runs while the caller holds mu_, so it must not call back into a method that locks
// the agent; that would deadlock. The same holds for both hooks.
void PunchAgent::Log(LogLevel level, const std::string& text) const {
  if (log_) log_(level, "peer: " + text);
}

bool PunchAgent::Open(uint16_t port, std::string& error) {
  std::lock_guard<std::mutex> g(mu_);
  // An agent that is already open keeps its socket and reports success, whatever port is asked
  // for.
  if (fd_ >= 0) return true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "could not create a UDP socket";
    return false;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    error = "could not bind UDP port " + std::to_string(port);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  socklen_t len = sizeof sin;
  local_port_ = port;
  // With port 0 the system picks the port, and getsockname is how the agent learns it. This has to
  // happen before GatherLocalAddresses, which stamps local_port_ on every address.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
    local_port_ = ntohs(sin.sin_port);
  fd_ = fd;
  GatherLocalAddresses();
  Log(LogLevel::kInfo, "socket open on port " + std::to_string(local_port_) + ", " +
                           std::to_string(local_addresses_.size()) + " local address(es)");
  return true;
}

// Drops the peers along with their undelivered inboxes, but keeps the local xuid, the log callback
// and the reflector address. With the attempt count and reflected_ reset, Pump asks the reflector
// again after the next Open. Calling it twice does no harm, as fd_ is then -1.
void PunchAgent::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  local_port_ = 0;
  session_id_ = 0;
  peers_.clear();
  local_addresses_.clear();
  reflected_ = false;
  bind_attempts_ = 0;
  nat_type_ = 0;
}

bool PunchAgent::is_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_ >= 0;
}
// The value is a snapshot: once the lock is released, a Close on another thread can close this
// descriptor.
int PunchAgent::socket_fd() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_;
}
uint16_t PunchAgent::local_port() const {
  std::lock_guard<std::mutex> g(mu_);
  return local_port_;
}
uint64_t PunchAgent::session_id() const {
  std::lock_guard<std::mutex> g(mu_);
  return session_id_;
}
std::array<uint8_t, 16> PunchAgent::session_key() const {
  std::lock_guard<std::mutex> g(mu_);
  return session_key_;
}
int PunchAgent::nat_type() const {
  std::lock_guard<std::mutex> g(mu_);
  return nat_type_;
}

void PunchAgent::set_session(uint64_t session_id, const uint8_t* key16) {
  std::lock_guard<std::mutex> g(mu_);
  session_id_ = session_id;
  // A null key changes the session id and leaves the earlier key in place; otherwise 16 bytes must
  // be readable.
  if (key16 != nullptr) std::memcpy(session_key_.data(), key16, 16);
}

void PunchAgent::set_local_xuid(uint64_t xuid) {
  std::lock_guard<std::mutex> g(mu_);
  local_xuid_ = xuid;
}

void PunchAgent::set_log(LogFn log) {
  std::lock_guard<std::mutex> g(mu_);
  log_ = std::move(log);
}

void PunchAgent::set_reflector(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> g(mu_);
  reflector_host_ = host;
  reflector_port_ = port;
  // Clearing the endpoint first means that a host that is empty or not a literal leaves it zero,
  // which is what keeps Pump from sending bind requests. No name lookup is attempted.
  reflector_ep_ = {};
  bind_attempts_ = 0;
  reflected_ = false;
  if (port != 0 && !host.empty()) {
    uint32_t ip = 0;
    if (ParseIpv4(host, ip))
      reflector_ep_ = {ip, port};
    else
      Log(LogLevel::kWarning,
          "reflector host '" + host + "' is not an IPv4 address; publishing local candidates only");
  }
  // Four random words fill the 16-byte token. A fresh token on every call makes HandleControl drop
  // late replies to requests sent under the earlier setting.
  for (int i = 0; i < 4; ++i) pw::PutU32(bind_token_.data() + 4 * i, RandomU32());
}

void PunchAgent::GatherLocalAddresses() {
  local_addresses_.clear();
  // If the listing fails, the address list stays empty and the agent still works with what the
  // reflector reports.
  auto list = hooks_.interfaces();
  if (!list) return;
  for (const Interface& i : *list) {
    if (!i.up || i.ip == 0) continue;
    // Loopback (127.x.x.x) and link-local addresses (169.254.x.x, whose first two bytes are
    // 0xA9FE) are left out, because a member on another network cannot reach them.
    if ((i.ip >> 24) == 127) continue;
    if ((i.ip >> 16) == 0xA9FE) continue;
    local_addresses_.push_back({i.ip, local_port_});
  }
}

std::vector<PunchCandidate> PunchAgent::LocalCandidates() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<PunchCandidate> out;
  auto dotted = [](const Endpoint4& e) {
    std::string s = e.ToString();
    return s.substr(0, s.rfind(':'));
  };
  for (const Endpoint4& e : local_addresses_) out.push_back({dotted(e), e.port, "host"});
  if (reflected_) out.push_back({dotted(public_endpoint_), public_endpoint_.port, "srflx"});
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

// Takes the full member list each time: members missing from it are erased with their queued data,
// while known ones keep their state, path and nonce. Candidates are merged into those already held
// rather than replacing them.
void PunchAgent::SetPeers(const std::vector<PunchPeer>& list) {
  std::lock_guard<std::mutex> g(mu_);
  const int64_t now = NowLocked();
  std::set<uint64_t> seen;
  for (const PunchPeer& m : list) {
    // Our own entry is recognised by local_xuid_, so set_local_xuid has to come first or the agent
    // would try to punch to itself.
    if (m.xuid == 0 || m.xuid == local_xuid_) continue;
    seen.insert(m.xuid);
    auto [it, fresh] = peers_.try_emplace(m.xuid);
    Peer& p = it->second;
    // The punching window starts here and only for a new member. last_sent_ms is still 0, so the
    // next Pump sends the first round without waiting.
    if (fresh) {
      p.xuid = m.xuid;
      p.punch_started_ms = now;
      p.state = kStatePunching;
      p.nonce = RandomU32();
    }
    p.gamertag = m.gamertag;
    for (const PunchCandidate& c : m.candidates) {
      uint32_t ip = 0;
      if (!ParseIpv4(c.ip, ip) || ip == 0 || c.port == 0) continue;
      const Endpoint4 e{ip, c.port};
      if (std::find(p.candidates.begin(), p.candidates.end(), e) == p.candidates.end())
        p.candidates.push_back(e);
    }
    if (p.candidates.size() > kMaxCandidates) p.candidates.resize(kMaxCandidates);
    // Data may already be held from an address that has only now been listed; its source can be
    // probed at once instead of at the next Pump.
    CheckHeldSourcesLocked(p, now);
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (seen.count(it->first) == 0) {
      Log(LogLevel::kInfo, "peer " + NameOf(it->second) + " left the session");
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

// The send result is ignored: a lost probe, ping or bind request is made up for by a later round
// from Pump.
void PunchAgent::SendRaw(const Endpoint4& to, const uint8_t* bytes, size_t length) {
  if (fd_ < 0 || to.zero()) return;
  const sockaddr_in sin = ToSockaddr(to);
  (void)::sendto(fd_, bytes, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sin),
                 sizeof sin);
}

void PunchAgent::SendControl(const Endpoint4& to, uint8_t type, uint32_t nonce) {
  uint8_t buf[pw::kHeaderSize];
  pw::WriteHeader(buf, {type, session_id_, local_xuid_, nonce});
  SendRaw(to, buf, sizeof buf);
}

void PunchAgent::SendReflectorBind() {
  uint8_t buf[pw::kBindRequestSize];
  pw::WriteBindRequest(std::span<uint8_t, pw::kBindRequestSize>(buf), bind_token_);
  SendRaw(reflector_ep_, buf, sizeof buf);
}

// Returns the datagram's length, 0 when nothing is waiting or the datagram is empty, and -1 when
// the socket is closed or fails. `buffer` must hold kMaxDatagram bytes, and `from` is set only for
// a positive result.
int PunchAgent::ReadOne(uint8_t* buffer, Endpoint4& from) {
  if (fd_ < 0) return -1;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  const ssize_t n = ::recvfrom(fd_, buffer, pw::kMaxDatagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sin), &len);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  if (n == 0) return 0;
  from = {ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
  return int(n);
}

// A member without a path takes a first one only from an address the service lists for it
// (any control message) or from an ack or pong that echoes our current nonce; a probe from
// any other address is challenged with our nonce (see HandleControl) and sets nothing until
// that nonce comes back, so a member behind a symmetric NAT still connects. A connected
// member's path moves only on an ack or pong carrying the current nonce. Setting or moving
// the path makes it the one trusted source and draws a new nonce, so no nonce sent before
// (to a challenged address, say) moves it again. Data never sets or moves a path and is
// delivered only from the path or from one of the member's candidates as the service lists
// them: a host with a LAN and a public address answers on both, and the path it chose
// towards us may be the other one.
void PunchAgent::UpdatePeerFrom(Peer& p, const Endpoint4& from, uint8_t type, uint32_t nonce,
                                bool& accept) {
  const int64_t now = NowLocked();
  accept = false;
  const bool on_path = !p.endpoint.zero() && p.endpoint == from;
  const bool listed =
      std::find(p.candidates.begin(), p.candidates.end(), from) != p.candidates.end();
  // Only acks and pongs carry a nonce of ours back. Probes and pings carry one the sender drew
  // itself, so equality there would prove nothing.
  const bool echoed = (type == pw::kProbeAck || type == pw::kPong) && nonce == p.nonce;
  if (p.state != kStateConnected || p.endpoint.zero()) {
    if (type == pw::kData || !(listed || echoed)) return;
    p.endpoint = from;
    p.verified.assign(1, from);
    p.nonce = RandomU32();
    Log(LogLevel::kInfo, "path to " + NameOf(p) + " is " + from.ToString());
    p.last_heard_ms = now;
    p.state = kStateConnected;
    // The time is counted from the last nonce round: a round sent at 1000 ms whose ack arrives at
    // 1045 ms gives 45. A zero nonce_sent_ms means that no round has gone out yet, and rtt_ms is
    // left alone.
    if (p.nonce_sent_ms != 0) p.rtt_ms = uint32_t(std::max<int64_t>(0, now - p.nonce_sent_ms));
    Log(LogLevel::kInfo, "connected to " + NameOf(p) + " (" + std::to_string(p.rtt_ms) + " ms)");
    accept = true;
    return;
  }
  // Anything on the path, data included, keeps it alive. The nonce is not redrawn here, because
  // HandleControl still compares a pong with it to measure the round trip.
  if (on_path) {
    p.last_heard_ms = now;
    accept = true;
    return;
  }
  const bool proven = std::find(p.verified.begin(), p.verified.end(), from) != p.verified.end();
  // The member has answered from a new address, so the path moves there and data held from that
  // address becomes readable. As the nonce has just changed, the pong branch in HandleControl no
  // longer matches and rtt_ms keeps its earlier value.
  if (echoed) {
    p.verified.assign(1, from);
    p.nonce = RandomU32();
    p.endpoint = from;
    Log(LogLevel::kInfo, "path to " + NameOf(p) + " is " + from.ToString());
    p.last_heard_ms = now;
    accept = true;
    ReleaseHeldLocked(p, from);
    return;
  }
  // A listed address of the member that speaks off the path and has not proven itself (its
  // second interface, or the member restarted on a new port) gets a probe with our nonce:
  // its ack proves it and moves the path there, so both ends end up on one address pair.
  // The nonce only goes to addresses the service lists for the member.
  if (listed && !proven && now - p.check_sent_ms >= kProbeEveryMs) {
    // The current nonce is reused rather than redrawn, so a ping already under way can still be
    // matched by its pong.
    SendControl(from, pw::kProbe, p.nonce);
    p.check_sent_ms = now;
  }
  if (type == pw::kData) {
    // The member's own published candidates count as proven: the service vouches for them.
    accept = proven || listed;
    if (proven) p.last_heard_ms = now;
  }
}

// Held data waits for its source to prove itself: a listed source gets a probe with our
// nonce (at most one round per 200 ms), and its ack moves the path there before the data is
// delivered, so answers to it go back to where it came from.
void PunchAgent::CheckHeldSourcesLocked(Peer& p, int64_t now) {
  // check_sent_ms is shared with the probes in UpdatePeerFrom and the challenge in HandleControl,
  // so the three together stay within one round per 200 ms for a member.
  if (p.held.empty() || p.state != kStateConnected || now - p.check_sent_ms < kProbeEveryMs) return;
  std::vector<Endpoint4> probed;
  for (const Peer::Held& h : p.held) {
    // Each source gets one probe however much it has queued: 40 datagrams held from two listed
    // addresses cause two probes.
    if (std::find(probed.begin(), probed.end(), h.from) != probed.end()) continue;
    if (std::find(p.candidates.begin(), p.candidates.end(), h.from) == p.candidates.end()) continue;
    probed.push_back(h.from);
    SendControl(h.from, pw::kProbe, p.nonce);
  }
  // The timer moves only if something was sent. Otherwise a source that is not listed yet would
  // delay its own first probe once the list catches up.
  if (!probed.empty()) p.check_sent_ms = now;
}

void PunchAgent::ReleaseHeldLocked(Peer& p, const Endpoint4& from) {
  for (auto it = p.held.begin(); it != p.held.end();) {
    if (!from.zero() && !(it->from == from)) {
      ++it;
      continue;
    }
    // At the cap of 256 the oldest entry makes room, so a reader that falls behind loses old data
    // rather than new.
    if (p.inbox.size() >= kInboxCap) p.inbox.pop_front();
    p.inbox.emplace_back(p.xuid, std::move(it->payload));
    it = p.held.erase(it);
  }
}

int PunchAgent::HeldDatagrams() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& kv : peers_) n += kv.second.held.size();
  return int(n);
}

std::optional<PunchAgent::DataResult> PunchAgent::HandleControl(const uint8_t* bytes, size_t length,
                                                                const Endpoint4& from) {
  const std::span<const uint8_t> in(bytes, length);
  // This length check also covers the four magic bytes compared next and the header that is
  // skipped when payloads are copied.
  if (length < pw::kHeaderSize) return std::nullopt;
  if (std::memcmp(bytes, pw::kBindMagic, 4) == 0) {
    pw::BindReply r;
    if (!pw::ReadBindReply(in, r)) return std::nullopt;
    // The token ties the reply to our own request; a reply with another token or address family
    // changes nothing.
    if (r.token != bind_token_ || r.family != 4) return std::nullopt;
    public_endpoint_ = {r.ip, r.port};
    reflected_ = true;
    bool local = false;
    for (const Endpoint4& e : local_addresses_) local = local || e.ip == r.ip;
    // 1 means the reflector saw an address one of our interfaces owns, 2 that the address was
    // translated but the port kept, 3 that the port changed too. With local port 5000, being seen
    // at port 5000 on a foreign address gives 2, and at port 61000 gives 3.
    nat_type_ = local ? 1 : (r.port == local_port_ ? 2 : 3);
    Log(LogLevel::kInfo, "the world sees us at " + public_endpoint_.ToString());
    return std::nullopt;
  }
  pw::Header h;
  if (!pw::ReadHeader(in, h)) return std::nullopt;
  // Session 0 stands for no session, so peer datagrams are dropped until set_session has been
  // called. Bind replies were handled above because they carry no session.
  if (session_id_ == 0 || h.session != session_id_) return std::nullopt;
  if (h.sender == 0 || h.sender == local_xuid_) return std::nullopt;
  auto it = peers_.find(h.sender);
  if (it == peers_.end()) return std::nullopt;
  if (h.type < pw::kProbe || h.type > pw::kData) {
    if (WireLogOn()) std::fprintf(stderr, "[wire] control type=%u wire=%zu\n", h.type, length);
    return std::nullopt;
  }
  Peer& p = it->second;
  bool accept = false;
  // The path is decided before the reply, since the cases below depend on `accept` and on the
  // state and nonce this call may have changed.
  UpdatePeerFrom(p, from, h.type, h.nonce, accept);
  switch (h.type) {
    case pw::kProbe:
      // The ack returns the sender's nonce to the address the probe came from, even when the probe
      // was not accepted, so that the other end can confirm its own side of the path.
      SendControl(from, pw::kProbeAck, h.nonce);
      // A member without a path probing from an address the service does not list for it
      // (a symmetric NAT's mapping, or someone else): our nonce goes back to that address,
      // and only its echo sets the path. At most one challenge per 200 ms.
      if (!accept && p.state != kStateConnected && NowLocked() - p.check_sent_ms >= kProbeEveryMs) {
        SendControl(from, pw::kProbe, p.nonce);
        p.check_sent_ms = NowLocked();
      }
      break;
    case pw::kPing:
      SendControl(from, pw::kPong, h.nonce);
      break;
    case pw::kPong:
      // Only the pong for the latest ping counts; an older one would be measured against the wrong
      // send time.
      if (accept && h.nonce == p.nonce && p.nonce_sent_ms != 0)
        p.rtt_ms = uint32_t(std::max<int64_t>(0, NowLocked() - p.nonce_sent_ms));
      break;
    case pw::kData: {
      if (!accept) {
        // A connected member's unlisted, unproven source: kept, not delivered, until the
        // service lists it or it echoes our nonce.
        if (p.state == kStateConnected && !p.endpoint.zero()) {
          if (p.held.size() >= kInboxCap) p.held.pop_front();
          p.held.push_back(
              {from, NowLocked(), std::vector<uint8_t>(bytes + pw::kHeaderSize, bytes + length)});
        }
        return std::nullopt;
      }
      DataResult d;
      d.xuid = h.sender;
      d.payload.assign(bytes + pw::kHeaderSize, bytes + length);
      if (WireLogOn())
        std::fprintf(stderr, "[wire] kData wire=%zu payload=%zu from %016llx\n", length,
                     d.payload.size(), static_cast<unsigned long long>(h.sender));
      return d;
    }
    default:
      break;
  }
  return std::nullopt;
}

// Silently drops the data if the sender is no longer a member, and the oldest queued datagram if
// the inbox is full.
void PunchAgent::DeliverLocked(DataResult d) {
  auto it = peers_.find(d.xuid);
  if (it == peers_.end()) return;
  auto& box = it->second.inbox;
  if (box.size() >= kInboxCap) box.pop_front();
  box.emplace_back(d.xuid, std::move(d.payload));
}

void PunchAgent::DrainLocked() {
  uint8_t buf[pw::kMaxDatagram];
  // The limit bounds how long one call can hold the lock while datagrams keep arriving; the rest
  // stays in the socket for the next call.
  for (int i = 0; i < kDrainMax; ++i) {
    Endpoint4 from;
    const int n = ReadOne(buf, from);
    if (n < 1) break;
    auto d = HandleControl(buf, size_t(n), from);
    if (d) DeliverLocked(std::move(*d));
  }
}

// Returns 1000 when idle, 500 after a bind request and 200 while punching. The smaller values are
// assigned later, so the most urgent work decides the result.
int PunchAgent::Pump() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return 1000;
  // Reading comes before the timers, so an ack or pong already waiting in the socket counts before
  // a path is declared lost. `now` is taken afterwards for the same reason: it is then not behind
  // the times just recorded.
  DrainLocked();
  int result = 1000;
  const int64_t now = NowLocked();
  // Requests stop at the first valid reply or after six attempts, at least 500 ms apart;
  // set_reflector or Close starts the count again.
  if (!reflected_ && !reflector_ep_.zero() && bind_attempts_ < kBindMaxAttempts &&
      now - last_bind_ms_ >= kBindEveryMs) {
    SendReflectorBind();
    last_bind_ms_ = now;
    ++bind_attempts_;
    result = 500;
  }
  for (auto& [xuid, p] : peers_) {
    while (!p.held.empty() && now - p.held.front().at_ms > kHoldForMs) p.held.pop_front();
    CheckHeldSourcesLocked(p, now);
    if (p.state == kStateUnknown || p.state == kStatePunching) {
      if (now - p.punch_started_ms <= kPunchForMs) {
        result = 200;
        if (now - p.last_sent_ms >= kProbeEveryMs) {
          // One nonce serves all candidates in a round, so an echo from whichever address gets
          // through can set the path.
          p.nonce = RandomU32();
          p.nonce_sent_ms = now;
          for (const Endpoint4& c : p.candidates) SendControl(c, pw::kProbe, p.nonce);
          p.last_sent_ms = now;
        }
      } else {
        // Pump sends no more probes to a failed member, but UpdatePeerFrom treats it like one
        // still punching, so a later message from a listed address can still connect it.
        p.state = kStateFailed;
        Log(LogLevel::kWarning, "could not open a path to " + NameOf(p) + " after " + "20" +
                                    "s; both ends are probably behind a strict NAT");
      }
    } else if (p.state == kStateConnected) {
      if (now - p.last_heard_ms <= kPathLostMs) {
        // Sending data also moves last_sent_ms, so pings fill only quiet periods. On an idle path
        // they go out at about 8, 16 and 24 seconds, which leaves three chances for an answer
        // before the 30-second limit.
        if (now - p.last_sent_ms >= kPingAfterMs) {
          p.nonce = RandomU32();
          p.nonce_sent_ms = now;
          SendControl(p.endpoint, pw::kPing, p.nonce);
          p.last_sent_ms = now;
        }
      } else {
        p.state = kStatePunching;
        p.punch_started_ms = now;
        // Without a path, nothing proven or held on it may carry over to the next one. The
        // candidates stay, so punching resumes with them, and data already in the inbox can still
        // be read.
        p.endpoint = {};
        p.verified.clear();
        p.held.clear();
        Log(LogLevel::kWarning, "lost the path to " + NameOf(p) + "; punching again");
        result = 200;
      }
    }
  }
  return result;
}

int PunchAgent::PeerState(uint64_t xuid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = peers_.find(xuid);
  // An unknown xuid gives 0, the same value as kStateUnknown.
  return it == peers_.end() ? 0 : it->second.state;
}

// Fills `out` only for a connected member; otherwise it returns false and leaves `out` untouched.
bool PunchAgent::Endpoint(uint64_t xuid, PeerEndpointInfo& out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = peers_.find(xuid);
  if (it == peers_.end() || it->second.state != kStateConnected) return false;
  const std::string s = it->second.endpoint.ToString();
  out.ip = s.substr(0, s.rfind(':'));
  out.port = it->second.endpoint.port;
  out.rtt_ms = it->second.rtt_ms;
  return true;
}

std::vector<uint64_t> PunchAgent::Peers() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint64_t> out;
  for (const auto& kv : peers_) out.push_back(kv.first);
  return out;
}

int PunchAgent::SendTo(uint64_t xuid, const uint8_t* bytes, size_t length) {
  // The largest payload and the header fill the buffer exactly: 2020 + 28 = 2048 bytes.
  if (length > pw::kMaxPayload) return -1;
  std::lock_guard<std::mutex> g(mu_);
  auto it = peers_.find(xuid);
  if (it == peers_.end() || it->second.state != kStateConnected || fd_ < 0 ||
      it->second.endpoint.zero())
    return -1;
  Peer& p = it->second;
  uint8_t buf[pw::kMaxDatagram];
  // Data carries nonce 0 because UpdatePeerFrom never treats data as an echo.
  pw::WriteHeader(buf, {pw::kData, session_id_, local_xuid_, 0});
  if (length != 0) std::memcpy(buf + pw::kHeaderSize, bytes, length);
  const sockaddr_in sin = ToSockaddr(p.endpoint);
  const ssize_t n = ::sendto(fd_, buf, length + pw::kHeaderSize, MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  if (n < ssize_t(length + pw::kHeaderSize)) return -1;
  // Only a complete send counts as traffic, which postpones the next ping.
  p.last_sent_ms = NowLocked();
  return int(length);
}

// Returns the number of bytes copied, 0 when no data is ready and -1 while closed. A payload
// larger than `capacity` is cut and the rest is lost. A datagram without payload also returns 0
// but does set `xuid`.
int PunchAgent::RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return -1;
  auto take = [&](uint64_t sender, const std::vector<uint8_t>& payload) {
    const size_t n = std::min(payload.size(), capacity);
    if (n != 0) std::memcpy(buffer, payload.data(), n);
    xuid = sender;
    return int(n);
  };
  // Inboxes come before the socket, since what they hold was read earlier. They are visited in
  // ascending xuid order.
  for (auto& kv : peers_) {
    auto& box = kv.second.inbox;
    if (box.empty()) continue;
    auto entry = std::move(box.front());
    box.pop_front();
    return take(entry.first, entry.second);
  }
  uint8_t buf[pw::kMaxDatagram];
  for (int i = 0; i < kRecvReadMax; ++i) {
    Endpoint4 from;
    const int n = ReadOne(buf, from);
    if (n < 1) break;
    auto d = HandleControl(buf, size_t(n), from);
    // The first data datagram goes straight to the caller without passing through an inbox.
    // Control messages met on the way are handled, and any held data they release waits in its
    // inbox for the next call.
    if (d) return take(d->xuid, d->payload);
  }
  return 0;
}

int PunchAgent::Pending() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return -1;
  // Draining first makes the count include datagrams that were still in the socket. The result
  // counts datagrams, not bytes, and leaves out held ones.
  DrainLocked();
  size_t n = 0;
  for (const auto& kv : peers_) n += kv.second.inbox.size();
  return int(n);
}

}  // namespace qnet
