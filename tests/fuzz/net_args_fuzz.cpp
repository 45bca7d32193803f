// The socket, XNet and QoS bodies from arbitrary registers and guest bytes: fd sets,
// socket addresses, address records, QoS arrays and texts placed anywhere in guest memory (the
// last page included) and pointing anywhere, with datagrams of any shape arriving on the
// peer channel. Nothing may touch memory outside the guest's 4 GiB.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/net_internal.h"
#include "runtime/kernel/online/online_internal.h"
#include "tests/support/fuzz_guest.h"
#include "tests/support/guest_memory.h"
#include "tests/support/qnet_fake_client.h"

namespace {
constexpr uint64_t kMember = 0x0009000000000019ull;

// As FuzzGuestAddress, but half the null-page edge's words give the null address itself.
uint32_t Address(uint32_t w) { return (w >> 30) == 2 && (w & 1) != 0 ? 0 : FuzzGuestAddress(w); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  static FakeQnetClient* const fake = [] {
    auto* f = new FakeQnetClient;
    f->SetPeer(kMember, 2, 37);
    f->SetPeer(0x0009000000000021ull, 1, 0);
    f->echoPeers = true;
    QnetSession_InAddrForPeer(kMember);
    QnetSession_InAddrForPeer(0x0009000000000021ull);
    return f;
  }();
  if (size < 8) return 0;
  FuzzGuestPlaceInput(base, data, size);
  // A zero time-out that select gets unless the input points it elsewhere, and the word that
  // keeps sockets non-blocking: on a page no input address reaches, so no call overwrites them.
  const uint32_t zeroTimeout = kFuzzScratch + 2 * kFuzzRegion;
  std::memset(base + zeroTimeout, 0, 8);
  const uint32_t nonzero = zeroTimeout + 8;
  StoreBe32(base + nonzero, 1);

  FuzzReader r{data, size};
  fake->isOnline = (r.Byte() & 1) != 0;
  std::vector<uint32_t> sockets;
  std::vector<uint32_t> blocks;
  for (int step = 0; step < 64 && !r.done(); ++step) {
    const uint8_t op = r.Byte();
    const uint32_t w1 = r.Word(), w2 = r.Word(), w3 = r.Word();
    const uint32_t handle = sockets.empty() || (op & 0x80) != 0 ? w1 : sockets[w1 % sockets.size()];
    switch (op % 20) {
      case 0: {
        const uint32_t s = NetDll_socket_x(1, 2, (w2 & 3) == 0 ? 1 : 2, w3);
        if (s != kSocketError) {
          sockets.push_back(s);
          NetDll_ioctlsocket_x(1, s, kFionbio, nonzero);
        }
        break;
      }
      case 1:
        NetDll_closesocket_x(1, handle);
        break;
      case 2:
        // FIONBIO always leaves the socket non-blocking: a blocking recv would wait for ever.
        NetDll_ioctlsocket_x(1, handle, (w2 & 1) != 0 ? kFionread : w2, Address(w3));
        NetDll_ioctlsocket_x(1, handle, kFionbio, nonzero);
        break;
      case 3:
        NetDll_setsockopt_x(1, handle, w2 & 0xFFFF, w2 >> 16, Address(w3), w3 & 0xFF);
        break;
      case 4:
        NetDll_bind_x(1, handle, Address(w2), w3 & 0x1F);
        break;
      case 5:
        NetDll_connect_x(1, handle, Address(w2), w3 & 0x1F);
        break;
      case 6: {
        // A time-out anywhere, but never a long one: a wait without readers only ends there.
        uint32_t timeout = zeroTimeout;
        if ((w1 & 8) != 0) {
          timeout = Address(w3 >> 1);
          if (uint8_t* t = MmGetHostRange(timeout, 8))
            StoreBe32(t, 0), StoreBe32(t + 4, w2 & 0x800003FFu);
        }
        NetDll_select_x(1, (w1 & 1) != 0 ? Address(w2) : 0, (w1 & 2) != 0 ? Address(w3) : 0,
                        (w1 & 4) != 0 ? Address(w2 ^ w3) : 0, timeout);
        break;
      }
      case 7:
        NetDll_recvfrom_x(1, handle, Address(w2), w3 & 0xFFF, 0,
                          (w3 & 0x1000) != 0 ? Address(w2 >> 3) : 0,
                          (w3 & 0x2000) != 0 ? Address(w2 >> 5) : 0);
        break;
      case 8:
        NetDll_sendto_x(1, handle, Address(w2), w3 & 0xFFF, 0, Address(w3 >> 12),
                        (w3 >> 24) & 0x1F);
        break;
      case 9:
        NetDll_send_x(1, handle, Address(w2), w3 & 0xFFF, 0);
        break;
      case 10:
        NetDll_inet_addr_x(Address(w2));
        break;
      case 11:
        NetDll___WSAFDIsSet_x(handle, Address(w2));
        break;
      case 12:
        NetDll_XNetXnAddrToInAddr_x(1, Address(w2), 0, Address(w3));
        break;
      case 13:
        NetDll_XNetInAddrToXnAddr_x(1, (w1 & 1) != 0 ? 0xC6120019u : w1, Address(w2),
                                    (w3 & 1) != 0 ? Address(w3) : 0);
        break;
      case 14: {
        const uint32_t out = Address(w3);
        if (NetDll_XNetQosLookup_x(1, w1 % 70, Address(w2), 0, 0, (w1 >> 8) % 3 == 0 ? 0 : 1, 0, 0,
                                   1, 0, 0, 0, out) == 0)
          blocks.push_back(LoadBe32(MmGetHostAddress(out)));
        break;
      }
      case 15: {
        const uint32_t out = Address(w3);
        if (NetDll_XNetQosServiceLookup_x(1, 0, 0, out) == 0)
          blocks.push_back(LoadBe32(MmGetHostAddress(out)));
        break;
      }
      case 16:
        NetDll_XNetQosRelease_x(
            1, blocks.empty() || (w2 & 1) != 0 ? Address(w3) : blocks[w3 % blocks.size()]);
        break;
      case 17: {
        // A datagram of any shape from a member.
        std::vector<uint8_t> payload(w2 % 2100);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(w3 >> (8 * (i % 4)));
        if (payload.size() >= 4) StoreBe16(payload.data() + 2, uint16_t(w1));
        fake->Deliver((w1 & 0x10000) != 0 ? kMember : w3, std::move(payload));
        break;
      }
      case 18:
        NetDll_XNetQosListen_x(1, w1, Address(w2), w3, 0, w1 >> 24);
        break;
      default: {
        GuestSocketView view;
        NetSocketView(handle, &view);
        break;
      }
    }
  }
  NetCloseAllForTest();
  NetReleaseQosBlocksForTest();
  // Drop what the channel still holds.
  uint64_t xuid = 0;
  uint8_t sink[2100];
  while (fake->RecvFrom(xuid, sink, sizeof sink) > 0) {
  }
  return 0;
}
