// The emulated UDP sockets over the scripted peer channel: the co-op switch, the error
// table, the port header, routing by destination port, the inbox limit, select's set
// rewriting and the routing it does first, and the guest ranges every call checks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/kernel/online/qnet_session_internal.h"
#include "tests/runtime/kernel/online/net_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
// The trace switch is read once per process: on for every test here.
const bool kTraceOn = (setenv("TG_NET_LOG", "1", 1), true);

using QnetSockets = NetFixture;

// Unsigned, so that EXPECT_EQ can compare it with the uint32_t error codes without mixing signs.
uint32_t Err() { return uint32_t(NetLastError()); }

// A select that may block: run on a thread of its own and given 30 s. One that has not
// returned by then can be neither woken nor joined, so the program ends with the reason.
uint32_t SelectWithin30s(uint32_t reads, uint32_t writes, uint32_t excepts, uint32_t timeout) {
  // The promise carries the answer out of the thread, and the future gives a wait with a limit,
  // which std::thread::join does not have.
  std::promise<uint32_t> result;
  std::future<uint32_t> done = result.get_future();
  std::thread t([&] { result.set_value(NetDll_select_x(1, reads, writes, excepts, timeout)); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "[test] select did not return within 30 s: routing or its wake broke\n");
    // _Exit need not flush stdio buffers, so the reason is pushed out first.
    std::fflush(stderr);
    // _Exit runs no destructors. Leaving by return would destroy a std::thread that is still
    // joinable, which calls std::terminate, while the thread still refers to locals of this
    // function.
    std::_Exit(1);
  }
  t.join();
  return done.get();
}
// Eight digits and the terminating zero fill the nine bytes: 0x1000 becomes "00001000", the form
// handles have in the log lines.
std::string Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// The switch is checked in the imports and not in the NetDll_..._x functions behind them. That is
// why Bound can still create and bind a socket here, and why the other tests on this fixture run
// with co-op off.
TEST_F(QnetSockets, EveryImportAnswersNotImplementedWhileCoopIsOff) {
  ASSERT_FALSE(QnetSession_Enabled());
  PPCFunc* imports[] = {__imp__NetDll_socket,      __imp__NetDll_closesocket,
                        __imp__NetDll_shutdown,    __imp__NetDll_ioctlsocket,
                        __imp__NetDll_setsockopt,  __imp__NetDll_bind,
                        __imp__NetDll_connect,     __imp__NetDll_listen,
                        __imp__NetDll_accept,      __imp__NetDll_select,
                        __imp__NetDll_recv,        __imp__NetDll_recvfrom,
                        __imp__NetDll_send,        __imp__NetDll_sendto,
                        __imp__NetDll_inet_addr,   __imp__NetDll_WSAGetLastError,
                        __imp__NetDll___WSAFDIsSet};
  const uint32_t s = Bound(1000);
  const uint32_t text = Text("198.18.0.7");
  GuestCall g;
  for (PPCFunc* import : imports) {
    // A marker value: an import that got past the switch and failed or set an error would replace
    // it.
    NetSetLastError(4321);
    // Arguments that would succeed for most imports: nothing may happen.
    EXPECT_EQ(g.Call(import, {1, s, 2, 17, 0, 0}), 0xC0000002u);
    // inet_addr takes its text as the first argument, so the argument set above would not be a
    // fair try for it.
    EXPECT_EQ(g.Call(import, {text}), 0xC0000002u);
    EXPECT_EQ(NetLastError(), 4321);
  }
  // Had closesocket gone through, the handle would have no view; had bind gone through, the port
  // could have changed.
  GuestSocketView view;
  ASSERT_TRUE(NetSocketView(s, &view));
  EXPECT_EQ(view.boundPort, 1000);
}

TEST_F(QnetSockets, AnUnknownHandleIsNotASocket) {
  // Handles start at 0x1000, so this value lies just below the first one that can be given out.
  const uint32_t unknown = 0x0FFF;
  // The buffer and the address are good ones, which leaves the handle as the reason for each
  // refusal.
  const uint32_t buffer = TestGuestAlloc(64), to = SockAddr(1000, 0xFFFFFFFFu);
  const std::function<uint32_t()> calls[] = {
      [&] { return NetDll_closesocket_x(1, unknown); },
      [&] { return NetDll_ioctlsocket_x(1, unknown, kFionbio, Word(1)); },
      [&] { return NetDll_ioctlsocket_x(1, unknown, kFionread, Word(0)); },
      [&] { return NetDll_setsockopt_x(1, unknown, 0xFFFF, 4, Word(1), 4); },
      [&] { return NetDll_bind_x(1, unknown, SockAddr(1000, 0), 16); },
      [&] { return NetDll_connect_x(1, unknown, to, 16); },
      [&] { return NetDll_sendto_x(1, unknown, buffer, 8, 0, to, 16); },
      [&] { return NetDll_send_x(1, unknown, buffer, 8, 0); },
      [&] { return NetDll_recvfrom_x(1, unknown, buffer, 8, 0, 0, 0); },
  };
  int i = 0;
  for (const auto& call : calls) {
    // Reset so that each call has to set the error itself and cannot pass on the one before.
    NetSetLastError(0);
    EXPECT_EQ(call(), kSocketError) << "call " << i;
    EXPECT_EQ(Err(), uint32_t(kWsaENOTSOCK)) << "call " << i;
    ++i;
  }
}

