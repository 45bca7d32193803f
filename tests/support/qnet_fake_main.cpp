// tg_qnet_fake: the service's REST model on 127.0.0.1 with a test CA made at start.
//   --dir <d>                      writes "<d>/ca.pem" and "<d>/requests.log" (one
//                                  "METHOD TARGET auth=..." line per request)
//   --account <gamertag>:<password>:<xuid hex>   (repeatable)
//   --fault <METHOD> <path> <status> <count>     (repeatable)
//   --expire-after <n>             an access token dies after n authorised requests
//   --token <gamertag>:<access>:<refresh>        a known pair (repeatable)
//   --push <file>                  texts for the gateway to send after each upgrade, one
//                                  message per line
//   --write-delay <ms>             each accepted offline write is answered this much later
// With --dir, every accepted offline write is appended to "<d>/writes.log" before its answer
// leaves ("<kind> <title> <xuid> <ids or id>"), and gateway texts received show in
// "requests.log" as "WS <text>".
//   --bodies                       each "requests.log" line also carries the request body
//                                  (the sign-in routes' bodies as "<redacted>")
//   --friends <xuid hex>:<xuid hex>   an accepted friendship, both online (repeatable)
//   --for <seconds>                stops by itself then (default 300)
//   --reflector <mode>             a UDP reflector on 127.0.0.1 that GET /v1/health names
//                                  ("truthful", "lying-address", "lying-port", "silent",
//                                  "wrong-token" or "short"); prints "REFLECTOR 127.0.0.1:n"
//   --listed-kind <kind>           lists only the members' candidates of that kind ("srflx")
// Starts with title 4d5307a2's demo data: leaderboard view 1 of 150 rows (rank = row
// number; an account's statistics write of view 1 gives it a row rated by the write's first
// 64-bit integer), achievements 1 "First Light" (10 G) and 2 (40 G), image 2 as a small JPEG, image
// 3 a PNG and image 4 a JPEG encoded at start, and a title document. Prints "PORT n" once
// listening; stops on SIGTERM or SIGINT.
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/qnet_fake_api.h"
#include "tests/support/qnet_reflector.h"
#include "tests/support/temp_dir.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int seconds = 300, expire_after = 0;
  struct Account {
    std::string tag, password;
    uint64_t xuid;
  };
  std::vector<Account> accounts;
  struct Fault {
    std::string method, path;
    int status, count;
  };
  std::vector<Fault> faults;
  std::vector<std::array<std::string, 3>> tokens;
  std::vector<std::string> pushes;
  int write_delay = 0;
  bool with_reflector = false;
  UdpReflector::Mode reflector_mode = UdpReflector::Mode::kTruthful;
  bool bodies = false;
  std::string listed_kind;
  std::vector<std::pair<uint64_t, uint64_t>> friendships;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) {
        std::fprintf(stderr, "tg_qnet_fake: %s needs %d argument(s)\n", a.c_str(), n);
        std::exit(2);
      }
    };
    if (a == "--dir") {
      need(1);
      dir = argv[++i];
    } else if (a == "--for") {
      need(1);
      seconds = std::atoi(argv[++i]);
    } else if (a == "--expire-after") {
      need(1);
      expire_after = std::atoi(argv[++i]);
    } else if (a == "--account") {
      need(1);
      const std::string spec = argv[++i];
      const size_t c1 = spec.find(':'), c2 = spec.rfind(':');
      if (c1 == std::string::npos || c2 == c1) return 2;
      accounts.push_back({spec.substr(0, c1), spec.substr(c1 + 1, c2 - c1 - 1),
                          std::strtoull(spec.substr(c2 + 1).c_str(), nullptr, 16)});
    } else if (a == "--token") {
      need(1);
      const std::string spec = argv[++i];
      const size_t c1 = spec.find(':'), c2 = spec.rfind(':');
      if (c1 == std::string::npos || c2 == c1) return 2;
      tokens.push_back({spec.substr(0, c1), spec.substr(c1 + 1, c2 - c1 - 1), spec.substr(c2 + 1)});
    } else if (a == "--push") {
      need(1);
      std::ifstream in(argv[++i]);
      if (!in) {
        std::fprintf(stderr, "tg_qnet_fake: cannot read %s\n", argv[i]);
        return 2;
      }
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) pushes.push_back(line);
    } else if (a == "--reflector") {
      need(1);
      if (!UdpReflector::ParseMode(argv[++i], reflector_mode)) {
        std::fprintf(stderr, "tg_qnet_fake: unknown reflector mode %s\n", argv[i]);
        return 2;
      }
      with_reflector = true;
    } else if (a == "--listed-kind") {
      need(1);
      listed_kind = argv[++i];
    } else if (a == "--friends") {
      need(1);
      const std::string spec = argv[++i];
      const size_t c = spec.find(':');
      if (c == std::string::npos) return 2;
      friendships.push_back({std::strtoull(spec.substr(0, c).c_str(), nullptr, 16),
                             std::strtoull(spec.substr(c + 1).c_str(), nullptr, 16)});
    } else if (a == "--bodies") {
      bodies = true;
    } else if (a == "--write-delay") {
      need(1);
      write_delay = std::atoi(argv[++i]);
    } else if (a == "--fault") {
      need(4);
      faults.push_back({argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]), std::atoi(argv[i + 4])});
      i += 4;
    } else {
      std::fprintf(stderr, "tg_qnet_fake: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  UnsetProxyVariables();
  TestPki pki;
  FakeApi api(pki);
  api.SeedDemo();
  for (const Account& acc : accounts) api.AddAccount(acc.tag, acc.password, acc.xuid);
  for (const auto& [a, b] : friendships) api.AddFriends(a, b);
  for (const Fault& f : faults) {
    ApiFault fault;
    fault.status = f.status;
    fault.count = f.count;
    api.Fault(f.method, f.path, fault);
  }
  if (expire_after > 0) api.ExpireAfter(expire_after);
  for (const auto& t : tokens) api.AddToken(t[0], t[1], t[2]);
  api.SetGatewayPushes(pushes);
  api.SetWriteDelay(write_delay);
  api.SetListedKind(listed_kind);
  if (!dir.empty()) api.SetWritesFile(dir + "/writes.log");
  if (!dir.empty()) WriteWholeFile(dir + "/ca.pem", ReadWholeFile(pki.ca_file()));
  std::unique_ptr<UdpReflector> reflector;
  if (with_reflector) {
    reflector = std::make_unique<UdpReflector>(reflector_mode);
    api.SetPunchAddr(reflector->address());
    std::printf("REFLECTOR %s\n", reflector->address().c_str());
  }
  std::printf("PORT %d\n", api.service().port(FakeListener::kTls));
  std::fflush(stdout);
  size_t written = 0;
  for (int tick = 0; tick < seconds * 20 && !g_stop; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (dir.empty()) continue;
    std::vector<ApiLogEntry> log = api.Log();
    if (log.size() == written) continue;
    std::ofstream out(dir + "/requests.log", std::ios::app);
    for (; written < log.size(); ++written)
      out << (bodies ? log[written].LineWithBody() : log[written].Line()) << "\n";
  }
  if (!dir.empty()) {
    std::vector<ApiLogEntry> log = api.Log();
    std::ofstream out(dir + "/requests.log", std::ios::app);
    for (; written < log.size(); ++written)
      out << (bodies ? log[written].LineWithBody() : log[written].Line()) << "\n";
  }
  return 0;
}
