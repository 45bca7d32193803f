// The gateway session on the worker: connecting with back-off, polling, each pushed
// message, the own presence published, and the teardown that marks every friend offline.
#include <algorithm>
#include <mutex>
#include <utility>

#include "qnet/client_impl.h"
#include "qnet/net_guard.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

// The variable is read once, at the first call; changing it later has no effect on the running
// process.
bool InsecureGateway() {
  static const bool on = Env("QNET_ALLOW_INSECURE") == "1";
  return on;
}

// Doubles the wait while the result stays below kMaxBackoffMs, and returns that limit from then
// on.
int32_t NextBackoff(int32_t wait) { return wait * 2 < kMaxBackoffMs ? wait * 2 : kMaxBackoffMs; }

// Names the sender as the other party. The invite_answered case overwrites xuid and gamertag with
// those of the recipient, who gave the answer.
Event InviteEvent(uint32_t kind, const Client::Invite& inv) {
  Event e;
  e.kind = kind;
  e.title_id = inv.title_id;
  e.xuid = inv.from_xuid;
  e.gamertag = inv.from_gamertag;
  e.invite_id = inv.id;
  e.session_id = inv.session_id;
  return e;
}
}  // namespace

WebSocket::Options Client::Impl::GatewayOptions() const {
  WebSocket::Options o;
  o.url = transport.base_url + "/v1/gateway?title_id=" + HexU32(options.title_id);
  {
    std::lock_guard<std::mutex> g(mu);
    o.bearer = access_token;
  }
  o.timeout_ms = 10000;
  o.allow_insecure = InsecureGateway();
  return o;
}

// One step of the session; the result is the wait in milliseconds before the next step is due.
// While down, it connects once gateway_next_attempt_ms is reached. While up, it polls, handles
// what arrived and publishes the presence. A failed connect and an ended connection both schedule
// the next attempt and go through DropGateway.
int64_t Client::Impl::PumpGateway(int64_t now) {
  if (!WebSocket::Available()) return kIdleWaitMs;
  if (!gateway_up.load()) {
    if (now < gateway_next_attempt_ms) return gateway_next_attempt_ms - now;
    if (!gateway.Connect(GatewayOptions())) {
      const int32_t wait = gateway_backoff_ms;
      gateway_next_attempt_ms = now + wait;
      gateway_backoff_ms = NextBackoff(wait);
      // A copy, because DropGateway takes its reason by reference and closes the gateway before it
      // logs the text; passing gateway.error itself would expose the text to whatever Close does
      // to it.
      const std::string reason = gateway.error;
      DropGateway(reason);
      return wait;
    }
    gateway_up.store(true);
    // A successful connect starts the back-off over, so a session that ends later is first retried
    // after the short wait, and only repeated failures lengthen it.
    gateway_backoff_ms = kFirstBackoffMs;
    {
      std::lock_guard<std::mutex> g(mu);
      // Marks the presence for sending even if it has not changed, so that each new connection
      // gets it once.
      presence_dirty = true;
    }
    Log(LogLevel::kInfo, "gateway connected");
  }
  std::vector<std::string> messages;
  const bool alive = gateway.Poll(messages);
  // Messages delivered together with the end of the connection are still handled, before the
  // teardown below.
  for (const std::string& m : messages) HandleGatewayMessage(m);
  if (alive) {
    PublishPresence();
    return kGatewayPollMs;
  }
  const int32_t wait = gateway_backoff_ms;
  gateway_next_attempt_ms = now + wait;
  gateway_backoff_ms = NextBackoff(wait);
  const std::string reason = gateway.error.empty() ? "connection ended" : gateway.error;
  DropGateway(reason);
  return wait;
}

