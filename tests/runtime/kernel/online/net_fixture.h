// The socket and XNet tests' fixture: the scripted client with its in-memory peer channel,
// an empty socket table and no QoS block left over, and helpers for guest records.
#pragma once

#include <cstring>
#include <vector>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/net_internal.h"
#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/guest_call.h"

class NetFixture : public OnlineFixture {
 protected:
  void SetUp() override {
    OnlineFixture::SetUp();
    NetCloseAllForTest();
    NetReleaseQosBlocksForTest();
    NetSetLastError(0);
  }
  void TearDown() override {
    NetCloseAllForTest();
    NetReleaseQosBlocksForTest();
    OnlineFixture::TearDown();
  }
  static uint8_t* Host(uint32_t guest) { return MmGetHostAddress(guest); }
  // A GuestSockAddrIn in fresh guest memory.
  static uint32_t SockAddr(uint16_t port, uint32_t ip, uint16_t family = 2) {
    const uint32_t at = TestGuestAlloc(16);
    StoreBe16(Host(at), family);
    StoreBe16(Host(at) + 2, port);
    StoreBe32(Host(at) + 4, ip);
    return at;
  }
  static uint32_t Bytes(const std::vector<uint8_t>& bytes) {
    const uint32_t at = TestGuestAlloc(uint32_t(bytes.size()) + 1);
    if (!bytes.empty()) std::memcpy(Host(at), bytes.data(), bytes.size());
    return at;
  }
  static uint32_t Text(const char* text) {
    return Bytes(std::vector<uint8_t>(text, text + std::strlen(text) + 1));
  }
  static uint32_t Word(uint32_t value) {
    const uint32_t at = TestGuestAlloc(4);
    StoreBe32(Host(at), value);
    return at;
  }
  // A GuestFdSet holding the handles, `count` words saying how many (default: all).
  static uint32_t FdSet(std::vector<uint32_t> handles, int64_t count = -1) {
    const uint32_t at = TestGuestAlloc(260);
    StoreBe32(Host(at), count < 0 ? uint32_t(handles.size()) : uint32_t(count));
    for (size_t i = 0; i < handles.size() && i < 64; ++i)
      StoreBe32(Host(at) + 4 + 4 * i, handles[i]);
    return at;
  }
  // A datagram bound for `dst` from a member's socket on `src`.
  static std::vector<uint8_t> Packet(uint16_t src, uint16_t dst, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p(4);
    StoreBe16(p.data(), src);
    StoreBe16(p.data() + 2, dst);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }
  // A datagram socket bound to `port` (0: unbound), non-blocking unless asked.
  static uint32_t Bound(uint16_t port, bool nonblocking = true) {
    const uint32_t s = NetDll_socket_x(1, 2, 2, 17);
    EXPECT_NE(s, kSocketError);
    if (port != 0) EXPECT_EQ(NetDll_bind_x(1, s, SockAddr(port, 0), 16), 0u);
    if (nonblocking) EXPECT_EQ(NetDll_ioctlsocket_x(1, s, kFionbio, Word(1)), 0u);
    return s;
  }
  // A member connected over the channel; its fake address.
  uint32_t Member(uint64_t xuid, int state = 2, uint32_t rtt = 0) {
    fake.SetPeer(xuid, state, rtt);
    return QnetSession_InAddrForPeer(xuid);
  }
  static constexpr uint64_t kHost = 0x0009000000000019ull;
  static constexpr uint64_t kJoiner = 0x000900000000001Aull;
};
