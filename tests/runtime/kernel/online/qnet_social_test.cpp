// The social calls over a scripted client: the queries, the friends enumerator and its
// records, the friends-changed diff and the invitation flow's held notification.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/text.h"

namespace {
using QnetSocial = OnlineFixture;

uint8_t* Host(uint32_t guest) { return MmGetHostAddress(guest); }

// Fields not named here keep the defaults of Friend and its presence, so a test that needs a
// title, a session or rich text sets them afterwards. The relation decides how the entry is
// treated: below, 1 stands for an ordinary friend, 3 for a received request and 4 for a blocked
// player.
qnet::Client::Friend MakeFriend(uint64_t xuid, std::string tag, int relation, int state = 0) {
  qnet::Client::Friend f;
  f.xuid = xuid;
  f.gamertag = std::move(tag);
  f.relation = relation;
  f.presence.state = state;
  return f;
}

// QnetSocial_Dispatch reports twice: its return value says whether it handles the number at all,
// and answer carries the code meant for the guest. The sign-in and mute words are filled with
// 0xAAAAAAAA where a zero is expected, so that the zero must come from the call.
TEST_F(QnetSocial, SigninNatAndMuteQueries) {
  const uint32_t word = TestGuestAlloc(4), query = TestGuestAlloc(24), muted = TestGuestAlloc(4);
  uint32_t answer = 0;
  // Offline.
  StoreBe32(Host(word), 0xAAAAAAAA);
  ASSERT_TRUE(QnetSocial_Dispatch(0x00058004, Host(word), 0, &answer));
  EXPECT_EQ(answer, kXOnlineNotLoggedOn);
  EXPECT_EQ(LoadBe32(Host(word)), 0u);
  ASSERT_TRUE(QnetSocial_Dispatch(0x00058006, Host(word), 0, &answer));
  EXPECT_EQ(answer, kEFail);
  StoreBe64(Host(query) + 8, 0x0009000000000033ull);
  // The query holds a user index at offset 0 and a XUID at offset 8, and takes its own result at
  // offset 16. Offline, the call itself therefore answers 0 while the failure sits inside the
  // query.
  ASSERT_TRUE(QnetSocial_Dispatch(0x0005800E, Host(query), muted, &answer));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(LoadBe32(Host(query) + 16), kErrorNotLoggedOn);
  // User index 1 makes the call malformed, which shows in the answer itself. The muted word is
  // cleared all the same, so a caller that ignores the code reads "not muted".
  StoreBe32(Host(query), 1);
  StoreBe32(Host(muted), 0xAAAAAAAA);
  ASSERT_TRUE(QnetSocial_Dispatch(0x0005800E, Host(query), muted, &answer));
  EXPECT_EQ(answer, kEInvalidArg);
  EXPECT_EQ(LoadBe32(Host(query) + 16), kErrorNotLoggedOn);
  EXPECT_EQ(LoadBe32(Host(muted)), 0u);
  // Online.
  fake.isOnline = true;
  fake.nat = 2;
  // The player asked about is the second entry, so a lookup that stopped at the first mute would
  // fail below.
  fake.mutes = {0x0009000000000001ull, 0x0009000000000033ull};
  ASSERT_TRUE(QnetSocial_Dispatch(0x00058004, Host(word), 0, &answer));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(LoadBe32(Host(word)), 1u);
  ASSERT_TRUE(QnetSocial_Dispatch(0x00058006, Host(word), 0, &answer));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(LoadBe32(Host(word)), 2u);
  // Back to user 0, because the refused call above left a 1 here.
  StoreBe32(Host(query), 0);
  ASSERT_TRUE(QnetSocial_Dispatch(0x0005800E, Host(query), muted, &answer));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(LoadBe32(Host(query) + 16), 0u);
  EXPECT_EQ(LoadBe32(Host(muted)), 1u);
  // Missing or out-of-memory outputs are malformed calls.
  ASSERT_TRUE(QnetSocial_Dispatch(0x00058004, nullptr, 0, &answer));
  EXPECT_EQ(answer, kEInvalidArg);
  // A word at 0xFFFFFFFE needs four bytes, but two are left before the 4 GiB end of guest
  // addresses.
  ASSERT_TRUE(QnetSocial_Dispatch(0x0005800E, Host(query), 0xFFFFFFFE, &answer));
  EXPECT_EQ(answer, kEInvalidArg);
  EXPECT_FALSE(QnetSocial_Dispatch(0x00058099, nullptr, 0, &answer));
}

// The record is 196 bytes: fixed fields up to offset 63, a text length at 64 and 64 UTF-16 units
// from 68 (68 + 2 * 64 = 196).
TEST_F(QnetSocial, FriendRecordsByteForByte) {
  qnet::Client::Friend f = MakeFriend(0x0009000000000181ull, "HarborTwo", 1, 2);
  f.presence.joinable = true;
  f.presence.title_id = 0x4D5307A2;
  f.presence.session_id = 0x8000000000000ABCull;
  f.presence.rich_text = "Hi";
  // Nothing is stored here before the call, so comparing the full record also requires WriteFriend
  // to write the unused bytes between the fields.
  uint8_t record[kGuestFriendBytes];
  WriteFriend(record, f);
  uint8_t golden[kGuestFriendBytes] = {};
  // These bytes cover offsets 0 to 39: XUID at 0, sixteen bytes of name at 8, flags at 24, session
  // at 28 and title at 36. Numbers are big-endian, so the session ends in 0A BC.
  const uint8_t head[] = {0x00, 0x09, 0,   0, 0, 0, 0x01, 0x81, 'H',  'a',  'r',  'b',  'o',  'r',
                          'T',  'w',  'o', 0, 0, 0, 0,    0,    0,    0,    0x00, 0x00, 0x00, 0x13,
                          0x80, 0,    0,   0, 0, 0, 0x0A, 0xBC, 0x4D, 0x53, 0x07, 0xA2};
  std::memcpy(golden, head, sizeof(head));
  // The length word at 64 is big-endian, so the 2 for "Hi" lands in its last byte, 67. Units start
  // at 68 with their high byte first, which puts the letters at 69 and 71.
  golden[67] = 2;
  golden[69] = 'H';
  golden[71] = 'i';
  EXPECT_EQ(0, std::memcmp(record, golden, sizeof(golden)));

  // A received request shows only the flag, whatever the presence says.
  f.relation = 3;
  // The joinable flag, title, session and text are still set in f, and the record still holds the
  // first write. The zeros checked below must therefore be written over old values; merely
  // skipping the fields would fail.
  f.presence.state = 1;
  WriteFriend(record, f);
  EXPECT_EQ(LoadBe32(record + 24), kFriendReceivedRequest);
  EXPECT_EQ(LoadBe32(record + 36), 0u);
  EXPECT_EQ(LoadBe32(record + 64), 0u);
  EXPECT_EQ(LoadBe64(record + 28), 0u);
  // A blocked player with presence gets the online flag but no details.
  f.relation = 4;
  WriteFriend(record, f);
  // State is still 1 and joinable still true, so both flags are shown while the title 0x4D5307A2
  // is withheld.
  EXPECT_EQ(LoadBe32(record + 24), kFriendOnline | kFriendJoinable);
  EXPECT_EQ(LoadBe32(record + 36), 0u);
}

TEST_F(QnetSocial, RichTextFromUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint16_t> units;
  };
  // A lead byte decides how many bytes are taken. C3 A9 gives (3 << 6) | 0x29 = 0xE9. A four-byte
  // sequence becomes a single 0xFFFD and no surrogate pair, and a sequence cut off by the end of
  // the text also gives one. Continuation bytes are masked without a check, so C3 followed by '('
  // (0x28) gives 0xC0 | 0x28 = 0xE8.
  const Case cases[] = {
      {"two-byte", "\xC3\xA9!", {0xE9, '!'}},
      {"three-byte", "\xE2\x82\xAC", {0x20AC}},
      {"four-byte", "a\xF0\x9F\x98\x80z", {'a', 0xFFFD, 'z'}},
      {"cut sequence", "a\xE2\x82", {'a', 0xFFFD}},
      {"stray continuations", "\x80\xBFq\xF8", {0xFFFD, 0xFFFD, 'q', 0xFFFD}},
      {"continuation unchecked", "\xC3(", {0xE8}},
  };
  // 63 is the largest number of units to produce, one less than the record has room for.
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16Units(c.text, 63), c.units) << c.name;
  // 70 ASCII characters: 63 units, the 64th stays zero.
  qnet::Client::Friend f = MakeFriend(1, "x", 1, 1);
  f.presence.rich_text = std::string(70, 'r');
  uint8_t record[kGuestFriendBytes];
  WriteFriend(record, f);
  EXPECT_EQ(LoadBe32(record + 64), 63u);
  // Unit 62 is the last one filled, at offset 192. Unit 63, at 194, closes the 196-byte record and
  // stays zero, so the text is terminated even when it was cut.
  EXPECT_EQ(LoadBe16(record + 68 + 2 * 62), 'r');
  EXPECT_EQ(LoadBe16(record + 68 + 2 * 63), 0u);
}

