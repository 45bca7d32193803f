// The online client's tests share one fake service per program: certificates made once,
// the test CA trusted through QNET_CA_FILE, proxies out of the way.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/qnet_fake_service.h"
#include "tests/support/test_ca.h"

// The credentials the tables send: markers from the environment when a test reruns them
// to look for leaks, plain stand-ins otherwise.
inline std::string TestBearer() {
  const char* v = std::getenv("QNET_TEST_BEARER");
  return v && *v ? v : "tok";
}
inline std::string TestPassword() {
  const char* v = std::getenv("QNET_TEST_PASSWORD");
  return v && *v ? v : "pw";
}
// A body that carries the password, as a sign-in does.
inline std::string PasswordBody() { return "{\"password\":\"" + TestPassword() + "\"}"; }
inline void ExpectNoSecret(const std::string& text) {
  EXPECT_EQ(text.find(TestBearer()), std::string::npos) << text;
  EXPECT_EQ(text.find(TestPassword()), std::string::npos) << text;
}

// Made on first use and stopped at exit (threads joined), after anything made later.
class QnetService {
 public:
  static TestPki& pki() { return Instance().pki; }
  static FakeService& fake() { return Instance().fake; }
  static void TrustTestCa() { setenv("QNET_CA_FILE", pki().ca_file().c_str(), 1); }

 private:
  struct Both {
    Both() : fake((UnsetProxyVariables(), pki)) {}
    TestPki pki;
    FakeService fake;
  };
  static Both& Instance() {
    static Both both;
    return both;
  }
};
