// The offline write drain against the REST model: a table of queues and answers, each row
// checked by the writes the model accepted, the queue left behind, the log and the pending
// count; then whole processes killed in the middle of a drain.
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/qnet/client_harness.h"
#include "tests/qnet/qnet_processes.h"

namespace {
using qnet::Client;
using Impl = qnet::Client::Impl;

// Used both as the fault key, after the method and a space, and as the expected request target. A
// fault set on it hits unlocks for this title only; settings and stats writes still go through.
const std::string kUnlockPath = std::string("/v1/me/titles/") + kTitleHex + "/achievements/unlock";

class QnetWorkerDrain : public ClientHarness {};

// "A" and "B" in a row's texts stand for the two accounts' xuids.
std::string Accounts(std::string s) {
  // Each pass replaces one marker with hex text, which cannot contain a marker itself, so both
  // loops end.
  const std::string a = qnet::HexU64(kXuidA), b = qnet::HexU64(kXuidB);
  for (size_t at; (at = s.find("{A}")) != std::string::npos;) s.replace(at, 3, a);
  for (size_t at; (at = s.find("{B}")) != std::string::npos;) s.replace(at, 3, b);
  return s;
}

// `count` is how many matching requests get this answer. The 401 row needs more than one, because
// the request is tried again after the token renewal; a count of 0 is used to take a fault back.
ApiFault FaultOf(int status, bool error_json = true, int count = 1) {
  ApiFault f;
  f.status = status;
  f.error_json = error_json;
  f.count = count;
  return f;
}

// The model is shared by all rows while the client and its data directory are new for each, so
// everything read from the model is measured from where the row began.
TEST_F(QnetWorkerDrain, QueueAgainstAnswers) {
  // `left` holds indexes because the store hands out sequence numbers only when the row is queued.
  // With `left` {1, 2} the second and third operations must remain, in that order.
  struct Row {
    const char* name;
    std::vector<std::string> queue;
    std::vector<std::pair<std::string, ApiFault>> faults;  // "METHOD path"
    std::vector<std::string> writes;                       // the model's lines, in order
    std::vector<size_t> left;                              // indexes into `queue`
    std::vector<std::string> logs;
    std::map<std::string, std::string> bodies;  // target -> the body the model got
  };
  // The two unlocks differ only in their id, so the last field of a model line tells which of them
  // was sent.
  const std::string u1 = R"({"kind":"unlock","title":"4d5307a2","xuid":"{A}","ids":[1]})";
  const std::string u2 = R"({"kind":"unlock","title":"4d5307a2","xuid":"{A}","ids":[2]})";
  const std::string unlock = "POST " + kUnlockPath;
  // The row with the other account's write must stay first: the checks below recognise it by
  // comparing with rows[0]. An answer that rejects the write itself (400, 404) drops it and the
  // drain goes on; 401, 408, 425, 429 and 5xx stop the drain and keep that write with everything
  // after it.
  const std::vector<Row> rows = {
      {"another account's write is held",
       {R"({"kind":"unlock","title":"4d5307a2","xuid":"{B}","ids":[9]})",
        R"({"kind":"setting","xuid":"{A}","id":"10000001","value":5})"},
       {},
       {"setting - {A} 10000001"},
       {0},
       {"0 1 queued operation(s) belong to another account; holding them"},
       {{"/v1/me/settings", R"({"settings":[{"id":"10000001","value":5}]})"}}},
      {"503 first keeps all", {u1, u2}, {{unlock, FaultOf(503)}}, {}, {0, 1}, {}, {}},
      {"400 first drops it and sends the next",
       {u1, u2},
       {{unlock, FaultOf(400)}},
       {"unlock 4d5307a2 {A} 2"},
       {},
       {"2 server rejected a queued unlock (400 fault_400); dropping it"},
       {}},
      {"404 without a JSON error",
       {u1},
       {{unlock, FaultOf(404, false)}},
       {},
       {},
       {"2 server rejected a queued unlock (404 ); dropping it"},
       {}},
      {"401 after the renewal stops",
       {u1, u2},
       {{unlock, FaultOf(401, true, 3)}},
       {},
       {0, 1},
       {},
       {}},
      {"408 stops", {u1, u2}, {{unlock, FaultOf(408)}}, {}, {0, 1}, {}, {}},
      {"425 stops", {u1}, {{unlock, FaultOf(425)}}, {}, {0}, {}, {}},
      {"429 stops", {u1, u2}, {{unlock, FaultOf(429)}}, {}, {0, 1}, {}, {}},
      {"500 after one sent keeps it and what follows",
       {R"({"kind":"setting","id":"10000001","value":1})", u1, u2},
       {{unlock, FaultOf(500)}},
       {"setting - {A} 10000001"},
       {1, 2},
       {},
       {}},
      {"unknown and recased kinds are dropped",
       {R"({"kind":"Unlock","ids":[1]})", R"({"kind":"unlo","ids":[1]})", R"({"kind":5})", u2},
       {},
       {"unlock 4d5307a2 {A} 2"},
       {},
       {"2 dropping unknown queued operation: Unlock", "2 dropping unknown queued operation: unlo",
        "2 dropping unknown queued operation: \n"},
       {}},
      {"a title that is not an id never reaches a path",
       {R"({"kind":"unlock","title":"../../auth/logout?","ids":[1]})",
        R"({"kind":"stats","title":"4d5307a","views":[]})",
        R"({"kind":"unlock","title":77,"ids":[1]})",
        R"({"kind":"stats","title":"4D5307A2","views":[{"view_id":3}]})"},
       {},
       {"stats 4D5307A2 {A} 3"},
       {},
       {"2 dropping malformed queued unlock (title is not 8 hex digits)",
        "2 dropping malformed queued stats (title is not 8 hex digits)"},
       {}},
      {"members go as they are; \"at\" becomes client_unlocked_at",
       {R"({"kind":"unlock","ids":[4,"x"],"at":"2026-01-01T00:00:00Z"})",
        R"({"kind":"stats","views":[{"view_id":3,"x":[1,"a"]}]})",
        R"({"kind":"setting","id":7,"value":{"deep":[true]}})"},
       {},
       {"unlock 4d5307a2 {A} 4,x", "stats 4d5307a2 {A} 3", "setting - {A} 7"},
       {},
       {},
       {{kUnlockPath, R"({"achievement_ids":[4,"x"],"client_unlocked_at":"2026-01-01T00:00:00Z"})"},
        {std::string("/v1/me/titles/") + kTitleHex + "/stats",
         R"({"views":[{"view_id":3,"x":[1,"a"]}]})"},
        {"/v1/me/settings", R"({"settings":[{"id":7,"value":{"deep":[true]}}]})"}}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    qnet::Options o = MakeOptions();
    // A directory per row (row0, row1, ...) keeps what one row leaves queued out of the next row's
    // drain.
    o.data_dir = (dir / ("row" + std::to_string(n++))).string();
    Impl s;
    Prepare(s, o);
    auto [a, rt] = api.Issue("Alpha");
    s.access_token = a;
    s.refresh_token = rt;
    // The account must be known before the drain, or there would be nothing to compare a queued
    // "xuid" with. Done here, its requests also fall before the log offset taken below.
    ASSERT_TRUE(s.SyncIdentity());
    std::vector<uint64_t> seqs;
    // These go straight into the store, past StampOwner and QueueWrite, so that missing owners,
    // unknown kinds and bad titles are there for the drain to deal with.
    for (const std::string& q : r.queue)
      seqs.push_back(s.store.Enqueue(qnet::json::Parse(Accounts(q)).value));
    // The key splits at its first space: "POST /v1/x" gives the method "POST" from the first 4
    // characters and the path from index 5 on.
    for (const auto& [where, fault] : r.faults) {
      const size_t sp = where.find(' ');
      api.Fault(where.substr(0, sp), where.substr(sp + 1), fault);
    }
    // Taken after the sign-in and before the drain, so only the drain's own traffic lies beyond
    // these offsets.
    const size_t writes_before = api.Writes().size(), log_before = api.Log().size();
    {
      // Drops what the identity request logged; the log checks below should see only lines from
      // the drain. Log access goes through the same mutex throughout.
      std::lock_guard<std::mutex> g(seen.mu);
      seen.logs.clear();
    }
    s.DrainQueue();
    // Replaces each fault with one of count 0, so that answers the drain did not use up cannot
    // reach the next row, which posts to the same path.
    for (const auto& [where, fault] : r.faults) {
      const size_t sp = where.find(' ');
      api.Fault(where.substr(0, sp), where.substr(sp + 1), FaultOf(200, true, 0));
    }
    std::vector<std::string> writes;
    const std::vector<ApiWrite> all = api.Writes();
    for (size_t i = writes_before; i < all.size(); ++i) writes.push_back(all[i].Line());
    std::vector<std::string> want;
    for (const std::string& w : r.writes) want.push_back(Accounts(w));
    EXPECT_EQ(writes, want);
    // Comparing sequence numbers instead of contents also proves that kept operations were not
    // queued again under new numbers and did not change order.
    std::vector<uint64_t> left, want_left;
    for (const auto& q : s.store.PendingOps()) left.push_back(q.seq);
    for (size_t i : r.left) want_left.push_back(seqs[i]);
    EXPECT_EQ(left, want_left);
    // Every line gets a newline after it, which lets a row pin down the end of a message: for
    // {"kind":5} the expected text is "operation: \n", an empty kind and not some longer name. The
    // lock is held only while joining.
    const std::string logs = [&] {
      std::lock_guard<std::mutex> g(seen.mu);
      std::string out;
      for (const std::string& l : seen.logs) out += l + "\n";
      return out;
    }();
    // Only the presence of the listed lines is checked; other log lines do not fail a row, apart
    // from the one about another account, which is tested both ways next.
    for (const std::string& l : r.logs) EXPECT_TRUE(Has(logs, l)) << logs;
    // The names are compared as pointers. That works because `r` refers to the element inside
    // `rows`, so only the first row holds this very pointer.
    EXPECT_EQ(Has(logs, "belong to another account"), r.name == rows[0].name) << logs;
    // Only writes this account may send count.
    EXPECT_EQ(s.pending_writes.load(), int64_t(r.left.size()) - (r.name == rows[0].name ? 1 : 0));
    const std::vector<ApiLogEntry> log = api.Log();
    // Every request to the target during this row must carry this body, and `found` makes the row
    // fail when there was no such request at all. One body per target is enough as no row with
    // bodies writes twice to the same one.
    for (const auto& [target, body] : r.bodies) {
      bool found = false;
      for (size_t i = log_before; i < log.size(); ++i)
        if (log[i].target == target) {
          EXPECT_EQ(log[i].body, body);
          found = true;
        }
      EXPECT_TRUE(found) << target;
    }
  }
  ExpectNoSecrets();
}

// Follows one client from no known account to a known one, so the order of the steps matters:
// SyncIdentity comes only near the end.
TEST_F(QnetWorkerDrain, EmptyQueueAndThePlaceholderAccount) {
  Impl s;
  Prepare(s, MakeOptions());
  auto [a, r] = api.Issue("Alpha");
  s.access_token = a;
  s.refresh_token = r;
  // A deliberately wrong count. The drain has to bring it back to 0 even though it finds nothing
  // to send.
  s.pending_writes.store(5);
  s.DrainQueue();
  EXPECT_EQ(s.pending_writes.load(), 0);
  // An empty queue costs no request, not even one to learn the account.
  EXPECT_TRUE(api.Log().empty());
  // With no account known, only unstamped writes count and are sent, by whoever answers.
  qnet::json::Value stamped = qnet::json::Parse(R"({"kind":"unlock","ids":[1]})").value;
  // Without a known account there is no owner to write, so the operation must stay unstamped
  // instead of getting an empty "xuid".
  s.StampOwner(stamped);
  EXPECT_FALSE(stamped.Has("xuid"));
  s.QueueWrite(stamped);
  // Stored directly, as it needs an owner that StampOwner would not give it. The store now holds
  // two operations, of which only the unstamped one counts as pending.
  s.store.Enqueue(qnet::json::Parse(Accounts(R"({"kind":"unlock","xuid":"{B}","ids":[2]})")).value);
  s.RefreshPending();
  EXPECT_EQ(s.pending_writes.load(), 1);
  s.DrainQueue();
  ASSERT_EQ(api.Writes().size(), 1u);
  // The queued operation named no owner; the model records it under A because the access token is
  // Alpha's.
  EXPECT_EQ(api.Writes()[0].Line(), Accounts("unlock 4d5307a2 {A} 1"));
  // B's write is still stored while the pending count is 0: held operations are kept but not
  // reported as waiting.
  EXPECT_EQ(s.store.PendingOps().size(), 1u);
  EXPECT_EQ(s.pending_writes.load(), 0);
  // Once A is known its writes are stamped, replacing any "xuid" already there.
  ASSERT_TRUE(s.SyncIdentity());
  qnet::json::Value w = qnet::json::Parse(R"({"kind":"unlock","xuid":"zz"})").value;
  s.StampOwner(w);
  EXPECT_EQ(w["xuid"].AsString(), qnet::HexU64(kXuidA));
}

class QnetWorkerDrainKill : public QnetProcesses {
 protected:
  // Every (title, id) queued appears in the model's log at least once, and the queue on disk
  // holds nothing.
  void ExpectAllDelivered(const std::vector<std::string>& titles, int n) {
    // The log is a file, so writes recorded before a kill can still be read. Repeats are accepted:
    // delivery is at least once, not exactly once.
    const std::string log = ReadWholeFile(fake_dir / "writes.log");
    for (const std::string& t : titles)
      for (int k = 1; k <= n; ++k) {
        // The newline belongs to the search text. Without it id 1 would also be found in the line
        // for id 10 or 100, and a lost write could go unnoticed.
        const std::string line =
            "unlock " + t + " " + qnet::HexU64(kXuidA) + " " + std::to_string(k) + "\n";
        ASSERT_TRUE(Has(log, line)) << line;
      }
    // Opened afresh in this process, so the count comes from what reached the disk and not from a
    // client's memory.
    qnet::LocalStore store;
    ASSERT_TRUE(store.Open(data.path()));
    EXPECT_EQ(store.PendingCount(), 0u);
  }
  // Seeded differently in each run, so repeated runs kill at different points of the drain.
  std::mt19937 rng{std::random_device{}()};
};

TEST_F(QnetWorkerDrainKill, ClientKilledMidDrainLosesNothing) {
  StartFake();
  // The account is confirmed once, so the queued writes are stamped with it.
  ProcessResult online = Hook({"client", data.path().string(), kTitleHex, "wait-online", "5000"});
  ASSERT_EQ(online.exitCode, 0) << online.out << online.err;
  std::vector<std::string> titles;
  // Two rounds of 200 stay below the store's cap of 512 queued writes.
  for (int round = 0; round < 2; ++round) {
    // The rounds use titles 4d5307a2 and 4d5307a3. Both queue the ids 1 to 200, so a shared title
    // would let one round's writes hide the loss of the other's.
    const std::string title = qnet::HexU32(0x4d5307a2u + uint32_t(round));
    titles.push_back(title);
    ProcessResult q = Hook({"queue-writes", data.path().string(), title, "200"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    ASSERT_TRUE(Has(q.out, "queued 200"));
    // Counted before the client starts, so the wait below is for a write of this round and the
    // kill cannot come before the drain has begun.
    const size_t before = WriteLines();
    auto c = Client("20000");
    ASSERT_TRUE(WaitWrites(before, 20000)) << c->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 301));
    // SIGKILL cannot be caught, so the client gets no chance to save or tidy up; only what is
    // already on disk survives.
    c->Kill(SIGKILL);
  }
  // Runs to the end, as many as it takes.
  bool flushed = false;
  for (int run = 0; run < 5 && !flushed; ++run) {
    ProcessResult r = Hook({"client", data.path().string(), kTitleHex, "flush", "20000"});
    flushed = Has(r.out, "flushed");
  }
  ASSERT_TRUE(flushed);
  ExpectAllDelivered(titles, 200);
}

TEST_F(QnetWorkerDrainKill, FakeKilledMidAnswerLosesNothing) {
  // Each write is recorded at once and answered a second later: the kill lands mid-answer.
  StartFake({"--write-delay", "1000"});
  ProcessResult online = Hook({"client", data.path().string(), kTitleHex, "wait-online", "5000"});
  ASSERT_EQ(online.exitCode, 0) << online.out << online.err;
  ProcessResult q = Hook({"queue-writes", data.path().string(), kTitleHex, "50"});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  auto c = Client("5000");
  // The first write is now recorded but not answered. The sleep adds at most 300 ms to an answer
  // delay of 1000 ms, which leaves time to kill the service before it replies.
  ASSERT_TRUE(WaitWrites(0, 20000)) << c->Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 301));
  fake->Kill(SIGKILL);
  const std::string out = c->WaitLine("pending ", 30000);
  // All 50 remain, including the one the service had recorded: a write leaves the queue only once
  // its answer arrives.
  EXPECT_EQ(out, "pending 50");
  // A new service (same tokens, another port); the write that was never answered goes again.
  StartFake();
  ProcessResult r = Hook({"client", data.path().string(), kTitleHex, "flush", "20000"});
  EXPECT_TRUE(Has(r.out, "flushed")) << r.out << r.err;
  ExpectAllDelivered({kTitleHex}, 50);
  const std::string log = ReadWholeFile(fake_dir / "writes.log");
  const std::string first = "unlock 4d5307a2 " + qnet::HexU64(kXuidA) + " 1\n";
  // Different first and last positions mean at least two copies. If the line were missing, both
  // searches would give npos and the check would fail too.
  EXPECT_NE(log.find(first), log.rfind(first)) << "the unanswered write went only once";
}
}  // namespace

TEST_F(QnetWorkerDrainKill, BusyAnswersThenEveryWrite) {
  // The first three unlock posts are answered 503 and later ones are accepted. The waits add up to
  // 14 s, well inside the 40 s given to the flush below.
  StartFake({"--fault", "POST", kUnlockPath, "503", "3"});
  ProcessResult online = Hook({"client", data.path().string(), kTitleHex, "wait-online", "5000"});
  ASSERT_EQ(online.exitCode, 0) << online.out << online.err;
  ProcessResult q = Hook({"queue-writes", data.path().string(), kTitleHex, "50"});
  ASSERT_TRUE(Has(q.out, "queued 50")) << q.err;
  // Each busy answer waits the failure back-off (2 s, 4 s, 8 s) before the next try.
  ProcessResult r = Hook({"client", data.path().string(), kTitleHex, "flush", "40000"});
  EXPECT_TRUE(Has(r.out, "flushed\n")) << r.out << r.err;
  ExpectAllDelivered({kTitleHex}, 50);
  // The model now reports them unlocked, so the cache keeps them.
  EXPECT_FALSE(Has(r.out, "cached unlock(s) the server never received")) << r.out;
}