// A socket is refused by family first, then by type. Family 2 with type 2 is the accepted pair; a
// stream socket (type 1) and type 3 get the same error, but only the stream request is explained
// in the log.
TEST_F(QnetSockets, SocketCreationRefusalsAndTheSixtyFourLimit) {
  struct Case {
    uint32_t family, type;
    int error;
    bool streamLine;
  } cases[] = {{23, 2, kWsaEAFNOSUPPORT, false},
               {2, 1, kWsaEPROTONOSUPPORT, true},
               {2, 3, kWsaEPROTONOSUPPORT, false}};
  for (const Case& c : cases) {
    uint32_t r = 0;
    const std::string err = CaptureStderr([&] { r = NetDll_socket_x(1, c.family, c.type, 6); });
    EXPECT_EQ(r, kSocketError);
    EXPECT_EQ(Err(), uint32_t(c.error));
    EXPECT_EQ(Has(err,
                  "[kernel] [qnet] socket(SOCK_STREAM) refused: no stream transport over the "
                  "punched path\n"),
              c.streamLine)
        << err;
  }
  std::vector<uint32_t> handles;
  for (int i = 0; i < 64; ++i) {
    handles.push_back(NetDll_socket_x(1, 2, 2, 17));
    ASSERT_GE(handles.back(), 0x1000u);
    // Handles rise strictly, which the check on reuse below depends on.
    if (i > 0) EXPECT_GT(handles[i], handles[i - 1]);
  }
  // The 65th socket fails although its arguments are good: the limit counts open sockets.
  EXPECT_EQ(NetDll_socket_x(1, 2, 2, 17), kSocketError);
  EXPECT_EQ(Err(), uint32_t(kWsaENETDOWN));
  // Closing one makes room for another. The room is reused but the number is not, so a stale
  // handle cannot reach somebody else's socket.
  EXPECT_EQ(NetDll_closesocket_x(1, handles[3]), 0u);
  const uint32_t again = NetDll_socket_x(1, 2, 2, 17);
  EXPECT_GT(again, handles.back());  // a closed handle is never given out again
  EXPECT_EQ(NetDll_closesocket_x(1, again), 0u);
  // A second close is an error and not a silent success.
  EXPECT_EQ(NetDll_closesocket_x(1, again), kSocketError);
  EXPECT_EQ(Err(), uint32_t(kWsaENOTSOCK));
}

// A datagram on the channel is a 4-byte header and then the payload. The header has the sender's
// bound port and the destination port, both big-endian: 1001 to 3000 starts 03 E9 0B B8.
TEST_F(QnetSockets, SendsCarryThePortHeaderAndMapChannelFailures) {
  const uint32_t member = Member(kHost, 2);
  // The second argument of Member is the state of the peer channel: 1 is still punching and 3 has
  // failed, and the two map to different errors. A punching peer is worth a retry, so it gives
  // kWsaEWOULDBLOCK.
  const uint32_t punching = Member(0x0009000000000021ull, 1);
  const uint32_t failed = Member(0x0009000000000022ull, 3);
  const uint32_t s = Bound(1001);
  // One byte more than the largest payload, 2016. With its header that payload makes 2020 bytes.
  std::vector<uint8_t> payload(2017);
  // The pattern repeats only after 256 bytes, so a payload shifted by the header's four bytes
  // would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  const uint32_t buffer = Bytes(payload);
  // carried says whether the datagram reaches the channel. The two broadcasts answer their full
  // length and carry nothing, and the second shows that the 2016 limit is not applied to them.
  struct Case {
    const char* name;
    uint32_t ip, length;
    uint32_t result;
    int error;
    bool carried;
  } cases[] = {
      {"2016 to a member", member, 2016, 2016, 0, true},
      {"one byte to a member", member, 1, 1, 0, true},
      {"2017 to a member", member, 2017, kSocketError, kWsaEMSGSIZE, false},
      {"no member behind 198.18.0.1", 0xC6120001u, 16, kSocketError, kWsaEHOSTUNREACH, false},
      {"a member still punching", punching, 16, kSocketError, kWsaEWOULDBLOCK, false},
      {"a member whose punching failed", failed, 16, kSocketError, kWsaEHOSTUNREACH, false},
      {"broadcast", 0xFFFFFFFFu, 16, 16, 0, false},
      {"fake-net broadcast", 0xC613FFFFu, 2017, 2017, 0, false},
  };
  for (const Case& c : cases) {
    // Counting before and after catches a refused send that reaches the channel anyway.
    const size_t before = fake.Sent().size();
    NetSetLastError(0);
    EXPECT_EQ(NetDll_sendto_x(1, s, buffer, c.length, 0, SockAddr(3000, c.ip), 16), c.result)
        << c.name;
    EXPECT_EQ(NetLastError(), c.error) << c.name;
    const auto sent = fake.Sent();
    ASSERT_EQ(sent.size(), before + (c.carried ? 1 : 0)) << c.name;
    if (!c.carried) continue;
    const auto& [xuid, bytes] = sent.back();
    EXPECT_EQ(xuid, kHost);
    ASSERT_EQ(bytes.size(), c.length + 4) << c.name;
    EXPECT_EQ(LoadBe16(bytes.data()), 1001);
    EXPECT_EQ(LoadBe16(bytes.data() + 2), 3000);
    EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.end(), payload.begin())) << c.name;
  }
  // send: unconnected, then to the connected member's port.
  EXPECT_EQ(NetDll_send_x(1, s, buffer, 8, 0), kSocketError);
  EXPECT_EQ(Err(), uint32_t(kWsaENOTCONN));
  // connect stores the peer for later sends. The bound port is still the source, and 1005 becomes
  // the destination in the header.
  EXPECT_EQ(NetDll_connect_x(1, s, SockAddr(1005, member), 16), 0u);
  EXPECT_EQ(NetDll_send_x(1, s, buffer, 8, 0), 8u);
  EXPECT_EQ(LoadBe16(fake.Sent().back().second.data() + 2), 1005);
}