// One call on an enumerator: the buffer size given, then the completion code and item count
// expected for it.
struct PageCase {
  uint32_t size;
  uint32_t code, items;
};

TEST_F(QnetSocial, EnumerationPagesWithAnOverlapped) {
  const uint32_t buffer = TestGuestAlloc(400), overlapped = TestGuestAlloc(28);
  // With an overlapped the call answers kErrorIoPending even when the page fails. The real code
  // goes to the overlapped's first word and the count to its second, both already there when the
  // call returns. The items word starts at 0xFFFF so that a count of 0 has to be written.
  auto run = [&](FriendsEnumerator* e, const PageCase& c) {
    StoreBe32(Host(overlapped), kErrorIoPending);
    be<uint32_t> items{0xFFFF};
    uint32_t answer = 0;
    EXPECT_TRUE(
        QnetSocial_Enumerate(KernelHandleOf(e), buffer, c.size, &items, overlapped, &answer));
    EXPECT_EQ(answer, kErrorIoPending) << c.size;
    EXPECT_EQ(LoadBe32(Host(overlapped)), c.code) << c.size;
    EXPECT_EQ(LoadBe32(Host(overlapped) + 4), c.items) << c.size;
    EXPECT_EQ(uint32_t(items), c.items) << c.size;
  };
  std::vector<qnet::Client::Friend> three = {MakeFriend(0x100, "A", 1), MakeFriend(0x101, "B", 1),
                                             MakeFriend(0x102, "C", 1)};
  auto* e = CreateKernelObject<FriendsEnumerator>(three);
  ASSERT_NE(e, nullptr);
  // A record takes 196 bytes, so 195 is refused with 87 and the position does not move: the next
  // call still gets the first friend. 392 bytes then take the other two, and the call after that
  // finds none and gives 18.
  for (const PageCase& c :
       {PageCase{195, 87, 0}, PageCase{196, 0, 1}, PageCase{392, 0, 2}, PageCase{392, 18, 0}})
    run(e, c);
  EXPECT_EQ(e->refCount.load(), 1);  // the page's own reference is gone again
  DestroyKernelObject(KernelHandleOf(e));

  // The last page may be short. Three friends read two at a time give 2, then 1 with code 0, and
  // 18 comes on the call after that.
  auto* f = CreateKernelObject<FriendsEnumerator>(three);
  for (const PageCase& c : {PageCase{392, 0, 2}, PageCase{392, 0, 1}, PageCase{392, 18, 0}})
    run(f, c);
  // The third friend was put at the start of the buffer by the short page, and the 18 that
  // followed left it there.
  EXPECT_EQ(LoadBe64(Host(buffer)), 0x102u);
  // Without an overlapped the code is the answer; a buffer off guest memory is no buffer.
  uint32_t answer = 0;
  EXPECT_TRUE(QnetSocial_Enumerate(KernelHandleOf(f), buffer, 392, nullptr, 0, &answer));
  EXPECT_EQ(answer, kErrorNoMoreFiles);
  // Only 256 bytes remain above 0xFFFFFF00, fewer than the 392 asked for. This enumerator is
  // already exhausted, so the answer also shows that the buffer is checked before the position.
  EXPECT_TRUE(QnetSocial_Enumerate(KernelHandleOf(f), 0xFFFFFF00u, 392, nullptr, 0, &answer));
  EXPECT_EQ(answer, kErrorInvalidParameter);
  DestroyKernelObject(KernelHandleOf(f));
  // Not a friends enumerator: declined.
  EXPECT_FALSE(QnetSocial_Enumerate(KernelHandleOf(f), buffer, 392, nullptr, 0, &answer));
  EXPECT_FALSE(QnetSocial_Enumerate(0x1234, buffer, 392, nullptr, 0, &answer));
  EXPECT_FALSE(QnetSocial_Enumerate(0xFFFFFFFFu, buffer, 392, nullptr, 0, &answer));
}

