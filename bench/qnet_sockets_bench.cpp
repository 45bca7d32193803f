// The emulated guest socket path against the kernel path it stands for. BM_SendRecv: a
// datagram sent with NetDll_sendto_x and taken with a non-blocking recvfrom over the
// in-memory peer channel (a member echoing it to the sending port), against sendto/recvfrom
// on a bare UDP socket pair on 127.0.0.1, alternated in blocks of 256 (`ratio` = emulated
// over bare; goal <= 1). BM_BlockingHandOff: a thread blocked in the emulated recv woken by a
// datagram another thread delivers, against the same hand-off through a blocking recvfrom on
// a bare UDP socket (`ratio` = emulated over bare; context: the emulation polls every 1 ms).
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/net_internal.h"
#include "runtime/kernel/online/online_internal.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/qnet_fake_client.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMember = 0x0009000000000019ull;
constexpr uint16_t kPort = 1000;

// The uint32_t members are the socket handle and guest addresses. A guest address has to go
// through MmGetHostAddress before the host can write to it, while the NetDll calls take it as it
// is.
struct Emulated {
  FakeQnetClient fake;
  uint32_t socket = 0, buffer = 0, in = 0, to = 0, from = 0, fromLength = 0;
  Emulated() {
    // Guest memory has to exist before the first TestGuestAlloc below.
    EnsureTestGuestMemory();
    fake.SetPeer(kMember, 2, 1);
    fake.echoPeers = true;
    const uint32_t ip = QnetSession_InAddrForPeer(kMember);
    socket = NetDll_socket_x(1, 2, 2, 17);
    const uint32_t addr = TestGuestAlloc(16), word = TestGuestAlloc(4);
    // The guest address structure is big-endian: family 2 (IPv4) at offset 0, port at offset 2, IP
    // address at offset 4. Port 1000 is thus stored as the bytes 03 E8.
    StoreBe16(MmGetHostAddress(addr), 2);
    StoreBe16(MmGetHostAddress(addr) + 2, kPort);
    NetDll_bind_x(1, socket, addr, 16);
    // A nonzero argument switches the socket to non-blocking, so a missing echo shows up as a
    // failed Once and not as a hang.
    StoreBe32(MmGetHostAddress(word), 1);
    NetDll_ioctlsocket_x(1, socket, kFionbio, word);
    buffer = TestGuestAlloc(2048);
    in = TestGuestAlloc(2048);
    // The destination port equals the port the socket is bound to, so the echoed datagram comes
    // back to this same socket.
    to = TestGuestAlloc(16);
    StoreBe16(MmGetHostAddress(to), 2);
    StoreBe16(MmGetHostAddress(to) + 2, kPort);
    StoreBe32(MmGetHostAddress(to) + 4, ip);
    from = TestGuestAlloc(16);
    fromLength = TestGuestAlloc(4);
  }
  // One round trip. The length is an in/out argument, so it is set to 16 again before each call.
  // The receive follows at once without waiting, so the echo has to be queued by the time the send
  // returns; if the send fails, the receive is not tried.
  bool Once(uint32_t bytes) {
    StoreBe32(MmGetHostAddress(fromLength), 16);
    return NetDll_sendto_x(1, socket, buffer, bytes, 0, to, 16) == bytes &&
           NetDll_recvfrom_x(1, socket, in, 2048, 0, from, fromLength) == bytes;
  }
  static Emulated& Get() {
    static Emulated* e = new Emulated;
    return *e;
  }
};

// Data goes one way, from a to b. Both sockets stay blocking, so Once waits in recvfrom until the
// datagram is there.
struct Bare {
  int a = -1, b = -1;
  sockaddr_in bAddr{};
  std::vector<uint8_t> out = std::vector<uint8_t>(2048), in = std::vector<uint8_t>(2048);
  Bare() {
    a = ::socket(AF_INET, SOCK_DGRAM, 0);
    b = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    // The port is left at zero, so the kernel picks a free one for each socket; b's is then read
    // back with getsockname, as the sends need it.
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t len = sizeof bAddr;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&bAddr), &len);
  }
  bool Once(size_t bytes) {
    if (::sendto(a, out.data(), bytes, 0, reinterpret_cast<sockaddr*>(&bAddr), sizeof bAddr) !=
        ssize_t(bytes))
      return false;
    sockaddr_in src{};
    socklen_t len = sizeof src;
    return ::recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&src), &len) ==
           ssize_t(bytes);
  }
  static Bare& Get() {
    static Bare* b = new Bare;
    return *b;
  }
};

