// Scenes of the emulated sockets, XNet and QoS imports: the offline answers with co-op on,
// the switch that keeps them off, and two runtimes playing co-op over the peer channel.
#include "standin.h"
#include "standin_online.h"

namespace {
constexpr uint32_t kFrame = 0x2000;
constexpr uint32_t kSocketError = 0xFFFFFFFFu;
constexpr uint32_t kFionbio = 0x8004667Eu;

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BDA04)

inline uint32_t StandinSockAddr(uint8_t* base, uint32_t at, uint16_t port, uint32_t ip) {
  StandinFill(base, at, 16, 0);
  PPC_STORE_U16(at, 2);
  PPC_STORE_U16(at + 2, port);
  PPC_STORE_U32(at + 4, ip);
  return at;
}

inline uint32_t StandinText(uint8_t* base, uint32_t at, const char* text) {
  uint32_t n = 0;
  for (; text[n] != '\0'; ++n) PPC_STORE_U8(at + n, uint8_t(text[n]));
  PPC_STORE_U8(at + n, 0);
  return at;
}
}  // namespace

// TG_QNET_ONLINE=1 QNET_OFFLINE=1 TG_QNET_COOP=1: the socket family's offline answers.
PPC_FUNC_IMPL(sub_829BDA00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, word = sp + 0x100, addr = sp + 0x110, data = sp + 0x120,
                 from = sp + 0x140, fromLength = sp + 0x150, reads = sp + 0x200,
                 writes = sp + 0x320, timeout = sp + 0x440, text = sp + 0x460, handles = sp + 0x500,
                 addresses = sp + 0x700, result = sp + 0x710, record = sp + 0x720, sid = sp + 0x750;
  const uint32_t s = K(NetDll_socket, 1, 2, 2, 17);
  STANDIN_CHECK(s >= 0x1000 && s < 0x10000000, 1);
  PPC_STORE_U32(word, 1);
  STANDIN_CHECK(K(NetDll_ioctlsocket, 1, s, kFionbio, word) == 0, 2);
  STANDIN_CHECK(K(NetDll_bind, 1, s, StandinSockAddr(base, addr, 1005, 0), 16) == 0, 3);
  StandinFill(base, data, 16, 0x11);
  StandinSockAddr(base, addr, 1005, 0xC6120001u);
  STANDIN_CHECK(K(NetDll_sendto, 1, s, data, 16, 0, addr, 16) == kSocketError, 4);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10065, 5);
  StandinSockAddr(base, addr, 1005, 0xFFFFFFFFu);
  STANDIN_CHECK(K(NetDll_sendto, 1, s, data, 16, 0, addr, 16) == 16, 6);
  PPC_STORE_U32(fromLength, 16);
  STANDIN_CHECK(K(NetDll_recvfrom, 1, s, data, 16, 0, from, fromLength) == kSocketError, 7);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10035, 8);
  // select: the socket in a read and a write set, a zero time-out.
  PPC_STORE_U32(reads, 1);
  PPC_STORE_U32(reads + 4, s);
  PPC_STORE_U32(writes, 1);
  PPC_STORE_U32(writes + 4, s);
  StandinFill(base, timeout, 8, 0);
  STANDIN_CHECK(K(NetDll_select, 1, 0, reads, writes, 0, timeout) == 1, 9);
  STANDIN_CHECK(PPC_LOAD_U32(reads) == 0 && PPC_LOAD_U32(writes) == 1, 10);
  STANDIN_CHECK(K(NetDll___WSAFDIsSet, s, writes) == 1 && K(NetDll___WSAFDIsSet, s, reads) == 0,
                11);
  STANDIN_CHECK(K(NetDll_socket, 1, 2, 1, 6) == kSocketError, 12);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10043, 13);
  // With 64 open the next one is refused.
  for (uint32_t i = 0; i < 63; ++i) {
    PPC_STORE_U32(handles + 4 * i, K(NetDll_socket, 1, 2, 2, 17));
    STANDIN_CHECK(PPC_LOAD_U32(handles + 4 * i) != kSocketError, 14);
  }
  STANDIN_CHECK(K(NetDll_socket, 1, 2, 2, 17) == kSocketError, 15);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10050, 16);
  for (uint32_t i = 0; i < 63; ++i)
    STANDIN_CHECK(K(NetDll_closesocket, 1, PPC_LOAD_U32(handles + 4 * i)) == 0, 17);
  STANDIN_CHECK(K(NetDll_closesocket, 1, s) == 0, 18);
  STANDIN_CHECK(K(NetDll_closesocket, 1, s) == kSocketError, 19);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10038, 20);
  // inet_addr is strict.
  STANDIN_CHECK(K(NetDll_inet_addr, StandinText(base, text, "198.18.0.7")) == 0xC6120007u, 21);
  const char* refused[] = {"1.2.3", "1.2.3.4x", "1.2.3.256", "not an address"};
  for (const char* r : refused)
    STANDIN_CHECK(K(NetDll_inet_addr, StandinText(base, text, r)) == 0xFFFFFFFFu, 22);
  // QoS while offline: 10050 with the result pointer zeroed.
  StandinFill(base, addresses, 4, 0);
  PPC_STORE_U32(result, 0xAAAAAAAAu);
  StandinFill(base, sp + 0x50, 0x28, 0);
  PPC_STORE_U32(sp + 0x54, 1);       // probes
  PPC_STORE_U32(sp + 0x74, result);  // result-pointer out
  STANDIN_CHECK(K(NetDll_XNetQosLookup, 1, 1, addresses, 0, 0, 0, 0, 0) == 10050, 23);
  STANDIN_CHECK(PPC_LOAD_U32(result) == 0, 24);
  PPC_STORE_U32(result, 0xAAAAAAAAu);
  STANDIN_CHECK(K(NetDll_XNetQosServiceLookup, 1, 0, 0, result) == 10050, 25);
  STANDIN_CHECK(PPC_LOAD_U32(result) == 0, 26);
  STANDIN_CHECK(K(NetDll_XNetQosRelease, 1, 0) == 10022, 27);
  STANDIN_CHECK(K(NetDll_XNetInAddrToXnAddr, 1, 0xC6120001u, record, sid) == 10022, 28);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// Co-op off: the socket family answers as not implemented.
PPC_FUNC_IMPL(sub_829BDB00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, text = sp + 0x100;
  STANDIN_CHECK(K(NetDll_socket, 1, 2, 2, 17) == 0xC0000002u, 1);
  STANDIN_CHECK(K(NetDll_inet_addr, StandinText(base, text, "198.18.0.7")) == 0xC0000002u, 2);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 0xC0000002u, 3);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

PPC_WEAK_FUNC(sub_829BDA00);
PPC_WEAK_FUNC(sub_829BDB00);
