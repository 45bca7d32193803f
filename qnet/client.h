// The online-service client's public face: start options, events, the account, the records
// and results callers poll, and the lifecycle of the one worker that talks to the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qnet/social_records.h"

namespace qnet {

enum class LogLevel : int32_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

enum EventKind : uint32_t {
  kAccountChanged = 0,
  kAchievementUnlocked = 1,
  kConnectionChanged = 2,
  kFriendsChanged = 3,
  kInviteReceived = 4,
  kInviteAnswered = 5,
  kInviteTaken = 6,
  kMessageReceived = 7,
};

struct Event {
  uint32_t kind = 0;  // an EventKind
  uint32_t title_id = 0;
  uint16_t achievement_id = 0;
  std::string achievement_name;
  uint32_t gamerscore = 0;
  uint64_t xuid = 0;  // the other player
  std::string gamertag;
  uint64_t invite_id = 0;
  uint64_t session_id = 0;
  bool accepted = false;
  std::string text;
};

struct Options {
  uint32_t title_id = 0;
  bool launcher = false;
  std::string server;
  std::string data_dir;
  bool offline = false;
  std::function<void(LogLevel, const std::string&)> on_log;
  std::function<void(const Event&)> on_event;
};

// A connected peer's path as the peer agent reports it.
struct PeerEndpointInfo {
  std::string ip;
  uint16_t port = 0;
  uint32_t rtt_ms = 0;
};

// The xuid that stands for "no account".
inline constexpr uint64_t kPlaceholderXuid = 0xE000000000000001ull;

struct Identity {
  int32_t state = 1;  // 1 known locally only, 2 confirmed by the server
  uint64_t xuid = kPlaceholderXuid;
  std::string gamertag = "Player";
  int32_t gamerscore = 0;
  std::string country;
  std::string email;
  bool developer = false;
};

class Client {
 public:
  struct PresenceUpdate {
    uint32_t presence_value = 0;
    std::string rich_text;
    uint64_t session_id = 0;
    bool joinable = false;
    bool operator==(const PresenceUpdate&) const = default;
  };
  // The social records (qnet/social_records.h) under the facade's names.
  using Presence = qnet::Presence;
  using Friend = qnet::Friend;
  using Invite = qnet::Invite;
  using Message = qnet::Message;
  struct Achievement {
    uint16_t id = 0;
    std::string name, locked_description, unlocked_description;
    int32_t score = 0;
    bool hidden = false;
    bool unlocked = false;
    std::string unlocked_at;
    uint32_t image_id = 0;
  };
  struct TitleInfo {
    uint32_t title_id = 0;
    std::string name;
    int32_t gamerscore = 0;
    int32_t max_gamerscore = 0;
    std::vector<Achievement> achievements;
    std::vector<uint32_t> images;
  };
  struct PlayedTitle {
    uint32_t title_id = 0;
    std::string name;
    int32_t unlocked = 0, total = 0, gamerscore = 0, max_gamerscore = 0;
    std::string last_unlocked_at;
  };
  struct Gamercard {
    uint64_t xuid = 0;
    std::string gamertag;
    int32_t gamerscore = 0;
    std::string country, created_at;
    bool achievements_visible = false;
    std::vector<PlayedTitle> titles;
  };
  struct SessionMember {
    uint64_t xuid = 0;
    std::string gamertag;
    bool is_host = false;
    bool is_private = false;
  };
  struct SessionContext {
    uint32_t id = 0;
    uint32_t value = 0;
  };
  struct StatProperty {
    uint32_t id = 0;
    uint8_t type = 0;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;
  };
  struct SessionInfo {
    uint64_t session_id = 0;
    uint8_t key[16] = {};
    uint64_t host_xuid = 0;
    std::string host_gamertag;
    uint32_t flags = 0;
    uint64_t nonce = 0;
    int32_t public_slots = 0, private_slots = 0, open_public_slots = 0, open_private_slots = 0,
            filled_public_slots = 0, filled_private_slots = 0;
    int32_t state = 0;
    std::vector<SessionMember> members;
    std::vector<SessionContext> contexts;
    std::vector<StatProperty> properties;
  };
  struct SessionCreateRequest {
    uint32_t flags = 0;
    uint64_t nonce = 0;
    int32_t public_slots = 0;
    int32_t private_slots = 0;
    std::vector<SessionContext> contexts;
    std::vector<StatProperty> properties;
  };
  struct SessionSearchRequest {
    int32_t max_results = 0;
    std::vector<SessionContext> contexts;
    std::vector<StatProperty> properties;
    bool open_only = false;
  };
  // Only the members whose flag is set are sent.
  struct SessionUpdateRequest {
    bool has_flags = false;
    uint32_t flags = 0;
    bool has_public_slots = false;
    int32_t public_slots = 0;
    bool has_private_slots = false;
    int32_t private_slots = 0;
    bool has_state = false;
    int32_t state = 0;
    bool has_contexts = false;
    std::vector<SessionContext> contexts;
    bool has_properties = false;
    std::vector<StatProperty> properties;
  };
  struct StatView {
    uint32_t view_id = 0;
    std::vector<StatProperty> properties;
  };
  struct StatsReadSpec {
    uint32_t view_id = 0;
    std::vector<uint16_t> columns;
  };
  struct StatsReadRequest {
    enum Shape : uint32_t { ByXuid = 0, ByRank = 1, AroundMe = 2, Friends = 3 };
    uint32_t title_id = 0;  // 0: the own title
    std::vector<StatsReadSpec> specs;
    uint32_t shape = ByXuid;  // a Shape; other numbers send no query
    std::vector<uint64_t> xuids;
    uint32_t rank_start = 0;  // counted from 1; 0 is taken as 1
    uint32_t row_count = 0;
  };
  struct StatsColumn {
    uint16_t id = 0;
    StatProperty value;
  };
  struct StatsRow {
    uint64_t xuid = 0;
    std::string gamertag;
    uint32_t rank = 0;
    int64_t rating = 0;
    std::vector<StatsColumn> columns;
  };
  struct StatsView {
    uint32_t view_id = 0;
    uint32_t total = 0;
    std::vector<StatsRow> rows;
  };
  struct IssueAttachment {
    std::string name, content_type;
    int64_t size = 0;
  };
  struct Issue {
    int64_t id = 0;
    uint32_t title_id = 0;
    std::string game_version, title, summary, steps, state, created_at, captured_at;
    bool mine = false;
    std::string gamertag, system;
    std::vector<IssueAttachment> files;
  };
  struct IssueFile {
    std::string name;  // what the tracker stores it under
    std::string path;  // the local file to upload
  };
  struct IssueDraft {
    uint32_t title_id = 0;
    std::string game_version, title, summary, steps, captured_at, system;
    std::vector<IssueFile> files;
  };

