// Session messages and their completion over a scripted client and real guest memory: the
// refusals at dispatch (short, missing and off-memory blocks, slots, filter counts), the
// property decoding, the requests sent, the records written byte for byte, the error map,
// the session table, peering and presence, invitation prefetches and the search filter.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/online/qnet_session_internal.h"
#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {
using namespace qnet_session;

constexpr uint64_t kSelf = 0x0009000000000019ull;
constexpr uint64_t kPeer = 0x000900000000001Aull;
// The top bit is set, so an id handled as signed anywhere would show up as a negative number in
// the recorded calls.
constexpr uint64_t kSession = 0x8ABCDEF012345678ull;
constexpr uint32_t kObject = 0x4000BEEFu;

uint8_t* Host(uint32_t guest) { return MmGetHostAddress(guest); }

// Both members are listed whatever the host argument says, so a sample hosted by kPeer still has
// the local user in it. The key bytes count up from 0xA0 to 0xAF, which lets a test recognise both
// ends of the copied key.
qnet::Client::SessionInfo Sample(uint64_t id = kSession, uint64_t host = kSelf) {
  qnet::Client::SessionInfo s;
  s.session_id = id;
  for (int i = 0; i < 16; ++i) s.key[i] = uint8_t(0xA0 + i);
  s.host_xuid = host;
  s.host_gamertag = "Wade Mercer";
  s.flags = 17;
  s.nonce = 0x1122334455667788ull;
  s.public_slots = 2;
  s.open_public_slots = 1;
  s.filled_public_slots = 1;
  s.members = {{kSelf, "Wade Mercer", true, false}, {kPeer, "Ross Calder", false, true}};
  return s;
}

qnet::Client::SessionResult Ok(qnet::Client::SessionInfo s = Sample()) {
  qnet::Client::SessionResult r;
  r.ok = true;
  r.session = std::move(s);
  return r;
}

qnet::Client::SessionResult Failed(const std::string& error) {
  qnet::Client::SessionResult r;
  r.error = error;
  return r;
}

// Starts each test as an online user with handling on and an empty session module. The helpers
// build message blocks in guest memory and read the module's tables under g_mutex; completion
// happens only when a test runs the pass itself, except where it starts the real thread.
class QnetSession : public OnlineFixture {
 protected:
  void SetUp() override {
    OnlineFixture::SetUp();
    fake.isOnline = true;
    fake.id.xuid = kSelf;
    fake.id.gamertag = "HarborOne";
    QnetGlue_StartedForTest(true);
    QnetSession_ResetForTest();
    QnetSession_EnableForTest(true);
    unsetenv("TG_XSESSION_TRACE");
  }
  void TearDown() override {
    QnetSession_ResetForTest();
    OnlineFixture::TearDown();
  }
  static uint32_t Block(uint32_t size) { return TestGuestAlloc(size); }
  static uint32_t Overlapped() { return TestGuestAlloc(28); }
  // Dispatches a block in guest memory (0: none); the answer, 0xFFFFFFFF when not handled.
  static uint32_t Send(uint32_t message, uint32_t block, uint32_t size, uint32_t ov = 0) {
    uint32_t result = 0;
    if (!QnetSession_Dispatch(message, Host(block), size, ov, &result)) return 0xFFFFFFFFu;
    return result;
  }
  // Puts a session straight into the table without a create request. The last argument is the
  // local XUID: a session whose host equals it counts as hosted here, and any other as merely
  // joined.
  static void Track(uint32_t object, const qnet::Client::SessionInfo& s) {
    std::lock_guard lock(g_mutex);
    RememberLocked(object, s, kSelf);
  }
  static size_t PendingCount() {
    std::lock_guard lock(g_mutex);
    return g_pending.size();
  }
  static bool Tracked(uint32_t object) {
    std::lock_guard lock(g_mutex);
    return g_sessions.count(object) != 0;
  }
  // Fills the 28-byte create block: object at 0, flags at 4, public and private slots at 8 and 12,
  // and the guest addresses that receive the session info at 20 and the nonce at 24. Bit 0 of the
  // flags makes the caller the host.
  static uint32_t Create(uint32_t flags, uint32_t pub, uint32_t priv, uint32_t info = 0,
                         uint32_t nonce = 0) {
    const uint32_t b = Block(28);
    StoreBe32(Host(b), kObject);
    StoreBe32(Host(b) + 4, flags);
    StoreBe32(Host(b) + 8, pub);
    StoreBe32(Host(b) + 12, priv);
    StoreBe32(Host(b) + 20, info);
    StoreBe32(Host(b) + 24, nonce);
    return b;
  }
  static uint32_t ObjectBlock(uint32_t size, uint32_t object, uint32_t flagAt = 0) {
    const uint32_t b = Block(size);
    StoreBe32(Host(b), object);
    // The word at 16 exists only in the 20-byte join and leave blocks; a 16-byte block ends right
    // before it.
    if (size >= 20) StoreBe32(Host(b) + 16, flagAt);
    return b;
  }
  // The session calls only (the fake also records presence and forgets).
  std::vector<std::string> SessionCalls() {
    std::vector<std::string> out;
    for (const std::string& c : fake.Calls())
      if (c != "SetPresence") out.push_back(c);
    return out;
  }
};

