// tg_peer_sockets_forged: two runtimes play co-op over the emulated sockets (scenes 892 and
// 893, as tg_peer_sockets_2proc) while a third program on the same loopback forges the
// peer protocol. It sees none of the members' traffic, only what anyone could learn: the
// session id once the host publishes it, both xuids and both members' UDP ports. From its
// own socket it probes each member as the other and sends them game data and pings, from
// the moment the session exists to the end, answering nothing it is sent. Prints "co-op
// passed, nothing forged delivered" and exits 0 when both scenes passed and neither member
// took the forger's address as a path; else prints both logs and exits 1. The peer ports
// are chosen free.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnet/peer_wire.h"
#include "tests/support/process.h"
#include "tests/support/qnet_fake_api.h"
#include "tests/support/qnet_reflector.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
namespace pw = qnet::peerwire;
constexpr uint64_t kHarborOne = 0x0009000000000019ull;
constexpr uint64_t kHarborTwo = 0x000900000000001Aull;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A UDP port the kernel had free a moment ago.
uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool SignIn(const std::string& server, const std::string& ca, const std::string& data,
            const std::pair<std::string, std::string>& tokens) {
  ProcessOptions o;
  o.env = {{"QNET_SERVER", server}, {"QNET_CA_FILE", ca}};
  o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy",  "HTTP_PROXY",
             "all_proxy",   "ALL_PROXY",   "QNET_OFFLINE"};
  const ProcessResult r = RunProcess(
      {TG_QNET_HOOK_EXE, "launcher-write", data, tokens.first, tokens.second, server}, o);
  if (r.exitCode != 0) std::fprintf(stderr, "sign-in failed: %s\n", r.err.c_str());
  return r.exitCode == 0;
}

ProcessResult Runtime(const std::string& server, const std::string& ca, const std::string& data,
                      const char* scene, uint16_t peerPort) {
  ProcessOptions o;
  o.env = {{"QNET_SERVER", server},      {"QNET_CA_FILE", ca},
           {"QNET_DATA_DIR", data},      {"TG_QNET_ONLINE", "1"},
           {"TG_QNET_COOP", "1"},        {"TG_QNET_PEER_PORT", std::to_string(peerPort)},
           {"TG_STANDIN_SCENES", scene}, {"TG_NO_LOG_FILE", "1"}};
  o.unset = {"https_proxy",     "HTTPS_PROXY", "http_proxy",     "HTTP_PROXY",
             "all_proxy",       "ALL_PROXY",   "QNET_OFFLINE",   "DISPLAY",
             "WAYLAND_DISPLAY", "TG_NO_QNET",  "QNET_PUNCH_ADDR"};
  o.workingDir = data;
  o.timeoutSeconds = 120;
  return RunProcess({TG_RUNTIME_EXE}, o);
}

// The session id from the first candidate publication the service model logged; 0 before.
uint64_t PublishedSession(const FakeApi& api) {
  const std::string prefix = "/v1/sessions/";
  for (const ApiLogEntry& e : api.Log()) {
    if (e.method != "PUT" || e.target.rfind(prefix, 0) != 0) continue;
    const size_t end = e.target.find('/', prefix.size());
    if (end == std::string::npos || e.target.substr(end) != "/candidates") continue;
    return std::strtoull(e.target.substr(prefix.size(), end - prefix.size()).c_str(), nullptr, 16);
  }
  return 0;
}

std::vector<uint8_t> Forged(uint8_t type, uint64_t session, uint64_t sender, uint32_t nonce,
                            size_t payload) {
  std::vector<uint8_t> d(pw::kHeaderSize + payload);
  pw::WriteHeader(d, {type, session, sender, nonce});
  // Game data as the emulated sockets frame it: source and destination port, then bytes.
  for (size_t i = 0; i < payload; ++i) d[pw::kHeaderSize + i] = uint8_t(0xA5 ^ i);
  if (payload >= 4) {
    d[pw::kHeaderSize] = 0x0C;
    d[pw::kHeaderSize + 1] = 0x02;
    d[pw::kHeaderSize + 2] = 0x0C;
    d[pw::kHeaderSize + 3] = 0x02;
  }
  return d;
}
}  // namespace

