#include "tests/support/qnet_fake_client.h"

FakeQnetClient::FakeQnetClient() { QnetSetPort(this); }
FakeQnetClient::~FakeQnetClient() { QnetSetPort(nullptr); }

void FakeQnetClient::Record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeQnetClient::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeQnetClient::ClearRecords() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  presences.clear();
  unlocks.clear();
  statWrites.clear();
  reads.clear();
  readTickets.clear();
}

void FakeQnetClient::Raise(const qnet::Event& event) {
  if (startedWith.on_event) startedWith.on_event(event);
}

void FakeQnetClient::Log(qnet::LogLevel level, const std::string& text) {
  if (startedWith.on_log) startedWith.on_log(level, text);
}

bool FakeQnetClient::Start(qnet::Options options) {
  Record("Start");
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
  reads.push_back(request);
  if (refuseReads) return 0;
  const uint64_t ticket = nextTicket++;
  readTickets.push_back(ticket);
  stats_[ticket] = Scripted{};
  return ticket;
}

void FakeQnetClient::FinishStats(uint64_t ticket, int state, qnet::Client::StatsResult result) {
  std::lock_guard lock(mutex_);
  stats_[ticket] = Scripted{state, std::move(result)};
}

int FakeQnetClient::Poll(uint64_t ticket, qnet::Client::StatsResult& out) {
  std::lock_guard lock(mutex_);
  auto it = stats_.find(ticket);
  if (it == stats_.end()) return 0;
  if (it->second.state == 1) return 1;
  const int state = it->second.state;
  out = std::move(it->second.result);
  stats_.erase(it);
  return state;
}

int FakeQnetClient::Poll(uint64_t, qnet::Client::SocialResult&) { return 0; }

void FakeQnetClient::Forget(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  stats_.erase(ticket);
}

std::vector<qnet::Client::Friend> FakeQnetClient::friends() {
  std::lock_guard lock(mutex_);
  return friendList;
}

std::vector<uint64_t> FakeQnetClient::mute_list() {
  std::lock_guard lock(mutex_);
  return mutes;
}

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
