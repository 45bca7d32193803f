// The peering pass: the worker learns the reflector once, opens the agent's socket, trades
// candidates with the service and hands the session's members to the agent. The public
// forwarders reach the agent under its own lock only.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qnet/client_impl.h"

namespace qnet {

// Keeps one peering session going between the callers' threads and the worker. StartPeering and
// StopPeering change the session id under mu and close the agent. PumpPeering copies the id, opens
// the agent when it is closed, pumps it, and at intervals publishes the local candidates and hands
// the answer's key and members back to the agent. The pass blocks in network calls without holding
// mu, so it compares the id again afterwards. A start with id 0 or with the current id changes
// nothing.
void Client::StartPeering(uint64_t session_id, uint16_t port) {
  if (session_id == 0) return;
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> g(im.mu);
    if (im.peering_session == session_id) return;
    im.peering_session = session_id;
    im.peering_port = port;
    // Zero makes the last publish look long past, so the new session is not held to the interval
    // left by an earlier one.
    im.last_publish_ms = 0;
  }
  im.agent.set_log(im.options.on_log);
  // PumpPeering passes a port to the agent only when it finds it closed, so the previous session's
  // socket must go before the new peering_port can take effect.
  im.agent.Close();
  im.Wake();
}

// The id is cleared before the agent closes, so a pass blocked in a call finds the id changed and
// closes the agent rather than carrying on.
void Client::StopPeering() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->peering_session = 0;
  }
  impl_->agent.Close();
}

uint64_t Client::peering_session() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->peering_session;
}

int Client::peer_state(uint64_t xuid) const { return impl_->agent.PeerState(xuid); }
bool Client::PeerEndpoint(uint64_t xuid, PeerEndpointInfo& out) const {
  return impl_->agent.Endpoint(xuid, out);
}
std::vector<uint64_t> Client::peers() const { return impl_->agent.Peers(); }
int Client::SendTo(uint64_t xuid, const uint8_t* bytes, size_t length) {
  return impl_->agent.SendTo(xuid, bytes, length);
}
int Client::RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity) {
  return impl_->agent.RecvFrom(xuid, buffer, capacity);
}
int Client::PendingDatagrams() { return impl_->agent.Pending(); }
int Client::nat_type() const { return impl_->agent.nat_type(); }

void Client::Impl::DiscoverReflector() {
  if (reflector_discovered) return;
  // Set before the lookup, so a failed health call is not repeated on every pass.
  reflector_discovered = true;
  const char* env = std::getenv("QNET_PUNCH_ADDR");
  if (env != nullptr && env[0] != '\0') {
    reflector_addr = env;
    Log(LogLevel::kInfo, "reflector from QNET_PUNCH_ADDR: " + reflector_addr);
    return;
  }
  const Response r = Call("GET", "/v1/health", nullptr);
  if (!r.error.empty() || r.status < 200 || r.status > 299) return;
  const json::ParseResult parsed = json::Parse(r.body);
  if (!parsed.ok) return;
  reflector_addr = parsed.value["punch"].AsString();
  if (!reflector_addr.empty())
    Log(LogLevel::kInfo, "reflector at " + reflector_addr);
  else
    Log(LogLevel::kInfo,
        "the server advertises no UDP reflector: local candidates only, so peers must share a "
        "network");
}

