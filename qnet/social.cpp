// The account's social picture: the four record readers, the completion of social ops, the
// social step of the full sync, one friend merged from a push, and the "friends" document.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;
using Friend = Client::Friend;
using Invite = Client::Invite;
using Message = Client::Message;

const std::vector<Value>& Elements(const Value& v) {
  static const std::vector<Value> kNone;
  return v.kind == Kind::kArray ? v.items : kNone;
}

std::string Text(const Value& v) { return v.kind == Kind::kString ? v.text : std::string(); }

bool HexMember(const Value& v, uint64_t& out) {
  return v.kind == Kind::kString && ParseHexId(v.text, out);
}

// A 32-bit id: a larger value is rejected and leaves the field as it was.
void Hex32Member(const Value& v, uint32_t& out) {
  uint64_t x = 0;
  if (HexMember(v, x) && x <= 0xFFFFFFFFull) out = uint32_t(x);
}

void Hex64Member(const Value& v, uint64_t& out) {
  uint64_t x = 0;
  if (HexMember(v, x)) out = x;
}

// Invitation and message ids are decimal text, read from the start like strtoull does.
bool DecimalId(const Value& v, uint64_t& out) {
  if (v.kind != Kind::kString || v.text.empty()) return false;
  out = std::strtoull(v.text.c_str(), nullptr, 10);
  return out != 0;
}

int32_t Relation(const Value& v) {
  const std::string w = Text(v);
  if (w == "friend") return 1;
  if (w == "request_sent") return 2;
  if (w == "request_received") return 3;
  if (w == "blocked") return 4;
  return 0;
}

bool Ok2xx(const Response& r) { return r.error.empty() && r.status >= 200 && r.status <= 299; }

void SortByGamertag(std::vector<Friend>& list) {
  // std::string orders by unsigned bytes.
  std::stable_sort(list.begin(), list.end(),
                   [](const Friend& a, const Friend& b) { return a.gamertag < b.gamertag; });
}

std::vector<Friend> ReadFriends(const Value& list) {
  std::vector<Friend> out;
  for (const Value& e : Elements(list)) {
    Friend f;
    if (ParseFriend(e, f)) out.push_back(std::move(f));
  }
  return out;
}

std::vector<Invite> ReadInvites(const Value& list) {
  std::vector<Invite> out;
  for (const Value& e : Elements(list)) {
    if (out.size() >= kInviteCap) break;
    Invite inv;
    if (ParseInvite(e, inv)) out.push_back(std::move(inv));
  }
  return out;
}

std::vector<Message> ReadMessages(const Value& list) {
  std::vector<Message> out;
  for (const Value& e : Elements(list)) {
    Message m;
    if (ParseMessage(e, m)) out.push_back(std::move(m));
  }
  return out;
}
}  // namespace

void ParsePresence(const Value& v, Client::Presence& p) {
  p = Client::Presence();
  const std::string state = Text(v["state"]);
  p.state = state == "playing" ? 2 : state == "online" ? 1 : 0;
  Hex32Member(v["title_id"], p.title_id);
  p.title_name = Text(v["title_name"]);
  p.rich = Text(v["rich_text"]);
  Hex32Member(v["presence_value"], p.value);
  Hex64Member(v["session_id"], p.session_id);
  p.joinable = v["joinable"].AsBool(false);
}

bool ParseFriend(const Value& v, Friend& f) {
  f = Friend();
  uint64_t xuid = 0;
  if (!HexMember(v["xuid"], xuid) || xuid == 0) return false;
  f.xuid = xuid;
  f.gamertag = Text(v["gamertag"]);
  f.gamerscore = int32_t(v["gamerscore"].AsInt(0));
  f.relation = Relation(v["relation"]);
  if (v["presence"].kind == Kind::kObject) ParsePresence(v["presence"], f.presence);
  return true;
}

