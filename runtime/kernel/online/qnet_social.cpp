// The title's social calls (application 0xFC) answered from the client's state: sign-in,
// NAT type, mutes, the friends enumerator and the accepted invitation; and the client's
// friends, invitation and connection events turned into the notifications the title hears.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace {
// Answers the title's social messages from QnetPort's current data and pages through friends
// snapshots. An invitation arrives as pending, waits until the session glue has fetched its
// session, then becomes the announced one that the title is told about and can query. If nobody is
// listening for that notification, it is held and posted again on a later dispatch. One lock
// covers the invitations, the last friend set and the enumerator cursors, and it is released
// before calls into the port, the session glue or the notifier.
struct AcceptedInviteRecord {
  uint64_t inviteId = 0;
  uint64_t inviter = 0;
  uint32_t titleId = 0;
  uint64_t sessionId = 0;  // 0: empty
  // True when the invitation was taken without a launcher, so OnInviteSessionReady still has to
  // accept it through the client.
  bool takenHere = false;
};

// Local to this file, and not the session glue's lock of the same name.
std::mutex g_mutex;
bool g_heldInviteNotification = false;
// XUIDs with relation 1 at the last change, kept to tell an added or removed friend from a mere
// presence update.
std::set<uint64_t> g_lastFriendSet;
// Separates "no list seen yet" from "an empty list", so the first list does not report its friends
// as newly added.
bool g_haveLastFriendSet = false;
// Waits for its session to be fetched. A newer invitation replaces it, and the older fetch is then
// ignored when it completes.
AcceptedInviteRecord g_pendingInvite;
// Stays set after the title has read it, so the title can ask more than once.
AcceptedInviteRecord g_announcedInvite;

constexpr uint32_t kMsgSignin = 0x00058004;
constexpr uint32_t kMsgNatType = 0x00058006;
constexpr uint32_t kMsgMuteQuery = 0x0005800E;
constexpr uint32_t kMsgCreateFriendsEnumerator = 0x00058020;
constexpr uint32_t kMsgInviteAcceptedInfo = 0x00058023;
// Own XUID 8 + inviter 8 + title 4 + session info 60 + a last word 4 = 84 bytes.
constexpr uint32_t kInviteInfoBytes = 84;

// The flag is cleared only after the post succeeded, so a failed attempt is repeated on the next
// dispatch. The lock is not held while posting.
void RepostHeldNotification() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_heldInviteNotification) return;
  }
  if (!QnetGlue_Notify(kNotifyInviteAccepted, 0)) return;
  std::fprintf(stderr, "[kernel] [qnet] XN_LIVE_INVITE_ACCEPTED: posted the held notification\n");
  std::lock_guard lock(g_mutex);
  g_heldInviteNotification = false;
}

// The common checks of the two argument-list calls: false (with the answer set) when the
// list is missing, leaves guest memory or has another count.
bool CheckList(const char* name, uint32_t list, uint32_t expected, uint32_t* answer) {
  uint32_t count = 0;
  if (list == 0 || !ArgumentCount(list, &count)) {
    std::fprintf(stderr, "[kernel] [qnet] %s: no argument list\n", name);
    *answer = kEInvalidArg;
    return false;
  }
  if (count != expected) {
    std::fprintf(stderr, "[kernel] [qnet] %s: %u argument(s), expected %u\n", name, count,
                 expected);
    *answer = kEInvalidArg;
    return false;
  }
  return true;
}

// A word output of an argument entry; null when the entry is missing or leaves memory.
uint8_t* ArgumentWord(uint32_t list, uint32_t index) {
  return GuestRange(ArgumentAddress(list, index), 4);
}

