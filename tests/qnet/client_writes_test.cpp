// The offline writes: the documents they queue (setting values by type, statistics by type,
// unlocks), the cache and events of an unlock, writes made before the start, and a run
// offline followed by a run against the service in two processes.
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/local_store.h"
#include "tests/qnet/qnet_processes.h"

namespace {
using qnet::Client;
using qnet::json::Value;

// Each test starts a client offline, so its writes stay in the queue, and then reads that queue
// back from disk through a LocalStore of its own. The queued documents are compared as whole
// strings, which pins the member order, alphabetical in the expected texts, as well as the values.
class QnetWrites : public ClientHarness {
 protected:
  qnet::Options Offline() {
    qnet::Options o = MakeOptions();
    o.offline = true;
    return o;
  }
  std::vector<std::string> Queued() {
    qnet::LocalStore store;
    EXPECT_TRUE(store.Open(dir.path()));
    std::vector<std::string> out;
    for (const auto& q : store.PendingOps()) out.push_back(q.op.Serialize());
    return out;
  }
};

// The top hex digit of the id selects the conversion: 1 and 2 are signed integers of 32 and 64
// bits, 3 is a double, 5 a float and 4 text, while 0 and 6 go out as base64.
TEST_F(QnetWrites, SettingValuesByTheTypeInTheId) {
  const float f = 1.5f;
  uint32_t fbits;
  std::memcpy(&fbits, &f, 4);
  const uint64_t dbits = std::bit_cast<uint64_t>(-0.25);
  // Builds the big-endian bytes that settings use, highest byte first. For 0xfffffffffffffffd and
  // n = 8 it gives seven ff bytes and then fd, which reads back as -3.
  auto be = [](uint64_t v, int n) {
    std::vector<uint8_t> out;
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
  };
  struct Case {
    uint32_t id;
    std::vector<uint8_t> bytes;
    std::string value;
  };
  // Integer input of the wrong length is still accepted. Five bytes 12 00 00 00 07 lose the
  // leading 12 and give 7, two bytes 01 00 give 256, and no bytes give 0. The bytes fb ff encode
  // to "+/8=", which covers the two base64 characters that are neither letters nor digits.
  const std::vector<Case> cases = {
      {0x10000001, {0xff, 0xff, 0xff, 0xfe}, "-2"},
      {0x10000002, {0x12, 0x00, 0x00, 0x00, 0x07}, "7"},  // only the last four count
      {0x10000003, {}, "0"},
      {0x20000004, be(0xfffffffffffffffdull, 8), "-3"},
      {0x20000005, {0x01, 0x00}, "256"},
      {0x30000006, be(dbits, 8), "-0.25"},
      {0x50000002, be(fbits, 4), "1.5"},
      {0x60000003, {0x00, 0x01}, "\"AAE=\""},
      {0x00000007, {0xfb, 0xff}, "\"+/8=\""},
      {0x40000004, {'h', 'i'}, "\"hi\""},
  };
  Client c;
  ASSERT_TRUE(c.Start(Offline()));
  for (const Case& k : cases) c.WriteSetting(k.id, k.bytes);
  c.WriteSetting(0x10000001, {0xff, 0xff, 0xff, 0xfe});  // the same bytes: nothing queued
  const std::vector<std::string> q = Queued();
  // One document for each case also proves that the repeated write above added none.
  ASSERT_EQ(q.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(q[i], R"({"id":")" + qnet::HexU32(cases[i].id) + R"(","kind":"setting","value":)" +
                        cases[i].value + "}");
  std::vector<uint8_t> back;
  // Reading returns the raw bytes as written, not the converted value that went into the queue.
  EXPECT_TRUE(c.ReadSetting(0x60000003, back));
  EXPECT_EQ(back, (std::vector<uint8_t>{0x00, 0x01}));
  EXPECT_FALSE(c.ReadSetting(0x60000009, back));
  EXPECT_EQ(c.pending_writes(), int64_t(cases.size()));
  c.Stop();
}

TEST_F(QnetWrites, StatisticsByPropertyType) {
  Client c;
  // Statistics are not held back for a later start, unlike unlocks and settings. The single queued
  // document checked below shows that this call and the empty one after Start left nothing.
  c.WriteStats({{1, {}}});  // before Start: nothing
  ASSERT_TRUE(c.Start(Offline()));
  c.WriteStats({});
  std::vector<Client::StatProperty> props;
  // Types 0, 1, 2 and 7 use the integer, 3 and 5 the real number, 4 and 6 the text. Types 8 and 9
  // have no value to send and keep only their id.
  for (uint8_t type = 0; type <= 9; ++type) {
    Client::StatProperty p;
    p.id = 0x100 + type;
    p.type = type;
    // Every value field is filled for every type, so the document shows which one the type
    // selects.
    p.integer = -5;
    p.real = 0.5;
    p.text = std::string("\x00\x01", 2);
    props.push_back(p);
  }
  // One call makes one document however many views it has, and a view without properties is sent
  // with an empty list.
  c.WriteStats({{7, props}, {8, {}}});
  const std::vector<std::string> q = Queued();
  ASSERT_EQ(q.size(), 1u);
  const std::string id = R"({"id":"0000010)";
  const std::string want =
      std::string(R"({"kind":"stats","title":"4d5307a2","views":[{"properties":[)") + id +
      R"(0","type":"int64","value":-5},)" + id + R"(1","type":"int64","value":-5},)" + id +
      R"(2","type":"int64","value":-5},)" + id + R"(3","type":"double","value":0.5},)" + id +
      R"(4","type":"unicode","value":"\u0000\u0001"},)" + id +
      R"(5","type":"double","value":0.5},)" + id + R"(6","type":"binary","value":"AAE="},)" + id +
      R"(7","type":"datetime","value":-5},)" + id + R"(8"},)" + id + R"(9"}],)" +
      R"("view_id":"00000007"},{"properties":[],"view_id":"00000008"}]})";
  EXPECT_EQ(q[0], want);
  EXPECT_TRUE(seen.HasLog("0 queued stats for 2 view(s), 10 propert(ies)"));
  c.Stop();
}

