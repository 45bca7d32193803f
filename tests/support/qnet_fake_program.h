// tg_qnet_fake, the scripted service, as a program for whole-program tests: started in a
// folder of its own, its address once it has said its port, the options that point a
// client at it, and the launcher's sign-in into a client's data folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

class FakeServiceProgram {
 public:
  // Starts tg_qnet_fake --dir <its folder> with `args` (accounts, tokens, --for ...) and
  // waits up to 10 s for its port.
  ::testing::AssertionResult Start(const std::vector<std::string>& args);
  // "https://127.0.0.1:<port>".
  const std::string& server() const { return server_; }
  // The test CA's certificate the service's listener is signed by.
  std::string caFile() const { return (dir_ / "ca.pem").string(); }
  const TempDir& dir() const { return dir_; }
  // A client's options: QNET_SERVER and QNET_CA_FILE naming this service, the proxy
  // variables and QNET_OFFLINE unset.
  ProcessOptions ClientOptions() const;
  // The launcher's sign-in (tg_qnet_hook launcher-write): the session file of the token
  // pair in the client data folder `data`.
  ::testing::AssertionResult LauncherSignIn(const std::string& data, const std::string& access,
                                            const std::string& refresh) const;
  // Ends the service (its logs are complete then).
  void Stop();
  // What the service wrote to its standard error so far.
  std::string Err() { return process_ ? process_->Err() : std::string(); }

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  std::string server_;
};
