// The session self-test: at start, on request, checks that the fake peer addresses, the
// search and details records, the user properties and the refusals of bad messages still
// have the layout the title expects. It talks to no service: the writers and the dispatch
// run directly on scratch blocks of guest memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/online/qnet_session_internal.h"

namespace {
using namespace qnet_session;

// Checks the guest layouts by building big-endian records in scratch blocks, running the real
// writers or the dispatcher on them and comparing fixed offsets. QnetSession_SelfTest switches
// handling on, runs the checks one after another and then empties what they stored. The writers
// ending in Locked and AddressForXuid are called with g_mutex held, the QnetSession_ calls with it
// free. Failures from all checks add up in one counter, which is reset at the start of a run and
// read at its end.
std::atomic<int> g_selfTestFailures{0};

// A failed check counts and carries on, so a check that guards a pointer needs its own return or
// continue after it.
#define CHECK(condition) QNET_CHECK(g_selfTestFailures, condition)

// The two XUIDs are neighbours: kWade + 1 is kRoss. They share their upper word, so only the low
// word tells them apart.
constexpr uint64_t kWade = 0x0009000000000019ull;
constexpr uint64_t kRoss = 0x000900000000001Aull;

// The key bytes run from A0 to AF, so comparing the first and last one exposes a shifted copy.
// Contexts and properties stay empty, which keeps a search result at its bare 92 bytes.
qnet::Client::SessionInfo SampleSession() {
  qnet::Client::SessionInfo s;
  s.session_id = 0x8ABCDEF012345678ull;
  for (int i = 0; i < 16; ++i) s.key[i] = uint8_t(0xA0 + i);
  s.host_xuid = kWade;
  s.host_gamertag = "Wade Mercer";
  s.flags = 17;
  s.nonce = 0x1122334455667788ull;
  s.public_slots = 2;
  s.private_slots = 0;
  s.open_public_slots = 1;
  s.filled_public_slots = 1;
  s.state = 0;
  s.members = {{kWade, "Wade Mercer", true, false}, {kRoss, "Ross Calder", false, false}};
  return s;
}

uint32_t Word(const GuestScratch& s, uint32_t at) { return LoadBe32(s.host() + at); }

// Takes one XUID through the mapping both ways: to an address, through a hand-built record back to
// that address, and to the XUID again. The hand-built record does not depend on the code that
// fills records, so a mistake shared by writer and reader still shows.
void CheckAddresses() {
  GuestScratch byHand(36), filled(36);
  CHECK(byHand.guest() != 0 && filled.guest() != 0);
  if (!byHand.ok() || !filled.ok()) return;
  const uint32_t a = QnetSession_InAddrForPeer(kWade);
  uint8_t* r = byHand.host();
  StoreBe32(r, a);
  StoreBe32(r + 4, a);
  StoreBe16(r + 8, 3074);
  r[10] = 0x02;
  r[11] = 0x58;
  StoreBe32(r + 12, uint32_t(kWade));
  StoreBe32(r + 16, a);
  StoreBe32(r + 20, uint32_t(kWade >> 32));
  StoreBe64(r + 24, kWade);
  r[32] = 4;
  // The mask keeps the upper 15 bits, so the address has to fall in the block of 131072 addresses
  // that starts at kFakeNetBase.
  CHECK((a & 0xFFFE0000u) == kFakeNetBase);
  CHECK((r[10] & 0x03) == 0x02);
  CHECK(QnetSession_XnAddrToInAddr(r) == a);
  CHECK(QnetSession_PeerForInAddr(a) == kWade);
  CHECK(QnetSession_InAddrToXnAddr(a, filled.host()));
  CHECK(LoadBe64(filled.host() + 24) == kWade);
  uint32_t again, next;
  {
    // AddressForXuid needs the lock. The scope ends before QnetSession_PeerForInAddr, which is
    // called without it.
    std::lock_guard lock(g_mutex);
    again = AddressForXuid(kWade);
    next = AddressForXuid(kWade + 1);
  }
  CHECK(again == a);
  CHECK(next != a);
  CHECK(QnetSession_PeerForInAddr(0x08080808u) == 0);
}

void CheckPlainSearch() {
  GuestScratch block(100);
  CHECK(block.guest() != 0);
  if (!block.ok()) return;
  Pending p;
  p.resultsOut = block.guest();
  // Four bytes hold just the first word, which is where a refused call reports the size it needs:
  // 8 header bytes + 92 for one result = 100.
  p.resultsSize = 4;
  const std::vector<qnet::Client::SessionInfo> one = {SampleSession()};
  std::lock_guard lock(g_mutex);
  CHECK(WriteSearchResultsLocked(p, one) == kErrorInsufficientBuffer);
  CHECK(Word(block, 0) == 100);
  p.resultsSize = 100;
  CHECK(WriteSearchResultsLocked(p, one) == kErrorSuccess);
  CHECK(Word(block, 0) == 1);
  CHECK(Word(block, 4) == block.guest() + 8);
  // The entry opens with the 60-byte session info: id at 0, the 36-byte address record at 8, the
  // key at 44 to 59. The host XUID is therefore at 8 + 24 = 32.
  const uint8_t* e = block.host() + 8;
  CHECK(LoadBe64(e) == one[0].session_id);
  CHECK(e[44] == one[0].key[0] && e[59] == one[0].key[15]);
  CHECK(LoadBe64(e + 8 + 24) == kWade);
  CHECK(LoadBe32(e + 60) == 1);
  CHECK(LoadBe32(e + 68) == 1);
  CHECK(LoadBe32(e + 76) == 0);
  CHECK(LoadBe32(e + 84) == 0);
  // No match is a success with a zero count and a null pointer, not an error.
  CHECK(WriteSearchResultsLocked(p, {}) == kErrorSuccess);
  CHECK(Word(block, 0) == 0 && Word(block, 4) == 0);
}

// With two contexts and three properties, the needed size is 8 + 92 + 2 * 8 + 3 * 24 = 188 bytes.
void CheckSearchTail() {
  GuestScratch block(188);
  CHECK(block.guest() != 0);
  if (!block.ok()) return;
  qnet::Client::SessionInfo s = SampleSession();
  s.contexts = {{0x800A, 1}, {0x800B, 0}};
  for (uint32_t i = 0; i < 3; ++i) {
    qnet::Client::StatProperty prop;
    prop.id = 0x20000001 + i;
    prop.type = 2;
    prop.integer = 1000 * (i + 1);
    s.properties.push_back(prop);
  }
  Pending p;
  p.resultsOut = block.guest();
  // Enough for the bare entry but not for its tail: the writer has to refuse the whole result
  // rather than leave the tail out.
  p.resultsSize = 100;
  std::lock_guard lock(g_mutex);
  CHECK(WriteSearchResultsLocked(p, {s}) == kErrorInsufficientBuffer);
  CHECK(Word(block, 0) == 188);
  p.resultsSize = 188;
  CHECK(WriteSearchResultsLocked(p, {s}) == kErrorSuccess);
  const uint8_t* e = block.host() + 8;
  CHECK(LoadBe32(e + 80) == 2);
  CHECK(LoadBe32(e + 76) == 3);
  // These are guest addresses, so they go through GuestRange before being read. Contexts come
  // first: if they start at byte 100, the properties start at 116 and end at 188.
  const uint32_t contexts = LoadBe32(e + 88), properties = LoadBe32(e + 84);
  const uint8_t* c = GuestRange(contexts, 16);
  const uint8_t* props = GuestRange(properties, 72);
  CHECK(c != nullptr && props != nullptr);
  if (c == nullptr || props == nullptr) return;
  CHECK(LoadBe32(c) == 0x800A && LoadBe32(c + 4) == 1);
  for (uint32_t i = 0; i < 3; ++i) CHECK(props[24 * i + 8] == 2);
  // The second property starts at 24 and its value sits 16 bytes in, so this reads byte 40 and
  // expects 1000 * 2.
  CHECK(LoadBe64(props + 24 + 16) == 2000);
  CHECK(properties == contexts + 16);
  CHECK(properties + 72 <= block.guest() + 188);
}

// Two members need 128 + 2 * 16 = 160 bytes. The word at 124 points to the member list, whose
// records start at 128 and 144.
void CheckDetails() {
  GuestScratch block(160);
  CHECK(block.guest() != 0);
  if (!block.ok()) return;
  const qnet::Client::SessionInfo s = SampleSession();
  Pending p;
  p.detailsOut = block.guest();
  p.detailsSize = 8;
  std::lock_guard lock(g_mutex);
  CHECK(WriteDetailsLocked(p, s) == kErrorInsufficientBuffer);
  CHECK(Word(block, 0) == 160);
  p.detailsSize = 160;
  CHECK(WriteDetailsLocked(p, s) == kErrorSuccess);
  CHECK(Word(block, 16) == 2);
  CHECK(Word(block, 24) == 1);
  CHECK(Word(block, 32) == 2);
  CHECK(LoadBe64(block.host() + 48) == s.nonce);
  CHECK(Word(block, 12) == 17);
  CHECK(LoadBe64(block.host() + 56) == s.session_id);
  CHECK(Word(block, 124) == block.guest() + 128);
  CHECK(LoadBe64(block.host() + 128) == kWade);
  CHECK(LoadBe64(block.host() + 144) == kRoss);
}

// The top four bits of a property id give its type: 0x20000004 >> 28 is 2. The value 42 is stored
// as a plain integer in all four samples, so for the float and the double only the type is
// compared.
void CheckUserProperties() {
  const struct {
    uint32_t id;
    uint32_t size;
    const char* label;
  } samples[] = {{0x10000001, 4, "int32"},
                 {0x20000004, 8, "int64"},
                 {0x50008104, 4, "float"},
                 {0x30008105, 8, "double"}};
  for (const auto& sample : samples) {
    GuestScratch value(16), message(32);
    CHECK(value.guest() != 0 && message.guest() != 0);
    if (!value.ok() || !message.ok()) return;
    // The width matters in big-endian memory: an 8-byte 42 read as four bytes would give 0.
    if (sample.size == 8)
      StoreBe64(value.host(), 42);
    else
      StoreBe32(value.host(), 42);
    StoreBe32(message.host() + 16, sample.id);
    StoreBe32(message.host() + 20, sample.size);
    StoreBe32(message.host() + 24, value.guest());
    uint32_t result = 0xFFFFFFFFu;
    const bool handled = QnetSession_Dispatch(kMsgSetProperty, message.host(), 32, 0, &result);
    if (!handled || result != kErrorSuccess)
      std::fprintf(stderr, "[qnet] session self-test: the %s property was refused\n", sample.label);
    CHECK(handled);
    CHECK(result == kErrorSuccess);
    // Taken only after the dispatch has returned, and released at the end of each round.
    std::lock_guard lock(g_mutex);
    auto it = g_properties.find(sample.id);
    CHECK(it != g_properties.end());
    if (it == g_properties.end()) continue;
    CHECK(it->second.type == sample.id >> 28);
    if (it->second.type == 1 || it->second.type == 2) CHECK(it->second.integer == 42);
  }
}

void CheckRefusals() {
  GuestScratch block(64);
  CHECK(block.guest() != 0);
  if (!block.ok()) return;
  StoreBe32(block.host(), 0xDEADBEEFu);
  uint32_t result = 0;
  // A refusal still counts as handled: the call returns true and the error travels in result. No
  // session is held under 0xDEADBEEF, hence the not-found code.
  CHECK(QnetSession_Dispatch(kMsgStart, block.host(), 16, 0, &result));
  CHECK(result == kErrorNotFound);
  // Lengths that must be refused as too short, such as 31 for kMsgSetProperty, which
  // CheckUserProperties sends with 32.
  const struct {
    uint32_t message;
    uint32_t length;
  } shortBlocks[] = {{kMsgCreate, 27},     {kMsgDelete, 15},     {kMsgJoinMembers, 19},
                     {kMsgSearchById, 19}, {kMsgSearch, 35},     {kMsgDetails, 23},
                     {kMsgMigrate, 23},    {kMsgSetProperty, 31}};
  for (const auto& s : shortBlocks) {
    std::memset(block.host(), 0, 64);
    result = 0;
    CHECK(QnetSession_Dispatch(s.message, block.host(), s.length, 0, &result));
    CHECK(result == kErrorInvalidParameter);
    result = 0;
    // The length is ample here, so the null buffer alone has to cause the refusal.
    CHECK(QnetSession_Dispatch(s.message, nullptr, 64, 0, &result));
    CHECK(result == kErrorInvalidParameter);
  }
}
}  // namespace

int QnetSession_SelfTestFailures() { return g_selfTestFailures.load(); }

void QnetSession_SelfTest() {
  const char* on = std::getenv("TG_QNET_COOP_TEST");
  // Just the first character counts: "1" and "10" run the test, while "0" or an unset variable
  // skips it.
  if (on == nullptr || on[0] != '1') return;
  const bool was = g_enabled.load();
  g_enabled = true;
  g_selfTestFailures = 0;
  CheckAddresses();
  CheckPlainSearch();
  CheckSearchTail();
  CheckDetails();
  CheckUserProperties();
  CheckRefusals();
  {
    // Nothing the test stored survives it.
    std::lock_guard lock(g_mutex);
    // Both calls empty the whole maps, not just the test's entries, so the run has to come before
    // the title has stored properties or met peers.
    g_properties.clear();
    ClearAddressesLocked();
  }
  g_enabled = was;
  const int failures = g_selfTestFailures.load();
  if (failures == 0)
    std::fprintf(stderr, "[qnet] session self-test: the guest ABI is intact\n");
  else
    std::fprintf(stderr, "[qnet] session self-test: %d FAILURE(S)\n", failures);
}
