// The social record readers over tables of service JSON: what each accepts, what each
// field becomes, and what makes a record unusable.
#include <string>

#include <gtest/gtest.h>

#include "qnet/client_impl.h"

namespace {
using qnet::Client;

// Reports malformed test text together with the text itself, so a typo in a table is not mistaken
// for a refusal by the reader under test.
qnet::json::Value J(const std::string& text) {
  qnet::json::ParseResult p = qnet::json::Parse(text);
  EXPECT_TRUE(p.ok) << text << ": " << p.error;
  return p.value;
}

// The xuid alone decides whether a friend is usable: it must be a string of at most 16 hex digits
// and not zero. An unknown relation, or one of the wrong type, gives 0 and keeps the record.
// Presence is read only from an object, so the plain string "playing" leaves the state at 0.
TEST(QnetWorkerSocial, FriendTable) {
  struct Row {
    const char* json;
    bool ok;
    uint64_t xuid;
    int32_t relation;
    int32_t state;
  };
  const Row rows[] = {
      {R"({"gamertag":"a","relation":"friend"})", false, 0, 0, 0},
      {R"({"xuid":"0","relation":"friend"})", false, 0, 0, 0},
      {R"({"xuid":"00000000000000000"})", false, 0, 0, 0},  // 17 digits
      {R"({"xuid":12345,"relation":"friend"})", false, 0, 0, 0},
      {R"({"xuid":"0009ABCDEF000001","relation":"friend"})", true, 0x0009abcdef000001ull, 1, 0},
      {R"({"xuid":"1","relation":"request_sent"})", true, 1, 2, 0},
      {R"({"xuid":"1","relation":"request_received"})", true, 1, 3, 0},
      {R"({"xuid":"1","relation":"blocked"})", true, 1, 4, 0},
      {R"({"xuid":"1","relation":"Friend"})", true, 1, 0, 0},
      {R"({"xuid":"1","relation":1})", true, 1, 0, 0},
      {R"({"xuid":"1","presence":"playing"})", true, 1, 0, 0},
      {R"({"xuid":"1","presence":{"state":"playing"}})", true, 1, 0, 2},
      {R"({"xuid":"1","presence":{"state":"online"}})", true, 1, 0, 1},
      {R"({"xuid":"1","presence":{"state":"Online"}})", true, 1, 0, 0},
      {R"(["xuid","1"])", false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    Client::Friend f;
    f.gamertag = "stale";
    EXPECT_EQ(qnet::ParseFriend(J(r.json), f), r.ok) << r.json;
    // For a refused row only the return value is checked; what the reader leaves in f is not.
    if (!r.ok) continue;
    EXPECT_EQ(f.xuid, r.xuid) << r.json;
    EXPECT_EQ(f.relation, r.relation) << r.json;
    EXPECT_EQ(f.presence.state, r.state) << r.json;
    EXPECT_EQ(f.gamertag, "") << r.json;  // reset before reading
  }
}

TEST(QnetWorkerSocial, PresenceTable) {
  Client::Presence p;
  qnet::ParsePresence(J(R"({"state":"playing","title_id":"4D5307A2","title_name":"T",
      "rich_text":"In menus","presence_value":"0000002a","session_id":"00000000deadbeef",
      "joinable":true})"),
                      p);
  EXPECT_EQ(p.state, 2);
  EXPECT_EQ(p.title_id, 0x4d5307a2u);
  EXPECT_EQ(p.title_name, "T");
  EXPECT_EQ(p.rich_text, "In menus");
  // The value is read as hex although it is a string of digits and letters like any other:
  // "0000002a" is 0x2a, which is 42.
  EXPECT_EQ(p.presence_value, 42u);
  EXPECT_EQ(p.session_id, 0xdeadbeefull);
  EXPECT_TRUE(p.joinable);
  // 32-bit fields refuse what does not fit; the record is reset first.
  qnet::ParsePresence(J(R"({"title_id":"100000000","presence_value":"1ffffffff"})"), p);
  EXPECT_EQ(p.title_id, 0u);
  EXPECT_EQ(p.presence_value, 0u);
  EXPECT_EQ(p.state, 0);
  EXPECT_EQ(p.rich_text, "");
  EXPECT_FALSE(p.joinable);
  // "ffffffff" is the largest value that fits, one below the "100000000" refused above. "away" is
  // not a recognised state and gives 0.
  qnet::ParsePresence(J(R"({"title_id":"ffffffff","state":"away"})"), p);
  EXPECT_EQ(p.title_id, 0xffffffffu);
  EXPECT_EQ(p.state, 0);
}

// These ids are decimal, unlike the hex xuids: "12" means 12, not 0x12. Leading spaces are skipped
// and reading stops at the first character that is not a digit, so "12ab" gives 12, while "ab12"
// yields no number and is refused. The last row is 2^64 - 1, the largest id that fits.
TEST(QnetWorkerSocial, InviteAndMessageIds) {
  struct Row {
    // Holds a whole key and value pair instead of a bare value, so that a row can also change the
    // type or leave the id out.
    const char* id;
    bool ok;
    uint64_t value;
  };
  const Row rows[] = {
      {R"("id":"12")", true, 12},
      {R"("id":"12ab")", true, 12},
      {R"("id":"  7")", true, 7},
      {R"("id":12)", false, 0},
      {R"("id":"")", false, 0},
      {R"("id":"0")", false, 0},
      {R"("id":"ab12")", false, 0},
      {R"("other":"1")", false, 0},
      {R"("id":"18446744073709551615")", true, 18446744073709551615ull},
  };
  for (const Row& r : rows) {
    // The same fragment is spliced into an invitation and a message, so both readers are held to
    // one id rule.
    const std::string inv = std::string("{") + r.id +
                            R"(,"from_xuid":"00090000000000aa","from_gamertag":"Ann",
        "to_xuid":"bb","to_gamertag":"Bo","title_id":"4d5307a2","session_id":"5"})";
    Client::Invite i;
    EXPECT_EQ(qnet::ParseInvite(J(inv), i), r.ok) << inv;
    const std::string msg = std::string("{") + r.id +
                            R"(,"from_xuid":"aa","from_gamertag":"Ann","to_xuid":"bb",
        "to_gamertag":"Bo","body":"hi","sent_at":"yesterday"})";
    Client::Message m;
    EXPECT_EQ(qnet::ParseMessage(J(msg), m), r.ok) << msg;
    if (!r.ok) continue;
    EXPECT_EQ(i.id, r.value);
    EXPECT_EQ(i.from_xuid, 0x00090000000000aaull);
    EXPECT_EQ(i.from_gamertag, "Ann");
    // Short xuids need no padding: "bb" is hex and gives 0xbb.
    EXPECT_EQ(i.to_xuid, 0xbbu);
    EXPECT_EQ(i.to_gamertag, "Bo");
    EXPECT_EQ(i.title_id, 0x4d5307a2u);
    EXPECT_EQ(i.session_id, 5u);
    EXPECT_EQ(m.id, r.value);
    EXPECT_EQ(m.from_xuid, 0xaau);
    EXPECT_EQ(m.to_gamertag, "Bo");
    EXPECT_EQ(m.body, "hi");
    // The time is kept as the text received, so even a word that is no timestamp passes through.
    EXPECT_EQ(m.sent_at, "yesterday");
  }
  // A 9-digit title id above 32 bits leaves the invitation's title at 0 but keeps it usable.
  Client::Invite i;
  // The record has no sender, recipient or session, so the id is enough to accept it. The title
  // becomes 0 and not 0xa2, which cutting 0x1000000a2 to 32 bits would give.
  EXPECT_TRUE(qnet::ParseInvite(J(R"({"id":"3","title_id":"1000000a2"})"), i));
  EXPECT_EQ(i.title_id, 0u);
}
}  // namespace
