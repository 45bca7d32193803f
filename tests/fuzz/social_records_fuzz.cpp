// The service's records through every reader of the social, title, gamercard and issue
// answers: the input is parsed as JSON and handed to each reader whole, as every element of
// an array, and as every member of an object. An accepted friend always has its xuid, an
// accepted invitation or message its id; the friends document reads back what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "qnet/client_reads.h"
#include "qnet/json.h"
#include "qnet/social_records.h"

namespace {
using qnet::json::Value;

void ReadOne(const Value& v) {
  qnet::Friend f;
  if (qnet::ParseFriend(v, f) && f.xuid == 0) std::abort();
  qnet::Invite inv;
  if (qnet::ParseInvite(v, inv) && inv.id == 0) std::abort();
  qnet::Message m;
  if (qnet::ParseMessage(v, m) && m.id == 0) std::abort();
  qnet::Presence p;
  qnet::ParsePresence(v, p);
  if (p.state < 0 || p.state > 2) std::abort();

  const std::vector<qnet::Friend> friends = qnet::ReadFriendList(v["friends"]);
  for (const qnet::Friend& one : friends)
    if (one.xuid == 0 || one.relation < 0 || one.relation > 4) std::abort();
  if (qnet::ReadInviteList(v["received"], qnet::kInviteCap).size() > qnet::kInviteCap) std::abort();
  for (const qnet::Message& one : qnet::ReadMessageList(v["messages"]))
    if (one.id == 0) std::abort();
  // The document keeps every field it stores.
  const std::vector<qnet::Friend> back = qnet::FriendsFromDocument(qnet::FriendsDocument(friends));
  if (back.size() != friends.size()) std::abort();
  for (size_t i = 0; i < back.size(); ++i)
    if (back[i].xuid != friends[i].xuid || back[i].gamertag != friends[i].gamertag ||
        back[i].gamerscore != friends[i].gamerscore || back[i].relation != friends[i].relation)
      std::abort();

  qnet::Client::TitleInfo info;
  qnet::ReadTitleDefinitions(v, info);
  const size_t defined = info.achievements.size();
  qnet::MergeTitleUnlocks(v, info);
  if (info.achievements.size() != defined) std::abort();
  qnet::Client::Gamercard card;
  card.xuid = 0x0009000000a1b2c3ull;
  qnet::ReadGamercard(v, card);
  const qnet::Client::Issue issue = qnet::ParseIssue(v);
  (void)issue;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qnet::json::ParseResult parsed =
      qnet::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok) return 0;
  const Value& v = parsed.value;
  ReadOne(v);
  for (const Value& e : v.items) ReadOne(e);
  for (const auto& [key, member] : v.members) ReadOne(member);
  return 0;
}
