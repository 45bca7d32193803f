// A short sequence of datagrams into the peer agent's classifier, each from one of four
// sources, with the agent's state carried from one to the next: member A's listed address
// (its path once it speaks), A's second address (listed only from the step that lists it:
// the service's list can lag behind a member's first datagrams), an address no member uses,
// and member B's listed address. An input is a run of steps; a step is one byte (its low two
// bits pick the source; 0xFF lists A's second address instead), a length byte and that many
// datagram bytes.
//
// After every step: nothing crashed; a path is only ever one of the member's listed
// addresses (the nonces that could make another source a path are random and never sent
// anywhere the fuzzer sees); data comes out only from the member's current path or one of
// its listed addresses, whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qnet/peer_wire.h"
#include "qnet/punch_agent.h"

namespace {
constexpr uint64_t kSession = 0x00000000c0ffee01ull;
constexpr uint64_t kSelf = 0x9000000000000001ull;
constexpr uint64_t kA = 0x9000000000000002ull;
constexpr uint64_t kB = 0x9000000000000003ull;
constexpr int kMaxSteps = 8;
using qnet::PunchAgent;
using Ep = PunchAgent::Endpoint4;

const Ep kSources[4] = {
    {0x0a000002, 4000}, {0x0a000005, 4000}, {0x0a000009, 4001}, {0x0a000003, 4000}};

std::vector<qnet::PunchPeer> Members(bool second_listed) {
  qnet::PunchPeer a{kA, "a", false, {{"10.0.0.2", 4000, "host"}}};
  if (second_listed) a.candidates.push_back({"10.0.0.5", 4000, "srflx"});
  qnet::PunchPeer b{kB, "b", false, {{"10.0.0.3", 4000, "host"}}};
  return {a, b};
}

bool Listed(uint64_t xuid, const Ep& e, bool second_listed) {
  if (xuid == kA) return e == kSources[0] || (second_listed && e == kSources[1]);
  if (xuid == kB) return e == kSources[3];
  return false;
}

// The member's path as the agent reports it, or a zero endpoint.
Ep PathOf(const PunchAgent& agent, uint64_t xuid) {
  qnet::PeerEndpointInfo info;
  if (!agent.Endpoint(xuid, info)) return {};
  uint32_t ip = 0;
  if (!qnet::ParseIpv4(info.ip, ip)) std::abort();
  return {ip, info.port};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PunchAgent agent(
      PunchAgent::Hooks{[] { return int64_t(1000); },
                        [] { return std::optional(std::vector<PunchAgent::Interface>{}); }});
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  agent.set_local_xuid(kSelf);
  agent.set_session(kSession, key);
  bool second_listed = false;
  agent.SetPeers(Members(second_listed));

  size_t at = 0;
  for (int step = 0; step < kMaxSteps && at + 2 <= size; ++step) {
    const uint8_t op = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* dg = data + at + 2;
    at += 2 + len;
    if (op == 0xFF) {
      second_listed = true;
      agent.SetPeers(Members(second_listed));
    } else {
      const Ep from = kSources[op & 3];
      const Ep path_before = PathOf(agent, kA);
      const Ep b_before = PathOf(agent, kB);
      std::optional<PunchAgent::DataResult> got;
      {
        auto lock = agent.Lock();
        got = agent.HandleControl(dg, len, from);
      }
      if (got) {
        if (got->xuid != kA && got->xuid != kB) std::abort();
        if (got->payload.size() != len - qnet::peerwire::kHeaderSize) std::abort();
        // Data moves no path, and comes only from the path or a listed address.
        const Ep before = got->xuid == kA ? path_before : b_before;
        if (before.zero()) std::abort();
        if (!(from == before) && !Listed(got->xuid, from, second_listed)) std::abort();
        if (!(PathOf(agent, got->xuid) == before)) std::abort();
      }
    }
    for (uint64_t xuid : {kA, kB}) {
      const Ep path = PathOf(agent, xuid);
      if (!path.zero() && !Listed(xuid, path, second_listed)) std::abort();
    }
    if (agent.HeldDatagrams() > int(PunchAgent::kInboxCap) * 2) std::abort();
  }
  return 0;
}
