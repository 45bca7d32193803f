/*
 * Builds a small set of certificates with OpenSSL for TLS tests and computes the WebSocket accept
 * value independently of the code under test. TestPki makes two self-signed authorities, issues
 * server certificates from them, and saves the results as PEM files in its own temporary
 * directory. Make does the issuing, and the authorities must come first because their names, keys
 * and key identifiers go into the certificates they sign. Failures of the checked steps surface as
 * exceptions from Require.
 */
#include "tests/support/test_ca.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Owns both pointers without a destructor, so copies share them and Free must run once per issued
// pair.
struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`; self-signed when `issuer` is null.
Issued Make(const char* cn, const Issued* issuer, const char* san, long serial) {
  Issued out;
  out.key = EVP_EC_gen("P-256");
  Require(out.key != nullptr, "key");
  out.cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  // Valid from an hour ago to seven days ahead, so a clock that is slightly behind still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(out.cert, out.key);
  X509* signer = issuer ? issuer->cert : out.cert;
  if (!issuer) {
    AddExt(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the certificate's public key, so the key must be set before this.
    // Certificates issued later copy this identifier through "keyid".
    AddExt(out.cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(out.cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(out.cert, signer, NID_subject_alt_name, san);
    AddExt(out.cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the names, key and extensions above. X509_sign
  // returns the signature's length, so success is any positive value.
  Require(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0, "sign");
  return out;
}

void Free(Issued& i) {
  X509_free(i.cert);
  EVP_PKEY_free(i.key);
}

void WritePem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  Require(f != nullptr, "open");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a failed write does not leak the file when Require throws.
  std::fclose(f);
  Require(ok, "write");
}

CertFiles Save(const std::filesystem::path& dir, const std::string& stem, const Issued& i) {
  CertFiles files{dir / (stem + ".pem"), dir / (stem + ".key")};
  WritePem(files.cert, i.cert, nullptr);
  WritePem(files.key, nullptr, i.key);
  return files;
}

}  // namespace

TestPki::TestPki() {
  Issued ca = Make("tg test CA", nullptr, nullptr, 1);
  Issued other_ca = Make("tg foreign CA", nullptr, nullptr, 2);
  Issued server = Make("127.0.0.1", &ca, "IP:127.0.0.1,DNS:localhost", 3);
  // Same name and addresses as the server's certificate but signed by the other authority, so a
  // client that trusts only ca.pem rejects it for its issuer. The next one is the reverse: a
  // trusted issuer with a name that does not match.
  Issued foreign = Make("127.0.0.1", &other_ca, "IP:127.0.0.1,DNS:localhost", 4);
  Issued wrong = Make("wrong.invalid", &ca, "DNS:wrong.invalid", 5);
  ca_file_ = dir_ / "ca.pem";
  WritePem(ca_file_, ca.cert, nullptr);
  server_ = Save(dir_.path(), "server", server);
  foreign_ = Save(dir_.path(), "foreign", foreign);
  wrong_name_ = Save(dir_.path(), "wrong", wrong);
  for (Issued* i : {&ca, &other_ca, &server, &foreign, &wrong}) Free(*i);
}

// The accept value of RFC 6455: SHA-1 over the client's key and the protocol's fixed GUID, in
// base64. The 20 digest bytes encode to 28 characters plus a terminator, which fits the 64-byte
// buffer.
std::string OpensslAcceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}