TEST_F(QnetSockets, TheSendTraceLine) {
  const uint32_t member = Member(kHost);
  const uint32_t s = Bound(1001);
  // The line gives both ports, the payload size and the size with the header: 20 + 4 = 24.
  const std::string err = CaptureStderr(
      [&] { NetDll_sendto_x(1, s, TestGuestAlloc(20), 20, 0, SockAddr(1000, member), 16); });
  EXPECT_TRUE(Has(err, "[kernel] [net] send 1001->1000 peer 0009000000000019 20B -> 24\n")) << err;
}

// All sockets share one peer channel, so whichever socket receives must sort what it finds. A
// single recv on A takes all four datagrams: the first goes to B's inbox, the second has no
// socket, the third is too short to have ports, and the fourth is A's own.
TEST_F(QnetSockets, DatagramsAreRoutedByTheirDestinationPort) {
  const uint32_t memberIp = Member(kHost);
  const uint32_t a = Bound(1000), b = Bound(1001);
  fake.Deliver(kHost, Packet(2000, 1001, {1, 2, 3}));
  fake.Deliver(kHost, Packet(2000, 1002, {9}));
  fake.Deliver(kHost, {0, 1, 2});  // shorter than its header
  fake.Deliver(kHost, Packet(2001, 1000, {4, 5}));
  const uint32_t buffer = TestGuestAlloc(64), from = TestGuestAlloc(16), fromLength = Word(16);
  uint32_t r = 0;
  std::string err =
      CaptureStderr([&] { r = NetDll_recvfrom_x(1, a, buffer, 64, 0, from, fromLength); });
  ASSERT_EQ(r, 2u);
  EXPECT_EQ(Host(buffer)[0], 4);
  // The sender's address is built from two sources: the port comes from the datagram's header, and
  // the IP is the one assigned to the member whose channel delivered it.
  EXPECT_EQ(LoadBe16(Host(from)), 2);
  EXPECT_EQ(LoadBe16(Host(from) + 2), 2001);
  EXPECT_EQ(LoadBe32(Host(from) + 4), memberIp);
  EXPECT_EQ(LoadBe32(Host(fromLength)), 16u);
  EXPECT_TRUE(Has(err, "[kernel] [net] recv 1001<-2000 peer 0009000000000019 3B -> sock " +
                           Hex8(b) + " inbox (0)\n"))
      << err;
  EXPECT_TRUE(Has(err,
                  "[kernel] [net] DROP recv to port 1002<-2000 peer 0009000000000019 1B: no "
                  "socket bound to 1002\n"))
      << err;
  EXPECT_TRUE(Has(err, "[kernel] [net] recv 1000<-2001 peer 0009000000000019 2B -> sock " +
                           Hex8(a) + " (mine)\n"))
      << err;
  // A's inbox is empty again; B's datagram waits for B.
  EXPECT_EQ(NetDll_recvfrom_x(1, a, buffer, 64, 0, 0, 0), kSocketError);
  // A socket from Bound is non-blocking unless asked otherwise, so an empty inbox gives this error
  // and does not wait.
  EXPECT_EQ(Err(), uint32_t(kWsaEWOULDBLOCK));
  GuestSocketView view;
  ASSERT_TRUE(NetSocketView(b, &view));
  // The datagram for port 1001 was stored by A's recv, before B made any call.
  EXPECT_EQ(view.inbox, 1u);
  // A short buffer takes what fits; the rest of the datagram is lost.
  EXPECT_EQ(NetDll_recvfrom_x(1, b, buffer, 2, 0, 0, 0), 2u);
  // The 3-byte datagram gave 2 bytes to the short buffer, and its last byte is not kept for this
  // call.
  EXPECT_EQ(NetDll_recvfrom_x(1, b, buffer, 64, 0, 0, 0), kSocketError);
}

