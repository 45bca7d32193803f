// The reading rules and the social record readers, shared by every request family.
#include "qnet/social_records.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "qnet/client_impl.h"
#include "qnet/json.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

// Readers loop over the result without checking the kind first. The static empty vector keeps the
// reference valid when `v` is no array.
const std::vector<Value>& Elements(const Value& v) {
  static const std::vector<Value> kNone;
  return v.kind == Kind::kArray ? v.items : kNone;
}
}  // namespace

// Sixteen digits of four bits fill the 64 bits exactly, so the length check also rules out
// overflow.
bool ParseHexId(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    v = v << 4 | uint64_t(d);
  }
  // Written only once the whole text has passed, so a rejected id leaves the caller's value alone.
  out = v;
  return true;
}

bool HexMember(const Value& v, uint64_t& out) {
  return v.kind == Kind::kString && ParseHexId(v.text, out);
}

bool HexMember32(const Value& v, uint32_t& out) {
  uint64_t x = 0;
  // The value is tested, not the length: "00000000ffffffff" passes, while "100000000" is one too
  // large and fails.
  if (!HexMember(v, x) || x > 0xFFFFFFFFull) return false;
  out = uint32_t(x);
  return true;
}

// Rejected text and a real zero look the same here. Where the difference matters, use HexMember.
uint64_t HexField(const Value& v) {
  uint64_t x = 0;
  return HexMember(v, x) ? x : 0;
}

uint32_t HexField32(const Value& v) {
  uint32_t x = 0;
  return HexMember32(v, x) ? x : 0;
}

uint64_t DecimalField(const Value& v) {
  if (v.kind != Kind::kString) return 0;
  // The text may hold a NUL byte; strtoull reads up to it, as it would from the C string.
  return std::strtoull(v.text.c_str(), nullptr, 10);
}

std::string TextOf(const Value& v) { return v.kind == Kind::kString ? v.text : std::string(); }

int32_t RelationFromName(std::string_view name) {
  if (name == "friend") return kRelationFriend;
  if (name == "request_sent") return kRelationRequestSent;
  if (name == "request_received") return kRelationRequestReceived;
  if (name == "blocked") return kRelationBlocked;
  return kRelationNone;
}

int32_t PresenceStateFromName(std::string_view name) {
  if (name == "playing") return 2;
  if (name == "online") return 1;
  return 0;
}

// The reset means a member missing from the answer goes back to its default instead of keeping the
// player's earlier state.
void ParsePresence(const Value& v, Presence& p) {
  p = Presence();
  p.state = PresenceStateFromName(TextOf(v["state"]));
  p.title_id = HexField32(v["title_id"]);
  p.title_name = TextOf(v["title_name"]);
  p.rich_text = TextOf(v["rich_text"]);
  p.presence_value = HexField32(v["presence_value"]);
  p.session_id = HexField(v["session_id"]);
  p.joinable = v["joinable"].AsBool(false);
}

// The record is reset even when false is returned, so old contents are lost either way.
bool ParseFriend(const Value& v, Friend& f) {
  f = Friend();
  const uint64_t xuid = HexField(v["xuid"]);
  if (xuid == 0) return false;
  f.xuid = xuid;
  f.gamertag = TextOf(v["gamertag"]);
  f.gamerscore = int32_t(v["gamerscore"].AsInt(0));
  f.relation = RelationFromName(TextOf(v["relation"]));
  // Without a presence object the friend keeps the default one, which is offline.
  if (v["presence"].kind == Kind::kObject) ParsePresence(v["presence"], f.presence);
  return true;
}

bool ParseInvite(const Value& v, Invite& inv) {
  inv = Invite();
  // An id given as a JSON number reads as 0 here and the invitation is refused; the service's ids
  // must be strings.
  const uint64_t id = DecimalField(v["id"]);
  if (id == 0) return false;
  inv.id = id;
  inv.from_xuid = HexField(v["from_xuid"]);
  inv.from_gamertag = TextOf(v["from_gamertag"]);
  inv.to_xuid = HexField(v["to_xuid"]);
  inv.to_gamertag = TextOf(v["to_gamertag"]);
  inv.title_id = HexField32(v["title_id"]);
  inv.session_id = HexField(v["session_id"]);
  return true;
}

// Only the id decides whether the message is usable; an empty body or sender is accepted.
bool ParseMessage(const Value& v, Message& m) {
  m = Message();
  const uint64_t id = DecimalField(v["id"]);
  if (id == 0) return false;
  m.id = id;
  m.from_xuid = HexField(v["from_xuid"]);
  m.from_gamertag = TextOf(v["from_gamertag"]);
  m.to_xuid = HexField(v["to_xuid"]);
  m.to_gamertag = TextOf(v["to_gamertag"]);
  m.body = TextOf(v["body"]);
  m.sent_at = TextOf(v["sent_at"]);
  return true;
}

// An unreadable entry is left out and the others keep their order. Entries with the same xuid are
// all kept.
std::vector<Friend> ReadFriendList(const Value& list) {
  std::vector<Friend> out;
  for (const Value& e : Elements(list)) {
    Friend f;
    if (ParseFriend(e, f)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<Invite> ReadInviteList(const Value& list, size_t limit) {
  std::vector<Invite> out;
  for (const Value& e : Elements(list)) {
    // The limit counts invitations kept, not elements seen: with a limit of 2 and a bad first
    // entry, the second and third are returned. A limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    Invite inv;
    if (ParseInvite(e, inv)) out.push_back(std::move(inv));
  }
  return out;
}

std::vector<Message> ReadMessageList(const Value& list) {
  std::vector<Message> out;
  for (const Value& e : Elements(list)) {
    Message m;
    if (ParseMessage(e, m)) out.push_back(std::move(m));
  }
  return out;
}

// The sort is stable, so friends with equal gamertags keep their order and do not swap places when
// the list is sorted again.
void SortFriendsByGamertag(std::vector<Friend>& list) {
  // std::string orders by unsigned bytes.
  std::stable_sort(list.begin(), list.end(),
                   [](const Friend& a, const Friend& b) { return a.gamertag < b.gamertag; });
}

// Presence is left out, so friends read back from the document start as offline. The relation is
// written as its number, which ties the stored files to the kRelation values: renumbering them
// would change what old files mean.
Value FriendsDocument(const std::vector<Friend>& list) {
  Value entries = Value::Array();
  for (const Friend& f : list) {
    Value e = Value::Object();
    e.Set("xuid", Value::String(HexU64(f.xuid)));
    e.Set("gamertag", Value::String(f.gamertag));
    e.Set("gamerscore", Value::Int(f.gamerscore));
    e.Set("relation", Value::Int(f.relation));
    entries.Push(std::move(e));
  }
  Value doc = Value::Object();
  doc.Set("friends", std::move(entries));
  return doc;
}

std::vector<Friend> FriendsFromDocument(const Value& doc) {
  std::vector<Friend> out;
  for (const Value& e : Elements(doc["friends"])) {
    const uint64_t xuid = HexField(e["xuid"]);
    if (xuid == 0) continue;
    Friend one;
    one.xuid = xuid;
    one.gamertag = TextOf(e["gamertag"]);
    one.gamerscore = int32_t(e["gamerscore"].AsInt(0));
    // The number is taken as stored and not checked against the known relations.
    one.relation = int32_t(e["relation"].AsInt(0));
    out.push_back(std::move(one));
  }
  return out;
}

// Counts starting bytes only and does not check that the text is valid UTF-8. "a€" is the bytes 61
// E2 82 AC; the last two are continuation bytes, so the count is 2.
size_t CountCodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (uint8_t(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace qnet
