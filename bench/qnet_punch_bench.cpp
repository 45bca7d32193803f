// SendTo + RecvFrom of 2020-byte datagrams between two connected peer agents on loopback
// against bare sendto/recvfrom of the same 2048-byte datagrams on the same two sockets, with
// a thread calling Pending on the receiver throughout (goal: within 2x of the bare pair).
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qnet/peer_wire.h"
#include "qnet/punch_agent.h"

namespace {
using qnet::PunchAgent;

constexpr uint64_t kSession = 0xbe1c, kA = 0xa, kB = 0xb;

// Both agents live in this process, and the extra thread keeps calling into b while a benchmark
// thread receives from it, so the receiving side is measured under contention.
struct Pair {
  PunchAgent a, b;
  std::atomic<bool> stop{false};
  std::thread pending;
  Pair() {
    std::string err;
    a.Open(0, err);
    b.Open(0, err);
    a.set_local_xuid(kA);
    b.set_local_xuid(kB);
    a.set_session(kSession, nullptr);
    b.set_session(kSession, nullptr);
    // Both agents get the same list, themselves included. The ports are read back from the agents,
    // so both Open calls have to come first.
    std::vector<qnet::PunchPeer> m{{kA, "a", false, {{"127.0.0.1", a.local_port(), "host"}}},
                                   {kB, "b", false, {{"127.0.0.1", b.local_port(), "host"}}}};
    a.SetPeers(m);
    b.SetPeers(m);
    // No other thread pumps the agents yet, so this loop drives both sides in turn until each
    // reports state 2 for the other.
    while (a.PeerState(kB) != 2 || b.PeerState(kA) != 2) {
      a.Pump();
      b.Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pending = std::thread([this] {
      // Relaxed order is enough: the flag only ends the loop and publishes no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(b.Pending());
        std::this_thread::yield();
      }
    });
  }
  ~Pair() {
    // The flag has to be set before the join, or the thread would never leave its loop.
    stop.store(true);
    pending.join();
  }
  // Both benchmarks use this one pair, so the connection is set up once, on first use, outside the
  // timed loops.
  static Pair& Get() {
    static Pair* p = new Pair;
    return *p;
  }
};

void BM_AgentSendRecv2020(benchmark::State& state) {
  Pair& p = Pair::Get();
  std::vector<uint8_t> out(2020, 0x42), in(2048);
  uint64_t from = 0;
  for (auto _ : state) {
    if (p.a.SendTo(kB, out.data(), out.size()) != 2020) state.SkipWithError("send");
    int n = 0;
    // Zero means nothing has arrived yet, so this spins without sleeping; any other result ends
    // the wait.
    while ((n = p.b.RecvFrom(from, in.data(), in.size())) == 0) {
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSendRecv2048(benchmark::State& state) {
  Pair& p = Pair::Get();
  // Using the agents' own descriptors keeps socket options and kernel buffers equal on both sides
  // of the comparison.
  const int sfd = p.a.socket_fd(), rfd = p.b.socket_fd();
  std::vector<uint8_t> out(2048, 0x42), in(2048);
  // Pending on b may pull this datagram off the socket, so it carries the header of a data packet
  // from kA in the shared session.
  qnet::peerwire::WriteHeader(out, {qnet::peerwire::kData, kSession, kA, 0});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(p.b.local_port());
  to.sin_addr.s_addr = htonl(0x7f000001);
  for (auto _ : state) {
    if (::sendto(sfd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        2048)
      state.SkipWithError("send");
    ssize_t n = 0;
    sockaddr_in src{};
    socklen_t len = sizeof src;
    // The Pending thread may take a datagram first; then the next one is waited for.
    while ((n = ::recvfrom(rfd, in.data(), in.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&src), &len)) <= 0) {
      // The datagram may already sit inside the agent, where the raw recvfrom cannot see it.
      // Taking it out here ends the wait and keeps it from being counted in a later iteration; n =
      // 1 just marks success.
      if (p.b.Pending() > 0) {
        uint64_t from;
        p.b.RecvFrom(from, in.data(), in.size());
        n = 1;
        break;
      }
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because the work is spread over the kernel and a second thread, which this
// thread's CPU time would not show.
BENCHMARK(BM_BareSendRecv2048)->UseRealTime();
BENCHMARK(BM_AgentSendRecv2020)->UseRealTime();

}  // namespace

// Defines main for the whole binary, so only one of the files linked together may contain it.
BENCHMARK_MAIN();