TEST_F(QnetSockets, AShortSenderLengthIsRefusedAndTheDatagramStays) {
  Member(kHost);
  const uint32_t s = Bound(1000);
  fake.Deliver(kHost, Packet(2000, 1000, {7, 7, 7}));
  // The length word says 8, but a sender address takes 16 bytes.
  const uint32_t buffer = TestGuestAlloc(16), from = TestGuestAlloc(16), fromLength = Word(8);
  // A marker in the second half of the address, beyond the 8 bytes the caller offered.
  StoreBe32(Host(from) + 8, 0xAAAAAAAAu);
  EXPECT_EQ(NetDll_recvfrom_x(1, s, buffer, 16, 0, from, fromLength), kSocketError);
  EXPECT_EQ(Err(), uint32_t(kWsaEINVAL));
  EXPECT_EQ(LoadBe32(Host(from) + 8), 0xAAAAAAAAu);
  // With the length corrected the same datagram arrives whole, so the length is checked before
  // anything leaves the inbox.
  StoreBe32(Host(fromLength), 16);
  EXPECT_EQ(NetDll_recvfrom_x(1, s, buffer, 16, 0, from, fromLength), 3u);
}

TEST_F(QnetSockets, ReadableBytesIs2020ForTheOwnPortOnly) {
  Member(kHost);
  const uint32_t a = Bound(1000), b = Bound(1001);
  const uint32_t word = Word(0xAAAAAAAAu);
  // The query succeeds with nothing waiting, and the 0 it writes replaces the marker.
  EXPECT_EQ(NetDll_ioctlsocket_x(1, a, kFionread, word), 0u);
  EXPECT_EQ(LoadBe32(Host(word)), 0u);
  // A datagram for B does not make A readable, and is then waiting in B's inbox.
  fake.Deliver(kHost, Packet(2000, 1001, {1}));
  EXPECT_EQ(NetDll_ioctlsocket_x(1, a, kFionread, word), 0u);
  EXPECT_EQ(LoadBe32(Host(word)), 0u);
  // The answer is 2020 for a datagram with a single byte of payload. It tells that something is
  // waiting and how large a buffer is enough, not the size of the next datagram.
  EXPECT_EQ(NetDll_ioctlsocket_x(1, b, kFionread, word), 0u);
  EXPECT_EQ(LoadBe32(Host(word)), 2020u);
  // An unknown command and a missing output word are kept apart by their errors.
  EXPECT_EQ(NetDll_ioctlsocket_x(1, a, 0x12345678u, word), kSocketError);
  EXPECT_EQ(Err(), uint32_t(kWsaEOPNOTSUPP));
  EXPECT_EQ(NetDll_ioctlsocket_x(1, a, kFionread, 0), kSocketError);
  EXPECT_EQ(Err(), uint32_t(kWsaEINVAL));
}

// A full inbox drops its oldest datagram to take a new one. The number in each body tells which of
// them went.
TEST_F(QnetSockets, AnInboxKeepsTheNewest8192) {
  Member(kHost);
  const uint32_t taker = Bound(1000), keeper = Bound(1001);
  for (uint32_t i = 0; i < 8193; ++i) {
    std::vector<uint8_t> body(4);
    StoreBe32(body.data(), i);
    fake.Deliver(kHost, Packet(2000, 1001, body));
  }
  const uint32_t buffer = TestGuestAlloc(16);
  // Each pass of the taker routes at most 64.
  for (int pass = 0; pass < 200 && fake.PendingDatagrams() > 0; ++pass)
    EXPECT_EQ(NetDll_recvfrom_x(1, taker, buffer, 16, 0, 0, 0), kSocketError);
  // 8193 datagrams at 64 a pass need 129 passes (128 * 64 = 8192), so 200 is room enough and still
  // ends the loop if routing stops. The taker gets an error each time because nothing is addressed
  // to its port.
  EXPECT_EQ(fake.PendingDatagrams(), 0);
  GuestSocketView view;
  ASSERT_TRUE(NetSocketView(keeper, &view));
  EXPECT_EQ(view.inbox, 8192u);
  // Number 0 was pushed out by number 8192, which makes 1 the oldest one left.
  ASSERT_EQ(NetDll_recvfrom_x(1, keeper, buffer, 16, 0, 0, 0), 4u);
  EXPECT_EQ(LoadBe32(Host(buffer)), 1u);
}

