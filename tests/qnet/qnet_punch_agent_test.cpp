// The peer agent on loopback with an injected clock and interface list: two agents finding
// each other, every timer driven by the clock alone, datagrams a raw socket forges, and the
// reflector's answers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/peer_wire.h"
#include "qnet/punch_agent.h"
#include "tests/support/qnet_fake_service.h"
#include "tests/support/qnet_reflector.h"

namespace {
namespace pw = qnet::peerwire;
using qnet::PunchAgent;
using qnet::PunchPeer;

constexpr uint64_t kSession = 0x1122334455667788ull;
constexpr uint64_t kXuidA = 0x9000000000000a0aull;
constexpr uint64_t kXuidB = 0x9000000000000b0bull;
constexpr uint64_t kXuidD = 0x9000000000000d0dull;
constexpr uint32_t kLocalIp = 0x0a010203;  // 10.1.2.3, the injected interface

// A plain UDP socket on 127.0.0.<last>, the forger and observer of the tests.
class RawUdp {
 public:
  explicit RawUdp(int last = 1) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(last));
    ip_ = 0x7f000000u | uint32_t(last);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~RawUdp() { ::close(fd_); }
  uint16_t port() const { return port_; }
  uint32_t ip() const { return ip_; }
  PunchAgent::Endpoint4 ep() const { return {ip_, port_}; }
  void Send(uint16_t to_port, const std::vector<uint8_t>& bytes) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(to_port);
    sin.sin_addr.s_addr = htonl(0x7f000001u);
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin),
        ssize_t(bytes.size()));
  }
  // Waits for one datagram; loopback delivers at once, the bound only keeps a broken run
  // from hanging.
  std::optional<std::vector<uint8_t>> Recv(int wait_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
    std::vector<uint8_t> buf(4096);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
  // Datagrams already waiting, without blocking.
  int DrainCount() {
    int n = 0;
    while (Recv(0)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t ip_ = 0;
};

std::vector<uint8_t> Datagram(uint8_t type, uint64_t session, uint64_t sender, uint32_t nonce,
                              const std::string& payload = "") {
  std::vector<uint8_t> d(pw::kHeaderSize + payload.size());
  pw::WriteHeader(d, {type, session, sender, nonce});
  std::copy(payload.begin(), payload.end(), d.begin() + pw::kHeaderSize);
  return d;
}

pw::Header HeaderOf(const std::vector<uint8_t>& d) {
  pw::Header h;
  EXPECT_TRUE(pw::ReadHeader(d, h));
  return h;
}

PunchPeer Member(uint64_t xuid, const std::string& tag, std::vector<uint16_t> ports,
                 std::string ip = "127.0.0.1") {
  PunchPeer p;
  p.xuid = xuid;
  p.gamertag = tag;
  for (uint16_t port : ports) p.candidates.push_back({ip, port, "host"});
  return p;
}

// Runs `step` until `done` holds; a bound of real time only so a fault cannot hang.
template <class Step, class Done>
bool Until(Step step, Done done) {
  for (int i = 0; i < 5000; ++i) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Agent {
  int64_t now = 1000;
  std::vector<PunchAgent::Interface> ifs{{kLocalIp, true}};
  std::vector<std::string> log;
  PunchAgent a{PunchAgent::Hooks{[this] { return now; }, [this] { return std::optional(ifs); }}};

  explicit Agent(uint64_t xuid = kXuidA, uint64_t session = kSession) {
    a.set_log([this](qnet::LogLevel, const std::string& t) { log.push_back(t); });
    std::string err;
    EXPECT_TRUE(a.Open(0, err)) << err;
    a.set_local_xuid(xuid);
    a.set_session(session, nullptr);
  }
  uint16_t port() { return a.local_port(); }
  bool Logged(const std::string& needle) const {
    for (const auto& l : log)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // A socket of its own that speaks as member D, whose address the service does not list.
  RawUdp sentinel{42};
  // Probes as member D from the sentinel socket after what `raw` sent, answers the agent's
  // challenge and waits until D connects: every datagram `raw` sent before has then been read
  // (loopback queues them in order on the agent's one socket).
  void Sentinel(RawUdp& /*raw*/) {
    sentinel.Send(port(), Datagram(pw::kProbe, kSession, kXuidD, 4242));
    ASSERT_TRUE(Until(
        [&] {
          a.Pending();
          while (auto d = sentinel.Recv(0))
            if (HeaderOf(*d).type == pw::kProbe)
              sentinel.Send(port(), Datagram(pw::kProbeAck, kSession, kXuidD, HeaderOf(*d).nonce));
        },
        [&] { return a.PeerState(kXuidD) == PunchAgent::kStateConnected; }));
  }
};

// Probes as `xuid` from `raw`, an address the service does not list for it, and answers
// the agent's challenge: the member connects there.
void ConnectUnlisted(Agent& t, RawUdp& raw, uint64_t xuid) {
  raw.Send(t.port(), Datagram(pw::kProbe, kSession, xuid, 1));
  ASSERT_TRUE(Until(
      [&] {
        t.a.Pending();
        while (auto d = raw.Recv(0))
          if (HeaderOf(*d).type == pw::kProbe)
            raw.Send(t.port(), Datagram(pw::kProbeAck, kSession, xuid, HeaderOf(*d).nonce));
      },
      [&] { return t.a.PeerState(xuid) == PunchAgent::kStateConnected; }));
}

TEST(PunchAgent, TwoAgentsConnectPassDataBothWaysAndReportRtt) {
  int64_t now = 5000;
  auto hooks = [&] {
    return PunchAgent::Hooks{[&] { return now; },
                             [] { return std::optional(std::vector<PunchAgent::Interface>{}); }};
  };
  PunchAgent a(hooks()), b(hooks());
  std::string err;
  ASSERT_TRUE(a.Open(0, err));
  ASSERT_TRUE(b.Open(0, err));
  a.set_local_xuid(kXuidA);
  b.set_local_xuid(kXuidB);
  a.set_session(kSession, nullptr);
  b.set_session(kSession, nullptr);
  a.SetPeers({Member(kXuidA, "A", {a.local_port()}), Member(kXuidB, "B", {b.local_port()})});
  b.SetPeers({Member(kXuidA, "A", {a.local_port()}), Member(kXuidB, "B", {b.local_port()})});
  EXPECT_EQ(a.Peers(), std::vector<uint64_t>{kXuidB});
  a.Pump();
  now += 7;
  ASSERT_TRUE(Until(
      [&] {
        a.Pump();
        b.Pump();
      },
      [&] { return a.PeerState(kXuidB) == 2 && b.PeerState(kXuidA) == 2; }));
  qnet::PeerEndpointInfo info;
  ASSERT_TRUE(a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.port, b.local_port());
  EXPECT_EQ(info.rtt_ms, 7u);  // probe at 5000, ack read at 5007

  const std::string ab = "from a", ba = "from b";
  EXPECT_EQ(a.SendTo(kXuidB, reinterpret_cast<const uint8_t*>(ab.data()), ab.size()), 6);
  EXPECT_EQ(b.SendTo(kXuidA, reinterpret_cast<const uint8_t*>(ba.data()), ba.size()), 6);
  uint8_t buf[64];
  uint64_t from = 0;
  int n = 0;
  ASSERT_TRUE(Until([&] { n = b.RecvFrom(from, buf, sizeof buf); }, [&] { return n != 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), ab);
  EXPECT_EQ(from, kXuidA);
  ASSERT_TRUE(Until([&] { n = a.RecvFrom(from, buf, sizeof buf); }, [&] { return n != 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), ba);
  EXPECT_EQ(from, kXuidB);
}

TEST(PunchAgent, ProbesEvery200MsThenFailsAfter20sWithTheStrictNatLine) {
  Agent t;
  RawUdp peer;
  t.a.SetPeers({Member(kXuidB, "bee", {peer.port()})});
  EXPECT_EQ(t.a.Pump(), 200);
  auto first = peer.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), pw::kHeaderSize);
  EXPECT_EQ(HeaderOf(*first).type, pw::kProbe);
  EXPECT_EQ(HeaderOf(*first).sender, kXuidA);
  t.now += 199;
  t.a.Pump();
  t.now += 1;
  t.a.Pump();
  auto second = peer.Recv();
  ASSERT_TRUE(second);
  EXPECT_NE(HeaderOf(*second).nonce, HeaderOf(*first).nonce);
  // The 199 ms pump sent nothing: only the 200 ms round arrived.
  EXPECT_EQ(peer.DrainCount(), 0);

  t.now = 1000 + 20000;
  t.a.Pump();
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStatePunching);
  t.now += 1;
  EXPECT_EQ(t.a.Pump(), 1000);
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStateFailed);
  EXPECT_TRUE(
      t.Logged("could not open a path to bee after 20s; both ends are probably behind "
               "a strict NAT"));
  // Failed stays failed when new candidates come, and probes stop.
  peer.DrainCount();
  t.a.SetPeers({Member(kXuidB, "bee", {peer.port(), 9})});
  t.now += 1000;
  t.a.Pump();
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStateFailed);
  // Heard from, it connects.
  peer.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 77));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  auto ack = peer.Recv();
  ASSERT_TRUE(ack);  // no probes were sent while failed, so this is the answer
  EXPECT_EQ(HeaderOf(*ack).type, pw::kProbeAck);
  EXPECT_EQ(HeaderOf(*ack).nonce, 77u);
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStateConnected);
}

