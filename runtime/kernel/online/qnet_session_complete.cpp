// Session completion: one thread polls the session tickets every 25 ms, writes each finished
// result into the title's records (session info, nonce, search results, details), keeps the
// table of sessions the title holds, starts and stops peering and the presence session, and
// completes the overlapped last. It also fetches invitation sessions and drains the social
// tickets nobody else reads.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/online/qnet_session_internal.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace qnet_session {
// Sessions fetched for invitations, keyed by the id that was asked for, ready for
// QnetSession_InviteSessionInfo.
std::map<uint64_t, qnet::Client::SessionInfo> g_inviteSessions;
// Tickets polled just to finish them; apart from a logged refusal their results are dropped.
std::vector<uint64_t> g_socialTickets;

namespace {
constexpr uint32_t kFriendRelationAccepted = 1;

// The length is 0 for every message, even a search. The title finds counts and sizes in its own
// records.
void Complete(uint32_t message, uint32_t overlapped, uint32_t status) {
  if (TraceOn())
    std::fprintf(stderr,
                 "[kernel] [xgi] complete message %08X overlapped=%08X status=%u length=%u\n",
                 message, overlapped, status, 0u);
  if (overlapped != 0) Xam_CompleteOverlapped(overlapped, status, 0);
}

// Turns the client's error words into guest status codes. A word not listed here becomes the
// general failure.
uint32_t MapError(const std::string& error) {
  if (error == "no_session") return kErrorNotFound;
  if (error == "session_full") return kErrorFunctionFailed;
  if (error == "not_host" || error == "not_a_member") return kErrorInvalidParameter;
  return kErrorFunctionFailed;
}

// Writes one guest property: id at offset 0, type at 8 and the value at 16. Clearing the record
// first means unused bytes carry nothing over from the title's buffer.
void WriteProperty(uint8_t* e, const qnet::Client::StatProperty& p) {
  std::memset(e, 0, kUserPropertyBytes);
  StoreBe32(e, p.id);
  e[8] = p.type;
  switch (p.type) {
    case 0:
    case 1:
      // Keeps the low 32 bits, so a stored -1 goes out as 0xFFFFFFFF, the reverse of the sign
      // extension on input.
      StoreBe32(e + 16, uint32_t(p.integer));
      break;
    case 3: {
      uint64_t bits;
      std::memcpy(&bits, &p.real, 8);
      StoreBe64(e + 16, bits);
      break;
    }
    case 5: {
      // Held as a double, but the guest record has a 32-bit float for this type, so it is narrowed
      // before its bits are swapped.
      const float f = float(p.real);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      StoreBe32(e + 16, bits);
      break;
    }
    case 4:
    case 6:
      // No text or byte data goes into the record.
      break;
    default:
      StoreBe64(e + 16, uint64_t(p.integer));
      break;
  }
}

// The search filter as it stood when the result arrived; the friends list only for 1.
struct Filter {
  int kind = 0;
  uint64_t host = 0;
  std::vector<qnet::Client::Friend> friends;
};

// Works on its own copy of the list and takes the total before erasing, so the log can show both
// numbers, such as 5 found and 2 hosted by a friend.
std::vector<qnet::Client::SessionInfo> Filtered(const Filter& f,
                                                std::vector<qnet::Client::SessionInfo> found) {
  const size_t total = found.size();
  if (f.kind == 2) {
    std::erase_if(found, [&](const auto& s) { return s.host_xuid != f.host; });
    std::fprintf(stderr,
                 "[kernel] [qnet] search found %zu session(s), %zu hosted by %016llX (the friend "
                 "picked on the friends screen)\n",
                 total, found.size(), static_cast<unsigned long long>(f.host));
  } else if (f.kind == 1) {
    std::erase_if(found, [&](const auto& s) {
      // The host must be on the list and the relation accepted; a friend request still open does
      // not count. With an empty friends list no session remains.
      return std::none_of(f.friends.begin(), f.friends.end(), [&](const auto& fr) {
        return fr.xuid == s.host_xuid && fr.relation == kFriendRelationAccepted;
      });
    });
    std::fprintf(stderr,
                 "[kernel] [qnet] search found %zu session(s), %zu hosted by a friend "
                 "(friends-only search; %zu friend(s) on the list)\n",
                 total, found.size(), f.friends.size());
  } else {
    std::fprintf(stderr, "[kernel] [qnet] search found %zu session(s)\n", total);
  }
  return found;
}

void HandleInvitePrefetch(const Pending& p, bool ok, const qnet::Client::SessionResult& r) {
  // A reply that succeeds but has session id 0 is treated as no such session.
  if (ok && r.session.session_id != 0) {
    {
      std::lock_guard lock(g_mutex);
      g_inviteSessions[p.session_id] = r.session;
    }
    // Called after the record is stored and the lock released. QnetSession_InviteSessionInfo takes
    // the same mutex, so a receiver that reads the record straight from this call would otherwise
    // deadlock.
    QnetSocial_OnInviteSessionReady(p.session_id, true);
    return;
  }
  std::fprintf(stderr, "[kernel] [qnet] invite session %016llX: %s\n",
               static_cast<unsigned long long>(p.session_id),
               ok ? "no such session" : r.error.c_str());
  QnetSocial_OnInviteSessionReady(p.session_id, false);
}

// Handles one finished ticket in a fixed order: gather what needs client calls, update the table
// and guest records under the lock, adjust peering and presence without it, then complete the
// overlapped.
void HandleResult(const Pending& p, bool ok, const qnet::Client::SessionResult& r) {
  // Must come first: a prefetch has no overlapped, and its failure is reported through the social
  // callback.
  if (p.message == kMsgInvitePrefetch) return HandleInvitePrefetch(p, ok, r);
  if (!ok) {
    std::fprintf(stderr, "[kernel] [qnet] message %08X failed: %s\n", p.message, r.error.c_str());
    // A failed request changes neither the table, the title's records nor peering. After a failed
    // leave, for example, the session is still tracked.
    return Complete(p.message, p.overlapped, MapError(r.error));
  }
  QnetClientPort& port = QnetPort();
  // Client calls before the lock: the identity for the host flag, the filter's friends.
  const uint64_t self = port.identity().xuid;
  Filter filter;
  if (p.message == kMsgSearch) {
    {
      std::lock_guard lock(g_mutex);
      filter.kind = g_searchHostFilter;
      filter.host = g_searchHostXuid;
    }
    // The friends list is fetched only for filter 1, and outside the lock because it is a client
    // call.
    if (filter.kind == 1) filter.friends = port.friends();
  }
  const qnet::Client::SessionInfo& s = r.session;
  uint32_t status = kErrorSuccess;
  {
    std::lock_guard lock(g_mutex);
    switch (p.message) {
      case kMsgCreate:
        RememberLocked(p.object, s, self);
        if (uint8_t* info = GuestRange(p.infoOut, kSessionInfoBytes))
          WriteSessionInfoLocked(info, s);
        if (uint8_t* nonce = GuestRange(p.nonceOut, kNonceBytes)) StoreBe64(nonce, s.nonce);
        if (p.joining)
          std::fprintf(stderr,
                       "[kernel] [qnet] registered session %016llX to join (host %s, %d open "
                       "slot(s))\n",
                       static_cast<unsigned long long>(s.session_id), s.host_gamertag.c_str(),
                       s.open_public_slots);
        else
          std::fprintf(stderr, "[kernel] [qnet] hosting session %016llX (%d public slot(s))\n",
                       static_cast<unsigned long long>(s.session_id), s.public_slots);
        break;
      case kMsgDelete:
      case kMsgLeaveMembers:
        // Forgotten only now that the request has succeeded. Later messages for this object are
        // answered with not found.
        g_sessions.erase(p.object);
        break;
      case kMsgJoinMembers:
        RememberLocked(p.object, s, self);
        std::fprintf(stderr, "[kernel] [qnet] in session %016llX with %zu member(s)\n",
                     static_cast<unsigned long long>(s.session_id), s.members.size());
        break;
      case kMsgStart:
      case kMsgEnd:
        // A reply without a session id leaves the tracked entry alone; recording it would set the
        // id to 0, and Lookup would no longer find the session.
        if (s.session_id != 0) RememberLocked(p.object, s, self);
        break;
      case kMsgSearchById: {
        std::vector<qnet::Client::SessionInfo> list;
        // A missing session gives an empty list, so the title sees a successful search with 0
        // results.
        if (s.session_id != 0) list.push_back(s);
        status = WriteSearchResultsLocked(p, list);
        break;
      }
      case kMsgSearch:
        status = WriteSearchResultsLocked(p, Filtered(filter, r.sessions));
        break;
      case kMsgDetails:
        // A details request also refreshes the tracked members and host flag.
        if (s.session_id != 0) RememberLocked(p.object, s, self);
        status = WriteDetailsLocked(p, s);
        break;
      case kMsgMigrate:
        RememberLocked(p.object, s, self);
        if (uint8_t* info = GuestRange(p.infoOut, kSessionInfoBytes))
          WriteSessionInfoLocked(info, s);
        break;
      default:
        break;
    }
  }
  // The reply's id wins, and the requested one fills in when the reply has none.
  const uint64_t session = s.session_id != 0 ? s.session_id : p.session_id;
  // Both conditions are needed: three open public slots in state 0 are joinable, the same slots in
  // state 2 are not.
  const bool joinable = s.open_public_slots > 0 && s.state == 0;
  switch (p.message) {
    case kMsgCreate:
    case kMsgJoinMembers:
      port.StartPeering(session, PeerPort());
      if (session != 0) TgQnet_SetPresenceSession(session, joinable);
      break;
    case kMsgStart:
    case kMsgEnd:
    case kMsgMigrate:
      if (s.session_id != 0) TgQnet_SetPresenceSession(s.session_id, joinable);
      break;
    case kMsgDelete:
    case kMsgLeaveMembers:
      port.StopPeering();
      TgQnet_SetPresenceSession(0, false);
      break;
    default:
      break;
  }
  // Last on purpose: once the overlapped is complete the title may read its records, so they have
  // to be finished by then.
  Complete(p.message, p.overlapped, status);
}

// 25 ms, resumed after a signal.
void Sleep25ms() {
  timespec left{0, 25'000'000};
  // nanosleep stores the unslept time in left, so a signal after 10 ms is followed by a wait of
  // about 15 ms, not a new 25. Any other error ends the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
}  // namespace

// Creates the entry or replaces all the fields set here, with g_mutex held by the caller. The host
// flag is worked out afresh each time, which is how a migration changes this machine's role.
void RememberLocked(uint32_t object, const qnet::Client::SessionInfo& s, uint64_t self) {
  TrackedSession& t = g_sessions[object];
  t.session_id = s.session_id;
  std::memcpy(t.key_exchange, s.key, 16);
  t.host_xuid = s.host_xuid;
  t.flags = s.flags;
  t.nonce = s.nonce;
  t.public_slots = s.public_slots;
  t.private_slots = s.private_slots;
  t.open_public_slots = s.open_public_slots;
  t.open_private_slots = s.open_private_slots;
  t.state = uint32_t(s.state);
  t.members = s.members;
  t.is_host = s.host_xuid == self;
}

// Lays out one guest buffer: the header, then all fixed-size results, then their contexts and
// properties. Nothing but the needed size is written unless the whole list fits.
uint32_t WriteSearchResultsLocked(const Pending& p,
                                  const std::vector<qnet::Client::SessionInfo>& sessions) {
  if (p.resultsOut == 0) return kErrorInvalidParameter;
  // Summed in 64 bits, so a long list cannot wrap round to a small number and pass the size check.
  uint64_t needed = kSearchHeaderBytes + uint64_t(kSearchResultBytes) * sessions.size();
  for (const auto& s : sessions)
    needed += uint64_t(kUserContextBytes) * s.contexts.size() +
              uint64_t(kUserPropertyBytes) * s.properties.size();
  uint8_t* out = GuestRange(p.resultsOut, p.resultsSize);
  if (out == nullptr) return kErrorInvalidParameter;
  // The title can read the needed size from the first word, allocate that much and search again.
  if (p.resultsSize < needed) {
    // A buffer too small for even the size word gets only the answer.
    if (p.resultsSize >= 4) StoreBe32(out, uint32_t(needed));
    std::fprintf(stderr, "[kernel] XSessionSearch: buffer is %u bytes, need %u\n", p.resultsSize,
                 uint32_t(needed));
    return kErrorInsufficientBuffer;
  }
  const uint32_t n = uint32_t(sessions.size());
  StoreBe32(out, n);
  // Pointers in the records are guest addresses, so they are built from resultsOut and not from
  // the host pointer. An empty list gets 0.
  StoreBe32(out + 4, n != 0 ? p.resultsOut + kSearchHeaderBytes : 0);
  // Offset of the next free byte after the fixed results. A first session with 2 contexts and 3
  // properties puts its contexts here, its properties 2 * kUserContextBytes later, and moves the
  // offset past both for the next session.
  uint32_t data = kSearchHeaderBytes + kSearchResultBytes * n;
  for (uint32_t i = 0; i < n; ++i) {
    const qnet::Client::SessionInfo& s = sessions[i];
    uint8_t* e = out + kSearchHeaderBytes + kSearchResultBytes * i;
    std::memset(e, 0, kSearchResultBytes);
    WriteSessionInfoLocked(e, s);
    StoreBe32(e + 60, uint32_t(s.open_public_slots));
    StoreBe32(e + 64, uint32_t(s.open_private_slots));
    StoreBe32(e + 68, uint32_t(s.filled_public_slots));
    StoreBe32(e + 72, uint32_t(s.filled_private_slots));
    StoreBe32(e + 76, uint32_t(s.properties.size()));
    StoreBe32(e + 80, uint32_t(s.contexts.size()));
    // A session without contexts keeps the zero pointer left by the memset; the same goes for
    // properties below.
    if (!s.contexts.empty()) {
      StoreBe32(e + 88, p.resultsOut + data);
      for (const auto& c : s.contexts) {
        StoreBe32(out + data, c.id);
        StoreBe32(out + data + 4, c.value);
        data += kUserContextBytes;
      }
    }
    if (!s.properties.empty()) {
      StoreBe32(e + 84, p.resultsOut + data);
      for (const auto& prop : s.properties) {
        WriteProperty(out + data, prop);
        data += kUserPropertyBytes;
      }
    }
  }
  return kErrorSuccess;
}

// Writes the fixed part followed directly by one record per member. As with a search, a short
// buffer gets only the needed size, provided it has room for that word.
uint32_t WriteDetailsLocked(const Pending& p, const qnet::Client::SessionInfo& s) {
  if (p.detailsOut == 0) return kErrorInvalidParameter;
  const uint64_t needed = kLocalDetailsBytes + uint64_t(kSessionMemberBytes) * s.members.size();
  uint8_t* out = GuestRange(p.detailsOut, p.detailsSize);
  if (out == nullptr) return kErrorInvalidParameter;
  if (p.detailsSize < needed) {
    if (p.detailsSize >= 4) StoreBe32(out, uint32_t(needed));
    return kErrorInsufficientBuffer;
  }
  std::memset(out, 0, kLocalDetailsBytes);
  const uint32_t members = uint32_t(s.members.size());
  StoreBe32(out + 12, s.flags);
  StoreBe32(out + 16, uint32_t(s.public_slots));
  StoreBe32(out + 20, uint32_t(s.private_slots));
  StoreBe32(out + 24, uint32_t(s.open_public_slots));
  StoreBe32(out + 28, uint32_t(s.open_private_slots));
  // The same member count goes into both words.
  StoreBe32(out + 32, members);
  StoreBe32(out + 36, members);
  StoreBe32(out + 40, uint32_t(s.state));
  StoreBe64(out + 48, s.nonce);
  WriteSessionInfoLocked(out + 56, s);
  // Guest address of the member array right behind the fixed part, or 0 when there are no members.
  StoreBe32(out + 124, members != 0 ? p.detailsOut + kLocalDetailsBytes : 0);
  for (uint32_t i = 0; i < members; ++i) {
    const auto& m = s.members[i];
    uint8_t* e = out + kLocalDetailsBytes + kSessionMemberBytes * i;
    StoreBe64(e, m.xuid);
    // The host's record gets 0 here and every other member's 0xFFFFFFFF.
    StoreBe32(e + 8, m.is_host ? 0 : 0xFFFFFFFFu);
    StoreBe32(e + 12, m.is_private ? 1 : 0);
  }
  return kErrorSuccess;
}

// One round over all open tickets. It works on copies, so other threads can queue requests while
// the client is polled, and HandleResult can take the mutex itself.
void CompletionPass() {
  std::vector<Pending> copy;
  {
    std::lock_guard lock(g_mutex);
    copy = g_pending;
  }
  QnetClientPort& port = QnetPort();
  std::vector<uint64_t> finished;
  for (const Pending& p : copy) {
    qnet::Client::SessionResult r;
    const int state = port.Poll(p.ticket, r);
    // State 1 means still running; the entry stays queued for the next pass.
    if (state == 1) continue;
    finished.push_back(p.ticket);
    // The client no longer knows the ticket. The request is failed here, since otherwise the title
    // would wait on its overlapped for good.
    if (state == 0) {
      std::fprintf(stderr, "[kernel] [qnet] session ticket %llu vanished; failing the request\n",
                   static_cast<unsigned long long>(p.ticket));
      if (p.message == kMsgInvitePrefetch)
        QnetSocial_OnInviteSessionReady(p.session_id, false);
      else
        Complete(p.message, p.overlapped, kErrorFunctionFailed);
      continue;
    }
    // Success needs both state 2 and the result's own ok flag; whatever else ends a ticket is
    // handled as a failure.
    HandleResult(p, state == 2 && r.ok, r);
  }
  std::vector<uint64_t> social;
  {
    std::lock_guard lock(g_mutex);
    social = g_socialTickets;
  }
  std::vector<uint64_t> socialDone;
  for (uint64_t t : social) {
    qnet::Client::SocialResult r;
    const int state = port.Poll(t, r);
    if (state == 1) continue;
    if (state == 3)
      std::fprintf(stderr, "[kernel] [qnet] social request refused: %s\n", r.error.c_str());
    // Every state except 1 ends the ticket, including one the client no longer knows.
    socialDone.push_back(t);
  }
  if (finished.empty() && socialDone.empty()) return;
  std::lock_guard lock(g_mutex);
  // Removed by ticket rather than by clearing the list, because new requests may have been queued
  // since the copy was taken.
  std::erase_if(g_pending, [&](const Pending& p) {
    return std::find(finished.begin(), finished.end(), p.ticket) != finished.end();
  });
  std::erase_if(g_socialTickets, [&](uint64_t t) {
    return std::find(socialDone.begin(), socialDone.end(), t) != socialDone.end();
  });
}

// The flag is tested once per round, so a shutdown waits for the current pass and at most one
// sleep.
void CompletionThread() {
  while (g_running.load(std::memory_order_acquire)) {
    CompletionPass();
    Sleep25ms();
  }
}

}  // namespace qnet_session

