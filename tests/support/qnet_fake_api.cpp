/*
 * Plays the account service for tests, answering requests from maps held in memory. Answer is the
 * centre: it identifies the bearer token, logs the request, applies a planned fault, and then
 * tries the sign-in routes, scripted replies, helper handlers and built-in reads in that order.
 * Tokens come in pairs of access and refresh that refer to each other, so refreshing or signing
 * out ends both. Tests change the behaviour through the setters, which share mu_ with Answer
 * because requests and the test may run on different threads.
 */
#include "tests/support/qnet_fake_api.h"

#include <cinttypes>
#include <cstdio>
#include <random>

#include "qnet/json.h"
#include "tests/support/qnet_fake_reply.h"

namespace {
using qnet::json::Value;
using qnet_fake::Error;
using qnet_fake::Hex64;
using qnet_fake::Json;

// The body with every secret member replaced, so the log can be shown freely.
std::string Masked(const std::string& body) {
  qnet::json::ParseResult p = qnet::json::Parse(body);
  // A body that does not parse is replaced as a whole, since a secret in it could not be found by
  // name.
  if (!p.ok) return body.empty() ? "" : "<not json>";
  if (p.value.kind != qnet::json::Kind::kObject) return p.value.Serialize();
  // Covers members of the outermost object; nested ones are left as they are.
  for (const char* key :
       {"password", "refresh_token", "access_token", "current_password", "new_password"})
    if (p.value.Has(key)) p.value.Set(key, Value::String("***"));
  return p.value.Serialize();
}
}  // namespace

FakeApi::FakeApi(const TestPki& pki) : service_(pki) {
  service_.Handle([this](const LoggedRequest& req, HttpScript& out) { return Answer(req, out); });
  service_.HandleWs(
      [this](const LoggedRequest& req, WsPeer& peer) { return ServeGateway(req, peer); });
}

FakeApi::~FakeApi() {
  // The handlers capture `this`, so they are taken off before the members they use are destroyed.
  service_.Handle(nullptr);
  service_.HandleWs(nullptr);
}

// The counter makes tokens differ within one fake, the random part between fakes. IssueLocked
// calls this with mu_ held, which protects counter_.
std::string FakeApi::NewToken(const char* prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s%016" PRIx64 "%04" PRIx64, prefix, rng(), ++counter_);
  return buf;
}

void FakeApi::AddAccount(const std::string& gamertag, const std::string& password, uint64_t xuid) {
  std::lock_guard<std::mutex> g(mu_);
  // Adding a gamertag again replaces its account.
  accounts_[gamertag] = {gamertag, password, gamertag + "@example.invalid", xuid};
}

// The caller must hold mu_. Each entry names its partner, so KillPairLocked can start from either
// token.
std::pair<std::string, std::string> FakeApi::IssueLocked(const std::string& gamertag) {
  std::string a = NewToken("at"), r = NewToken("rt");
  tokens_[a] = {gamertag, r, true, true, 0};
  tokens_[r] = {gamertag, a, false, true, 0};
  return {a, r};
}

std::pair<std::string, std::string> FakeApi::Issue(const std::string& gamertag) {
  std::lock_guard<std::mutex> g(mu_);
  return IssueLocked(gamertag);
}

void FakeApi::KillPairLocked(const std::string& token) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  // Dead tokens stay in the map, so later use is logged as "stale" rather than "bad", and Secrets
  // still lists them.
  it->second.live = false;
  auto other = tokens_.find(it->second.pair);
  if (other != tokens_.end()) other->second.live = false;
}

void FakeApi::ExpireAccessNow() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [text, t] : tokens_)
    if (t.access) t.live = false;
}

void FakeApi::ExpireAfter(int n) {
  std::lock_guard<std::mutex> g(mu_);
  expire_after_ = n;
}

void FakeApi::Fault(const std::string& method, const std::string& path, ApiFault fault) {
  std::lock_guard<std::mutex> g(mu_);
  // The key is method and path without a query, such as "GET /v1/me"; a second fault for the same
  // key replaces the first.
  faults_[method + " " + path] = fault;
}