TEST_F(QnetSocial, CreatingAFriendsEnumerator) {
  const uint32_t list = TestGuestAlloc(kArgumentListBytes), words = TestGuestAlloc(20);
  uint8_t* w = Host(words);
  // The list holds guest addresses, for inputs as well as outputs: user, start, wanted, then the
  // words that receive the buffer size and the handle. Both output words are refilled on each run
  // so that an earlier result cannot pass for a new one.
  auto create = [&](uint32_t user, uint32_t start, uint32_t wanted) {
    StoreBe32(w, user);
    StoreBe32(w + 4, start);
    StoreBe32(w + 8, wanted);
    StoreBe32(w + 12, 0xAAAAAAAA);
    StoreBe32(w + 16, 0xAAAAAAAA);
    FillArgumentList(Host(list), {words, words + 4, words + 8, words + 12, words + 16});
    uint32_t answer = 0;
    EXPECT_TRUE(QnetSocial_Dispatch(0x00058020, nullptr, list, &answer));
    return answer;
  };
  EXPECT_EQ(create(0, 0, 10), kXOnlineNotLoggedOn);
  // Being refused for want of a sign-in still clears both output words.
  EXPECT_EQ(LoadBe32(w + 12), 0u);
  EXPECT_EQ(LoadBe32(w + 16), 0u);
  fake.isOnline = true;
  fake.friendList = {MakeFriend(0x100, "A", 1), MakeFriend(0x101, "B", 1),
                     MakeFriend(0x102, "C", 1)};
  // One bad value per row: a user other than 0, a start of 100, and counts of 0 and 101, just
  // outside the range 1 to 100.
  for (auto [user, start, wanted] :
       {std::tuple{1u, 0u, 10u}, {0u, 100u, 10u}, {0u, 0u, 0u}, {0u, 0u, 101u}})
    EXPECT_EQ(create(user, start, wanted), kEInvalidArg) << user << " " << start << " " << wanted;
  std::string err;
  // Starting at 1 skips A and leaves 2 of the 3 friends. The buffer size follows the count asked
  // for and not the entries found: 10 * 196 = 1960.
  err = CaptureStderr([&] { EXPECT_EQ(create(0, 1, 10), 0u); });
  EXPECT_TRUE(Has(err, "2 of 3 entries, 1960-byte buffer")) << err;
  EXPECT_EQ(LoadBe32(w + 12), 1960u);
  auto* e = LookupKernelObject<FriendsEnumerator>(LoadBe32(w + 16));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->snapshot.size(), 2u);
  EXPECT_EQ(e->snapshot[0].xuid, 0x101u);
  DestroyKernelObject(LoadBe32(w + 16));
  // Past the end: an empty snapshot whose first page is 18.
  EXPECT_EQ(create(0, 50, 4), 0u);
  // The size is still 4 * 196 = 784 although the snapshot is empty, so a title can allocate its
  // page before it learns that there is nothing to read.
  EXPECT_EQ(LoadBe32(w + 12), 4u * 196);
  uint32_t answer = 0;
  const uint32_t page = TestGuestAlloc(4 * 196);
  EXPECT_TRUE(QnetSocial_Enumerate(LoadBe32(w + 16), page, 4 * 196, nullptr, 0, &answer));
  EXPECT_EQ(answer, kErrorNoMoreFiles);
  DestroyKernelObject(LoadBe32(w + 16));
  // Malformed lists.
  FillArgumentList(Host(list), {words, words + 4, words + 8, words + 12});
  // A wrong count and a null list get the same code; the log line is what tells them apart.
  err = CaptureStderr([&] {
    EXPECT_TRUE(QnetSocial_Dispatch(0x00058020, nullptr, list, &answer));
    EXPECT_EQ(answer, kEInvalidArg);
    EXPECT_TRUE(QnetSocial_Dispatch(0x00058020, nullptr, 0, &answer));
    EXPECT_EQ(answer, kEInvalidArg);
  });
  EXPECT_TRUE(Has(err, "XFriendsCreateEnumerator: 4 argument(s), expected 5\n")) << err;
  EXPECT_TRUE(Has(err, "XFriendsCreateEnumerator: no argument list\n")) << err;
  // An entry pointing off guest memory is a missing argument; nothing is written.
  FillArgumentList(Host(list), {words, words + 4, words + 8, words + 12, 0xFFFFFFFEu});
  StoreBe32(w + 12, 0xAAAAAAAA);
  EXPECT_TRUE(QnetSocial_Dispatch(0x00058020, nullptr, list, &answer));
  EXPECT_EQ(answer, kEInvalidArg);
  // Unlike the signed-out refusal, this one leaves the size word as it was: the arguments are
  // resolved before any output is cleared.
  EXPECT_EQ(LoadBe32(w + 12), 0xAAAAAAAAu);
  // A list whose own block runs off guest memory.
  EXPECT_TRUE(QnetSocial_Dispatch(0x00058020, nullptr, 0xFFFFFF00u, &answer));
  // The list's address is refused before its entries are read.
  EXPECT_EQ(answer, kEInvalidArg);
}

