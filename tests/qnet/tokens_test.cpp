// Credentials never leak: the transport and socket tables rerun in a child with marker
// texts as bearer token and password, and neither marker appears in anything the child
// prints (the tables also check every error text they see).
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

TEST(QnetTokens, NeverPrintedNorInErrors) {
  const std::string bearer = "BEARERMARK7d1e0b", password = "PASSMARK93a4c2";
  std::string output;
  bool passed = RunSelfTestsWith(
      "TransportTest.*:Transports/WebSocketTest.*:WebSocketTls.*",
      {{"QNET_TEST_BEARER", bearer}, {"QNET_TEST_PASSWORD", password}, {"QNET_ALLOW_INSECURE", ""}},
      &output);
  EXPECT_TRUE(passed) << output;
  EXPECT_NE(output.find("TransportTest.CertificatesAreAlwaysVerified"), std::string::npos);
  EXPECT_EQ(output.find(bearer), std::string::npos);
  EXPECT_EQ(output.find(password), std::string::npos);
}
