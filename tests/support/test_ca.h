// Certificates made at test time with OpenSSL: a test CA with a server certificate for
// 127.0.0.1 and localhost, one for the name "wrong.invalid" from the same CA, and a server
// certificate from a foreign CA nobody trusts. PEM files in a TempDir.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestPki {
 public:
  TestPki();
  // The test CA's certificate: what QNET_CA_FILE names.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const CertFiles& server() const { return server_; }
  const CertFiles& foreign() const { return foreign_; }
  const CertFiles& wrong_name() const { return wrong_name_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  CertFiles server_, foreign_, wrong_name_;
};

// SHA-1 then Base64 through OpenSSL, apart from the client's own code: the accept value
// a server computes for a handshake key.
std::string OpensslAcceptFor(const std::string& key);
