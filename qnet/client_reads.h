// Readers of the service's answers to session, leaderboard and issue requests, kept apart
// from the worker so that the fuzz targets and benchmarks can drive them without a network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qnet/client.h"
#include "qnet/json.h"
#include "qnet/transport.h"

namespace qnet {

bool ParseHexId(std::string_view text, uint64_t& out);

// The hex-id rule on a JSON member: only a string of 1 to 16 hex digits carries an id.
inline bool HexMember(const json::Value& v, uint64_t& out) {
  return v.kind == json::Kind::kString && ParseHexId(v.text, out);
}
// The same for a 32-bit field: the value must fit.
inline bool HexMember32(const json::Value& v, uint32_t& out) {
  uint64_t x = 0;
  if (!HexMember(v, x) || x > 0xffffffffull) return false;
  out = uint32_t(x);
  return true;
}
inline bool HexKey32(std::string_view key, uint32_t& out) {
  uint64_t x = 0;
  if (!ParseHexId(key, x) || x > 0xffffffffull) return false;
  out = uint32_t(x);
  return true;
}
// A string member's text, or empty for any other kind.
inline std::string TextOf(const json::Value& v) {
  return v.kind == json::Kind::kString ? v.text : std::string();
}
inline bool Succeeded(const Response& r) {
  return r.error.empty() && r.status >= 200 && r.status <= 299;
}

// Fills `out` from a session record; false when `v` is not an object or has no usable
// session id (a non-zero id of 1 to 16 hex digits).
bool ParseSessionInfo(const json::Value& v, Client::SessionInfo& out);

// One issue as the tracker writes it; missing or mistyped members read as empty.
Client::Issue ParseIssue(const json::Value& v);

// The query every view of a leaderboard read shares ("" for an unknown type).
std::string StatsQuery(const Client::StatsReadRequest& request);

// One view's answer read into `view`: its total, and per row the wanted columns in the
// order `spec` asks for them.
void ReadStatsView(const json::Value& answer, const Client::StatsReadSpec& spec,
                   Client::StatsView& view);

// "image/jpeg" for a body that starts with a JPEG marker, else "image/png".
std::string ImageContentType(std::string_view body);

// Every byte outside A-Z a-z 0-9 "-._~" as %XX, so that a name stays one path segment.
std::string UrlEncode(std::string_view text);

}  // namespace qnet
