// Readers of the service's answers to session, leaderboard and issue requests, kept apart
// from the worker so that the fuzz targets and benchmarks can drive them without a network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qnet/client.h"
#include "qnet/json.h"
#include "qnet/social_records.h"
#include "qnet/transport.h"

namespace qnet {

// The hex-id rule on map keys (member names), for a 32-bit id.
inline bool HexKey32(std::string_view key, uint32_t& out) {
  uint64_t x = 0;
  if (!ParseHexId(key, x) || x > 0xffffffffull) return false;
  out = uint32_t(x);
  return true;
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

// The title reads' answers: the definitions (name, maximum, achievements with nothing
// unlocked, the readable image ids), a player's unlocks merged into the first definition of
// each id (the maximum replaced only when the answer has one), and a gamercard (its xuid
// kept unless the answer names a valid one).
void ReadTitleDefinitions(const json::Value& doc, Client::TitleInfo& info);
void MergeTitleUnlocks(const json::Value& doc, Client::TitleInfo& info);
void ReadGamercard(const json::Value& doc, Client::Gamercard& card);

// "image/jpeg" for a body that starts with a JPEG marker, else "image/png".
std::string ImageContentType(std::string_view body);

// Every byte outside A-Z a-z 0-9 "-._~" as %XX, so that a name stays one path segment.
std::string UrlEncode(std::string_view text);

}  // namespace qnet
