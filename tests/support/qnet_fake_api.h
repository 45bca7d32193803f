// The online service's REST model on the loopback fake: accounts, random token pairs that
// /v1/auth/refresh rotates (the spent pair dies), the identity, title and settings reads,
// and faults per path. Its log keeps method, target, a body with secrets masked and how the
// request was authorised; never a bearer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qnet_fake_service.h"

namespace qnet::json {
struct Value;
}

struct ApiFault {
  int status = 500;
  int count = 1;           // requests it answers, then the model answers again
  bool error_json = true;  // {"error":"fault_<status>"}; else an empty body
  bool non_json = false;   // a body that is not JSON
  int delay_ms = 0;
  bool no_answer = false;
};

struct ApiLogEntry {
  std::string method, target, body, auth;  // auth: ok, none, bad or stale
  std::string raw;                         // the body as it came, for in-process checks
  // The line with the body appended; the sign-in routes' bodies never show.
  std::string LineWithBody() const {
    if (method == "WS") return Line();
    return Line() + " " + (target.rfind("/v1/auth/", 0) == 0 ? "<redacted>" : body);
  }
  // A text the gateway received is logged with method "WS" and the text as its target.
  std::string Line() const {
    return method == "WS" ? "WS " + target : method + " " + target + " auth=" + auth;
  }
};

// One offline write the model accepted: unlocks, statistics and settings, by account. `id`
// numbers every accepted write, so a write sent twice shows as two.
struct ApiWrite {
  uint64_t id = 0;
  std::string kind, title, xuid;  // title "-" for settings
  std::string ids;                // achievement ids, view ids or setting ids, comma-separated
  std::string Line() const { return kind + " " + title + " " + xuid + " " + ids; }
};

class FakeApi {
 public:
  explicit FakeApi(const TestPki& pki);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  std::string base_url() const { return service_.base_url(); }
  FakeService& service() { return service_; }

  void AddAccount(const std::string& gamertag, const std::string& password, uint64_t xuid);
  // A fresh pair for the account, as a sign-in would give.
  std::pair<std::string, std::string> Issue(const std::string& gamertag);
  // Every live access token dies now (its refresh token stays good).
  void ExpireAccessNow();
  // From now on, an access token dies after `n` authorised requests.
  void ExpireAfter(int n);
  void Fault(const std::string& method, const std::string& path, ApiFault fault);
  // Bodies of GET /v1/titles/<hex>, /v1/me/titles/<hex>/achievements and /v1/me/settings.
  void SetTitle(const std::string& title_hex, const std::string& body);
  void SetUnlocks(const std::string& title_hex, const std::string& body);
  void SetSettings(const std::string& body);
  // What /v1/auth/refresh answers while set (status and body); status 0 clears it.
  void ScriptRefresh(int status, const std::string& body);
  // What an authorised GET /v1/me answers with 200 while set; "" gives the account again.
  void ScriptMe(const std::string& body);

  // A known pair for an account, as if issued by a sign-in (tests that restart the model).
  void AddToken(const std::string& gamertag, const std::string& access, const std::string& refresh);
  // What an authorised request answers while set, ahead of the model (status 0 clears it).
  void Script(const std::string& method, const std::string& path, int status,
              const std::string& body);
  // Holds every scripted answer of the path back by `ms` after it was logged.
  void ScriptDelay(const std::string& method, const std::string& path, int ms);

  // Offline writes: every accepted one, also appended to `file` (when set) before its answer
  // goes out; `delay_ms` holds each write's answer back after it was recorded.
  std::vector<ApiWrite> Writes() const;
  void SetWritesFile(const std::string& file);
  void SetWriteDelay(int ms);

  // The gateway on /v1/gateway: an upgrade needs a live access token; each accepted one is
  // sent `SetGatewayPushes`' texts, then whatever `GatewayPush` adds while it is open.
  void SetGatewayPushes(std::vector<std::string> texts);
  void GatewayPush(const std::string& text);
  // Hangs up every open gateway connection.
  void GatewayDropNow();
  void RefuseUpgrades(bool on);
  int GatewayUpgrades() const;
  std::string GatewayTitle() const;  // "title_id" of the last accepted upgrade
  std::vector<std::string> GatewayTexts() const;
  // Sessions, leaderboards, pictures, profiles and the issue tracker.
  // A leaderboard view answered from a table of `rows` generated rows (rank = row number,
  // columns 1 = rank * 10 as a 64-bit integer, 2 = rank / 4 as a double).
  void SeedLeaderboard(const std::string& title_hex, const std::string& view_hex, int rows);
  // A view that answers `body` to every query.
  void SetLeaderboardBody(const std::string& title_hex, const std::string& view_hex,
                          const std::string& body);
  // Each leaderboard query as the model understood it: "view pivot= offset= count= xuids=".
  std::vector<std::string> LeaderboardQueries() const;
  void SetImage(const std::string& title_hex, const std::string& image_hex,
                const std::string& bytes);
  // GET /v1/profiles/<xuid hex> and /v1/profiles/<xuid hex>/titles/<title hex>/achievements.
  void SetProfile(const std::string& xuid_hex, const std::string& body);
  void SetPlayerUnlocks(const std::string& xuid_hex, const std::string& title_hex,
                        const std::string& body);
  // The attachments of an issue by their decoded names; empty when the issue is unknown.
  std::map<std::string, std::string> IssueFiles(int64_t id) const;
  bool HasIssue(int64_t id) const;
  // The last body POST /v1/issues received, as JSON text.
  std::string LastReport() const;
  // The reflector GET /v1/health names ("" for none).
  void SetPunchAddr(const std::string& addr);
  // Lists only candidates of this kind to the other members ("" for all): members behind
  // NATs on separate private networks cannot reach each other's "host" addresses.
  void SetListedKind(const std::string& kind);
  // The NAT class a member last published for the session ("" when none).
  std::string NatOf(uint64_t session, uint64_t xuid) const;
  // An accepted friendship both ways, with online presence: in GET /v1/me/friends and in a
  // "friends" push when either account's gateway connects.
  void AddFriends(uint64_t a, uint64_t b);
  // The demo data tg_qnet_fake starts with.
  void SeedDemo();
  // Pictures of title 4d5307a2 encoded now: image 3 a PNG, image 4 a JPEG (see
  // qnet_fake_images.h); their bytes as stored.
  void SeedPictures();
  std::string ImageBytes(const std::string& title_hex, const std::string& image_hex) const;

