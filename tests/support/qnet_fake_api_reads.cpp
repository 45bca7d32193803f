// The REST model's sessions, leaderboards, pictures, profiles and issue tracker. Every
// answer is built under the model's lock from its small tables.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "qnet/json.h"
#include "tests/support/qnet_fake_api.h"
#include "tests/support/qnet_fake_images.h"
#include "tests/support/qnet_fake_reply.h"

namespace {
using qnet::json::Kind;
using qnet::json::Value;
using qnet_fake::Error;
using qnet_fake::Hex64;
using qnet_fake::Json;

// Turns each "%XY" into one byte and copies everything else through, so a "%" too close to the end
// stays as text and "+" stays "+". For "a%2Fb" the escape at index 1 becomes "/", i moves on by 2
// and the loop's own step lands on "b".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex = text.substr(i + 1, 2);
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (hex.size() == 2 && end == hex.c_str() + 2) {
        out += char(v);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits the query at "&" and "=" first and decodes afterwards, so an encoded "&" or "=" stays
// inside its name or value. A name without "=" maps to "", a repeated name keeps its last value,
// and a target without "?" gives an empty map.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  std::map<std::string, std::string> q;
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return q;
  std::string rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string part = rest.substr(0, amp);
    const size_t eq = part.find('=');
    q[PercentDecode(part.substr(0, eq))] =
        eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

// The path's segments after `prefix`, split at "/" (still encoded).
std::vector<std::string> Segments(const std::string& path, const std::string& prefix) {
  // An empty result means the prefix did not match; a path equal to the prefix gives one empty
  // segment instead. Callers rely on the difference. "/v1/titles/4d5307a2/images/00000003" after
  // "/v1/titles/" gives {"4d5307a2", "images", "00000003"}.
  std::vector<std::string> out;
  if (path.rfind(prefix, 0) != 0) return out;
  std::string rest = path.substr(prefix.size());
  size_t pos = 0;
  // The bound includes rest.size() so that a trailing "/" still yields a last, empty segment.
  while (pos <= rest.size()) {
    const size_t slash = rest.find('/', pos);
    out.push_back(rest.substr(pos, slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Text that does not parse becomes an empty object, so the routes carry on without a separate
// error path for a bad or absent body.
Value Parsed(const std::string& text) {
  qnet::json::ParseResult p = qnet::json::Parse(text);
  return p.ok ? std::move(p.value) : Value::Object();
}

// Everything in a generated row follows from its rank, so no table is stored. Rank 7 has xuid
// 0x0009000000100007, rating 99993, column 1 = 70 and column 2 = 1.75. The xuid lookup in
// AnswerReads subtracts the same base to get the rank back, so the two constants must change
// together.
Value BoardRow(int rank) {
  Value row = Value::Object();
  row.Set("xuid", Value::String(Hex64(0x0009000000100000ull + uint64_t(rank))));
  row.Set("gamertag", Value::String("Player" + std::to_string(rank)));
  row.Set("rank", Value::Int(rank));
  row.Set("rating", Value::Int(100000 - rank));
  Value cols = Value::Array();
  Value c1 = Value::Object();
  c1.Set("id", Value::Int(1));
  c1.Set("value", Value::Int(int64_t(rank) * 10));
  cols.Push(std::move(c1));
  Value c2 = Value::Object();
  c2.Set("id", Value::Int(2));
  c2.Set("value", Value::Number(rank / 4.0));
  cols.Push(std::move(c2));
  row.Set("columns", std::move(cols));
  return row;
}
}  // namespace

// Replaces whatever the view answered before; the empty body is what selects generated rows.
// Ratings already earned in the view live in board_ratings_ and are not reset here.
void FakeApi::SeedLeaderboard(const std::string& title_hex, const std::string& view_hex, int rows) {
  std::lock_guard<std::mutex> g(mu_);
  boards_[title_hex + "/" + view_hex] = {rows, ""};
}

// The body wins only while it is not empty: setting "" leaves a view with no generated rows.
void FakeApi::SetLeaderboardBody(const std::string& title_hex, const std::string& view_hex,
                                 const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  boards_[title_hex + "/" + view_hex] = {0, body};
}

std::vector<std::string> FakeApi::LeaderboardQueries() const {
  std::lock_guard<std::mutex> g(mu_);
  return board_queries_;
}

void FakeApi::SetImage(const std::string& title_hex, const std::string& image_hex,
                       const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  images_[title_hex + "/" + image_hex] = bytes;
}

void FakeApi::SetProfile(const std::string& xuid_hex, const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  profiles_[xuid_hex] = body;
}

void FakeApi::SetPlayerUnlocks(const std::string& xuid_hex, const std::string& title_hex,
                               const std::string& body) {
  std::lock_guard<std::mutex> g(mu_);
  player_unlocks_[xuid_hex + "/" + title_hex] = body;
}

std::map<std::string, std::string> FakeApi::IssueFiles(int64_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, std::string> out;
  auto it = issues_.find(id);
  if (it == issues_.end()) return out;
  // Only the bytes are copied out; the stored content type (file.first) is dropped.
  for (const auto& [name, file] : it->second.files) out[name] = file.second;
  return out;
}

bool FakeApi::HasIssue(int64_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  return issues_.count(id) != 0;
}

std::string FakeApi::LastReport() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_report_;
}

// Takes no lock itself because SetImage locks mu_, which is not recursive; calling this or
// SeedDemo with mu_ held would deadlock.
void FakeApi::SeedPictures() {
  SetImage("4d5307a2", "00000003", MakeTestPng(24, 16));
  SetImage("4d5307a2", "00000004", MakeTestJpeg(32, 16));
}

std::string FakeApi::ImageBytes(const std::string& title_hex, const std::string& image_hex) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(title_hex + "/" + image_hex);
  return it == images_.end() ? "" : it->second;
}

void FakeApi::SeedDemo() {
  SeedPictures();
  SeedLeaderboard("4d5307a2", "00000001", 150);
  // The smallest JPEG shape: start of image, an application marker, end of image.
  static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',
                                        'I',  'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
                                        0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9};
  // The length is passed explicitly because the array holds zero bytes; read as a C string it
  // would end after the first four.
  SetImage("4d5307a2", "00000002",
           std::string(reinterpret_cast<const char*>(kJpeg), sizeof(kJpeg)));
  // The numbers agree with each other: the scores 10 and 40 add up to max_gamerscore 50, and the
  // listed image is the one stored just above.
  SetTitle("4d5307a2",
           "{\"name\":\"Stand-in\",\"max_gamerscore\":50,\"images\":[\"00000002\"],"
           "\"achievements\":[{\"id\":1,\"name\":\"First Light\",\"score\":10},"
           "{\"id\":2,\"name\":\"Second\",\"score\":40}]}");
}

// Needs mu_ held and an id that is in issues_, since the iterator is used without a check. "mine"
// and the file list are worked out on each call, so the stored text never has to be updated when a
// file is added. Files appear by name, type and size, without their bytes.
std::string FakeApi::IssueJsonLocked(int64_t id, const std::string& viewer) const {
  auto it = issues_.find(id);
  Value doc = Parsed(it->second.doc);
  doc.Set("mine", Value::Bool(it->second.owner == viewer));
  Value files = Value::Array();
  for (const auto& [name, file] : it->second.files) {
    Value f = Value::Object();
    f.Set("name", Value::String(name));
    f.Set("content_type", Value::String(file.first));
    f.Set("size", Value::Int(int64_t(file.second.size())));
    files.Push(std::move(f));
  }
  doc.Set("files", std::move(files));
  return doc.Serialize();
}

// Tries the routes in order under the caller's lock on mu_. True means `out` holds the answer,
// which may be a 404 or 405; false leaves the path to the caller. The returns of the form `out =
// X, true` assign first and then yield true through the comma operator.
bool FakeApi::AnswerReads(const LoggedRequest& req, const std::string& path, const Account& who,
                          HttpScript& out) {
  const std::string& m = req.method;
  // Parsed once for all routes. An uploaded file is usually not JSON and gives an empty object
  // here, which is why the file route reads req.body instead.
  const Value in = Parsed(req.body);

  // Sessions of a title: create and search.
  std::vector<std::string> t = Segments(path, "/v1/titles/");
  if (t.size() >= 2 && t[1] == "sessions") {
    if (m == "POST" && t.size() == 2) {
      // The counter starts at 0x1000 and is raised first, so the first created session is 0x1001.
      const uint64_t id = ++next_session_;
      // The client's own fields are kept as the base, and the model's fields are set afterwards so
      // that id, title, host and members come from the request's path and account.
      Value s = in.kind == Kind::kObject ? in : Value::Object();
      s.Set("session_id", Value::String(Hex64(id)));
      s.Set("title_id", Value::String(t[0]));
      s.Set("host_xuid", Value::String(Hex64(who.xuid)));
      s.Set("host_gamertag", Value::String(who.gamertag));
      // Key and nonce are computed from the id alone, so a test can predict them; the
      // multiplication wraps at 64 bits. For id 0x1001 the second half of the key is
      // ffffffffffffeffe and the nonce 5a5a5a5a5a5a4a5b, as numbers in hex.
      s.Set("key_exchange", Value::String(Hex64(id * 0x9e3779b97f4a7c15ull) + Hex64(~id)));
      s.Set("nonce", Value::String(Hex64(id ^ 0x5a5a5a5a5a5a5a5aull)));
      s.Set("state", Value::String("registration"));
      Value members = Value::Array();
      Value host = Value::Object();
      host.Set("xuid", Value::String(Hex64(who.xuid)));
      host.Set("gamertag", Value::String(who.gamertag));
      host.Set("is_host", Value::Bool(true));
      members.Push(std::move(host));
      s.Set("members", std::move(members));
      sessions_[id] = s.Serialize();
      return out = Json(201, sessions_[id]), true;
    }
    if (m == "POST" && t.size() == 3 && t[2] == "search") {
      Value results = Value::Array();
      // The title is the only filter; search criteria in the request body are not applied. Results
      // come in ascending id order, the order of the map.
      for (const auto& [id, text] : sessions_) {
        Value s = Parsed(text);
        if (s["title_id"].AsString() == t[0]) results.Push(std::move(s));
      }
      Value doc = Value::Object();
      doc.Set("results", std::move(results));
      return out = Json(200, doc.Serialize()), true;
    }
    return out = Error(405, "method_not_allowed"), true;
  }

  // Leaderboards, from a table of rows or a scripted body.
  if (t.size() == 3 && t[1] == "leaderboards" && m == "GET") {
    std::map<std::string, std::string> q = QueryOf(req.target);
    // Logged before the board is looked up, so a query that ends in 404 is recorded too. A
    // parameter that was not sent shows as empty.
    board_queries_.push_back(t[2] + " pivot=" + q["pivot"] + " offset=" + q["offset"] +
                             " count=" + q["count"] + " xuids=" + q["xuids"]);
    auto it = boards_.find(t[0] + "/" + t[2]);
    if (it == boards_.end()) return out = Error(404, "not_found"), true;
    if (!it->second.body.empty()) return out = Json(200, it->second.body), true;
    const int n = it->second.rows;
    const std::vector<OwnRow> own = OwnRowsLocked(it->first);
    Value rows = Value::Array();
    // A missing count reads as 0 and therefore gives no rows for the "top" and "me" pivots.
    const int count = std::atoi(q["count"].c_str());
    if (q["pivot"] == "top") {
      const int offset = std::atoi(q["offset"].c_str());
      // The offset counts from 0 and ranks from 1: offset 20 with count 10 gives ranks 21 to 30.
      // The check against n shortens the last page, so offset 145 of 150 rows gives 146 to 150.
      for (int r = offset + 1; r <= n && r <= offset + count; ++r) rows.Push(BoardRow(r));
    } else if (q["pivot"] == "me") {
      for (int r = 1; r <= n && r <= count; ++r) rows.Push(BoardRow(r));
    } else if (q.count("xuids")) {
      std::string list = q["xuids"];
      while (!list.empty()) {
        const size_t comma = list.find(',');
        const uint64_t x = std::strtoull(list.substr(0, comma).c_str(), nullptr, 16);
        // Undoes BoardRow's xuid. The subtraction is unsigned, so an xuid below the base wraps to
        // a huge value and fails the upper bound, while the base itself gives 0 and fails the
        // lower one.
        const uint64_t r = x - 0x0009000000100000ull;
        if (r >= 1 && r <= uint64_t(n)) rows.Push(BoardRow(int(r)));
        for (const OwnRow& o : own) {
          if (o.xuid != x) continue;
          // An account's own row borrows the generated columns of its rank, then has identity and
          // rating replaced with the account's. Such rows appear only in this lookup by xuid, not
          // under "top" or "me".
          Value row = BoardRow(o.rank);
          row.Set("xuid", Value::String(Hex64(o.xuid)));
          row.Set("gamertag", Value::String(o.gamertag));
          row.Set("rating", Value::Int(o.rating));
          rows.Push(std::move(row));
        }
        if (comma == std::string::npos) break;
        list = list.substr(comma + 1);
      }
    }
    Value doc = Value::Object();
    // Counts generated and earned rows together, so it can exceed the number of rows that paging
    // through "top" returns.
    doc.Set("total", Value::Int(n + int64_t(own.size())));
    Value cols = Value::Array();
    // The ids must match those BoardRow puts in each row's columns, as they tie a value to its
    // property.
    for (const auto& [id, prop] : {std::pair<int, const char*>{1, "20000001"}, {2, "30000002"}}) {
      Value c = Value::Object();
      c.Set("id", Value::Int(id));
      c.Set("property_id", Value::String(prop));
      cols.Push(std::move(c));
    }
    doc.Set("columns", std::move(cols));
    doc.Set("rows", std::move(rows));
    return out = Json(200, doc.Serialize()), true;
  }

  // Pictures: their stored bytes.
  if (t.size() == 3 && t[1] == "images" && m == "GET") {
    auto it = images_.find(t[0] + "/" + t[2]);
    if (it == images_.end()) return out = Error(404, "not_found"), true;
    out.status = 200;
    // images_ keeps no type, so PNG and JPEG bytes go out under the same generic one.
    out.headers = {{"Content-Type", "application/octet-stream"}};
    out.body = it->second;
    return true;
  }

  if (m == "GET" && path == "/v1/health") {
    Value doc = Value::Object();
    doc.Set("status", Value::String("ok"));
    // Without a reflector the field is left out altogether, not sent as "".
    if (!punch_addr_.empty()) doc.Set("punch", Value::String(punch_addr_));
    return out = Json(200, doc.Serialize()), true;
  }

  // One session by id.
  std::vector<std::string> s = Segments(path, "/v1/sessions/");
  if (!s.empty()) {
    // Text that is not hex reads as 0. No session gets that id, because created ones start at
    // 0x1001 and the join below refuses 0, so it ends in 404.
    const uint64_t id = std::strtoull(s[0].c_str(), nullptr, 16);
    auto it = sessions_.find(id);
    // The first join of an unknown id makes the session, so two peers can meet by id.
    if (it == sessions_.end() && s.size() == 2 && m == "POST" && s[1] == "join" && id != 0) {
      // Only the record is made here, with the joiner as host and no members. Control then runs on
      // to the join branch further down, which adds the joiner as it would for an existing
      // session.
      Value rec = Value::Object();
      rec.Set("session_id", Value::String(Hex64(id)));
      rec.Set("host_xuid", Value::String(Hex64(who.xuid)));
      rec.Set("state", Value::String("lobby"));
      rec.Set("members", Value::Array());
      it = sessions_.emplace(id, rec.Serialize()).first;
    }
    if (it == sessions_.end()) return out = Error(404, "no_session"), true;
    if (s.size() == 2 && m == "PUT" && s[1] == "candidates") {
      Value rec = Parsed(it->second);
      auto& known = candidates_[id];
      // Replaces what this member published before. The key is the xuid in the same Hex64 form as
      // in the member list, which the lookup below depends on.
      known[Hex64(who.xuid)] = {in["candidates"].Serialize(), in["nat_type"].AsString()};
      Value peers = Value::Array();
      const std::string host = rec["host_xuid"].AsString();
      for (const Value& one : rec["members"].items) {
        const std::string x = one["xuid"].AsString();
        Value peer = Value::Object();
        peer.Set("xuid", Value::String(x));
        peer.Set("gamertag", one["gamertag"]);
        peer.Set("is_host", Value::Bool(x == host));
        auto c = known.find(x);
        // A member who has not published yet is still listed, with no candidates, so a caller can
        // see who is missing. The caller's own entry is in the list as well.
        Value cands = c == known.end() ? Value::Array() : Parsed(c->second.first);
        Value listed = Value::Array();
        if (cands.kind == Kind::kArray)
          for (const Value& one_cand : cands.items)
            if (listed_kind_.empty() || one_cand["kind"].AsString() == listed_kind_)
              listed.Push(one_cand);
        peer.Set("candidates", std::move(listed));
        peers.Push(std::move(peer));
      }
      Value doc = Value::Object();
      // A key per session, the same for every member.
      doc.Set("key", Value::String(Hex64(id * 0x9e3779b97f4a7c15ull) + Hex64(id ^ ~0ull)));
      doc.Set("peers", std::move(peers));
      return out = Json(200, doc.Serialize()), true;
    }
    Value rec = Parsed(it->second);
    if (s.size() == 1 && m == "GET") return out = Json(200, it->second), true;
    if (s.size() == 1 && m == "DELETE") {
      // Only the record goes; candidates_ is untouched, so NatOf still answers for the session
      // afterwards.
      sessions_.erase(it);
      return out = Json(200, "{}"), true;
    }
    if (s.size() == 1 && m == "PATCH") {
      // Top-level fields are replaced whole, so a patch with "members" swaps the entire list.
      // session_id is skipped because it must keep matching the key in sessions_. A body that is
      // not an object changes nothing.
      if (in.kind == Kind::kObject)
        for (const auto& [k, v] : in.members)
          if (k != "session_id") rec.Set(k, v);
    } else if (s.size() == 2 && m == "POST" && (s[1] == "join" || s[1] == "leave")) {
      // Both actions first drop the caller's entry, so joining twice leaves one entry, now last in
      // the list. Leaving does not touch host_xuid, even when the host leaves; a migrate or a
      // patch has to change it.
      Value members = Value::Array();
      for (const Value& one : rec["members"].items)
        if (one["xuid"].AsString() != Hex64(who.xuid)) members.Push(one);
      if (s[1] == "join") {
        Value me = Value::Object();
        me.Set("xuid", Value::String(Hex64(who.xuid)));
        me.Set("gamertag", Value::String(who.gamertag));
        me.Set("private", Value::Bool(in["private"].AsBool(false)));
        members.Push(std::move(me));
      }
      rec.Set("members", std::move(members));
    } else if (s.size() == 2 && m == "POST" && s[1] == "migrate") {
      // Without a host_xuid in the body the caller becomes host.
      const std::string host = in["host_xuid"].AsString(Hex64(who.xuid));
      rec.Set("host_xuid", Value::String(host));
      Value members = Value::Array();
      // Copies each member because its flag is rewritten. Recomputing is_host for everyone clears
      // the old host's flag in the same pass.
      for (Value one : rec["members"].items) {
        one.Set("is_host", Value::Bool(one["xuid"].AsString() == host));
        members.Push(std::move(one));
      }
      rec.Set("members", std::move(members));
    } else {
      return out = Error(405, "method_not_allowed"), true;
    }
    // PATCH, join, leave and migrate all meet here; until this line their changes exist only in
    // the parsed copy.
    it->second = rec.Serialize();
    return out = Json(200, s.size() == 2 && s[1] == "leave" ? "{}" : it->second), true;
  }

  // Profiles and another player's progress.
  std::vector<std::string> p = Segments(path, "/v1/profiles/");
  if (!p.empty() && m == "GET") {
    if (p.size() == 1) {
      auto it = profiles_.find(p[0]);
      // An unknown profile is a 404, whereas unlocks that were never set answer 200 with an empty
      // list.
      return out = it == profiles_.end() ? Error(404, "not_found") : Json(200, it->second), true;
    }
    if (p.size() == 4 && p[1] == "titles" && p[3] == "achievements") {
      auto it = player_unlocks_.find(p[0] + "/" + p[2]);
      return out = Json(200, it == player_unlocks_.end() ? "{\"achievements\":[]}" : it->second),
             true;
    }
  }

  // The tracker, for players (/v1/issues) and developers (/v1/dev/issues).
  const bool dev = path.rfind("/v1/dev/issues", 0) == 0;
  if (!dev && path.rfind("/v1/issues", 0) != 0) return false;
  // The prefix has no trailing "/", so the list route and the item routes share one split. A path
  // such as "/v1/issues7" gives {"7"}, and its non-empty first segment marks it as a different
  // route.
  std::vector<std::string> i = Segments(path, dev ? "/v1/dev/issues" : "/v1/issues");
  // Segments of "/v1/issues" alone is {""}; of "/v1/issues/7" it is {"", "7"}.
  if (i.empty() || !i[0].empty()) return false;
  i.erase(i.begin());
  if (i.empty()) {
    if (m == "POST" && !dev) {
      // Taken before the model adds its fields, so a test sees just what the client sent.
      last_report_ = in.Serialize();
      const int64_t id = next_issue_++;
      Value doc = in.kind == Kind::kObject ? in : Value::Object();
      doc.Set("id", Value::Int(id));
      doc.Set("state", Value::String("open"));
      doc.Set("gamertag", Value::String(who.gamertag));
      // A constant time keeps answers the same from run to run.
      doc.Set("created_at", Value::String("2026-01-01T00:00:00Z"));
      issues_[id] = {doc.Serialize(), who.gamertag, {}};
      return out = Json(201, IssueJsonLocked(id, who.gamertag)), true;
    }
    if (m == "GET") {
      std::string list = "{\"issues\":[";
      bool first = true;
      for (const auto& [id, rec] : issues_) {
        // Players list only their own issues; the developer route lists all, with "mine" still
        // judged for the asking account.
        if (!dev && rec.owner != who.gamertag) continue;
        if (!first) list += ",";
        first = false;
        list += IssueJsonLocked(id, who.gamertag);
      }
      return out = Json(200, list + "]}"), true;
    }
    return out = Error(405, "method_not_allowed"), true;
  }
  const int64_t id = std::strtoll(i[0].c_str(), nullptr, 10);
  auto it = issues_.find(id);
  // Another player's issue gets the same answer as one that does not exist.
  if (it == issues_.end() || (!dev && it->second.owner != who.gamertag))
    return out = Error(404, "no_issue"), true;
  if (i.size() == 1) {
    if (m == "GET") return out = Json(200, IssueJsonLocked(id, who.gamertag)), true;
    if (m == "DELETE") {
      // The files are part of the record and go with it.
      issues_.erase(it);
      return out = Json(200, "{}"), true;
    }
    if (m == "PATCH" && dev) {
      Value doc = Parsed(it->second.doc);
      // The state is the only field a developer's patch changes; the rest of the body is ignored.
      doc.Set("state", Value::String(in["state"].AsString()));
      it->second.doc = doc.Serialize();
      return out = Json(200, IssueJsonLocked(id, who.gamertag)), true;
    }
    return out = Error(405, "method_not_allowed"), true;
  }
  if (i.size() == 3 && i[1] == "files") {
    // Decoded after the split at "/", so a name may itself contain an encoded slash. "a%20b.txt"
    // is stored and looked up as "a b.txt".
    const std::string name = PercentDecode(i[2]);
    if (m == "PUT" && !dev) {
      // A second upload under the same name replaces the first. The type is stored as sent and
      // given back on download.
      it->second.files[name] = {req.Header("content-type"), req.body};
      return out = Json(200, "{\"name\":" + qnet::json::Quote(name) + "}"), true;
    }
    if (m == "GET") {
      auto f = it->second.files.find(name);
      if (f == it->second.files.end()) return out = Error(404, "no_file"), true;
      out.status = 200;
      out.headers = {{"Content-Type", f->second.first}};
      out.body = f->second.second;
      return true;
    }
  }
  // Also reached by an unsupported method on a file, which therefore gets 404 and not 405.
  return out = Error(404, "not_found"), true;
}

void FakeApi::SetPunchAddr(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  punch_addr_ = addr;
}

// The filter applies when peers are listed, not when candidates are stored, so a change shows in
// the next candidates answer without anyone publishing again.
void FakeApi::SetListedKind(const std::string& kind) {
  std::lock_guard<std::mutex> g(mu_);
  listed_kind_ = kind;
}

std::string FakeApi::NatOf(uint64_t session, uint64_t xuid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto s = candidates_.find(session);
  if (s == candidates_.end()) return "";
  // Members are keyed by the Hex64 text of the xuid, as the candidates route stores them; an
  // unknown session or member gives "".
  auto m = s->second.find(Hex64(xuid));
  return m == s->second.end() ? "" : m->second.second;
}
