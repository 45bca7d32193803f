// Guest threads on the emulated sockets at once: four threads each send and receive on
// their own socket through one echoing peer channel, and a close while another thread blocks
// in recv ends that recv with "not a socket".
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runtime/kernel/online/net_fixture.h"

namespace {
using QnetSocketsConcurrency = NetFixture;

TEST_F(QnetSocketsConcurrency, FourThreadsEachGetTheirOwnEchoes) {
  const uint32_t member = Member(kHost);
  fake.echoPeers = true;
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<uint32_t> sockets;
  for (int t = 0; t < kThreads; ++t) sockets.push_back(Bound(uint16_t(1000 + t), t % 2 == 0));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint16_t port = uint16_t(1000 + t);
      const uint32_t buffer = TestGuestAlloc(8), in = TestGuestAlloc(8),
                     to = SockAddr(port, member), from = TestGuestAlloc(16), fromLength = Word(16);
      for (int i = 0; i < kRounds; ++i) {
        StoreBe32(Host(buffer), uint32_t(t));
        StoreBe32(Host(buffer) + 4, uint32_t(i));
        if (NetDll_sendto_x(1, sockets[t], buffer, 8, 0, to, 16) != 8) ++wrong;
        uint32_t n = kSocketError;
        // Non-blocking sockets retry; blocking ones wait in recv.
        while ((n = NetDll_recvfrom_x(1, sockets[t], in, 8, 0, from, fromLength)) == kSocketError &&
               NetLastError() == kWsaEWOULDBLOCK)
          std::this_thread::yield();
        if (n != 8 || LoadBe32(Host(in)) != uint32_t(t) || LoadBe32(Host(in) + 4) != uint32_t(i) ||
            LoadBe16(Host(from) + 2) != port || LoadBe32(Host(from) + 4) != member)
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(QnetSocketsConcurrency, ClosingASocketEndsABlockedRecv) {
  const uint32_t s = Bound(1000, false);
  std::atomic<uint32_t> result{0};
  std::atomic<int> error{0};
  std::thread reader([&] {
    const uint32_t buffer = TestGuestAlloc(16);
    result = NetDll_recvfrom_x(1, s, buffer, 16, 0, 0, 0);
    error = NetLastError();
  });
  // The reader has looked at the channel twice: it is waiting in recv's loop.
  while (fake.channelPolls.load() < 2) std::this_thread::yield();
  EXPECT_EQ(NetDll_closesocket_x(1, s), 0u);
  reader.join();
  EXPECT_EQ(result.load(), kSocketError);
  EXPECT_EQ(error.load(), kWsaENOTSOCK);
}
}  // namespace
