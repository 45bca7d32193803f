// Tokens and the session file: the 401 renewal inside Call, the file table against every
// answer of /v1/auth/refresh, owner-only writes, and the race with the sign-in program.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qnet/json.h"
#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
namespace fs = std::filesystem;

// The tests drive one or two Client::Impl objects directly, without a worker, and compare three
// places that must agree: the tokens in memory, the session file and the fake service's request
// counts. After a 401, Call first looks for a different pair in the file and tries that, and only
// then spends the refresh token and saves the new pair. Two Impl objects on one directory stand
// for the game and the sign-in program.
class ClientTokens : public ClientHarness {};

// A key that is not in the file reads as empty text, which the checks below use to mean "no such
// member".
std::string Member(const fs::path& file, const char* key) {
  qnet::json::ParseResult p = qnet::json::Parse(ReadWholeFile(file));
  return p.value[key].AsString();
}

// Memory holds a pair the service never issued while the file holds a valid one. The first GET is
// refused and the second succeeds with the file's pair, so no refresh token is spent.
TEST_F(ClientTokens, RejectedTokenRetriesWithTheFilesNewerPairWithoutRewritingIt) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  auto [a, r] = api.Issue("Alpha");
  s.access_token = "stale-access";
  s.refresh_token = "stale-refresh";
  WriteSession(a, r);
  // Kept to compare byte for byte: taking over the file's pair must not write the file, which
  // another program may be updating.
  const std::string before = ReadWholeFile(SessionPath());
  qnet::Response resp = s.Call("GET", "/v1/me", nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(s.access_token, a);
  EXPECT_EQ(s.refresh_token, r);
  EXPECT_EQ(ReadWholeFile(SessionPath()), before);
  EXPECT_EQ(api.Count("GET", "/v1/me"), 2);
  EXPECT_EQ(api.Count("POST", "/v1/auth/refresh"), 0);
  EXPECT_TRUE(seen.HasLog("session file holds newer tokens; adopting them"));
  ExpectNoSecrets();
}

TEST_F(ClientTokens, FilePairRejectedToRefreshSavedAndAThirdRequest) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  auto [a, r] = api.Issue("Alpha");
  // Only access tokens expire here and the refresh token still works. The three GETs are therefore
  // one with the stale pair, one with the file's expired pair and one with the renewed pair.
  api.ExpireAccessNow();
  s.access_token = "stale-access";
  s.refresh_token = "stale-refresh";
  WriteSession(a, r);
  qnet::Response resp = s.Call("GET", "/v1/me", nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(api.Count("GET", "/v1/me"), 3);
  EXPECT_EQ(api.Count("POST", "/v1/auth/refresh"), 1);
  EXPECT_NE(s.access_token, a);
  EXPECT_EQ(Member(SessionPath(), "access_token"), s.access_token);
  EXPECT_EQ(Member(SessionPath(), "refresh_token"), s.refresh_token);
  // The save replaces the tokens inside the existing document. Writing a fresh document would lose
  // this member, which belongs to the launcher.
  EXPECT_EQ(Member(SessionPath(), "launcher_profile"), "main");
  ExpectNoSecrets();
}

TEST_F(ClientTokens, AFinal401ReachesThePerformerAfterAtMostThreeRequests) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  auto [a, r] = api.Issue("Alpha");
  s.access_token = "stale-access";
  s.refresh_token = "stale-refresh";
  WriteSession(a, r);
  // The fault is good for ten answers, more than the client should ever ask for, so the count of 3
  // below shows the client's own limit and not the fault running out.
  api.Fault("GET", "/v1/thing", {401, 10, false});
  // The operation is put straight into the queue without the mutex, which is fine here because no
  // worker runs. PumpSessionOps then performs it in this thread.
  s.ops.emplace_back();
  s.ops.back().method = "GET";
  s.ops.back().path = "/v1/thing";
  s.ops.back().kind = qnet::kSessionOne;
  s.ops.back().ticket = 5;
  ASSERT_TRUE(s.PumpSessionOps());
  EXPECT_EQ(api.Count("GET", "/v1/thing"), 3);
  ASSERT_EQ(s.session_results.count(5), 1u);
  EXPECT_EQ(s.session_results[5].error, "http_401");
  EXPECT_EQ(s.session_results[5].status, 401);
  ExpectNoSecrets();
}

