// A scripted service client for the online glue's tests: the online flag, identity, friends
// and the other accessors are plain fields; tickets get scripted results; every call is
// recorded; events reach the callbacks the glue installed at Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/kernel/online/client_port.h"

class FakeQnetClient final : public QnetClientPort {
 public:
  // Installs itself as the glue's port; the destructor restores the default.
  FakeQnetClient();
  ~FakeQnetClient() override;

  // --- script ---
  std::atomic<bool> isOnline{false};
  bool startResult = true;
  int nat = 0;
  int64_t pendingWrites = 0;
  std::string statusText = "offline";
  std::string capturesDir = "/tmp/captures";
  // Guarded by mutex() for tests that change them while threads run.
  qnet::Identity id;
  std::vector<qnet::Client::Friend> friendList;
  std::vector<uint64_t> mutes;
  bool haveAcceptedInvite = false;
  qnet::Client::Invite acceptedInvite;
  uint64_t nextTicket = 100;
  // The answer the next ReadStats tickets get: 1 pending until Finish, else this state.
  void FinishStats(uint64_t ticket, int state, qnet::Client::StatsResult result);
  // A ticket ReadStats will refuse with (0) when set.
  bool refuseReads = false;
  // Session tickets stay pending (1) until FinishSession gives them a state and result.
  void FinishSession(uint64_t ticket, int state, qnet::Client::SessionResult result);
  // The session requests answer ticket 0 when set.
  bool refuseSessions = false;
  // Social tickets (AcceptInvite) stay unknown (0) unless FinishSocial scripts them.
  void FinishSocial(uint64_t ticket, int state, qnet::Client::SocialResult result);

  // --- the in-memory peer channel ---
  // A member's path: state (0 unknown, 1 punching, 2 connected, 3 failed) and round trip.
  // Sends reach only connected members; with `echoPeers` every member bounces each datagram
  // straight back with its two ports swapped, as a peer echoing to the sender's port would.
  void SetPeer(uint64_t xuid, int state, uint32_t rttMs = 0);
  // A datagram arriving from a member.
  void Deliver(uint64_t xuid, std::vector<uint8_t> payload);
  // What the channel carried out (the newest 16384), oldest first.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Sent();
  std::atomic<bool> echoPeers{false};
  std::atomic<bool> channelClosed{false};
  std::atomic<uint64_t> peeringSession{0};
  // How often the channel was asked for waiting datagrams.
  std::atomic<uint64_t> channelPolls{0};

  // --- recorded ---
  std::vector<std::string> Calls();
  // Forgets the recorded calls, requests and writes (long runs).
  void ClearRecords();
  std::vector<qnet::Client::PresenceUpdate> presences;
  std::vector<std::vector<uint16_t>> unlocks;
  std::vector<std::vector<qnet::Client::StatView>> statWrites;
  std::vector<qnet::Client::StatsReadRequest> reads;
  std::vector<uint64_t> readTickets;
  // Guarded by mutex(): the session requests in order and their tickets.
  std::vector<qnet::Client::SessionCreateRequest> creates;
  std::vector<qnet::Client::SessionSearchRequest> searches;
  std::vector<qnet::Client::SessionUpdateRequest> updates;
  std::vector<uint64_t> sessionTickets;
  // The last session ticket handed out (0 before any).
  uint64_t LastSessionTicket();
  qnet::Options startedWith;

  // Raises an event through the callback the glue gave Start.
  void Raise(const qnet::Event& event);
  void Log(qnet::LogLevel level, const std::string& text);
  std::mutex& mutex() { return mutex_; }

  // --- port ---
  qnet::Client* client() override { return nullptr; }
  bool Start(qnet::Options options) override;
  qnet::Identity identity() override;
  bool online() override;
  std::string status() override;
  void SetPresence(const qnet::Client::PresenceUpdate& presence) override;
  int64_t pending_writes() override;
  bool Flush(int ms) override;
  std::string captures_dir() override;
  void Unlock(const std::vector<uint16_t>& ids) override;
  void WriteStats(const std::vector<qnet::Client::StatView>& views) override;
  uint64_t ReadStats(const qnet::Client::StatsReadRequest& request) override;
  int Poll(uint64_t ticket, qnet::Client::StatsResult& out) override;
  int Poll(uint64_t ticket, qnet::Client::SocialResult& out) override;
  void Forget(uint64_t ticket) override;
  std::vector<qnet::Client::Friend> friends() override;
  std::vector<uint64_t> mute_list() override;
  bool AcceptedInvite(qnet::Client::Invite& out) override;
  uint64_t AcceptInvite(uint64_t inviteId) override;
  int nat_type() override;
  uint64_t peering_session() override;
  int peer_state(uint64_t xuid) override;
  bool PeerEndpoint(uint64_t xuid, qnet::Client::PeerEndpointInfo& out) override;
  int SendTo(uint64_t xuid, const uint8_t* bytes, size_t length) override;
  int RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity) override;
  int PendingDatagrams() override;
  uint64_t CreateSession(const qnet::Client::SessionCreateRequest& request) override;
  uint64_t SearchSessions(const qnet::Client::SessionSearchRequest& request) override;
  uint64_t GetSessionDetails(uint64_t session) override;
  uint64_t ModifySession(uint64_t session,
                         const qnet::Client::SessionUpdateRequest& request) override;
  uint64_t JoinSession(uint64_t session, bool privateSlot) override;
  uint64_t LeaveSession(uint64_t session) override;
  uint64_t DeleteSession(uint64_t session) override;
  uint64_t MigrateHost(uint64_t session, uint64_t newHost) override;
  int Poll(uint64_t ticket, qnet::Client::SessionResult& out) override;
  void StartPeering(uint64_t sessionId, uint16_t port) override;
  void StopPeering() override;

 private:
  void Record(std::string call);
  std::mutex mutex_;
  std::vector<std::string> calls_;
  struct Scripted {
    int state = 1;
    qnet::Client::StatsResult result;
  };
  std::map<uint64_t, Scripted> stats_;
  // The agent's lock of the channel.
  std::mutex peerMutex_;
  struct Peer {
    int state = 0;
    uint32_t rtt = 0;
  };
  std::map<uint64_t, Peer> peers_;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> inbound_, sent_;
  uint64_t SessionTicket(std::string call);
  struct ScriptedSession {
    int state = 1;
    qnet::Client::SessionResult result;
  };
  std::map<uint64_t, ScriptedSession> sessions_;
  struct ScriptedSocial {
    int state = 1;
    qnet::Client::SocialResult result;
  };
  std::map<uint64_t, ScriptedSocial> social_;
};
