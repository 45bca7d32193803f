// The network self-test: the socket, XNet and QoS answers through their typed bodies with
// guest memory from the guest heap, offline, so the answers the title relies on before any
// session are checked at start.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/net_internal.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"

namespace {
// Exercises the socket, XNet and QoS entry points the way the title calls them, through guest
// addresses, and counts the answers that differ from the expected ones. The run is opt-in and
// needs session handling enabled and the client offline, since the expected codes are the offline
// ones. The three tests share only the failure counter, which is reset before them and read for
// the summary line.
constexpr char kSourceName[] = "runtime/kernel/qnet_net";
std::atomic<int> g_selfTestFailures{0};

void Failed(int line, const char* condition) {
  std::fprintf(stderr, "[qnet] SELF-TEST FAILED %s:%d: %s\n", kSourceName, line, condition);
  g_selfTestFailures.fetch_add(1);
}
// The checked expression often holds the call under test itself, so it must be evaluated exactly
// once and in every build.
#define NET_CHECK(c)                \
  do {                              \
    if (!(c)) Failed(__LINE__, #c); \
  } while (0)

void PutSockAddr(uint8_t* at, uint16_t port, uint32_t address) {
  std::memset(at, 0, kSockAddrBytes);
  StoreBe16(at, 2);
  StoreBe16(at + 2, port);
  StoreBe32(at + 4, address);
}

void PutText(uint8_t* at, const char* text) { std::memcpy(at, text, std::strlen(text) + 1); }

void TestSocketLifecycle() {
  GuestScratch word(4), value(4), addr(kSockAddrBytes), data(16), from(kSockAddrBytes),
      fromLength(4), reads(kFdSetBytes), writes(kFdSetBytes);
  if (!word.ok() || !value.ok() || !addr.ok() || !data.ok() || !from.ok() || !fromLength.ok() ||
      !reads.ok() || !writes.ok()) {
    // A string literal is never null, so its negation is always false: this records a failure
    // whose printed condition names the cause.
    NET_CHECK(!"guest scratch");
    return;
  }
  const uint32_t s = NetDll_socket_x(1, 2, 2, 254);
  NET_CHECK(s != kSocketError && s >= 0x1000);
  // Non-blocking mode has to be set first, or the receive from an empty socket below could wait
  // instead of answering.
  StoreBe32(word.host(), 1);
  NET_CHECK(NetDll_ioctlsocket_x(1, s, kFionbio, word.guest()) == 0);
  StoreBe32(value.host(), 1);
  NET_CHECK(NetDll_setsockopt_x(1, s, 0xFFFF, 4, value.guest(), 4) == 0);
  PutSockAddr(addr.host(), 1005, 0);
  NET_CHECK(NetDll_bind_x(1, s, addr.guest(), kSockAddrBytes) == 0);
  GuestSocketView view;
  NET_CHECK(NetSocketView(s, &view) && view.nonblocking && view.boundPort == 1005);
  PutSockAddr(addr.host(), 1005, 0xC6120001u);
  NET_CHECK(NetDll_sendto_x(1, s, data.guest(), 16, 0, addr.guest(), kSockAddrBytes) ==
                kSocketError &&
            NetLastError() == kWsaEHOSTUNREACH);
  PutSockAddr(addr.host(), 1005, 0xFFFFFFFFu);
  NET_CHECK(NetDll_sendto_x(1, s, data.guest(), 16, 0, addr.guest(), kSockAddrBytes) == 16);
  StoreBe32(fromLength.host(), kSockAddrBytes);
  NET_CHECK(NetDll_recvfrom_x(1, s, data.guest(), 16, 0, from.guest(), fromLength.guest()) ==
                kSocketError &&
            NetLastError() == kWsaEWOULDBLOCK);
  // Each set is a count followed by socket handles. With nothing queued, select drops the socket
  // from the read set and keeps it in the write set, so the total is 1.
  StoreBe32(reads.host(), 1);
  StoreBe32(reads.host() + 4, s);
  StoreBe32(writes.host(), 1);
  StoreBe32(writes.host() + 4, s);
  GuestScratch timeout(8);  // zero-filled: a zero time-out
  NET_CHECK(timeout.ok() &&
            NetDll_select_x(1, reads.guest(), writes.guest(), 0, timeout.guest()) == 1);
  NET_CHECK(LoadBe32(reads.host()) == 0 && LoadBe32(writes.host()) == 1);
  NET_CHECK(NetDll___WSAFDIsSet_x(s, writes.guest()) == 1 &&
            NetDll___WSAFDIsSet_x(s, reads.guest()) == 0);
  NET_CHECK(NetDll_socket_x(1, 2, 1, 6) == kSocketError && NetLastError() == kWsaEPROTONOSUPPORT);
  NET_CHECK(NetDll_closesocket_x(1, s) == 0);
  NET_CHECK(NetDll_closesocket_x(1, s) == kSocketError && NetLastError() == kWsaENOTSOCK);
}

void TestQosShape() {
  GuestScratch addresses(4), result(4), block(80);
  if (!addresses.ok() || !result.ok() || !block.ok()) {
    NET_CHECK(!"guest scratch");
    return;
  }
  // The 0xAAAAAAAA fill proves that the failing lookup itself clears the result word; a fresh
  // scratch block would hold 0 anyway.
  StoreBe32(result.host(), 0xAAAAAAAAu);
  NET_CHECK(NetDll_XNetQosLookup_x(1, 1, addresses.guest(), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   result.guest()) == uint32_t(kWsaENETDOWN));
  NET_CHECK(LoadBe32(result.host()) == 0);
  StoreBe32(result.host(), 0xAAAAAAAAu);
  NET_CHECK(NetDll_XNetQosServiceLookup_x(1, 0, 0, result.guest()) == uint32_t(kWsaENETDOWN));
  NET_CHECK(LoadBe32(result.host()) == 0);
  // The block's layout as the title reads it: three entries, the third a member's.
  uint8_t* b = block.host();
  StoreBe32(b, 3);
  StoreBe32(b + 4, 0);
  // The third entry starts at 8 + 2 * 24 = 56 and ends at 80, the size of the block; the 42 passed
  // in appears at entry offsets 12 and 14.
  WriteQosMemberEntry(b + kQosHeaderBytes + 2 * kQosInfoBytes, 42);
  NET_CHECK(LoadBe32(b) == 3 && LoadBe32(b + 4) == 0);
  NET_CHECK(b[56] == 3 && LoadBe16(b + 58) == 1 && LoadBe16(b + 60) == 1);
  NET_CHECK(LoadBe16(b + 68) == 42 && LoadBe16(b + 70) == 42);
  NET_CHECK(LoadBe32(b + 72) == 1000000 && LoadBe32(b + 76) == 1000000);
  NET_CHECK(NetDll_XNetQosListen_x(1, 0, 0, 0, 0, 0x10) == 0);
}

void TestAddresses() {
  GuestScratch text(32), record(kXnAddrRecordBytes + 8), out(4);
  if (!text.ok() || !record.ok() || !out.ok()) {
    NET_CHECK(!"guest scratch");
    return;
  }
  PutText(text.host(), "198.18.0.7");
  NET_CHECK(NetDll_inet_addr_x(text.guest()) == 0xC6120007u);
  PutText(text.host(), "not an address");
  NET_CHECK(NetDll_inet_addr_x(text.guest()) == 0xFFFFFFFFu);
  NET_CHECK(NetDll_XNetInAddrToXnAddr_x(1, 0xC6120001u, record.guest(), 0) == uint32_t(kWsaEINVAL));
  const uint32_t a = QnetSession_InAddrForPeer(0x0009000000000123ull);
  NET_CHECK((a & 0xFFFE0000u) == 0xC6120000u);
  // The session id goes into the 8 bytes kept free behind the record, which are filled first so
  // that a missing write shows.
  StoreBe64(record.host() + kXnAddrRecordBytes, 0xAAAAAAAAAAAAAAAAull);
  NET_CHECK(
      NetDll_XNetInAddrToXnAddr_x(1, a, record.guest(), record.guest() + kXnAddrRecordBytes) == 0);
  NET_CHECK(LoadBe64(record.host() + kXnAddrRecordBytes) == QnetPort().peering_session());
  NET_CHECK(NetDll_XNetXnAddrToInAddr_x(1, record.guest(), 0, out.guest()) == 0);
  NET_CHECK(LoadBe32(out.host()) == a);
}
}  // namespace

void QnetNet_SelfTest() {
  const char* v = std::getenv("TG_QNET_NET_TEST");
  if (v == nullptr || v[0] != '1') return;
  if (!QnetSession_Enabled()) {
    std::fprintf(stderr, "[qnet] net self-test skipped: TG_QNET_COOP is not set\n");
    return;
  }
  if (QnetPort().online()) {
    std::fprintf(stderr, "[qnet] net self-test skipped: signed in to Live\n");
    return;
  }
  g_selfTestFailures = 0;
  TestSocketLifecycle();
  TestQosShape();
  TestAddresses();
  if (g_selfTestFailures == 0)
    std::fprintf(stderr, "[qnet] net self-test: the socket family answers\n");
  else
    std::fprintf(stderr, "[qnet] net self-test: %d FAILURE(S)\n", g_selfTestFailures.load());
}

// A result of 0 does not prove that the test ran: a skip leaves the counter untouched.
int QnetNet_SelfTestFailures() { return g_selfTestFailures.load(); }