TEST(PunchAgent, ConnectedPingsAfter8sAndLosesThePathAfter30s) {
  Agent t;
  RawUdp peer;
  t.a.SetPeers({Member(kXuidB, "bee", {peer.port()})});
  peer.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 5));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  peer.DrainCount();
  const int64_t heard = t.now;
  t.now = heard + 7999;
  t.a.Pump();
  t.now = heard + 8000;
  t.a.Pump();
  auto ping = peer.Recv();
  ASSERT_TRUE(ping);
  EXPECT_EQ(HeaderOf(*ping).type, pw::kPing);
  EXPECT_EQ(peer.DrainCount(), 0);
  t.now = heard + 30000;
  t.a.Pump();
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStateConnected);
  t.now = heard + 30001;
  EXPECT_EQ(t.a.Pump(), 200);
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStatePunching);
  qnet::PeerEndpointInfo info;
  EXPECT_FALSE(t.a.Endpoint(kXuidB, info));
  EXPECT_TRUE(t.Logged("lost the path to bee; punching again"));
}

TEST(PunchAgent, BindRequestsGo500MsApartAndStopAfterSix) {
  Agent t;
  RawUdp reflector;
  t.a.set_reflector("127.0.0.1", reflector.port());
  int sent = 0;
  for (int step = 0; step < 40; ++step) {
    const int wait = t.a.Pump();
    if (wait == 500) ++sent;
    t.now += 250;
  }
  EXPECT_EQ(sent, 6);
  std::vector<std::vector<uint8_t>> got;
  while (auto d = reflector.Recv(got.size() < 6 ? 5000 : 0)) got.push_back(*d);
  ASSERT_EQ(got.size(), 6u);
  std::array<uint8_t, 16> token;
  ASSERT_TRUE(pw::ReadBindRequest(got[0], token));
  EXPECT_EQ(got[0].size(), pw::kBindRequestSize);
}

