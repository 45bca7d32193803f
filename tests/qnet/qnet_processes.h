// Whole programs for the worker's tests: tg_qnet_fake as the service (a known token pair, so a
// restarted one accepts the same session) and tg_qnet_hook as the client and its tools.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/client_impl.h"
#include "tests/qnet/client_harness.h"
#include "tests/support/peer_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

// Runs the fake service as a child process and points client programs at it. StartFake has to come
// first: it learns the port, fills env with the address and certificate file that Hook and Client
// pass on, and writes the session into the data folder. Both folders outlive a second StartFake,
// and the token pair is fixed. WaitWrites follows progress by counting lines in the fake's log.
class QnetProcesses : public ::testing::Test {
 protected:
  QnetProcesses() { UnsetProxyVariables(); }
  void StartFake(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TG_QNET_FAKE_EXE,
                                     "--dir",
                                     fake_dir.path().string(),
                                     "--account",
                                     std::string("Alpha:") + kPassA + ":" + qnet::HexU64(kXuidA),
                                     "--token",
                                     "Alpha:at-kill-0001:rt-kill-0001",
                                     "--for",
                                     "120"};
    // Extra arguments follow the defaults, so a test can add a second account or a fault.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // On a restart the new process is started before the old object is destroyed.
    fake = std::make_unique<PeerProcess>(argv, fake_dir.path().string(),
                                         std::map<std::string, std::string>{}, "");
    const std::string port = fake->WaitLine("PORT ", 10000);
    // A failed ASSERT only leaves this method; the calling test runs on.
    ASSERT_FALSE(port.empty()) << fake->Err();
    server = "https://127.0.0.1:" + port.substr(5);
    env.env["QNET_SERVER"] = server;
    env.env["QNET_CA_FILE"] = (fake_dir / "ca.pem").string();
    // Only Hook passes this list on; Client hands over env.env alone.
    env.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy",  "HTTP_PROXY",
                 "all_proxy",   "ALL_PROXY",   "QNET_OFFLINE"};
    env.timeoutSeconds = 60;
    // The session names this fake, so a restarted one on another port is found.
    ASSERT_EQ(Hook({"launcher-write", data.path().string(), "at-kill-0001", "rt-kill-0001", server})
                  .exitCode,
              0);
  }
  ProcessResult Hook(std::vector<std::string> args) {
    args.insert(args.begin(), TG_QNET_HOOK_EXE);
    return RunProcess(args, env);
  }
  // A client running `flush <ms>` in the background.
  std::unique_ptr<PeerProcess> Client(const std::string& ms) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{TG_QNET_HOOK_EXE, "client", data.path().string(), kTitleHex,
                                 "flush", ms},
        data.path().string(), env.env, "");
  }
  size_t WriteLines() {
    const std::string log = ReadWholeFile(fake_dir / "writes.log");
    return size_t(std::count(log.begin(), log.end(), '\n'));
  }
  // Take the count before the action: with more_than at 3, this waits for the fourth line.
  bool WaitWrites(size_t more_than, int ms) {
    return FakeService::WaitUntil([&] { return WriteLines() > more_than; }, ms);
  }
  // Declared before fake, so the folders are destroyed after the process object that uses them.
  TempDir fake_dir, data;
  std::unique_ptr<PeerProcess> fake;
  std::string server;
  ProcessOptions env;
};