TEST_F(QnetSocial, AcceptedInfoWithoutAnInvitation) {
  const uint32_t list = TestGuestAlloc(kArgumentListBytes), user = TestGuestAlloc(4),
                 out = TestGuestAlloc(84);
  // The fill makes the later compare prove that all 84 bytes were zeroed on failure.
  std::memset(Host(out), 0xAA, 84);
  FillArgumentList(Host(list), {user, out});
  uint32_t answer = 0;
  EXPECT_TRUE(QnetSocial_Dispatch(0x00058023, nullptr, list, &answer));
  EXPECT_EQ(answer, kXOnlineSessionNotFound);
  const std::vector<uint8_t> zeros(84, 0);
  EXPECT_EQ(0, std::memcmp(Host(out), zeros.data(), 84));
  // Launched into one, but the session glue has no details for it.
  fake.haveAcceptedInvite = true;
  fake.acceptedInvite.id = 5;
  fake.acceptedInvite.session_id = 0x77;
  const std::string err =
      CaptureStderr([&] { EXPECT_TRUE(QnetSocial_Dispatch(0x00058023, nullptr, list, &answer)); });
  EXPECT_EQ(answer, kXOnlineSessionNotFound);
  EXPECT_TRUE(Has(err, "XInviteGetAcceptedInfo: no details for session 0000000000000077\n"));
  // Two arguments are expected, and a surplus one is refused instead of ignored.
  FillArgumentList(Host(list), {user, out, user});
  EXPECT_TRUE(QnetSocial_Dispatch(0x00058023, nullptr, list, &answer));
  EXPECT_EQ(answer, kEInvalidArg);
  // An output record that runs off guest memory.
  FillArgumentList(Host(list), {user, 0xFFFFFFF0u});
  // 16 bytes remain above 0xFFFFFFF0 for a record of 84.
  EXPECT_TRUE(QnetSocial_Dispatch(0x00058023, nullptr, list, &answer));
  EXPECT_EQ(answer, kEInvalidArg);
}