TEST(PunchAgent, RefusesForeignDatagrams) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto probe = [](uint64_t session, uint64_t sender) {
    return Datagram(pw::kProbe, session, sender, 111);
  };
  std::vector<uint8_t> bad_magic = probe(kSession, kXuidB);
  bad_magic[3] = 'X';
  std::vector<uint8_t> bad_version = probe(kSession, kXuidB);
  bad_version[4] = 2;
  std::vector<uint8_t> shorter = probe(kSession, kXuidB);
  shorter.pop_back();
  std::vector<uint8_t> bad_type = probe(kSession, kXuidB);
  bad_type[5] = 9;
  const Row rows[] = {
      {"bad magic", bad_magic},
      {"bad version", bad_version},
      {"27 bytes", shorter},
      {"type 9", bad_type},
      {"wrong session", probe(kSession + 1, kXuidB)},
      {"xuid 0", probe(kSession, 0)},
      {"own xuid", probe(kSession, kXuidA)},
      {"unknown sender", probe(kSession, 0x77)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent t;
    RawUdp raw;
    t.a.SetPeers({Member(kXuidB, "bee", {}), Member(kXuidD, "dee", {})});
    raw.Send(t.port(), row.bytes);
    t.Sentinel(raw);
    EXPECT_EQ(raw.DrainCount(), 0) << "the refused datagram was answered";
    EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStatePunching);
    EXPECT_EQ(t.a.PeerState(0x77), 0);
    EXPECT_EQ(t.a.Peers().size(), 2u);
  }
}

