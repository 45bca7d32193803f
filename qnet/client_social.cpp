// The facade's social side: copies of the cached social state for any thread, the requests
// that change or read it on the service, and the profile and password changes, which
// complete like them. Each request builds one op and hands it to the queue; the local
// changes some of them make happen whether the queue takes the op or refuses it.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "qnet/client_impl.h"

namespace qnet {

namespace {
using json::Value;
using Op = Client::Impl::SessionOp;

// Serves the cached friends, invites and mutes to callers and queues the requests that read or
// change them on the service. Readers copy under mu, so a caller's copy stays valid while the
// cache changes. Requests are put together from SocialOp, WithBody and XuidBody and go to
// EnqueueSessionOp, which returns a ticket. That method locks the same mutex, so a method that
// also touches the cache must release its own lock first or take it afterwards.
constexpr size_t kMaxMessageCodePoints = 256;

Op SocialOp(const char* method, std::string path, uint32_t kind) {
  Op op;
  op.method = method;
  op.path = std::move(path);
  op.kind = kind;
  return op;
}

// Takes op by value and returns it, so that the call can be wrapped around SocialOp in one
// expression.
Op WithBody(Op op, Value body) {
  op.body = std::move(body);
  op.has_body = true;
  return op;
}

Value XuidBody(uint64_t xuid) {
  Value body = Value::Object();
  // The id goes out as a hex string, because a JSON reader that keeps numbers as doubles would
  // round some ids above 2^53.
  body.Set("xuid", Value::String(HexU64(xuid)));
  return body;
}

// The text, or JSON null for an empty one: the service clears the value then.
Value TextOrNull(const std::string& text) { return text.empty() ? Value() : Value::String(text); }
}  // namespace

std::vector<Client::Friend> Client::friends() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->friends;
}

bool Client::AreFriends(uint64_t xuid) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (const Friend& f : impl_->friends)
    if (f.xuid == xuid) return f.relation == kRelationFriend;
  return false;
}

// The out parameter is written only on a match and keeps its old value when the result is false.
bool Client::FriendByXUID(uint64_t xuid, Friend& out) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (const Friend& f : impl_->friends) {
    if (f.xuid != xuid) continue;
    out = f;
    return true;
  }
  return false;
}

std::vector<Client::Invite> Client::invites() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->invites;
}

bool Client::AcceptedInvite(Invite& out) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Id 0 means that no accepted invite is held, and out is then left alone.
  if (impl_->accepted_invite.id == 0) return false;
  out = impl_->accepted_invite;
  return true;
}

std::vector<uint64_t> Client::mute_list() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->mutes;
}

uint64_t Client::AddFriend(uint64_t xuid) {
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/me/friends", kSocialAck), XuidBody(xuid)));
}

uint64_t Client::AddFriendByGamertag(const std::string& gamertag) {
  Value body = Value::Object();
  body.Set("gamertag", Value::String(gamertag));
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/me/friends", kSocialAck), std::move(body)));
}

uint64_t Client::RemoveFriend(uint64_t xuid) {
  return impl_->EnqueueSessionOp(SocialOp("DELETE", "/v1/me/friends/" + HexU64(xuid), kSocialAck));
}

uint64_t Client::BlockPlayer(uint64_t xuid) {
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/me/blocks", kSocialAck), XuidBody(xuid)));
}

uint64_t Client::UnblockPlayer(uint64_t xuid) {
  return impl_->EnqueueSessionOp(SocialOp("DELETE", "/v1/me/blocks/" + HexU64(xuid), kSocialAck));
}

uint64_t Client::MutePlayer(uint64_t xuid) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<uint64_t>& mutes = impl_->mutes;
    // Muting the same player twice keeps one local entry, though a request is handed to the queue
    // both times.
    if (std::find(mutes.begin(), mutes.end(), xuid) == mutes.end()) mutes.push_back(xuid);
  }
  // The block above has released mu by now. EnqueueSessionOp locks it again, and one thread must
  // not lock a std::mutex twice.
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/me/mutes", kSocialAck), XuidBody(xuid)));
}

uint64_t Client::UnmutePlayer(uint64_t xuid) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<uint64_t>& mutes = impl_->mutes;
    // std::remove moves the kept ids to the front and erase cuts off the rest, so an id that is
    // not listed changes nothing.
    mutes.erase(std::remove(mutes.begin(), mutes.end(), xuid), mutes.end());
  }
  return impl_->EnqueueSessionOp(SocialOp("DELETE", "/v1/me/mutes/" + HexU64(xuid), kSocialAck));
}