// A set is a count word followed by handles. select cuts each set down to the sockets that qualify
// and answers how many remain in the read and write sets together. A known socket is always
// writable here.
TEST_F(QnetSockets, SelectRewritesTheSets) {
  Member(kHost);
  const uint32_t a = Bound(1000), b = Bound(1001), unknown = 0x0FFF;
  // A time-out is two words, seconds and then microseconds: zero polls once, negative has -1
  // seconds, and soon is 2000 microseconds, or 2 ms.
  const uint32_t zero = TestGuestAlloc(8), negative = TestGuestAlloc(8), soon = TestGuestAlloc(8);
  StoreBe32(Host(negative), uint32_t(-1));
  StoreBe32(Host(soon) + 4, 2000);
  // A readCount of -1 lets the set's count match its handles; another value is written as the
  // count. A timeout of 0 is a null pointer and means no deadline, so such a case needs something
  // that is ready.
  struct Case {
    const char* name;
    std::vector<uint32_t> reads, writes;
    int64_t readCount;
    std::vector<std::vector<uint8_t>> arriving;
    uint32_t timeout;
    uint32_t result, readsLeft, writesLeft;
  } cases[] = {
      {"read and write set of one socket, nothing waiting", {a}, {a}, -1, {}, zero, 1, 0, 1},
      {"read only, nothing waiting", {a, b}, {}, -1, {}, zero, 0, 0, 0},
      {"a negative time-out checks once", {a}, {}, -1, {}, negative, 0, 0, 0},
      {"a deadline that passes", {a}, {}, -1, {}, soon, 0, 0, 0},
      {"unknown handles are not kept", {unknown, a}, {unknown}, -1, {}, zero, 0, 0, 0},
      {"data for one keeps every known reader",
       {unknown, a, b},
       {},
       -1,
       {Packet(2000, 1001, {1})},
       zero,
       2,
       2,
       0},
      {"data for another port makes nobody readable",
       {a},
       {},
       -1,
       {Packet(2000, 1001, {1})},
       zero,
       0,
       0,
       0},
      {"a count above 64 reads 64 entries",
       {a},
       {b},
       1000,
       {Packet(2000, 1000, {1})},
       zero,
       2,
       1,
       1},
      {"no deadline returns once writable", {}, {unknown, b}, -1, {}, 0, 1, 0, 1},
      {"no deadline returns once readable", {a}, {}, -1, {Packet(2000, 1000, {1})}, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Delivered to the channel and not to an inbox, so a case expecting a readable socket depends
    // on select routing it first.
    for (const auto& p : c.arriving) fake.Deliver(kHost, p);
    const uint32_t reads = c.reads.empty() ? 0 : FdSet(c.reads, c.readCount);
    const uint32_t writes = c.writes.empty() ? 0 : FdSet(c.writes);
    // Filled with two known sockets in each case, so the count of 0 checked below shows that the
    // exception set is emptied.
    const uint32_t excepts = FdSet({a, b});
    // The word at offset 12 is the third handle. With {unknown, a, b} cut to two, it must still
    // hold b: the count shrinks, but entries beyond it are not cleared.
    const uint32_t tail = reads != 0 ? LoadBe32(Host(reads) + 4 + 4 * 2) : 0;
    EXPECT_EQ(SelectWithin30s(reads, writes, excepts, c.timeout), c.result);
    if (reads != 0) {
      EXPECT_EQ(LoadBe32(Host(reads)), c.readsLeft);
      if (c.readsLeft < 3) EXPECT_EQ(LoadBe32(Host(reads) + 4 + 4 * 2), tail);  // left as it was
    }
    if (writes != 0) EXPECT_EQ(LoadBe32(Host(writes)), c.writesLeft);
    EXPECT_EQ(LoadBe32(Host(excepts)), 0u);
    if (reads != 0 && c.readsLeft > 0) {
      // Picks the first handle that is known, since an unknown one may stand at the front of the
      // set. The unknown handle must not be found even if its old value lies beyond the new count.
      EXPECT_EQ(NetDll___WSAFDIsSet_x(c.reads[c.reads[0] == unknown ? 1 : 0], reads), 1u);
      EXPECT_EQ(NetDll___WSAFDIsSet_x(unknown, reads), 0u);
    }
    // Drain what the case left queued.
    const uint32_t buffer = TestGuestAlloc(16);
    // A datagram left in either inbox would make a reader ready in the next case. Both sockets are
    // non-blocking, so each loop ends at the first empty inbox.
    while (NetDll_recvfrom_x(1, a, buffer, 16, 0, 0, 0) != kSocketError) {
    }
    while (NetDll_recvfrom_x(1, b, buffer, 16, 0, 0, 0) != kSocketError) {
    }
  }
  // Nothing to wait for and no time-out would never return.
  EXPECT_EQ(NetDll_select_x(1, 0, 0, 0, 0), kSocketError);
  // Null sets without a time-out are refused at once, so this call can be made without the 30 s
  // guard.
  EXPECT_EQ(Err(), uint32_t(kWsaEINVAL));
}

TEST_F(QnetSockets, ABlockingSelectWakesForADatagramFromAnotherThread) {
  Member(kHost);
  const uint32_t a = Bound(1000);
  const uint32_t reads = FdSet({a});
  // The delivery may come before or after select starts to wait. Both orders must give 1: the
  // first by the check at the start, the second by the wake.
  std::thread peer([&] { fake.Deliver(kHost, Packet(2000, 1000, {5})); });
  EXPECT_EQ(SelectWithin30s(reads, 0, 0, 0), 1u);
  // The thread refers to the fixture's client, so it has to end before the test does.
  peer.join();
  EXPECT_EQ(LoadBe32(Host(reads)), 1u);
}

TEST_F(QnetSockets, BindAndConnectChecks) {
  const uint32_t s = Bound(0);
  // The good bind comes first. The rows after it each break one thing: a length of 15, family 23,
  // a null address, and an address with 8 of its 16 bytes before the end of guest memory.
  struct Case {
    uint32_t address, length;
    bool ok;
  } binds[] = {{SockAddr(1005, 0), 16, true},
               {SockAddr(1005, 0), 15, false},
               {SockAddr(1005, 0, 23), 16, false},
               {0, 16, false},
               {0xFFFFFFF8u, 16, false}};
  for (const Case& c : binds) {
    NetSetLastError(0);
    EXPECT_EQ(NetDll_bind_x(1, s, c.address, c.length), c.ok ? 0u : kSocketError);
    EXPECT_EQ(NetLastError(), c.ok ? 0 : kWsaEINVAL);
  }
  GuestSocketView view;
  ASSERT_TRUE(NetSocketView(s, &view));
  // The refused binds left the port of the good one in place.
  EXPECT_EQ(view.boundPort, 1005);
  EXPECT_EQ(NetDll_connect_x(1, s, SockAddr(7, 0xC6120019u, 23), 16), 0u);  // family unchecked
  // connect checks the length but not the family. It needs no member behind the address either:
  // none is registered in this test.
  EXPECT_EQ(NetDll_connect_x(1, s, SockAddr(7, 0xC6120019u), 12), kSocketError);
  ASSERT_TRUE(NetSocketView(s, &view));
  EXPECT_EQ(view.connectedAddr, 0xC6120019u);
  EXPECT_EQ(view.connectedPort, 7);
}

TEST_F(QnetSockets, RangesOffGuestMemoryAreMissingArgumentsAndNothingIsWritten) {
  Member(kHost);
  const uint32_t s = Bound(1000);
  // Waiting from the start, so a refused recv below that took it anyway would be noticed by the
  // good call at the end.
  fake.Deliver(kHost, Packet(2000, 1000, {1, 2}));
  const uint32_t last = 0xFFFFFFF0u;  // 16 bytes before the end of guest memory
  const uint32_t buffer = TestGuestAlloc(64), to = SockAddr(1000, 0xFFFFFFFFu);
  // The bad ranges begin inside guest addresses and run past the end: 32 bytes from last overrun
  // by 16, and 17 bytes overrun by 1. Null buffers and a receive length of 0 count as missing too.
  // The sender address and its length word are checked separately, each while the other is null.
  const std::function<uint32_t()> calls[] = {
      [&] { return NetDll_sendto_x(1, s, last, 32, 0, to, 16); },
      [&] { return NetDll_sendto_x(1, s, buffer, 8, 0, 0xFFFFFFF8u, 16); },
      [&] { return NetDll_sendto_x(1, s, 0, 8, 0, to, 16); },
      [&] { return NetDll_recvfrom_x(1, s, last, 32, 0, 0, 0); },
      [&] { return NetDll_recvfrom_x(1, s, buffer, 0, 0, 0, 0); },
      [&] { return NetDll_recvfrom_x(1, s, buffer, 8, 0, 0xFFFFFFF8u, 0); },
      [&] { return NetDll_recvfrom_x(1, s, buffer, 8, 0, 0, 0xFFFFFFFEu); },
      [&] { return NetDll_select_x(1, 0xFFFFFF00u, 0, 0, 0); },
      [&] { return NetDll_select_x(1, FdSet({s}), 0, 0, 0xFFFFFFFCu); },
      [&] { return NetDll_ioctlsocket_x(1, s, kFionread, 0xFFFFFFFEu); },
      [&] { return NetDll_send_x(1, s, last, 17, 0); },
  };
  int i = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call(), kSocketError) << "call " << i;
    EXPECT_EQ(Err(), uint32_t(kWsaEINVAL)) << "call " << i;
    ++i;
  }
  // The datagram is still there for a good call.
  EXPECT_EQ(NetDll_recvfrom_x(1, s, buffer, 8, 0, 0, 0), 2u);
  // The set test has no error to give, so a set that cannot be read simply contains nothing.
  EXPECT_EQ(NetDll___WSAFDIsSet_x(s, 0xFFFFFF00u), 0u);
  EXPECT_EQ(NetDll___WSAFDIsSet_x(s, 0), 0u);
}