TEST_F(QnetSession, EveryMessageRefusesMissingShortAndOffMemoryBlocksWithoutSending) {
  // A zeroed block passes the length check and fails later on its content. Create names neither a
  // host nor a session (87, invalid parameter), and object 0 is not in the table (1168, not
  // found). A search is valid without filters, and its wanted count of 0 becomes 25.
  const struct {
    uint32_t message;
    uint32_t minimum;
    uint32_t atMinimum;  // the answer for a zeroed block of the minimum length
    const char* call;    // what that sends, "" for nothing
  } table[] = {{kMsgSetProperty, 32, 0, ""},
               {kMsgCreate, 28, 87, ""},
               {kMsgDelete, 16, 1168, ""},
               {kMsgJoinMembers, 20, 1168, ""},
               {kMsgLeaveMembers, 20, 1168, ""},
               {kMsgStart, 16, 1168, ""},
               {kMsgEnd, 16, 1168, ""},
               {kMsgSearchById, 20, 87, ""},
               {kMsgSearch, 36, 0, "SearchSessions 25"},
               {kMsgDetails, 24, 1168, ""},
               {kMsgMigrate, 24, 1168, ""}};
  // The last bytes of guest memory: every minimum runs past the end.
  uint8_t* const lastBytes = g_memory.base + 0xFFFFFFF8u;
  for (const auto& t : table) {
    SCOPED_TRACE(t.message);
    const uint32_t ov = Overlapped();
    uint32_t result = 0;
    fake.ClearRecords();
    ASSERT_TRUE(QnetSession_Dispatch(t.message, nullptr, t.minimum, ov, &result));
    EXPECT_EQ(result, kErrorInvalidParameter);
    const uint32_t b = Block(64);
    // One byte under the minimum is refused although the block really has 64 bytes, so the length
    // passed in decides, not the memory behind it.
    EXPECT_EQ(Send(t.message, b, t.minimum - 1, ov), kErrorInvalidParameter);
    // Eight bytes remain before the end of guest memory, and the smallest minimum is 16, so this
    // pointer is refused for every message.
    ASSERT_TRUE(QnetSession_Dispatch(t.message, lastBytes, t.minimum, ov, &result));
    EXPECT_EQ(result, kErrorInvalidParameter);
    EXPECT_TRUE(SessionCalls().empty());
    // A refusal is reported through the result alone. The overlapped stays untouched, so nobody
    // waits on a request that was never queued.
    EXPECT_EQ(LoadBe32(Host(ov)), 0u);
    EXPECT_EQ(Send(t.message, b, t.minimum, ov), t.atMinimum);
    const std::vector<std::string> calls = SessionCalls();
    if (t.call[0] == '\0') {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{t.call});
      EXPECT_EQ(LoadBe32(Host(ov)), kErrorIoPending);
    }
  }
  // Not ours, or handling off: XAM's own handlers answer.
  uint32_t result = 0;
  const uint32_t b = Block(64);
  // An unknown message, a null result pointer and disabled handling all return false, which
  // differs from being handled with an error.
  EXPECT_FALSE(QnetSession_Dispatch(0x000B0008, Host(b), 64, 0, &result));
  EXPECT_FALSE(QnetSession_Dispatch(kMsgSearch, Host(b), 64, 0, nullptr));
  QnetSession_EnableForTest(false);
  EXPECT_FALSE(QnetSession_Dispatch(kMsgSearch, Host(b), 64, 0, &result));
}

TEST_F(QnetSession, AnOverlappedOffGuestMemoryIsRefusedBeforeSending) {
  const uint32_t b = Block(36);
  uint32_t result = 0;
  // An overlapped takes 28 bytes and only 16 are left at this address. It has to be checked before
  // the request goes out, because the completion would have nowhere to write.
  ASSERT_TRUE(QnetSession_Dispatch(kMsgSearch, Host(b), 36, 0xFFFFFFF0u, &result));
  EXPECT_EQ(result, kErrorInvalidParameter);
  EXPECT_TRUE(SessionCalls().empty());
}

// Each count may be 0 to 32, but not both 0. The rows pairing 0xFFFFFFFF with 1 add up to 0 in 32
// bits, and 0xFFFFFFFF read as signed is -1, so a check on the sum or a signed comparison could
// answer wrongly.
TEST_F(QnetSession, HostSlotCountsArePlausibleOnlyUpToThirtyTwoEach) {
  const struct {
    uint32_t pub, priv, answer;
  } table[] = {{0, 0, 87},           {33, 0, 87},          {0, 33, 87}, {32, 32, 0},
               {0xFFFFFFFFu, 1, 87}, {1, 0xFFFFFFFFu, 87}, {1, 0, 0},   {0, 1, 0}};
  for (const auto& t : table) {
    SCOPED_TRACE(std::to_string(t.pub) + "/" + std::to_string(t.priv));
    fake.ClearRecords();
    EXPECT_EQ(Send(kMsgCreate, Create(1, t.pub, t.priv), 28, Overlapped()), t.answer);
    EXPECT_EQ(SessionCalls().size(), t.answer == 0 ? 1u : 0u);
    std::lock_guard lock(fake.mutex());
    ASSERT_EQ(fake.creates.size(), t.answer == 0 ? 1u : 0u);
    if (t.answer != 0) continue;
    EXPECT_EQ(uint32_t(fake.creates[0].public_slots), t.pub);
    EXPECT_EQ(uint32_t(fake.creates[0].private_slots), t.priv);
  }
}

TEST_F(QnetSession, AHostCreateCarriesEveryContextAndProperty) {
  // The ids are set in descending order and 0x800A is set twice. The request must list them in
  // ascending order with the last value, 3, and no duplicate.
  QnetSession_SetContext(0x800B, 0);
  QnetSession_SetContext(0x800A, 1);
  QnetSession_SetContext(0x800A, 3);
  const uint32_t value = Block(8), msg = Block(32);
  StoreBe64(Host(value), 2000);
  // The property message holds the id at 16, the value's size at 20 and its guest address at 24.
  // The top four bits of the id give the type, here 2, a 64-bit integer.
  StoreBe32(Host(msg) + 16, 0x20000002);
  StoreBe32(Host(msg) + 20, 8);
  StoreBe32(Host(msg) + 24, value);
  EXPECT_EQ(Send(kMsgSetProperty, msg, 32), 0u);
  EXPECT_EQ(Send(kMsgCreate, Create(0x11, 4, 0), 28, Overlapped()), 0u);
  std::lock_guard lock(fake.mutex());
  ASSERT_EQ(fake.creates.size(), 1u);
  const auto& c = fake.creates[0];
  EXPECT_EQ(c.flags, 0x11u);
  EXPECT_EQ(c.nonce, 0u);
  ASSERT_EQ(c.contexts.size(), 2u);
  EXPECT_EQ(c.contexts[0].id, 0x800Au);
  EXPECT_EQ(c.contexts[0].value, 3u);
  EXPECT_EQ(c.contexts[1].id, 0x800Bu);
  ASSERT_EQ(c.properties.size(), 1u);
  EXPECT_EQ(c.properties[0].type, 2);
  EXPECT_EQ(c.properties[0].integer, 2000);
}

