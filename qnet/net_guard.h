// What the transport and the gateway socket share: the environment reader and the one
// check that decides whether a URL may carry credentials.
#pragma once

#include <string>
#include <string_view>

namespace qnet {

// The variable's value, "" when unset; read at every call, so tests can change it.
std::string Env(const char* name);

// The host of a URL: after the scheme's "://" and any userinfo, before the port, the path,
// the query or the fragment ("[::1]" keeps its brackets). Never resolved.
std::string UrlHost(std::string_view url);

// "localhost", an IPv4 address in 127.0.0.0/8 or an IPv6 loopback in brackets.
bool IsLoopbackHost(std::string_view host);

// Whether credentials may go to `url`: https always; plain http only with `allow_insecure`
// and only to a loopback host, announced once per process on stderr. On refusal `error`
// holds the reason and nothing may be sent.
bool AdmitUrl(std::string_view url, bool allow_insecure, std::string& error);

}  // namespace qnet
