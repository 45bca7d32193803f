/*
 * Runs the fake service as a child process and points client programs at it. Start has to succeed
 * first, because it learns the port that ClientOptions and LauncherSignIn use.
 */
#include "tests/support/qnet_fake_program.h"

#include <map>

::testing::AssertionResult FakeServiceProgram::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TG_QNET_FAKE_EXE, "--dir", dir_.path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<PeerProcess>(argv, dir_.path().string(),
                                           std::map<std::string, std::string>{}, "");
  // The child prints this line once it is listening, so waiting for it also keeps clients from
  // connecting too early.
  const std::string port = process_->WaitLine("PORT ", 10000);
  if (port.empty())
    return ::testing::AssertionFailure() << "tg_qnet_fake said no port: " << process_->Err();
  // Skips the five characters of "PORT ", so "PORT 41234" yields 41234.
  server_ = "https://127.0.0.1:" + port.substr(5);
  return ::testing::AssertionSuccess();
}

ProcessOptions FakeServiceProgram::ClientOptions() const {
  ProcessOptions o;
  o.env = {{"QNET_SERVER", server_}, {"QNET_CA_FILE", caFile()}};
  // Inherited proxy settings could divert requests meant for the loopback address.
  o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy",  "HTTP_PROXY",
             "all_proxy",   "ALL_PROXY",   "QNET_OFFLINE"};
  return o;
}

::testing::AssertionResult FakeServiceProgram::LauncherSignIn(const std::string& data,
                                                              const std::string& access,
                                                              const std::string& refresh) const {
  const ProcessResult r = RunProcess(
      {TG_QNET_HOOK_EXE, "launcher-write", data, access, refresh, server_}, ClientOptions());
  if (r.exitCode == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "launcher-write exited " << r.exitCode << ": " << r.err;
}

void FakeServiceProgram::Stop() {
  // The pointer is null until Start, so stopping before then does nothing.
  if (process_) process_->Stop();
}
