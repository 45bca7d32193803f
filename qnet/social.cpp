// The account's social picture: the completion of social ops, the social step of the full
// sync, one friend merged from a push, and the "friends" document.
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

// The empty vector is static so that the returned reference stays valid after the call. For an
// array the reference lives only as long as `v`.
const std::vector<Value>& Elements(const Value& v) {
  static const std::vector<Value> kNone;
  return v.kind == Kind::kArray ? v.items : kNone;
}

bool Ok2xx(const Response& r) { return r.error.empty() && r.status >= 200 && r.status <= 299; }
}  // namespace

// Decides in two stages: first the status and, except for kSocialAck, whether the body parses;
// then, per kind, whether its content is usable. A failure at either stage ends in the one warning
// and a stored result.
void Client::Impl::FinishSocialOp(SessionOp op, const Response& r) {
  SocialResult res;
  res.status = r.status;
  json::ParseResult body;
  if (!Ok2xx(r)) {
    FailFromResponse(r, res.error, res.status);
  } else if (op.kind != kSocialAck && !(body = json::Parse(r.body)).ok) {
    res.error = "bad_response";
  } else {
    res.ok = true;
  }
  if (res.ok) {
    const Value& v = body.value;
    // Turns a 2xx answer into a failed result when its content does not give the record asked for.
    auto bad = [&res] {
      res.ok = false;
      res.error = "bad_response";
    };
    switch (op.kind) {
      case kSocialFriends: {
        res.friends = ReadFriendList(v["friends"]);
        {
          // The inner block releases mu before SaveFriends, which locks it again; holding it
          // across that call would deadlock.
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
        // A member that is missing or no string clears the cached value.
        std::lock_guard<std::mutex> g(mu);
        identity.country = TextOf(v["country"]);
        identity.email = TextOf(v["email"]);
        break;
      }
      case kSocialPassword: {
        std::string a = TextOf(v["access_token"]), rt = TextOf(v["refresh_token"]);
        // The new pair is checked as a whole before anything is replaced, so a bad answer keeps
        // the current tokens in memory and in the file.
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
        // The list is read before mu is taken, so the lock covers only the swap.
        std::vector<Invite> list = ReadInviteList(v["received"], kInviteCap);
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
        res.messages = ReadMessageList(v["messages"]);
        break;
      case kSocialConversations:
        res.messages = ReadMessageList(v["conversations"]);
        break;
      default:
        break;
    }
  }
  if (!res.ok)
    Log(LogLevel::kWarning, "social " + op.method + " " + op.path + " failed: " + res.error);
  StoreResult(social_results, kResultCap, op, std::move(res));
}

// Runs to its end once, until social_synced is reset. A failed friends or invites request returns
// early with the flag still false, so the next call starts from the top. A 2xx body that is not
// JSON only skips its list, and a failed mutes or title request does not hold the step back.
void Client::Impl::SyncSocial() {
  if (social_synced) return;
  // While the gateway is up it delivers the friends list itself.
  if (!gateway_up.load()) {
    Response r = Call("GET", "/v1/me/friends", nullptr);
    if (!Ok2xx(r)) return;
    json::ParseResult p = json::Parse(r.body);
    if (p.ok) {
      std::vector<Friend> list = ReadFriendList(p.value["friends"]);
      // Sorted as ApplyFriend keeps it, so a list fetched here and one changed by a push have the
      // same order.
      SortFriendsByGamertag(list);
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
      std::vector<Invite> list = ReadInviteList(p.value["received"], kInviteCap);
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
        // An entry that is no hex id is skipped; the rest of the list still applies.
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
    // Each test relies on the one before it: the body is parsed only after a 2xx, and the invite
    // is read only when it is an object.
    if (Ok2xx(r) && (p = json::Parse(r.body)).ok && p.value["invite"].kind == Kind::kObject &&
        ParseInvite(p.value["invite"], inv)) {
      uint64_t previous;
      {
        std::lock_guard<std::mutex> g(mu);
        accepted_invite = inv;
        // The old id is read and replaced under one lock. If 7 was announced and the answer says
        // 7, nothing is emitted; if it says 9, the event goes out and 9 is remembered. The
        // accepted invite is refreshed in both cases.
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

// Replaces, adds or removes by xuid, so one player never gets a second entry through here. The
// relations none and blocked remove the entry, and do nothing if it is not listed.
void Client::Impl::ApplyFriend(Friend f) {
  std::lock_guard<std::mutex> g(mu);
  auto it = std::find_if(friends.begin(), friends.end(),
                         [&f](const Friend& o) { return o.xuid == f.xuid; });
  if (f.relation != kRelationNone && f.relation != kRelationBlocked) {
    if (it != friends.end())
      *it = std::move(f);
    else
      friends.push_back(std::move(f));
    // Needed after a replacement too, because the gamertag may have changed.
    SortFriendsByGamertag(friends);
  } else if (it != friends.end()) {
    friends.erase(it);
  }
}

// The document is built under mu and written under store_mu, one lock after the other, so writing
// does not hold up readers of the list.
void Client::Impl::SaveFriends() {
  Value doc;
  {
    std::lock_guard<std::mutex> g(mu);
    doc = FriendsDocument(friends);
  }
  std::lock_guard<std::mutex> g(store_mu);
  store.Save("friends", doc);
}

// Takes no lock, so the caller must hold mu. It appends to the list without clearing it; loading
// into a list that already has entries would repeat them.
void Client::Impl::LoadFriendsLocked(const Value& doc) {
  for (Friend& f : FriendsFromDocument(doc)) friends.push_back(std::move(f));
}

}  // namespace qnet
