// A NAT stand-in on loopback for the peer agent: every host that sends to it gets a public
// address 127.0.0.(10+n), and its datagrams to the other hosts' public endpoints and to the
// reflector inside it pass through its mapping. "cone": one mapping per host for every
// destination; "symmetric": a new random port per destination. Either way a mapping lets in
// only datagrams from endpoints its host has sent to, and forwarded datagrams come from the
// sender's public endpoint. Everything binds 127.0.0.x; the destructor stops and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class NatSim {
 public:
  enum class Mode { kCone, kSymmetric };
  // "cone" or "symmetric"; false for any other text.
  static bool ParseMode(const std::string& text, Mode& out);

  explicit NatSim(Mode mode);
  ~NatSim();
  NatSim(const NatSim&) = delete;
  NatSim& operator=(const NatSim&) = delete;

  std::string reflector_address() const { return "127.0.0.1:" + std::to_string(reflector_port_); }
  // Datagrams a mapping refused (from an endpoint its host had not sent to).
  int filtered() const { return filtered_.load(); }

 private:
  // An endpoint packed as ip << 16 | port, host order.
  using Key = uint64_t;
  struct Mapping {
    size_t host = 0;
    Key pub = 0;
    int fd = -1;
    std::set<Key> sent_to;
  };
  struct Host {
    Key priv = 0;
    uint32_t pub_ip = 0;
    std::map<Key, size_t> by_dest;  // symmetric: one mapping per destination
    size_t cone = SIZE_MAX;
  };
  void Serve();
  void OnDatagram(int fd, Key dest, const uint8_t* bytes, size_t n, Key from);
  size_t HostOf(Key priv);
  size_t MappingFor(size_t host, Key dest);

  Mode mode_;
  int reflector_fd_ = -1;
  uint16_t reflector_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> filtered_{0};
  // Touched by the serving thread only.
  std::vector<Host> hosts_;
  std::vector<Mapping> mappings_;
  std::map<Key, size_t> host_by_priv_;
  std::map<int, size_t> mapping_by_fd_;
  std::thread thread_;
};
