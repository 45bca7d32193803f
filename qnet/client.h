// The online-service client's public face: start options, events, the account, the records
// and results callers poll, and the lifecycle of the one worker that talks to the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qnet {

enum class LogLevel : int32_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

struct Event {
  enum Kind : uint32_t {
    kAccountConfirmed = 0,
    kAchievementUnlocked = 1,
    kConnectionChanged = 2,
    kFriendsChanged = 3,
    kInvitationReceived = 4,
    kInvitationAnswered = 5,
    kInvitationTaken = 6,
    kMessage = 7,
  };
  uint32_t kind = 0;
  uint32_t title_id = 0;
  uint16_t achievement_id = 0;
  std::string achievement_name;
  int32_t score = 0;
  uint64_t sender_xuid = 0;
  std::string sender_gamertag;
  uint64_t invitation_id = 0;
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
  std::function<void(LogLevel, const std::string&)> log;
  std::function<void(const Event&)> event;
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
    uint32_t value = 0;
    std::string rich;
    uint64_t session_id = 0;
    bool joinable = false;
  };
  struct Presence {
    int32_t state = 0;
    uint32_t title_id = 0;
    std::string title_name;
    std::string rich;
    uint32_t value = 0;
    uint64_t session_id = 0;
    bool joinable = false;
  };
  struct Friend {
    uint64_t xuid = 0;
    std::string gamertag;
    int32_t gamerscore = 0;
    int32_t relation = 0;
    Presence presence;
  };
  struct Invite {
    uint64_t id = 0;
    uint64_t from_xuid = 0;
    std::string from_gamertag;
    uint64_t to_xuid = 0;
    std::string to_gamertag;
    uint32_t title_id = 0;
    uint64_t session_id = 0;
  };
  struct Message {
    uint64_t id = 0;
    uint64_t from_xuid = 0;
    std::string from_gamertag;
    uint64_t to_xuid = 0;
    std::string to_gamertag;
    std::string body;
    std::string sent_at;
  };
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
  struct StatsReadSpec {
    uint32_t view_id = 0;
    std::vector<uint16_t> columns;
  };
  struct StatsReadRequest {
    uint32_t title_id = 0;
    std::vector<StatsReadSpec> views;
    uint32_t type = 0;
    std::vector<uint64_t> xuids;
    uint32_t start = 0;
    uint32_t count = 0;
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
    std::string name, local_path;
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
    SessionInfo info;
    std::vector<SessionInfo> results;
  };
  struct SocialResult : ResultHead {
    std::vector<Friend> friends;
    Invite invite;
    Presence presence;
    std::vector<Message> messages;
    std::string text;
  };
  struct TitleResult : ResultHead {
    TitleInfo title;
  };
  struct StatsResult : ResultHead {
    std::vector<StatsView> views;
  };
  struct ImageResult : ResultHead {
    std::string content_type;
    std::string bytes;
  };
  struct GamercardResult : ResultHead {
    Gamercard gamercard;
  };
  struct IssueResult : ResultHead {
    std::string file;
    std::vector<Issue> issues;
    Issue issue;
    std::string saved_path;
  };

  struct Impl;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Start(const Options& options);
  void Stop();
  void Poke();
  bool Flush(int ms);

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

  void SetLanguage(const std::string& code);
  void SignOut();
  uint64_t SignIn(const std::string& gamertag, const std::string& password);
  uint64_t Register(const std::string& gamertag, const std::string& password,
                    const std::string& email);
  uint64_t ForgotPassword(const std::string& gamertag);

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