// The five arguments are user, start index, wanted count, size output and handle output. The
// friends are copied here, so later changes to the list do not shift the pages that
// QnetSocial_Enumerate hands out.
uint32_t CreateFriendsEnumerator(uint32_t list) {
  constexpr const char* kName = "XFriendsCreateEnumerator";
  uint32_t answer = 0;
  if (!CheckList(kName, list, 5, &answer)) return answer;
  uint8_t* userWord = ArgumentWord(list, 0);
  uint8_t* startWord = ArgumentWord(list, 1);
  uint8_t* wantedWord = ArgumentWord(list, 2);
  uint8_t* handleOut = ArgumentWord(list, 4);
  if (userWord == nullptr || startWord == nullptr || wantedWord == nullptr || handleOut == nullptr)
    return kEInvalidArg;
  const uint32_t user = LoadBe32(userWord), start = LoadBe32(startWord),
                 wanted = LoadBe32(wantedWord);
  // Cleared before the remaining checks, so a failure from here on leaves the title with a zero
  // handle.
  StoreBe32(handleOut, 0);
  uint8_t* sizeOut = ArgumentWord(list, 3);
  if (sizeOut == nullptr) return kEInvalidArg;
  StoreBe32(sizeOut, 0);
  // User 0 is the one accepted; start runs from 0 to 99 and the count from 1 to 100.
  if (user != 0 || start > 99 || wanted == 0 || wanted > 100) return kEInvalidArg;
  QnetClientPort& port = QnetPort();
  if (!port.online()) return kXOnlineNotLoggedOn;
  std::vector<qnet::Client::Friend> all = port.friends();
  std::vector<qnet::Client::Friend> snapshot;
  // With 12 friends, start 10 and 5 wanted, two are kept. A start past the end gives an empty
  // snapshot and still a valid handle, whose first page then reports no more files.
  for (size_t i = start; i < all.size() && snapshot.size() < wanted; ++i)
    snapshot.push_back(all[i]);
  // Read before the move below, after which the vector's size can no longer be relied on.
  const size_t held = snapshot.size();
  // Filled before the handle reaches the title, so the snapshot needs no lock.
  auto* e = CreateKernelObject<FriendsEnumerator>(std::move(snapshot));
  if (e == nullptr) return kEFail;
  const uint32_t handle = KernelHandleOf(e);
  // The buffer size follows the count asked for, not the number of friends held.
  StoreBe32(sizeOut, wanted * kGuestFriendBytes);
  StoreBe32(handleOut, handle);
  std::fprintf(stderr,
               "[kernel] [qnet] friends enumerator %08X: %zu of %zu entr%s, %u-byte buffer\n",
               handle, held, all.size(), all.size() == 1 ? "y" : "ies", wanted * kGuestFriendBytes);
  return 0;
}

// Prefers the invitation the title was notified about and falls back to the client's accepted one
// when none has been announced.
uint32_t InviteAcceptedInfo(uint32_t list) {
  constexpr const char* kName = "XInviteGetAcceptedInfo";
  uint32_t answer = 0;
  if (!CheckList(kName, list, 2, &answer)) return answer;
  uint8_t* userWord = ArgumentWord(list, 0);
  uint8_t* out = GuestRange(ArgumentAddress(list, 1), kInviteInfoBytes);
  if (userWord == nullptr || out == nullptr) return kEInvalidArg;
  // Cleared before the user is checked, so a refused user gets an empty record.
  std::memset(out, 0, kInviteInfoBytes);
  if (LoadBe32(userWord) != 0) return kEInvalidArg;
  uint64_t inviter, session;
  uint32_t title;
  {
    // The three fields are copied under one lock so that they belong to the same invitation.
    std::lock_guard lock(g_mutex);
    inviter = g_announcedInvite.inviter;
    title = g_announcedInvite.titleId;
    session = g_announcedInvite.sessionId;
  }
  QnetClientPort& port = QnetPort();
  if (session == 0) {
    qnet::Client::Invite invite;
    if (port.AcceptedInvite(invite)) {
      inviter = invite.from_xuid;
      title = invite.title_id;
      session = invite.session_id;
    }
  }
  if (session == 0) return kXOnlineSessionNotFound;
  // The session info goes straight to bytes 20 to 79. The fields around it are written only once
  // this succeeds.
  if (!QnetSession_InviteSessionInfo(session, out + 20)) {
    std::fprintf(stderr, "[kernel] [qnet] XInviteGetAcceptedInfo: no details for session %016llX\n",
                 static_cast<unsigned long long>(session));
    return kXOnlineSessionNotFound;
  }
  StoreBe64(out, port.identity().xuid);
  StoreBe64(out + 8, inviter);
  StoreBe32(out + 16, title);
  StoreBe32(out + 80, 1);
  std::fprintf(stderr, "[kernel] [qnet] XInviteGetAcceptedInfo: session %016llX from %016llX\n",
               static_cast<unsigned long long>(session), static_cast<unsigned long long>(inviter));
  return 0;
}