// The library's own time covers both paths together, so the split is measured by hand. Alternating
// blocks let a change in clock speed or load hit both sides alike, and reading the clock only at
// block borders spreads its cost over 256 datagrams.
void BM_SendRecv(benchmark::State& state) {
  const uint32_t bytes = uint32_t(state.range(0));
  Emulated& e = Emulated::Get();
  Bare& bare = Bare::Get();
  constexpr int kBlock = 256;
  Clock::duration emulated{}, kernel{};
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The &= does not short-circuit, so every round trip still runs after a failure and the blocks
    // keep their length; the failure is reported after the loop.
    for (int i = 0; i < kBlock; ++i) ok &= e.Once(bytes);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) ok &= bare.Once(bytes);
    const auto t2 = Clock::now();
    emulated += t1 - t0;
    kernel += t2 - t1;
  }
  if (!ok) state.SkipWithError("a datagram went missing");
  state.counters["ratio"] = double(emulated.count()) / double(kernel.count());
  // Each iteration holds 256 round trips per side: 10 iterations taking 5,120,000 ns in all give
  // 2000 ns per datagram.
  state.counters["emulated_ns"] =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(emulated).count()) /
      double(state.iterations() * kBlock);
  state.counters["bare_ns"] =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(kernel).count()) /
      double(state.iterations() * kBlock);
}
BENCHMARK(BM_SendRecv)->Arg(64)->Arg(1200);

// Each round starts a receiver, lets it settle and stamps the time just before sending. The clock
// stops after the join, so both sides include the end of the receiving thread as well as the
// wake-up.
void BM_BlockingHandOff(benchmark::State& state) {
  Emulated& e = Emulated::Get();
  Bare& bare = Bare::Get();
  // A blocking socket of its own for the emulated receiver.
  static const uint32_t blocking = [] {
    // Runs once even if the benchmark function is entered again, so port 1001 is bound a single
    // time. The socket is not switched to non-blocking, which the hand-off depends on. Guest
    // memory is ready because Emulated::Get() ran first.
    const uint32_t s = NetDll_socket_x(1, 2, 2, 17);
    const uint32_t addr = TestGuestAlloc(16);
    StoreBe16(MmGetHostAddress(addr), 2);
    StoreBe16(MmGetHostAddress(addr) + 2, kPort + 1);
    NetDll_bind_x(1, s, addr, 16);
    return s;
  }();
  // Four bytes of ports precede 64 bytes of payload: source 2000, then destination 1001, both
  // big-endian. The second has to match the port bound above, or the receiver would not be woken.
  std::vector<uint8_t> packet(4 + 64);
  StoreBe16(packet.data(), 2000);
  StoreBe16(packet.data() + 2, kPort + 1);
  Clock::duration emulated{}, kernel{};
  for (auto _ : state) {
    {
      std::atomic<bool> ready{false};
      Clock::time_point sent;
      std::thread receiver([&] {
        ready = true;
        NetDll_recvfrom_x(1, blocking, e.in, 2048, 0, 0, 0);
      });
      while (!ready) std::this_thread::yield();
      // The flag is raised before the receive call, so the pause gives the thread time to block in
      // it. Should the thread be late, the datagram waits in the queue and the round still ends.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sent = Clock::now();
      e.fake.Deliver(kMember, packet);
      receiver.join();
      emulated += Clock::now() - sent;
    }
    {
      std::atomic<bool> ready{false};
      Clock::time_point sent;
      std::thread receiver([&] {
        ready = true;
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ::recvfrom(bare.b, bare.in.data(), bare.in.size(), 0, reinterpret_cast<sockaddr*>(&src),
                   &len);
      });
      while (!ready) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sent = Clock::now();
      ::sendto(bare.a, bare.out.data(), 64, 0, reinterpret_cast<sockaddr*>(&bare.bAddr),
               sizeof bare.bAddr);
      receiver.join();
      kernel += Clock::now() - sent;
    }
  }
  state.counters["ratio"] = double(emulated.count()) / double(kernel.count());
  // The total is cut to whole microseconds before the division, so over 200 rounds the loss is
  // below 0.005 µs per round.
  state.counters["emulated_us"] =
      double(std::chrono::duration_cast<std::chrono::microseconds>(emulated).count()) /
      double(state.iterations());
  state.counters["bare_us"] =
      double(std::chrono::duration_cast<std::chrono::microseconds>(kernel).count()) /
      double(state.iterations());
}
// The count is fixed because each round sleeps for at least 400 µs in all, 80 ms over the 200
// rounds. Wall time is used since this thread mostly sleeps or waits.
BENCHMARK(BM_BlockingHandOff)->Iterations(200)->UseRealTime();
}  // namespace