TEST_F(QnetWrites, UnlockCachesQueuesAndRaisesOneEventPerNewId) {
  {
    // The inner block closes this store before the client opens the same directory. The cached
    // document has achievement 2 unlocked and defines only 2 and 3.
    qnet::LocalStore store;
    ASSERT_TRUE(store.Open(dir.path()));
    ASSERT_TRUE(store.Save(std::string("achievements-") + kTitleHex,
                           qnet::json::Parse(R"({"unlocked":[2],"gamerscore":10,
                               "max_gamerscore":100,"definitions":[{"id":3,"name":"Three",
                               "score":30},{"id":2,"name":"Two","score":10}]})")
                               .value));
  }
  Client c;
  ASSERT_TRUE(c.Start(Offline()));
  EXPECT_EQ(c.title_gamerscore(), 10u);
  EXPECT_EQ(c.title_max_gamerscore(), 100u);
  c.Unlock({});
  c.Unlock({2});
  EXPECT_TRUE(Queued().empty()) << "nothing new: no document";
  // Of these four ids only 3 and 5 are new, since the second 3 is a repeat and 2 comes from the
  // cache. The title's score goes from 10 to 40: 30 for achievement 3 and nothing for 5, which has
  // no definition.
  c.Unlock({3, 5, 3, 2});
  EXPECT_TRUE(c.IsUnlocked(3));
  EXPECT_TRUE(c.IsUnlocked(5));
  EXPECT_EQ(c.title_gamerscore(), 40u);
  // The player's total rises only by the newly earned 30. The 10 points from the cache are not
  // added again.
  EXPECT_EQ(c.identity().gamerscore, 30);
  const std::vector<std::string> q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], R"({"ids":[3,5],"kind":"unlock","title":"4d5307a2"})");
  std::vector<qnet::Event> unlocked;
  {
    // Events can be raised from another thread, so the captured list is read under its mutex.
    std::lock_guard<std::mutex> g(seen.mu);
    for (const auto& e : seen.events)
      if (e.kind == qnet::kAchievementUnlocked) unlocked.push_back(e);
  }
  ASSERT_EQ(unlocked.size(), 2u);
  EXPECT_EQ(unlocked[0].achievement_id, 3u);
  EXPECT_EQ(unlocked[0].achievement_name, "Three");
  EXPECT_EQ(unlocked[0].gamerscore, 30u);
  EXPECT_EQ(unlocked[0].title_id, kTitle);
  EXPECT_EQ(unlocked[1].achievement_id, 5u);
  // An id without a definition still raises its event, with an empty name and no points.
  EXPECT_EQ(unlocked[1].achievement_name, "");
  EXPECT_EQ(unlocked[1].gamerscore, 0u);
  c.Stop();
}

