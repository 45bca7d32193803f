// The account's social records as callers receive them, and the reading rules by which every
// request family turns the service's JSON into records: ids as hex text, invitation and
// message ids as decimal text, names of relations and presence states. One copy of each rule
// serves the social, title, gamercard, session, leaderboard and issue readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {

namespace json {
struct Value;
}

// What a player is doing.
struct Presence {
  int32_t state = 0;  // 0 offline, 1 online, 2 playing
  uint32_t title_id = 0;
  std::string title_name;
  std::string rich_text;
  uint32_t presence_value = 0;
  uint64_t session_id = 0;
  bool joinable = false;
};

// One entry of the friends list.
struct Friend {
  uint64_t xuid = 0;
  std::string gamertag;
  int32_t gamerscore = 0;
  int32_t relation = 0;  // 0 none, 1 friend, 2 request sent, 3 request received, 4 blocked
  Presence presence;
};

// An invitation to a session.
struct Invite {
  uint64_t id = 0;
  uint64_t from_xuid = 0;
  std::string from_gamertag;
  uint64_t to_xuid = 0;
  std::string to_gamertag;
  uint32_t title_id = 0;
  uint64_t session_id = 0;
};

// One text message; a conversation list is read as one message per conversation.
struct Message {
  uint64_t id = 0;
  uint64_t from_xuid = 0;
  std::string from_gamertag;
  uint64_t to_xuid = 0;
  std::string to_gamertag;
  std::string body;
  std::string sent_at;
};

// At most this many received invitations are held.
inline constexpr size_t kInviteCap = 32;

inline constexpr int32_t kRelationNone = 0;
inline constexpr int32_t kRelationFriend = 1;
inline constexpr int32_t kRelationRequestSent = 2;
inline constexpr int32_t kRelationRequestReceived = 3;
inline constexpr int32_t kRelationBlocked = 4;

// The hex rule on text: 1 to 16 characters of 0-9, a-f, A-F; anything else is rejected.
bool ParseHexId(std::string_view text, uint64_t& out);
// The hex rule on a JSON member: only a string carries an id; false leaves `out` as it was.
bool HexMember(const json::Value& v, uint64_t& out);
// The same for a 32-bit field: a value above 0xFFFFFFFF is rejected too.
bool HexMember32(const json::Value& v, uint32_t& out);
// The hex rule as a field value: 0 for anything the rule rejects.
uint64_t HexField(const json::Value& v);
uint32_t HexField32(const json::Value& v);
// The decimal rule: the member's text read as strtoull does in base 10 (leading blanks and
// one sign accepted, stopping at the first other character); a JSON number or any other
// kind counts as empty text and reads 0.
uint64_t DecimalField(const json::Value& v);
// A string member's text, or "" for any other kind.
std::string TextOf(const json::Value& v);

// Exact, case-sensitive names; any other text is 0.
int32_t RelationFromName(std::string_view name);
int32_t PresenceStateFromName(std::string_view name);

// The readers reset their record first. False means the record is not to be used: a friend
// whose xuid reads 0, an invitation or message whose id text is empty or reads 0.
void ParsePresence(const json::Value& v, Presence& out);
bool ParseFriend(const json::Value& v, Friend& out);
bool ParseInvite(const json::Value& v, Invite& out);
bool ParseMessage(const json::Value& v, Message& out);

// The readable entries of a list member (a missing member or one that is no array reads
// as empty); invitations stop at `limit`.
std::vector<Friend> ReadFriendList(const json::Value& list);
std::vector<Invite> ReadInviteList(const json::Value& list, size_t limit);
std::vector<Message> ReadMessageList(const json::Value& list);

// In place by gamertag, ascending byte order (upper case before lower case).
void SortFriendsByGamertag(std::vector<Friend>& list);

// The local document "friends": {"friends":[{"xuid","gamertag","gamerscore","relation"}]},
// xuids as 16 lower-case hex digits, relations as numbers, no presence. Reading it keeps
// the stored order and skips entries without a usable xuid.
json::Value FriendsDocument(const std::vector<Friend>& list);
std::vector<Friend> FriendsFromDocument(const json::Value& doc);

// UTF-8 code points: every byte whose two top bits are not 10 starts one.
size_t CountCodePoints(std::string_view text);

}  // namespace qnet
