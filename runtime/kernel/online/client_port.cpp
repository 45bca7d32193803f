// The default port: the process-wide service client.
#include "runtime/kernel/online/client_port.h"

#include <atomic>

namespace {
// Keeps no state of its own: each method passes its arguments to the one client instance and
// returns the answer unchanged, so behaviour belongs in the client, not here.
class DefaultPort final : public QnetClientPort {
 public:
  // Hands out the instance pointer as it is, whereas the other methods go through c() and
  // dereference it.
  qnet::Client* client() override { return qnet::Client::Instance(); }
  bool Start(qnet::Options options) override { return c().Start(std::move(options)); }
  qnet::Identity identity() override { return c().identity(); }
  bool online() override { return c().online(); }
  uint64_t peering_session() override { return c().peering_session(); }
  int peer_state(uint64_t xuid) override { return c().peer_state(xuid); }
  bool PeerEndpoint(uint64_t xuid, qnet::Client::PeerEndpointInfo& out) override {
    return c().PeerEndpoint(xuid, out);
  }
  int SendTo(uint64_t xuid, const uint8_t* bytes, size_t length) override {
    return c().SendTo(xuid, bytes, length);
  }
  int RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity) override {
    return c().RecvFrom(xuid, buffer, capacity);
  }
  int PendingDatagrams() override { return c().PendingDatagrams(); }
  std::string status() override { return c().status(); }
  void SetPresence(const qnet::Client::PresenceUpdate& p) override { c().SetPresence(p); }
  int64_t pending_writes() override { return c().pending_writes(); }
  bool Flush(int ms) override { return c().Flush(ms); }
  std::string captures_dir() override { return c().captures_dir(); }
  void Unlock(const std::vector<uint16_t>& ids) override { c().Unlock(ids); }
  void WriteStats(const std::vector<qnet::Client::StatView>& v) override { c().WriteStats(v); }
  uint64_t ReadStats(const qnet::Client::StatsReadRequest& r) override { return c().ReadStats(r); }
  // The type of `out` picks the overload, so a caller chooses stats, social or session results by
  // the variable it passes.
  int Poll(uint64_t t, qnet::Client::StatsResult& out) override { return c().Poll(t, out); }
  int Poll(uint64_t t, qnet::Client::SocialResult& out) override { return c().Poll(t, out); }
  void Forget(uint64_t ticket) override { c().Forget(ticket); }
  std::vector<qnet::Client::Friend> friends() override;
  std::vector<uint64_t> mute_list() override;
  bool AcceptedInvite(qnet::Client::Invite& out) override;
  uint64_t AcceptInvite(uint64_t inviteId) override;
  int nat_type() override { return c().nat_type(); }
  uint64_t CreateSession(const qnet::Client::SessionCreateRequest& r) override {
    return c().CreateSession(r);
  }
  uint64_t SearchSessions(const qnet::Client::SessionSearchRequest& r) override {
    return c().SearchSessions(r);
  }
  uint64_t GetSessionDetails(uint64_t s) override { return c().GetSessionDetails(s); }
  uint64_t ModifySession(uint64_t s, const qnet::Client::SessionUpdateRequest& r) override {
    return c().ModifySession(s, r);
  }
  uint64_t JoinSession(uint64_t s, bool priv) override { return c().JoinSession(s, priv); }
  uint64_t LeaveSession(uint64_t s) override { return c().LeaveSession(s); }
  uint64_t DeleteSession(uint64_t s) override { return c().DeleteSession(s); }
  uint64_t MigrateHost(uint64_t s, uint64_t h) override { return c().MigrateHost(s, h); }
  int Poll(uint64_t t, qnet::Client::SessionResult& out) override { return c().Poll(t, out); }
  void StartPeering(uint64_t s, uint16_t port) override { c().StartPeering(s, port); }
  void StopPeering() override { c().StopPeering(); }

 private:
  // Asks for the instance on each call instead of caching it, and dereferences it unchecked, so
  // Instance() must not return null here.
  static qnet::Client& c() { return *qnet::Client::Instance(); }
};

std::vector<qnet::Client::Friend> DefaultPort::friends() { return c().friends(); }
std::vector<uint64_t> DefaultPort::mute_list() { return c().mute_list(); }
bool DefaultPort::AcceptedInvite(qnet::Client::Invite& out) { return c().AcceptedInvite(out); }
uint64_t DefaultPort::AcceptInvite(uint64_t inviteId) { return c().AcceptInvite(inviteId); }

// Constructing this does not touch the client; Instance() is first reached when a method is
// called.
DefaultPort g_default;
// Null means that no replacement is installed and the default port is in use.
std::atomic<QnetClientPort*> g_port{nullptr};
}  // namespace

QnetClientPort& QnetPort() {
  // Loaded once into a local, so the null test and the dereference see the same port even if
  // another thread swaps it in between. A caller that keeps the returned reference stays on the
  // old port after a swap.
  QnetClientPort* p = g_port.load(std::memory_order_acquire);
  return p != nullptr ? *p : g_default;
}

// Passing null brings the default port back. The pointer is stored without taking ownership, so
// the port has to outlive its use. The release store pairs with the acquire load in QnetPort,
// making the port's setup visible to threads that pick it up.
void QnetSetPort(QnetClientPort* port) { g_port.store(port, std::memory_order_release); }
