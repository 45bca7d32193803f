// A scripted stand-in for the overlay's client port: tests set what the reads answer and
// what each ticket polls to, and read back every request the overlay made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "overlay/client_port.h"

class OverlayFakeClient final : public qnet_overlay::ClientPort {
 public:
  // What the reads answer.
  qnet::Identity identity_value;
  bool online_value = true;
  std::vector<qnet::Client::Friend> friends_value;
  std::vector<qnet::Client::Invite> invites_value;
  std::string data_dir_value;
  std::map<uint16_t, bool> unlocked;
  uint32_t gamerscore_value = 0;

  // Every request in order, as "LoadImage 1234 7", "LoadConversations"...
  std::vector<std::string> calls;
  std::string language;  // the last SetLanguage
  // Polls: a scripted result per ticket (answer 2 or 3 and move it out); unknown tickets 0,
  // issued but unscripted tickets 1.
  std::map<uint64_t, std::pair<int, qnet::Client::SocialResult>> social;
  std::map<uint64_t, std::pair<int, qnet::Client::TitleResult>> titles;
  std::map<uint64_t, std::pair<int, qnet::Client::ImageResult>> images;

  uint64_t last_ticket() const { return next_ticket_ - 1; }

  qnet::Identity identity() override { return identity_value; }
  bool online() override { return online_value; }
  std::vector<qnet::Client::Friend> friends() override { return friends_value; }
  std::vector<qnet::Client::Invite> invites() override { return invites_value; }
  std::string data_dir() override { return data_dir_value; }
  void SetLanguage(const std::string& code) override { language = code; }
  bool IsUnlocked(uint16_t id) override { return unlocked.count(id) && unlocked[id]; }
  uint32_t title_gamerscore() override { return gamerscore_value; }
  uint64_t LoadImage(uint32_t title_id, uint32_t image_id) override;
  uint64_t LoadTitle(uint32_t title_id) override;
  uint64_t LoadConversation(uint64_t xuid) override;
  uint64_t LoadConversations() override;
  uint64_t LoadMyPresence() override;
  uint64_t RefreshInvites() override;
  uint64_t RefreshFriends() override;
  uint64_t AddFriend(uint64_t xuid) override;
  uint64_t AddFriendByGamertag(const std::string& gamertag) override;
  uint64_t RemoveFriend(uint64_t xuid) override;
  uint64_t SendInvite(uint64_t session_id, uint64_t xuid) override;
  uint64_t AcceptInvite(uint64_t invite_id) override;
  uint64_t DeclineInvite(uint64_t invite_id) override;
  uint64_t SendMessage(uint64_t xuid, const std::string& text) override;
  int Poll(uint64_t ticket, qnet::Client::SocialResult& out) override;
  int Poll(uint64_t ticket, qnet::Client::TitleResult& out) override;
  int Poll(uint64_t ticket, qnet::Client::ImageResult& out) override;

 private:
  uint64_t Issue(std::string call);
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, bool> issued_;
};
