/*
 * Plays the online service for tests inside the process: requests are kept for inspection and
 * answers come from values the test sets. Requests that finish later draw a ticket from one shared
 * counter; the test scripts an outcome for it, and the matching Poll hands that over once and
 * drops it. Two locks divide the state: mutex_ covers the call log, the tickets and the copied
 * script values, while peerMutex_ covers the peers and the datagram queues.
 */
#include "tests/support/qnet_fake_client.h"

#include <algorithm>

FakeQnetClient::FakeQnetClient() { QnetSetPort(this); }
FakeQnetClient::~FakeQnetClient() { QnetSetPort(nullptr); }

// Takes mutex_ itself, so callers record first and lock afterwards; std::mutex is not recursive,
// and calling this with the lock held would deadlock.
void FakeQnetClient::Record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeQnetClient::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Clears records only. The scripted tickets and nextTicket stay, so a ticket handed out earlier
// can still be finished and polled, and new numbers do not repeat old ones.
void FakeQnetClient::ClearRecords() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  presences.clear();
  unlocks.clear();
  statWrites.clear();
  reads.clear();
  readTickets.clear();
  creates.clear();
  searches.clear();
  updates.clear();
  sessionTickets.clear();
}

// Runs the callback on the calling thread without holding mutex_, so the callback may call back
// into this object. With no callback set it does nothing.
void FakeQnetClient::Raise(const qnet::Event& event) {
  if (startedWith.on_event) startedWith.on_event(event);
}

void FakeQnetClient::Log(qnet::LogLevel level, const std::string& text) {
  if (startedWith.on_log) startedWith.on_log(level, text);
}

bool FakeQnetClient::Start(qnet::Options options) {
  Record("Start");
  // Kept even when startResult is false, so the callbacks can be raised after a refused start too.
  startedWith = std::move(options);
  return startResult;
}

qnet::Identity FakeQnetClient::identity() {
  std::lock_guard lock(mutex_);
  return id;
}

bool FakeQnetClient::online() { return isOnline.load(); }

std::string FakeQnetClient::status() {
  std::lock_guard lock(mutex_);
  return statusText;
}

void FakeQnetClient::SetPresence(const qnet::Client::PresenceUpdate& presence) {
  Record("SetPresence");
  std::lock_guard lock(mutex_);
  presences.push_back(presence);
}

int64_t FakeQnetClient::pending_writes() { return pendingWrites; }

bool FakeQnetClient::Flush(int ms) {
  // Returns at once without waiting; the timeout shows only in the record, as in "Flush 500".
  Record("Flush " + std::to_string(ms));
  return true;
}

std::string FakeQnetClient::captures_dir() { return capturesDir; }

void FakeQnetClient::Unlock(const std::vector<uint16_t>& ids) {
  Record("Unlock");
  std::lock_guard lock(mutex_);
  unlocks.push_back(ids);
}

void FakeQnetClient::WriteStats(const std::vector<qnet::Client::StatView>& views) {
  Record("WriteStats");
  std::lock_guard lock(mutex_);
  statWrites.push_back(views);
}

uint64_t FakeQnetClient::ReadStats(const qnet::Client::StatsReadRequest& request) {
  Record("ReadStats");
  std::lock_guard lock(mutex_);
  // Stored before the refusal check, so a refused read still appears in reads but adds nothing to
  // readTickets; after a refusal the two lists no longer line up by index.
  reads.push_back(request);
  if (refuseReads) return 0;
  const uint64_t ticket = nextTicket++;
  readTickets.push_back(ticket);
  stats_[ticket] = Scripted{};
  return ticket;
}

void FakeQnetClient::FinishStats(uint64_t ticket, int state, qnet::Client::StatsResult result) {
  std::lock_guard lock(mutex_);
  // Assigning through the index creates the entry when the ticket is unknown, so a forgotten or
  // already collected ticket becomes pollable again.
  stats_[ticket] = Scripted{state, std::move(result)};
}

// Returns 0 for an unknown ticket and 1 while pending, leaving out untouched in both cases. A
// finished ticket is used up: if ReadStats gave 100, Poll(100) is 1; after FinishStats(100, 2, r)
// it is 2 once, then 0.
int FakeQnetClient::Poll(uint64_t ticket, qnet::Client::StatsResult& out) {
  std::lock_guard lock(mutex_);
  auto it = stats_.find(ticket);
  if (it == stats_.end()) return 0;
  if (it->second.state == 1) return 1;
  // Copied out because erasing the entry invalidates the iterator.
  const int state = it->second.state;
  out = std::move(it->second.result);
  stats_.erase(it);
  return state;
}