TEST_F(QnetSockets, InetAddrIsStrict) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {{"198.18.0.7", 0xC6120007u},
               {"0.0.0.0", 0},
               {"255.255.255.255", 0xFFFFFFFFu},
               {"1.2.3", 0xFFFFFFFFu},
               {"1.2.3.4x", 0xFFFFFFFFu},
               {"1.2.3.256", 0xFFFFFFFFu},
               {"not an address", 0xFFFFFFFFu},
               {"1..2.3", 0xFFFFFFFFu},
               {"1.2.3.4.", 0xFFFFFFFFu},
               {" 1.2.3.4", 0xFFFFFFFFu},
               {"", 0xFFFFFFFFu},
               {"01.002.3.4", 0x01020304u}};
  // A marker: neither a refused text nor the null pointer touches the last error.
  NetSetLastError(77);
  for (const Case& c : cases) EXPECT_EQ(NetDll_inet_addr_x(Text(c.text)), c.value) << c.text;
  EXPECT_EQ(NetDll_inet_addr_x(0), 0xFFFFFFFFu);
  EXPECT_EQ(NetLastError(), 77);
}

TEST_F(QnetSockets, SetsockoptIsAcceptedWithItsLine) {
  const uint32_t s = Bound(0);
  // Starts at 1 so that the 0 must come from the call.
  uint32_t r = 1;
  const std::string err =
      CaptureStderr([&] { r = NetDll_setsockopt_x(1, s, 0xFFFF, 4, Word(1), 4); });
  EXPECT_EQ(r, 0u);
  EXPECT_TRUE(
      Has(err, "[kernel] [qnet] setsockopt(" + Hex8(s) + ", level FFFF, option 0004) accepted\n"))
      << err;
}
}  // namespace