TEST_F(QnetWrites, WritesBeforeStartReachTheQueue) {
  {
    qnet::LocalStore store;
    ASSERT_TRUE(store.Open(dir.path()));
    // The stored values are base64 of four big-endian bytes: "AAAAAQ==" is 1 and "AAAAAg==" is 2.
    ASSERT_TRUE(store.Save("settings", qnet::json::Parse(R"({"settings":[
        {"id":"10000001","value":"AAAAAQ=="},{"id":"10000002","value":"AAAAAg=="}]})")
                                           .value));
    ASSERT_TRUE(store.Save(std::string("achievements-") + kTitleHex,
                           qnet::json::Parse(R"({"unlocked":[1]})").value));
  }
  Client c;
  // Both writes stay in memory until Start, which has to merge them with the stored cache and put
  // them in the queue.
  c.Unlock({4, 6});
  c.WriteSetting(0x10000001, {0, 0, 0, 9});
  EXPECT_TRUE(c.IsUnlocked(4)) << "answered from memory before the start";
  EXPECT_FALSE(c.IsUnlocked(1)) << "the cache loads at the start";
  ASSERT_TRUE(c.Start(Offline()));
  EXPECT_TRUE(c.IsUnlocked(1));
  EXPECT_TRUE(c.IsUnlocked(6));
  std::vector<uint8_t> v;
  ASSERT_TRUE(c.ReadSetting(0x10000001, v));
  EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0, 9})) << "the newer value wins";
  ASSERT_TRUE(c.ReadSetting(0x10000002, v));
  EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0, 2}));
  const std::vector<std::string> q = Queued();
  // The early unlocks and the setting are queued once each, the unlock first. What was loaded from
  // the cache is not queued.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], R"({"ids":[4,6],"kind":"unlock","title":"4d5307a2"})");
  EXPECT_EQ(q[1], R"({"id":"10000001","kind":"setting","value":9})");
  EXPECT_EQ(c.pending_writes(), 2);
  c.Stop();
  // The merged cache was saved: a later run knows all of it.
  Client again;
  ASSERT_TRUE(again.Start(Offline()));
  EXPECT_TRUE(again.IsUnlocked(4));
  EXPECT_TRUE(again.IsUnlocked(1));
  ASSERT_TRUE(again.ReadSetting(0x10000001, v));
  EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0, 9}));
  again.Stop();
}

// The lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two padding
// characters, two bytes give one, and none gives no padding.
TEST(QnetWritesBase64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, want] : cases)
    EXPECT_EQ(Client::Base64Encode(std::vector<uint8_t>(in.begin(), in.end())), want) << in;
}

// These tests run the hook program in processes of its own, so the data directory is the only
// thing one run can pass to the next.
class QnetWritesProcesses : public QnetProcesses {};

