// The session glue's shared state: the messages, the completion thread and the peer
// addresses are three files over one lock, g_mutex; the tests reach the writers and the
// completion pass through the functions at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "qnet/client.h"

namespace qnet_session {

// XGI session messages.
inline constexpr uint32_t kMsgSetProperty = 0x000B0007;
inline constexpr uint32_t kMsgCreate = 0x000B0010;
inline constexpr uint32_t kMsgDelete = 0x000B0011;
inline constexpr uint32_t kMsgJoinMembers = 0x000B0012;
inline constexpr uint32_t kMsgLeaveMembers = 0x000B0013;
inline constexpr uint32_t kMsgStart = 0x000B0014;
inline constexpr uint32_t kMsgEnd = 0x000B0015;
inline constexpr uint32_t kMsgSearchById = 0x000B001B;
inline constexpr uint32_t kMsgSearch = 0x000B001C;
inline constexpr uint32_t kMsgDetails = 0x000B001D;
inline constexpr uint32_t kMsgMigrate = 0x000B001E;
// Not a guest message: an invitation's session being fetched for the social glue.
inline constexpr uint32_t kMsgInvitePrefetch = 0xFFFF0001u;

inline constexpr uint32_t kSessionInfoBytes = 60;
inline constexpr uint32_t kSearchHeaderBytes = 8;
inline constexpr uint32_t kSearchResultBytes = 92;
inline constexpr uint32_t kUserContextBytes = 8;
inline constexpr uint32_t kUserPropertyBytes = 24;
inline constexpr uint32_t kLocalDetailsBytes = 128;
inline constexpr uint32_t kSessionMemberBytes = 16;
inline constexpr uint32_t kNonceBytes = 8;
// The port every guest address record carries, whatever the peer port is.
inline constexpr uint16_t kRecordPort = 3074;

// One request whose client ticket is still being polled.
struct Pending {
  uint64_t ticket = 0;
  uint32_t message = 0;
  uint32_t overlapped = 0;
  uint32_t object = 0;
  uint32_t infoOut = 0;
  uint32_t nonceOut = 0;
  uint32_t resultsOut = 0;
  uint32_t resultsSize = 0;
  uint32_t detailsOut = 0;
  uint32_t detailsSize = 0;
  uint64_t session_id = 0;
  bool joining = false;
};

// A session the title holds, copied from the service's record on completion.
struct TrackedSession {
  uint64_t session_id = 0;
  uint8_t key_exchange[16] = {};
  uint64_t host_xuid = 0;
  uint32_t flags = 0;
  uint64_t nonce = 0;
  int32_t public_slots = 0, private_slots = 0, open_public_slots = 0, open_private_slots = 0;
  uint32_t state = 0;
  std::vector<qnet::Client::SessionMember> members;
  bool is_host = false;
};

// The session lock: every map below and the address maps.
extern std::mutex g_mutex;
extern std::atomic<bool> g_enabled;
extern std::atomic<bool> g_running;
extern std::map<uint32_t, uint32_t> g_contexts;
extern std::map<uint32_t, qnet::Client::StatProperty> g_properties;
extern std::map<uint32_t, TrackedSession> g_sessions;
extern std::vector<Pending> g_pending;
extern int g_searchHostFilter;
extern uint64_t g_searchHostXuid;
extern std::map<uint64_t, qnet::Client::SessionInfo> g_inviteSessions;
extern std::vector<uint64_t> g_socialTickets;

// Whether TG_XSESSION_TRACE is set (any value).
bool TraceOn();

// --- addresses (caller holds g_mutex) ---
uint32_t AddressForXuid(uint64_t xuid);
// The 36-byte guest address record of a XUID (creates its address).
void FillXnAddrLocked(uint8_t* record, uint64_t xuid);
// The 60-byte guest session info of a session.
void WriteSessionInfoLocked(uint8_t* record, const qnet::Client::SessionInfo& session);
// Both address maps emptied (the self-test's cleanup, tests).
void ClearAddressesLocked();
// TG_QNET_PEER_PORT's rule on a text (null: unset).
uint16_t PeerPortFromText(const char* text);

// --- completion (the writers run under g_mutex) ---
uint32_t WriteSearchResultsLocked(const Pending& pending,
                                  const std::vector<qnet::Client::SessionInfo>& sessions);
uint32_t WriteDetailsLocked(const Pending& pending, const qnet::Client::SessionInfo& session);
// `self` is the signed-in XUID, read before the lock was taken.
void RememberLocked(uint32_t object, const qnet::Client::SessionInfo& session, uint64_t self);
// One completion pass on the calling thread.
void CompletionPass();
void CompletionThread();

}  // namespace qnet_session

// --- tests ---
// Handling on or off without a completion thread (tests run the passes themselves).
void QnetSession_EnableForTest(bool on);
// Everything emptied: contexts, properties, sessions, pending, invitations, addresses, filter.
void QnetSession_ResetForTest();
// One completion pass.
void QnetSession_PassForTest();
// The self-test's failure count after its run.
int QnetSession_SelfTestFailures();