TEST(PunchAgent, SpoofedDataNeitherDeliveredNorMovesThePath) {
  Agent t;
  RawUdp path(1), other(2);
  t.a.SetPeers({Member(kXuidB, "bee", {path.port()}), Member(kXuidD, "dee", {})});
  // Data before any path is dropped, and sets none.
  other.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "early"));
  t.Sentinel(other);
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStatePunching);
  EXPECT_EQ(t.a.Pending(), 0);

  path.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 1));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  other.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "forged"));
  path.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "real"));
  uint8_t buf[64];
  uint64_t from = 0;
  int n = 0;
  ASSERT_TRUE(Until([&] { n = t.a.RecvFrom(from, buf, sizeof buf); }, [&] { return n != 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), "real");
  t.Sentinel(other);
  EXPECT_EQ(t.a.RecvFrom(from, buf, sizeof buf), 0);
  qnet::PeerEndpointInfo info;
  ASSERT_TRUE(t.a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.port, path.port());
  EXPECT_EQ(info.ip, "127.0.0.1");

  // The member's other listed address (a second interface) is its own: delivered, and the
  // path stays.
  RawUdp second(5);
  t.a.SetPeers({Member(kXuidB, "bee", {path.port()}),
                Member(kXuidB, "bee", {second.port()}, "127.0.0.5"), Member(kXuidD, "dee", {})});
  second.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "second"));
  ASSERT_TRUE(Until([&] { n = t.a.RecvFrom(from, buf, sizeof buf); }, [&] { return n != 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), "second");
  ASSERT_TRUE(t.a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.port, path.port());
  EXPECT_EQ(info.ip, "127.0.0.1");
}

// Someone who knows the session id and the host's xuid, but sees none of the members'
// traffic, probes and sends data as the host from its own address before the host's listed
// address has spoken. It is challenged, sets nothing, and none of its data is delivered,
// before or after the real host proves itself; the nonce it was sent moves nothing later.
TEST(PunchAgent, AForgerProbingFirstTakesNoPathAndDeliversNothing) {
  Agent t;
  RawUdp host(1), forger(9);
  t.a.SetPeers({Member(kXuidB, "host", {host.port()}), Member(kXuidD, "dee", {})});
  forger.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 77));
  forger.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "forged-1"));
  forger.Send(t.port(), Datagram(pw::kPing, kSession, kXuidB, 78));
  forger.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "forged-2"));
  t.Sentinel(forger);
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStatePunching) << "the forger took the path";
  EXPECT_EQ(t.a.Pending(), 0);
  EXPECT_FALSE(t.Logged("path to host is 127.0.0.9"));
  // What the forger got back: answers to its own nonces and one challenge of ours.
  std::optional<uint32_t> challenge;
  while (auto d = forger.Recv(0))
    if (HeaderOf(*d).type == pw::kProbe) challenge = HeaderOf(*d).nonce;
  ASSERT_TRUE(challenge) << "the unlisted prober was not challenged";

  // The host proves itself from its listed address.
  host.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 5));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  qnet::PeerEndpointInfo info;
  ASSERT_TRUE(t.a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.port, host.port());

  // Afterwards: the old challenge echoed, more data, more probes. Nothing moves or arrives.
  forger.Send(t.port(), Datagram(pw::kProbeAck, kSession, kXuidB, *challenge));
  forger.Send(t.port(), Datagram(pw::kPong, kSession, kXuidB, *challenge));
  forger.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "forged-3"));
  forger.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 79));
  host.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "real"));
  t.Sentinel(forger);
  ASSERT_TRUE(t.a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.port, host.port()) << "the path moved to the forger";
  uint8_t buf[64];
  uint64_t from = 0;
  std::vector<std::string> got;
  for (int n; (n = t.a.RecvFrom(from, buf, sizeof buf)) > 0;)
    got.emplace_back(reinterpret_cast<char*>(buf), size_t(n));
  EXPECT_EQ(got, std::vector<std::string>{"real"});
  t.now += PunchAgent::kHoldForMs + 1;
  t.a.Pump();
  EXPECT_EQ(t.a.RecvFrom(from, buf, sizeof buf), 0);
  EXPECT_EQ(t.a.HeldDatagrams(), 0);
  // Once connected, the forger is never sent a nonce of ours again.
  while (auto d = forger.Recv(0)) EXPECT_NE(HeaderOf(*d).type, pw::kProbe);
}

