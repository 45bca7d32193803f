// Session records as the service writes them: which ones are refused, and how each member
// of an accepted one is read.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qnet/client_reads.h"

namespace {
using qnet::Client;

// Checks the JSON syntax separately, so that a false result means ParseSessionInfo refused a
// well-formed record and not that the test text was malformed.
bool Parse(const std::string& text, Client::SessionInfo& out) {
  qnet::json::ParseResult p = qnet::json::Parse(text);
  EXPECT_TRUE(p.ok) << text << ": " << p.error;
  return qnet::ParseSessionInfo(p.value, out);
}

bool KeyIsZero(const Client::SessionInfo& s) {
  for (uint8_t b : s.key)
    if (b != 0) return false;
  return true;
}

// An accepted id is a string of 1 to 16 hex digits in either case, with no prefix or sign, and not
// zero. Leading zeros count towards the length: "00000000000000aB" has exactly 16 digits and gives
// 0xab, while a seventeenth digit gets the record refused.
TEST(QnetWorkerSessionOps, SessionIdDecidesWhetherTheRecordIsTaken) {
  struct Case {
    const char* text;
    bool accepted;
    uint64_t id;
  } cases[] = {
      {R"({"host_gamertag":"x"})", false, 0},
      {R"({"session_id":"0"})", false, 0},
      {R"({"session_id":"0000"})", false, 0},
      {R"({"session_id":"0x1f"})", false, 0},
      {R"({"session_id":"1ffffffffffffffff"})", false, 0},  // 17 digits
      {R"({"session_id":31})", false, 0},
      {R"({"session_id":""})", false, 0},
      {R"({"session_id":"-1f"})", false, 0},
      {R"(["session_id","1f"])", false, 0},
      {R"("1f")", false, 0},
      {R"({"session_id":"1f"})", true, 0x1f},
      {R"({"session_id":"FFFFFFFFFFFFFFFF"})", true, ~0ull},
      {R"({"session_id":"00000000000000aB"})", true, 0xab},
  };
  for (const Case& c : cases) {
    Client::SessionInfo s;
    // The marker shows whether a refused record has touched the other fields: it must still be
    // there after a refusal, while session_id must read 0.
    s.host_gamertag = "untouched";
    EXPECT_EQ(Parse(c.text, s), c.accepted) << c.text;
    EXPECT_EQ(s.session_id, c.id) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(s.host_gamertag, "untouched") << c.text;
    }
  }
}

TEST(QnetWorkerSessionOps, KeyExchangeIsThirtyTwoHexDigitsOrNothing) {
  // Byte i of this key is i * 0x11, running from 0x00 to 0xff, so the loop below can compute each
  // expected byte. Byte 10, for example, is "aa", which is 170 or 10 * 17.
  const std::string good = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string key;
    bool filled;
  } cases[] = {
      {good, true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {good.substr(1), false},                      // 31
      {good + "0", false},                          // 33
      {"0011223344556677g899aabbccddeeff", false},  // a "g" among 32
      {"00112233445566778899aabbccddee f", false},
  };
  for (const Case& c : cases) {
    Client::SessionInfo s;
    // A stale key must not survive a record that carries none.
    std::memset(s.key, 0x5a, sizeof(s.key));
    // A bad key does not refuse the record: parsing still succeeds and only the key ends up zero.
    // The assertion is fatal because the checks after it need a parsed record.
    ASSERT_TRUE(
        Parse(R"({"session_id":"1","host_gamertag":"Host","key_exchange":")" + c.key + "\"}", s))
        << c.key;
    EXPECT_EQ(s.host_gamertag, "Host") << "the rest of the record is read";
    if (c.filled) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(s.key[i], uint8_t(i * 0x11)) << c.key << " " << i;
    } else {
      // All 16 bytes must be zero, so neither the 0x5a fill nor the digits decoded before a bad
      // character may remain. The "g" case has eight valid bytes ahead of it.
      EXPECT_TRUE(KeyIsZero(s)) << c.key;
    }
  }
  Client::SessionInfo s;
  std::memset(s.key, 0x5a, sizeof(s.key));
  // A key of the wrong JSON type is handled like a malformed string: the record is accepted and
  // the old key is cleared.
  ASSERT_TRUE(Parse(R"({"session_id":"1","key_exchange":12})", s));
  EXPECT_TRUE(KeyIsZero(s));
}