TEST_F(QnetSession, PropertyValuesDecodeByTheTypeInTheirId) {
  // A, B, a unit above 0x7F, C, then a zero unit.
  const std::vector<uint8_t> text = {0, 'A', 0, 'B', 0x01, 0x00, 0, 'C', 0, 0, 0, 'D'};
  std::vector<uint8_t> longText;
  for (int i = 0; i < 600; ++i) longText.insert(longText.end(), {0, 'x'});
  // A value shorter than its type needs is still accepted and stored, but as zero: type 1 with 3
  // bytes, type 2 with 4. Text is read in whole 16-bit units, so 3 bytes give just "A"; it skips
  // units above 0x7F, stops at a zero unit and is capped at 512 characters, which 1026 bytes (513
  // units) exceed by one. Type 6 keeps exactly the given number of bytes, and the unknown type 8
  // stores an empty value.
  const struct {
    uint32_t id;
    uint32_t size;
    std::vector<uint8_t> bytes;
    int64_t integer;
    double real;
    std::string text;
  } table[] = {
      {0x00000001, 4, {0xFF, 0xFF, 0xFF, 0xFE}, -2, 0, ""},
      {0x10000001, 4, {0x80, 0, 0, 0}, -2147483648ll, 0, ""},
      {0x10000001, 3, {0, 0, 0, 7}, 0, 0, ""},
      {0x20000002, 8, {0, 0, 0, 1, 0, 0, 0, 2}, 0x100000002ll, 0, ""},
      {0x20000002, 4, {0, 0, 0, 1}, 0, 0, ""},
      {0x30000003, 8, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 0, 1.5, ""},
      {0x40000004, 8, text, 0, 0, "ABC"},
      {0x40000004, 3, text, 0, 0, "A"},
      {0x40000004, 0, text, 0, 0, ""},
      {0x40000004, 12, text, 0, 0, "ABC"},
      {0x40000004, 1026, longText, 0, 0, std::string(512, 'x')},
      {0x50000005, 4, {0x40, 0x20, 0, 0}, 0, 2.5, ""},
      {0x60000006, 5, {1, 2, 3, 4, 5, 6}, 0, 0, std::string("\x01\x02\x03\x04\x05")},
      {0x70000007, 8, {0, 0, 0, 0, 0, 0, 0, 9}, 9, 0, ""},
      {0x80000008, 4, {0, 0, 0, 9}, 0, 0, ""},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(std::to_string(t.id) + " size " + std::to_string(t.size));
    const uint32_t value = Block(uint32_t(t.bytes.size())), msg = Block(32);
    std::memcpy(Host(value), t.bytes.data(), t.bytes.size());
    StoreBe32(Host(msg) + 16, t.id);
    StoreBe32(Host(msg) + 20, t.size);
    StoreBe32(Host(msg) + 24, value);
    EXPECT_EQ(Send(kMsgSetProperty, msg, 32), 0u);
    std::lock_guard lock(g_mutex);
    // The count is checked before the subscript below, which would insert an empty entry for a
    // missing id and hide the failure.
    ASSERT_EQ(g_properties.count(t.id), 1u);
    const auto& p = g_properties[t.id];
    EXPECT_EQ(p.type, t.id >> 28);
    EXPECT_EQ(p.integer, t.integer);
    EXPECT_EQ(p.real, t.real);
    EXPECT_EQ(p.text, t.text);
  }
  // A value that leaves guest memory: refused, nothing stored.
  const uint32_t msg = Block(32);
  StoreBe32(Host(msg) + 16, 0x20000009);
  StoreBe32(Host(msg) + 20, 8);
  // Four bytes remain at this address and the value needs eight. The start alone is valid, so the
  // check has to cover the whole range.
  StoreBe32(Host(msg) + 24, 0xFFFFFFFCu);
  EXPECT_EQ(Send(kMsgSetProperty, msg, 32), kErrorInvalidParameter);
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_properties.count(0x20000009), 0u);
}

TEST_F(QnetSession, SearchesAskForPlausibleCountsAndCarryTheirFilters) {
  // A wanted count from 1 to 200 is passed on unchanged. Zero and anything above 200 are replaced
  // by 25 rather than clamped, so 201 asks for 25 and not 200.
  const struct {
    uint32_t wanted;
    int32_t asked;
  } wanted[] = {{0, 25}, {500, 25}, {1, 1}, {200, 200}, {201, 25}};
  for (const auto& w : wanted) {
    const uint32_t b = Block(36);
    StoreBe32(Host(b) + 8, w.wanted);
    fake.ClearRecords();
    EXPECT_EQ(Send(kMsgSearch, b, 36, Overlapped()), 0u);
    EXPECT_EQ(SessionCalls(),
              std::vector<std::string>{"SearchSessions " + std::to_string(w.asked)});
  }
  // 65 contexts or 65 properties: refused, nothing sent.
  const uint32_t contexts = Block(8 * 65), properties = Block(24 * 65);
  // The first round sends 65 properties and no contexts, the second the reverse. Both arrays are
  // allocated at full size, 24 bytes per property and 8 per context, so the refusal can come only
  // from the count.
  for (uint16_t pc : {uint16_t(65), uint16_t(0)}) {
    const uint32_t b = Block(36);
    StoreBe16(Host(b) + 12, pc);
    StoreBe16(Host(b) + 14, pc == 0 ? 65 : 0);
    StoreBe32(Host(b) + 16, properties);
    StoreBe32(Host(b) + 20, contexts);
    fake.ClearRecords();
    const std::string err =
        CaptureStderr([&] { EXPECT_EQ(Send(kMsgSearch, b, 36, Overlapped()), 87u); });
    EXPECT_TRUE(Has(err, "[kernel] XSessionSearchEx: implausible filter counts (")) << err;
    EXPECT_TRUE(SessionCalls().empty());
  }
  // Two contexts and two properties: an int64 and a sign-extended int32.
  StoreBe32(Host(contexts), 0x800A);
  StoreBe32(Host(contexts) + 4, 1);
  StoreBe32(Host(contexts) + 8, 0x800B);
  // A property filter is 24 bytes with its id at 0 and its value at 16. An int32 uses the first
  // four value bytes, and 0xFFFFFFFF must arrive as -1, not as 4294967295.
  StoreBe32(Host(properties), 0x20000002);
  StoreBe64(Host(properties) + 16, 0x100000002ull);
  StoreBe32(Host(properties) + 24, 0x10000001);
  StoreBe32(Host(properties) + 24 + 16, 0xFFFFFFFFu);
  const uint32_t b = Block(36);
  StoreBe16(Host(b) + 12, 2);
  StoreBe16(Host(b) + 14, 2);
  StoreBe32(Host(b) + 16, properties);
  StoreBe32(Host(b) + 20, contexts);
  EXPECT_EQ(Send(kMsgSearch, b, 36, Overlapped()), 0u);
  // A filter array that leaves guest memory.
  StoreBe32(Host(b) + 20, 0xFFFFFFF8u);
  // Two contexts need 16 bytes and only 8 are left at this address. The refused search is never
  // sent, so the last recorded search below is still the accepted one.
  EXPECT_EQ(Send(kMsgSearch, b, 36, Overlapped()), 87u);
  std::lock_guard lock(fake.mutex());
  const auto& s = fake.searches.back();
  EXPECT_TRUE(s.open_only);
  ASSERT_EQ(s.contexts.size(), 2u);
  EXPECT_EQ(s.contexts[0].id, 0x800Au);
  EXPECT_EQ(s.contexts[0].value, 1u);
  ASSERT_EQ(s.properties.size(), 2u);
  EXPECT_EQ(s.properties[0].integer, 0x100000002ll);
  EXPECT_EQ(s.properties[1].type, 1);
  EXPECT_EQ(s.properties[1].integer, -1);
}