  std::vector<ApiLogEntry> Log() const;
  int Count(const std::string& method, const std::string& path) const;
  // Every token issued and every password known, for the leak checks.
  std::vector<std::string> Secrets() const;

 private:
  struct Account {
    std::string gamertag, password, email;
    uint64_t xuid = 0;
    std::string country;
  };
  struct Token {
    std::string gamertag;
    std::string pair;  // the other half
    bool access = false;
    bool live = true;
    int uses = 0;
  };
  std::map<std::string, int> script_delays_;
  bool Answer(const LoggedRequest& req, HttpScript& out);
  // The social paths and the offline writes, `mu_` held; false when the path is neither.
  bool AnswerSocial(const LoggedRequest& req, const std::string& path, const Account& who,
                    HttpScript& out);
  bool RecordWrite(const LoggedRequest& req, const std::string& path, const Account& who,
                   HttpScript& out);
  bool ServeGateway(const LoggedRequest& req, WsPeer& peer);
  const Account* Bearer(const LoggedRequest& req, std::string& auth);
  // The account's unlocks of a title the model accepted, as the achievements read answers.
  std::string UnlockedBy(const Account& who, const std::string& title) const;
  struct Board {
    int rows = 0;
    std::string body;  // when set, the answer to every query
  };
  struct IssueRecord {
    std::string doc;  // the issue as JSON text, without its files
    std::string owner;
    std::map<std::string, std::pair<std::string, std::string>> files;  // type, bytes
  };
  // The session, leaderboard, picture, profile and issue routes; false for other paths.
  bool AnswerReads(const LoggedRequest& req, const std::string& path, const Account& who,
                   HttpScript& out);
  std::string IssueJsonLocked(int64_t id, const std::string& viewer) const;
  // The account's friends as a JSON array.
  std::string FriendListLocked(uint64_t xuid) const;
  // A statistics write: each seeded view's first 64-bit integer becomes the account's rating.
  void ApplyStatsWriteLocked(const std::string& title, uint64_t xuid, const qnet::json::Value& in);
  struct OwnRow {
    uint64_t xuid;
    std::string gamertag;
    int64_t rating;
    int rank;
  };
  // The rows accounts earned in a seeded view by their writes, with their ranks.
  std::vector<OwnRow> OwnRowsLocked(const std::string& board) const;
  std::string NewToken(const char* prefix);
  std::pair<std::string, std::string> IssueLocked(const std::string& gamertag);
  void KillPairLocked(const std::string& token);

  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, ApiFault> faults_;
  std::map<std::string, std::string> titles_, unlocks_;
  std::string settings_ = "{\"settings\":[]}";
  int expire_after_ = 0;
  int refresh_status_ = 0;
  std::string refresh_body_;
  std::string me_body_;
  std::map<std::string, std::pair<int, std::string>> scripts_;
  std::map<uint64_t, std::string> sessions_;  // id -> record as JSON text
  // Peering: each member's last published candidates (JSON array text) and NAT class, by
  // session and xuid, and what GET /v1/health names as the reflector.
  std::map<uint64_t, std::map<std::string, std::pair<std::string, std::string>>> candidates_;
  std::string punch_addr_;
  std::string listed_kind_;
  uint64_t next_session_ = 0x1000;
  std::map<std::string, Board> boards_;  // "<title>/<view>"
  std::vector<std::string> board_queries_;
  std::map<std::string, std::map<uint64_t, int64_t>> board_ratings_;  // "<title>/<view>"
  std::map<uint64_t, std::set<uint64_t>> friendships_;
  std::map<std::string, std::string> images_;  // "<title>/<image>"
  std::map<std::string, std::string> profiles_, player_unlocks_;
  std::map<int64_t, IssueRecord> issues_;
  int64_t next_issue_ = 1;
  std::string last_report_;
  std::vector<ApiLogEntry> log_;
  uint64_t counter_ = 0;
  struct StoredMessage {
    uint64_t id;
    uint64_t from, to;
    std::string from_tag, body;
  };
  std::vector<StoredMessage> messages_;
  std::map<uint64_t, std::set<uint64_t>> mutes_;
  std::map<uint64_t, std::set<uint64_t>> blocks_;  // by account, the players it blocked
  std::vector<ApiWrite> writes_;
  std::string writes_file_;
  int write_delay_ms_ = 0;
  std::vector<std::string> pushes_, live_pushes_;
  uint64_t drop_generation_ = 0;
  bool refuse_upgrades_ = false;
  int upgrades_ = 0;
  std::string gateway_title_;
  std::vector<std::string> gateway_texts_;
  FakeService service_;
};