TEST_F(QnetSocial, FriendsChangedPostsOneNotificationByTheSetDiff) {
  // The first step's list differs from this one in C alone. C has relation 3, so its going is not
  // a friend removed.
  fake.friendList = {MakeFriend(1, "A", 1), MakeFriend(2, "B", 1), MakeFriend(3, "C", 3)};
  struct Step {
    std::vector<qnet::Client::Friend> list;
    uint32_t id;
  };
  // Each list is compared with the one before it, and relation 1 is what counts as a friend. In
  // the fourth step B goes, D changes to relation 2 and E arrives, and the removal wins over the
  // addition. In the last, D goes with relation 2 and F comes with relation 3, so neither counts
  // and the presence notification is posted.
  const Step steps[] = {
      {{MakeFriend(1, "A", 1), MakeFriend(2, "B", 1)}, kNotifyFriendsPresence},  // first event
      {{MakeFriend(1, "A", 1), MakeFriend(2, "B", 1, 1)}, kNotifyFriendsPresence},
      {{MakeFriend(1, "A", 1), MakeFriend(2, "B", 1), MakeFriend(4, "D", 1)}, kNotifyFriendAdded},
      {{MakeFriend(1, "A", 1), MakeFriend(4, "D", 2), MakeFriend(5, "E", 1)}, kNotifyFriendRemoved},
      {{MakeFriend(1, "A", 1), MakeFriend(5, "E", 1), MakeFriend(6, "F", 3)},
       kNotifyFriendsPresence},
  };
  for (const Step& s : steps) {
    {
      std::lock_guard lock(fake.mutex());
      fake.friendList = s.list;
    }
    {
      // Cleared for each step, so the comparison below also fails when a step posts a second
      // notification.
      std::lock_guard lock(Posted().mutex);
      Posted().posted.clear();
    }
    QnetSocial_OnFriendsChanged();
    EXPECT_EQ(Posted().All(), (std::vector<std::pair<uint32_t, uint32_t>>{{s.id, 0}}));
  }
}

