// The XNet address conversions and the QoS lookups over the scripted client: the golden
// result block, the refusals and the offline answer, and a release that frees only what the
// lookups issued.
#include <string>

#include <gtest/gtest.h>

#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/objects/waits.h"
#include "tests/runtime/kernel/online/net_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using QnetXnet = NetFixture;

// Fills in the arguments these tests do not vary. An event of 0 passes no event, and serviceCount
// is a parameter only so that the refusal test can pass 1.
uint32_t Lookup(uint32_t count, uint32_t addresses, uint32_t resultOut, uint32_t event = 0,
                uint32_t serviceCount = 0) {
  return NetDll_XNetQosLookup_x(1, count, addresses, 0, 0, serviceCount, 0, 0, 1, 0, 0, event,
                                resultOut);
}

// An address record of a XUID, written as the session records carry it.
uint32_t RecordOf(uint64_t xuid) {
  // A record is 36 bytes, with the XUID as a big-endian 64-bit value at offset 24. The XUID goes
  // through InAddrForPeer first, so the session has an address for it before any lookup reads the
  // record.
  const uint32_t at = TestGuestAlloc(36);
  EXPECT_TRUE(QnetSession_InAddrToXnAddr(QnetSession_InAddrForPeer(xuid), MmGetHostAddress(at)));
  return at;
}

TEST_F(QnetXnet, EveryImportAnswersNotImplementedWhileCoopIsOff) {
  ASSERT_FALSE(QnetSession_Enabled());
  PPCFunc* imports[] = {__imp__NetDll_XNetXnAddrToInAddr,   __imp__NetDll_XNetInAddrToXnAddr,
                        __imp__NetDll_XNetQosListen,        __imp__NetDll_XNetQosLookup,
                        __imp__NetDll_XNetQosServiceLookup, __imp__NetDll_XNetQosRelease};
  // The pattern makes a write through the out pointer visible. The pointer goes in the fourth
  // argument, where both address conversions and the service lookup take an output.
  const uint32_t out = Word(0xAAAAAAAAu);
  GuestCall g;
  for (PPCFunc* import : imports) {
    EXPECT_EQ(g.Call(import, {1, 0, 0, out, 0, 0}), 0xC0000002u);
    EXPECT_EQ(LoadBe32(Host(out)), 0xAAAAAAAAu);
  }
}

TEST_F(QnetXnet, TheGoldenLookupBlock) {
  fake.isOnline = true;
  // The 37 is the round trip in milliseconds that comes back twice in the first golden entry.
  Member(kHost, 2, 37);
  const uint32_t addresses = TestGuestAlloc(8), result = Word(0xAAAAAAAAu);
  StoreBe32(Host(addresses), RecordOf(kHost));
  const uint32_t unknown = TestGuestAlloc(36);
  StoreBe64(Host(unknown) + 24, 0x0009000000007777ull);  // never mapped
  StoreBe32(Host(addresses) + 4, unknown);
  GuestCall g;
  const uint32_t handleOut = TestGuestAlloc(4);
  ASSERT_EQ(g.Call(__imp__NtCreateEvent, {handleOut, 0, 0, 0}), 0u);
  const uint32_t event = LoadBe32(Host(handleOut));
  uint32_t r = 1;
  const std::string err = CaptureStderr([&] { r = Lookup(2, addresses, result, event); });
  ASSERT_EQ(r, 0u);
  EXPECT_TRUE(Has(err, "[kernel] [qnet] XNetQosLookup: 2 target(s) answered at once\n")) << err;
  const uint8_t* b = Host(LoadBe32(Host(result)));
  ASSERT_NE(b, nullptr);
  // An 8-byte header, then 24 bytes per target: 8 + 2 * 24 = 56. Numbers are big-endian, so 0,
  // 0x0F, 0x42, 0x40 is 1000000. Within an entry the two round trips sit at offsets 12 and 14 and
  // the two rates at 16 and 20.
  const uint8_t golden[8 + 48] = {
      0, 0,    0,    2,    0, 0,    0,    0,                               // count 2, pending 0
      3, 0,    0,    1,    0, 1,    0,    0,    0, 0, 0, 0, 0, 37, 0, 37,  // contacted, 37 ms
      0, 0x0F, 0x42, 0x40, 0, 0x0F, 0x42, 0x40,                            // 1000000 each way
      5, 0,    0,    1,    0, 0,    0,    0,    0, 0, 0, 0, 0, 0,  0, 0,  // disabled, no probe back
      0, 0x0F, 0x42, 0x40, 0, 0x0F, 0x42, 0x40};
  EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof golden),
            std::vector<uint8_t>(golden, golden + sizeof golden));
  // The event is set before the call returns.
  const uint32_t timeout = TestGuestAlloc(8);
  // The timeout is a zero 64-bit value, so the wait only polls. It returns 0 only if the event is
  // already set.
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, timeout}), 0u);
}