// The query holds the user at 0, the XUID at 8 and a status word at 16; the answer goes to a
// separate guest word. Past the null check, every exit writes both the status and the answer.
uint32_t MuteQuery(uint8_t* query, uint32_t mutedAddress) {
  uint8_t* muted = GuestRange(mutedAddress, 4);
  if (query == nullptr || muted == nullptr) return kEInvalidArg;
  const uint32_t user = LoadBe32(query);
  const uint64_t xuid = LoadBe64(query + 8);
  if (user != 0) {
    StoreBe32(query + 16, kErrorNotLoggedOn);
    StoreBe32(muted, 0);
    return kEInvalidArg;
  }
  QnetClientPort& port = QnetPort();
  // Being offline is reported in the status word while the call itself returns 0, unlike a wrong
  // user, which fails the call as well.
  if (!port.online()) {
    StoreBe32(query + 16, kErrorNotLoggedOn);
    StoreBe32(muted, 0);
    return 0;
  }
  bool found = false;
  for (uint64_t m : port.mute_list()) found = found || m == xuid;
  StoreBe32(muted, found ? 1 : 0);
  StoreBe32(query + 16, 0);
  return 0;
}
}  // namespace

// The count is at byte 512, behind the 16-byte entries.
bool ArgumentCount(uint32_t list, uint32_t* count) {
  const uint8_t* p = GuestRange(list, kArgumentListBytes);
  if (p == nullptr) return false;
  *count = LoadBe32(p + 512);
  return true;
}

// An entry's address is its last word: index 2 is read at 16 * 2 + 12 = 44. The index is held
// against the capacity, not the list's count, so callers check the count themselves. 0 stands for
// a missing entry.
uint32_t ArgumentAddress(uint32_t list, uint32_t index) {
  const uint8_t* p = GuestRange(list, kArgumentListBytes);
  if (p == nullptr || index >= kArgumentListEntries) return 0;
  return LoadBe32(p + 16 * index + 12);
}

// Follows the entry's address to the value; the entry itself does not hold it.
bool ReadArgument(uint32_t list, uint32_t index, uint32_t* value) {
  const uint8_t* p = GuestRange(ArgumentAddress(list, index), 4);
  if (p == nullptr) return false;
  *value = LoadBe32(p);
  return true;
}