// Without an overlapped there is no place to report a later result. The request has already gone
// out by then, so its ticket must be forgotten, or the service's answer would stay there with no
// one to collect it.
TEST_F(QnetSession, AMessageWithoutAnOverlappedForgetsItsTicket) {
  std::string err = CaptureStderr([&] { EXPECT_EQ(Send(kMsgCreate, Create(1, 4, 0), 28), 1627u); });
  const uint64_t ticket = fake.LastSessionTicket();
  EXPECT_EQ(SessionCalls(),
            (std::vector<std::string>{"CreateSession", "Forget " + std::to_string(ticket)}));
  EXPECT_TRUE(Has(err,
                  "[kernel] [qnet] message 000B0010 was sent without an overlapped; "
                  "refusing rather than blocking a guest thread\n"))
      << err;
  EXPECT_EQ(PendingCount(), 0u);
  // A ticket of 0: failed, nothing recorded.
  fake.refuseSessions = true;
  EXPECT_EQ(Send(kMsgCreate, Create(1, 4, 0), 28, Overlapped()), 1627u);
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_F(QnetSession, AHostCreateCompletesIntoTheTitlesRecords) {
  const uint32_t info = Block(60), nonce = Block(8), ov = Overlapped();
  setenv("TG_XSESSION_TRACE", "", 1);
  std::string err =
      CaptureStderr([&] { EXPECT_EQ(Send(kMsgCreate, Create(1, 4, 0, info, nonce), 28, ov), 0u); });
  EXPECT_TRUE(Has(err, "[kernel] [xgi] message 000B0010 overlapped=")) << err;
  // The dispatch marks the overlapped as pending before it returns. The title waits on this word,
  // and only the pass turns it into a final status.
  EXPECT_EQ(LoadBe32(Host(ov)), kErrorIoPending);
  EXPECT_EQ(PendingCount(), 1u);
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok());
  // Clearing the records here leaves only what the completion itself does for the check of the
  // calls below.
  fake.ClearRecords();
  err = CaptureStderr([] { QnetSession_PassForTest(); });
  unsetenv("TG_XSESSION_TRACE");
  EXPECT_TRUE(Has(err, "[kernel] [qnet] hosting session 8ABCDEF012345678 (2 public slot(s))\n"))
      << err;
  EXPECT_TRUE(Has(err, "[kernel] [xgi] complete message 000B0010 overlapped=")) << err;
  EXPECT_TRUE(Has(err, "status=0 length=0\n")) << err;
  EXPECT_EQ(LoadBe32(Host(ov)), 0u);
  // The 60-byte session info holds the session id at 0, the host's 36-byte address record at 8 and
  // the 16-byte key at 44. The host XUID therefore sits at 8 + 24, and the key ends at byte 59.
  EXPECT_EQ(LoadBe64(Host(info)), kSession);
  EXPECT_EQ(LoadBe32(Host(info) + 8), 0xC6120019u);
  EXPECT_EQ(LoadBe64(Host(info) + 8 + 24), kSelf);
  EXPECT_EQ(Host(info)[44], 0xA0);
  EXPECT_EQ(Host(info)[59], 0xAF);
  EXPECT_EQ(LoadBe64(Host(nonce)), 0x1122334455667788ull);
  EXPECT_EQ(PendingCount(), 0u);
  {
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_sessions.count(kObject), 1u);
    // The session enters the table under the title's object only on completion. Later messages
    // name just that object, so this entry is how they find the session id and whether the local
    // user hosts it.
    EXPECT_TRUE(g_sessions[kObject].is_host);
    EXPECT_EQ(g_sessions[kObject].members.size(), 2u);
  }
  EXPECT_EQ(fake.Calls(),
            (std::vector<std::string>{"StartPeering " + std::to_string(kSession) + " 3074",
                                      "SetPresence"}));
  std::lock_guard lock(fake.mutex());
  ASSERT_EQ(fake.presences.size(), 1u);
  EXPECT_EQ(fake.presences[0].session_id, kSession);
  // The sample has one open public slot, so the presence is joinable; the membership test covers
  // the full session.
  EXPECT_TRUE(fake.presences[0].joinable);
}

TEST_F(QnetSession, AJoinerCreateNamesTheSessionOfItsInfo) {
  // For a joiner the info block is input: its first eight bytes name the session. While they are
  // zero there is nothing to join, and the create is refused with 87 before any request is made.
  const uint32_t info = Block(60), ov = Overlapped();
  std::string err =
      CaptureStderr([&] { EXPECT_EQ(Send(kMsgCreate, Create(0, 4, 0, info), 28, ov), 87u); });
  EXPECT_TRUE(Has(err, "[kernel] XSessionCreate: not the host, and no session named to join\n"));
  StoreBe64(Host(info), kSession);
  EXPECT_EQ(Send(kMsgCreate, Create(0, 4, 0, info), 28, ov), 0u);
  EXPECT_EQ(SessionCalls(),
            std::vector<std::string>{"JoinSession " + std::to_string(kSession) + " 0"});
  qnet::Client::SessionInfo s = Sample();
  s.host_gamertag = "HarborOne";
  s.open_public_slots = 3;
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok(s));
  err = CaptureStderr([] { QnetSession_PassForTest(); });
  EXPECT_TRUE(Has(err,
                  "[kernel] [qnet] registered session 8ABCDEF012345678 to join (host "
                  "HarborOne, 3 open slot(s))\n"))
      << err;
  EXPECT_EQ(LoadBe32(Host(ov)), 0u);
}

TEST_F(QnetSession, ServiceErrorsMapOntoResultCodes) {
  // The error text must match exactly: "no_session" maps to 1168, while the same word with a
  // trailing space falls through to the general 1627, as does any text not in the map.
  const struct {
    const char* error;
    uint32_t code;
  } table[] = {{"no_session", 1168}, {"session_full", 1627}, {"not_host", 87}, {"not_a_member", 87},
               {"other", 1627},      {"no_session ", 1627},  {"offline", 1627}};
  // Tracked as host, because a start from a plain member is answered locally and would never reach
  // the service. A failed request leaves the session in the table, so one entry serves all rows.
  Track(kObject, Sample());
  for (const auto& t : table) {
    SCOPED_TRACE(t.error);
    const uint32_t ov = Overlapped();
    ASSERT_EQ(Send(kMsgStart, ObjectBlock(16, kObject), 16, ov), 0u);
    // State 3 marks a failed request and state 2 a finished one; in both cases the pass completes
    // the overlapped and drops the pending entry.
    fake.FinishSession(fake.LastSessionTicket(), 3, Failed(t.error));
    const std::string err = CaptureStderr([] { QnetSession_PassForTest(); });
    EXPECT_TRUE(Has(err, std::string("[kernel] [qnet] message 000B0014 failed: ") + t.error + "\n"))
        << err;
    EXPECT_EQ(LoadBe32(Host(ov)), t.code);
  }
}