uint64_t Client::SendInvite(uint64_t session_id, uint64_t xuid) {
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/sessions/" + HexU64(session_id) + "/invites", kSocialInvite),
               XuidBody(xuid)));
}

namespace {
void DropInviteLocked(std::vector<Client::Invite>& invites, uint64_t id) {
  invites.erase(std::remove_if(invites.begin(), invites.end(),
                               [id](const Client::Invite& i) { return i.id == id; }),
                invites.end());
}
}  // namespace

// The invite id goes into the path in decimal, unlike the hex xuids. The lock is taken after the
// enqueue because EnqueueSessionOp locks mu itself.
uint64_t Client::AcceptInvite(uint64_t invite_id) {
  const uint64_t t = impl_->EnqueueSessionOp(
      SocialOp("POST", "/v1/me/invites/" + std::to_string(invite_id) + "/accept", kSocialInvite));
  std::lock_guard<std::mutex> g(impl_->mu);
  DropInviteLocked(impl_->invites, invite_id);
  return t;
}

uint64_t Client::DeclineInvite(uint64_t invite_id) {
  const uint64_t t = impl_->EnqueueSessionOp(
      SocialOp("POST", "/v1/me/invites/" + std::to_string(invite_id) + "/decline", kSocialAck));
  std::lock_guard<std::mutex> g(impl_->mu);
  DropInviteLocked(impl_->invites, invite_id);
  return t;
}

uint64_t Client::RefreshFriends() {
  return impl_->EnqueueSessionOp(SocialOp("GET", "/v1/me/friends", kSocialFriends));
}

uint64_t Client::RefreshInvites() {
  return impl_->EnqueueSessionOp(SocialOp("GET", "/v1/me/invites", kSocialInvites));
}

uint64_t Client::SendMessage(uint64_t xuid, const std::string& text) {
  // The limit applies to this count and not to text.size(): 256 passes, 257 fails with "too_long"
  // and 0 fails with "empty".
  const size_t length = CountCodePoints(text);
  // Refused before the queue is asked: an empty or long text is the caller's fault whatever
  // state the client is in.
  if (length == 0 || length > kMaxMessageCodePoints) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The refusal takes its ticket from the same counter as queued ops, so the numbers cannot
    // clash and the caller can look it up like any other.
    const uint64_t t = impl_->next_ticket++;
    impl_->StoreFailureLocked(kSocialMessageSent, t, length == 0 ? "empty" : "too_long");
    return t;
  }
  Value body = XuidBody(xuid);
  body.Set("body", Value::String(text));
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/me/messages", kSocialMessageSent), std::move(body)));
}

uint64_t Client::LoadConversation(uint64_t xuid) {
  return impl_->EnqueueSessionOp(
      SocialOp("GET", "/v1/me/messages/" + HexU64(xuid), kSocialConversation));
}

uint64_t Client::LoadConversations() {
  return impl_->EnqueueSessionOp(SocialOp("GET", "/v1/me/messages", kSocialConversations));
}

uint64_t Client::LoadMyPresence() {
  // The own id is copied in a block of its own, so mu is free again when EnqueueSessionOp takes
  // it.
  uint64_t own;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    own = impl_->identity.xuid;
  }
  return impl_->EnqueueSessionOp(
      SocialOp("GET", "/v1/profiles/" + HexU64(own) + "/presence", kSocialPresence));
}

uint64_t Client::UpdateProfile(const ProfileUpdate& update) {
  Value body = Value::Object();
  // Each field has three cases: no has_ flag leaves the key out, a flag with empty text sends
  // null, and a flag with text sends that text.
  if (update.has_country) body.Set("country", TextOrNull(update.country));
  if (update.has_email) body.Set("email", TextOrNull(update.email));
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("PATCH", "/v1/me", kSocialProfile), std::move(body)));
}

uint64_t Client::ChangePassword(const std::string& current_password,
                                const std::string& new_password) {
  Value body = Value::Object();
  body.Set("current_password", Value::String(current_password));
  body.Set("new_password", Value::String(new_password));
  body.Set("device", Value::String("launcher"));
  return impl_->EnqueueSessionOp(
      WithBody(SocialOp("POST", "/v1/me/password", kSocialPassword), std::move(body)));
}

}  // namespace qnet
