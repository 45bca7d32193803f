// tg_peer_sockets_2proc: two runtimes play co-op over the emulated sockets. It serves the
// service model in-process (sessions, peering, a truthful UDP reflector), signs in accounts
// one and two, starts a host runtime (scene 892) and a joining one (scene 893), each with its
// own data folder and a peer port the kernel had free, and ends them by pid when they are
// done or after 120 s. Prints "1000/1000 datagrams, checksums match" and exits 0 when both
// scenes passed; else prints both logs and exits 1. With TG_NET_LOG set, both runtimes trace
// their datagrams; TG_PEER_SOCKETS_LOGS=<dir> keeps the two logs there.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/qnet_fake_api.h"
#include "tests/support/qnet_reflector.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
constexpr uint64_t kHarborOne = 0x0009000000000019ull;
constexpr uint64_t kHarborTwo = 0x000900000000001Aull;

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
  // Chosen free rather than the title's 3074, which another run on the machine may hold.
  const std::vector<uint16_t> ports = FreePorts(SOCK_DGRAM, 2);
  if (ports.size() != 2) {
    std::fprintf(stderr, "no free UDP ports for the two peers\n");
    return 1;
  }
  ProcessResult host, join;
  std::thread hostThread(
      [&] { host = Runtime(server, ca, hostData.path().string(), "892", ports[0]); });
  // The joiner searches for the session every 250 ms: it may start at once.
  std::thread joinThread(
      [&] { join = Runtime(server, ca, joinData.path().string(), "893", ports[1]); });
  hostThread.join();
  joinThread.join();
  if (const char* keep = std::getenv("TG_PEER_SOCKETS_LOGS"); keep != nullptr && *keep != '\0') {
    std::filesystem::create_directories(keep);
    WriteWholeFile(std::filesystem::path(keep) / "host.log", host.err);
    WriteWholeFile(std::filesystem::path(keep) / "join.log", join.err);
  }
  const bool hostPassed = Has(host.err, "[standin] scene 892 coop-host: passed");
  const bool joinPassed = Has(join.err, "[standin] scene 893 coop-join: passed");
  if (hostPassed && joinPassed && host.exitCode == 0 && join.exitCode == 0) {
    std::printf("1000/1000 datagrams, checksums match\n");
    return 0;
  }
  std::fprintf(stderr, "--- host (exit %d) ---\n%s\n--- joiner (exit %d) ---\n%s\n", host.exitCode,
               host.err.c_str(), join.exitCode, join.err.c_str());
  std::printf("co-op over the emulated sockets FAILED\n");
  return 1;
}