// kNotJson is cut off in the middle of the document, while kArray parses but is not an object.
// Neither gives a session, yet only the first is reported as invalid JSON.
enum class FileCase { kMissing, kNotJson, kOnlyRefresh, kLauncher, kArray };
// The answers fall into three groups: a full pair renews the sign-in, 400, 401 and 403 end it, and
// the others leave it as it was for a later try.
enum class Answer { kPair, kOneToken, k400, k401, k403, k429, k503, kNone };

TEST_F(ClientTokens, SessionFileTableAgainstEveryRefreshAnswer) {
  const FileCase files[] = {FileCase::kMissing, FileCase::kNotJson, FileCase::kOnlyRefresh,
                            FileCase::kLauncher, FileCase::kArray};
  const Answer answers[] = {Answer::kPair, Answer::kOneToken, Answer::k400, Answer::k401,
                            Answer::k403,  Answer::k429,      Answer::k503, Answer::kNone};
  for (FileCase fc : files) {
    for (Answer an : answers) {
      // The enum numbers identify a failing combination: "file 3 answer 5" is kLauncher with k429.
      const std::string name =
          "file " + std::to_string(int(fc)) + " answer " + std::to_string(int(an));
      // Each of the 40 combinations gets its own directory and capture, so files, logs and events
      // do not carry over. The capture is declared before the Impl because the callbacks refer to
      // it and it has to outlive the Impl.
      TempDir d;
      Captured cap;
      qnet::Options o = MakeOptions();
      o.data_dir = d.path().string();
      o.on_log = [&cap](qnet::LogLevel l, const std::string& t) {
        std::lock_guard<std::mutex> g(cap.mu);
        cap.logs.push_back(std::to_string(int(l)) + " " + t);
      };
      o.on_event = [&cap](const qnet::Event& e) {
        std::lock_guard<std::mutex> g(cap.mu);
        cap.events.push_back(e);
      };
      Client::Impl s;
      Prepare(s, o);
      // A short timeout keeps the combinations in which the refresh gets no answer from slowing
      // the whole table.
      s.transport.timeout_ms = 300;
      auto [a, r] = api.Issue("Alpha");
      const fs::path file = d / "session.json";
      switch (fc) {
        case FileCase::kMissing:
          break;
        case FileCase::kNotJson:
          WriteWholeFile(file, "{\"access_token\":");
          break;
        case FileCase::kOnlyRefresh:
          WriteWholeFile(file, "{\"refresh_token\":\"" + r + "\"}");
          break;
        case FileCase::kLauncher:
          WriteWholeFile(file, "{\"access_token\":\"expired-at\",\"refresh_token\":\"" + r +
                                   "\",\"launcher_profile\":\"main\"}");
          break;
        case FileCase::kArray:
          WriteWholeFile(file, "[\"" + r + "\"]");
          break;
      }
      const std::string before = ReadWholeFile(file);
      const bool loaded = s.LoadSession();
      // A refresh token inside an object is enough for a session. The access token may be missing,
      // since it can be renewed.
      const bool has_session = fc == FileCase::kOnlyRefresh || fc == FileCase::kLauncher;
      EXPECT_EQ(loaded, has_session) << name;
      EXPECT_EQ(cap.HasLog("session file is not valid JSON: "), fc == FileCase::kNotJson) << name;
      switch (an) {
        case Answer::kPair:
          api.ScriptRefresh(0, "");
          break;
        case Answer::kOneToken:
          // Half a pair counts as no answer. Storing the lone access token would leave the client
          // with a refresh token that may no longer match it.
          api.ScriptRefresh(200, "{\"access_token\":\"lonely\"}");
          break;
        case Answer::k400:
          api.ScriptRefresh(400, "{\"error\":\"bad_refresh\"}");
          break;
        case Answer::k401:
          api.ScriptRefresh(401, "{}");
          break;
        case Answer::k403:
          api.ScriptRefresh(403, "{\"error\":\"banned\"}");
          break;
        case Answer::k429:
          api.ScriptRefresh(429, "{\"error\":\"slow_down\"}");
          break;
        case Answer::k503:
          api.ScriptRefresh(503, "");
          break;
        case Answer::kNone:
          api.ScriptRefresh(0, "");
          api.Fault("POST", "/v1/auth/refresh", {0, 1, false, false, 0, true});
          break;
      }
      qnet::Response resp = s.Call("GET", "/v1/me", nullptr);
      // The fake service is shared by all combinations, so the scripted answer and the fault are
      // taken back before the next one.
      api.ScriptRefresh(0, "");
      api.Fault("POST", "/v1/auth/refresh", {0, 0});
      const bool ends = an == Answer::k400 || an == Answer::k401 || an == Answer::k403;
      // Without a refresh token there is nothing to renew, so the 401 is passed on. The file stays
      // as it was, even when it is not valid JSON.
      if (!has_session) {
        EXPECT_EQ(resp.status, 401) << name;
        EXPECT_TRUE(s.access_token.empty() && s.refresh_token.empty()) << name;
        EXPECT_EQ(ReadWholeFile(file), before) << name;
      } else if (an == Answer::kPair) {
        EXPECT_EQ(resp.status, 200) << name;
        EXPECT_FALSE(s.access_token.empty()) << name;
        EXPECT_NE(s.refresh_token, r) << name;
        EXPECT_EQ(Member(file, "access_token"), s.access_token) << name;
        EXPECT_EQ(Member(file, "refresh_token"), s.refresh_token) << name;
        EXPECT_EQ(Member(file, "server"), api.base_url()) << name;
        EXPECT_EQ(Member(file, "launcher_profile"), fc == FileCase::kLauncher ? "main" : "")
            << name;
      } else if (ends) {
        EXPECT_EQ(resp.status, 401) << name;
        EXPECT_TRUE(s.access_token.empty() && s.refresh_token.empty()) << name;
        // When the sign-in ends, the tokens are removed from the file as well as from memory,
        // otherwise the next start would load them again. The launcher's member stays.
        EXPECT_EQ(Member(file, "access_token"), "") << name;
        EXPECT_EQ(Member(file, "refresh_token"), "") << name;
        EXPECT_EQ(Member(file, "launcher_profile"), fc == FileCase::kLauncher ? "main" : "")
            << name;
        // The code is the "error" member of the refusal. The 401 body is an empty object, so its
        // message shows empty parentheses.
        const std::string code = an == Answer::k400   ? "bad_refresh"
                                 : an == Answer::k403 ? "banned"
                                                      : "";
        EXPECT_EQ(s.status, "signed out (" + code + "): sign in again in the launcher") << name;
        EXPECT_TRUE(cap.HasLog("2 sign-in expired (" + code + "); sign in again in the launcher"))
            << name;
        EXPECT_EQ(cap.Events(qnet::EventKind::kAccountChanged), 1) << name;
      } else {
        // A busy service, a half answer or none: the sign-in stays, the file too.
        EXPECT_EQ(resp.status, 401) << name;
        EXPECT_EQ(s.refresh_token, r) << name;
        EXPECT_EQ(ReadWholeFile(file), before) << name;
        EXPECT_EQ(cap.Events(qnet::EventKind::kAccountChanged), 0) << name;
      }
      // A rewritten file must be readable and writable by its owner alone. An untouched file is
      // compared with its own mode, because the test created it and the client did not choose its
      // permissions.
      if (fs::exists(file)) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  before == ReadWholeFile(file) ? fs::status(file).permissions() & fs::perms::all
                                                : fs::perms::owner_read | fs::perms::owner_write)
            << name;
      }
      std::string all = cap.All() + s.status;
      for (const std::string& secret : api.Secrets()) EXPECT_FALSE(Has(all, secret)) << name;
    }
  }
}