int FakeQnetClient::Poll(uint64_t ticket, qnet::Client::SocialResult& out) {
  std::lock_guard lock(mutex_);
  auto it = social_.find(ticket);
  if (it == social_.end()) return 0;
  if (it->second.state == 1) return 1;
  const int state = it->second.state;
  out = std::move(it->second.result);
  social_.erase(it);
  return state;
}

void FakeQnetClient::FinishSocial(uint64_t ticket, int state, qnet::Client::SocialResult result) {
  std::lock_guard lock(mutex_);
  social_[ticket] = ScriptedSocial{state, std::move(result)};
}

void FakeQnetClient::Forget(uint64_t ticket) {
  Record("Forget " + std::to_string(ticket));
  std::lock_guard lock(mutex_);
  // Tickets come from one counter, so a number handed out belongs to one kind of request and
  // erasing it from both maps needs no check of which.
  stats_.erase(ticket);
  sessions_.erase(ticket);
}

// Shared tail of the session requests: the call is recorded even when refused, and an accepted one
// gets a pending entry for FinishSession to overwrite.
uint64_t FakeQnetClient::SessionTicket(std::string call) {
  Record(std::move(call));
  std::lock_guard lock(mutex_);
  if (refuseSessions) return 0;
  const uint64_t ticket = nextTicket++;
  sessionTickets.push_back(ticket);
  sessions_[ticket] = ScriptedSession{};
  return ticket;
}

uint64_t FakeQnetClient::LastSessionTicket() {
  std::lock_guard lock(mutex_);
  return sessionTickets.empty() ? 0 : sessionTickets.back();
}

void FakeQnetClient::FinishSession(uint64_t ticket, int state, qnet::Client::SessionResult result) {
  std::lock_guard lock(mutex_);
  sessions_[ticket] = ScriptedSession{state, std::move(result)};
}

int FakeQnetClient::Poll(uint64_t ticket, qnet::Client::SessionResult& out) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(ticket);
  if (it == sessions_.end()) return 0;
  if (it->second.state == 1) return 1;
  const int state = it->second.state;
  out = std::move(it->second.result);
  sessions_.erase(it);
  return state;
}

uint64_t FakeQnetClient::CreateSession(const qnet::Client::SessionCreateRequest& request) {
  {
    // The inner scope releases mutex_ before SessionTicket locks it again. Request and ticket are
    // therefore stored under separate locks, and concurrent callers may see the two lists in
    // different orders.
    std::lock_guard lock(mutex_);
    creates.push_back(request);
  }
  return SessionTicket("CreateSession");
}

uint64_t FakeQnetClient::SearchSessions(const qnet::Client::SessionSearchRequest& request) {
  {
    std::lock_guard lock(mutex_);
    searches.push_back(request);
  }
  return SessionTicket("SearchSessions " + std::to_string(request.max_results));
}

uint64_t FakeQnetClient::GetSessionDetails(uint64_t session) {
  return SessionTicket("GetSessionDetails " + std::to_string(session));
}

uint64_t FakeQnetClient::ModifySession(uint64_t session,
                                       const qnet::Client::SessionUpdateRequest& request) {
  {
    std::lock_guard lock(mutex_);
    updates.push_back(request);
  }
  // A request that carries no state is recorded as -1, for example "ModifySession 7 state -1".
  return SessionTicket("ModifySession " + std::to_string(session) + " state " +
                       std::to_string(request.has_state ? request.state : -1));
}

uint64_t FakeQnetClient::JoinSession(uint64_t session, bool privateSlot) {
  return SessionTicket("JoinSession " + std::to_string(session) + " " +
                       std::to_string(int(privateSlot)));
}

uint64_t FakeQnetClient::LeaveSession(uint64_t session) {
  return SessionTicket("LeaveSession " + std::to_string(session));
}

uint64_t FakeQnetClient::DeleteSession(uint64_t session) {
  return SessionTicket("DeleteSession " + std::to_string(session));
}

uint64_t FakeQnetClient::MigrateHost(uint64_t session, uint64_t newHost) {
  return SessionTicket("MigrateHost " + std::to_string(session) + " " + std::to_string(newHost));
}

void FakeQnetClient::StartPeering(uint64_t sessionId, uint16_t port) {
  Record("StartPeering " + std::to_string(sessionId) + " " + std::to_string(port));
}