bool ParseInvite(const Value& v, Invite& inv) {
  inv = Invite();
  if (!DecimalId(v["id"], inv.id)) return false;
  Hex64Member(v["from_xuid"], inv.from_xuid);
  inv.from_gamertag = Text(v["from_gamertag"]);
  Hex64Member(v["to_xuid"], inv.to_xuid);
  inv.to_gamertag = Text(v["to_gamertag"]);
  Hex32Member(v["title_id"], inv.title_id);
  Hex64Member(v["session_id"], inv.session_id);
  return true;
}

bool ParseMessage(const Value& v, Message& m) {
  m = Message();
  if (!DecimalId(v["id"], m.id)) return false;
  Hex64Member(v["from_xuid"], m.from_xuid);
  m.from_gamertag = Text(v["from_gamertag"]);
  Hex64Member(v["to_xuid"], m.to_xuid);
  m.to_gamertag = Text(v["to_gamertag"]);
  m.body = Text(v["body"]);
  m.sent_at = Text(v["sent_at"]);
  return true;
}

void Client::Impl::FinishSocialOp(SessionOp op, const Response& r) {
  SocialResult res;
  res.status = r.status;
  json::ParseResult body;
  if (!r.error.empty()) {
    res.error = r.error;
  } else if (r.status == 0) {
    res.error = "unreachable";
  } else if (r.status < 200 || r.status > 299) {
    res.error = r.ErrorCode();
    if (res.error.empty()) res.error = "http_" + std::to_string(r.status);
  } else if (op.kind != kSocialAck && !(body = json::Parse(r.body)).ok) {
    res.error = "bad_response";
  } else {
    res.ok = true;
  }
  if (res.ok) {
    const Value& v = body.value;
    auto bad = [&res] {
      res.ok = false;
      res.error = "bad_response";
    };
    switch (op.kind) {
      case kSocialFriends: {
        res.friends = ReadFriends(v["friends"]);
        {
          std::lock_guard<std::mutex> g(mu);
          friends = res.friends;
        }
        SaveFriends();
        Emit(EventKind::kFriendsChanged);
        break;
      }
      case kSocialInvite:
        if (!ParseInvite(v, res.invite)) bad();
        break;
      case kSocialPresence:
        if (v["presence"].kind == Kind::kObject)
          ParsePresence(v["presence"], res.presence);
        else
          bad();
        break;
      case kSocialProfile: {
        std::lock_guard<std::mutex> g(mu);
        identity.country = Text(v["country"]);
        identity.email = Text(v["email"]);
        break;
      }
      case kSocialPassword: {
        std::string a = Text(v["access_token"]), rt = Text(v["refresh_token"]);
        if (a.empty() || rt.empty()) {
          bad();
          break;
        }
        SetAccessToken(std::move(a));
        refresh_token = std::move(rt);
        SaveSessionTokens();
        Log(LogLevel::kInfo, "password changed; other devices are signed out");
        break;
      }
      case kSocialInvites: {
        std::vector<Invite> list = ReadInvites(v["received"]);
        std::lock_guard<std::mutex> g(mu);
        invites = std::move(list);
        break;
      }
      case kSocialMessageSent: {
        Message m;
        if (ParseMessage(v, m))
          res.messages.push_back(std::move(m));
        else
          bad();
        break;
      }
      case kSocialConversation:
        res.messages = ReadMessages(v["messages"]);
        break;
      case kSocialConversations:
        res.messages = ReadMessages(v["conversations"]);
        break;
      default:
        break;
    }
  }
  if (!res.ok)
    Log(LogLevel::kWarning, "social " + op.method + " " + op.path + " failed: " + res.error);
  StoreResult(social_results, kResultCap, op, std::move(res));
}