int main() {
  UnsetProxyVariables();
  TestPki pki;
  FakeApi api(pki);
  api.SeedDemo();
  api.AddAccount("HarborOne", "pw-one-1", kHarborOne);
  api.AddAccount("HarborTwo", "pw-two-2", kHarborTwo);
  UdpReflector reflector(UdpReflector::Mode::kTruthful);
  api.SetPunchAddr(reflector.address());
  const std::string server = api.base_url(), ca = pki.ca_file().string();
  TempDir hostData, joinData;
  if (!SignIn(server, ca, hostData.path().string(), api.Issue("HarborOne")) ||
      !SignIn(server, ca, joinData.path().string(), api.Issue("HarborTwo")))
    return 1;
  const uint16_t hostPort = FreeUdpPort();
  uint16_t joinPort = FreeUdpPort();
  while (joinPort == hostPort) joinPort = FreeUdpPort();

  const int forger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own = Loopback(0);
  socklen_t ownLen = sizeof own;
  ::bind(forger, reinterpret_cast<sockaddr*>(&own), sizeof own);
  ::getsockname(forger, reinterpret_cast<sockaddr*>(&own), &ownLen);
  const std::string forgerAddr = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread forgerThread([&] {
    uint64_t session = 0;
    uint32_t nonce = 0x5eed0000u;
    const struct {
      uint16_t to;
      uint64_t as;
    } victims[] = {{joinPort, kHarborOne}, {hostPort, kHarborTwo}};
    while (!done.load()) {
      if (session == 0) session = PublishedSession(api);
      if (session != 0) {
        for (const auto& v : victims) {
          const sockaddr_in to = Loopback(v.to);
          for (const auto& d : {Forged(pw::kProbe, session, v.as, ++nonce, 0),
                                Forged(pw::kPing, session, v.as, ++nonce, 0),
                                Forged(pw::kData, session, v.as, 0, 64)}) {
            ::sendto(forger, d.data(), d.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++sent;
          }
        }
        // Whatever came back (answers, our challenges) is read and ignored: it never sees
        // the members' traffic and echoes nothing.
        char sink[2048];
        while (::recv(forger, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  ProcessResult host, join;
  std::thread hostThread(
      [&] { host = Runtime(server, ca, hostData.path().string(), "892", hostPort); });
  std::thread joinThread(
      [&] { join = Runtime(server, ca, joinData.path().string(), "893", joinPort); });
  hostThread.join();
  joinThread.join();
  done = true;
  forgerThread.join();
  ::close(forger);

  const bool hostPassed = Has(host.err, "[standin] scene 892 coop-host: passed");
  const bool joinPassed = Has(join.err, "[standin] scene 893 coop-join: passed");
  const bool taken = Has(host.err, forgerAddr) || Has(join.err, forgerAddr);
  std::fprintf(stderr, "forger %s sent %d datagrams\n", forgerAddr.c_str(), sent.load());
  if (sent.load() == 0) std::fprintf(stderr, "the forger never learnt the session id\n");
  if (hostPassed && joinPassed && !taken && sent.load() > 0 && host.exitCode == 0 &&
      join.exitCode == 0) {
    std::printf("co-op passed, nothing forged delivered\n");
    return 0;
  }
  std::fprintf(stderr, "--- host (exit %d) ---\n%s\n--- joiner (exit %d) ---\n%s\n", host.exitCode,
               host.err.c_str(), join.exitCode, join.err.c_str());
  std::printf("co-op with a forger on the loopback FAILED%s\n",
              taken ? ": a member took the forger's address as a path" : "");
  return 1;
}
