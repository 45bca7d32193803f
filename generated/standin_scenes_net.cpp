// Scenes of the emulated sockets, XNet and QoS imports: the offline answers with co-op on,
// the switch that keeps them off, and two runtimes playing co-op over the peer channel.
#include <cstdio>

#include "standin.h"
#include "standin_online.h"
#include "standin_session_waits.h"

namespace {
// Four guest scenes drive the socket, XNet and QoS imports through their thunks and check the
// returned words and error codes. The first expects the answers of an offline network, the second
// expects 0xC0000002 with co-op off, and the last two are the halves of one co-op exchange. There
// the joiner finds the host's session, resolves its address, sends datagrams and compares the
// echoes, then says "bye" and leaves, after which the host deletes the session. Buffers live at
// fixed offsets in the guest stack frame, so their sizes must fit between neighbouring offsets and
// within 0x2000 bytes.
constexpr uint32_t kFrame = 0x2000;
constexpr uint32_t kSocketError = 0xFFFFFFFFu;
constexpr uint32_t kFionbio = 0x8004667Eu;

// Needs ctx and base in scope under exactly these names.
#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BDA04)

// Fields go in big-endian guest order, which is also network order, so ports and addresses need no
// swapping: port 1005 becomes the bytes 03 ED. Returning `at` lets a call build the address inside
// its own argument list.
inline uint32_t StandinSockAddr(uint8_t* base, uint32_t at, uint16_t port, uint32_t ip) {
  StandinFill(base, at, 16, 0);
  PPC_STORE_U16(at, 2);
  PPC_STORE_U16(at + 2, port);
  PPC_STORE_U32(at + 4, ip);
  return at;
}

constexpr uint32_t kCreate = 0x000B0010;
constexpr uint32_t kDelete = 0x000B0011;
constexpr uint32_t kJoinMembers = 0x000B0012;
constexpr uint32_t kLeaveMembers = 0x000B0013;
constexpr uint64_t kHarborOne = 0x0009000000000019ull;
constexpr uint64_t kHarborTwo = 0x000900000000001Aull;
constexpr uint16_t kHostPort = 1000;
constexpr uint16_t kJoinPort = 1001;
constexpr int kDatagrams = 1000;

// Whether the socket has a datagram within `ms` (select over a one-entry read set).
bool AwaitReadable(PPCContext& ctx, uint8_t* base, uint32_t socket, uint32_t set, uint32_t timeout,
                   int ms) {
  // The set is a count followed by handles. It is rebuilt for each wait because select rewrites it
  // in place. The time-out is split into seconds and microseconds, so 100 ms becomes 0 and 100000.
  // A time-out or an error word both come back as false.
  PPC_STORE_U32(set, 1);
  PPC_STORE_U32(set + 4, socket);
  PPC_STORE_U32(timeout, uint32_t(ms / 1000));
  PPC_STORE_U32(timeout + 4, uint32_t(ms % 1000) * 1000);
  return Kcall(ctx, base, STANDIN_THUNK(NetDll_select), {1, 0, set, 0, 0, timeout}, 0x829BDA04) ==
         1;
}

// Datagram `seq` of the joiner's run: its size and its bytes (the sequence number first, a
// checksum of the rest last when there is room).
uint32_t DatagramSize(int seq) {
  // Sizes run from 1 to 2016: seq 0 gives 1, seq 1 gives 504, seq 5 gives 2515 % 2016 + 1 = 500.
  // The last datagram is pinned to 2016, the largest size the send accepts. Size 3 would need seq
  // 1006, beyond the run, so the host can't mistake a datagram of the run for "bye".
  return seq == kDatagrams - 1 ? 2016 : 1 + uint32_t(seq) * 503 % 2016;
}
// The order matters: the sequence number overwrites the first pattern bytes before the sum is
// taken, so the sum covers it. Sizes 4 to 7 carry the number without a sum, and sizes 1 to 3 are
// pattern bytes alone.
void FillDatagram(uint8_t* base, uint32_t at, int seq, uint32_t size) {
  for (uint32_t j = 0; j < size; ++j) PPC_STORE_U8(at + j, uint8_t(seq * 31 + j * 7 + 1));
  if (size >= 4) PPC_STORE_U32(at, uint32_t(seq));
  if (size >= 8) {
    uint32_t sum = 0;
    for (uint32_t j = 0; j + 4 < size; ++j) sum = sum * 131 + PPC_LOAD_U8(at + j);
    PPC_STORE_U32(at + size - 4, sum);
  }
}
bool SameBytes(uint8_t* base, uint32_t a, uint32_t b, uint32_t size) {
  for (uint32_t j = 0; j < size; ++j)
    if (PPC_LOAD_U8(a + j) != PPC_LOAD_U8(b + j)) return false;
  return true;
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
  // The upper bound rejects both the socket error 0xFFFFFFFF and the not-implemented status
  // 0xC0000002.
  STANDIN_CHECK(s >= 0x1000 && s < 0x10000000, 1);
  // Non-blocking mode has to be set before the recvfrom below, which finds an empty queue and must
  // return at once.
  PPC_STORE_U32(word, 1);
  STANDIN_CHECK(K(NetDll_ioctlsocket, 1, s, kFionbio, word) == 0, 2);
  STANDIN_CHECK(K(NetDll_bind, 1, s, StandinSockAddr(base, addr, 1005, 0), 16) == 0, 3);
  StandinFill(base, data, 16, 0x11);
  StandinSockAddr(base, addr, 1005, 0xC6120001u);
  // A send to a single peer address fails offline as unreachable, while the broadcast that follows
  // reports all 16 bytes as sent.
  STANDIN_CHECK(K(NetDll_sendto, 1, s, data, 16, 0, addr, 16) == kSocketError, 4);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10065, 5);
  StandinSockAddr(base, addr, 1005, 0xFFFFFFFFu);
  STANDIN_CHECK(K(NetDll_sendto, 1, s, data, 16, 0, addr, 16) == 16, 6);
  PPC_STORE_U32(fromLength, 16);
  // The broadcast went to the port this socket is bound to, so the empty queue also shows that it
  // isn't looped back to its sender.
  STANDIN_CHECK(K(NetDll_recvfrom, 1, s, data, 16, 0, from, fromLength) == kSocketError, 7);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10035, 8);
  // select: the socket in a read and a write set, a zero time-out.
  PPC_STORE_U32(reads, 1);
  PPC_STORE_U32(reads + 4, s);
  PPC_STORE_U32(writes, 1);
  PPC_STORE_U32(writes + 4, s);
  StandinFill(base, timeout, 8, 0);
  // One socket is ready, for writing. select edits both sets in place, so the read set's count
  // drops to 0 and the membership checks below see the results, not the input.
  STANDIN_CHECK(K(NetDll_select, 1, 0, reads, writes, 0, timeout) == 1, 9);
  STANDIN_CHECK(PPC_LOAD_U32(reads) == 0 && PPC_LOAD_U32(writes) == 1, 10);
  STANDIN_CHECK(K(NetDll___WSAFDIsSet, s, writes) == 1 && K(NetDll___WSAFDIsSet, s, reads) == 0,
                11);
  STANDIN_CHECK(K(NetDll_socket, 1, 2, 1, 6) == kSocketError, 12);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10043, 13);
  // With 64 open the next one is refused.
  for (uint32_t i = 0; i < 63; ++i) {
    // The first socket is still open, so 63 more make 64. Closing it before this loop would let
    // the refused open below succeed.
    PPC_STORE_U32(handles + 4 * i, K(NetDll_socket, 1, 2, 2, 17));
    STANDIN_CHECK(PPC_LOAD_U32(handles + 4 * i) != kSocketError, 14);
  }
  STANDIN_CHECK(K(NetDll_socket, 1, 2, 2, 17) == kSocketError, 15);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10050, 16);
  for (uint32_t i = 0; i < 63; ++i)
    STANDIN_CHECK(K(NetDll_closesocket, 1, PPC_LOAD_U32(handles + 4 * i)) == 0, 17);
  STANDIN_CHECK(K(NetDll_closesocket, 1, s) == 0, 18);
  // The second close uses a handle that is already gone and must fail with the not-a-socket code
  // instead of succeeding quietly.
  STANDIN_CHECK(K(NetDll_closesocket, 1, s) == kSocketError, 19);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10038, 20);
  // inet_addr is strict.
  STANDIN_CHECK(K(NetDll_inet_addr, StandinText(base, text, "198.18.0.7")) == 0xC6120007u, 21);
  const char* refused[] = {"1.2.3", "1.2.3.4x", "1.2.3.256", "not an address"};
  for (const char* r : refused)
    STANDIN_CHECK(K(NetDll_inet_addr, StandinText(base, text, r)) == 0xFFFFFFFFu, 22);
  // QoS while offline: 10050 with the result pointer zeroed.
  StandinFill(base, addresses, 4, 0);
  // The filler shows that the failing lookup really writes zero. It is stored again before the
  // service lookup, since the first call has cleared it.
  PPC_STORE_U32(result, 0xAAAAAAAAu);
  // Eight arguments go in the call's list and the other five go on the stack from sp + 0x50, in
  // 8-byte slots with the 32-bit value in the low half. The ninth is therefore at 0x54 and the
  // thirteenth at 0x74. The clearing must come before the two stores.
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
  // The status comes back as the plain return value, even from WSAGetLastError, so no socket error
  // word or Winsock code appears here.
  STANDIN_CHECK(K(NetDll_socket, 1, 2, 2, 17) == 0xC0000002u, 1);
  STANDIN_CHECK(K(NetDll_inet_addr, StandinText(base, text, "198.18.0.7")) == 0xC0000002u, 2);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 0xC0000002u, 3);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// Account one hosts a session and echoes every datagram on port 1000 back to its sender