void FakeQnetClient::StopPeering() { Record("StopPeering"); }

std::vector<qnet::Client::Friend> FakeQnetClient::friends() {
  std::lock_guard lock(mutex_);
  return friendList;
}

std::vector<uint64_t> FakeQnetClient::mute_list() {
  std::lock_guard lock(mutex_);
  return mutes;
}

// Does not use the invite up: repeated calls return the same one until the test clears the flag.
bool FakeQnetClient::AcceptedInvite(qnet::Client::Invite& out) {
  std::lock_guard lock(mutex_);
  if (!haveAcceptedInvite) return false;
  out = acceptedInvite;
  return true;
}

uint64_t FakeQnetClient::AcceptInvite(uint64_t inviteId) {
  Record("AcceptInvite " + std::to_string(inviteId));
  std::lock_guard lock(mutex_);
  return nextTicket++;
}

int FakeQnetClient::nat_type() { return nat; }

void FakeQnetClient::SetPeer(uint64_t xuid, int state, uint32_t rttMs) {
  std::lock_guard lock(peerMutex_);
  // Replaces both values, so a call that omits rttMs resets an earlier round trip to 0.
  peers_[xuid] = {state, rttMs};
}

void FakeQnetClient::Deliver(uint64_t xuid, std::vector<uint8_t> payload) {
  std::lock_guard lock(peerMutex_);
  // Queued whatever the member's state, even for one never passed to SetPeer.
  inbound_.emplace_back(xuid, std::move(payload));
}

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> FakeQnetClient::Sent() {
  std::lock_guard lock(peerMutex_);
  return {sent_.begin(), sent_.end()};
}

uint64_t FakeQnetClient::peering_session() { return peeringSession.load(); }

int FakeQnetClient::peer_state(uint64_t xuid) {
  std::lock_guard lock(peerMutex_);
  auto it = peers_.find(xuid);
  return it == peers_.end() ? 0 : it->second.state;
}

bool FakeQnetClient::PeerEndpoint(uint64_t xuid, qnet::Client::PeerEndpointInfo& out) {
  std::lock_guard lock(peerMutex_);
  auto it = peers_.find(xuid);
  if (it == peers_.end() || it->second.state != 2) return false;
  // The endpoint is fixed for every connected member; only the round trip comes from the script.
  out.ip = "127.0.0.1";
  out.port = 3074;
  out.rtt_ms = it->second.rtt;
  return true;
}

int FakeQnetClient::SendTo(uint64_t xuid, const uint8_t* bytes, size_t length) {
  std::lock_guard lock(peerMutex_);
  auto it = peers_.find(xuid);
  // A length of exactly 2020 is accepted; 2021 is refused, and a refused datagram is neither
  // stored nor echoed.
  if (channelClosed || length > 2020 || it == peers_.end() || it->second.state != 2) return -1;
  std::vector<uint8_t> payload(bytes, bytes + length);
  if (echoPeers && length >= 4) {
    std::vector<uint8_t> back = payload;
    // Swaps bytes 0-1 with bytes 2-3, so 0A 01 0B 02 comes back as 0B 02 0A 01. It works on a copy
    // because sent_ must keep the datagram as it went out; anything under 4 bytes is not echoed.
    std::swap_ranges(back.begin(), back.begin() + 2, back.begin() + 2);
    inbound_.emplace_back(xuid, std::move(back));
  }
  sent_.emplace_back(xuid, std::move(payload));
  // Dropping the oldest entry bounds memory in long runs.
  if (sent_.size() > 16384) sent_.pop_front();
  return int(length);
}

// Returns -1 when the channel is closed, even with datagrams waiting, and 0 when none wait. A
// datagram longer than capacity is cut, and its remainder is lost with the pop.
int FakeQnetClient::RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity) {
  std::lock_guard lock(peerMutex_);
  if (channelClosed) return -1;
  if (inbound_.empty()) return 0;
  // These are references into the queue's front element, so the copying must finish before
  // pop_front destroys it.
  auto& [from, bytes] = inbound_.front();
  const size_t n = std::min(capacity, bytes.size());
  std::copy_n(bytes.begin(), n, buffer);
  xuid = from;
  inbound_.pop_front();
  return int(n);
}

int FakeQnetClient::PendingDatagrams() {
  channelPolls.fetch_add(1);
  std::lock_guard lock(peerMutex_);
  return int(inbound_.size());
}
