// One datagram into the peer agent's classifier, from one of three sources: the connected
// member's path, an address no member uses, or a member that has no path yet. Nothing
// crashes, and data comes out only from a connected member's current path, whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qnet/peer_wire.h"
#include "qnet/punch_agent.h"

namespace {
constexpr uint64_t kSession = 0x00000000c0ffee01ull;
constexpr uint64_t kSelf = 0x9000000000000001ull;
constexpr uint64_t kPathed = 0x9000000000000002ull;
constexpr uint64_t kUnpathed = 0x9000000000000003ull;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using qnet::PunchAgent;
  PunchAgent agent(
      PunchAgent::Hooks{[] { return int64_t(1000); },
                        [] { return std::optional(std::vector<PunchAgent::Interface>{}); }});
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  agent.set_local_xuid(kSelf);
  agent.set_session(kSession, key);
  qnet::PunchPeer a{kPathed, "a", false, {{"10.0.0.2", 4000, "host"}}};
  qnet::PunchPeer b{kUnpathed, "b", false, {{"10.0.0.3", 4000, "host"}}};
  agent.SetPeers({a, b});
  const PunchAgent::Endpoint4 path{0x0a000002, 4000};
  {
    uint8_t probe[qnet::peerwire::kHeaderSize];
    qnet::peerwire::WriteHeader(probe, {qnet::peerwire::kProbe, kSession, kPathed, 7});
    auto lock = agent.Lock();
    agent.HandleControl(probe, sizeof probe, path);
  }
  if (agent.PeerState(kPathed) != PunchAgent::kStateConnected) std::abort();

  const PunchAgent::Endpoint4 sources[3] = {path, {0x0a000009, 4001}, {0x0a000003, 4000}};
  const PunchAgent::Endpoint4 from = sources[data[0] % 3];
  const uint8_t* dg = data + 1;
  const size_t len = std::min(size - 1, qnet::peerwire::kMaxDatagram);
  std::optional<PunchAgent::DataResult> got;
  {
    auto lock = agent.Lock();
    got = agent.HandleControl(dg, len, from);
  }
  if (got) {
    if (got->xuid != kPathed && got->xuid != kUnpathed) std::abort();
    if (got->payload.size() != len - qnet::peerwire::kHeaderSize) std::abort();
    qnet::PeerEndpointInfo info;
    if (!agent.Endpoint(got->xuid, info)) std::abort();
    const std::string want = from.ToString();
    if (info.ip + ":" + std::to_string(info.port) != want) std::abort();
    // The source must have been the path before the datagram too: data moves no path.
    if (got->xuid == kPathed && !(from == path)) std::abort();
    if (got->xuid == kUnpathed) std::abort();
  }
  return 0;
}