// until "bye" comes; then deletes the session once the joiner has left.
PPC_FUNC_IMPL(sub_829BDC00) {
  StandinEnterFrame(ctx, base, kFrame);
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, interval = sp + 0x110, ov = sp + 0x120,
                 handleOut = sp + 0x140, block = sp + 0x160, info = sp + 0x1A0, nonce = sp + 0x1E0,
                 addr = sp + 0x200, from = sp + 0x210, fromLength = sp + 0x220, set = sp + 0x240,
                 timeout = sp + 0x360, details = sp + 0x400, data = sp + 0x800;
  constexpr uint32_t kRet = 0x829BDC04;
  STANDIN_CHECK(StandinAwaitXuid(ctx, base, out, interval, kHarborOne, kRet), 1);
  const uint32_t object = StandinSessionHandle(ctx, base, handleOut, kRet);
  STANDIN_CHECK(object != 0, 2);
  StandinFill(base, info, 60, 0);
  StandinFill(base, nonce, 8, 0);
  // The host passes 1 and a zeroed info block. The joiner's matching call passes 0 and the 60
  // bytes it copied from the search result.
  StandinSessionCreateBlock(base, block, object, 1, 4, 0, info, nonce);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kCreate, ov, block, 28, interval, 10000, kRet) == 0, 3);
  const uint32_t s = K(NetDll_socket, 1, 2, 2, 17);
  STANDIN_CHECK(s >= 0x1000 && s < 0x10000000, 4);
  STANDIN_CHECK(K(NetDll_bind, 1, s, StandinSockAddr(base, addr, kHostPort, 0), 16) == 0, 5);
  bool bye = false;
  int echoed = 0;
  // Polled without blocking, so each datagram is taken by recvfrom itself; until "bye", or
  // 30 s without a datagram.
  PPC_STORE_U32(out, 1);
  STANDIN_CHECK(K(NetDll_ioctlsocket, 1, s, kFionbio, out) == 0, 12);
  // Idle time counts the 2 ms delays, not the time spent in calls, so the limit is 15,000 empty
  // polls in a row. Any datagram other than "bye" resets it.
  for (int idle = 0; !bye && idle < 30000;) {
    // The length is both input and output, so it is restored to the full 16 bytes before each
    // receive.
    PPC_STORE_U32(fromLength, 16);
    const uint32_t n = K(NetDll_recvfrom, 1, s, data, 2048, 0, from, fromLength);
    if (n == kSocketError) {
      // An empty queue is the one tolerated failure; any other error code fails the check.
      STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10035, 6);
      StandinDelayMs(ctx, base, interval, 2, kRet);
      idle += 2;
      continue;
    }
    idle = 0;
    STANDIN_CHECK(PPC_LOAD_U32(fromLength) == 16, 6);
    bye = n == 3 && PPC_LOAD_U8(data) == 'b' && PPC_LOAD_U8(data + 1) == 'y' &&
          PPC_LOAD_U8(data + 2) == 'e';
    if (bye) break;
    // A send that finds the path not open yet is lost: the joiner sends again.
    if (K(NetDll_sendto, 1, s, data, n, 0, from, 16) == n) ++echoed;
  }
  // The count may exceed 1000, because the joiner's opening datagram and its resends are echoed
  // too.
  STANDIN_CHECK(bye && echoed >= kDatagrams, 7);
  STANDIN_CHECK(K(NetDll_closesocket, 1, s) == 0, 8);
  const uint32_t left = StandinAwaitSessionDetails(ctx, base, block, ov, object, details, 32, 1, 1,
                                                   interval, 15000, kRet);
  // A refused request and a wait that ran out get separate check numbers, so the two failures can
  // be told apart.
  STANDIN_CHECK(left != kStandinWaitRefused, 9);
  STANDIN_CHECK(left == kStandinWaitMet, 10);
  StandinSessionObjectBlock(base, block, 16, object);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kDelete, ov, block, 16, interval, 10000, kRet) == 0, 11);
  // The handle is closed last because the delete request still names the object.
  K(NtClose, object);
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