  // Every result opens with these three: ok, a short snake_case code, the HTTP status.
  struct ResultHead {
    bool ok = false;
    std::string error;
    int64_t status = 0;
  };
  struct SessionResult : ResultHead {
    SessionInfo session;                // kind 1
    std::vector<SessionInfo> sessions;  // a search
  };
  struct SocialResult : ResultHead {
    std::vector<Friend> friends;
    Invite invite;
    Presence presence;
    std::vector<Message> messages;
    std::string sent_to;
  };
  struct TitleResult : ResultHead {
    TitleInfo info;
  };
  struct StatsResult : ResultHead {
    std::vector<StatsView> views;
  };
  struct ImageResult : ResultHead {
    std::string content_type;
    std::string data;
  };
  struct GamercardResult : ResultHead {
    Gamercard card;
  };
  struct IssueResult : ResultHead {
    std::string file;
    std::vector<Issue> issues;
    Issue issue;
    std::string path;
  };
  // Only the members whose flag is set are sent; an empty text asks to clear the value.
  struct ProfileUpdate {
    bool has_country = false;
    std::string country;
    bool has_email = false;
    std::string email;
  };

  struct Impl;

  // The process-wide client, made on first use.
  static Client* Instance();

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Start(Options options);
  void Stop();
  // A worker pass at once, with a sync even inside a failure's back-off.
  void Poke();
  bool Flush(int ms);
  bool started() const;

  // 2 ok, 3 failed (the result is moved out), 1 queued or in flight, 0 unknown.
  int Poll(uint64_t ticket, SessionResult& out);
  int Poll(uint64_t ticket, SocialResult& out);
  int Poll(uint64_t ticket, TitleResult& out);
  int Poll(uint64_t ticket, StatsResult& out);
  int Poll(uint64_t ticket, ImageResult& out);
  int Poll(uint64_t ticket, GamercardResult& out);
  int Poll(uint64_t ticket, IssueResult& out);
  void Forget(uint64_t ticket);

  bool online() const;
  std::string status() const;
  int64_t pending_writes() const;
  bool gateway_connected() const;
  Identity identity() const;

  void SetPresence(const PresenceUpdate& p);
  void SetLanguage(const std::string& code);
  std::string language() const;
  std::string data_dir() const;
  std::string captures_dir() const;

