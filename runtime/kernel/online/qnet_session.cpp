// XGI session messages: the title's create, join, start, end, leave, search, details and
// migrate requests are checked, decoded from their big-endian guest blocks and turned into
// client requests whose tickets the completion thread polls. No guest thread ever waits
// here: a request answers 0 with 997 in its overlapped, or is refused at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/client_port.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/online/qnet_session_internal.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace qnet_session {
// Guards every map and list below, the search filter, and the invitation sessions and social
// tickets of the completion side. It is not recursive, so functions ending in Locked expect it to
// be held already, and calls into the client port are made without it.
std::mutex g_mutex;
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_running{false};
// Contexts and properties keep the latest value per id until a hosting request copies them.
std::map<uint32_t, uint32_t> g_contexts;
std::map<uint32_t, qnet::Client::StatProperty> g_properties;
// Keyed by the guest address of the title's session object, which later messages use to name the
// session.
std::map<uint32_t, TrackedSession> g_sessions;
// Requests whose tickets still have to be polled. Begin and the invitation prefetch add to it, and
// CompletionPass removes them by ticket.
std::vector<Pending> g_pending;
int g_searchHostFilter = 0;
uint64_t g_searchHostXuid = 0;

// The variable only has to exist, so even an empty value turns the trace on.
bool TraceOn() { return std::getenv("TG_XSESSION_TRACE") != nullptr; }

