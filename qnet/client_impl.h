// The whole state of the one online client and the body of its worker thread. `mu` guards
// what callers share with the worker and is held only for short updates; `store_mu` keeps
// document-store calls apart. The two are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qnet/base64.h"
#include "qnet/client.h"
#include "qnet/json.h"
#include "qnet/local_store.h"
#include "qnet/punch_agent.h"
#include "qnet/social_records.h"
#include "qnet/transport.h"
#include "qnet/websocket.h"

namespace qnet {

enum OpKind : uint32_t {
  kSessionAck = 0,
  kSessionOne = 1,
  kSessionList = 2,
  kSocialAck = 10,
  kSocialFriends = 11,
  kSocialInvite = 12,
  kSocialPresence = 13,
  kSocialProfile = 14,
  kSocialPassword = 15,
  kSocialInvites = 16,
  kSocialMessageSent = 17,
  kSocialConversation = 18,
  kSocialConversations = 19,
  kAuth = 20,
  kAuthForgot = 21,
  kTitleRead = 30,
  kStatsRead = 40,
  kImageRead = 50,
  kGamercardRead = 60,
  kIssue = 70,
};

enum class ResultFamily { kSession, kSocial, kTitle, kStats, kImage, kGamercard, kIssue };
// 10..29 social (the sign-in kinds answer there too), 30 title, 40 stats, 50 image,
// 60 gamercard, 70 issue, anything else session.
ResultFamily FamilyOf(uint32_t kind);

inline constexpr size_t kResultCap = 128;
inline constexpr size_t kImageResultCap = 64;
inline constexpr size_t kMaxQueuedOps = 64;
inline constexpr int32_t kFirstBackoffMs = 2000;
inline constexpr int32_t kMaxBackoffMs = 300000;
inline constexpr int64_t kIdleWaitMs = 30000;

// The error code and status of a response that is not a success.
void FailFromResponse(const Response& r, std::string& error, int64_t& status);

std::string HexU32(uint32_t v);
std::string HexU64(uint64_t v);

std::filesystem::path UserDataDir();
std::filesystem::path SessionTokenPath();

// The members of a candidate-exchange answer: entries without a valid "xuid" are left out,
// candidates without an ip or with port 0 are not passed on.
std::vector<PunchPeer> ParsePeeringMembers(const json::Value& peers);

inline constexpr int64_t kGatewayPollMs = 500;

inline constexpr char kDirName[] = "Quillnet";
inline constexpr char kLegacyDirName[] = "quillnet_legacy";

struct Client::Impl {
  struct SessionOp {
    SessionOp() = default;
    SessionOp(SessionOp&&) = default;
    SessionOp& operator=(SessionOp&&) = default;
    SessionOp(const SessionOp&) = delete;
    SessionOp& operator=(const SessionOp&) = delete;

    uint64_t ticket = 0;
    std::string method;
    std::string path;
    json::Value body;
    bool has_body = false;
    uint32_t kind = 0;
    uint32_t title_id = 0;
    uint64_t xuid = 0;
    std::shared_ptr<const StatsReadRequest> stats_request;
    uint32_t image_id = 0;
    std::shared_ptr<const IssueDraft> issue_draft;
    std::string save_path;
  };

