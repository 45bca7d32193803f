// Whole programs: tg_qnet_fake serving the REST model, tg_qnet_hook as the client and as
// the sign-in program's stand-in, and the data-directory rules, one child per environment.
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qnet/json.h"
#include "tests/support/process.h"
#include "tests/support/qnet_fake_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
namespace fs = std::filesystem;

// A distinctive text, so that finding it in any output can only mean the password was written
// there.
constexpr char kPass[] = "PASSMARKe2e5a1";
constexpr char kXuid[] = "0009000000a1b2c3";

// Reads the file again at each call, so a test sees what the last finished child process left
// there.
std::string Member(const fs::path& file, const char* key) {
  return qnet::json::Parse(ReadWholeFile(file)).value[key].AsString();
}

class ClientE2e : public ::testing::Test {
 protected:
  // Extra arguments follow the default account and are passed on to the fake. The client's options
  // are taken from it only after it has started, so this must run before Hook.
  void StartFake(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--account", std::string("Alpha:") + kPass + ":" + kXuid,
                                     "--for", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(fake.Start(args));
    env = fake.ClientOptions();
    env.timeoutSeconds = 60;
  }
  ProcessResult Hook(std::vector<std::string> args) {
    args.insert(args.begin(), TG_QNET_HOOK_EXE);
    ProcessResult r = RunProcess(args, env);
    // Output of every child is gathered here, including the sign-in and launcher runs, so that
    // ExpectNoSecrets can search all of it at the end.
    outputs += r.out + r.err;
    return r;
  }
  // A pair from a real sign-in, as the sign-in program would have got it.
  std::pair<std::string, std::string> SignedInPair() {
    // Signing in within a separate directory leaves the test's own directory without a session
    // until launcher-write puts the pair there.
    TempDir d;
    ProcessResult r = Hook(
        {"client", d.path().string(), "4d5307a2", "signin", "Alpha", kPass, "poll", "1", "5000"});
    EXPECT_TRUE(Has(r.out, "result 1 ok=1")) << r.out << r.err;
    return {Member(d / "session.json", "access_token"),
            Member(d / "session.json", "refresh_token")};
  }
  void ExpectNoSecrets(const std::vector<std::string>& secrets) {
    // The service is stopped first so that its request log and error output are complete. No Hook
    // call that needs the service can follow this check.
    fake.Stop();
    const std::string all = outputs + ReadWholeFile(fake.dir() / "requests.log") + fake.Err();
    for (const std::string& s : secrets) EXPECT_FALSE(Has(all, s)) << all;
    EXPECT_FALSE(Has(all, kPass));
  }

  FakeServiceProgram fake;
  TempDir data;
  ProcessOptions env;
  std::string outputs;
};

TEST_F(ClientE2e, LauncherSessionComesOnlineAsTheAccount) {
  StartFake();
  auto [a, r] = SignedInPair();
  ASSERT_FALSE(a.empty());
  const fs::path dir = data / "fresh";
  // A session file with an unrelated member already exists; writing the tokens has to add to it,
  // not replace it.
  WriteWholeFile(dir / "session.json", "{\"keep\":1}");
  ASSERT_EQ(Hook({"launcher-write", dir.string(), a, r}).exitCode, 0);
  ProcessResult run = Hook({"client", dir.string(), "4d5307a2", "wait-online", "5000", "identity"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "online\n"));
  EXPECT_TRUE(Has(run.out, std::string("identity state=2 xuid=") + kXuid + " gamertag=Alpha"));
  EXPECT_TRUE(Has(run.out, "event 0 title=4d5307a2"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "session.json").c_str(), &st), 0);
  // The file holds tokens, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fallback is 0, so a member lost on the way shows up as 0 against 1.
  EXPECT_EQ(qnet::json::Parse(ReadWholeFile(dir / "session.json")).value["keep"].AsInt(0), 1);
  ExpectNoSecrets({a, r});
}

TEST_F(ClientE2e, ExpiredAccessIsRenewedOnceAndWrittenBack) {
  StartFake({"--expire-after", "3"});
  auto [a, r] = SignedInPair();
  ASSERT_EQ(Hook({"launcher-write", data.path().string(), a, r}).exitCode, 0);
  ProcessResult run = Hook({"client", data.path().string(), "4d5307a2", "wait-online", "5000", "op",
                            "GET", "/v1/thing", "0", "poll", "1", "5000"});
  EXPECT_TRUE(Has(run.out, "result 1 ok=1 error= status=200")) << run.out << run.err;
  fake.Stop();
  const std::string log = ReadWholeFile(fake.dir() / "requests.log");
  EXPECT_TRUE(Has(log, "GET /v1/thing auth=ok"));
  // Every renewal follows a refused request, and the refused one is sent again after it.
  EXPECT_TRUE(Has(log, "auth=stale\nPOST /v1/auth/refresh auth=none\n")) << log;
  const fs::path file = data / "session.json";
  // Both tokens must differ from the first pair: a renewal replaces the refresh token too, and
  // keeping the old one on disk would leave the next start with an outdated pair.
  EXPECT_NE(Member(file, "access_token"), a);
  EXPECT_NE(Member(file, "refresh_token"), r);
  EXPECT_FALSE(Member(file, "refresh_token").empty());
  // Saving the renewed pair must leave the sign-in program's own members in the file.
  EXPECT_EQ(Member(file, "launcher_profile"), "main");
  // The renewed tokens are searched for as well as the first pair, since either could end up in a
  // log.
  ExpectNoSecrets({a, r, Member(file, "access_token"), Member(file, "refresh_token")});
}