namespace {
// Applied to public and private slots separately: 32 of each passes, 33 of either is refused.
constexpr uint32_t kMaxSlots = 32;
constexpr uint32_t kMaxFilterEntries = 64;
constexpr int32_t kDefaultWanted = 25;
// A search asking for 1 to 200 results gets that number. Anything else, such as 0 or 201, falls
// back to kDefaultWanted, 25.
constexpr uint32_t kMaxWanted = 200;
constexpr uint32_t kMaxTextUnits = 512;
constexpr uint32_t kMaxBytesValue = 4096;

// Never destroyed: a process that ends without the shutdown must not trip over a joinable
// thread object at exit.
std::thread* g_thread = new std::thread;

// Smallest block accepted per message, which must cover the highest offset its handler reads:
// Create reads 4 bytes at offset 24, hence 28. The answer 0 also means the message is not handled
// here.
uint32_t MinimumLength(uint32_t message) {
  switch (message) {
    case kMsgSetProperty:
      return 32;
    case kMsgCreate:
      return 28;
    case kMsgDelete:
    case kMsgStart:
    case kMsgEnd:
      return 16;
    case kMsgJoinMembers:
    case kMsgLeaveMembers:
    case kMsgSearchById:
      return 20;
    case kMsgSearch:
      return 36;
    case kMsgDetails:
    case kMsgMigrate:
      return 24;
    default:
      return 0;
  }
}

// A guest range the message names: true when the address is 0 (no such record) or the
// whole range lies in guest memory.
bool RangeOk(uint32_t address, uint64_t length) {
  return address == 0 || GuestRange(address, length) != nullptr;
}

// What a lookup copies out of g_sessions before the client is called.
struct Held {
  bool found = false;
  uint64_t session_id = 0;
  bool is_host = false;
  std::vector<qnet::Client::SessionMember> members;
};

// Copies the entry so that the lock is released before the client is called. An entry with session
// id 0 counts as not found, because there would be nothing to name in a request.
Held Lookup(uint32_t object) {
  Held h;
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(object);
  if (it == g_sessions.end() || it->second.session_id == 0) return h;
  h.found = true;
  h.session_id = it->second.session_id;
  h.is_host = it->second.is_host;
  h.members = it->second.members;
  return h;
}

uint32_t NoSession(uint32_t message, uint32_t object) {
  std::fprintf(stderr, "[kernel] XGI %08X: no session for object %08X\n", message, object);
  return kErrorNotFound;
}

// Common end of the asynchronous requests. The client call has already been made as the argument,
// so ticket 0 means the client took no request and the overlapped is left untouched.
uint32_t Begin(Pending pending, uint64_t ticket) {
  if (ticket == 0) return kErrorFunctionFailed;
  if (pending.overlapped == 0) {
    // The request is already on its way here, but without an overlapped nobody could learn its
    // result, so the ticket is given up instead of queued.
    QnetPort().Forget(ticket);
    std::fprintf(stderr,
                 "[kernel] [qnet] message %08X was sent without an overlapped; refusing rather "
                 "than blocking a guest thread\n",
                 pending.message);
    return kErrorFunctionFailed;
  }
  pending.ticket = ticket;
  // 997 has to be stored before the entry is queued. In the other order the completion thread
  // could finish the request first and this store would overwrite its final status, leaving the
  // title waiting.
  StoreBe32(GuestRange(pending.overlapped, sizeof(GuestOverlapped)), kErrorIoPending);
  std::lock_guard lock(g_mutex);
  g_pending.push_back(pending);
  return kErrorSuccess;
}

// Answered here: the overlapped completes at once with 0 and length 0.
uint32_t CompleteNow(uint32_t overlapped) {
  if (overlapped != 0) Xam_CompleteOverlapped(overlapped, kErrorSuccess, 0);
  return kErrorSuccess;
}

// Works without a ticket: the value is decoded and kept for the next hosting request. The top four
// bits of the id give the type, so id 0x20000001 has type 2.
uint32_t SetProperty(const uint8_t* b) {
  const uint32_t id = LoadBe32(b + 16), size = LoadBe32(b + 20), at = LoadBe32(b + 24);
  qnet::Client::StatProperty p;
  p.id = id;
  p.type = uint8_t(id >> 28);
  // With no size, no address or a type of 8 and above, the property is still stored, but no value
  // is read from the guest.
  if (size != 0 && at != 0 && p.type < 8) {
    // Only what the type reads is checked and read.
    uint64_t reads = 0;
    switch (p.type) {
      case 2:
      case 3:
      case 7:
        reads = size >= 8 ? 8 : 0;
        break;
      case 4:
        // Whole 16-bit units only, at most 512: size 7 reads 3 units or 6 bytes, and size 2000
        // reads 1024 bytes.
        reads = uint64_t(size < 1026 ? size / 2 : kMaxTextUnits) * 2;
        break;
      case 6:
        reads = size < kMaxBytesValue ? size : kMaxBytesValue;
        break;
      default:
        reads = size >= 4 ? 4 : 0;
        break;
    }
    const uint8_t* v = reads != 0 ? GuestRange(at, reads) : nullptr;
    // Refused before g_properties is touched, so an earlier value of this id survives. A size too
    // short for the type gives reads 0 and does not come here.
    if (reads != 0 && v == nullptr) return kErrorInvalidParameter;
    if (v != nullptr) {
      switch (p.type) {
        case 2:
        case 7:
          p.integer = int64_t(LoadBe64(v));
          break;
        case 3: {
          const uint64_t bits = LoadBe64(v);
          std::memcpy(&p.real, &bits, 8);
          break;
        }
        case 4:
          // Stops at the first zero unit and drops units of 0x80 and above without a substitute,
          // so 'A', 0x00E9, 'B' becomes "AB".
          for (uint64_t i = 0; i < reads; i += 2) {
            const uint16_t unit = LoadBe16(v + i);
            if (unit == 0) break;
            if (unit < 0x80) p.text.push_back(char(unit));
          }
          break;
        case 5: {
          // The bits are byte-swapped as an integer and then copied into a float, since a numeric
          // conversion would change the value. It is widened to double for storage, and
          // WriteProperty narrows it again.
          const uint32_t bits = LoadBe32(v);
          float f;
          std::memcpy(&f, &bits, 4);
          p.real = f;
          break;
        }
        case 6:
          p.text.assign(reinterpret_cast<const char*>(v), size_t(reads));
          break;
        default:
          // The cast through int32_t keeps the sign: 0xFFFFFFFF is stored as -1.
          p.integer = int32_t(LoadBe32(v));
          break;
      }
    }
  }
  {
    std::lock_guard lock(g_mutex);
    g_properties[id] = std::move(p);
  }
  std::fprintf(stderr, "[kernel] XGI property %08X set (%u bytes)\n", id, size);
  return kErrorSuccess;
}

// Takes g_mutex itself, so the caller must not hold it. Both maps are walked in ascending id
// order.
void CopyContextsAndProperties(qnet::Client::SessionCreateRequest& request) {
  std::lock_guard lock(g_mutex);
  for (const auto& [id, value] : g_contexts) request.contexts.push_back({id, value});
  for (const auto& [id, property] : g_properties) request.properties.push_back(property);
}

// Bit 0 of the flags decides between hosting a new session and joining an existing one. For a join
// the info record is input as well as output: its first eight bytes name the session, and the
// reply overwrites the record.
uint32_t Create(const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = kMsgCreate;
  p.overlapped = overlapped;
  p.object = LoadBe32(b);
  const uint32_t flags = LoadBe32(b + 4), publicSlots = LoadBe32(b + 8),
                 privateSlots = LoadBe32(b + 12);
  p.infoOut = LoadBe32(b + 20);
  p.nonceOut = LoadBe32(b + 24);
  if (!RangeOk(p.infoOut, kSessionInfoBytes) || !RangeOk(p.nonceOut, kNonceBytes))
    return kErrorInvalidParameter;
  if (flags & 1) {
    // Unsigned: a count the title meant as negative is as implausible as 33.
    if (publicSlots > kMaxSlots || privateSlots > kMaxSlots ||
        (publicSlots == 0 && privateSlots == 0)) {
      std::fprintf(stderr, "[kernel] XSessionCreate: implausible slots (%d public, %d private)\n",
                   int32_t(publicSlots), int32_t(privateSlots));
      return kErrorInvalidParameter;
    }
    qnet::Client::SessionCreateRequest request;
    request.flags = flags;
    // The nonce the title receives comes from the reply, not from this field.
    request.nonce = 0;
    request.public_slots = int32_t(publicSlots);
    request.private_slots = int32_t(privateSlots);
    CopyContextsAndProperties(request);
    return Begin(p, QnetPort().CreateSession(request));
  }
  const uint8_t* info = GuestRange(p.infoOut, kSessionInfoBytes);
  const uint64_t session = info != nullptr ? LoadBe64(info) : 0;
  // The id is read now, while the request is being made, because the completion writes over the
  // same record.
  if (session == 0) {
    std::fprintf(stderr, "[kernel] XSessionCreate: not the host, and no session named to join\n");
    return kErrorInvalidParameter;
  }
  // Fallback for peering and presence should the reply carry no session id.
  p.session_id = session;
  p.joining = true;
  return Begin(p, QnetPort().JoinSession(session, false));
}

// A delete from a machine that does not host the session is sent as a leave, and so is a leave
// from the host. The table entry stays until the reply succeeds.
uint32_t DeleteOrLeave(uint32_t message, const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = message;
  p.overlapped = overlapped;
  p.object = LoadBe32(b);
  const Held h = Lookup(p.object);
  if (!h.found) return NoSession(message, p.object);
  p.session_id = h.session_id;
  QnetClientPort& port = QnetPort();
  const bool remove = message == kMsgDelete && h.is_host;
  return Begin(p, remove ? port.DeleteSession(h.session_id) : port.LeaveSession(h.session_id));
}

// Sends a request only when this machine is not yet in the session. Of the block, only the object
// and the first byte behind the address at offset 16 are used.
uint32_t JoinMembers(const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = kMsgJoinMembers;
  p.overlapped = overlapped;
  p.object = LoadBe32(b);
  const uint32_t flagAt = LoadBe32(b + 16);
  const uint8_t* flag = GuestRange(flagAt, 1);
  // Address 0 is allowed and counts as a zero flag, while a non-zero address outside guest memory
  // is refused.
  if (flagAt != 0 && flag == nullptr) return kErrorInvalidParameter;
  const Held h = Lookup(p.object);
  if (!h.found) return NoSession(kMsgJoinMembers, p.object);
  // The host counts as being in its own session, so there is nothing to ask the client.
  if (h.is_host) return CompleteNow(overlapped);
  const uint64_t self = QnetPort().identity().xuid;
  // A join made through Create may already have put this machine on the member list; a second join
  // request is then skipped.
  for (const auto& m : h.members)
    if (m.xuid == self) return CompleteNow(overlapped);
  p.session_id = h.session_id;
  return Begin(p, QnetPort().JoinSession(h.session_id, flag != nullptr && *flag != 0));
}

uint32_t StartOrEnd(uint32_t message, const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = message;
  p.overlapped = overlapped;
  p.object = LoadBe32(b);
  const Held h = Lookup(p.object);
  if (!h.found) return NoSession(message, p.object);
  // The state belongs to the host. Other members get success at once and their tracked state stays
  // as it is.
  if (!h.is_host) return CompleteNow(overlapped);
  qnet::Client::SessionUpdateRequest update;
  update.has_state = true;
  // Start asks for state 2 and end for state 3. HandleResult reports a session as joinable only in
  // state 0.
  update.state = message == kMsgStart ? 2 : 3;
  p.session_id = h.session_id;
  return Begin(p, QnetPort().ModifySession(h.session_id, update));
}

// Uses the same client call as Details; the message code in the pending entry makes the completion
// write a search result list instead of a details record.
uint32_t SearchById(const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = kMsgSearchById;
  p.overlapped = overlapped;
  const uint64_t session = LoadBe64(b + 4);
  p.resultsSize = LoadBe32(b + 12);
  p.resultsOut = LoadBe32(b + 16);
  if (session == 0 || !RangeOk(p.resultsOut, p.resultsSize)) return kErrorInvalidParameter;
  p.session_id = session;
  return Begin(p, QnetPort().GetSessionDetails(session));
}

// Decodes the title's filters into host values before sending, so the guest lists are not needed
// once this returns. The host filter set by QnetSession_SetSearchHostFilter is applied later, to
// the results.
uint32_t Search(const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = kMsgSearch;
  p.overlapped = overlapped;
  const uint32_t wanted = LoadBe32(b + 8);
  const uint32_t propertyCount = LoadBe16(b + 12), contextCount = LoadBe16(b + 14);
  const uint32_t propertiesAt = LoadBe32(b + 16), contextsAt = LoadBe32(b + 20);
  p.resultsSize = LoadBe32(b + 24);
  p.resultsOut = LoadBe32(b + 28);
  // Checked before the counts are multiplied into range lengths: 64 entries pass, 65 are refused.
  if (contextCount > kMaxFilterEntries || propertyCount > kMaxFilterEntries) {
    std::fprintf(stderr,
                 "[kernel] XSessionSearchEx: implausible filter counts (%u contexts, %u "
                 "properties)\n",
                 contextCount, propertyCount);
    return kErrorInvalidParameter;
  }
  const uint8_t* contexts = contextsAt != 0 && contextCount != 0
                                ? GuestRange(contextsAt, uint64_t(kUserContextBytes) * contextCount)
                                : nullptr;
  const uint8_t* properties =
      propertiesAt != 0 && propertyCount != 0
          ? GuestRange(propertiesAt, uint64_t(kUserPropertyBytes) * propertyCount)
          : nullptr;
  // A null pointer has two meanings here. With a zero address or count the list is simply absent;
  // with both set it means the range is not in guest memory, and the search is refused.
  if ((contextsAt != 0 && contextCount != 0 && contexts == nullptr) ||
      (propertiesAt != 0 && propertyCount != 0 && properties == nullptr) ||
      !RangeOk(p.resultsOut, p.resultsSize))
    return kErrorInvalidParameter;
  qnet::Client::SessionSearchRequest request;
  request.max_results = wanted >= 1 && wanted <= kMaxWanted ? int32_t(wanted) : kDefaultWanted;
  request.open_only = true;
  if (contexts != nullptr)
    for (uint32_t i = 0; i < contextCount; ++i)
      request.contexts.push_back({LoadBe32(contexts + 8 * i), LoadBe32(contexts + 8 * i + 4)});
  if (properties != nullptr)
    for (uint32_t i = 0; i < propertyCount; ++i) {
      const uint8_t* e = properties + kUserPropertyBytes * i;
      qnet::Client::StatProperty prop;
      prop.id = LoadBe32(e);
      prop.type = uint8_t(prop.id >> 28);
      prop.integer = prop.type == 2 || prop.type == 7 ? int64_t(LoadBe64(e + 16))
                                                      : int64_t(int32_t(LoadBe32(e + 16)));
      request.properties.push_back(std::move(prop));
    }
  return Begin(p, QnetPort().SearchSessions(request));
}

// An output address of 0 passes here and is answered with an invalid parameter status when the
// result is written.
uint32_t Details(const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = kMsgDetails;
  p.overlapped = overlapped;
  p.object = LoadBe32(b);
  p.detailsSize = LoadBe32(b + 4);
  p.detailsOut = LoadBe32(b + 8);
  if (!RangeOk(p.detailsOut, p.detailsSize)) return kErrorInvalidParameter;
  const Held h = Lookup(p.object);
  if (!h.found) return kErrorNotFound;
  p.session_id = h.session_id;
  return Begin(p, QnetPort().GetSessionDetails(h.session_id));
}

// Asks for this machine to become the host. The host flag in g_sessions changes only when the
// reply has been recorded, by comparing the xuids again.
uint32_t Migrate(const uint8_t* b, uint32_t overlapped) {
  Pending p;
  p.message = kMsgMigrate;
  p.overlapped = overlapped;
  p.object = LoadBe32(b);
  p.infoOut = LoadBe32(b + 4);
  if (!RangeOk(p.infoOut, kSessionInfoBytes)) return kErrorInvalidParameter;
  const Held h = Lookup(p.object);
  if (!h.found) return kErrorNotFound;
  p.session_id = h.session_id;
  QnetClientPort& port = QnetPort();
  return Begin(p, port.MigrateHost(h.session_id, port.identity().xuid));
}

uint32_t Handle(uint32_t message, const uint8_t* b, uint32_t overlapped) {
  switch (message) {
    case kMsgSetProperty:
      return SetProperty(b);
    case kMsgCreate:
      return Create(b, overlapped);
    case kMsgDelete:
    case kMsgLeaveMembers:
      return DeleteOrLeave(message, b, overlapped);
    case kMsgJoinMembers:
      return JoinMembers(b, overlapped);
    case kMsgStart:
    case kMsgEnd:
      return StartOrEnd(message, b, overlapped);
    case kMsgSearchById:
      return SearchById(b, overlapped);
    case kMsgSearch:
      return Search(b, overlapped);
    case kMsgDetails:
      return Details(b, overlapped);
    // Only kMsgMigrate gets here, because Dispatch turns away messages without a minimum length. A
    // message added to MinimumLength needs its own case, or it would be run as a migration.
    default:
      return Migrate(b, overlapped);
  }
}
}  // namespace
}  // namespace qnet_session

