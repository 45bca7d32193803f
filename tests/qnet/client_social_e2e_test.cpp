// Whole programs: tg_qnet_fake as the service and tg_qnet_hook's client signing in by
// password, then the facade's own requests (a report with a missing file, both encoded
// pictures, a mute and messages at the length limit), with no password in any output.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "tests/support/process.h"
#include "tests/support/qnet_fake_images.h"
#include "tests/support/qnet_fake_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
namespace fs = std::filesystem;

constexpr char kPass[] = "PASSMARKe9a11c3";

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof(hex), "%02x", b);
    out += hex;
  }
  return out;
}

// The lines of `text` that begin with `prefix`, in order.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t eol = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, eol - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = eol + 1;
  }
  return out;
}

class ClientSocialE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start(
        {"--account", std::string("alice:") + kPass + ":0009000000a1b2c3", "--for", "60"}));
    env = fake.ClientOptions();
    env.timeoutSeconds = 60;
  }
  ProcessResult Client(std::vector<std::string> commands) {
    std::vector<std::string> args = {
        TG_QNET_HOOK_EXE, "client", data.path().string(), "4d5307a2", "signin",
        "alice",          kPass,    "wait-online",        "5000"};
    args.insert(args.end(), commands.begin(), commands.end());
    return RunProcess(args, env);
  }
  std::string RequestLog() {
    fake.Stop();
    return ReadWholeFile(fake.dir() / "requests.log");
  }

  FakeServiceProgram fake;
  TempDir data, files;
  ProcessOptions env;
};

TEST_F(ClientSocialE2e, SignInByPasswordWritesTheSessionForTheOwnerOnly) {
  ProcessResult r = Client({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\nstatus signed in as alice\n")) << r.out;
  struct stat st {};
  ASSERT_EQ(stat((data / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = RequestLog();
  EXPECT_TRUE(Has(log, "POST /v1/auth/login auth=none\n")) << log;
  EXPECT_FALSE(Has(r.out + r.err + log + ReadWholeFile(data / "session.json"), kPass));
}

TEST_F(ClientSocialE2e, AReportWhoseSecondFileIsMissingIsWithdrawn) {
  WriteWholeFile(files / "log.txt", "what happened\n");
  ProcessResult r = Client({"report-issue", "log.txt=" + (files / "log.txt").string(),
                            "second=" + (files / "missing").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "issue poll 3 unreadable_file file=second id=0\n")) << r.out;
  const std::string log = RequestLog();
  EXPECT_TRUE(Has(log,
                  "POST /v1/issues auth=ok\nPUT /v1/issues/1/files/log.txt auth=ok\n"
                  "DELETE /v1/issues/1 auth=ok\n"))
      << log;
  // The withdrawal is the last word about the issue.
  EXPECT_EQ(log.rfind("/v1/issues"), log.rfind("DELETE /v1/issues/1") + 7) << log;
  EXPECT_FALSE(Has(r.out + r.err + log, kPass));
}

TEST_F(ClientSocialE2e, PicturesMuteAndMessageLimits) {
  const std::string png = MakeTestPng(24, 16), jpeg = MakeTestJpeg(32, 16);
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(jpeg.empty());
  ProcessResult r = Client({"load-image",
                            "0",
                            "3",
                            "load-image",
                            "4d5307a2",
                            "4",
                            "load-image",
                            "4d5307a2",
                            "9",
                            "mute",
                            "0009000000d4e5f6",
                            "send-message",
                            "0009000000d4e5f6",
                            "256",
                            "send-message",
                            "0009000000d4e5f6",
                            "257",
                            "send-message",
                            "0009000000d4e5f6",
                            "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      Lines(r.out, "image poll "),
      (std::vector<std::string>{"image poll 2 type=image/png bytes=" + std::to_string(png.size()) +
                                    " sha256=" + Sha256Hex(png),
                                "image poll 2 type=image/jpeg bytes=" +
                                    std::to_string(jpeg.size()) + " sha256=" + Sha256Hex(jpeg),
                                "image poll 3 type= bytes=0 sha256=" + Sha256Hex("")}))
      << r.out;
  EXPECT_EQ(Lines(r.out, "social poll "),
            (std::vector<std::string>{"social poll 2 ", "social poll 2 ", "social poll 3 too_long",
                                      "social poll 3 empty"}))
      << r.out;
  const std::string log = RequestLog();
  EXPECT_TRUE(Has(log, "GET /v1/titles/4d5307a2/images/00000003 auth=ok\n")) << log;
  EXPECT_TRUE(Has(log, "POST /v1/me/mutes auth=ok\n")) << log;
  size_t sent = 0;
  for (size_t at = log.find("POST /v1/me/messages "); at != std::string::npos;
       at = log.find("POST /v1/me/messages ", at + 1))
    ++sent;
  EXPECT_EQ(sent, 1u) << log;
}

}  // namespace