TEST(QnetWorkerSessionOps, HexFieldsSlotsAndState) {
  Client::SessionInfo s;
  // Each field here is paired with an awkward value, and none of them makes the record unusable,
  // because only session_id decides that.
  ASSERT_TRUE(Parse(R"({"session_id":"1","host_xuid":"0009000000A1B2C3","flags":"123456789",
    "nonce":"ffffffffffffffff","public_slots":4.9,"private_slots":"2","open_public_slots":-3,
    "open_private_slots":4294967297,"filled_public_slots":true,"state":"Ingame"})",
                    s));
  EXPECT_EQ(s.host_xuid, 0x0009000000a1b2c3ull);
  EXPECT_EQ(s.flags, 0u) << "nine digits do not fit 32 bits";
  EXPECT_EQ(s.nonce, ~0ull);
  // Slot counts are JSON numbers cut towards zero, so 4.9 gives 4. The string "2" and the boolean
  // true are not converted and leave 0, while a negative count is kept as it is.
  EXPECT_EQ(s.public_slots, 4);
  EXPECT_EQ(s.private_slots, 0);
  EXPECT_EQ(s.open_public_slots, -3);
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. Hex strings behave differently: flags with
  // too many digits become 0 instead of being cut.
  EXPECT_EQ(s.open_private_slots, 1) << "truncated to 32 bits";
  EXPECT_EQ(s.filled_public_slots, 0);
  EXPECT_EQ(s.state, 0) << "names compare exactly";

  // The empty name maps to 0, the same value that the unrecognised "Ingame" gives above.
  const std::pair<const char*, int32_t> states[] = {
      {"registration", 1}, {"ingame", 2}, {"reporting", 3}, {"deleted", 4}, {"", 0}};
  for (const auto& [name, want] : states) {
    Client::SessionInfo t;
    ASSERT_TRUE(
        Parse(std::string(R"({"session_id":"2","flags":"80000001","state":")") + name + "\"}", t));
    EXPECT_EQ(t.state, want) << name;
    // Eight digits with the top bit set still fit, so flags must be held and compared as unsigned.
    EXPECT_EQ(t.flags, 0x80000001u);
  }
}

TEST(QnetWorkerSessionOps, ContextsAndPropertiesInKeyTextOrder) {
  Client::SessionInfo s;
  // These entries are there before parsing. The exact sizes checked below hold only if the parser
  // replaces both lists instead of appending to them.
  s.contexts.push_back({99, 99});
  s.properties.resize(3);
  ASSERT_TRUE(Parse(R"({"session_id":"1",
    "contexts":{"2":5,"10":7,"x":1,"100000000":3,"0x3":4,"b":4294967298},
    "properties":{"80000001":12,"30000001":1.5,"40000002":7,"60000003":"AAEC",
                  "10000004":"text","20000005":2.75,"50000006":"no","zz":1}})",
                    s));
  // Three of the six contexts remain. "x" is not hex, "100000000" has nine digits and "0x3"
  // carries a prefix, so each is dropped without affecting the others.
  ASSERT_EQ(s.contexts.size(), 3u);
  EXPECT_EQ(s.contexts[0].id, 0x10u) << "\"10\" sorts before \"2\"";
  EXPECT_EQ(s.contexts[0].value, 7u);
  EXPECT_EQ(s.contexts[1].id, 0x2u);
  EXPECT_EQ(s.contexts[1].value, 5u);
  // The key "b" is hex and sorts after the digits. Its value 4294967298 is 2^32 + 2 and is cut to
  // 2.
  EXPECT_EQ(s.contexts[2].id, 0xbu);
  EXPECT_EQ(s.contexts[2].value, 2u);

  // The rows follow the text order of the keys, not their order in the JSON. For types 1 to 6 the
  // type equals the first hex digit of the id, and it decides how a number is stored: 2.75 under
  // type 2 becomes integer 2, while 1.5 under type 3 goes to real and leaves integer at 0.
  struct Want {
    uint32_t id;
    uint8_t type;
    int64_t integer;
    double real;
    const char* text;
  } want[] = {
      {0x10000004, 1, 0, 0.0, "text"},  // a string is text whatever the type
      {0x20000005, 2, 2, 0.0, ""},      // integers truncate
      {0x30000001, 3, 0, 1.5, ""},
      {0x40000002, 4, 7, 0.0, ""},  // text type holding a number: the integer
      {0x50000006, 5, 0, 0.0, "no"},
      {0x60000003, 6, 0, 0.0, "AAEC"},  // bytes kept undecoded
      {0x80000001, 0, 12, 0.0, ""},     // bit 31 set: no type
  };
  // Seven of the eight properties remain, since "zz" is not hex. The check is fatal because the
  // loop indexes s.properties by the size of the table.
  ASSERT_EQ(s.properties.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Client::StatProperty& p = s.properties[i];
    EXPECT_EQ(p.id, want[i].id) << i;
    EXPECT_EQ(p.type, want[i].type) << i;
    EXPECT_EQ(p.integer, want[i].integer) << i;
    EXPECT_EQ(p.real, want[i].real) << i;
    EXPECT_EQ(p.text, want[i].text) << i;
  }
}

TEST(QnetWorkerSessionOps, MembersNeedAValidXuid) {
  Client::SessionInfo s;
  ASSERT_TRUE(Parse(R"({"session_id":"1","members":[
    {"xuid":"0009000000000001","gamertag":"A","is_host":true},
    {"gamertag":"no xuid"},
    {"xuid":12,"gamertag":"number"},
    {"xuid":"0x9","gamertag":"prefix"},
    {"xuid":"00090000000000011","gamertag":"seventeen"},
    {"xuid":"2","gamertag":"B","private":true,"is_host":"yes"},
    "not an object"]})",
                    s));
  // Two of the seven entries are kept, in their original order. A bad entry is skipped by itself,
  // even one that is not an object, and the session is still accepted.
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0].xuid, 0x0009000000000001ull);
  EXPECT_EQ(s.members[0].gamertag, "A");
  EXPECT_TRUE(s.members[0].is_host);
  EXPECT_FALSE(s.members[0].is_private);
  EXPECT_EQ(s.members[1].xuid, 2u);
  // The string "yes" does not count as true, so only a JSON boolean can make a member the host.
  EXPECT_FALSE(s.members[1].is_host);
  EXPECT_TRUE(s.members[1].is_private);
}

}  // namespace