// Account two finds and joins account one's session, then sends 1,000 datagrams to the
// host's port 1000 and checks each echo (sender, size, bytes), checks the size limit and a
// QoS lookup of the host, says "bye" and leaves.
PPC_FUNC_IMPL(sub_829BDD00) {
  StandinEnterFrame(ctx, base, kFrame);
  // The large buffers sit back to back: data from 0x800, echo from 0x1000 with its 2048 bytes, and
  // results from 0x1800 with 0x600 bytes, ending at 0x1E00 inside the frame. Enlarging one means
  // moving those after it.
  const uint32_t sp = ctx.r1.u32, out = sp + 0x100, interval = sp + 0x110, ov = sp + 0x120,
                 handleOut = sp + 0x140, block = sp + 0x160, info = sp + 0x1A0, nonce = sp + 0x1E0,
                 privateFlag = sp + 0x1F0, addr = sp + 0x200, from = sp + 0x210,
                 fromLength = sp + 0x220, ipOut = sp + 0x230, set = sp + 0x240,
                 timeout = sp + 0x360, word = sp + 0x370, addresses = sp + 0x380,
                 result = sp + 0x390, to = sp + 0x3A0, details = sp + 0x400, data = sp + 0x800,
                 echo = sp + 0x1000, results = sp + 0x1800;
  constexpr uint32_t kRet = 0x829BDD04, kResultsBytes = 0x600;
  STANDIN_CHECK(StandinAwaitXuid(ctx, base, out, interval, kHarborTwo, kRet), 1);
  uint32_t entry = 0;
  const uint32_t found =
      StandinAwaitHostedSession(ctx, base, block, ov, results, kResultsBytes, kHarborOne, false,
                                interval, 20000, kRet, &entry);
  STANDIN_CHECK(found != kStandinWaitRefused, 2);
  STANDIN_CHECK(found == kStandinWaitMet, 3);
  // `entry` is a guest address set by the search wait, so it is read only after that wait has
  // succeeded. The copy serves both the session create and the address lookup below.
  for (uint32_t i = 0; i < 60; ++i) PPC_STORE_U8(info + i, PPC_LOAD_U8(entry + i));
  const uint32_t object = StandinSessionHandle(ctx, base, handleOut, kRet);
  STANDIN_CHECK(object != 0, 4);
  StandinSessionCreateBlock(base, block, object, 0, 4, 0, info, nonce);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kCreate, ov, block, 28, interval, 10000, kRet) == 0, 5);
  PPC_STORE_U8(privateFlag, 0);
  StandinSessionObjectBlock(base, block, 20, object, privateFlag);
  STANDIN_CHECK(StandinXgiAwait(ctx, base, kJoinMembers, ov, block, 20, interval, 10000, kRet) == 0,
                6);
  // The host's address record becomes an address.
  STANDIN_CHECK(K(NetDll_XNetXnAddrToInAddr, 1, info + 8, 0, ipOut) == 0, 7);
  const uint32_t hostIp = PPC_LOAD_U32(ipOut);
  // The mask keeps 15 bits, so 198.18.x.x and 198.19.x.x both pass: 0xC6130001 masks to
  // 0xC6120000.
  STANDIN_CHECK((hostIp & 0xFFFE0000u) == 0xC6120000u, 8);
  const uint32_t s = K(NetDll_socket, 1, 2, 2, 17);
  STANDIN_CHECK(s >= 0x1000 && s < 0x10000000, 9);
  STANDIN_CHECK(K(NetDll_bind, 1, s, StandinSockAddr(base, addr, kJoinPort, 0), 16) == 0, 10);
  PPC_STORE_U32(word, 1);
  STANDIN_CHECK(K(NetDll_ioctlsocket, 1, s, kFionbio, word) == 0, 11);
  StandinSockAddr(base, to, kHostPort, hostIp);
  // The path is still being punched: the first datagram goes once sends stop answering 10035.
  FillDatagram(base, data, kDatagrams, 16);
  uint32_t sent = kSocketError;
  // Up to 400 tries, 50 ms apart. Success or any error other than 10035 ends the loop, and the
  // check after it tells them apart.
  for (int waited = 0; waited < 20000; waited += 50) {
    sent = K(NetDll_sendto, 1, s, data, 16, 0, to, 16);
    if (sent != kSocketError || K(NetDll_WSAGetLastError) != 10035) break;
    StandinDelayMs(ctx, base, interval, 50, kRet);
  }
  STANDIN_CHECK(sent == 16, 12);
  int matched = 0;
  for (int seq = 0; seq < kDatagrams; ++seq) {
    const uint32_t size = DatagramSize(seq);
    FillDatagram(base, data, seq, size);
    bool back = false;
    for (int attempt = 0; !back && attempt < 4; ++attempt) {
      // A failed send uses up one of the four attempts. The next datagram isn't sent until this
      // one has come back.
      if (K(NetDll_sendto, 1, s, data, size, 0, to, 16) != size) {
        StandinDelayMs(ctx, base, interval, 20, kRet);
        continue;
      }
      // Within 2 s; echoes of earlier datagrams (a resend's twin, the first one) are skipped.
      for (int slice = 0; !back && slice < 20; ++slice) {
        if (!AwaitReadable(ctx, base, s, set, timeout, 100)) continue;
        // One readable signal may cover several queued datagrams, so the queue is drained until a
        // match or until the non-blocking receive fails.
        while (!back) {
          PPC_STORE_U32(fromLength, 16);
          const uint32_t n = K(NetDll_recvfrom, 1, s, echo, 2048, 0, from, fromLength);
          if (n == kSocketError) break;
          // The sender is checked before the content, so stale echoes must come from the host as
          // well.
          STANDIN_CHECK(PPC_LOAD_U32(from + 4) == hostIp && PPC_LOAD_U16(from + 2) == kHostPort,
                        13);
          // The size is compared first, so bytes left in the buffer by an earlier, longer echo are
          // never taken for part of this one.
          back = n == size && SameBytes(base, data, echo, size);
        }
      }
    }
    STANDIN_CHECK(back, 14);
    ++matched;
  }
  STANDIN_CHECK(matched == kDatagrams, 15);
  std::fprintf(stderr, "[standin] coop-join: %d/%d datagrams echoed, checksums match\n", matched,
               kDatagrams);
  // One byte over the 2016 that the last datagram of the run just used.
  STANDIN_CHECK(K(NetDll_sendto, 1, s, data, 2017, 0, to, 16) == kSocketError, 16);
  STANDIN_CHECK(K(NetDll_WSAGetLastError) == 10040, 17);
  // QoS of the host: one probe back and a round trip below a second.
  PPC_STORE_U32(addresses, info + 8);
  StandinFill(base, sp + 0x50, 0x28, 0);
  PPC_STORE_U32(sp + 0x54, 1);
  PPC_STORE_U32(sp + 0x74, result);
  STANDIN_CHECK(K(NetDll_XNetQosLookup, 1, 1, addresses, 0, 0, 0, 0, 0) == 0, 18);
  // The result is read straight after the call with no wait, so it must be complete on return: one
  // entry in the first word, 0 in the second, and the entry itself from offset 8. The release
  // comes after the last read.
  const uint32_t qos = PPC_LOAD_U32(result);
  STANDIN_CHECK(qos != 0 && PPC_LOAD_U32(qos) == 1 && PPC_LOAD_U32(qos + 4) == 0, 19);
  STANDIN_CHECK(PPC_LOAD_U8(qos + 8) == 3 && PPC_LOAD_U16(qos + 8 + 4) == 1, 20);
  STANDIN_CHECK(PPC_LOAD_U16(qos + 8 + 12) < 1000, 21);
  STANDIN_CHECK(K(NetDll_XNetQosRelease, 1, qos) == 0, 22);
  StandinText(base, data, "bye");
  // A datagram can be lost, so "bye" goes out three times with the send results ignored. The host
  // stops at the first one it receives. The length 3 leaves out the terminator, as the host's test
  // expects.
  for (int i = 0; i < 3; ++i) {
    K(NetDll_sendto, 1, s, data, 3, 0, to, 16);
    StandinDelayMs(ctx, base, interval, 100, kRet);
  }
  STANDIN_CHECK(K(NetDll_closesocket, 1, s) == 0, 23);
  // Leaving comes after "bye" because the host, once its echo loop ends, waits for this departure
  // before deleting the session.
  StandinSessionObjectBlock(base, block, 20, object);
  STANDIN_CHECK(
      StandinXgiAwait(ctx, base, kLeaveMembers, ov, block, 20, interval, 10000, kRet) == 0, 24);
  K(NtClose, object);
  (void)details;
  ctx.r3.u64 = 0;
  StandinLeaveFrame(ctx, base);
}

PPC_WEAK_FUNC(sub_829BDA00);
PPC_WEAK_FUNC(sub_829BDB00);
PPC_WEAK_FUNC(sub_829BDC00);
PPC_WEAK_FUNC(sub_829BDD00);