using namespace qnet_session;

// Returns true once the request is queued, not when the session is known. The outcome arrives
// through QnetSocial_OnInviteSessionReady, on the thread that runs the pass.
bool QnetSession_PrefetchInviteSession(uint64_t sessionId) {
  if (!QnetSession_Enabled() || sessionId == 0) return false;
  const uint64_t ticket = QnetPort().GetSessionDetails(sessionId);
  if (ticket == 0) return false;
  Pending p;
  p.ticket = ticket;
  p.message = kMsgInvitePrefetch;
  // Stored because both the cache key and the callback use the requested id, even when the fetch
  // fails.
  p.session_id = sessionId;
  std::lock_guard lock(g_mutex);
  g_pending.push_back(p);
  return true;
}

// Copies from the cache without asking the client, and returns false until a prefetch of this id
// has succeeded. The record needs room for kSessionInfoBytes bytes.
bool QnetSession_InviteSessionInfo(uint64_t sessionId, uint8_t* record) {
  if (record == nullptr) return false;
  std::lock_guard lock(g_mutex);
  auto it = g_inviteSessions.find(sessionId);
  if (it == g_inviteSessions.end()) return false;
  WriteSessionInfoLocked(record, it->second);
  return true;
}

// For tickets whose result no one else will read: the pass polls them until they end. Ticket 0
// stands for a request that was not made and is ignored.
void QnetSession_DrainSocialTicket(uint64_t ticket) {
  if (ticket == 0 || !QnetSession_Enabled()) return;
  std::lock_guard lock(g_mutex);
  g_socialTickets.push_back(ticket);
}