TEST_F(QnetXnet, RoundTripsAreCappedAndMembersWithoutAPathShowZero) {
  fake.isOnline = true;
  // 70000 does not fit the 16-bit round-trip fields. It has to be held at 65535; plain truncation
  // would give 70000 - 65536 = 4464, a believable but false time.
  Member(kHost, 2, 70000);
  // State 1 has no path yet, so its 50 ms must not appear in the entry.
  Member(kJoiner, 1, 50);
  const uint32_t addresses = TestGuestAlloc(8), result = TestGuestAlloc(4);
  StoreBe32(Host(addresses), RecordOf(kHost));
  StoreBe32(Host(addresses) + 4, RecordOf(kJoiner));
  ASSERT_EQ(Lookup(2, addresses, result), 0u);
  const uint8_t* b = Host(LoadBe32(Host(result)));
  EXPECT_EQ(LoadBe16(b + 8 + 12), 65535);
  EXPECT_EQ(LoadBe16(b + 8 + 14), 65535);
  // The second entry starts at 8 + 24 = 32.
  EXPECT_EQ(b[32], 3);  // a member still punching counts as a member
  EXPECT_EQ(LoadBe16(b + 32 + 12), 0);
}

TEST_F(QnetXnet, RefusalsZeroTheResultPointerFirst) {
  // The array really has room for 65 addresses, so the "count 65" case is refused for its count
  // and not for running out of memory.
  const uint32_t addresses = TestGuestAlloc(65 * 4), result = TestGuestAlloc(4);
  struct Case {
    const char* name;
    bool online;
    uint32_t count, addresses, serviceCount;
    uint32_t answer;
  } cases[] = {
      {"count 0", true, 0, addresses, 0, 10022},
      {"count 65", true, 65, addresses, 0, 10022},
      {"a service count of 1", true, 1, addresses, 1, 10022},
      {"no address array", true, 1, 0, 0, 10022},
      {"an address array off guest memory", true, 2, 0xFFFFFFFCu, 0, 10022},
      {"offline", false, 1, addresses, 0, 10050},
  };
  // Two addresses at 0xFFFFFFFC need 8 bytes where 4 remain below 4 GiB. 10022 is WSAEINVAL and
  // 10050 is WSAENETDOWN. The pattern is stored again before each call, so the 0 read afterwards
  // comes from that call.
  for (const Case& c : cases) {
    fake.isOnline = c.online;
    StoreBe32(Host(result), 0xAAAAAAAAu);
    EXPECT_EQ(Lookup(c.count, c.addresses, result, 0, c.serviceCount), c.answer) << c.name;
    EXPECT_EQ(LoadBe32(Host(result)), 0u) << c.name;
  }
  // The last case left the client offline, yet the answer is 10022 and not 10050: a missing result
  // word is refused before the online state counts. At 0xFFFFFFFE only 2 of the 4 bytes fit.
  EXPECT_EQ(Lookup(1, addresses, 0), 10022u);
  EXPECT_EQ(Lookup(1, addresses, 0xFFFFFFFEu), 10022u);
  fake.isOnline = false;
  StoreBe32(Host(result), 0xAAAAAAAAu);
  EXPECT_EQ(NetDll_XNetQosServiceLookup_x(1, 0, 0, result), 10050u);
  EXPECT_EQ(LoadBe32(Host(result)), 0u);
  // Still offline, so here too the missing result word wins over 10050.
  EXPECT_EQ(NetDll_XNetQosServiceLookup_x(1, 0, 0, 0), 10022u);
}

TEST_F(QnetXnet, TheServiceLookupAnswersOneContactedEntry) {
  fake.isOnline = true;
  const uint32_t result = TestGuestAlloc(4);
  ASSERT_EQ(NetDll_XNetQosServiceLookup_x(1, 0, 0, result), 0u);
  const uint8_t* b = Host(LoadBe32(Host(result)));
  EXPECT_EQ(LoadBe32(b), 1u);
  EXPECT_EQ(LoadBe32(b + 4), 0u);
  EXPECT_EQ(b[8], 3);
  EXPECT_EQ(LoadBe16(b + 10), 1);
  EXPECT_EQ(LoadBe16(b + 12), 1);
  EXPECT_EQ(LoadBe32(b + 24), 1000000u);
  // The block must hold the header and one entry, 8 + 24 = 32 bytes.
  EXPECT_EQ(g_heap.Size(const_cast<uint8_t*>(b)) >= 32, true);
}