TEST_F(ClientTokens, SavedFileIsOwnerOnlyOverAStaleTemporary) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  // The save goes through this temporary name. With a leftover file of mode 0644 in the way,
  // simply reopening it would keep the wider mode and carry it over to the session file.
  WriteWholeFile(dir / "session.json.tmp", "old");
  chmod((dir / "session.json.tmp").c_str(), 0644);
  s.access_token = "at-x";
  s.refresh_token = "rt-x";
  s.SaveSessionTokens();
  struct stat st {};
  ASSERT_EQ(stat(SessionPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "session.json.tmp"));
}

TEST_F(ClientTokens, ReadersDuringThousandSavesSeeOnlyWholeJson) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  // A valid file has to exist before the reader starts, because an empty read does not parse and
  // would count as torn.
  WriteSession("a0", "r0");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string text = ReadWholeFile(SessionPath());
      if (!qnet::json::Parse(text).ok) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // The length varies from save to save, up to 96 * 40 = 3840 extra characters, and drops back
    // to none every 97 saves. A save that wrote in place could then show the reader a cut-off text
    // or the tail of a longer one.
    s.access_token = "at-" + std::to_string(i) + std::string(size_t(i % 97) * 40, 'x');
    s.refresh_token = "rt-" + std::to_string(i);
    s.SaveSessionTokens();
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Member(SessionPath(), "refresh_token"), "rt-999");
}

