// What the overlay asks of the online client, as one port: by default it forwards to the
// qnet::Client handed to TgOverlay_SetClient; tests install a scripted port instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qnet/client.h"

namespace qnet_overlay {

class ClientPort {
 public:
  virtual ~ClientPort() = default;
  // State reads.
  virtual qnet::Identity identity() = 0;
  virtual bool online() = 0;
  virtual std::vector<qnet::Client::Friend> friends() = 0;
  virtual std::vector<qnet::Client::Invite> invites() = 0;
  virtual std::string data_dir() = 0;
  virtual void SetLanguage(const std::string& code) = 0;
  virtual bool IsUnlocked(uint16_t id) = 0;
  virtual uint32_t title_gamerscore() = 0;
  // Requests: each answers a ticket (0 when nothing was queued).
  virtual uint64_t LoadImage(uint32_t title_id, uint32_t image_id) = 0;
  virtual uint64_t LoadTitle(uint32_t title_id) = 0;
  virtual uint64_t LoadConversation(uint64_t xuid) = 0;
  virtual uint64_t LoadConversations() = 0;
  virtual uint64_t LoadMyPresence() = 0;
  virtual uint64_t RefreshInvites() = 0;
  virtual uint64_t RefreshFriends() = 0;
  virtual uint64_t AddFriend(uint64_t xuid) = 0;
  virtual uint64_t AddFriendByGamertag(const std::string& gamertag) = 0;
  virtual uint64_t RemoveFriend(uint64_t xuid) = 0;
  virtual uint64_t SendInvite(uint64_t session_id, uint64_t xuid) = 0;
  virtual uint64_t AcceptInvite(uint64_t invite_id) = 0;
  virtual uint64_t DeclineInvite(uint64_t invite_id) = 0;
  virtual uint64_t SendMessage(uint64_t xuid, const std::string& text) = 0;
  // 0 unknown, 1 pending, 2 done and ok, 3 done and failed (the result moved out).
  virtual int Poll(uint64_t ticket, qnet::Client::SocialResult& out) = 0;
  virtual int Poll(uint64_t ticket, qnet::Client::TitleResult& out) = 0;
  virtual int Poll(uint64_t ticket, qnet::Client::ImageResult& out) = 0;
};

// The port over a real client (null for none). A request the client refuses answers ticket 0,
// which the overlay treats as "nothing queued".
ClientPort* PortFor(qnet::Client* client);
// Replaces the port for every client (null puts the forwarding port back). Tests only.
void InstallClientPort(ClientPort* port);

}  // namespace qnet_overlay