// Dispatches on the "type" member. A type that is missing, not a string or unknown matches no
// branch, and the message is ignored without a log line.
void Client::Impl::HandleGatewayMessage(std::string_view text) {
  json::ParseResult parsed = json::Parse(text);
  if (!parsed.ok) {
    Log(LogLevel::kWarning, "gateway sent unparseable JSON: " + parsed.error);
    return;
  }
  const Value& m = parsed.value;
  const Value& type_member = m["type"];
  const std::string type = type_member.kind == Kind::kString ? type_member.text : "";
  if (type == "hello") {
    Log(LogLevel::kDebug, "gateway hello for " + m["gamertag"].AsString());
  } else if (type == "friends") {
    std::vector<Friend> list;
    if (m["friends"].kind == Kind::kArray) {
      for (const Value& e : m["friends"].items) {
        Friend f;
        // An entry that ParseFriend refuses is left out; the rest of the list still counts.
        if (ParseFriend(e, f)) list.push_back(std::move(f));
      }
    }
    // The order is by the bytes of the gamertag, so capitals come before small ASCII letters;
    // equal names keep the order in which they arrived.
    std::stable_sort(list.begin(), list.end(),
                     [](const Friend& a, const Friend& b) { return a.gamertag < b.gamertag; });
    {
      std::lock_guard<std::mutex> g(mu);
      friends = std::move(list);
    }
    SaveFriends();
    Emit(EventKind::kFriendsChanged);
  } else if (type == "friend" || type == "presence") {
    Friend f;
    if (!ParseFriend(m["friend"], f)) return;
    Event e;
    e.kind = EventKind::kFriendsChanged;
    e.title_id = options.title_id;
    // The event takes its fields before f is moved into ApplyFriend below.
    e.xuid = f.xuid;
    e.gamertag = f.gamertag;
    ApplyFriend(std::move(f));
    // Presence changes often and is never stored; only the list itself is.
    if (type == "friend") SaveFriends();
    Emit(e);
  } else if (type == "invite") {
    Invite inv;
    if (!ParseInvite(m["invite"], inv)) return;
    {
      std::lock_guard<std::mutex> g(mu);
      // An invite with a known id is replaced where it stands, so a repeat neither adds an entry
      // nor changes the order. A new one goes to the back, after entries at the front, the
      // earliest added, have made room under kInviteCap.
      auto it = std::find_if(invites.begin(), invites.end(),
                             [&inv](const Invite& o) { return o.id == inv.id; });
      if (it != invites.end()) {
        *it = inv;
      } else {
        while (!invites.empty() && invites.size() >= kInviteCap) invites.erase(invites.begin());
        invites.push_back(inv);
      }
    }
    Log(LogLevel::kInfo, "invite from " + inv.from_gamertag);
    Emit(InviteEvent(EventKind::kInviteReceived, inv));
  } else if (type == "invite_answered") {
    Invite inv;
    if (!ParseInvite(m["invite"], inv)) return;
    const std::string state = m["invite"]["state"].AsString();
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = std::find_if(invites.begin(), invites.end(),
                             [&inv](const Invite& o) { return o.id == inv.id; });
      if (it != invites.end()) invites.erase(it);
    }
    Event e = InviteEvent(EventKind::kInviteAnswered, inv);
    e.xuid = inv.to_xuid;
    e.gamertag = inv.to_gamertag;
    e.accepted = state == "accepted";
    Emit(e);
  } else if (type == "invite_taken") {
    Invite inv;
    if (!ParseInvite(m["invite"], inv)) return;
    {
      std::lock_guard<std::mutex> g(mu);
      // Storing the accepted invite and removing it from the pending ones happens under one lock,
      // so a reader holding mu never finds it in both places.
      accepted_invite = inv;
      invites.erase(std::remove_if(invites.begin(), invites.end(),
                                   [&inv](const Invite& o) { return o.id == inv.id; }),
                    invites.end());
    }
    Log(LogLevel::kInfo, "invitation from " + inv.from_gamertag + " accepted in the launcher");
    Event e = InviteEvent(EventKind::kInviteTaken, inv);
    e.accepted = true;
    Emit(e);
  } else if (type == "message") {
    Message msg;
    if (!ParseMessage(m["message"], msg)) return;
    Log(LogLevel::kInfo, "message from " + msg.from_gamertag);
    Event e;
    e.kind = EventKind::kMessageReceived;
    e.title_id = options.title_id;
    e.xuid = msg.from_xuid;
    e.gamertag = msg.from_gamertag;
    e.text = msg.body;
    Emit(e);
  } else if (type == "error") {
    Log(LogLevel::kWarning,
        "gateway error: " + m["error"].AsString() + " " + m["detail"].AsString());
  }
}

// Sends the latest presence if it is marked dirty, and nothing while the gateway is down or
// launcher is set.
void Client::Impl::PublishPresence() {
  if (!gateway_up.load() || launcher) return;
  PresenceUpdate p;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!presence_dirty) return;
    p = presence_out;
    // Cleared together with the copy and before the send: an update made while sending sets the
    // flag again and goes out at the next call. Clearing it after the send would lose that update.
    presence_dirty = false;
  }
  Value msg = Value::Object();
  msg.Set("type", Value::String("presence"));
  msg.Set("title_id", Value::String(HexU32(options.title_id)));
  msg.Set("presence_value", Value::String(HexU32(p.presence_value)));
  if (!p.rich_text.empty()) msg.Set("rich_text", Value::String(p.rich_text));
  if (p.session_id != 0) msg.Set("session_id", Value::String(HexU64(p.session_id)));
  msg.Set("joinable", Value::Bool(p.joinable));
  if (!gateway.SendText(msg.Serialize())) {
    std::lock_guard<std::mutex> g(mu);
    // A failed send restores the mark, so the next call tries again with whatever presence_out
    // holds then.
    presence_dirty = true;
  }
}

void Client::Impl::DropGateway(const std::string& reason) {
  // Read before the flag is cleared. It separates a session that ended from a connect that never
  // succeeded: only the first resets the friends' presence, logs at info level and emits an event.
  const bool was_up = gateway_up.load();
  gateway.Close(1000, "");
  gateway_up.store(false);
  social_synced = false;
  {
    std::lock_guard<std::mutex> g(mu);
    presence_dirty = true;
    if (was_up)
      for (Friend& f : friends) f.presence = Presence();
  }
  if (was_up) {
    Log(LogLevel::kInfo, "gateway closed: " + reason);
    Emit(EventKind::kFriendsChanged);
  } else if (!reason.empty()) {
    Log(LogLevel::kDebug, "gateway: " + reason);
  }
}

}  // namespace qnet
