// The online glue's one way to the service client: everything the glue asks of
// qnet::Client goes through this port, so tests can script the client's answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qnet/client.h"

class QnetClientPort {
 public:
  virtual ~QnetClientPort() = default;

  // The client itself, for the overlay (null for a scripted port).
  virtual qnet::Client* client() = 0;
  virtual bool Start(qnet::Options options) = 0;
  virtual qnet::Identity identity() = 0;
  virtual bool online() = 0;
  // The peer channel (the socket and QoS imports): the agent's own forwards.
  virtual uint64_t peering_session() = 0;
  // 0 unknown, 1 punching, 2 connected, 3 failed.
  virtual int peer_state(uint64_t xuid) = 0;
  virtual bool PeerEndpoint(uint64_t xuid, qnet::Client::PeerEndpointInfo& out) = 0;
  // The length sent, or -1 (no open path, or above 2020 bytes).
  virtual int SendTo(uint64_t xuid, const uint8_t* bytes, size_t length) = 0;
  // The bytes copied, 0 when nothing waits, -1 when the channel is closed.
  virtual int RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity) = 0;
  virtual int PendingDatagrams() = 0;
  virtual std::string status() = 0;
  virtual void SetPresence(const qnet::Client::PresenceUpdate& presence) = 0;
  virtual int64_t pending_writes() = 0;
  virtual bool Flush(int ms) = 0;
  virtual std::string captures_dir() = 0;
  virtual void Unlock(const std::vector<uint16_t>& ids) = 0;
  virtual void WriteStats(const std::vector<qnet::Client::StatView>& views) = 0;
  virtual uint64_t ReadStats(const qnet::Client::StatsReadRequest& request) = 0;
  // 0 unknown ticket, 1 pending, 2 done and ok, 3 done and failed.
  virtual int Poll(uint64_t ticket, qnet::Client::StatsResult& out) = 0;
  virtual int Poll(uint64_t ticket, qnet::Client::SocialResult& out) = 0;
  virtual void Forget(uint64_t ticket) = 0;
  // Sorted by gamertag.
  virtual std::vector<qnet::Client::Friend> friends() = 0;
  virtual std::vector<uint64_t> mute_list() = 0;
  // The invitation this run was launched into; false (out untouched) when there is none.
  virtual bool AcceptedInvite(qnet::Client::Invite& out) = 0;
  virtual uint64_t AcceptInvite(uint64_t inviteId) = 0;
  // 0 unknown, 1 open, 2 moderate, 3 strict.
  virtual int nat_type() = 0;
  // Sessions: each a ticket polled with the SessionResult overload.
  virtual uint64_t CreateSession(const qnet::Client::SessionCreateRequest& request) = 0;
  virtual uint64_t SearchSessions(const qnet::Client::SessionSearchRequest& request) = 0;
  virtual uint64_t GetSessionDetails(uint64_t session) = 0;
  virtual uint64_t ModifySession(uint64_t session,
                                 const qnet::Client::SessionUpdateRequest& request) = 0;
  virtual uint64_t JoinSession(uint64_t session, bool privateSlot) = 0;
  virtual uint64_t LeaveSession(uint64_t session) = 0;
  virtual uint64_t DeleteSession(uint64_t session) = 0;
  virtual uint64_t MigrateHost(uint64_t session, uint64_t newHost) = 0;
  virtual int Poll(uint64_t ticket, qnet::Client::SessionResult& out) = 0;
  // Peering for one session at a time, on the game's UDP port.
  virtual void StartPeering(uint64_t sessionId, uint16_t port) = 0;
  virtual void StopPeering() = 0;
};

// The port in force: qnet::Client::Instance() unless a test installed another.
QnetClientPort& QnetPort();
// Installs a port (null restores the client's own); set before the glue is used.
void QnetSetPort(QnetClientPort* port);
