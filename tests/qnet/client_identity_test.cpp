// Identity and title sync: the unlock merge, a change of account between runs, settings by
// type, and the hex-id and Base64 rules.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qnet/base64.h"
#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
using qnet::json::Value;

// Drives the client's identity and title sync step by step on an Impl that has no worker. A test
// puts fresh tokens into the Impl, scripts what the model will answer, runs SyncIdentity or
// SyncTitle, then compares the in-memory fields with the documents in the store. Where a test
// opens a second Impl on the same folder and calls LoadCache, it plays a later run of the program,
// so what it finds there came from disk. Two plain tables at the end pin down the hex-id and
// Base64 rules that the sync relies on.
class ClientIdentity : public ClientHarness {
 protected:
  void SignInAs(Client::Impl& s, const char* gamertag) {
    auto [a, r] = api.Issue(gamertag);
    s.access_token = a;
    s.refresh_token = r;
  }
  // A null title or xuid leaves the member out of the op, which is how the tests build an
  // unstamped op or one without a title.
  static void QueueUnlock(Client::Impl& s, const char* xuid, const char* title, int id) {
    Value op = Value::Object();
    op.Set("kind", Value::String("unlock"));
    if (title) op.Set("title", Value::String(title));
    if (xuid) op.Set("xuid", Value::String(xuid));
    Value ids = Value::Array();
    ids.Push(Value::Int(id));
    op.Set("ids", std::move(ids));
    s.store.Enqueue(std::move(op));
  }
};

TEST_F(ClientIdentity, MergeKeepsServerAndOwnedQueuedUnlocksOnly) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  SignInAs(s, "Alpha");
  // The account is settled before the merge, because whether a queued unlock is kept depends on
  // whose id it carries.
  ASSERT_TRUE(s.SyncIdentity());
  const std::string a = qnet::HexU64(kXuidA), b = qnet::HexU64(kXuidB);
  QueueUnlock(s, a.c_str(), kTitleHex, 2);   // owned
  QueueUnlock(s, nullptr, kTitleHex, 3);     // unstamped
  QueueUnlock(s, b.c_str(), kTitleHex, 4);   // another account
  QueueUnlock(s, a.c_str(), "0badf00d", 5);  // another title
  QueueUnlock(s, a.c_str(), nullptr, 8);     // no title: the own one
  // Of these seven ids, 1 is confirmed by the server and 2, 3 and 8 are covered by queued ops. The
  // remaining 4, 5 and 6 have nothing to back them and must go.
  s.unlocked = {1, 2, 3, 4, 5, 6, 8};
  // Id 7 is unknown to the client and must be added. Id 6 is listed but not unlocked, so being
  // listed is not enough to keep it.
  api.SetUnlocks(kTitleHex,
                 "{\"gamerscore\":30,\"max_gamerscore\":200,\"achievements\":[{\"id\":1,"
                 "\"unlocked\":true},{\"id\":7,\"unlocked\":true},{\"id\":6,\"unlocked\":false}]}");
  s.SyncTitle();
  EXPECT_EQ(s.unlocked, (std::set<uint16_t>{1, 2, 3, 7, 8}));
  EXPECT_EQ(s.title_gamerscore, 30);
  EXPECT_EQ(s.title_max_gamerscore, 200);
  // The count 3 stands for ids 4, 5 and 6. The leading "1 " is the log level, which the harness
  // puts before the text.
  EXPECT_TRUE(
      seen.HasLog("1 dropped 3 cached unlock(s) the server never received; the title "
                  "will report them again if they are this player's"));
  Value doc = s.store.Load(qnet::AchievementsDoc(kTitle));
  EXPECT_EQ(doc["xuid"].AsString(), a);
  EXPECT_EQ(doc["unlocked"].size(), 5u);
  ExpectNoSecrets();
}