using namespace qnet_session;

bool QnetSession_Enabled() { return g_enabled.load(std::memory_order_acquire); }

// Handling is off unless the variable starts with '1': "1" and "10" enable it, "true" does not. A
// second call while enabled returns before another thread is started.
void QnetSession_Start() {
  if (g_enabled.load()) return;
  const char* coop = std::getenv("TG_QNET_COOP");
  if (coop == nullptr || coop[0] != '1') return;
  g_enabled = true;
  // Must be set before the thread starts, or its loop could see false and end at once.
  g_running = true;
  *g_thread = std::thread(CompletionThread);
  std::fprintf(stderr, "[kernel] [qnet] co-op enabled: the XGI session messages are handled\n");
}

// The thread is joined before peering stops, because a result handled in its last pass could start
// peering again.
void QnetSession_Shutdown() {
  if (!g_enabled.load()) return;
  g_running = false;
  if (g_thread->joinable()) g_thread->join();
  QnetPort().StopPeering();
  g_enabled = false;
}

// Kept even while the session handling is disabled, so contexts set early are there for a later
// Create.
void QnetSession_SetContext(uint32_t contextId, uint32_t value) {
  std::lock_guard lock(g_mutex);
  g_contexts[contextId] = value;
}

// False means the message is not handled here and *result is untouched. True means *result holds
// the answer, which can also be a refusal.
bool QnetSession_Dispatch(uint32_t message, uint8_t* buffer, uint32_t size, uint32_t overlapped,
                          uint32_t* result) {
  if (result == nullptr || !QnetSession_Enabled()) return false;
  if (TraceOn())
    std::fprintf(stderr, "[kernel] [xgi] message %08X overlapped=%08X buflen=%u\n", message,
                 overlapped, size);
  const uint32_t minimum = MinimumLength(message);
  if (minimum == 0) return false;
  // The block and the overlapped must lie wholly in guest memory before anything is read
  // or sent; the completion thread later writes only ranges checked here.
  const bool blockOk = buffer != nullptr && size >= minimum && MmIsGuestPointer(buffer) &&
                       GuestRange(MmGetGuestAddress(buffer), minimum) == buffer;
  // A malformed block of a known message is still reported as handled, so the caller does not
  // treat it as an unknown one.
  if (!blockOk || !RangeOk(overlapped, sizeof(GuestOverlapped))) {
    *result = kErrorInvalidParameter;
    return true;
  }
  *result = Handle(message, buffer, overlapped);
  return true;
}