// Plays the two possible orders one after the other, not at the same moment: the sign-in program
// renews before the client runs, or after it.
TEST_F(ClientE2e, RefreshRaceWithTheSignInProgram) {
  StartFake();
  for (bool launcher_first : {true, false}) {
    TempDir d;
    auto [a, r] = SignedInPair();
    ASSERT_EQ(Hook({"launcher-write", d.path().string(), a, r}).exitCode, 0);
    // Here the pair in `a` and `r` is already replaced on disk, so the client has to work with
    // what the file now holds.
    if (launcher_first) ASSERT_EQ(Hook({"launcher-refresh", d.path().string()}).exitCode, 0);
    ProcessResult run = Hook({"client", d.path().string(), "4d5307a2", "wait-online", "5000", "op",
                              "GET", "/v1/thing", "0", "poll", "1", "5000"});
    EXPECT_TRUE(Has(run.out, "result 1 ok=1")) << run.out;
    if (!launcher_first) ASSERT_EQ(Hook({"launcher-refresh", d.path().string()}).exitCode, 0);
    // A second client start shows that the session on disk still works, whichever program wrote it
    // last.
    ProcessResult again =
        Hook({"client", d.path().string(), "4d5307a2", "wait-online", "5000", "identity"});
    EXPECT_TRUE(Has(again.out, "identity state=2")) << again.out;
    EXPECT_FALSE(Member(d / "session.json", "access_token").empty());
    EXPECT_FALSE(Member(d / "session.json", "refresh_token").empty());
  }
}

TEST(ClientDataDir, EnvironmentTable) {
  TempDir t;
  const std::string base = t.path().string();
  fs::create_directories(t / "xdg/quillnet_legacy/sub");
  WriteWholeFile(t / "xdg/quillnet_legacy/sub/a.txt", "kept");
  fs::create_directories(t / "bad/quillnet_legacy");
  WriteWholeFile(t / "bad/quillnet_legacy/a.txt", "x");
  // A named pipe is not something a recursive file copy can duplicate, so this old directory makes
  // the copy fail even though a.txt beside it is fine.
  ASSERT_EQ(mkfifo((t / "bad/quillnet_legacy/pipe").c_str(), 0600), 0);
  fs::create_directories(t / "loop/quillnet_legacy");
  // The link's target is relative and names the link itself, so following it never ends and asking
  // for its status gives an error instead of "not found".
  fs::create_symlink("Quillnet", t / "loop/Quillnet");
  fs::create_directories(t / "home");
  fs::create_directories(t / "cwd");
  // `unset` removes variables the child could otherwise inherit from the test's environment.
  // Expected order: QNET_DATA_DIR, then XDG_CONFIG_HOME, then HOME with .config, then the working
  // directory; a variable set to an empty string counts as absent.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string want;
  } cases[] = {
      {"explicit", {{"QNET_DATA_DIR", base + "/q"}}, {}, base + "/q"},
      {"empty explicit",
       {{"QNET_DATA_DIR", ""}, {"XDG_CONFIG_HOME", base + "/x2"}},
       {},
       base + "/x2/Quillnet"},
      {"empty xdg",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", base + "/home"}},
       {"QNET_DATA_DIR"},
       base + "/home/.config/Quillnet"},
      {"neither", {{"HOME", ""}}, {"QNET_DATA_DIR", "XDG_CONFIG_HOME"}, "./Quillnet"},
      {"legacy", {{"XDG_CONFIG_HOME", base + "/xdg"}}, {"QNET_DATA_DIR"}, base + "/xdg/Quillnet"},
      {"failed copy",
       {{"XDG_CONFIG_HOME", base + "/bad"}},
       {"QNET_DATA_DIR"},
       base + "/bad/Quillnet"},
      {"status fails",
       {{"XDG_CONFIG_HOME", base + "/loop"}},
       {"QNET_DATA_DIR"},
       base + "/loop/Quillnet"},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = c.env;
    o.unset = c.unset;
    // The "neither" case answers with the relative "./Quillnet"; a working directory inside the
    // temporary tree lets the last check look for it there.
    o.workingDir = (t / "cwd").string();
    // The environment belongs to a whole process, so each case runs in its own child.
    ProcessResult r = RunProcess({TG_QNET_HOOK_EXE, "data-dir"}, o);
    EXPECT_EQ(r.out, "dir " + c.want + "\n") << c.name << r.err;
  }
  // The old directory is copied with its subdirectories, and the next check shows that the
  // original stays in place.
  EXPECT_EQ(ReadWholeFile(t / "xdg/Quillnet/sub/a.txt"), "kept");
  EXPECT_EQ(ReadWholeFile(t / "xdg/quillnet_legacy/sub/a.txt"), "kept");
  struct stat st {};
  ASSERT_EQ(stat((t / "xdg/Quillnet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(t / "bad/Quillnet")) << "a failed copy leaves nothing";
  EXPECT_TRUE(fs::exists(t / "bad/quillnet_legacy/a.txt"));
  // is_symlink looks at the link itself without following it, so it works even on this loop.
  EXPECT_TRUE(fs::is_symlink(t / "loop/Quillnet")) << "an unreadable status leaves it alone";
  EXPECT_FALSE(fs::exists(t / "cwd/Quillnet")) << "nothing is created without a base";
}
}  // namespace