TEST_F(QnetSession, AVanishedTicketCompletesOnceWithFunctionFailed) {
  const uint32_t ov = Overlapped();
  ASSERT_EQ(Send(kMsgCreate, Create(1, 4, 0), 28, ov), 0u);
  // Removes the ticket from the service while the module still has it pending. The pass must fail
  // such a request, or the title would wait on its overlapped for good.
  fake.Forget(fake.LastSessionTicket());
  const std::string err = CaptureStderr([] { QnetSession_PassForTest(); });
  EXPECT_TRUE(Has(err, "vanished; failing the request\n")) << err;
  EXPECT_EQ(LoadBe32(Host(ov)), 1627u);
  // The marker stands in for a title that reuses the overlapped after completion. A second pass
  // must not write to it again.
  StoreBe32(Host(ov), 0xAAAAAAAAu);
  QnetSession_PassForTest();
  EXPECT_EQ(LoadBe32(Host(ov)), 0xAAAAAAAAu);
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_F(QnetSession, MembershipChangesDrivePeeringAndPresenceInOrder) {
  // A session hosted by the peer: join members, start (answered here), leave.
  Track(kObject, Sample(kSession, kPeer));
  {
    std::lock_guard lock(g_mutex);
    // The sample lists the local user, and a join by someone already in the session is answered
    // without a request. Leaving only the peer makes the join go to the service.
    g_sessions[kObject].members = {{kPeer, "Ross Calder", true, false}};
  }
  const uint32_t flag = Block(1), ov = Overlapped();
  Host(flag)[0] = 1;
  ASSERT_EQ(Send(kMsgJoinMembers, ObjectBlock(20, kObject, flag), 20, ov), 0u);
  qnet::Client::SessionInfo joined = Sample(kSession, kPeer);
  // With no public slot left open, the presence published after the join must say that the session
  // is not joinable.
  joined.open_public_slots = 0;
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok(joined));
  std::string err = CaptureStderr([] { QnetSession_PassForTest(); });
  EXPECT_TRUE(Has(err, "[kernel] [qnet] in session 8ABCDEF012345678 with 2 member(s)\n")) << err;
  EXPECT_EQ(LoadBe32(Host(ov)), 0u);
  // Start by a member that does not host: at once, nothing sent.
  const uint32_t ov2 = Overlapped();
  // Only the host's start is reported to the service. A member gets an immediate success, already
  // written to the overlapped, so no pass is needed in between.
  EXPECT_EQ(Send(kMsgStart, ObjectBlock(16, kObject), 16, ov2), 0u);
  EXPECT_EQ(LoadBe32(Host(ov2)), 0u);
  ASSERT_EQ(Send(kMsgLeaveMembers, ObjectBlock(20, kObject), 20, ov), 0u);
  // The reply to a leave carries no session. The entry is removed because of the message that was
  // sent, not because of anything in the answer.
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok(qnet::Client::SessionInfo{}));
  QnetSession_PassForTest();
  EXPECT_FALSE(Tracked(kObject));
  err =
      CaptureStderr([&] { EXPECT_EQ(Send(kMsgStart, ObjectBlock(16, kObject), 16, ov2), 1168u); });
  EXPECT_TRUE(Has(err, "[kernel] XGI 000B0014: no session for object 4000BEEF\n")) << err;
  const std::string id = std::to_string(kSession);
  // Peering starts before the joined session is published and stops before the presence is
  // cleared, so the published session is always one this user is peered for. The immediate start
  // leaves no entry here.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                              "JoinSession " + id + " 1", "StartPeering " + id + " 3074",
                              "SetPresence", "LeaveSession " + id, "StopPeering", "SetPresence"}));
  std::lock_guard lock(fake.mutex());
  ASSERT_EQ(fake.presences.size(), 2u);
  EXPECT_EQ(fake.presences[0].session_id, kSession);
  EXPECT_FALSE(fake.presences[0].joinable);
  EXPECT_EQ(fake.presences[1].session_id, 0u);
}

TEST_F(QnetSession, AHostDeletesAndAMemberAlreadyInAnswersAtOnce) {
  Track(kObject, Sample());
  const uint32_t ov = Overlapped();
  // The host adding members, and a member already listed: nothing to ask the service.
  EXPECT_EQ(Send(kMsgJoinMembers, ObjectBlock(20, kObject), 20, ov), 0u);
  // The second object holds a session hosted by the peer with the local user among its members. It
  // therefore takes the other shortcut: the first join succeeds because the user hosts, this one
  // because they are already in.
  Track(kObject + 4, Sample(kSession + 1, kPeer));
  EXPECT_EQ(Send(kMsgJoinMembers, ObjectBlock(20, kObject + 4), 20, ov), 0u);
  EXPECT_TRUE(SessionCalls().empty());
  ASSERT_EQ(Send(kMsgDelete, ObjectBlock(16, kObject), 16, ov), 0u);
  ASSERT_EQ(Send(kMsgDelete, ObjectBlock(16, kObject + 4), 16, ov), 0u);
  // No pass has run, so the delete is still pending and the object is still in the table. The end
  // is accepted for that reason, and it is the only one of the three requests that records an
  // update, with state 3.
  ASSERT_EQ(Send(kMsgEnd, ObjectBlock(16, kObject), 16, ov), 0u);
  std::lock_guard lock(fake.mutex());
  ASSERT_EQ(fake.updates.size(), 1u);
  EXPECT_EQ(fake.updates[0].state, 3);
  EXPECT_TRUE(fake.updates[0].has_state);
  EXPECT_FALSE(fake.updates[0].has_flags);
}