TEST_F(QnetSocial, AnUnheardInvitationIsPostedBeforeTheNextSocialCall) {
  Posted().listenerTakes = false;
  std::string err = CaptureStderr([] {
    // Receiving the invitation only stores it. The post waits until the session it names, 0x55, is
    // reported ready.
    QnetSocial_OnInviteReceived(9, 0x0009000000000020ull, 0x4D5307A2, 0x55, false);
    QnetSocial_OnInviteSessionReady(0x56, true);  // another session: ignored
    QnetSocial_OnInviteSessionReady(0x55, true);
  });
  // This line says that co-op is off, yet the notification still goes out, because the test
  // reports the session ready itself.
  EXPECT_TRUE(Has(err, "invite to session 0000000000000055 ignored: TG_QNET_COOP is off\n"));
  EXPECT_TRUE(Has(err,
                  "invite from 0009000000000020 to session 0000000000000055 (accepted in the "
                  "launcher): XN_LIVE_INVITE_ACCEPTED\n"))
      << err;
  EXPECT_TRUE(Has(err, "no listener yet; held for the title's first Live call\n"));
  // The count covers attempts, including posts that no listener took. It rises to 2 on a failed
  // retry and to 3 on the one that succeeds.
  EXPECT_EQ(Posted().Count(kNotifyInviteAccepted), 1u);
  uint32_t answer = 0;
  // Still no listener: held on.
  EXPECT_FALSE(QnetSocial_Dispatch(0x12345678, nullptr, 0, &answer));
  EXPECT_EQ(Posted().Count(kNotifyInviteAccepted), 2u);
  Posted().listenerTakes = true;
  // The number is not a social call and is declined, but the held notification is tried first.
  // Comparing the whole output shows that nothing else is logged.
  err = CaptureStderr([&] { EXPECT_FALSE(QnetSocial_Dispatch(0x12345678, nullptr, 0, &answer)); });
  EXPECT_EQ(err, "[kernel] [qnet] XN_LIVE_INVITE_ACCEPTED: posted the held notification\n");
  EXPECT_EQ(Posted().Count(kNotifyInviteAccepted), 3u);
  // Once taken, the notification is no longer held, so another call posts nothing.
  EXPECT_FALSE(QnetSocial_Dispatch(0x12345678, nullptr, 0, &answer));
  EXPECT_EQ(Posted().Count(kNotifyInviteAccepted), 3u);
  // A second ready call finds nothing pending.
  QnetSocial_OnInviteSessionReady(0x55, true);
  EXPECT_EQ(Posted().Count(kNotifyInviteAccepted), 3u);
}

TEST_F(QnetSocial, ATakenHereInvitationIsAcceptedOnTheService) {
  QnetSocial_OnInviteReceived(9, 0x20, 0x4D5307A2, 0x55, true);
  const std::string err = CaptureStderr([] { QnetSocial_OnInviteSessionReady(0x55, true); });
  EXPECT_TRUE(Has(err, " (taken here: no launcher): XN_LIVE_INVITE_ACCEPTED\n")) << err;
  // With the last argument true no launcher has accepted the invitation, so the service is told
  // here, by the invitation's id 9 and not by its session.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"AcceptInvite 9"}));
  QnetSocial_OnInviteReceived(10, 0x20, 0x4D5307A2, 0x66, true);
  // A session reported as gone drops the invitation. The count of service calls stays at 1, so
  // neither receiving invitation 10 nor dropping it accepts anything.
  EXPECT_TRUE(Has(CaptureStderr([] { QnetSocial_OnInviteSessionReady(0x66, false); }),
                  "invite to session 0000000000000066 dropped: the session is gone\n"));
  EXPECT_EQ(fake.Calls().size(), 1u);
}

TEST_F(QnetSocial, ConnectionNotifications) {
  // Both directions use one notification id; the parameter tells them apart, and going offline
  // carries the not-logged-on code.
  QnetSocial_OnConnectionChanged(true);
  QnetSocial_OnConnectionChanged(false);
  EXPECT_EQ(Posted().All(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{kNotifyConnection, kConnectionEstablished},
                                                        {kNotifyConnection, kXOnlineNotLoggedOn}}));
}
}  // namespace
