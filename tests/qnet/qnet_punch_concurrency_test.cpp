// The peer agent and the peering switch under several threads: the socket emulation's
// calls racing the worker's pump and member updates, and peering started and stopped while
// another thread forwards datagrams.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/client.h"
#include "qnet/client_impl.h"
#include "qnet/punch_agent.h"

namespace {
using qnet::PunchAgent;
using qnet::PunchPeer;

constexpr uint64_t kSession = 0x5e55;
constexpr uint64_t kXuidA = 0xa, kXuidB = 0xb;

// The single candidate is a loopback address, so the two agents can reach each other only through
// the port given here.
PunchPeer Member(uint64_t xuid, uint16_t port) {
  return PunchPeer{xuid, "m", false, {{"127.0.0.1", port, "host"}}};
}

TEST(PunchAgentConcurrency, SocketCallsRaceThePumpAndMemberUpdates) {
  PunchAgent a, b;
  std::string err;
  // Port 0 leaves the choice of port to the system, so local_port() is read for the member lists
  // only after both agents are open.
  ASSERT_TRUE(a.Open(0, err));
  ASSERT_TRUE(b.Open(0, err));
  a.set_local_xuid(kXuidA);
  b.set_local_xuid(kXuidB);
  a.set_session(kSession, nullptr);
  b.set_session(kSession, nullptr);
  const std::vector<PunchPeer> members{Member(kXuidA, a.local_port()),
                                       Member(kXuidB, b.local_port())};
  a.SetPeers(members);
  b.SetPeers(members);
  // One thread pumps both agents in turn until each reports state 2 for the other. The 5000 rounds
  // of at least 1 ms bound the wait, and the assertions below tell success from running out of
  // rounds.
  for (int i = 0; i < 5000 && (a.PeerState(kXuidB) != 2 || b.PeerState(kXuidA) != 2); ++i) {
    a.Pump();
    b.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // These fatal checks come before any thread starts: returning from the test with a joinable
  // std::thread in scope would terminate the process.
  ASSERT_EQ(a.PeerState(kXuidB), 2);
  ASSERT_EQ(b.PeerState(kXuidA), 2);

  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the worker
    while (!stop.load()) {
      a.Pump();
      b.Pump();
      a.SetPeers(members);
      (void)a.LocalCandidates();
      (void)a.nat_type();
    }
  });
  // This is threads[1], the one loop that ends without the stop flag, which is why it can be
  // joined first.
  threads.emplace_back([&] {
    uint8_t buf[64] = {1, 2, 3};
    for (int i = 0; i < 2000; ++i) a.SendTo(kXuidB, buf, sizeof buf);
  });
  threads.emplace_back([&] {
    uint8_t buf[128];
    uint64_t from = 0;
    while (!stop.load())
      if (b.RecvFrom(from, buf, sizeof buf) > 0) received.fetch_add(1);
  });
  threads.emplace_back([&] {
    qnet::PeerEndpointInfo info;
    while (!stop.load()) {
      (void)b.Pending();
      (void)a.Endpoint(kXuidB, info);
      (void)a.Peers();
    }
  });
  threads[1].join();
  // The other loops keep running here, so datagrams still in flight can arrive. One is enough,
  // since datagrams may be dropped and 2000 sends promise no exact count.
  for (int i = 0; i < 5000 && received.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag must be set before the joins, or the three remaining loops would never end. Index 1
  // is skipped because joining a thread twice throws.
  stop.store(true);
  for (size_t i = 0; i < threads.size(); ++i)
    if (i != 1) threads[i].join();
  EXPECT_GT(received.load(), 0);
}

TEST(PunchAgentConcurrency, PeeringStartsAndStopsWhileDatagramsAreForwarded) {
  qnet::Client c;
  std::atomic<bool> stop{false};
  std::thread user([&] {
    uint8_t buf[32];
    uint64_t from = 0;
    while (!stop.load()) {
      c.SendTo(kXuidB, buf, sizeof buf);
      c.RecvFrom(from, buf, sizeof buf);
      c.PendingDatagrams();
      (void)c.peers();
      (void)c.peer_state(kXuidB);
    }
  });
  std::thread pump([&] {
    while (!stop.load()) {
      c.impl().agent.Pump();
      std::string err;
      // The session can be stopped between this check and Open, so Open may also run just after
      // StopPeering.
      if (c.peering_session() != 0) c.impl().agent.Open(0, err);
    }
  });
  for (int i = 0; i < 500; ++i) {
    // The ids cycle through 0x5e55, 0x5e56 and 0x5e57, so each start uses a different session from
    // the one just stopped.
    c.StartPeering(kSession + uint64_t(i % 3), 0);
    c.StopPeering();
  }
  stop.store(true);
  user.join();
  pump.join();
  // The last call in the loop was StopPeering, and both threads are joined, so a late Open from
  // the pump thread must not have brought a session back.
  EXPECT_EQ(c.peering_session(), 0u);
}

}  // namespace