// A member on two addresses answers from both, and its data may come from one the service
// has not listed to us yet (published before the reflector answered it). That data is held,
// not dropped: once the address is listed it is probed with our nonce, and its ack moves
// the path there and delivers the held data in order. A forger's data from an unlisted
// address never arrives, and the forger is never sent our nonce.
TEST(PunchAgent, SpoofRowDataFromAnAddressListedLateIsHeldThenDelivered) {
  Agent t;
  RawUdp path(1), second(6), forger(9);
  const PunchPeer first = Member(kXuidB, "bee", {path.port()});
  t.a.SetPeers({first, Member(kXuidD, "dee", {})});
  path.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 1));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  second.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "one"));
  forger.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "forged"));
  second.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "two"));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.HeldDatagrams() == 3; }));
  EXPECT_EQ(t.a.Pending(), 0);
  EXPECT_EQ(second.DrainCount(), 0) << "an unlisted address was sent our nonce";

  PunchPeer both = first;
  both.candidates.push_back({"127.0.0.6", second.port(), "srflx"});
  t.a.SetPeers({both, Member(kXuidD, "dee", {})});
  auto probe = second.Recv();
  ASSERT_TRUE(probe);
  EXPECT_EQ(HeaderOf(*probe).type, pw::kProbe);
  EXPECT_EQ(t.a.Pending(), 0) << "delivered before the address proved itself";
  second.Send(t.port(), Datagram(pw::kProbeAck, kSession, kXuidB, HeaderOf(*probe).nonce));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.HeldDatagrams() == 1; }));
  qnet::PeerEndpointInfo info;
  ASSERT_TRUE(t.a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.ip, "127.0.0.6");
  uint8_t buf[64];
  uint64_t from = 0;
  for (const char* want : {"one", "two"}) {
    const int n = t.a.RecvFrom(from, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(std::max(n, 0))), want);
    EXPECT_EQ(from, kXuidB);
  }
  // Proven now: its data goes straight through.
  second.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, "three"));
  int n = 0;
  ASSERT_TRUE(Until([&] { n = t.a.RecvFrom(from, buf, sizeof buf); }, [&] { return n != 0; }));
  EXPECT_EQ(n, 5);

  t.now += PunchAgent::kHoldForMs + 1;
  t.a.Pump();
  EXPECT_EQ(t.a.HeldDatagrams(), 0) << "the forger's datagram outlived its hold";
  EXPECT_EQ(t.a.RecvFrom(from, buf, sizeof buf), 0);
  EXPECT_EQ(forger.DrainCount(), 0) << "an unlisted address was sent our nonce";
}

