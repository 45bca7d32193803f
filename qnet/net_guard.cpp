/*
 * Decides whether credentials may be sent to a URL. AdmitUrl passes https at once; otherwise, if
 * the caller allows it, UrlHost cuts out the host and IsLoopbackHost judges it by its text, with
 * no name lookup. The only shared state is an atomic flag that limits the warning to one.
 */
#include "qnet/net_guard.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

namespace qnet {
namespace {
constexpr char kPlainRefusal[] =
    "refusing to send credentials over plain http; use https, or set QNET_ALLOW_INSECURE=1 for "
    "a local server";
std::atomic<bool> g_warned{false};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  return v ? std::string(v) : std::string();
}

std::string UrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (StartsWith(authority, "[")) {
    // Colons inside brackets belong to the address: "[::1]:8080" gives "[::1]". An unclosed
    // bracket comes back whole, and IsLoopbackHost rejects it.
    size_t close = authority.find(']');
    return std::string(close == std::string_view::npos ? authority
                                                       : authority.substr(0, close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  // tolower is undefined for negative values other than EOF, hence the cast.
  for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    std::string inner = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 &&
           std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  // inet_pton takes only the four-part dotted decimal form, so "127.1" and
  // "127.0.0.1.example" are not addresses.
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool AdmitUrl(std::string_view url, bool allow_insecure, std::string& error) {
  if (StartsWith(url, "https://")) return true;
  if (!allow_insecure) {
    error = kPlainRefusal;
    return false;
  }
  std::string host = UrlHost(url);
  // Schemes other than http are refused here too, even for a loopback host.
  if (!StartsWith(url, "http://") || !IsLoopbackHost(host)) {
    error = "refusing to send credentials over plain http to " + host +
            "; QNET_ALLOW_INSECURE=1 admits only a local server";
    return false;
  }
  // exchange returns the old value, so of several threads arriving together just one prints.
  if (!g_warned.exchange(true))
    std::fprintf(stderr,
                 "[qnet] warning: QNET_ALLOW_INSECURE=1: plain http to %s; credentials travel "
                 "unencrypted\n",
                 host.c_str());
  return true;
}

}  // namespace qnet
