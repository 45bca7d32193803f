// Client programs meeting through tg_qnet_fake: both join one session, find each other over
// loopback UDP and echo each other's datagrams with none lost; a member that restarts, a
// session that is gone, and two members behind the NAT stand-in, cone and symmetric.
#include <chrono>
#include <csignal>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/qnet/qnet_processes.h"

namespace {

class QnetPeering : public QnetProcesses {
 protected:
  std::unique_ptr<PeerProcess> Peer(TempDir& dir, const char* tag, const char* pass,
                                    const std::string& count) {
    std::map<std::string, std::string> vars = env.env;
    if (!punch_addr.empty()) vars["QNET_PUNCH_ADDR"] = punch_addr;
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{TG_QNET_HOOK_EXE, "client", dir.path().string(), kTitleHex,
                                 "signin", tag, pass, "wait-online", "5000", "peer",
                                 "00000000abcd0001", count},
        dir.path().string(), vars, "");
  }
  // tg_qnet_natsim in `mode` as both members' NAT, its reflector the one they ask, and a
  // fake that lists only the reflected ("srflx") candidates: the members sit on separate
  // private networks and reach each other through their public mappings alone.
  void StartBehindNat(const std::string& mode) {
    nat = std::make_unique<PeerProcess>(std::vector<std::string>{TG_QNET_NATSIM_EXE, mode},
                                        fake_dir.path().string(),
                                        std::map<std::string, std::string>{}, "", true);
    const std::string line = nat->WaitLine("nat " + mode + " reflector 127.0.0.1:", 10000);
    ASSERT_FALSE(line.empty()) << nat->Err();
    punch_addr = line.substr(line.rfind(' ') + 1);
    StartFake({"--account", std::string("Bravo:") + kPassB + ":" + qnet::HexU64(kXuidB),
               "--listed-kind", "srflx"});
  }
  static std::string All(PeerProcess& p) {
    std::string out;
    for (const std::string& l : p.Lines()) out += l + "\n";
    return out + p.Err();
  }
  std::unique_ptr<PeerProcess> nat;
  std::string punch_addr;
};

TEST_F(QnetPeering, TwoProgramsConnectAndEchoAThousandDatagrams) {
  StartFake({"--account", std::string("Bravo:") + kPassB + ":" + qnet::HexU64(kXuidB),
             "--reflector", "truthful"});
  TempDir a_dir, b_dir;
  auto a = Peer(a_dir, "Alpha", kPassA, "1000");
  auto b = Peer(b_dir, "Bravo", kPassB, "1000");
  EXPECT_FALSE(a->WaitLine("state " + qnet::HexU64(kXuidB) + " 2", 20000).empty()) << a->Err();
  EXPECT_FALSE(b->WaitLine("state " + qnet::HexU64(kXuidA) + " 2", 20000).empty()) << b->Err();
  const std::string ea = a->WaitLine("echoed ", 60000);
  const std::string eb = b->WaitLine("echoed ", 60000);
  auto all = [](PeerProcess& p) {
    std::string out;
    for (const std::string& l : p.Lines()) out += l + "\n";
    return out;
  };
  EXPECT_TRUE(Has(ea, "echoed 1000 lost 0")) << all(*a) << a->Err();
  EXPECT_TRUE(Has(eb, "echoed 1000 lost 0")) << all(*b) << b->Err();
  // Both asked the fake's reflector; on loopback it sees the socket's own port.
  EXPECT_FALSE(a->WaitLine("log 1 peer: the world sees us at 127.0.0.1:", 1000).empty());
  EXPECT_FALSE(b->WaitLine("log 1 peer: the world sees us at 127.0.0.1:", 1000).empty());
}