  Impl();
  ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Options options;
  LocalStore store;
  std::mutex store_mu;  // every LocalStore call; never taken with `mu` held, nor `mu` under it
  bool offline = false;
  bool launcher = false;
  std::filesystem::path session_dir;
  mutable std::mutex mu;
  Identity identity;
  std::set<uint16_t> unlocked;
  // Ids `Unlock` added whose write a queue copy may miss: the unlock sequence number after
  // the write was queued, or kUnlockQueuing while it is being queued. A sync that copied the
  // queue at sequence `since` keeps every id queued later, so its answer cannot undo them.
  static constexpr uint64_t kUnlockQueuing = ~uint64_t(0);
  std::map<uint16_t, uint64_t> local_unlocks;
  uint64_t unlock_seq = 0;
  uint64_t cache_owner = 0;
  std::map<uint32_t, std::vector<uint8_t>> settings;
  std::map<uint16_t, std::pair<std::string, uint32_t>> achievement_defs;
  int32_t title_gamerscore = 0;
  int32_t title_max_gamerscore = 0;
  std::string status = "not started";
  bool connected = false;
  std::deque<SessionOp> ops;
  uint64_t inflight_ticket = 0;
  uint64_t discard_ticket = 0;
  std::map<uint64_t, SessionResult> session_results;
  uint64_t next_ticket = 1;
  std::vector<Friend> friends;
  std::vector<Invite> invites;
  std::vector<uint64_t> mutes;
  Invite accepted_invite;
  uint64_t announced_invite_id = 0;
  WebSocket gateway;
  std::atomic<bool> gateway_up{false};
  int64_t gateway_next_attempt_ms = 0;
  int32_t gateway_backoff_ms = kFirstBackoffMs;
  bool social_synced = false;
  PresenceUpdate presence_out;
  bool presence_dirty = true;
  std::map<uint64_t, SocialResult> social_results;
  std::map<uint64_t, TitleResult> title_results;
  std::map<uint64_t, StatsResult> stats_results;
  std::map<uint64_t, ImageResult> image_results;
  std::map<uint64_t, GamercardResult> gamercard_results;
  std::map<uint64_t, IssueResult> issue_results;
  std::string language;
  std::filesystem::path data_dir;
  bool sign_out_requested = false;
  PunchAgent agent;
  uint64_t peering_session = 0;
  uint16_t peering_port = 0;
  int64_t last_publish_ms = 0;
  std::string reflector_addr;
  bool reflector_discovered = false;
  std::thread worker;
  std::condition_variable cv;
  std::atomic<bool> started{false};
  bool wake = false;
  std::atomic<int64_t> pending_writes{0};
  std::deque<json::Value> held_writes;  // `mu`; writes made before the store opened
  bool store_opened = false;            // `mu`; set once `Start` has opened the store
  Transport transport;
  std::string access_token;
  std::string refresh_token;
  int32_t sync_backoff_ms = kFirstBackoffMs;
  // The worker's clock before which a wake does not sync again (after a failed sync or
  // write); a new access token clears it.
  std::atomic<int64_t> sync_retry_ms{0};
  bool sync_requested = false;  // `mu`; `Poke` asks for a sync whatever the back-off

  // Seams for the tests: the worker's clock (steady milliseconds) and a count of its passes.
  std::function<int64_t()> now_ms;
  std::atomic<uint64_t> passes{0};

  // Queue and tickets.
  uint64_t EnqueueSessionOp(SessionOp op);
  bool PumpSessionOps();
  void FailQueuedOps(const std::string& code);
  // A failed result of the kind's family under the ticket, within the family's cap; `mu` held.
  void StoreFailureLocked(uint32_t kind, uint64_t ticket, const std::string& code);
  template <class R>
  void StoreResult(std::map<uint64_t, R>& family, size_t cap, const SessionOp& op, R result);
  template <class R>
  int PollIn(std::map<uint64_t, R>& family, uint64_t ticket, R& out);
  void ForgetTicket(uint64_t ticket);
  void Wake();

  void SetConnected(bool c);
  void SetStatus(std::string text);
  int64_t SendablePending();
  // The current account as queued writes name it ("0000000000000000" for none).
  std::string OwnerText() const;
  std::vector<LocalStore::QueuedOp> PendingWrites();
  Response Call(std::string_view method, std::string_view path, const json::Value* body);
  void Run();
  int64_t Now() const;

  // Callbacks, never with `mu` held.
  void Log(LogLevel level, const std::string& text) const;
  void Emit(uint32_t kind) const;
  void Emit(const Event& e) const;
  bool HasServer() const { return !transport.base_url.empty(); }

