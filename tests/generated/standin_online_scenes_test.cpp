// The online glue in the built program: the switch that keeps the service off, and the
// offline scene with both start-up self-tests over the real client told to stay offline,
// and the signed-in scenes (sign-in, the achievement and statistics round trip, the board and
// the friends list) against the scripted service.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/qnet_fake_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
ProcessResult RunTitle(std::map<std::string, std::string> env, const TempDir& data) {
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TG_NO_LOG_FILE"] = "1";
  o.env["QNET_DATA_DIR"] = data.path().string();
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QNET_SERVER", "TG_QNET_COOP"};
  for (const auto& [k, v] : o.env) std::erase(o.unset, k);
  return RunProcess({RuntimeExe()}, o);
}

TEST(QnetGlue, NoQnetWinsOverTheOnlineSwitchInTheProgram) {
  TempDir data;
  const ProcessResult r =
      RunTitle({{"TG_NO_QNET", "1"}, {"TG_QNET_ONLINE", "1"}, {"TG_STANDIN_SCENES", "1"}}, data);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[kernel] [qnet] disabled by TG_NO_QNET\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "TG_QNET_ONLINE: the title will be told")) << r.err;
}

TEST(QnetGlue, TheOfflineSceneAndBothSelfTestsPassInTheProgram) {
  TempDir data;
  const ProcessResult r = RunTitle({{"TG_QNET_ONLINE", "1"},
                                    {"QNET_OFFLINE", "1"},
                                    {"TG_QNET_SOCIAL_TEST", "1"},
                                    {"TG_QNET_STATS_TEST", "1"},
                                    {"TG_QNET_SIGNIN_GRACE_MS", "0"},
                                    {"TG_STANDIN_SCENES", "880"}},
                                   data);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] social self-test: the guest ABI is intact\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[qnet] stats self-test: the guest ABI is intact\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "SELF-TEST FAILED")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 880 qnet-offline-glue: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
}

TEST(QnetGlue, TheSignedInScenesPassAgainstTheScriptedService) {
  FakeServiceProgram fake;
  TempDir data;
  ASSERT_TRUE(fake.Start({"--account", "HarborOne:pw-one-1:0009000000000019", "--account",
                          "HarborTwo:pw-two-2:000900000000001a", "--token",
                          "HarborOne:at-h1-0001:rt-h1-0001", "--friends",
                          "0009000000000019:000900000000001a", "--for", "120"}));
  // The launcher's sign-in as account one: its session file in the client's data folder.
  ASSERT_TRUE(fake.LauncherSignIn(data.path().string(), "at-h1-0001", "rt-h1-0001"));
  ProcessOptions o = fake.ClientOptions();
  o.env["TG_NO_LOG_FILE"] = "1";
  o.env["QNET_DATA_DIR"] = data.path().string();
  o.env["TG_QNET_ONLINE"] = "1";
  o.env["TG_STANDIN_SCENES"] = "881,882,883,884";
  o.unset.insert(o.unset.end(), {"DISPLAY", "WAYLAND_DISPLAY", "TG_QNET_COOP", "TG_NO_QNET"});
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[kernel] [qnet] signed in as HarborOne\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 881 qnet-signin: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 882 qnet-achievement-stats: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 883 qnet-leaderboard: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 884 qnet-friends: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "[kernel] [qnet] achievement unlocked: First Light (10 G)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  fake.Stop();
  // The unlock and the statistics write reached the service for the title, signed in.
  const std::string log = ReadWholeFile(fake.dir() / "requests.log");
  EXPECT_TRUE(Has(log, "POST /v1/me/titles/4d5307a2/achievements/unlock auth=ok\n")) << log;
  EXPECT_TRUE(Has(log, "POST /v1/me/titles/4d5307a2/stats auth=ok\n")) << log;
}
}  // namespace
