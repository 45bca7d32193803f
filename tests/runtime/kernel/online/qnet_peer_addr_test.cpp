// Fake peer addresses: the record layout the title reads, the round trip between XUIDs,
// addresses and records, the suffix collision rule, the peer port switch and the local
// record's refusals.
#include <array>
#include <cstring>

#include "runtime/kernel/online/qnet_session_internal.h"
#include "tests/runtime/kernel/online/online_fixture.h"

namespace {
using Record = std::array<uint8_t, 36>;

// The peer maps outlive a single test, so the module is reset on both sides of each one. Without
// that, the round trip's XUID 1 would still resolve from 0xC6120001, which the local record test
// expects to be unknown.
class QnetPeerAddr : public OnlineFixture {
 protected:
  void SetUp() override {
    OnlineFixture::SetUp();
    QnetSession_ResetForTest();
  }
  void TearDown() override {
    QnetSession_ResetForTest();
    OnlineFixture::TearDown();
  }
};

TEST_F(QnetPeerAddr, TheRecordOfAPeerHasTheConsoleLayout) {
  constexpr uint64_t kXuid = 0x0009000000000019ull;
  // Asking for the address also registers the peer, which the record call below depends on. The
  // low 16 bits of the XUID, 0x0019, go under the fixed upper half 0xC612.
  EXPECT_EQ(QnetSession_InAddrForPeer(kXuid), 0xC6120019u);
  Record r;
  r.fill(0xAA);
  ASSERT_TRUE(QnetSession_InAddrToXnAddr(0xC6120019u, r.data()));
  // Every field is big-endian: the address at 0, 4 and 16, port 3074 (0x0C02) at 8, the suffix
  // 0x19 as a word at 12, and the full XUID at 24. The 0xAA fill beforehand proves that the zero
  // bytes are written too.
  const Record golden = {0xC6, 0x12, 0x00, 0x19, 0xC6, 0x12, 0x00, 0x19, 0x0C, 0x02, 0x02, 0x58,
                         0x00, 0x00, 0x00, 0x19, 0xC6, 0x12, 0x00, 0x19, 0x00, 0x09, 0x00, 0x00,
                         0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x04, 0x00, 0x00, 0x00};
  EXPECT_EQ(r, golden);
}

TEST_F(QnetPeerAddr, XuidAddressAndRecordRoundTrip) {
  // No two rows share their low 16 bits, so no row disturbs the reverse lookup of another. The
  // last one has a suffix of zero and still gets a usable address, 0xC6120000.
  const struct {
    uint64_t xuid;
    uint32_t address;
  } cases[] = {{0x0009000000000019ull, 0xC6120019u},
               {0x000900000000001Aull, 0xC612001Au},
               {0x0000000000000001ull, 0xC6120001u},
               {0xFFFFFFFFFFFFFFFFull, 0xC612FFFFu},
               {0x0009000000010000ull, 0xC6120000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xuid);
    const uint32_t a = QnetSession_InAddrForPeer(c.xuid);
    EXPECT_EQ(a, c.address);
    EXPECT_EQ(a & 0xFFFE0000u, kFakeNetBase);
    EXPECT_EQ(QnetSession_PeerForInAddr(a), c.xuid);
    Record r{};
    ASSERT_TRUE(QnetSession_InAddrToXnAddr(a, r.data()));
    EXPECT_EQ(LoadBe64(r.data() + 24), c.xuid);
    EXPECT_EQ(r[10] & 0x03, 0x02);
    EXPECT_EQ(QnetSession_XnAddrToInAddr(r.data()), a);
    // Asking again hands out the same address.
    EXPECT_EQ(QnetSession_InAddrForPeer(c.xuid), a);
  }
}

// Only 16 bits of a XUID reach the address, so 0x0009000000000019 and 0x0001000000000019 both map
// to 0xC6120019, and the reverse map can name just one of them.
TEST_F(QnetPeerAddr, TheNewerOfTwoXuidsSharingASuffixOwnsTheReverseLookup) {
  constexpr uint64_t kOlder = 0x0009000000000019ull, kNewer = 0x0001000000000019ull;
  const uint32_t a = QnetSession_InAddrForPeer(kOlder);
  EXPECT_EQ(QnetSession_PeerForInAddr(a), kOlder);
  EXPECT_EQ(QnetSession_InAddrForPeer(kNewer), a);
  EXPECT_EQ(QnetSession_PeerForInAddr(a), kNewer);
  // The older peer keeps its address in the forward map.
  EXPECT_EQ(QnetSession_InAddrForPeer(kOlder), a);
  // Looking up an already known peer must not take the reverse entry back, or ownership would flip
  // with each lookup.
  EXPECT_EQ(QnetSession_PeerForInAddr(a), kNewer);
  Record r{};
  ASSERT_TRUE(QnetSession_InAddrToXnAddr(a, r.data()));
  // The record is built from the reverse lookup, so it carries the newer XUID even if the older
  // peer's address was meant.
  EXPECT_EQ(LoadBe64(r.data() + 24), kNewer);
}

TEST_F(QnetPeerAddr, UnknownAddressesAndRecordsCreateNothing) {
  EXPECT_EQ(QnetSession_PeerForInAddr(0x08080808u), 0u);
  EXPECT_EQ(QnetSession_InAddrForPeer(0), 0u);
  EXPECT_EQ(QnetSession_XnAddrToInAddr(nullptr), 0u);
  Record r{};
  EXPECT_EQ(QnetSession_XnAddrToInAddr(r.data()), 0u);  // XUID 0
  StoreBe64(r.data() + 24, 0x0009000000000077ull);
  EXPECT_EQ(QnetSession_XnAddrToInAddr(r.data()), 0u);
  // Converting the record for XUID ...0077 failed above, and this shows that the failed conversion
  // did not register the peer either.
  EXPECT_EQ(QnetSession_PeerForInAddr(0xC6120077u), 0u);
  Record out;
  out.fill(0xAA);
  EXPECT_FALSE(QnetSession_InAddrToXnAddr(0xC6120077u, out.data()));
  EXPECT_FALSE(QnetSession_InAddrToXnAddr(0xC6120077u, nullptr));
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
}

TEST_F(QnetPeerAddr, ThePeerPortTakesOneToSixtyFiveThousandFiveHundredThirtyFive) {
  // Text that is not entirely a number from 1 to 65535 falls back to 3074. Nothing is truncated to
  // 16 bits: 65536 does not become 0, and 70000 does not become 4464.
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {{nullptr, 3074}, {"", 3074},       {"0", 3074},     {"70000", 3074},
               {"abc", 3074},   {"-5", 3074},     {"3075x", 3074}, {"3075", 3075},
               {"1", 1},        {"65535", 65535}, {"65536", 3074}};
  for (const auto& c : cases)
    EXPECT_EQ(qnet_session::PeerPortFromText(c.text), c.port) << (c.text ? c.text : "(unset)");
}

// Each refusal breaks one condition while the others hold, so a failure points at the check that
// went missing.
TEST_F(QnetPeerAddr, TheLocalRecordNeedsCoopAnOnlineClientAndAnAccount) {
  Record r;
  r.fill(0xAA);
  fake.id.xuid = 0x0009000000000019ull;
  fake.isOnline = true;
  // Session handling off.
  EXPECT_FALSE(QnetSession_LocalXnAddr(r.data()));
  QnetSession_EnableForTest(true);
  fake.isOnline = false;
  EXPECT_FALSE(QnetSession_LocalXnAddr(r.data()));
  fake.isOnline = true;
  fake.id.xuid = qnet::kPlaceholderXuid;
  EXPECT_FALSE(QnetSession_LocalXnAddr(r.data()));
  for (uint8_t b : r) EXPECT_EQ(b, 0xAA);
  // A refused call must not register an address as a side effect.
  EXPECT_EQ(QnetSession_PeerForInAddr(0xC6120001u), 0u);
  fake.id.xuid = 0x0009000000000019ull;
  EXPECT_FALSE(QnetSession_LocalXnAddr(nullptr));
  ASSERT_TRUE(QnetSession_LocalXnAddr(r.data()));
  EXPECT_EQ(LoadBe32(r.data()), 0xC6120019u);
  EXPECT_EQ(LoadBe16(r.data() + 8), 3074);
  EXPECT_EQ(LoadBe64(r.data() + 24), 0x0009000000000019ull);
  // Success registers the local XUID like any peer, so its own address resolves back to it.
  EXPECT_EQ(QnetSession_PeerForInAddr(0xC6120019u), 0x0009000000000019ull);
}
}  // namespace