// A member that restarts comes back on a new port while we still hold its old path. Once the
// service lists the new address, its punch is answered with a probe of our own, and the ack
// moves the path: our data reaches the new instance without waiting for the old path to die.
TEST(PunchAgent, ARestartedMemberIsAcceptedAgainAfterItsNewPunch) {
  Agent t;
  auto old_instance = std::make_unique<RawUdp>(1);
  RawUdp fresh(1);
  t.a.SetPeers({Member(kXuidB, "bee", {old_instance->port()})});
  old_instance->Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 1));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  old_instance.reset();

  t.a.SetPeers({Member(kXuidB, "bee", {fresh.port()})});
  fresh.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 2));
  bool acked = false;
  std::optional<uint32_t> nonce;
  ASSERT_TRUE(Until([&] { t.a.Pending(); },
                    [&] {
                      while (auto d = fresh.Recv(0)) {
                        if (HeaderOf(*d).type == pw::kProbeAck) acked = HeaderOf(*d).nonce == 2;
                        if (HeaderOf(*d).type == pw::kProbe) nonce = HeaderOf(*d).nonce;
                      }
                      return acked && nonce;
                    }));
  fresh.Send(t.port(), Datagram(pw::kProbeAck, kSession, kXuidB, *nonce));
  qnet::PeerEndpointInfo info;
  ASSERT_TRUE(Until([&] { t.a.Pending(); },
                    [&] { return t.a.Endpoint(kXuidB, info) && info.port == fresh.port(); }));
  const std::string hello = "hello";
  ASSERT_EQ(t.a.SendTo(kXuidB, reinterpret_cast<const uint8_t*>(hello.data()), hello.size()), 5);
  auto d = fresh.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(HeaderOf(*d).type, pw::kData);
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStateConnected);
}

TEST(PunchAgent, SpoofedPongMovesThePathOnlyWithTheCurrentNonce) {
  Agent t;
  RawUdp path(1), mover(3), stale(4);
  t.a.SetPeers({Member(kXuidB, "bee", {path.port()}), Member(kXuidD, "dee", {})});
  t.a.Pump();
  auto probe = path.Recv();
  ASSERT_TRUE(probe);
  const uint32_t old_nonce = HeaderOf(*probe).nonce;
  path.Send(t.port(), Datagram(pw::kProbeAck, kSession, kXuidB, old_nonce));
  ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
  t.now += 8000;
  t.a.Pump();
  std::optional<std::vector<uint8_t>> ping;
  while ((ping = path.Recv()) && HeaderOf(*ping).type != pw::kPing) {
  }
  ASSERT_TRUE(ping);
  const uint32_t nonce = HeaderOf(*ping).nonce;
  ASSERT_NE(nonce, old_nonce);

  stale.Send(t.port(), Datagram(pw::kPong, kSession, kXuidB, old_nonce));
  t.Sentinel(stale);
  qnet::PeerEndpointInfo info;
  ASSERT_TRUE(t.a.Endpoint(kXuidB, info));
  EXPECT_EQ(info.ip, "127.0.0.1") << "a pong with an old nonce moved the path";

  mover.Send(t.port(), Datagram(pw::kPong, kSession, kXuidB, nonce));
  ASSERT_TRUE(Until([&] { t.a.Pending(); },
                    [&] { return t.a.Endpoint(kXuidB, info) && info.ip == "127.0.0.3"; }));
  EXPECT_EQ(info.port, mover.port());
}

TEST(PunchAgent, SpoofRowAckOfAnEarlierRoundStillConnectsAMemberWithoutAPath) {
  Agent t;
  RawUdp peer;
  t.a.SetPeers({Member(kXuidB, "bee", {peer.port()})});
  t.a.Pump();
  auto first = peer.Recv();
  ASSERT_TRUE(first);
  t.now += 200;
  t.a.Pump();
  ASSERT_TRUE(peer.Recv());
  peer.Send(t.port(), Datagram(pw::kProbeAck, kSession, kXuidB, HeaderOf(*first).nonce));
  EXPECT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.PeerState(kXuidB) == 2; }));
}