  // Tokens and the session file.
  std::filesystem::path SessionFile() const;
  bool LoadSession();
  bool ReadSessionTokens(std::string& access, std::string& refresh) const;
  void SaveSessionTokens();
  bool AdoptRotatedSession();
  bool RefreshAccessToken();
  void SessionDied(const std::string& code);
  static SessionOp AuthOp(std::string path, const std::string& gamertag,
                          const std::string& password);
  void PerformAuthOp(SessionOp op);
  void PerformSignOut();
  void ForgetAccountLocked();
  void SetAccessToken(std::string token);

  // Identity and title.
  bool SyncIdentity();
  // The answers' readers: the account from /v1/me (false when it names none), definitions,
  // the unlock merge with the ids `keep` already holds, and typed settings.
  bool ApplyMe(std::string_view body, bool& changed, int32_t& old_state);
  void ApplyDefinitions(std::string_view body);
  bool ApplyUnlocks(std::string_view body, std::set<uint16_t> keep, size_t& dropped,
                    uint64_t since = kUnlockQueuing);
  void ApplySettings(std::string_view body);
  void SyncTitle();
  void LoadCache();
  void SaveIdentity();
  void SaveAchievements();
  void SaveSettings();
  static bool OwnedBy(const json::Value& write, const std::string& owner);

  // Social state: the sync step, social op completion, one friend merged, the "friends"
  // document (read at start with `mu` held, written without it).
  void SyncSocial();
  void FinishSocialOp(SessionOp op, const Response& r);
  void ApplyFriend(Friend f);
  void SaveFriends();
  void LoadFriendsLocked(const json::Value& doc);

  // The gateway session, on the worker.
  int64_t PumpGateway(int64_t now);
  void HandleGatewayMessage(std::string_view text);
  void PublishPresence();
  void DropGateway(const std::string& reason);
  WebSocket::Options GatewayOptions() const;

  // The offline write queue: a write stamped with its account and queued (the callers'
  // side), the pass that sends the queue, and the pending count recounted under `store_mu`
  // so a count computed before a caller's append never lands after that caller's own.
  void StampOwner(json::Value& write);
  uint64_t QueueWrite(json::Value write);
  // Before the store is open a write is held in memory (at most the queue's own bound) and
  // `Start` appends the held ones once the cache is loaded, so no early write is lost.
  void QueueOrHold(json::Value write);
  void MergeHeldWrites();
  // False when a write was left queued because the service did not take it.
  bool DrainQueue();
  void RefreshPending();

  // Passes still to come; each completes its op so no ticket stays in flight.
  void FinishSessionOp(SessionOp op, const Response& r);
  int64_t PumpPeering();
  void DiscoverReflector();
  void PerformTitleOp(SessionOp op);
  void PerformStatsOp(SessionOp op);
  void PerformImageOp(SessionOp op);
  void PerformGamercardOp(SessionOp op);
  void PerformIssueOp(SessionOp op);
};

template <class R>
void EvictAndPut(std::map<uint64_t, R>& family, size_t cap, uint64_t ticket, R result) {
  family.erase(ticket);
  while (!family.empty() && family.size() >= cap) family.erase(family.begin());
  family.emplace(ticket, std::move(result));
}

template <class R>
void Client::Impl::StoreResult(std::map<uint64_t, R>& family, size_t cap, const SessionOp& op,
                               R result) {
  std::lock_guard<std::mutex> g(mu);
  if (inflight_ticket == op.ticket) inflight_ticket = 0;
  if (discard_ticket == op.ticket) {
    discard_ticket = 0;
    return;
  }
  EvictAndPut(family, cap, op.ticket, std::move(result));
}

template <class R>
int Client::Impl::PollIn(std::map<uint64_t, R>& family, uint64_t ticket, R& out) {
  std::lock_guard<std::mutex> g(mu);
  auto it = family.find(ticket);
  if (it != family.end()) {
    out = std::move(it->second);
    family.erase(it);
    return out.ok ? 2 : 3;
  }
  if (ticket != 0 && ticket == inflight_ticket) return 1;
  for (const SessionOp& op : ops)
    if (op.ticket == ticket) return 1;
  return 0;
}

}  // namespace qnet
