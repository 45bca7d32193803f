// Co-op sessions in the built program: the refusals and the session self-test with the
// client offline, the self-test leaving session handling as it found it, and one session
// hosted and joined by two runtimes against the scripted service.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/qnet_fake_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
// The two fixed entries are assigned after the caller's map is moved in, so they win over a
// caller's value of the same name. The unset list keeps variables inherited from the surrounding
// shell from changing the outcome; a test that wants one of those names passes it in env.
ProcessOptions TitleOptions(std::map<std::string, std::string> env, const TempDir& data) {
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_NO_LOG_FILE"] = "1";
  o.env["QNET_DATA_DIR"] = data.path().string();
  o.unset = {"DISPLAY",           "WAYLAND_DISPLAY",   "QNET_SERVER",       "TG_QNET_COOP",
             "TG_QNET_COOP_TEST", "TG_XSESSION_TRACE", "TG_QNET_PEER_PORT", "TG_NO_QNET"};
  // A name the caller sets leaves the unset list, so it never stands in both and the outcome
  // doesn't hang on which one RunProcess applies last. The first test sets TG_QNET_COOP and
  // TG_QNET_COOP_TEST, which takes the list from eight names to six.
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  return o;
}

TEST(QnetSession, TheRefusalSceneAndTheSelfTestPassInTheProgram) {
  TempDir data;
  const ProcessResult r = RunProcess({RuntimeExe()}, TitleOptions({{"TG_QNET_ONLINE", "1"},
                                                                   {"QNET_OFFLINE", "1"},
                                                                   {"TG_QNET_COOP", "1"},
                                                                   {"TG_QNET_COOP_TEST", "1"},
                                                                   {"TG_STANDIN_SCENES", "885"}},
                                                                  data));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[kernel] [qnet] co-op enabled: the XGI session messages are handled\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] session self-test: the guest ABI is intact\n")) << r.err;
  // Neither word contains the other, so both spellings have to be searched for.
  EXPECT_FALSE(Has(r.err, "FAILED")) << r.err;
  EXPECT_FALSE(Has(r.err, "FAILURE")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 885 qnet-session-refusals: passed")) << r.err;
  // The exit code can't stand in for this line: the textured-quad test expects exit code 0 from a
  // run whose scene failed and whose guest entry returned 0x317, which is 791, the scene's number.
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
}

// Without co-op the self-test switches handling on for itself only: afterwards the session
// messages are XAM's again (its stand-in answers), and no address is handed out.
TEST(QnetSession, TheSelfTestLeavesSessionHandlingOffWithoutCoop) {
  TempDir data;
  // TG_QNET_COOP is left out, so TitleOptions keeps it in the unset list and an inherited value
  // can't enable co-op.
  const ProcessResult r = RunProcess({RuntimeExe()}, TitleOptions({{"TG_QNET_ONLINE", "1"},
                                                                   {"QNET_OFFLINE", "1"},
                                                                   {"TG_QNET_COOP_TEST", "1"},
                                                                   {"TG_STANDIN_SCENES", "1"}},
                                                                  data));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] session self-test: the guest ABI is intact\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "co-op enabled")) << r.err;
  EXPECT_FALSE(Has(r.err, "SELF-TEST FAILED")) << r.err;
}

TEST(QnetSession, WithoutTheSwitchTheSelfTestWritesNothing) {
  TempDir data;
  const ProcessResult r = RunProcess(
      {RuntimeExe()},
      TitleOptions({{"TG_QNET_ONLINE", "1"}, {"QNET_OFFLINE", "1"}, {"TG_STANDIN_SCENES", "1"}},
                   data));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "session self-test")) << r.err;
}

TEST(QnetSession, TwoRuntimesHostAndJoinOneSession) {
  FakeServiceProgram fake;
  TempDir dataOne, dataTwo;
  // The token pairs given here come back in the LauncherSignIn calls below, and HarborOne in the
  // joiner's expected line, so change them together.
  ASSERT_TRUE(
      fake.Start({"--account", "HarborOne:pw-one-1:0009000000000019", "--account",
                  "HarborTwo:pw-two-2:000900000000001a", "--token",
                  "HarborOne:at-h1-0001:rt-h1-0001", "--token", "HarborTwo:at-h2-0002:rt-h2-0002",
                  "--friends", "0009000000000019:000900000000001a", "--for", "180"}));
  // The launcher's sign-ins: each account's session file in its runtime's data folder.
  ASSERT_TRUE(fake.LauncherSignIn(dataOne.path().string(), "at-h1-0001", "rt-h1-0001"));
  ASSERT_TRUE(fake.LauncherSignIn(dataTwo.path().string(), "at-h2-0002", "rt-h2-0002"));
  const ProcessOptions client = fake.ClientOptions();
  // Each runtime peers on a port the kernel had free: the title's 3074 may be another run's.
  const std::vector<uint16_t> ports = FreePorts(SOCK_DGRAM, 2);
  // This must stop the test: the lambdas below index ports[0] and ports[1] unchecked.
  ASSERT_EQ(ports.size(), 2u) << "no free UDP ports for the two runtimes";
  auto options = [&](const TempDir& data, const char* scene, uint16_t port) {
    ProcessOptions o = TitleOptions({{"TG_QNET_ONLINE", "1"},
                                     {"TG_QNET_COOP", "1"},
                                     {"QNET_SERVER", fake.server()},
                                     {"QNET_CA_FILE", fake.caFile()},
                                     {"TG_QNET_PEER_PORT", std::to_string(port)},
                                     {"TG_STANDIN_SCENES", scene}},
                                    data);
    // The client's list is appended, not assigned, so the names TitleOptions clears stay cleared
    // too.
    o.unset.insert(o.unset.end(), client.unset.begin(), client.unset.end());
    return o;
  };
  // Each thread writes its own result, and both are read only after the joins, so no lock is
  // needed. Every ASSERT stands above the threads, because an early return past a joinable
  // std::thread would end the whole test program.
  ProcessResult host, joiner;
  std::thread hostThread(
      [&] { host = RunProcess({RuntimeExe()}, options(dataOne, "886", ports[0])); });
  std::thread joinThread(
      [&] { joiner = RunProcess({RuntimeExe()}, options(dataTwo, "887", ports[1])); });
  // Both runs have to end before the service is stopped, since either may still be talking to it.
  hostThread.join();
  joinThread.join();
  fake.Stop();
  EXPECT_EQ(host.exitCode, 0) << host.err;
  EXPECT_EQ(joiner.exitCode, 0) << joiner.err;
  EXPECT_TRUE(Has(host.err, "[kernel] [qnet] hosting session ")) << host.err;
  EXPECT_TRUE(Has(host.err, "[standin] scene 886 qnet-session-host: passed")) << host.err;
  EXPECT_TRUE(Has(host.err, "runtime: guest entry returned (r3=0x0)")) << host.err;
  EXPECT_TRUE(Has(joiner.err, "registered session ")) << joiner.err;
  // This ties the two runs together: the session the joiner registered names the first account as
  // its host.
  EXPECT_TRUE(Has(joiner.err, "(host HarborOne")) << joiner.err;
  EXPECT_TRUE(Has(joiner.err, "[standin] scene 887 qnet-session-join: passed")) << joiner.err;
  EXPECT_TRUE(Has(joiner.err, "runtime: guest entry returned (r3=0x0)")) << joiner.err;
}
}  // namespace
