// The two shared reading rules over JSON members, the names of relations and presence
// states, the code-point count of message texts, and the "friends" document both ways.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/json.h"
#include "qnet/social_records.h"

namespace {

qnet::json::Value Member(const std::string& value_json) {
  qnet::json::ParseResult p = qnet::json::Parse("{\"v\":" + value_json + "}");
  EXPECT_TRUE(p.ok) << value_json;
  return p.value["v"];
}

TEST(QnetSocialRecords, HexRuleTable) {
  struct Row {
    const char* json;
    uint64_t wide;    // the 64-bit field
    uint32_t narrow;  // a 32-bit field
  } rows[] = {
      {R"("0")", 0, 0},
      {R"("")", 0, 0},
      {"5", 0, 0},                       // a number is no id
      {R"("00000000000000001")", 0, 0},  // 17 digits
      {R"("00ff")", 0xFF, 0xFF},
      {R"("00FF")", 0xFF, 0xFF},
      {R"("100000000")", 0x100000000ull, 0},  // 9 digits above 32 bits
      {R"("ffffffff")", 0xFFFFFFFFull, 0xFFFFFFFFu},
      {R"("ffffffffffffffff")", ~uint64_t(0), 0},
      {R"("0x1f")", 0, 0},
      {R"(" 1f")", 0, 0},
      {R"("1f ")", 0, 0},
      {R"("-1")", 0, 0},
      {"null", 0, 0},
      {R"(["1"])", 0, 0},
  };
  for (const Row& r : rows) {
    const qnet::json::Value v = Member(r.json);
    EXPECT_EQ(qnet::HexField(v), r.wide) << r.json;
    EXPECT_EQ(qnet::HexField32(v), r.narrow) << r.json;
  }
  // A rejected member leaves the field as it was; an accepted "0" is still a reading.
  uint64_t x = 7;
  EXPECT_FALSE(qnet::HexMember(Member("5"), x));
  EXPECT_EQ(x, 7u);
  EXPECT_TRUE(qnet::HexMember(Member(R"("0")"), x));
  EXPECT_EQ(x, 0u);
  uint32_t y = 7;
  EXPECT_FALSE(qnet::HexMember32(Member(R"("100000000")"), y));
  EXPECT_EQ(y, 7u);
}

TEST(QnetSocialRecords, DecimalRuleTable) {
  struct Row {
    const char* json;
    uint64_t value;
  } rows[] = {
      {R"("007")", 7},
      {R"("12x")", 12},
      {R"(" +5")", 5},
      {R"("  42 ")", 42},
      {R"("abc")", 0},
      {R"("")", 0},
      {"12", 0},  // a number counts as empty text
      {"true", 0},
      {R"("18446744073709551615")", 18446744073709551615ull},
      {R"("99999999999999999999")", 18446744073709551615ull},  // strtoull saturates
      {R"("-1")", 18446744073709551615ull},                    // and negates
      {R"("3\u00004")", 3},
  };
  for (const Row& r : rows) EXPECT_EQ(qnet::DecimalField(Member(r.json)), r.value) << r.json;
  // The readers reject an id that reads 0.
  qnet::Invite inv;
  EXPECT_FALSE(qnet::ParseInvite(qnet::json::Parse(R"({"id":"abc"})").value, inv));
  EXPECT_TRUE(qnet::ParseInvite(qnet::json::Parse(R"({"id":" +5"})").value, inv));
  EXPECT_EQ(inv.id, 5u);
  qnet::Message m;
  EXPECT_FALSE(qnet::ParseMessage(qnet::json::Parse(R"({"id":"000"})").value, m));
}

TEST(QnetSocialRecords, NamesAreExactAndCaseSensitive) {
  struct Row {
    const char* name;
    int32_t relation;
    int32_t state;
  } rows[] = {
      {"friend", 1, 0},  {"Friend", 0, 0},  {"request_sent", 2, 0}, {"request_received", 3, 0},
      {"blocked", 4, 0}, {"playing", 0, 2}, {"online", 0, 1},       {"Online", 0, 0},
      {"offline", 0, 0}, {"", 0, 0},        {"friend ", 0, 0},      {"away", 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qnet::RelationFromName(r.name), r.relation) << r.name;
    EXPECT_EQ(qnet::PresenceStateFromName(r.name), r.state) << r.name;
  }
}

TEST(QnetSocialRecords, CodePoints) {
  struct Row {
    std::string text;
    size_t count;
  } rows[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},
      {"\xF0\x9F\x98\x80", 1},
      {"\x80\x80", 0},  // stray continuation bytes start nothing
      {"\xF0\x9F", 1},  // a cut sequence is one
      {"a\xFF"
       "b",
       3},  // an invalid lead byte still starts one
  };
  for (const Row& r : rows) EXPECT_EQ(qnet::CountCodePoints(r.text), r.count) << r.text.size();
}

TEST(QnetSocialRecords, FriendsDocumentBothWays) {
  std::vector<qnet::Friend> list(3);
  list[0].xuid = 0xB2;
  list[0].gamertag = "Bob";
  list[0].gamerscore = -3;
  list[0].relation = qnet::kRelationBlocked;
  list[0].presence.state = 2;
  list[1].xuid = 0x0009000000000001ull;
  list[1].gamertag = "alice";
  list[1].relation = qnet::kRelationFriend;
  list[2].xuid = 0xC3;
  list[2].gamertag = "Carl";
  const qnet::json::Value doc = qnet::FriendsDocument(list);
  EXPECT_EQ(
      doc.Serialize(),
      R"({"friends":[{"gamerscore":-3,"gamertag":"Bob","relation":4,"xuid":"00000000000000b2"},)"
      R"({"gamerscore":0,"gamertag":"alice","relation":1,"xuid":"0009000000000001"},)"
      R"({"gamerscore":0,"gamertag":"Carl","relation":0,"xuid":"00000000000000c3"}]})");
  // Read back in the stored order, every presence offline.
  const std::vector<qnet::Friend> back = qnet::FriendsFromDocument(doc);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].gamertag, "Bob");
  EXPECT_EQ(back[0].relation, 4);
  EXPECT_EQ(back[0].gamerscore, -3);
  EXPECT_EQ(back[0].presence.state, 0);
  EXPECT_EQ(back[2].gamertag, "Carl");
  // Entries without a usable xuid are skipped; a list that is no array reads as none.
  const qnet::json::Value odd =
      qnet::json::Parse(
          R"({"friends":[{"xuid":"0"},{"xuid":5},{"gamertag":"x"},{"xuid":"a","gamertag":7}]})")
          .value;
  const std::vector<qnet::Friend> some = qnet::FriendsFromDocument(odd);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].xuid, 0xAu);
  EXPECT_EQ(some[0].gamertag, "");
  EXPECT_TRUE(qnet::FriendsFromDocument(qnet::json::Parse(R"({"friends":{}})").value).empty());
  // Sorting is by bytes: upper case first.
  std::vector<qnet::Friend> sorted = list;
  qnet::SortFriendsByGamertag(sorted);
  EXPECT_EQ(sorted[0].gamertag, "Bob");
  EXPECT_EQ(sorted[1].gamertag, "Carl");
  EXPECT_EQ(sorted[2].gamertag, "alice");
}

}  // namespace
