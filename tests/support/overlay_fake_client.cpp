/*
 * Records each request as a line of text in calls, hands back a ticket, and answers polls from
 * results the test scripted. Requests of different kinds draw their tickets from one counter in
 * Issue, while the three Poll overloads each look in the map for their own result type. Nothing
 * completes by itself: a ticket stays pending until the test puts an entry under its number.
 */
#include "tests/support/overlay_fake_client.h"

#include <utility>

uint64_t OverlayFakeClient::Issue(std::string call) {
  calls.push_back(std::move(call));
  // Tickets count up from 1, so a test can script the first request under 1 before it is made, or
  // use last_ticket() afterwards.
  uint64_t ticket = next_ticket_++;
  issued_[ticket] = true;
  return ticket;
}

// Ids are written in decimal: title 0x10 with image 7 is recorded as "LoadImage 16 7".
uint64_t OverlayFakeClient::LoadImage(uint32_t title_id, uint32_t image_id) {
  return Issue("LoadImage " + std::to_string(title_id) + " " + std::to_string(image_id));
}
uint64_t OverlayFakeClient::LoadTitle(uint32_t title_id) {
  return Issue("LoadTitle " + std::to_string(title_id));
}
uint64_t OverlayFakeClient::LoadConversation(uint64_t xuid) {
  return Issue("LoadConversation " + std::to_string(xuid));
}
uint64_t OverlayFakeClient::LoadConversations() { return Issue("LoadConversations"); }
uint64_t OverlayFakeClient::LoadMyPresence() { return Issue("LoadMyPresence"); }
uint64_t OverlayFakeClient::RefreshInvites() { return Issue("RefreshInvites"); }
uint64_t OverlayFakeClient::RefreshFriends() { return Issue("RefreshFriends"); }
uint64_t OverlayFakeClient::AddFriend(uint64_t xuid) {
  return Issue("AddFriend " + std::to_string(xuid));
}
uint64_t OverlayFakeClient::AddFriendByGamertag(const std::string& gamertag) {
  return Issue("AddFriendByGamertag " + gamertag);
}
uint64_t OverlayFakeClient::RemoveFriend(uint64_t xuid) {
  return Issue("RemoveFriend " + std::to_string(xuid));
}
uint64_t OverlayFakeClient::SendInvite(uint64_t session_id, uint64_t xuid) {
  return Issue("SendInvite " + std::to_string(session_id) + " " + std::to_string(xuid));
}
uint64_t OverlayFakeClient::AcceptInvite(uint64_t invite_id) {
  return Issue("AcceptInvite " + std::to_string(invite_id));
}
uint64_t OverlayFakeClient::DeclineInvite(uint64_t invite_id) {
  return Issue("DeclineInvite " + std::to_string(invite_id));
}
uint64_t OverlayFakeClient::SendMessage(uint64_t xuid, const std::string& text) {
  return Issue("SendMessage " + std::to_string(xuid) + " " + text);
}

namespace {

template <typename Result>
int Take(std::map<uint64_t, std::pair<int, Result>>& scripted, std::map<uint64_t, bool>& issued,
         uint64_t ticket, Result& out) {
  auto it = scripted.find(ticket);
  // The script is looked up first, so a scripted ticket is answered even if it was never issued.
  // Without a script `out` is left untouched.
  if (it == scripted.end()) return issued.count(ticket) ? 1 : 0;
  int answer = it->second.first;
  out = std::move(it->second.second);
  // A result is handed out once: with the ticket gone from both maps, polling it again gives 0.
  scripted.erase(it);
  issued.erase(ticket);
  return answer;
}

}  // namespace

// The type of `out` picks the map, but issued_ is shared: an issued ticket scripted only in images
// answers 1 when polled for a social result.
int OverlayFakeClient::Poll(uint64_t ticket, qnet::Client::SocialResult& out) {
  return Take(social, issued_, ticket, out);
}
int OverlayFakeClient::Poll(uint64_t ticket, qnet::Client::TitleResult& out) {
  return Take(titles, issued_, ticket, out);
}
int OverlayFakeClient::Poll(uint64_t ticket, qnet::Client::ImageResult& out) {
  return Take(images, issued_, ticket, out);
}