// The records at the offsets the title reads.
TEST_F(QnetSession, ASingleSearchResultIsOneHundredBytes) {
  const uint32_t out = Block(100);
  // The writer is called directly with a hand-made pending entry, since it needs only the output
  // address and size. The test holds g_mutex around it, as the Locked suffix demands.
  Pending p;
  p.resultsOut = out;
  p.resultsSize = 100;
  qnet::Client::SessionInfo s = Sample();
  s.open_private_slots = 5;
  s.filled_private_slots = 6;
  // The total is an 8-byte header, with the count and the address of the first entry, plus one
  // 92-byte entry. An entry starts with the 60-byte session info, followed by open public, open
  // private, filled public and filled private slots as words from offset 60. The distinct values 5
  // and 6 reveal swapped private fields.
  std::vector<uint8_t> golden(100, 0);
  StoreBe32(golden.data(), 1);
  StoreBe32(golden.data() + 4, out + 8);
  uint8_t* e = golden.data() + 8;
  StoreBe64(e, kSession);
  StoreBe32(e + 8, 0xC6120019u);
  StoreBe32(e + 12, 0xC6120019u);
  StoreBe16(e + 16, 3074);
  e[18] = 0x02;
  e[19] = 0x58;
  StoreBe32(e + 20, 0x19);
  StoreBe32(e + 24, 0xC6120019u);
  StoreBe32(e + 28, 0x00090000u);
  StoreBe64(e + 32, kSelf);
  e[40] = 4;
  for (int i = 0; i < 16; ++i) e[44 + i] = uint8_t(0xA0 + i);
  StoreBe32(e + 60, 1);
  StoreBe32(e + 64, 5);
  StoreBe32(e + 68, 1);
  StoreBe32(e + 72, 6);
  // Filling with 0xEE first makes any byte the writer skips differ from the zeros in the golden
  // copy.
  std::memset(Host(out), 0xEE, 100);
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(WriteSearchResultsLocked(p, {s}), kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(Host(out), Host(out) + 100), golden);
  // No sessions: count 0, no pointer.
  EXPECT_EQ(WriteSearchResultsLocked(p, {}), kErrorSuccess);
  EXPECT_EQ(LoadBe32(Host(out)), 0u);
  EXPECT_EQ(LoadBe32(Host(out) + 4), 0u);
  p.resultsOut = 0;
  EXPECT_EQ(WriteSearchResultsLocked(p, {s}), kErrorInvalidParameter);
}

TEST_F(QnetSession, ASearchTailHoldsContextsThenProperties) {
  // The size adds up as 8 for the header, 92 for the entry, 2 contexts of 8 bytes and 3 properties
  // of 24: 8 + 92 + 16 + 72 = 188.
  const uint32_t out = Block(188);
  qnet::Client::SessionInfo s = Sample();
  s.contexts = {{0x800A, 1}, {0x800B, 0}};
  const struct {
    uint32_t id;
    uint8_t type;
    int64_t integer;
    double real;
  } props[] = {{0x20000001, 2, 1000, 0}, {0x10000002, 1, -2, 0}, {0x50000003, 5, 0, 2.5}};
  for (const auto& pr : props) {
    qnet::Client::StatProperty p;
    p.id = pr.id;
    p.type = pr.type;
    p.integer = pr.integer;
    p.real = pr.real;
    s.properties.push_back(p);
  }
  Pending p;
  p.resultsOut = out;
  // One byte short. The writer answers 122 (insufficient buffer) and puts the needed size into the
  // first word, so the title can allocate 188 bytes and ask again.
  p.resultsSize = 187;
  std::lock_guard lock(g_mutex);
  std::string err = CaptureStderr([&] { EXPECT_EQ(WriteSearchResultsLocked(p, {s}), 122u); });
  EXPECT_TRUE(Has(err, "[kernel] XSessionSearch: buffer is 187 bytes, need 188\n")) << err;
  EXPECT_EQ(LoadBe32(Host(out)), 188u);
  p.resultsSize = 188;
  EXPECT_EQ(WriteSearchResultsLocked(p, {s}), kErrorSuccess);
  const uint8_t* e = Host(out) + 8;
  // The entry gives the property count and address at 76 and 84, and the context count and address
  // at 80 and 88. In memory the contexts come first, at 100, and the properties follow at 116, so
  // the order of the pointers is not the order of the data.
  EXPECT_EQ(LoadBe32(e + 76), 3u);
  EXPECT_EQ(LoadBe32(e + 80), 2u);
  EXPECT_EQ(LoadBe32(e + 88), out + 100);
  EXPECT_EQ(LoadBe32(e + 84), out + 116);
  const uint8_t* c = Host(out) + 100;
  EXPECT_EQ(LoadBe32(c), 0x800Au);
  EXPECT_EQ(LoadBe32(c + 4), 1u);
  EXPECT_EQ(LoadBe32(c + 8), 0x800Bu);
  const uint8_t* q = Host(out) + 116;
  EXPECT_EQ(LoadBe32(q), 0x20000001u);
  EXPECT_EQ(q[8], 2);
  EXPECT_EQ(LoadBe64(q + 16), 1000u);
  EXPECT_EQ(q[24 + 8], 1);
  // An int32 fills only the first half of the 8-byte value field, so -2 is 0xFFFFFFFE followed by
  // zeros. Writing it as a 64-bit number would put 0xFFFFFFFF here instead.
  EXPECT_EQ(LoadBe32(q + 24 + 16), 0xFFFFFFFEu);
  EXPECT_EQ(LoadBe32(q + 24 + 20), 0u);
  // The service holds the value as a double, but type 5 is a 32-bit float in guest memory and has
  // to be narrowed before it is written.
  EXPECT_EQ(LoadBe32(q + 48 + 16), 0x40200000u);  // 2.5f
}

TEST_F(QnetSession, DetailsNeedOneHundredTwentyEightBytesAndSixteenPerMember) {
  // The fixed part takes 128 bytes and the sample's two members take 16 each, which makes 160. The
  // first attempt is one byte short and gets the needed size back in the first word.
  const uint32_t out = Block(160);
  Pending p;
  p.detailsOut = out;
  p.detailsSize = 159;
  const qnet::Client::SessionInfo s = Sample();
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(WriteDetailsLocked(p, s), kErrorInsufficientBuffer);
  EXPECT_EQ(LoadBe32(Host(out)), 160u);
  p.detailsSize = 160;
  std::memset(Host(out), 0xEE, 160);
  EXPECT_EQ(WriteDetailsLocked(p, s), kErrorSuccess);
  std::vector<uint8_t> golden(160, 0);
  uint8_t* g = golden.data();
  StoreBe32(g + 12, 17);
  StoreBe32(g + 16, 2);
  StoreBe32(g + 24, 1);
  StoreBe32(g + 32, 2);
  StoreBe32(g + 36, 2);
  StoreBe64(g + 48, 0x1122334455667788ull);
  // The embedded session info comes from the module's own writer, so this test checks its place at
  // offset 56, while the search result test checks its bytes by hand.
  WriteSessionInfoLocked(g + 56, s);
  StoreBe32(g + 124, out + 128);
  // Each member is a XUID followed by two words. For the local user both words stay zero; the
  // remote member has 0xFFFFFFFF in the first and 1 in the second.
  StoreBe64(g + 128, kSelf);
  StoreBe64(g + 144, kPeer);
  StoreBe32(g + 152, 0xFFFFFFFFu);
  StoreBe32(g + 156, 1);
  EXPECT_EQ(std::vector<uint8_t>(Host(out), Host(out) + 160), golden);
  EXPECT_EQ(LoadBe64(Host(out) + 56), kSession);
  // Too small for even the size word: nothing written.
  const uint32_t tiny = Block(4);
  Host(tiny)[0] = 0xAB;
  Host(tiny)[1] = 0xCD;
  p.detailsOut = tiny;
  // The size word itself needs four bytes. With only two available, neither writer may report the
  // needed size, or it would write past the title's buffer.
  p.detailsSize = 2;
  EXPECT_EQ(WriteDetailsLocked(p, s), kErrorInsufficientBuffer);
  EXPECT_EQ(Host(tiny)[0], 0xAB);
  EXPECT_EQ(Host(tiny)[1], 0xCD);
  Pending search;
  search.resultsOut = tiny;
  search.resultsSize = 2;
  CaptureStderr([&] { EXPECT_EQ(WriteSearchResultsLocked(search, {s}), 122u); });
  EXPECT_EQ(Host(tiny)[0], 0xAB);
}