// The sign-in program spends the refresh token a moment before the client does: the
// client's refusal finds the program's new pair in the file and takes it.
TEST_F(ClientTokens, RefusedRefreshAdoptsThePairTheSignInProgramJustWrote) {
  auto [a0, r0] = api.Issue("Alpha");
  WriteSession(a0, r0);
  Client::Impl game, launcher;
  Prepare(game, MakeOptions());
  Prepare(launcher, MakeOptions());
  // Both sides must load the same pair before either renews it, otherwise there is no race over
  // r0.
  ASSERT_TRUE(game.LoadSession());
  ASSERT_TRUE(launcher.LoadSession());
  ASSERT_TRUE(launcher.RefreshAccessToken());
  const std::string a1 = Member(SessionPath(), "access_token");
  ASSERT_NE(a1, a0);
  // The game read the file before the program wrote it, so its own renewal spends r0.
  EXPECT_TRUE(game.RefreshAccessToken());
  // The service refuses r0 the second time, and the game then rereads the file instead of signing
  // out. It ends with the launcher's a1 and leaves the file's pair alone.
  EXPECT_EQ(game.access_token, a1);
  EXPECT_EQ(Member(SessionPath(), "access_token"), a1);
  EXPECT_EQ(Member(SessionPath(), "launcher_profile"), "main");
  EXPECT_EQ(game.Call("GET", "/v1/me", nullptr).status, 200);
  ExpectNoSecrets();
}

TEST_F(ClientTokens, RefreshRaceInBothOrdersEndsWithTheNewestPair) {
  for (bool launcher_first : {true, false}) {
    TempDir d;
    qnet::Options o = MakeOptions();
    o.data_dir = d.path().string();
    auto [a0, r0] = api.Issue("Alpha");
    WriteWholeFile(d / "session.json", "{\"access_token\":\"" + a0 + "\",\"refresh_token\":\"" +
                                           r0 + "\",\"launcher_profile\":\"main\"}");
    Client::Impl game, launcher;
    Prepare(game, o);
    Prepare(launcher, o);
    ASSERT_TRUE(game.LoadSession());
    ASSERT_TRUE(launcher.LoadSession());
    api.ExpireAccessNow();
    // In this order the launcher has already saved a new pair, so the game's 401 is settled by
    // adopting it from the file.
    if (launcher_first) {
      ASSERT_TRUE(launcher.RefreshAccessToken());
      EXPECT_EQ(game.Call("GET", "/v1/me", nullptr).status, 200);
    } else {
      EXPECT_EQ(game.Call("GET", "/v1/me", nullptr).status, 200);
      // The game has spent the launcher's loaded refresh token, so the launcher rereads the file
      // before it renews. That second renewal replaces the game's pair, and the game's next Call
      // picks the newer one up from the file.
      ASSERT_TRUE(launcher.LoadSession());
      ASSERT_TRUE(launcher.RefreshAccessToken());
      EXPECT_EQ(game.Call("GET", "/v1/me", nullptr).status, 200);
    }
    EXPECT_EQ(game.access_token, launcher.access_token) << launcher_first;
    EXPECT_EQ(Member(d / "session.json", "access_token"), game.access_token) << launcher_first;
    EXPECT_FALSE(Member(d / "session.json", "refresh_token").empty()) << launcher_first;
  }
}
}  // namespace