// HandleResult reads the filter when a search result arrives, so a change also affects a search
// already under way.
void QnetSession_SetSearchHostFilter(int filter, uint64_t hostXuid) {
  {
    std::lock_guard lock(g_mutex);
    g_searchHostFilter = filter;
    g_searchHostXuid = hostXuid;
  }
  if (filter == 2)
    std::fprintf(stderr, "[kernel] [qnet] session search: ONLY the session hosted by %016llX\n",
                 static_cast<unsigned long long>(hostXuid));
  else
    std::fprintf(stderr, "[kernel] [qnet] session search: %s\n",
                 filter == 1 ? "FRIENDS ONLY (the JoinGame screen's JOIN FRIENDS row)"
                             : "any joinable session");
}

// Starts no thread, so tickets advance only through QnetSession_PassForTest.
void QnetSession_EnableForTest(bool on) { g_enabled = on; }

void QnetSession_ResetForTest() {
  g_running = false;
  // Joined before the lock is taken: the thread locks g_mutex in its pass, and waiting for it with
  // the mutex held would deadlock.
  if (g_thread->joinable()) g_thread->join();
  g_enabled = false;
  std::lock_guard lock(g_mutex);
  g_contexts.clear();
  g_properties.clear();
  g_sessions.clear();
  g_pending.clear();
  g_searchHostFilter = 0;
  g_searchHostXuid = 0;
  g_inviteSessions.clear();
  g_socialTickets.clear();
  ClearAddressesLocked();
}

// Runs one pass on the calling thread. It must not overlap the completion thread, since both could
// copy the same pending entry and complete it twice.
void QnetSession_PassForTest() { CompletionPass(); }
