// The model's data for the stand-in title's online scenes: accepted friendships between
// accounts (with online presence, answered by GET /v1/me/friends and pushed as "friends"
// when the gateway connects) and statistics writes that give an account its own row of a
// leaderboard view.
#include <algorithm>

#include "qnet/json.h"
#include "tests/support/qnet_fake_api.h"
#include "tests/support/qnet_fake_reply.h"

namespace {
using qnet::json::Value;
using qnet_fake::Hex64;
}  // namespace

void FakeApi::AddFriends(uint64_t a, uint64_t b) {
  std::lock_guard<std::mutex> g(mu_);
  if (a == b || a == 0 || b == 0) return;
  friendships_[a].insert(b);
  friendships_[b].insert(a);
}

std::string FakeApi::FriendListLocked(uint64_t xuid) const {
  Value list = Value::Array();
  auto mine = friendships_.find(xuid);
  if (mine != friendships_.end()) {
    for (uint64_t other : mine->second) {
      Value f = Value::Object();
      f.Set("xuid", Value::String(Hex64(other)));
      std::string tag;
      for (const auto& [name, acc] : accounts_)
        if (acc.xuid == other) tag = acc.gamertag;
      f.Set("gamertag", Value::String(tag));
      f.Set("relation", Value::String("friend"));
      Value presence = Value::Object();
      presence.Set("state", Value::String("online"));
      f.Set("presence", std::move(presence));
      list.Push(std::move(f));
    }
  }
  return list.Serialize();
}

void FakeApi::ApplyStatsWriteLocked(const std::string& title, uint64_t xuid, const Value& in) {
  for (const Value& view : in["views"].items) {
    const std::string view_hex = view["view_id"].AsString();
    auto board = boards_.find(title + "/" + view_hex);
    if (board == boards_.end() || !board->second.body.empty()) continue;
    // The view's first 64-bit integer property is the account's rating there.
    for (const Value& p : view["properties"].items) {
      if (p["type"].AsString() != "int64") continue;
      board_ratings_[board->first][xuid] = p["value"].AsInt(0);
      break;
    }
  }
}

std::vector<FakeApi::OwnRow> FakeApi::OwnRowsLocked(const std::string& board) const {
  std::vector<OwnRow> rows;
  auto it = board_ratings_.find(board);
  auto seeded = boards_.find(board);
  if (it == board_ratings_.end() || seeded == boards_.end()) return rows;
  for (const auto& [xuid, rating] : it->second) {
    OwnRow r{xuid, "", rating, 0};
    for (const auto& [name, acc] : accounts_)
      if (acc.xuid == xuid) r.gamertag = acc.gamertag;
    rows.push_back(r);
  }
  // Generated rows keep their ranks (rating 100000 - rank); an account's row ranks after
  // every generated row rated at least as high and after the accounts rated higher.
  for (OwnRow& r : rows) {
    const int64_t above = std::clamp<int64_t>(100000 - r.rating, 0, seeded->second.rows);
    r.rank = int(above) + 1;
    for (const OwnRow& o : rows)
      if (o.rating > r.rating) ++r.rank;
  }
  return rows;
}