  // Sessions, each a ticket polled with the SessionResult overload.
  uint64_t CreateSession(const SessionCreateRequest& request);
  uint64_t SearchSessions(const SessionSearchRequest& request);
  uint64_t GetSessionDetails(uint64_t session);
  uint64_t ModifySession(uint64_t session, const SessionUpdateRequest& request);
  uint64_t JoinSession(uint64_t session, bool private_slot);
  uint64_t LeaveSession(uint64_t session);
  uint64_t DeleteSession(uint64_t session);
  uint64_t MigrateHost(uint64_t session, uint64_t new_host);

  // Offline writes: cached at once, queued in the store, sent when signed in and connected.
  void Unlock(const std::vector<uint16_t>& ids);
  bool IsUnlocked(uint16_t id) const;
  uint32_t title_gamerscore() const;
  uint32_t title_max_gamerscore() const;
  bool ReadSetting(uint32_t id, std::vector<uint8_t>& out) const;
  void WriteSetting(uint32_t id, std::vector<uint8_t> bytes);
  void WriteStats(const std::vector<StatView>& views);
  static std::string Base64Encode(const std::vector<uint8_t>& bytes);

  // Leaderboards, polled with the StatsResult overload.
  uint64_t ReadStats(const StatsReadRequest& request);

  void SignOut();
  uint64_t SignIn(const std::string& gamertag, const std::string& password);
  uint64_t Register(const std::string& gamertag, const std::string& password,
                    const std::string& email);
  uint64_t ForgotPassword(const std::string& gamertag);
  uint64_t UpdateProfile(const ProfileUpdate& update);
  uint64_t ChangePassword(const std::string& current_password, const std::string& new_password);

  // The cached social state, copied under the client lock; callable from any thread, before
  // `Start` too.
  std::vector<Friend> friends() const;
  bool AreFriends(uint64_t xuid) const;
  bool FriendByXUID(uint64_t xuid, Friend& out) const;
  std::vector<Invite> invites() const;
  bool AcceptedInvite(Invite& out) const;
  std::vector<uint64_t> mute_list() const;

  // Social requests, polled with the SocialResult overload.
  uint64_t AddFriend(uint64_t xuid);
  uint64_t AddFriendByGamertag(const std::string& gamertag);
  uint64_t RemoveFriend(uint64_t xuid);
  uint64_t BlockPlayer(uint64_t xuid);
  uint64_t UnblockPlayer(uint64_t xuid);
  uint64_t MutePlayer(uint64_t xuid);
  uint64_t UnmutePlayer(uint64_t xuid);
  uint64_t SendInvite(uint64_t session_id, uint64_t xuid);
  uint64_t AcceptInvite(uint64_t invite_id);
  uint64_t DeclineInvite(uint64_t invite_id);
  uint64_t RefreshFriends();
  uint64_t RefreshInvites();
  uint64_t SendMessage(uint64_t xuid, const std::string& text);
  uint64_t LoadConversation(uint64_t xuid);
  uint64_t LoadConversations();
  uint64_t LoadMyPresence();

  // Display reads, each polled with its family's overload.
  uint64_t LoadTitle(uint32_t title_id);
  uint64_t LoadPlayerTitle(uint64_t xuid, uint32_t title_id);
  uint64_t LoadImage(uint32_t title_id, uint32_t image_id);
  uint64_t LoadGamercard(uint64_t xuid);

  // The issue tracker, polled with the IssueResult overload.
  uint64_t ReportIssue(const IssueDraft& draft);
  uint64_t SearchIssues(const std::string& query, uint32_t title_id, int limit, int offset);
  uint64_t DeleteIssue(int64_t id);
  uint64_t DevListIssues(const std::string& state, uint32_t title_id, int limit, int offset);
  uint64_t DevGetIssue(int64_t id);
  uint64_t DevSaveIssueFile(int64_t id, const std::string& name, const std::string& dest);
  uint64_t DevSetIssueState(int64_t id, const std::string& state);
  uint64_t DevDeleteIssue(int64_t id);

  // Peering: UDP paths to the other members of one session. The forwarders take only the
  // peer agent's lock.
  using PeerEndpointInfo = qnet::PeerEndpointInfo;
  void StartPeering(uint64_t session_id, uint16_t port);
  void StopPeering();
  uint64_t peering_session() const;
  int peer_state(uint64_t xuid) const;
  bool PeerEndpoint(uint64_t xuid, PeerEndpointInfo& out) const;
  std::vector<uint64_t> peers() const;
  int SendTo(uint64_t xuid, const uint8_t* bytes, size_t length);
  int RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity);
  int PendingDatagrams();
  int nat_type() const;

  // The state behind the facade, for the glue and the tests.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qnet