// A member killed mid-run comes back as a new program on a new port. The other one still
// holds the dead path; the newcomer's data is held until the service lists its address,
// then its punch is answered with a probe, the path moves, and everything echoes.
TEST_F(QnetPeering, ARestartedMemberIsAcceptedAgainAfterItsNewPunch) {
  StartFake({"--account", std::string("Bravo:") + kPassB + ":" + qnet::HexU64(kXuidB),
             "--reflector", "truthful"});
  TempDir a_dir, b_dir, b2_dir;
  auto a = Peer(a_dir, "Alpha", kPassA, "100000");
  auto b = Peer(b_dir, "Bravo", kPassB, "100000");
  ASSERT_FALSE(a->WaitLine("state " + qnet::HexU64(kXuidB) + " 2", 20000).empty()) << All(*a);
  ASSERT_FALSE(b->WaitLine("state " + qnet::HexU64(kXuidA) + " 2", 20000).empty()) << All(*b);
  b->Kill(SIGKILL);
  auto b2 = Peer(b2_dir, "Bravo", kPassB, "300");
  EXPECT_FALSE(b2->WaitLine("state " + qnet::HexU64(kXuidA) + " 2", 20000).empty()) << All(*b2);
  const std::string echoed = b2->WaitLine("echoed ", 60000);
  EXPECT_TRUE(Has(echoed, "echoed 300 lost 0")) << All(*b2) << "\n--- the other one\n" << All(*a);
  // The path moved to the new program's port before the old one was given up for lost.
  EXPECT_TRUE(Has(All(*a), "log 1 peer: path to Bravo is ")) << All(*a);
  EXPECT_FALSE(Has(All(*a), "lost the path to Bravo")) << All(*a);
}

// Two cone NATs: each member's public mapping lets in what comes from an endpoint it has
// sent to, so the crossing probes open both, and the members connect on the srflx candidates.
TEST_F(QnetPeering, ConeAndConeConnectOnTheSrflxCandidates) {
  StartBehindNat("cone");
  TempDir a_dir, b_dir;
  auto a = Peer(a_dir, "Alpha", kPassA, "1000");
  auto b = Peer(b_dir, "Bravo", kPassB, "1000");
  EXPECT_TRUE(Has(a->WaitLine("echoed ", 60000), "echoed 1000 lost 0")) << All(*a);
  EXPECT_TRUE(Has(b->WaitLine("echoed ", 60000), "echoed 1000 lost 0")) << All(*b);
  for (PeerProcess* p : {a.get(), b.get()}) {
    const std::string path = p->WaitLine("log 1 peer: path to ", 0);
    ASSERT_FALSE(path.empty()) << All(*p);
    // The path is the other member's public mapping: 127.0.0.11 or 127.0.0.12.
    const std::string ep = path.substr(path.rfind(' ') + 1);
    EXPECT_TRUE(ep.rfind("127.0.0.11:", 0) == 0 || ep.rfind("127.0.0.12:", 0) == 0) << ep;
    EXPECT_FALSE(p->WaitLine("log 1 peer: the world sees us at 127.0.0.1", 0).empty()) << All(*p);
  }
}

// Two symmetric NATs: each destination gets a mapping of its own, so no probe ever matches
// an opening; both members give up after 20 s.
TEST_F(QnetPeering, SymmetricAndSymmetricMarkBothFailedAfter20s) {
  StartBehindNat("symmetric");
  TempDir a_dir, b_dir;
  auto a = Peer(a_dir, "Alpha", kPassA, "10");
  auto b = Peer(b_dir, "Bravo", kPassB, "10");
  for (auto& [p, other, name] :
       {std::tuple{a.get(), kXuidB, "Bravo"}, std::tuple{b.get(), kXuidA, "Alpha"}}) {
    EXPECT_FALSE(p->WaitLine("state " + qnet::HexU64(other) + " 3", 40000).empty()) << All(*p);
    EXPECT_FALSE(p->WaitLine(std::string("log 2 peer: could not open a path to ") + name +
                                 " after 20s; both ends are probably behind a strict NAT",
                             1000)
                     .empty())
        << All(*p);
    EXPECT_TRUE(p->WaitLine("state " + qnet::HexU64(other) + " 2", 0).empty()) << All(*p);
    EXPECT_TRUE(Has(p->WaitLine("echoed ", 5000), "echoed 0 lost 10")) << All(*p);
  }
}

// The service answers the candidate exchange with 404: the program logs that the session is
// gone, stops, and its UDP port is free to bind again.
TEST_F(QnetPeering, AGoneSessionStopsPeeringAndFreesThePort) {
  StartFake({"--fault", "PUT", "/v1/sessions/00000000abcd0001/candidates", "404", "100"});
  TempDir a_dir;
  auto a = Peer(a_dir, "Alpha", kPassA, "10");
  const std::string open = a->WaitLine("log 1 peer: socket open on port ", 20000);
  ASSERT_FALSE(open.empty()) << All(*a);
  EXPECT_FALSE(a->WaitLine("log 1 peering stopped: the session is gone", 20000).empty()) << All(*a);
  EXPECT_FALSE(a->WaitLine("echoed 0 lost 10", 20000).empty()) << All(*a);
  const int port =
      std::atoi(open.substr(std::string("log 1 peer: socket open on port ").size()).c_str());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << port;
  ::close(fd);
}

}  // namespace
