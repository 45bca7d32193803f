/*
 * Runs the overlay hook program as a child process in its texts, panel and nav modes and judges
 * each run by its exit code and printed lines. The modes that draw share one environment, which
 * pins Vulkan to the software device and clears inherited overlay settings. The last test chains
 * three programs: a fake service that announces its port, a sign-in, and a panel run on the same
 * data directory. The service has to be listening before the sign-in starts, and it is stopped
 * before its request log is read.
 */
#include <gtest/gtest.h>

#include "tests/support/peer_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"

// The whole output is compared, so a new text row changes the count in all six lines here, and an
// extra language or a stray line fails too.
TEST(OverlayHook, TextsModePrintsSixCompleteLanguages) {
  ProcessResult result = RunProcess({TG_OVERLAY_HOOK_EXE, "texts"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "lang en rows 351 empty 0 conversions-differ 0\n"
            "lang fr rows 351 empty 0 conversions-differ 0\n"
            "lang es rows 351 empty 0 conversions-differ 0\n"
            "lang it rows 351 empty 0 conversions-differ 0\n"
            "lang ja rows 351 empty 0 conversions-differ 0\n"
            "lang ko rows 351 empty 0 conversions-differ 0\n");
  EXPECT_EQ(RunProcess({TG_OVERLAY_HOOK_EXE}).exitCode, 2);
}

namespace {
// The unset names would otherwise leak in from the caller's shell into the child. The long timeout
// allows for drawing in software.
ProcessOptions SwiftShader() {
  ProcessOptions o;
  o.env = {{"VK_ICD_FILENAMES", SwiftShaderIcd()}};
  o.unset = {"QNET_OVERLAY_TAB", "QNET_OVERLAY_MESSAGE", "QNET_OVERLAY_FAKE_UNLOCK"};
  o.timeoutSeconds = 240;
  return o;
}
}  // namespace

// Each friends row's rectangle, as ImGui laid it out, holds text of the row's colour on
// the GPU's picture, nothing of it follows the last row, and every tab agrees with the CPU
// rasteriser.
TEST(OverlayHook, PanelRowsHoldTheirTextOnTheGpuPicture) {
  TempDir dir;
  const std::string out = (dir.path() / "panel.ppm").string();
  ProcessResult r = RunProcess({TG_OVERLAY_HOOK_EXE, "panel", out}, SwiftShader());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "panel rows 4 drawn 4\n")) << r.out;
  for (const char* name : {"row Alice ", "row Bob ", "row Cara ", "row Dan "})
    EXPECT_TRUE(Has(r.out, name)) << name << r.out;
  EXPECT_LT(r.out.find("row Bob "), r.out.find("row Cara "));  // online before offline
  EXPECT_FALSE(Has(r.out, "gap after")) << r.out;
  // One agreement line for each of the four tabs.
  EXPECT_EQ(CountOf(r.out, "cpu agreement "), 4u) << r.out;
  EXPECT_TRUE(Has(r.out, "validation messages 0\n")) << r.out;
}

// Each search starts where the last match ended, so the lines must come in this order, with other
// output allowed between them. The newline in "toggle open=0\n" keeps it from matching the later
// line with by_pad. The number of steps to Refresh is left out of its line, as it depends on the
// layout.
TEST(OverlayHook, NavDrivesThePanelWithKeysAndAController) {
  ProcessResult r = RunProcess({TG_OVERLAY_HOOK_EXE, "nav"}, SwiftShader());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string expected[] = {"toggle open=1 by_pad=0\n",
                                  "tab Invites\n",
                                  "tab Achievements\n",
                                  "tab Friends\n",
                                  "nav Refresh after ",
                                  "client RefreshFriends\n",
                                  "client AddFriendByGamertag Zed\n",
                                  "toggle open=0\n",
                                  "toggle open=1 by_pad=1\n",
                                  "toggle open=0 by_pad=1\n",
                                  "nav: ok\n"};
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << ":\n" << r.out;
    at = found + line.size();
  }
  // The four are Shift+Tab opening, B closing, and the controller chord opening and closing.
  EXPECT_EQ(CountOf(r.out, "toggle "), 4u) << r.out;  // the second Start toggles nothing
}

// The real client signed in against the scripted service: its friend is a row of the
// panel, and a friend request typed into the panel reaches the service.
TEST(OverlayHook, ThePanelShowsTheServicesFriendsAndSendsItsRequests) {
  // Locals are destroyed in reverse order, so the service object goes before the directory it
  // works in.
  TempDir fake_dir, data, out;
  PeerProcess fake(
      {TG_QNET_FAKE_EXE, "--dir", fake_dir.path().string(), "--account",
       "HarborOne:pw-one-1:0009000000000019", "--account", "HarborTwo:pw-two-2:000900000000001a",
       "--friends", "0009000000000019:000900000000001a", "--for", "120"},
      fake_dir.path().string(), {}, "");
  const std::string port = fake.WaitLine("PORT ", 10000);
  ASSERT_FALSE(port.empty()) << fake.Err();
  ProcessOptions o = SwiftShader();
  // substr(5) drops the "PORT " prefix: "PORT 4711" gives "4711".
  o.env["QNET_SERVER"] = "https://127.0.0.1:" + port.substr(5);
  o.env["QNET_CA_FILE"] = (fake_dir.path() / "ca.pem").string();
  // An inherited proxy could take the loopback connection elsewhere, so both spellings of each
  // variable are cleared.
  o.unset.insert(o.unset.end(), {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                 "all_proxy", "ALL_PROXY", "QNET_OFFLINE"});
  const ProcessResult signin =
      RunProcess({TG_QNET_HOOK_EXE, "client", data.path().string(), "4d5307a2", "signin",
                  "HarborOne", "pw-one-1", "wait-online", "10000"},
                 o);
  ASSERT_EQ(signin.exitCode, 0) << signin.out << signin.err;
  // This run gets no name or password: the account has to come from the data directory the sign-in
  // was given.
  const ProcessResult r = RunProcess(
      {TG_OVERLAY_HOOK_EXE, "panel", (out.path() / "panel.ppm").string(), data.path().string()}, o);
  EXPECT_TRUE(Has(r.out, "row HarborTwo ")) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "add friend answered\n")) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "joined session ok\n")) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "invite enabled\n")) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "invite answered\n")) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "validation messages 0\n")) << r.out;
  // Stopped first, so that the log is no longer being written when it is read.
  fake.Stop();
  const std::string log = ReadWholeFile(fake_dir.path() / "requests.log");
  // The panel's output shows only that an answer came; the service's log shows which requests
  // arrived and that they were authorised.
  EXPECT_TRUE(Has(log, "POST /v1/me/friends auth=ok")) << log;
  EXPECT_TRUE(Has(log, "POST /v1/sessions/000000000c0a0001/invites auth=ok")) << log;
}