TEST_F(QnetSession, DetailsAndSearchByIdCompleteThroughTheWriters) {
  Track(kObject, Sample());
  const uint32_t details = Block(160), ov = Overlapped();
  const uint32_t b = Block(24);
  StoreBe32(Host(b), kObject);
  // The size is accepted at dispatch even though it is too small, because the number of members is
  // known only when the answer arrives. The shortage is reported later, through the overlapped.
  StoreBe32(Host(b) + 4, 159);
  StoreBe32(Host(b) + 8, details);
  ASSERT_EQ(Send(kMsgDetails, b, 24, ov), 0u);
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok());
  QnetSession_PassForTest();
  EXPECT_EQ(LoadBe32(Host(ov)), 122u);
  EXPECT_EQ(LoadBe32(Host(details)), 160u);
  // By id, for a session the service does not know: an empty list.
  const uint32_t results = Block(100), s = Block(20);
  StoreBe64(Host(s) + 4, 0x1234);
  StoreBe32(Host(s) + 12, 100);
  StoreBe32(Host(s) + 16, results);
  ASSERT_EQ(Send(kMsgSearchById, s, 20, ov), 0u);
  // A successful answer whose session id is 0 means that no such session exists. For a search this
  // is a success with a count of 0, not an error.
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok(qnet::Client::SessionInfo{}));
  StoreBe32(Host(results), 0xAAAAAAAAu);
  QnetSession_PassForTest();
  EXPECT_EQ(LoadBe32(Host(ov)), 0u);
  EXPECT_EQ(LoadBe32(Host(results)), 0u);
}

TEST_F(QnetSession, SearchFilterKeepsHostsByTheChosenRule) {
  // Only the first entry counts as a friend for the filter; the second is on the list with the
  // value 2 instead of 1 and its session is dropped. The log line still reports both entries as
  // the length of the list.
  fake.friendList = {{kPeer, "Ross", 0, 1, {}}, {0x0009000000000033ull, "Asked", 0, 2, {}}};
  const std::vector<qnet::Client::SessionInfo> found = {
      Sample(1, 0x0009000000000033ull), Sample(2, kPeer), Sample(3, 0x0009000000000044ull)};
  const struct {
    int filter;
    uint64_t host;
    uint32_t kept;
    const char* line;
  } table[] = {
      {0, 0, 3, "[kernel] [qnet] search found 3 session(s)\n"},
      {1, 0, 1,
       "[kernel] [qnet] search found 3 session(s), 1 hosted by a friend (friends-only search; 2 "
       "friend(s) on the list)\n"},
      {2, 0x0009000000000044ull, 1,
       "[kernel] [qnet] search found 3 session(s), 1 hosted by 0009000000000044 (the friend "
       "picked on the friends screen)\n"}};
  for (const auto& t : table) {
    SCOPED_TRACE(t.filter);
    std::string err = CaptureStderr([&] { QnetSession_SetSearchHostFilter(t.filter, t.host); });
    // Three entries without contexts or properties need 8 + 3 * 92 = 284 bytes, so the buffer size
    // never influences how many are kept.
    const uint32_t results = Block(1024), b = Block(36), ov = Overlapped();
    StoreBe32(Host(b) + 24, 1024);
    StoreBe32(Host(b) + 28, results);
    ASSERT_EQ(Send(kMsgSearch, b, 36, ov), 0u);
    qnet::Client::SessionResult r;
    r.ok = true;
    r.sessions = found;
    fake.FinishSession(fake.LastSessionTicket(), 2, r);
    err = CaptureStderr([] { QnetSession_PassForTest(); });
    EXPECT_TRUE(Has(err, t.line)) << err;
    EXPECT_EQ(LoadBe32(Host(ov)), 0u);
    EXPECT_EQ(LoadBe32(Host(results)), t.kept);
  }
  const std::string err = CaptureStderr([] {
    QnetSession_SetSearchHostFilter(1, 0);
    QnetSession_SetSearchHostFilter(2, kPeer);
    // Ends with filter 0, so the filter is not left switched on.
    QnetSession_SetSearchHostFilter(0, 0);
  });
  EXPECT_TRUE(Has(err,
                  "[kernel] [qnet] session search: FRIENDS ONLY (the JoinGame screen's JOIN "
                  "FRIENDS row)\n"
                  "[kernel] [qnet] session search: ONLY the session hosted by "
                  "000900000000001A\n"
                  "[kernel] [qnet] session search: any joinable session\n"))
      << err;
}

TEST_F(QnetSession, AnInvitationPrefetchKeepsTheSessionForTheAcceptedInviteQuery) {
  // This is a plain host buffer of the session info size. The query fills it from the stored
  // answer and never goes to the service, so it fails until a prefetch has completed.
  uint8_t record[60];
  EXPECT_FALSE(QnetSession_InviteSessionInfo(kSession, record));
  EXPECT_FALSE(QnetSession_PrefetchInviteSession(0));
  ASSERT_TRUE(QnetSession_PrefetchInviteSession(kSession));
  EXPECT_EQ(SessionCalls(),
            std::vector<std::string>{"GetSessionDetails " + std::to_string(kSession)});
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok());
  QnetSession_PassForTest();
  ASSERT_TRUE(QnetSession_InviteSessionInfo(kSession, record));
  EXPECT_EQ(LoadBe64(record), kSession);
  EXPECT_EQ(LoadBe64(record + 8 + 24), kSelf);
  EXPECT_FALSE(QnetSession_InviteSessionInfo(kSession, nullptr));
  // The service answers with no session.
  ASSERT_TRUE(QnetSession_PrefetchInviteSession(kSession + 1));
  fake.FinishSession(fake.LastSessionTicket(), 2, Ok(qnet::Client::SessionInfo{}));
  const std::string err = CaptureStderr([] { QnetSession_PassForTest(); });
  EXPECT_TRUE(Has(err, "[kernel] [qnet] invite session 8ABCDEF012345679: no such session\n"))
      << err;
  // An answer without a session is logged but not stored, so the query for that id keeps failing.
  EXPECT_FALSE(QnetSession_InviteSessionInfo(kSession + 1, record));
  QnetSession_EnableForTest(false);
  EXPECT_FALSE(QnetSession_PrefetchInviteSession(kSession));
}

