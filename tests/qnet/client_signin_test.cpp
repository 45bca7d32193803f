// Sign-in, recovery and sign-out as the worker performs them, and where the server comes from.
#include <string>

#include <gtest/gtest.h>

#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
namespace fs = std::filesystem;

class ClientSignIn : public ClientHarness {};

TEST_F(ClientSignIn, AuthOpAnswersTable) {
  struct Case {
    const char* name;
    const char* path;
    uint32_t kind;
    std::string gamertag, password;
    ApiFault fault;  // count 0: the model answers
    bool ok;
    const char* error;
    const char* log;
  } cases[] = {
      {"login", "/v1/auth/login", qnet::kAuth, "Alpha", kPassA, {0, 0}, true, "", ""},
      {"bad password",
       "/v1/auth/login",
       qnet::kAuth,
       "Alpha",
       "nope",
       {0, 0},
       false,
       "bad_credentials",
       "1 sign-in /v1/auth/login failed: bad_credentials"},
      {"no tokens",
       "/v1/auth/login",
       qnet::kAuth,
       "Alpha",
       kPassA,
       {200, 1, false},
       false,
       "bad_response",
       "1 sign-in /v1/auth/login failed: bad_response"},
      {"busy",
       "/v1/auth/register",
       qnet::kAuth,
       "New",
       kPassA,
       {503, 1, false},
       false,
       "http_503",
       "1 sign-in /v1/auth/register failed: http_503"},
      {"recovery",
       "/v1/auth/forgot",
       qnet::kAuthForgot,
       "Alpha",
       "",
       {0, 0},
       true,
       "",
       "1 recovery mail sent to Alpha@example.invalid"},
      {"recovery not json",
       "/v1/auth/forgot",
       qnet::kAuthForgot,
       "Alpha",
       "",
       {200, 1, false, true},
       true,
       "",
       "1 recovery mail sent to \n"},
  };
  for (const Case& c : cases) {
    Client::Impl s;
    Prepare(s, MakeOptions());
    seen.logs.clear();
    api.Fault("POST", c.path, c.fault);
    Client::Impl::SessionOp op = Client::Impl::AuthOp(c.path, c.gamertag, c.password);
    op.kind = c.kind;
    op.ticket = 3;
    s.PerformAuthOp(std::move(op));
    ASSERT_EQ(s.social_results.count(3), 1u) << c.name;
    const Client::SocialResult& r = s.social_results[3];
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    std::string logs = seen.All();
    if (*c.log) EXPECT_TRUE(Has(logs, c.log)) << c.name << ": " << logs;
    EXPECT_EQ(Has(logs, "failed"), !c.ok) << c.name;
    if (c.kind == qnet::kAuth) EXPECT_EQ(!s.access_token.empty(), c.ok) << c.name;
    if (c.ok && c.kind == qnet::kAuth) {
      EXPECT_EQ(s.status, "signed in as Alpha");
      EXPECT_EQ(s.identity.state, 2);
      EXPECT_TRUE(s.connected);
    }
  }
  ExpectNoSecrets();
}

TEST_F(ClientSignIn, SignOutFailsTheQueueTellsTheServiceAndForgets) {
  for (bool with_token : {true, false}) {
    Client::Impl s;
    Prepare(s, MakeOptions());
    if (with_token) {
      auto [a, r] = api.Issue("Alpha");
      WriteSession(a, r);
      ASSERT_TRUE(s.LoadSession());
      ASSERT_TRUE(s.SyncIdentity());
      s.SetConnected(true);
    } else {
      WriteSession("{}");
    }
    const int before = api.Count("POST", "/v1/auth/logout");
    for (uint64_t t : {4, 5}) {
      s.ops.emplace_back();
      s.ops.back().ticket = t;
      s.ops.back().kind = t == 4 ? qnet::kSocialAck : qnet::kSessionOne;
    }
    seen.events.clear();
    s.sign_out_requested = true;
    s.PerformSignOut();
    EXPECT_FALSE(s.sign_out_requested);
    EXPECT_EQ(s.social_results[4].error, "signed_out");
    EXPECT_EQ(s.session_results[5].error, "signed_out");
    EXPECT_EQ(api.Count("POST", "/v1/auth/logout") - before, with_token ? 1 : 0);
    EXPECT_FALSE(fs::exists(SessionPath()));
    EXPECT_TRUE(s.access_token.empty() && s.refresh_token.empty());
    EXPECT_EQ(s.status, "signed out");
    EXPECT_EQ(s.identity.xuid, qnet::kPlaceholderXuid);
    EXPECT_TRUE(s.store.Load("identity").kind == qnet::json::Kind::kNull);
    EXPECT_EQ(seen.Events(qnet::EventKind::kAccountChanged), 1) << with_token;
    EXPECT_EQ(seen.Events(qnet::EventKind::kConnectionChanged), with_token ? 1 : 0);
  }
}

TEST_F(ClientSignIn, TheFilesServerServesOnlyWhenTheOptionsNameNone) {
  for (bool options_server : {true, false}) {
    Client::Impl s;
    qnet::Options o = MakeOptions();
    if (!options_server) o.server.clear();
    Prepare(s, o);
    WriteSession("{\"access_token\":\"a\",\"server\":\"https://127.0.0.1:9/\"}");
    ASSERT_TRUE(s.LoadSession());
    EXPECT_EQ(s.transport.base_url, options_server ? api.base_url() : "https://127.0.0.1:9");
  }
}
}  // namespace