// Returns at most `capacity` units and adds no terminator. A character yields one unit at most, as
// anything that cannot be expressed that way becomes a single U+FFFD.
std::vector<uint16_t> Utf8ToUtf16Units(const std::string& text, size_t capacity) {
  std::vector<uint16_t> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && out.size() < capacity) {
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if (lead >= 0xC0 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      // A stray continuation byte (80 to BF) or a lead of F8 and above: one replacement, then
      // decoding resumes at the next byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The sequence's last byte is at i + extra, which has to be below n. For E2 82 alone, 0 + 2 >=
    // 2 ends the decoding.
    if (i + extra >= n) {
      // The sequence runs past the end of the text.
      out.push_back(0xFFFD);
      break;
    }
    // Each byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
    for (size_t k = 1; k <= extra; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
    out.push_back(cp >= 0x10000 ? uint16_t(0xFFFD) : uint16_t(cp));
    i += extra + 1;
  }
  return out;
}

// Fills one guest friend record. The clearing comes first because the early returns below leave
// the remaining fields as they are.
void WriteFriend(uint8_t* r, const qnet::Client::Friend& f) {
  std::memset(r, 0, kGuestFriendBytes);
  StoreBe64(r, f.xuid);
  // At most 15 bytes, so byte 23 stays zero and ends the name before the state word at 24.
  std::memcpy(r + 8, f.gamertag.data(), f.gamertag.size() < 15 ? f.gamertag.size() : 15);
  // Relations 2 and 3 are requests not yet accepted: they get a name and a request flag, but no
  // presence.
  if (f.relation == 2) {
    StoreBe32(r + 24, kFriendSentRequest);
    return;
  }
  if (f.relation == 3) {
    StoreBe32(r + 24, kFriendReceivedRequest);
    return;
  }
  const qnet::Client::Presence& p = f.presence;
  // State 0 is offline, 2 is online and playing, and other values count as online. Joinable is
  // added on top, so a joinable friend in state 2 carries three flags.
  uint32_t state = p.state == 0 ? 0 : p.state == 2 ? kFriendOnline | kFriendPlaying : kFriendOnline;
  if (p.joinable) state |= kFriendJoinable;
  StoreBe32(r + 24, state);
  if (f.relation != 1 || p.state == 0) return;
  StoreBe64(r + 28, p.session_id);
  StoreBe32(r + 36, p.title_id);
  // 63 units fill bytes 68 to 193 at most. The length at 64 counts units, not bytes or characters.
  const std::vector<uint16_t> units = Utf8ToUtf16Units(p.rich_text, 63);
  StoreBe32(r + 64, uint32_t(units.size()));
  for (size_t i = 0; i < units.size(); ++i) StoreBe16(r + 68 + 2 * i, units[i]);
}

// True means the message was handled, even when the result is an error; false leaves it to the
// caller. A held invitation notification is retried first, whatever the message.
bool QnetSocial_Dispatch(uint32_t message, uint8_t* buffer, uint32_t parameter, uint32_t* result) {
  RepostHeldNotification();
  switch (message) {
    case kMsgSignin: {
      if (buffer == nullptr) {
        *result = kEInvalidArg;
        return true;
      }
      const bool online = QnetPort().online();
      StoreBe32(buffer, online ? 1 : 0);
      *result = online ? 0 : kXOnlineNotLoggedOn;
      return true;
    }
    case kMsgNatType: {
      if (buffer == nullptr) {
        *result = kEInvalidArg;
        return true;
      }
      const int nat = QnetPort().nat_type();
      // Only 1 to 3 are passed on. Other values store 0 and fail the call.
      const bool known = nat >= 1 && nat <= 3;
      StoreBe32(buffer, known ? uint32_t(nat) : 0);
      *result = known ? 0 : kEFail;
      return true;
    }
    case kMsgMuteQuery:
      *result = MuteQuery(buffer, parameter);
      return true;
    case kMsgCreateFriendsEnumerator:
      *result = CreateFriendsEnumerator(parameter);
      return true;
    case kMsgInviteAcceptedInfo:
      *result = InviteAcceptedInfo(parameter);
      return true;
    default:
      return false;
  }
}

// Hands out the next page of a friends enumerator. False means the handle is not one of these, and
// the outputs are then untouched.
bool QnetSocial_Enumerate(uint32_t handle, uint32_t buffer, uint32_t bufferSize,
                          be<uint32_t>* itemsReturned, uint32_t overlapped, uint32_t* result) {
  if (!IsKernelHandleValue(handle)) return false;
  // A reference for the page: a close on another thread cannot destroy it meanwhile.
  if (LookupKernelObject<FriendsEnumerator>(handle) == nullptr || !ReferenceKernelObject(handle))
    return false;
  // Looked up again because the handle may have been closed between the first lookup and taking
  // the reference. From here on, each exit gives the reference back through DestroyKernelObject.
  auto* e = LookupKernelObject<FriendsEnumerator>(handle);
  if (e == nullptr) {
    DestroyKernelObject(handle);
    return false;
  }
  uint32_t code = 0, written = 0;
  uint8_t* out = GuestRange(buffer, bufferSize);
  if (out == nullptr || bufferSize < kGuestFriendBytes) {
    code = kErrorInvalidParameter;
  } else {
    {
      // Protects the cursor when two threads page through the same handle, so no entry is given
      // twice or skipped.
      std::lock_guard lock(g_mutex);
      // Partial records are not written. With room for 3 and 5 friends, the pages hold 3 and 2,
      // and the third call reports no more files.
      const uint32_t room = bufferSize / kGuestFriendBytes;
      while (written < room && e->cursor < e->snapshot.size()) {
        WriteFriend(out + size_t(written) * kGuestFriendBytes, e->snapshot[e->cursor]);
        ++e->cursor;
        ++written;
      }
    }
    std::fprintf(stderr, "[kernel] [qnet] XEnumerate(friends %08X): %u entr%s\n", handle, written,
                 written == 1 ? "y" : "ies");
    code = written == 0 ? kErrorNoMoreFiles : 0;
  }
  DestroyKernelObject(handle);
  if (itemsReturned != nullptr) *itemsReturned = written;
  // An overlapped call gets its code and count through the overlapped block, and the direct result
  // is just "pending", even for errors.
  if (overlapped != 0) {
    Xam_CompleteOverlapped(overlapped, code, written);
    *result = kErrorIoPending;
  } else {
    *result = code;
  }
  return true;
}

// Sends one notification per change. An accepted request moves to relation 1 and therefore shows
// up here as an added friend.
void QnetSocial_OnFriendsChanged() {
  std::set<uint64_t> now;
  for (const qnet::Client::Friend& f : QnetPort().friends())
    if (f.relation == 1) now.insert(f.xuid);
  uint32_t id = kNotifyFriendsPresence;
  {
    std::lock_guard lock(g_mutex);
    if (g_haveLastFriendSet) {
      for (uint64_t x : now)
        if (!g_lastFriendSet.count(x)) id = kNotifyFriendAdded;
      // Runs second, so a removal wins: going from {A, B} to {B, C} reports only the removal.
      for (uint64_t x : g_lastFriendSet)
        if (!now.count(x)) id = kNotifyFriendRemoved;
    }
    g_lastFriendSet = std::move(now);
    g_haveLastFriendSet = true;
  }
  QnetGlue_Notify(id, 0);
}

void QnetSocial_OnConnectionChanged(bool up) {
  QnetGlue_Notify(kNotifyConnection, up ? kConnectionEstablished : kXOnlineNotLoggedOn);
}

// Session id 0 marks an empty record and is dropped at once.
void QnetSocial_OnInviteReceived(uint64_t inviteId, uint64_t inviter, uint32_t titleId,
                                 uint64_t sessionId, bool takenHere) {
  if (sessionId == 0) return;
  {
    std::lock_guard lock(g_mutex);
    // Stored before the fetch is requested, because OnInviteSessionReady ignores a session that
    // does not match the pending one.
    g_pendingInvite = {inviteId, inviter, titleId, sessionId, takenHere};
  }
  if (!QnetSession_PrefetchInviteSession(sessionId))
    std::fprintf(stderr, "[kernel] [qnet] invite to session %016llX ignored: TG_QNET_COOP is off\n",
                 static_cast<unsigned long long>(sessionId));
}

void QnetSocial_OnInviteSessionReady(uint64_t sessionId, bool found) {
  AcceptedInviteRecord taken;
  {
    std::lock_guard lock(g_mutex);
    // Drops the result of a fetch whose invitation has since been replaced or already dealt with.
    if (sessionId == 0 || g_pendingInvite.sessionId != sessionId) return;
    taken = g_pendingInvite;
    g_pendingInvite = {};
    // Set before the notification goes out, since the title may ask for the details as soon as it
    // hears of it. A session that is gone leaves the earlier announcement in place.
    if (found) g_announcedInvite = taken;
  }
  if (!found) {
    std::fprintf(stderr, "[kernel] [qnet] invite to session %016llX dropped: the session is gone\n",
                 static_cast<unsigned long long>(sessionId));
    return;
  }
  // An invitation accepted in the launcher needs no second acceptance. The ticket from
  // AcceptInvite is passed on to the session glue.
  if (taken.takenHere && taken.inviteId != 0)
    QnetSession_DrainSocialTicket(QnetPort().AcceptInvite(taken.inviteId));
  std::fprintf(
      stderr, "[kernel] [qnet] invite from %016llX to session %016llX%s: XN_LIVE_INVITE_ACCEPTED\n",
      static_cast<unsigned long long>(taken.inviter),
      static_cast<unsigned long long>(taken.sessionId),
      taken.takenHere ? " (taken here: no launcher)" : " (accepted in the launcher)");
  // False means nobody took the notification; the flag lets RepostHeldNotification try again.
  if (!QnetGlue_Notify(kNotifyInviteAccepted, 0)) {
    std::fprintf(stderr,
                 "[kernel] [qnet] XN_LIVE_INVITE_ACCEPTED: no listener yet; held for the title's "
                 "first Live call\n");
    std::lock_guard lock(g_mutex);
    g_heldInviteNotification = true;
  }
}

void QnetSocial_ResetForTest() {
  std::lock_guard lock(g_mutex);
  g_heldInviteNotification = false;
  g_lastFriendSet.clear();
  g_haveLastFriendSet = false;
  g_pendingInvite = {};
  g_announcedInvite = {};
}
