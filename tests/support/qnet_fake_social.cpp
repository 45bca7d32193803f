// The model's social side, its record of offline writes and its gateway: friends, invitations,
// mutes, messages, profile and password changes answered from the account; every accepted
// write recorded before its answer leaves; the WebSocket that pushes scripted texts and logs
// what the client says.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "qnet/json.h"
#include "tests/support/qnet_fake_api.h"
#include "tests/support/qnet_fake_reply.h"

namespace {
using qnet::json::Value;
using qnet_fake::Error;
using qnet_fake::Hex64;
using qnet_fake::Json;

// Ids come as hex text or as a JSON number: the string "10" gives 16, the number 10 gives 10. Text
// without hex digits gives 0.
uint64_t HexOf(const Value& v) {
  if (v.kind == qnet::json::Kind::kString) return std::strtoull(v.text.c_str(), nullptr, 16);
  return uint64_t(v.AsInt(0));
}

// The segment after `prefix` up to the next "/" (all of the rest when `whole`).
bool After(const std::string& path, const std::string& prefix, std::string& seg,
           const std::string& suffix = "") {
  // rfind from position 0 tests only the start of the path.
  if (path.rfind(prefix, 0) != 0) return false;
  std::string rest = path.substr(prefix.size());
  if (!suffix.empty()) {
    // The rest must be longer than the suffix, so an empty segment never matches.
    if (rest.size() <= suffix.size() ||
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
    rest.resize(rest.size() - suffix.size());
  }
  // Just one segment is accepted: with the suffix "/stats", "/v1/me/titles/ab/stats" yields "ab",
  // while "ab/cd" in that place is refused. `seg` is written only on success, which callers rely
  // on to tell a path with an id from one without.
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  seg = rest;
  return true;
}

// Comma-separated list of the elements themselves, or of one member of each when `member` is
// given: [3,7] becomes "3,7". Strings go in without quotes.
std::string Joined(const Value& list, const char* member) {
  std::string out;
  for (const Value& e : list.items) {
    if (!out.empty()) out += ",";
    const Value& v = member ? e[member] : e;
    out += v.kind == qnet::json::Kind::kString ? v.text : std::to_string(v.AsInt(0));
  }
  return out;
}
}  // namespace

void FakeApi::AddToken(const std::string& gamertag, const std::string& access,
                       const std::string& refresh) {
  std::lock_guard<std::mutex> g(mu_);
  // Both tokens share one table and each entry names its partner. The first flag marks the access
  // token, the only kind Bearer accepts; the second says that it is still live.
  tokens_[access] = {gamertag, refresh, true, true, 0};
  tokens_[refresh] = {gamertag, access, false, true, 0};
}

void FakeApi::Script(const std::string& method, const std::string& path, int status,
                     const std::string& body) {
  // Keyed by method and path with a space between, such as "GET /v1/me". Status 0 removes the
  // entry.
  std::lock_guard<std::mutex> g(mu_);
  if (status == 0)
    scripts_.erase(method + " " + path);
  else
    scripts_[method + " " + path] = {status, body};
}

std::vector<ApiWrite> FakeApi::Writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

void FakeApi::SetWritesFile(const std::string& file) {
  std::lock_guard<std::mutex> g(mu_);
  writes_file_ = file;
}

void FakeApi::SetWriteDelay(int ms) {
  // Delays only the answer: RecordWrite has stored the write by then.
  std::lock_guard<std::mutex> g(mu_);
  write_delay_ms_ = ms;
}

void FakeApi::SetGatewayPushes(std::vector<std::string> texts) {
  // Sent to each client that connects from now on, right after its upgrade; open connections do
  // not get them.
  std::lock_guard<std::mutex> g(mu_);
  pushes_ = std::move(texts);
}

void FakeApi::GatewayPush(const std::string& text) {
  // The list only grows, and each gateway connection keeps its own position in it. A text pushed
  // while nobody is connected is not delivered to later clients.
  std::lock_guard<std::mutex> g(mu_);
  live_pushes_.push_back(text);
}

void FakeApi::GatewayDropNow() {
  // Each open connection compares this with the number it saw at its upgrade and ends when they
  // differ. A client that reconnects afterwards takes the new number and stays.
  std::lock_guard<std::mutex> g(mu_);
  ++drop_generation_;
}

void FakeApi::RefuseUpgrades(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_upgrades_ = on;
}

// Counts upgrades that passed both the token check and the refusal switch, not attempts.
int FakeApi::GatewayUpgrades() const {
  std::lock_guard<std::mutex> g(mu_);
  return upgrades_;
}

std::string FakeApi::GatewayTitle() const {
  std::lock_guard<std::mutex> g(mu_);
  return gateway_title_;
}

std::vector<std::string> FakeApi::GatewayTexts() const {
  std::lock_guard<std::mutex> g(mu_);
  return gateway_texts_;
}

// Uses the shared state without locking, so the caller must hold mu_. False means that the request
// is none of the recorded writes and `out` is untouched.
bool FakeApi::RecordWrite(const LoggedRequest& req, const std::string& path, const Account& who,
                          HttpScript& out) {
  const Value in = qnet::json::Parse(req.body).value;
  ApiWrite w;
  std::string title;
  if (req.method == "POST" && After(path, "/v1/me/titles/", title, "/achievements/unlock")) {
    w.kind = "unlock";
    w.ids = Joined(in["achievement_ids"], nullptr);
  } else if (req.method == "POST" && After(path, "/v1/me/titles/", title, "/stats")) {
    w.kind = "stats";
    w.ids = Joined(in["views"], "view_id");
    // The model's stats change together with the record, before the client hears of success.
    ApplyStatsWriteLocked(title, who.xuid, in);
  } else if (req.method == "PUT" && path == "/v1/me/settings") {
    w.kind = "setting";
    // Settings belong to no title, so a dash fills that field.
    title = "-";
    w.ids = Joined(in["settings"], "id");
  } else {
    return false;
  }
  // Numbered from 1 in the order of acceptance.
  w.id = writes_.size() + 1;
  w.title = title;
  w.xuid = Hex64(who.xuid);
  writes_.push_back(w);
  if (!writes_file_.empty()) {
    // Opened and closed for each write, so the line has reached the file before the answer is
    // sent.
    std::ofstream f(writes_file_, std::ios::app);
    f << w.Line() << "\n";
  }
  out = Json(200, "{}");
  // A client that gives up during this delay has still had its write recorded, so a retry shows up
  // as a second one.
  out.delay_ms = write_delay_ms_;
  return true;
}

// Derived from the recorded writes rather than kept separately. The set drops repeated unlocks and
// puts the ids in numeric order. The caller must hold mu_.
std::string FakeApi::UnlockedBy(const Account& who, const std::string& title) const {
  std::set<int64_t> ids;
  for (const ApiWrite& w : writes_) {
    if (w.kind != "unlock" || w.title != title || w.xuid != Hex64(who.xuid)) continue;
    // For "3,7" the first comma is at 1, giving 3; the next search finds none and takes the end,
    // 3, giving 7; then `at` is 4 and the loop stops.
    for (size_t at = 0; at <= w.ids.size();) {
      const size_t comma = std::min(w.ids.find(',', at), w.ids.size());
      ids.insert(std::strtoll(w.ids.substr(at, comma - at).c_str(), nullptr, 10));
      at = comma + 1;
    }
  }
  Value list = Value::Array();
  for (int64_t id : ids) {
    Value a = Value::Object();
    a.Set("id", Value::Int(id));
    a.Set("unlocked", Value::Bool(true));
    list.Push(std::move(a));
  }
  Value doc = Value::Object();
  doc.Set("achievements", std::move(list));
  return doc.Serialize();
}

// Tries the routes in turn; true means that `out` holds the answer, false that no route here
// matched. It reads and changes shared state without locking, so mu_ must be held by the caller.
bool FakeApi::AnswerSocial(const LoggedRequest& req, const std::string& path, const Account& who,
                           HttpScript& out) {
  const Value in = qnet::json::Parse(req.body).value;
  const std::string& m = req.method;
  std::string seg;
  if (m == "GET" && path == "/v1/me/friends")
    return out = Json(200, "{\"friends\":" + FriendListLocked(who.xuid) + "}"), true;
  if (m == "GET" && path == "/v1/me/invites") return out = Json(200, "{\"received\":[]}"), true;
  if (path == "/v1/me/mutes" || After(path, "/v1/me/mutes/", seg)) {
    // Creates an empty set at an account's first use, so a new account gets an empty list.
    std::set<uint64_t>& mine = mutes_[who.xuid];
    if (m == "POST") mine.insert(HexOf(in["xuid"]));
    // Removing a mute that is not there still answers 200, unlike the blocks below.
    if (m == "DELETE") mine.erase(std::strtoull(seg.c_str(), nullptr, 16));
    Value list = Value::Array();
    for (uint64_t x : mine) list.Push(Value::String(Hex64(x)));
    Value doc = Value::Object();
    doc.Set("muted", std::move(list));
    return out = Json(200, m == "GET" ? doc.Serialize() : "{}"), true;
  }
  if (path == "/v1/me/blocks" || After(path, "/v1/me/blocks/", seg)) {
    std::set<uint64_t>& mine = blocks_[who.xuid];
    if (m == "POST") {
      const uint64_t x = HexOf(in["xuid"]);
      // 0 is also what HexOf gives for unreadable text, so both are refused before anything is
      // stored.
      if (x == 0) return out = Error(400, "bad_xuid"), true;
      mine.insert(x);
    } else if (m == "DELETE") {
      // erase returns how many entries went, so a second removal of the same id gets 404.
      if (mine.erase(std::strtoull(seg.c_str(), nullptr, 16)) == 0)
        return out = Error(404, "not_blocked"), true;
    }
    Value list = Value::Array();
    for (uint64_t x : mine) list.Push(Value::String(Hex64(x)));
    Value doc = Value::Object();
    doc.Set("blocked", std::move(list));
    return out = Json(200, m == "GET" ? doc.Serialize() : "{}"), true;
  }
  if (m == "POST" && After(path, "/v1/me/invites/", seg, "/decline"))
    return out = Json(200, "{}"), true;
  if (m == "GET" && After(path, "/v1/me/titles/", seg, "/invite"))
    return out = Json(404, "{\"error\":\"no_invite\"}"), true;
  // Builds the invitation in the reply with the caller as its sender. Nothing is stored.
  auto invite = [&](const std::string& id, uint64_t to, uint64_t session) {
    Value v = Value::Object();
    v.Set("id", Value::String(id));
    v.Set("from_xuid", Value::String(Hex64(who.xuid)));
    v.Set("from_gamertag", Value::String(who.gamertag));
    v.Set("to_xuid", Value::String(Hex64(to)));
    v.Set("session_id", Value::String(Hex64(session)));
    return v.Serialize();
  };
  // The number comes from the counter that messages also use, so an invitation and a message never
  // share one.
  if (m == "POST" && After(path, "/v1/sessions/", seg, "/invites"))
    return out = Json(200, invite(std::to_string(++counter_), HexOf(in["xuid"]),
                                  std::strtoull(seg.c_str(), nullptr, 16))),
           true;
  if (m == "POST" && After(path, "/v1/me/invites/", seg, "/accept"))
    return out = Json(200, invite(seg, who.xuid, 0)), true;
  if (m == "GET" && After(path, "/v1/profiles/", seg, "/presence")) {
    // Online; a member of a session the service keeps is in that session, joinable.
    Value presence = Value::Object();
    presence.Set("state", Value::String("online"));
    const uint64_t xuid = std::strtoull(seg.c_str(), nullptr, 16);
    // Sessions are kept as JSON text and parsed for each question. The first one that lists the
    // player decides; a player in none is online without a session.
    for (const auto& [id, text] : sessions_) {
      qnet::json::ParseResult rec = qnet::json::Parse(text);
      if (!rec.ok) continue;
      bool member = false;
      for (const Value& one : rec.value["members"].items)
        member = member || std::strtoull(one["xuid"].AsString().c_str(), nullptr, 16) == xuid;
      if (!member) continue;
      presence.Set("session_id", Value::String(Hex64(id)));
      presence.Set("joinable", Value::Bool(true));
      break;
    }
    Value doc = Value::Object();
    doc.Set("presence", std::move(presence));
    return out = Json(200, doc.Serialize()), true;
  }
  if (m == "PATCH" && path == "/v1/me") {
    // A member that is sent replaces the value; null or "" clears it.
    Account& a = accounts_[who.gamertag];
    // Has separates a member that was not sent, which keeps the old value, from one sent empty.
    if (in.Has("country")) a.country = in["country"].AsString();
    if (in.Has("email")) a.email = in["email"].AsString();
    Value doc = Value::Object();
    doc.Set("country", Value::String(a.country));
    doc.Set("email", Value::String(a.email));
    return out = Json(200, doc.Serialize()), true;
  }
  if (m == "POST" && path == "/v1/me/password") {
    // `who` is read-only, so the account is looked up again for the change.
    Account& a = accounts_[who.gamertag];
    if (in["current_password"].AsString() != a.password)
      return out = Json(403, "{\"error\":\"wrong_password\"}"), true;
    a.password = in["new_password"].AsString();
    // Every other device's sign-in ends.
    for (auto& [text, t] : tokens_)
      if (t.gamertag == a.gamertag) t.live = false;
    // Must follow the loop above, which ends each of the account's tokens, the caller's included;
    // a pair issued earlier would be dead on arrival.
    auto [at, rt] = IssueLocked(a.gamertag);
    return out = Json(200, "{\"access_token\":\"" + at + "\",\"refresh_token\":\"" + rt + "\"}"),
           true;
  }
  auto message = [&](const StoredMessage& s) {
    Value v = Value::Object();
    v.Set("id", Value::String(std::to_string(s.id)));
    v.Set("from_xuid", Value::String(Hex64(s.from)));
    v.Set("from_gamertag", Value::String(s.from_tag));
    v.Set("to_xuid", Value::String(Hex64(s.to)));
    v.Set("body", Value::String(s.body));
    // A fixed time, so replies do not vary with the clock.
    v.Set("sent_at", Value::String("2026-01-01T00:00:00Z"));
    return v;
  };
  if (m == "POST" && path == "/v1/me/messages") {
    messages_.push_back(
        {++counter_, who.xuid, HexOf(in["xuid"]), who.gamertag, in["body"].AsString()});
    return out = Json(200, message(messages_.back()).Serialize()), true;
  }
  if (m == "GET" && (path == "/v1/me/messages" || After(path, "/v1/me/messages/", seg))) {
    // `seg` is still empty for the bare path, which asks for the list of conversations; with an id
    // it asks for the messages exchanged with that player.
    const bool one = !seg.empty();
    const uint64_t peer = one ? std::strtoull(seg.c_str(), nullptr, 16) : 0;
    std::map<uint64_t, const StoredMessage*> last;
    Value list = Value::Array();
    for (const StoredMessage& s : messages_) {
      if (s.from != who.xuid && s.to != who.xuid) continue;
      const uint64_t other = s.from == who.xuid ? s.to : s.from;
      if (one && other == peer) list.Push(message(s));
      // Messages are stored in sending order, so a later one replaces an earlier one. After one to
      // A, one from B and another to A, the list holds A with the third message and B with the
      // second. The pointers hold because nothing is added during the loop.
      last[other] = &s;
    }
    if (!one)
      for (const auto& [other, s] : last) list.Push(message(*s));
    Value doc = Value::Object();
    doc.Set(one ? "messages" : "conversations", std::move(list));
    return out = Json(200, doc.Serialize()), true;
  }
  return false;
}

// `auth` receives the verdict for the log: none, bad, stale or ok. The result points into the
// accounts, so mu_ must be held for the call and for as long as it is used.
const FakeApi::Account* FakeApi::Bearer(const LoggedRequest& req, std::string& auth) {
  auth = "none";
  const std::string authz = req.Header("authorization");
  if (authz.rfind("Bearer ", 0) != 0) return nullptr;
  // 7 is the length of "Bearer ".
  auto it = tokens_.find(authz.substr(7));
  // A refresh token sent in place of an access token counts as bad, just like an unknown one.
  if (it == tokens_.end() || !it->second.access) {
    auth = "bad";
    return nullptr;
  }
  if (!it->second.live) {
    auth = "stale";
    return nullptr;
  }
  auth = "ok";
  return &accounts_[it->second.gamertag];
}

bool FakeApi::ServeGateway(const LoggedRequest& req, WsPeer& peer) {
  // Nothing has been written yet, so false lets the service fall back to its WebSocket routes.
  if (req.target.substr(0, req.target.find('?')) != "/v1/gateway") return false;
  std::vector<std::string> first;
  size_t cursor;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::string auth;
    const Account* who = Bearer(req, auth);
    // Logged before the verdict is acted on, so refused attempts appear too.
    log_.push_back({req.method, req.target, "", auth});
    if (!who) return peer.Refuse(401, "{\"error\":\"unauthorized\"}"), true;
    if (refuse_upgrades_) return peer.Refuse(503, "{\"error\":\"busy\"}"), true;
    const size_t q = req.target.find("title_id=");
    // Skips the nine characters of "title_id=" and takes the next eight.
    gateway_title_ = q == std::string::npos ? "" : req.target.substr(q + 9, 8);
    ++upgrades_;
    first = pushes_;
    if (friendships_.count(who->xuid) != 0)
      first.insert(first.begin(),
                   "{\"type\":\"friends\",\"friends\":" + FriendListLocked(who->xuid) + "}");
    // Position and drop number are taken under the same lock as the first texts, so a push or drop
    // that comes during the handshake is seen by the loop below.
    cursor = live_pushes_.size();
    generation = drop_generation_;
  }
  if (!peer.Accept()) return true;
  for (const std::string& t : first)
    if (!peer.SendText(t)) return true;
  for (;;) {
    std::vector<ClientFrame> frames;
    // This 20 ms read also sets the pace: new pushes and a drop are noticed between two reads.
    const bool open = peer.Read(20, frames);
    std::vector<std::string> now;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const ClientFrame& f : frames) {
        if (f.opcode != 1) continue;
        gateway_texts_.push_back(f.payload);
        log_.push_back({"WS", f.payload, "", ""});
      }
      // Checked after the client's texts are logged but before pushes are collected, so a drop
      // loses no received text and sends nothing more.
      if (generation != drop_generation_) return true;
      for (; cursor < live_pushes_.size(); ++cursor) now.push_back(live_pushes_[cursor]);
    }
    // Leaves only now, so texts that arrived along with the close are in the log.
    if (!open) return true;
    // Sent outside the lock, so a slow client does not block the rest of the model.
    for (const std::string& t : now)
      if (!peer.SendText(t)) return true;
  }
}