namespace {

const char* NatName(int n) {
  switch (n) {
    case 1:
      return "open";
    case 2:
      return "moderate";
    case 3:
      return "strict";
    default:
      return "unknown";
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 32 hex digits give the key; anything else gives zeros.
std::array<uint8_t, 16> ParseKey(const std::string& text) {
  std::array<uint8_t, 16> key{};
  if (text.size() != 32) return key;
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return key;
    // For the digits 'a' and '5', hi is 10 and lo is 5, which gives 10 * 16 + 5 = 165.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::vector<PunchPeer> ParsePeeringMembers(const json::Value& peers_json) {
  std::vector<PunchPeer> list;
  for (size_t i = 0; i < peers_json.size(); ++i) {
    const json::Value& m = peers_json[i];
    PunchPeer p;
    // A member without a readable xuid is dropped whole, while one whose candidates are all
    // unusable stays in the list with no candidates.
    if (!ParseHexId(m["xuid"].AsString(), p.xuid)) continue;
    p.gamertag = m["gamertag"].AsString();
    p.is_host = m["is_host"].AsBool(false);
    const json::Value& cands = m["candidates"];
    for (size_t j = 0; j < cands.size(); ++j) {
      const json::Value& c = cands[j];
      PunchCandidate pc;
      pc.ip = c["ip"].AsString();
      pc.port = uint16_t(c["port"].AsInt(0));
      pc.kind = c["kind"].AsString("host");
      if (pc.ip.empty() || pc.port == 0) continue;
      p.candidates.push_back(std::move(pc));
    }
    list.push_back(std::move(p));
  }
  return list;
}

// Returns how many milliseconds the worker may sleep before the next pass. The id is copied once
// under mu, and the rest of the pass works for that copy.
int64_t Client::Impl::PumpPeering() {
  uint64_t session;
  {
    std::lock_guard<std::mutex> g(mu);
    session = peering_session;
  }
  if (session == 0) return kIdleWaitMs;
  DiscoverReflector();
  // A stop or restart while this pass blocks must not be undone by it.
  auto still_ours = [&] {
    std::lock_guard<std::mutex> g(mu);
    return peering_session == session;
  };
  if (!agent.is_open()) {
    std::string error;
    if (!agent.Open(peering_port, error)) {
      Log(LogLevel::kError, "peering: " + error);
      std::lock_guard<std::mutex> g(mu);
      // Cleared only if it is still this pass's session, since StartPeering may have put in a new
      // id while Open ran.
      if (peering_session == session) peering_session = 0;
      return kIdleWaitMs;
    }
    // The split is at the last colon, so "host:5000" gives "host" and 5000. An address without a
    // colon sets no reflector.
    const size_t colon = reflector_addr.rfind(':');
    if (colon != std::string::npos) {
      const std::string host = reflector_addr.substr(0, colon);
      const uint16_t port =
          uint16_t(std::strtoull(reflector_addr.c_str() + colon + 1, nullptr, 10));
      agent.set_reflector(host, port);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      if (peering_session == session) agent.set_local_xuid(identity.xuid);
    }
    if (!still_ours()) {
      agent.Close();
      return kIdleWaitMs;
    }
  }
  const int64_t next = agent.Pump();
  // Data held for an address the service has not listed yet asks for the quicker cadence.
  bool settled = agent.HeldDatagrams() == 0;
  for (uint64_t x : agent.Peers())
    settled = settled && agent.PeerState(x) == PunchAgent::kStateConnected;
  const int64_t interval = settled ? 5000 : 1000;
  const int64_t now = Now();
  // With last_publish_ms at 10000, now at 10400 and an interval of 1000, the pass ends here and
  // asks for at most 600 ms of sleep.
  if (now - last_publish_ms < interval)
    return std::min<int64_t>(next, last_publish_ms + interval - now);
  // Stamped before the call, so a failed publish also waits out the interval.
  last_publish_ms = now;
  json::Value body = json::Value::Object();
  body.Set("nat_type", json::Value::String(NatName(agent.nat_type())));
  json::Value cands = json::Value::Array();
  for (const PunchCandidate& c : agent.LocalCandidates()) {
    json::Value o = json::Value::Object();
    o.Set("ip", json::Value::String(c.ip));
    o.Set("port", json::Value::Int(c.port));
    o.Set("kind", json::Value::String(c.kind));
    cands.Push(std::move(o));
  }
  body.Set("candidates", std::move(cands));
  const Response r = Call("PUT", "/v1/sessions/" + HexU64(session) + "/candidates", &body);
  // The session may have been stopped or replaced while the PUT blocked; the old session's key and
  // peers must then not reach the agent.
  if (!still_ours()) {
    agent.Close();
    return kIdleWaitMs;
  }
  if (r.error.empty() && r.status >= 200 && r.status <= 299) {
    const json::ParseResult parsed = json::Parse(r.body);
    if (parsed.ok) {
      const std::array<uint8_t, 16> key = ParseKey(parsed.value["key"].AsString());
      agent.set_session(session, key.data());
      agent.SetPeers(ParsePeeringMembers(parsed.value["peers"]));
    }
  } else if (r.error.empty() && (r.status == 403 || r.status == 404)) {
    Log(LogLevel::kInfo, "peering stopped: the session is gone");
    agent.Close();
    std::lock_guard<std::mutex> g(mu);
    if (peering_session == session) peering_session = 0;
  }
  return next;
}

}  // namespace qnet
