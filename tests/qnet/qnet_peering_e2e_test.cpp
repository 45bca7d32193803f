// Two client programs meeting through tg_qnet_fake: both join one session, find each other
// over loopback UDP and echo each other's datagrams with none lost.
#include <chrono>

#include "tests/qnet/qnet_processes.h"

namespace {

class QnetPeering : public QnetProcesses {
 protected:
  std::unique_ptr<PeerProcess> Peer(TempDir& dir, const char* tag, const char* pass,
                                    const std::string& count) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{TG_QNET_HOOK_EXE, "client", dir.path().string(), kTitleHex,
                                 "signin", tag, pass, "wait-online", "5000", "peer",
                                 "00000000abcd0001", count},
        dir.path().string(), env.env, "");
  }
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

}  // namespace