TEST_F(QnetSession, SocialTicketsAreDrainedUntilTheyFinish) {
  // A ticket of 0 means that the request was never issued. It must not enter the list, which would
  // otherwise never become empty.
  QnetSession_DrainSocialTicket(0);
  QnetSession_DrainSocialTicket(500);
  QnetSession_DrainSocialTicket(501);
  qnet::Client::SocialResult refused;
  refused.error = "no_invite";
  // State 1 is still running, so ticket 500 stays in the list for the next pass. Ticket 501 has
  // failed, which also counts as finished: its error is logged and the ticket is dropped.
  fake.FinishSocial(500, 1, {});
  fake.FinishSocial(501, 3, refused);
  std::string err = CaptureStderr([] { QnetSession_PassForTest(); });
  EXPECT_TRUE(Has(err, "[kernel] [qnet] social request refused: no_invite\n")) << err;
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_socialTickets, std::vector<uint64_t>{500});
  }
  fake.FinishSocial(500, 2, {});
  QnetSession_PassForTest();
  std::lock_guard lock(g_mutex);
  EXPECT_TRUE(g_socialTickets.empty());
}

// Answered inside the dispatch: XMsgStartIORequest must not complete the overlapped again
// (its length would become the block's size).
TEST_F(QnetSession, AnAnswerCompletedDuringDispatchIsCompletedOnce) {
  // The local user hosts this session, so the join is answered inside the dispatch and the
  // overlapped is already final when control returns to the import.
  Track(kObject, Sample());
  GuestCall g;
  const uint32_t ov = g.Alloc(28), block = g.Alloc(20);
  const uint32_t event = KernelHandleOf(CreateKernelObject<Event>(true, false));
  // Status and length start with markers so that both must be written. The length has to end up as
  // 0; a second completion by the caller would leave 20, the size of the block.
  g.Put32(ov, 0xAAAAAAAAu);
  g.Put32(ov + 4, 0xBBBBBBBBu);
  g.Put32(ov + 12, event);
  g.Put32(block, kObject);
  // Goes through the guest import instead of Send, because the second completion would come from
  // the code around the dispatch.
  EXPECT_EQ(g.Call(__imp__XMsgStartIORequest, {0xFB, kMsgJoinMembers, ov, block, 20}), 0u);
  EXPECT_EQ(g.U32(ov), 0u);
  EXPECT_EQ(g.U32(ov + 4), 0u);
  EXPECT_TRUE(LookupKernelObject<Event>(event)->IsSignalled());
  EXPECT_TRUE(SessionCalls().empty());
}
}  // namespace

namespace {
TEST_F(QnetSession, TheSelfTestPassesAndLeavesTheSwitchAndMapsAsItFoundThem) {
  // Runs with the switch off and on, because a self-test that simply set it to a fixed value on
  // exit would still pass one of the two rounds.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    QnetSession_EnableForTest(before);
    // This entry must survive the self-test as the only context. The second round sets the same id
    // again, so the expected count stays 1.
    QnetSession_SetContext(0x800A, 1);
    setenv("TG_QNET_COOP_TEST", "1", 1);
    const std::string err = CaptureStderr([] { QnetSession_SelfTest(); });
    unsetenv("TG_QNET_COOP_TEST");
    EXPECT_TRUE(Has(err, "[qnet] session self-test: the guest ABI is intact\n")) << err;
    EXPECT_FALSE(Has(err, "FAILED")) << err;
    EXPECT_EQ(QnetSession_SelfTestFailures(), 0);
    EXPECT_EQ(QnetSession_Enabled(), before);
    // The address belongs to XUID suffix 0019; if it resolved here, the self-test would have left
    // its own peers in the maps.
    EXPECT_EQ(QnetSession_PeerForInAddr(0xC6120019u), 0u);
    std::lock_guard lock(g_mutex);
    EXPECT_TRUE(g_properties.empty());
    EXPECT_EQ(g_contexts.size(), 1u);
  }
  // Without the switch, or with it at "0": nothing at all.
  for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
    // The null case relies on the variable having been removed at the end of the loop above.
    if (value != nullptr) setenv("TG_QNET_COOP_TEST", value, 1);
    const std::string err = CaptureStderr([] { QnetSession_SelfTest(); });
    unsetenv("TG_QNET_COOP_TEST");
    EXPECT_TRUE(err.empty()) << err;
  }
}
}  // namespace

namespace {
TEST_F(QnetSession, StartRunsTheCompletionThreadOnlyWithCoopAndShutdownStopsPeering) {
  // The fixture turns handling on, so it is switched off first; otherwise the check below could
  // not tell whether the start had enabled it.
  QnetSession_EnableForTest(false);
  unsetenv("TG_QNET_COOP");
  std::string err = CaptureStderr([] { QnetSession_Start(); });
  EXPECT_FALSE(QnetSession_Enabled());
  EXPECT_TRUE(err.empty()) << err;
  setenv("TG_QNET_COOP", "1", 1);
  err = CaptureStderr([] { QnetSession_Start(); });
  unsetenv("TG_QNET_COOP");
  EXPECT_EQ(err, "[kernel] [qnet] co-op enabled: the XGI session messages are handled\n");
  ASSERT_TRUE(QnetSession_Enabled());
  // The thread completes a request on its own.
  const uint32_t ov = Overlapped();
  ASSERT_EQ(Send(kMsgCreate, Create(1, 4, 0), 28, ov), 0u);
  // A failed create never starts peering, so the stop recorded below comes from the shutdown
  // itself.
  fake.FinishSession(fake.LastSessionTicket(), 3, Failed("session_full"));
  // No pass is run by hand here. The status word leaves the pending value only if the background
  // thread picks the request up, so the test has to wait for it.
  WaitFor([&] { return LoadBe32(Host(ov)) != kErrorIoPending; });
  EXPECT_EQ(LoadBe32(Host(ov)), 1627u);
  fake.ClearRecords();
  QnetSession_Shutdown();
  EXPECT_FALSE(QnetSession_Enabled());
  // Shutdown stops peering even when none was started, and only while handling is on, which is why
  // the second call records nothing.
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"StopPeering"});
  // Off: a second shutdown does nothing.
  fake.ClearRecords();
  QnetSession_Shutdown();
  EXPECT_TRUE(fake.Calls().empty());
}
}  // namespace