void Client::Impl::SyncSocial() {
  if (social_synced) return;
  // While the gateway is up it delivers the friends list itself.
  if (!gateway_up.load()) {
    Response r = Call("GET", "/v1/me/friends", nullptr);
    if (!Ok2xx(r)) return;
    json::ParseResult p = json::Parse(r.body);
    if (p.ok) {
      std::vector<Friend> list = ReadFriends(p.value["friends"]);
      SortByGamertag(list);
      {
        std::lock_guard<std::mutex> g(mu);
        friends = std::move(list);
      }
      SaveFriends();
    }
  }
  {
    Response r = Call("GET", "/v1/me/invites", nullptr);
    if (!Ok2xx(r)) return;
    json::ParseResult p = json::Parse(r.body);
    if (p.ok) {
      std::vector<Invite> list = ReadInvites(p.value["received"]);
      std::lock_guard<std::mutex> g(mu);
      invites = std::move(list);
    }
  }
  {
    Response r = Call("GET", "/v1/me/mutes", nullptr);
    json::ParseResult p;
    if (Ok2xx(r) && (p = json::Parse(r.body)).ok) {
      std::vector<uint64_t> list;
      for (const Value& e : Elements(p.value["muted"])) {
        uint64_t x = 0;
        if (HexMember(e, x)) list.push_back(x);
      }
      std::lock_guard<std::mutex> g(mu);
      mutes = std::move(list);
    }
  }
  if (!launcher) {
    Response r = Call("GET", "/v1/me/titles/" + HexU32(options.title_id) + "/invite", nullptr);
    json::ParseResult p;
    Invite inv;
    if (Ok2xx(r) && (p = json::Parse(r.body)).ok && p.value["invite"].kind == Kind::kObject &&
        ParseInvite(p.value["invite"], inv)) {
      uint64_t previous;
      {
        std::lock_guard<std::mutex> g(mu);
        accepted_invite = inv;
        previous = announced_invite_id;
        announced_invite_id = inv.id;
      }
      if (inv.id != previous) {
        Log(LogLevel::kInfo, "launched into an invitation from " + inv.from_gamertag);
        Event e;
        e.kind = EventKind::kInviteTaken;
        e.title_id = inv.title_id;
        e.xuid = inv.from_xuid;
        e.gamertag = inv.from_gamertag;
        e.invite_id = inv.id;
        e.session_id = inv.session_id;
        e.accepted = true;
        Emit(e);
      }
    }
  }
  social_synced = true;
}

void Client::Impl::ApplyFriend(Friend f) {
  std::lock_guard<std::mutex> g(mu);
  auto it = std::find_if(friends.begin(), friends.end(),
                         [&f](const Friend& o) { return o.xuid == f.xuid; });
  if (f.relation >= 1 && f.relation <= 3) {
    if (it != friends.end())
      *it = std::move(f);
    else
      friends.push_back(std::move(f));
    SortByGamertag(friends);
  } else if (it != friends.end()) {
    friends.erase(it);
  }
}

void Client::Impl::SaveFriends() {
  Value doc = Value::Object();
  {
    std::lock_guard<std::mutex> g(mu);
    Value list = Value::Array();
    for (const Friend& f : friends) {
      Value e = Value::Object();
      e.Set("xuid", Value::String(HexU64(f.xuid)));
      e.Set("gamertag", Value::String(f.gamertag));
      e.Set("gamerscore", Value::Int(f.gamerscore));
      e.Set("relation", Value::Int(f.relation));
      list.Push(std::move(e));
    }
    doc.Set("friends", std::move(list));
  }
  std::lock_guard<std::mutex> g(store_mu);
  store.Save("friends", doc);
}

void Client::Impl::LoadFriendsLocked(const Value& doc) {
  for (const Value& f : Elements(doc["friends"])) {
    uint64_t xuid = 0;
    if (!HexMember(f["xuid"], xuid) || xuid == 0) continue;
    Friend one;
    one.xuid = xuid;
    one.gamertag = f["gamertag"].AsString();
    one.gamerscore = int32_t(f["gamerscore"].AsInt(0));
    one.relation = int32_t(f["relation"].AsInt(0));
    friends.push_back(std::move(one));
  }
}

}  // namespace qnet