TEST_F(QnetWritesProcesses, OfflineUnlocksAreSentOnceInTheNextRun) {
  ProcessOptions offline;
  offline.env["QNET_OFFLINE"] = "1";
  // Taken out so that a server address in the tester's own environment cannot reach the offline
  // run.
  offline.unset = {"QNET_SERVER"};
  offline.timeoutSeconds = 60;
  ProcessResult run1 = RunProcess(
      {TG_QNET_HOOK_EXE, "client", data.path().string(), kTitleHex, "unlock", "3,5,3", "pending"},
      offline);
  ASSERT_EQ(run1.exitCode, 0) << run1.out << run1.err;
  EXPECT_TRUE(Has(run1.out, "pending 1")) << run1.out;
  {
    // Between the two runs the queue is read from disk, which shows that the unlock outlived its
    // process and that the repeated 3 was dropped before queuing.
    qnet::LocalStore store;
    ASSERT_TRUE(store.Open(data.path()));
    const auto q = store.PendingOps();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].op.Serialize(), R"({"ids":[3,5],"kind":"unlock","title":"4d5307a2"})");
  }
  // The service starts only after the offline run. The bodies option is needed because the check
  // below looks for the achievement ids inside the logged request.
  StartFake({"--bodies"});
  ProcessResult run2 = Hook({"client", data.path().string(), kTitleHex, "wait-online", "5000",
                             "flush", "10000", "pending"});
  ASSERT_EQ(run2.exitCode, 0) << run2.out << run2.err;
  EXPECT_TRUE(Has(run2.out, "flushed")) << run2.out;
  EXPECT_TRUE(Has(run2.out, "pending 0")) << run2.out;
  // Stopped first so that the log is complete when it is read.
  fake->Stop();
  const std::string log = ReadWholeFile(fake_dir / "requests.log");
  const std::string unlock =
      std::string("POST /v1/me/titles/") + kTitleHex + "/achievements/unlock auth=ok";
  size_t lines = 0, pos = 0;
  // The search resumes after each match, so every request is counted once. If the last line has no
  // newline, substr simply takes the rest of the text.
  while ((pos = log.find(unlock, pos)) != std::string::npos) {
    ++lines;
    const std::string line = log.substr(pos, log.find('\n', pos) - pos);
    EXPECT_TRUE(Has(line, R"("achievement_ids":[3,5])")) << line;
    pos += unlock.size();
  }
  // A second line would mean that the queued write was sent again after it had been accepted.
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_FALSE(Has(log, kPassA)) << "sign-in bodies never show";
}

}  // namespace

namespace {

TEST_F(QnetWritesProcesses, HookWithoutTitleAndASessionCreated) {
  ProcessOptions plain;
  // Both variables are removed so that the refusal to start comes from the title id 0 alone.
  plain.unset = {"QNET_SERVER", "QNET_OFFLINE"};
  plain.timeoutSeconds = 60;
  ProcessResult r =
      RunProcess({TG_QNET_HOOK_EXE, "client", data.path().string(), "0", "status"}, plain);
  EXPECT_TRUE(Has(r.out, "log 3 qnet: no title id. Pass the value XamGetExecutionId reports.\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "status not started\n")) << r.out;

  StartFake();
  r = Hook({"client", data.path().string(), kTitleHex, "wait-online", "5000", "create-session"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "session poll 2  id=")) << r.out;
  EXPECT_FALSE(Has(r.out, "id=0000000000000000")) << r.out;
}

}  // namespace

namespace {

// A sync copies the queue, asks the service, then replaces the unlocked set. An unlock made
// meanwhile (its write not yet in the copy) must survive that answer.
TEST_F(QnetWrites, SyncAnswerKeepsUnlocksQueuedAfterItsCopy) {
  // An unlock is kept when its sequence number is higher than the one noted at the copy. With 5
  // and 4 it came after the copy and stays; with 5 and 5 or 3 and 5 the copy already held it, so
  // the service's answer decides. The queuing mark is kept whatever the sequence is, because that
  // write has no place in the queue yet.
  struct Case {
    uint64_t queued_at;  // kUnlockQueuing: still being queued
    uint64_t since;      // the unlock sequence when the sync copied the queue
    bool kept;
  };
  const uint64_t queuing = Client::Impl::kUnlockQueuing;
  const std::vector<Case> cases = {
      {queuing, 0, true}, {queuing, 7, true}, {5, 4, true}, {5, 5, false}, {3, 5, false}};
  for (const Case& k : cases) {
    // The client is never started. The test sets the state directly, so no worker can change it
    // while the answer is applied.
    Client c;
    Client::Impl& s = c.impl();
    s.unlocked = {9};
    s.local_unlocks[9] = k.queued_at;
    size_t dropped = 0;
    ASSERT_TRUE(
        s.ApplyUnlocks(R"({"achievements":[{"id":2,"unlocked":true}]})", {}, dropped, k.since));
    EXPECT_EQ(c.IsUnlocked(9), k.kept) << k.queued_at << " " << k.since;
    EXPECT_TRUE(c.IsUnlocked(2));
    // Achievement 9 is absent from the answer, so unless it is protected it leaves the set and is
    // counted as dropped.
    EXPECT_EQ(dropped, k.kept ? 0u : 1u);
    EXPECT_EQ(s.local_unlocks.count(9), k.kept ? 1u : 0u) << "pruned once the copy had it";
  }
}

}  // namespace