TEST_F(ClientIdentity, AccountBAfterAccountASetsAsideTheCacheOnce) {
  {
    Client::Impl s;
    Prepare(s, MakeOptions());
    SignInAs(s, "Alpha");
    api.SetTitle(kTitleHex, "{\"achievements\":[{\"id\":7,\"name\":\"Seven\",\"score\":15}]}");
    api.SetUnlocks(kTitleHex,
                   "{\"gamerscore\":15,\"max_gamerscore\":50,"
                   "\"achievements\":[{\"id\":7,\"unlocked\":true}]}");
    ASSERT_TRUE(s.SyncIdentity());
    s.SyncTitle();
    // The first Impl ends with this block, so the one below can learn about id 7 only from the
    // data folder.
    EXPECT_EQ(s.unlocked, (std::set<uint16_t>{7}));
  }
  api.SetUnlocks(kTitleHex, "{\"achievements\":[]}");
  Client::Impl s;
  Prepare(s, MakeOptions());
  s.LoadCache();
  EXPECT_EQ(s.identity.xuid, kXuidA);
  EXPECT_EQ(s.identity.gamertag, "Alpha");
  // State is 1 while the identity comes from the cache, and becomes 2 once SyncIdentity has had it
  // from the server.
  EXPECT_EQ(s.identity.state, 1);
  EXPECT_EQ(s.unlocked, (std::set<uint16_t>{7}));
  EXPECT_EQ(s.title_gamerscore, 15);
  SignInAs(s, "Bravo");
  ASSERT_TRUE(s.SyncIdentity());
  // No SyncTitle has run for Bravo, so it is SyncIdentity alone that empties the unlocks and the
  // score, both in memory and in the stored document.
  EXPECT_TRUE(s.unlocked.empty());
  EXPECT_EQ(s.title_gamerscore, 0);
  EXPECT_EQ(s.identity.state, 2);
  EXPECT_EQ(s.identity.gamertag, "Bravo");
  Value doc = s.store.Load(qnet::AchievementsDoc(kTitle));
  EXPECT_EQ(doc["xuid"].AsString(), qnet::HexU64(kXuidB));
  EXPECT_EQ(doc["unlocked"].size(), 0u);
  // The highest possible score and the definitions describe the title, not the player, so they
  // outlive the change of account.
  EXPECT_EQ(doc["max_gamerscore"].AsInt(0), 50);
  EXPECT_EQ(doc["definitions"][size_t(0)]["name"].AsString(), "Seven");
  // A repeat for the same account must neither set the cache aside again nor raise another event.
  ASSERT_TRUE(s.SyncIdentity());
  int lines = 0;
  for (const auto& l : seen.logs) lines += Has(l, "a different account signed in");
  EXPECT_EQ(lines, 1);
  // The harness collects events from both Impls: one for Alpha in the first run and one for Bravo
  // in the second.
  EXPECT_EQ(seen.Events(qnet::EventKind::kAccountChanged), 2) << "one per process";
}

TEST_F(ClientIdentity, MissingTitleWarnsOncePerTitle) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  // Changed after Prepare has copied the options, so that the sync asks for a title the model was
  // never given.
  s.options.title_id = 0x7e570404;
  SignInAs(s, "Alpha");
  s.SyncTitle();
  s.SyncTitle();
  int lines = 0;
  for (const auto& l : seen.logs)
    lines += l ==
             "2 title 7e570404 is not imported on this server, so achievements will unlock "
             "but have no names or score";
  EXPECT_EQ(lines, 1);
  // Two passes make two settings requests, so an unknown title does not cut a pass short.
  EXPECT_EQ(api.Count("GET", "/v1/me/settings"), 2) << "unlocks and settings still read";
}

