// The UDP peer agent: one non-blocking socket, the reflector's view of our public address,
// hole punching towards every other session member, keep-alives, and an inbox per sender.
// It has no thread; every call runs on its caller's thread under the agent's lock, and the
// socket is read only inside a call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qnet/client.h"

namespace qnet {

// On when QNET_WIRE_LOG is set, not empty and not "0"; read once.
bool WireLogOn();
// A uniformly distributed word from the kernel's generator.
uint32_t RandomU32();

struct PunchCandidate {
  std::string ip;
  uint16_t port = 0;
  std::string kind;
};

struct PunchPeer {
  uint64_t xuid = 0;
  std::string gamertag;
  bool is_host = false;
  std::vector<PunchCandidate> candidates;
};

// Parses a dotted IPv4 literal (four decimal parts of 0..255) into host order.
bool ParseIpv4(const std::string& text, uint32_t& out);

class PunchAgent {
 public:
  struct Endpoint4 {
    uint32_t ip = 0;  // host order, a.b.c.d is a<<24|b<<16|c<<8|d
    uint16_t port = 0;
    bool zero() const { return ip == 0 || port == 0; }
    std::string ToString() const;
    bool operator==(const Endpoint4&) const = default;
  };

  struct Peer {
    uint64_t xuid = 0;
    std::string gamertag;
    std::vector<Endpoint4> candidates;
    Endpoint4 endpoint;
    int state = 0;
    uint32_t rtt_ms = 0;
    int64_t punch_started_ms = 0;
    int64_t last_sent_ms = 0;
    int64_t last_heard_ms = 0;
    uint32_t nonce = 0;
    int64_t nonce_sent_ms = 0;
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> inbox;
    // The source that took the path or last moved it by echoing our nonce: the one source
    // trusted beyond the member's listed addresses.
    std::vector<Endpoint4> verified;
    // Data from a connected member's source that is neither proven nor listed yet: the
    // service's list of the member's addresses may lag behind its first datagrams. Held
    // until the source, once listed, echoes our nonce; dropped after kHoldForMs or with
    // the path.
    struct Held {
      Endpoint4 from;
      int64_t at_ms = 0;
      std::vector<uint8_t> payload;
    };
    std::deque<Held> held;
    // When we last probed one of the member's listed addresses that spoke off the path, or
    // challenged an unlisted address that probed as the member before it had a path.
    int64_t check_sent_ms = 0;
  };

  // One interface address as the system lists it.
  struct Interface {
    uint32_t ip = 0;  // host order; 0 when the interface has no IPv4 address
    bool up = false;
  };

  // What the agent asks of its surroundings; empty members take the defaults (the
  // monotonic clock, getifaddrs).
  struct Hooks {
    std::function<int64_t()> now_ms;
    std::function<std::optional<std::vector<Interface>>()> interfaces;
  };

  using LogFn = std::function<void(LogLevel, const std::string&)>;

  static constexpr int kStateUnknown = 0;
  static constexpr int kStatePunching = 1;
  static constexpr int kStateConnected = 2;
  static constexpr int kStateFailed = 3;
  static constexpr size_t kMaxCandidates = 8;
  static constexpr size_t kInboxCap = 256;
  static constexpr int kDrainMax = 256;
  static constexpr int kRecvReadMax = 64;
  static constexpr int64_t kProbeEveryMs = 200;
  static constexpr int64_t kPunchForMs = 20000;
  static constexpr int64_t kPingAfterMs = 8000;
  static constexpr int64_t kPathLostMs = 30000;
  static constexpr int64_t kBindEveryMs = 500;
  static constexpr int kBindMaxAttempts = 6;
  static constexpr int64_t kHoldForMs = 10000;

  PunchAgent();
  explicit PunchAgent(Hooks hooks);
  ~PunchAgent();
  PunchAgent(const PunchAgent&) = delete;
  PunchAgent& operator=(const PunchAgent&) = delete;

  bool Open(uint16_t port, std::string& error);
  void Close();
  bool is_open() const;
  uint16_t local_port() const;
  uint64_t session_id() const;
  int nat_type() const;
  std::array<uint8_t, 16> session_key() const;
  void set_session(uint64_t session_id, const uint8_t* key16);
  void set_local_xuid(uint64_t xuid);
  void set_reflector(const std::string& host, uint16_t port);
  void set_log(LogFn log);

  std::vector<PunchCandidate> LocalCandidates() const;
  void SetPeers(const std::vector<PunchPeer>& peers);
  int Pump();
  int PeerState(uint64_t xuid) const;
  bool Endpoint(uint64_t xuid, PeerEndpointInfo& out) const;
  std::vector<uint64_t> Peers() const;
  int SendTo(uint64_t xuid, const uint8_t* bytes, size_t length);
  int RecvFrom(uint64_t& xuid, uint8_t* buffer, size_t capacity);
  int Pending();
  // Data datagrams of all members waiting for their source to be listed or proven.
  int HeldDatagrams() const;
  // The socket itself, for measurements against bare system calls; -1 while closed.
  int socket_fd() const;

  // A data datagram's sender and payload.
  struct DataResult {
    uint64_t xuid = 0;
    std::vector<uint8_t> payload;
  };

  // The Locked steps: the caller holds the agent's lock. Public so the fuzzer can hand one
  // datagram straight to the classifier.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  void Log(LogLevel level, const std::string& text) const;
  void SendRaw(const Endpoint4& to, const uint8_t* bytes, size_t length);
  void SendControl(const Endpoint4& to, uint8_t type, uint32_t nonce);
  void SendReflectorBind();
  int ReadOne(uint8_t* buffer, Endpoint4& from);
  std::optional<DataResult> HandleControl(const uint8_t* bytes, size_t length,
                                          const Endpoint4& from);
  void UpdatePeerFrom(Peer& peer, const Endpoint4& from, uint8_t type, uint32_t nonce,
                      bool& accept);
  void DrainLocked();
  void GatherLocalAddresses();

 private:
  int64_t NowLocked() const;
  static std::string NameOf(const Peer& p);
  void DeliverLocked(DataResult d);
  // Moves the member's held data from `from` (every source when it is zero) to its inbox.
  void ReleaseHeldLocked(Peer& p, const Endpoint4& from);
  void CheckHeldSourcesLocked(Peer& p, int64_t now);

  mutable std::mutex mu_;
  int fd_ = -1;
  uint16_t local_port_ = 0;
  uint64_t session_id_ = 0;
  uint64_t local_xuid_ = 0;
  std::array<uint8_t, 16> session_key_{};
  std::string reflector_host_;
  uint16_t reflector_port_ = 0;
  Endpoint4 reflector_ep_;
  int64_t last_bind_ms_ = 0;
  int bind_attempts_ = 0;
  std::array<uint8_t, 16> bind_token_{};
  bool reflected_ = false;
  Endpoint4 public_endpoint_;
  int nat_type_ = 0;
  std::vector<Endpoint4> local_addresses_;
  std::map<uint64_t, Peer> peers_;
  LogFn log_;
  Hooks hooks_;
};

}  // namespace qnet