TEST_F(QnetXnet, ReleaseFreesOnlyIssuedBlocksAndEachOnce) {
  fake.isOnline = true;
  const uint32_t result = TestGuestAlloc(4);
  ASSERT_EQ(NetDll_XNetQosServiceLookup_x(1, 0, 0, result), 0u);
  // Release takes the address of the block itself, not of the word that points to it.
  const uint32_t issued = LoadBe32(Host(result));
  // A block of the title's own, live in the same heap.
  auto* foreign = static_cast<uint8_t*>(g_heap.Alloc(32));
  ASSERT_NE(foreign, nullptr);
  std::memset(foreign, 0x5A, 32);
  const uint32_t foreignGuest = MmGetGuestAddress(foreign);
  EXPECT_EQ(NetDll_XNetQosRelease_x(1, 0), 10022u);
  // This block is live and 32 bytes long, so neither check would tell it from a lookup's block.
  // Release has to know which addresses the lookups gave out.
  EXPECT_EQ(NetDll_XNetQosRelease_x(1, foreignGuest), 10022u);
  EXPECT_EQ(NetDll_XNetQosRelease_x(1, issued), 0u);
  // The first release ends the block's issued state, so a repeat is refused instead of freeing the
  // memory twice.
  EXPECT_EQ(NetDll_XNetQosRelease_x(1, issued), 10022u);
  EXPECT_EQ(g_heap.Size(foreign), 32u);  // still the title's
  EXPECT_EQ(foreign[31], 0x5A);
  std::string why;
  EXPECT_TRUE(g_heap.CheckInvariants(&why)) << why;
  g_heap.Free(foreign);
}

TEST_F(QnetXnet, AddressConversions) {
  fake.peeringSession = 0x00000000C0FFEE01ull;
  const uint32_t record = TestGuestAlloc(36), sid = TestGuestAlloc(8), out = Word(0xAAAAAAAAu);
  // Asked before this test has given any peer an address, so nothing stands behind this one. The
  // order matters, because the next step creates a mapping.
  EXPECT_EQ(NetDll_XNetInAddrToXnAddr_x(1, 0xC6120001u, record, sid), 10022u);
  EXPECT_EQ(LoadBe64(Host(sid)), 0u);  // nothing written
  const uint32_t ip = QnetSession_InAddrForPeer(kHost);
  ASSERT_EQ(NetDll_XNetInAddrToXnAddr_x(1, ip, record, sid), 0u);
  EXPECT_EQ(LoadBe64(Host(sid)), 0x00000000C0FFEE01ull);
  EXPECT_EQ(LoadBe64(Host(record) + 24), kHost);
  // Converting the record back must give the address it was made from.
  ASSERT_EQ(NetDll_XNetXnAddrToInAddr_x(1, record, 0, out), 0u);
  EXPECT_EQ(LoadBe32(Host(out)), ip);
  // An unknown record gives 0 in the out word; no out word, or one off memory, is refused.
  const uint32_t unknown = TestGuestAlloc(36);
  EXPECT_EQ(NetDll_XNetXnAddrToInAddr_x(1, unknown, 0, out), 10022u);
  // The word held the peer's address until now, so the 0 was written by the refused call.
  EXPECT_EQ(LoadBe32(Host(out)), 0u);
  EXPECT_EQ(NetDll_XNetXnAddrToInAddr_x(1, record, 0, 0), 10022u);
  EXPECT_EQ(NetDll_XNetXnAddrToInAddr_x(1, record, 0, 0xFFFFFFFEu), 10022u);
  StoreBe32(Host(out), 0xAAAAAAAAu);
  // A 36-byte record at 0xFFFFFFF0 has only 16 bytes left. Unlike the unknown record, this leaves
  // the out word alone.
  EXPECT_EQ(NetDll_XNetXnAddrToInAddr_x(1, 0xFFFFFFF0u, 0, out), 10022u);
  EXPECT_EQ(LoadBe32(Host(out)), 0xAAAAAAAAu);
  EXPECT_EQ(NetDll_XNetInAddrToXnAddr_x(1, ip, 0xFFFFFFF0u, 0), 10022u);
  // The session id takes 8 bytes and only 4 remain at 0xFFFFFFFC.
  EXPECT_EQ(NetDll_XNetInAddrToXnAddr_x(1, ip, record, 0xFFFFFFFCu), 10022u);
}

TEST_F(QnetXnet, QosListenIsAcceptedWithItsLine) {
  uint32_t r = 1;
  // The flags are printed in hex, so 0x10 shows as 10, while the byte count 12 is decimal.
  const std::string err = CaptureStderr([&] { r = NetDll_XNetQosListen_x(1, 0, 0, 12, 0, 0x10); });
  EXPECT_EQ(r, 0u);
  EXPECT_TRUE(Has(err, "[kernel] [qnet] XNetQosListen(flags 10, 12 bytes) accepted\n")) << err;
}
}  // namespace