// Seven of the nine settings survive. The leading digit of the low 32 bits goes with the byte
// form: 4294967297 under 1 is cut to its low 32 bits, giving 0, 0, 0, 1, and 0.25 under 5 becomes
// the float 3e 80 00 00. Id ffff60000007 is cut to 60000007. The value "A Q" is refused for its
// space, and "xyz" is no hex id.
TEST_F(ClientIdentity, SettingsByType) {
  Client::Impl s;
  Prepare(s, MakeOptions());
  SignInAs(s, "Alpha");
  api.SetSettings(
      "{\"settings\":["
      "{\"id\":\"10000001\",\"value\":4294967297},"
      "{\"id\":\"20000002\",\"value\":-2},"
      "{\"id\":\"30000003\",\"value\":1.5},"
      "{\"id\":\"40000004\",\"value\":\"hi\"},"
      "{\"id\":\"50000005\",\"value\":0.25},"
      "{\"id\":\"60000006\",\"value\":\"AQI=\"},"
      "{\"id\":\"ffff60000007\",\"value\":\"AQ\"},"
      "{\"id\":\"60000008\",\"value\":\"A Q\"},"
      "{\"id\":\"xyz\",\"value\":\"AQ==\"}]}");
  s.SyncTitle();
  using B = std::vector<uint8_t>;
  // Spells out the bits of 1.5 with the highest byte first: 0x3ff8000000000000 gives 3f, f8 and
  // six zeros, whatever the byte order of the machine.
  const B f15 = [] {
    double d = 1.5;
    uint64_t v;
    std::memcpy(&v, &d, 8);
    B out;
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
  }();
  std::map<uint32_t, B> want = {
      {0x10000001, {0, 0, 0, 1}},
      {0x20000002, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {0x30000003, f15},
      {0x40000004, {'h', 'i'}},
      {0x50000005, {0x3e, 0x80, 0, 0}},
      {0x60000006, {1, 2}},
      {0x60000007, {1}},
  };
  EXPECT_EQ(s.settings, want);
  Value doc = s.store.Load("settings");
  ASSERT_EQ(doc["settings"].size(), want.size());
  // Index 3 is the fourth id in ascending order. On disk the value is the Base64 of its bytes, so
  // "hi" is stored as "aGk=".
  EXPECT_EQ(doc["settings"][size_t(3)]["id"].AsString(), "40000004");
  EXPECT_EQ(doc["settings"][size_t(3)]["value"].AsString(), "aGk=");
  // A second Impl reads the stored bytes back without asking the server, so the conversion by type
  // need not run again.
  Client::Impl again;
  Prepare(again, MakeOptions());
  again.LoadCache();
  EXPECT_EQ(again.settings, want);
}

TEST_F(ClientIdentity, RefusedIdentityChangesNothing) {
  // In order: 17 digits, one too many for 64 bits; a zero id; a number instead of a string; text
  // that is no JSON; and a digit outside hex.
  const char* bodies[] = {"{\"xuid\":\"00090000000000001\"}", "{\"xuid\":\"0\"}", "{\"xuid\":12}",
                          "not json", "{\"xuid\":\"12g4\"}"};
  for (const char* body : bodies) {
    Client::Impl s;
    Prepare(s, MakeOptions());
    SignInAs(s, "Alpha");
    api.ScriptMe(body);
    EXPECT_FALSE(s.SyncIdentity()) << body;
    EXPECT_EQ(s.identity.xuid, qnet::kPlaceholderXuid) << body;
    EXPECT_EQ(s.identity.state, 1) << body;
    // Events pile up over all the rounds, so this also fails if an earlier body raised one.
    EXPECT_EQ(seen.Events(qnet::EventKind::kAccountChanged), 0) << body;
  }
  api.ScriptMe("");
}

TEST(ClientHex, FormsAndTheHexIdRule) {
  EXPECT_EQ(qnet::HexU32(0x4d5307a2), "4d5307a2");
  EXPECT_EQ(qnet::HexU32(7), "00000007");
  EXPECT_EQ(qnet::HexU64(qnet::kPlaceholderXuid), "e000000000000001");
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {{"0", true, 0},
               {"aBcD", true, 0xabcd},
               {"ffffffffffffffff", true, ~0ull},
               {"10000000000000000", false, 0},
               {"", false, 0},
               {"0x12", false, 0},
               {" 12", false, 0},
               {"12-", false, 0}};
  for (const Case& c : cases) {
    // The 99 shows that a refused text leaves the output untouched. Sixteen digits still fit, a
    // seventeenth does not.
    uint64_t v = 99;
    EXPECT_EQ(qnet::ParseHexId(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 99) << c.text;
  }
}

// Line breaks are skipped but a space is an error, decoding ends at the first "=", and missing
// padding is accepted. In "/+8=" the values 63, 62 and 60 join into the bits of ff ef. A refused
// text yields no bytes at all.
TEST(ClientBase64, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {{"", true, ""},
               {"aGk=", true, "hi"},
               {"aGk", true, "hi"},
               {"aG\r\nk=", true, "hi"},
               {"aGVsbG8=trailing", true, "hello"},
               {"aG k=", false, ""},
               {"aGk*", false, ""},
               {"/+8=", true, "\xff\xef"}};
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so the decoder has to write the flag on success
    // as well as on failure.
    bool ok = !c.ok;
    std::vector<uint8_t> out = qnet::Base64Decode(c.text, ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
  const uint8_t round[] = {0, 1, 2, 250, 251, 252, 253};
  // Lengths 0 to 7 cover the three possible remainders of a division by 3, and with them each
  // padding form.
  for (size_t n = 0; n <= sizeof(round); ++n) {
    bool ok = false;
    EXPECT_EQ(qnet::Base64Decode(qnet::Base64(round, n), ok),
              std::vector<uint8_t>(round, round + n));
  }
}
}  // namespace