TEST(PunchAgent, PayloadLimitsCapacityAndInboxBound) {
  Agent t;
  RawUdp peer;
  t.a.SetPeers({Member(kXuidB, "bee", {})});
  ConnectUnlisted(t, peer, kXuidB);
  peer.DrainCount();  // the ack and the challenge

  std::vector<uint8_t> big(2021, 0x5a);
  EXPECT_EQ(t.a.SendTo(kXuidB, big.data(), 2021), -1);
  EXPECT_EQ(t.a.SendTo(kXuidB, big.data(), 2020), 2020);
  auto whole = peer.Recv();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 2048u);
  EXPECT_EQ(HeaderOf(*whole).type, pw::kData);
  EXPECT_EQ((*whole)[2047], 0x5a);
  EXPECT_EQ(t.a.SendTo(0x77, big.data(), 10), -1);

  peer.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, std::string(100, 'p')));
  uint8_t buf[16];
  uint64_t from = 0;
  int n = 0;
  ASSERT_TRUE(Until([&] { n = t.a.RecvFrom(from, buf, 10); }, [&] { return n != 0; }));
  EXPECT_EQ(n, 10);
  EXPECT_EQ(t.a.RecvFrom(from, buf, sizeof buf), 0) << "the rest of a cut datagram stayed";

  // 257 numbered datagrams, read in batches so the socket buffer never overflows.
  int sent = 0;
  for (int batch = 0; batch < 4; ++batch) {
    const int upto = std::min(257, sent + 65);
    for (; sent < upto; ++sent)
      peer.Send(t.port(), Datagram(pw::kData, kSession, kXuidB, 0, std::to_string(sent)));
    const int want = std::min(sent, 256);
    ASSERT_TRUE(Until([] {}, [&] { return t.a.Pending() == want; }));
  }
  ASSERT_EQ(sent, 257);
  EXPECT_EQ(t.a.Pending(), 256);
  n = t.a.RecvFrom(from, buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), "1") << "the oldest goes";
}

TEST(PunchAgent, AfterCloseDatagramsAreDroppedUntilSetSession) {
  Agent t;
  RawUdp peer;
  t.a.Close();
  EXPECT_EQ(t.a.session_id(), 0u);
  EXPECT_EQ(t.a.Pending(), -1);
  uint64_t from;
  uint8_t buf[4];
  EXPECT_EQ(t.a.RecvFrom(from, buf, 4), -1);
  std::string err;
  ASSERT_TRUE(t.a.Open(0, err));
  t.a.SetPeers({Member(kXuidB, "bee", {}), Member(kXuidD, "dee", {})});
  peer.Send(t.port(), Datagram(pw::kProbe, kSession, kXuidB, 1));
  // No session: the sentinel is dropped too, so wait for the probe by draining twice.
  for (int i = 0; i < 50; ++i) t.a.Pending();
  EXPECT_EQ(t.a.PeerState(kXuidB), PunchAgent::kStatePunching);
  t.a.set_session(kSession, nullptr);
  ConnectUnlisted(t, peer, kXuidB);
}