namespace {
// With co-op on: the imports read their registers as the title passes them.
class QnetSocketsCoopOn : public NetFixture {
 protected:
  // The switch goes on after the base fixture is ready and comes off before it is torn down. It
  // outlives the fixture object, and tests that expect co-op to be off would fail if it stayed on.
  void SetUp() override {
    NetFixture::SetUp();
    QnetSession_EnableForTest(true);
  }
  void TearDown() override {
    QnetSession_EnableForTest(false);
    NetFixture::TearDown();
  }
};

TEST_F(QnetSocketsCoopOn, TheImportsTakeTheirArgumentsFromTheRegisters) {
  const uint32_t member = Member(kHost);
  GuestCall g;
  // The imports pass a leading 1 that the socket calls take before the handle. inet_addr,
  // __WSAFDIsSet and WSAGetLastError have no such argument, as their calls below show.
  const uint32_t s = g.Call(__imp__NetDll_socket, {1, 2, 2, 17});
  ASSERT_GE(s, 0x1000u);
  ASSERT_LT(s, 0x10000000u);
  EXPECT_EQ(g.Call(__imp__NetDll_bind, {1, s, SockAddr(1000, 0), 16}), 0u);
  // Makes the socket non-blocking. Without it the third recv below would wait for a datagram that
  // does not come.
  EXPECT_EQ(g.Call(__imp__NetDll_ioctlsocket, {1, s, kFionbio, Word(1)}), 0u);
  EXPECT_EQ(g.Call(__imp__NetDll_setsockopt, {1, s, 0xFFFF, 4, Word(1), 4}), 0u);
  // shutdown answers 0 and leaves the socket working: the sends and receives that follow use the
  // same handle.
  EXPECT_EQ(g.Call(__imp__NetDll_shutdown, {1, s, 2}), 0u);
  const uint32_t buffer = Bytes({1, 2, 3, 4, 5});
  EXPECT_EQ(g.Call(__imp__NetDll_sendto, {1, s, buffer, 5, 0, SockAddr(1002, member), 16}), 5u);
  EXPECT_EQ(g.Call(__imp__NetDll_connect, {1, s, SockAddr(1003, member), 16}), 0u);
  EXPECT_EQ(g.Call(__imp__NetDll_send, {1, s, buffer, 3, 0}), 3u);
  ASSERT_EQ(fake.Sent().size(), 2u);
  // sendto named port 1002 and connect named 1003, so this shows that send took the connected
  // port.
  EXPECT_EQ(LoadBe16(fake.Sent()[1].second.data() + 2), 1003);
  fake.Deliver(kHost, Packet(2000, 1000, {9, 8}));
  fake.Deliver(kHost, Packet(2001, 1000, {7}));
  const uint32_t in = TestGuestAlloc(8), from = TestGuestAlloc(16), fromLength = Word(16);
  // recv and recvfrom read the same inbox in order of arrival, so the first gets the 2-byte
  // datagram and the second the 1-byte one.
  EXPECT_EQ(g.Call(__imp__NetDll_recv, {1, s, in, 8, 0}), 2u);
  EXPECT_EQ(g.Call(__imp__NetDll_recvfrom, {1, s, in, 8, 0, from, fromLength}), 1u);
  EXPECT_EQ(LoadBe16(Host(from) + 2), 2001);
  EXPECT_EQ(g.Call(__imp__NetDll_recv, {1, s, in, 8, 0}), kSocketError);
  EXPECT_EQ(g.Call(__imp__NetDll_WSAGetLastError, {}), uint32_t(kWsaEWOULDBLOCK));
  const uint32_t writes = FdSet({s});
  // The import has a count argument before the three sets, which NetDll_select_x does not take.
  // The write set is therefore the fourth argument.
  EXPECT_EQ(g.Call(__imp__NetDll_select, {1, 0, 0, writes, 0, 0}), 1u);
  EXPECT_EQ(g.Call(__imp__NetDll___WSAFDIsSet, {s, writes}), 1u);
  EXPECT_EQ(g.Call(__imp__NetDll_inet_addr, {Text("198.18.0.7")}), 0xC6120007u);
  // Both are refused, but the handle is checked first: a real socket gives kWsaEOPNOTSUPP and an
  // unknown one kWsaENOTSOCK.
  for (PPCFunc* refused : {__imp__NetDll_listen, __imp__NetDll_accept}) {
    EXPECT_EQ(g.Call(refused, {1, s, 0, 0}), kSocketError);
    EXPECT_EQ(g.Call(__imp__NetDll_WSAGetLastError, {}), uint32_t(kWsaEOPNOTSUPP));
    EXPECT_EQ(g.Call(refused, {1, 0x0FFF, 0, 0}), kSocketError);
    EXPECT_EQ(g.Call(__imp__NetDll_WSAGetLastError, {}), uint32_t(kWsaENOTSOCK));
  }
  EXPECT_EQ(g.Call(__imp__NetDll_shutdown, {1, 0x0FFF, 2}), kSocketError);
  EXPECT_EQ(g.Call(__imp__NetDll_closesocket, {1, s}), 0u);
}

// The calling convention passes the first eight integer arguments in registers and the rest in the
// caller's stack frame, so the import has to read those from guest memory through r1.
TEST_F(QnetSocketsCoopOn, TheQosLookupReadsItsLastFiveArgumentsFromTheCallersFrame) {
  fake.isOnline = true;
  Member(kHost, 2, 12);
  GuestCall g;
  const uint32_t addresses = TestGuestAlloc(4), record = TestGuestAlloc(36),
                 result = Word(0xAAAAAAAAu);
  // The lookup takes an array of pointers to address records. The record is made from the peer's
  // own address, so that it leads back to the member registered above.
  ASSERT_TRUE(QnetSession_InAddrToXnAddr(QnetSession_InAddrForPeer(kHost), Host(record)));
  StoreBe32(Host(addresses), record);
  // Arguments 9 to 13: probes, bits per second, flags, event, result-pointer out.
  g.Arg(9, 1);
  g.Arg(10, 0);
  g.Arg(11, 0);
  g.Arg(12, 0);
  g.Arg(13, result);
  EXPECT_EQ(g.Call(__imp__NetDll_XNetQosLookup, {1, 1, addresses, 0, 0, 0, 0, 0}), 0u);
  const uint32_t block = LoadBe32(Host(result));
  ASSERT_NE(block, 0xAAAAAAAAu);
  // The first entry starts 8 bytes into the block, and the half-word at offset 12 in it returns
  // the 12 given to Member.
  EXPECT_EQ(LoadBe16(Host(block) + 8 + 12), 12);
  EXPECT_EQ(g.Call(__imp__NetDll_XNetQosRelease, {1, block}), 0u);
  // The first release ended the block, so the same address is now refused with 10022.
  EXPECT_EQ(g.Call(__imp__NetDll_XNetQosRelease, {1, block}), 10022u);
  // A frame whose argument words leave guest memory is a missing argument.
  g.ctx.r1.u64 = 0xFFFFFFC0u;
  // With r1 at 0xFFFFFFC0 only 64 bytes remain before the end of guest addresses, and the argument
  // words lie beyond them. The register arguments are unchanged, so the frame alone causes the
  // refusal.
  EXPECT_EQ(g.Call(__imp__NetDll_XNetQosLookup, {1, 1, addresses, 0, 0, 0, 0, 0}), 10022u);
}
}  // namespace