void FakeApi::SetTitle(const std::string& title_hex, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  titles_[title_hex] = body;
}

void FakeApi::SetUnlocks(const std::string& title_hex, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  unlocks_[title_hex] = body;
}

void FakeApi::SetSettings(const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  settings_ = body;
}

// Status 0 brings back the normal refresh handling.
void FakeApi::ScriptRefresh(int status, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  refresh_status_ = status;
  refresh_body_ = body;
}

// Takes effect together with a scripted reply for the same method and path; Answer does not look
// at it otherwise.
void FakeApi::ScriptDelay(const std::string& method, const std::string& path, int ms) {
  std::lock_guard<std::mutex> g(mu_);
  script_delays_[method + " " + path] = ms;
}

void FakeApi::ScriptMe(const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  me_body_ = body;
}

std::vector<ApiLogEntry> FakeApi::Log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

int FakeApi::Count(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const ApiLogEntry& e : log_)
    if (e.method == method && e.target.substr(0, e.target.find('?')) == path) ++n;
  return n;
}

std::vector<std::string> FakeApi::Secrets() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [text, t] : tokens_) out.push_back(text);
  for (const auto& [name, a] : accounts_) out.push_back(a.password);
  return out;
}

bool FakeApi::Answer(const LoggedRequest& req, HttpScript& out) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  // Held for the whole request, so the helpers called from here must not lock mu_ again.
  std::lock_guard<std::mutex> g(mu_);
  // The entry carries the masked body and, in its last field, the raw one, so the former is the
  // one to print.
  ApiLogEntry entry{req.method, req.target, Masked(req.body), "none", req.body};
  // Who is asking, before anything changes.
  const Account* who = nullptr;
  std::string bearer;
  const std::string authz = req.Header("authorization");
  if (authz.rfind("Bearer ", 0) == 0) bearer = authz.substr(7);
  if (!bearer.empty()) {
    auto it = tokens_.find(bearer);
    if (it == tokens_.end() || !it->second.access) {
      entry.auth = "bad";
    } else if (!it->second.live) {
      entry.auth = "stale";
    } else {
      entry.auth = "ok";
      who = &accounts_[it->second.gamertag];
      // Counts uses per token while a limit is set. The use that reaches the limit still succeeds:
      // with 3, the third request is answered and the fourth finds the token stale.
      if (expire_after_ > 0 && ++it->second.uses >= expire_after_) it->second.live = false;
    }
  }
  // Logged before any reply is chosen, so faulted and refused requests count too.
  log_.push_back(entry);

  // Comes before the routes, so a faulted sign-in or refresh issues no token and ends none. A
  // count of 2 spoils the next two matching requests, after which normal answers return.
  auto fault = faults_.find(req.method + " " + path);
  if (fault != faults_.end() && fault->second.count > 0) {
    ApiFault& f = fault->second;
    --f.count;
    out.status = f.status;
    out.delay_ms = f.delay_ms;
    out.no_answer = f.no_answer;
    out.body = f.non_json     ? "<html>busy</html>"
               : f.error_json ? "{\"error\":\"fault_" + std::to_string(f.status) + "\"}"
                              : "";
    return true;
  }

  qnet::json::ParseResult body = qnet::json::Parse(req.body);
  const Value& in = body.value;
  if (req.method == "POST" && (path == "/v1/auth/login" || path == "/v1/auth/register")) {
    const std::string tag = in["gamertag"].AsString();
    auto it = accounts_.find(tag);
    if (path == "/v1/auth/register") {
      // The comma fills `out` and returns true in one statement; true means the request was
      // answered, even with an error.
      if (it != accounts_.end()) return out = Error(409, "taken"), true;
      // The right side is evaluated first, so size() does not count the new account: with two
      // accounts present the third gets 0x0009000000000003.
      accounts_[tag] = {tag, in["password"].AsString(), in["email"].AsString(),
                        0x0009000000000000ull + accounts_.size() + 1};
    } else if (it == accounts_.end() || it->second.password != in["password"].AsString()) {
      return out = Error(401, "bad_credentials"), true;
    }
    auto [a, r] = IssueLocked(tag);
    out = Json(200, "{\"access_token\":\"" + a + "\",\"refresh_token\":\"" + r + "\"}");
    return true;
  }
  if (req.method == "POST" && path == "/v1/auth/forgot") {
    auto it = accounts_.find(in["gamertag"].AsString());
    // An unknown gamertag still gets status 200, with an empty address.
    out = Json(200, "{\"sent_to\":\"" + (it == accounts_.end() ? "" : it->second.email) + "\"}");
    return true;
  }
  if (req.method == "POST" && path == "/v1/auth/refresh") {
    // Checked before the token is looked up, so a scripted reply leaves the pair alive for a later
    // real refresh.
    if (refresh_status_ != 0) return out = Json(refresh_status_, refresh_body_), true;
    auto it = tokens_.find(in["refresh_token"].AsString());
    // An access token is refused here just like an unknown or dead one.
    if (it == tokens_.end() || it->second.access || !it->second.live)
      return out = Error(401, "invalid_refresh"), true;
    const std::string tag = it->second.gamertag;
    // The old pair dies before the new one is issued, so a refresh token works once and sending it
    // again gives 401.
    KillPairLocked(it->first);
    auto [a, r] = IssueLocked(tag);
    out = Json(200, "{\"access_token\":\"" + a + "\",\"refresh_token\":\"" + r + "\"}");
    return true;
  }
  if (req.method == "POST" && path == "/v1/auth/logout") {
    if (!who) return out = Error(401, "unauthorized"), true;
    KillPairLocked(bearer);
    out = Json(200, "{}");
    return true;
  }
  if (path.rfind("/v1/", 0) != 0) return false;
  // The routes below need a live access token, and they rely on `who` being set.
  if (!who) return out = Error(401, "unauthorized"), true;
  // Scripted replies win over the built-in routes but come after the token check, so they still
  // need a valid sign-in.
  auto script = scripts_.find(req.method + " " + path);
  if (script != scripts_.end()) {
    out = Json(script->second.first, script->second.second);
    auto delay = script_delays_.find(req.method + " " + path);
    if (delay != script_delays_.end()) out.delay_ms = delay->second;
    return true;
  }
  // Tried in this order; the first helper to return true has the final word and the rest are not
  // called.
  if (RecordWrite(req, path, *who, out) || AnswerSocial(req, path, *who, out) ||
      AnswerReads(req, path, *who, out))
    return true;
  if (req.method == "GET" && path == "/v1/me" && !me_body_.empty()) {
    out = Json(200, me_body_);
    return true;
  }
  if (req.method == "GET" && path == "/v1/me") {
    Value me = Value::Object();
    me.Set("xuid", Value::String(Hex64(who->xuid)));
    me.Set("gamertag", Value::String(who->gamertag));
    me.Set("gamerscore", Value::Int(0));
    me.Set("email", Value::String(who->email));
    // Left out when unknown, rather than sent as an empty string.
    if (!who->country.empty()) me.Set("country", Value::String(who->country));
    me.Set("role", Value::String("player"));
    out = Json(200, me.Serialize());
    return true;
  }
  const std::string titles = "/v1/titles/", mine = "/v1/me/titles/";
  if (req.method == "GET" && path.rfind(titles, 0) == 0) {
    auto it = titles_.find(path.substr(titles.size()));
    out = it == titles_.end() ? Error(404, "not_found") : Json(200, it->second);
    return true;
  }
  if (req.method == "GET" && path.rfind(mine, 0) == 0) {
    std::string rest = path.substr(mine.size());
    // Keeps the part before the next slash: "ABCD/x" and "ABCD" both give "ABCD".
    const std::string title = rest.substr(0, rest.find('/'));
    auto it = unlocks_.find(title);
    // A body given to SetUnlocks replaces the list worked out for this account.
    out = Json(200, it == unlocks_.end() ? UnlockedBy(*who, title) : it->second);
    return true;
  }
  if (req.method == "GET" && path == "/v1/me/settings") {
    out = Json(200, settings_);
    return true;
  }
  // Other paths under /v1/ get an empty object with status 200, not a 404.
  out = Json(200, "{}");
  return true;
}