TEST(PunchAgent, ReflectorAnswersClassifyTheNat) {
  enum Want { kUnchanged = 0, kOpen = 1, kModerate = 2, kStrict = 3 };
  struct Row {
    const char* name;
    int ip;  // 0 the injected local address, 1 another address
    bool same_port;
    bool wrong_token;
    uint8_t family;
    size_t size;
    Want want;
  };
  const Row rows[] = {
      {"local address", 0, false, false, 4, 30, kOpen},
      {"another address, local port", 1, true, false, 4, 30, kModerate},
      {"another port", 1, false, false, 4, 40, kStrict},
      {"wrong token", 0, false, true, 4, 30, kUnchanged},
      {"family 6", 0, false, false, 6, 30, kUnchanged},
      {"29 bytes", 0, false, false, 4, 29, kUnchanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent t;
    RawUdp reflector;
    t.a.SetPeers({Member(kXuidD, "dee", {})});
    t.a.set_reflector("127.0.0.1", reflector.port());
    t.a.Pump();
    auto req = reflector.Recv();
    ASSERT_TRUE(req);
    pw::BindReply r;
    ASSERT_TRUE(pw::ReadBindRequest(*req, r.token));
    if (row.wrong_token) r.token[3] ^= 1;
    r.family = row.family;
    r.ip = row.ip == 0 ? kLocalIp : 0xcb007105;  // 203.0.113.5
    r.port = row.same_port ? t.port() : uint16_t(t.port() ^ 0x100);
    std::vector<uint8_t> reply(std::max(row.size, pw::kBindReplyMin));
    pw::WriteBindReply(std::span<uint8_t, pw::kBindReplyMin>(reply.data(), pw::kBindReplyMin), r);
    reply.resize(row.size);
    reflector.Send(t.port(), reply);
    t.Sentinel(reflector);
    EXPECT_EQ(t.a.nat_type(), int(row.want));
    const auto cands = t.a.LocalCandidates();
    ASSERT_FALSE(cands.empty());
    EXPECT_EQ(cands[0].ip, "10.1.2.3");
    EXPECT_EQ(cands[0].kind, "host");
    if (row.want == kUnchanged) {
      EXPECT_EQ(cands.size(), 1u);
    } else {
      ASSERT_EQ(cands.size(), 2u);
      EXPECT_EQ(cands[1].kind, "srflx");
      EXPECT_EQ(cands[1].port, r.port);
      EXPECT_TRUE(t.Logged("the world sees us at "));
    }
  }
}

TEST(PunchAgent, CandidatesAreCheckedDedupedAndCut) {
  Agent t;
  t.ifs.clear();
  for (uint32_t i = 0; i < 9; ++i) t.ifs.push_back({0x0a000001u + i, true});
  t.ifs.push_back({0x7f000001u, true});   // loopback
  t.ifs.push_back({0xa9fe0001u, true});   // link-local
  t.ifs.push_back({0x0b000001u, false});  // down
  t.a.Close();
  std::string err;
  ASSERT_TRUE(t.a.Open(0, err));
  EXPECT_EQ(t.a.LocalCandidates().size(), 8u);
  EXPECT_TRUE(t.Logged("9 local address(es)"));

  std::vector<std::unique_ptr<RawUdp>> socks;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 10; ++i) {
    socks.push_back(std::make_unique<RawUdp>());
    ports.push_back(socks.back()->port());
  }
  PunchPeer p = Member(kXuidB, "bee", ports);
  p.candidates.insert(p.candidates.begin(), {{"127.0.0.1", 0, "host"},
                                             {"0.0.0.0", ports[9], "host"},
                                             {"localhost", ports[9], "host"},
                                             {"127.0.0.1", ports[2], "host"}});
  PunchPeer own = Member(kXuidA, "me", {1});
  PunchPeer zero = Member(0, "nobody", {1});
  t.a.SetPeers({p, own, zero});
  EXPECT_EQ(t.a.Peers(), std::vector<uint64_t>{kXuidB});
  t.a.Pump();
  // The first 8 distinct valid candidates each get one probe; the 9th and 10th none.
  for (int i = 0; i < 8; ++i) {
    auto d = socks[size_t(i)]->Recv();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(HeaderOf(*d).type, pw::kProbe);
  }
  t.a.SetPeers({Member(kXuidD, "dee", {})});
  EXPECT_EQ(socks[8]->DrainCount() + socks[9]->DrainCount(), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(socks[size_t(i)]->DrainCount(), 0) << "probed twice";
  EXPECT_TRUE(t.Logged("peer bee left the session"));
  EXPECT_EQ(t.a.Peers(), std::vector<uint64_t>{kXuidD});
}

}  // namespace

namespace {

// The reflector stand-in against the agent, by its modes: what the agent concludes, and
// how many requests the reflector saw after the agent gave up.
TEST(PunchAgent, ReflectorStandInModes) {
  struct Row {
    const char* mode;
    int nat;       // the agent's NAT class afterwards
    int requests;  // bind requests the reflector saw, 0 = do not check
  };
  const Row rows[] = {
      {"truthful", 2, 1},  // 127.0.0.1 is no local candidate address; the port is ours
      {"lying-address", 2, 1}, {"lying-port", 3, 1}, {"silent", 0, 6},
      {"wrong-token", 0, 6},   {"short", 0, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    UdpReflector::Mode mode;
    ASSERT_TRUE(UdpReflector::ParseMode(row.mode, mode));
    UdpReflector reflector(mode);
    Agent t;
    t.a.set_reflector("127.0.0.1", reflector.port());
    for (int step = 0; step < 20; ++step) {
      t.a.Pump();
      if (row.nat != 0) {
        ASSERT_TRUE(Until([&] { t.a.Pending(); }, [&] { return t.a.nat_type() != 0; }));
        break;
      }
      t.now += 500;
    }
    EXPECT_EQ(t.a.nat_type(), row.nat);
    ASSERT_TRUE(FakeService::WaitUntil([&] { return reflector.requests() >= row.requests; }, 5000));
    EXPECT_EQ(reflector.requests(), row.requests);
  }
}

}  // namespace
