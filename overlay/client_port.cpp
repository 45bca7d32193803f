/*
 * Decides which ClientPort the overlay talks to. PortFor answers the installed port if there is
 * one, otherwise a per-thread ForwardingPort aimed at the given client, whose methods pass
 * arguments and results through unchanged. The installed pointer is the one piece of state shared
 * between threads. Neither the client nor an installed port is owned here, so both must outlive
 * their use through the returned pointer.
 */
#include "overlay/client_port.h"

#include <atomic>

namespace qnet_overlay {
namespace {

// Forwards every call to the real client.
class ForwardingPort final : public ClientPort {
 public:
  // Borrowed. PortFor sets it to a non-null client before handing the port out, and the methods
  // below rely on that because they dereference it unchecked.
  qnet::Client* client = nullptr;

  qnet::Identity identity() override { return client->identity(); }
  bool online() override { return client->online(); }
  std::vector<qnet::Client::Friend> friends() override { return client->friends(); }
  std::vector<qnet::Client::Invite> invites() override { return client->invites(); }
  std::string data_dir() override { return client->data_dir(); }
  void SetLanguage(const std::string& code) override { client->SetLanguage(code); }
  bool IsUnlocked(uint16_t id) override { return client->IsUnlocked(id); }
  uint32_t title_gamerscore() override { return client->title_gamerscore(); }
  uint64_t LoadImage(uint32_t title, uint32_t image) override {
    return client->LoadImage(title, image);
  }
  uint64_t LoadTitle(uint32_t title) override { return client->LoadTitle(title); }
  uint64_t LoadConversation(uint64_t xuid) override { return client->LoadConversation(xuid); }
  uint64_t LoadConversations() override { return client->LoadConversations(); }
  uint64_t LoadMyPresence() override { return client->LoadMyPresence(); }
  uint64_t RefreshInvites() override { return client->RefreshInvites(); }
  uint64_t RefreshFriends() override { return client->RefreshFriends(); }
  uint64_t AddFriend(uint64_t xuid) override { return client->AddFriend(xuid); }
  uint64_t AddFriendByGamertag(const std::string& tag) override {
    return client->AddFriendByGamertag(tag);
  }
  uint64_t RemoveFriend(uint64_t xuid) override { return client->RemoveFriend(xuid); }
  uint64_t SendInvite(uint64_t session, uint64_t xuid) override {
    return client->SendInvite(session, xuid);
  }
  uint64_t AcceptInvite(uint64_t id) override { return client->AcceptInvite(id); }
  uint64_t DeclineInvite(uint64_t id) override { return client->DeclineInvite(id); }
  uint64_t SendMessage(uint64_t xuid, const std::string& text) override {
    return client->SendMessage(xuid, text);
  }
  // The type of the out argument selects the overload here and again in the client, so a ticket is
  // polled with the result type of the request that made it.
  int Poll(uint64_t ticket, qnet::Client::SocialResult& out) override {
    return client->Poll(ticket, out);
  }
  int Poll(uint64_t ticket, qnet::Client::TitleResult& out) override {
    return client->Poll(ticket, out);
  }
  int Poll(uint64_t ticket, qnet::Client::ImageResult& out) override {
    return client->Poll(ticket, out);
  }
};

// Null means that nothing is installed. It is atomic because InstallClientPort and PortFor may run
// on different threads.
std::atomic<ClientPort*> g_installed{nullptr};

}  // namespace

// An installed port wins even when client is null, so a scripted port works with no client at all;
// null comes back only when both are missing.
ClientPort* PortFor(qnet::Client* client) {
  if (ClientPort* installed = g_installed.load()) return installed;
  if (!client) return nullptr;
  // One object per thread, reused by each call: PortFor(a) followed by PortFor(b) on the same
  // thread returns the same address, now aimed at b. Fetch the port again after changing clients,
  // and do not hand the pointer to another thread, since the object dies with its own.
  thread_local ForwardingPort port;  // the render thread is its only user
  port.client = client;
  return &port;
}

// The replaced port is not deleted, and a pointer that PortFor returned earlier keeps leading to
// the old one.
void InstallClientPort(ClientPort* port) { g_installed.store(port); }

}  // namespace qnet_overlay
