// A loopback UDP reflector for the peer agent's tests: it answers each bind request with
// the source it saw, truthfully or with one of the faults a broken or hostile reflector
// shows. It binds 127.0.0.1 only; the destructor stops and joins its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class UdpReflector {
 public:
  enum class Mode { kTruthful, kLyingAddress, kLyingPort, kSilent, kWrongToken, kShort };
  // "truthful", "lying-address", "lying-port", "silent", "wrong-token" or "short"; false
  // for any other text.
  static bool ParseMode(const std::string& text, Mode& out);

  explicit UdpReflector(Mode mode);
  ~UdpReflector();
  UdpReflector(const UdpReflector&) = delete;
  UdpReflector& operator=(const UdpReflector&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void Serve();
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};