namespace {
// The self-test runs only with co-op on and no sign-in. Each case has a child process of its own,
// so the environment variable, the switch and the sockets it sets up do not reach the other tests.
TEST(QnetNetSelfTest, AnswersOfflineWithCoopOnAndSkipsOtherwise) {
  struct Case {
    const char* name;
    bool coop, online;
    const char* line;
  } cases[] = {
      {"co-op on, offline", true, false, "[qnet] net self-test: the socket family answers\n"},
      {"co-op off", false, false, "[qnet] net self-test skipped: TG_QNET_COOP is not set\n"},
      {"signed in", true, true, "[qnet] net self-test skipped: signed in to Live\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunInChild([&] {
      // Set up in the child because this test has no fixture to do it.
      EnsureTestGuestMemory();
      setenv("TG_QNET_NET_TEST", "1", 1);
      FakeQnetClient fake;
      fake.isOnline = c.online;
      QnetSession_EnableForTest(c.coop);
      QnetNet_SelfTest();
      // The parent cannot read the child's variables, so the failure count is passed through
      // stderr.
      std::fprintf(stderr, "failures=%d\n", QnetNet_SelfTestFailures());
    });
    // The exit code shows just that the child ended normally. Failed checks are found through the
    // log text and the printed count.
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_TRUE(Has(r.err, c.line)) << c.name << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "SELF-TEST FAILED")) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "failures=0\n")) << c.name << "\n" << r.err;
    // Skipped runs print only their skip line: no socket was touched.
    if (!c.coop || c.online) EXPECT_FALSE(Has(r.err, "[kernel] [qnet]")) << c.name << "\n" << r.err;
  }
}
}  // namespace
