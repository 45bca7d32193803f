// The local document store: the frame, documents on disk, and the offline write queue.
#include "qnet/local_store.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qnet/json.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using qnet::LocalStore;
using qnet::json::Value;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// of a test can already read the bytes.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The keys are in sorted order, so the op with n = 2 serialises as {"kind":"unlock","n":2}, the
// text the queue file checks compare against.
Value Op(int64_t n) {
  Value op = Value::Object();
  op.Set("kind", Value::String("unlock"));
  op.Set("n", Value::Int(n));
  return op;
}

std::vector<uint64_t> Seqs(const LocalStore& store) {
  std::vector<uint64_t> seqs;
  for (const auto& q : store.PendingOps()) seqs.push_back(q.seq);
  return seqs;
}

TEST(LocalStoreFrame, FrameBytes) {
  // The length is passed because the header holds zero bytes, at which a plain C string would end:
  // 16 header bytes and 3 of payload make 19. "abc" is a literal of its own because a, b and c are
  // hex digits and would otherwise be read as part of the \x1A escape.
  const std::string want(
      "\x51\x4E\x4C\x56\x01\x00\x00\x00\x03\x00\x00\x00\x0B\xE9\x47\x1A"
      "abc",
      19);
  EXPECT_EQ(qnet::Frame("abc"), want);
  bool ok = false;
  EXPECT_EQ(qnet::Unframe(want, ok), "abc");
  EXPECT_TRUE(ok);
  EXPECT_EQ(qnet::Checksum(""), 0x811C9DC5u);
  // The id is written as eight lowercase hex digits padded with zeros, so ids of different size
  // give names of equal length.
  EXPECT_EQ(qnet::AchievementsDoc(0xABCD), "achievements-0000abcd");
  EXPECT_EQ(qnet::AchievementsDoc(0xFFFFFFFFu), "achievements-ffffffff");
}

TEST(LocalStoreFrame, UnframeRefusals) {
  const std::string good = qnet::Frame("abc");
  // Each call changes one byte of a fresh copy, so a row fails for that byte alone. The header has
  // the magic at 0, the version at 4, the length at 8 and the check value at 12, and the payload
  // starts at 16, so offset 17 is the "b" of "abc".
  auto with = [&](size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  struct Row {
    const char* what;
    std::string bytes;
  };
  const Row rows[] = {
      {"15 bytes", good.substr(0, 15)},
      {"header only of a 3-byte payload", good.substr(0, 16)},
      {"wrong magic", with(0, 'X')},
      {"version 2", with(4, 2)},
      {"length one smaller", with(8, 2)},
      {"length one larger", with(8, 4)},
      {"a byte after the payload", good + "d"},
      {"flipped payload byte", with(17, 'B')},
      {"flipped check byte", with(12, 0x0C)},
  };
  for (const Row& row : rows) {
    // The flag starts true so that a refusal has to clear it. The text alone cannot tell the
    // caller anything, since a frame around an empty payload also gives "" but with the flag set,
    // as the check after the loop shows.
    bool ok = true;
    EXPECT_EQ(qnet::Unframe(row.bytes, ok), "") << row.what;
    EXPECT_FALSE(ok) << row.what;
  }
  bool ok = false;
  EXPECT_EQ(qnet::Unframe(qnet::Frame(""), ok), "");
  EXPECT_TRUE(ok);
}

TEST(LocalStore, DocumentsOnDisk) {
  TempDir tmp;
  LocalStore store;
  // Neither folder exists yet, so Open has to create the parents too. The name checked below
  // belongs to a file that must not remain once Open has returned.
  ASSERT_TRUE(store.Open(tmp / "a" / "b"));
  EXPECT_EQ(store.dir, tmp / "a" / "b");
  EXPECT_FALSE(fs::exists(tmp / "a" / "b" / ".qnet-write-probe"));
  EXPECT_EQ(store.PathFor("friends"), tmp / "a" / "b" / "friends.bin");
  EXPECT_EQ(store.Load("missing").kind, qnet::json::Kind::kNull);
  // Removing a document that is not there counts as success, so a caller need not check for it
  // first.
  EXPECT_TRUE(store.Remove("missing"));

  auto doc = qnet::json::Parse(R"({"list":[1,"two",{"x":null}],"v":2.5})");
  ASSERT_TRUE(doc.ok);
  ASSERT_TRUE(store.Save("friends", doc.value));
  EXPECT_EQ(store.Load("friends").Serialize(), doc.value.Serialize());
  // The listing must hold this one name, so the save left no temporary file beside the document.
  EXPECT_EQ(ListTree(store.dir), std::vector<std::string>{"friends.bin"});
  EXPECT_EQ(ReadFile(store.PathFor("friends")), qnet::Frame(doc.value.Serialize()));
  EXPECT_TRUE(store.Remove("friends"));
  EXPECT_FALSE(fs::exists(store.PathFor("friends")));

  // A frame around the empty text is well formed, but the empty text is not JSON.
  WriteFile(store.PathFor("empty"), qnet::Frame(""));
  EXPECT_EQ(store.Load("empty").kind, qnet::json::Kind::kNull);
  // A torn file reads as absent.
  std::string framed = qnet::Frame("[1,2,3]");
  // One byte less than the header's length promises makes Unframe refuse the file, and Load
  // answers null just as it does for a missing document.
  WriteFile(store.PathFor("torn"), framed.substr(0, framed.size() - 1));
  EXPECT_EQ(store.Load("torn").kind, qnet::json::Kind::kNull);
}

TEST(LocalStore, KeysThatWouldLeaveTheFolderAreRefused) {
  TempDir tmp;
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp / "s"));
  // This is a well-formed document one level above the store. If "../outside" were joined to the
  // folder unchecked, Load would return 1 and Remove would delete the file, so the checks below
  // would notice.
  WriteFile(tmp / "outside.bin", qnet::Frame("1"));
  using namespace std::string_literals;
  // The s suffix keeps all three bytes of the key with the NUL inside. Handed to the system as a C
  // string it would end at "a" and name a different file.
  for (const std::string& key : {""s, "../outside"s, "a/b"s, "a\0b"s}) {
    EXPECT_FALSE(store.Save(key, Value::Int(1))) << key;
    EXPECT_EQ(store.Load(key).kind, qnet::json::Kind::kNull) << key;
    EXPECT_FALSE(store.Remove(key)) << key;
  }
  // A dot within a key is allowed. Listing from the parent folder then shows that the refused keys
  // created nothing outside the store and that the outside file survived.
  EXPECT_TRUE(store.Save("a.b", Value::Int(1)));
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"outside.bin", "s", "s/a.b.bin"}));
}

TEST(LocalStore, FolderUnderARegularFileRefusesEverything) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  LocalStore store;
  // A folder cannot be created below a regular file, whatever the user's rights, so this fails for
  // root as well.
  EXPECT_FALSE(store.Open(tmp / "file" / "store"));
  EXPECT_FALSE(store.enabled);
  EXPECT_FALSE(store.Save("doc", Value::Int(1)));
  EXPECT_EQ(store.Load("doc").kind, qnet::json::Kind::kNull);
  EXPECT_FALSE(store.Remove("doc"));
  EXPECT_EQ(store.Enqueue(Op(1)), 0u);
  // Acknowledge answers true although the store is disabled, because no queued op is left to drop.
  // Enqueue answers 0, which is never a real sequence number, so callers can tell that the op was
  // not kept.
  EXPECT_TRUE(store.Acknowledge({1}));
  EXPECT_TRUE(store.PendingOps().empty());
  EXPECT_EQ(store.PendingCount(), 0u);
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"file"});
}

TEST(LocalStore, OversizeDocumentIsRefusedAndTheOldFileKept) {
  TempDir tmp;
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  ASSERT_TRUE(store.Save("doc", Value::String("old")));
  const std::string before = ReadFile(store.PathFor("doc"));
  // Its text is two bytes over the reader's limit once quoted.
  EXPECT_FALSE(store.Save("doc", Value::String(std::string(qnet::json::kMaxDocumentBytes, 'a'))));
  EXPECT_EQ(ReadFile(store.PathFor("doc")), before);
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"doc.bin"});
  // At the limit it is written and reads back.
  EXPECT_TRUE(
      store.Save("doc", Value::String(std::string(qnet::json::kMaxDocumentBytes - 2, 'a'))));
  // The text field holds the string without its quotes, so its size is the limit less the two
  // bytes that quoting adds.
  EXPECT_EQ(store.Load("doc").text.size(), qnet::json::kMaxDocumentBytes - 2);
}

TEST(LocalStore, FailedRenameLeavesNoTemporaryFile) {
  TempDir tmp;
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  // A rename cannot put a regular file over a directory, so the save fails at its last step, when
  // the temporary file has already been written and has to be cleaned up.
  fs::create_directories(tmp / "doc.bin" / "inside");
  EXPECT_FALSE(store.Save("doc", Value::Int(1)));
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"doc.bin", "doc.bin/inside"}));
}

TEST(LocalStoreQueue, NumberingContinuesAcrossRestarts) {
  TempDir tmp;
  {
    // The inner scope destroys the first store, so the second one knows only what is in the file.
    LocalStore store;
    ASSERT_TRUE(store.Open(tmp.path()));
    EXPECT_EQ(store.PendingCount(), 0u);
    EXPECT_EQ(store.Enqueue(Op(1)), 1u);
    EXPECT_EQ(store.Enqueue(Op(2)), 2u);
    EXPECT_EQ(store.Enqueue(Op(3)), 3u);
    // Op 2 stays, and next_seq stays at 4 although op 3 is gone: numbers that were acknowledged
    // are not handed out again.
    EXPECT_TRUE(store.Acknowledge({1, 3}));
  }
  EXPECT_EQ(ReadFile(tmp / "queue.bin"),
            qnet::Frame(R"({"next_seq":4,"ops":[{"op":{"kind":"unlock","n":2},"seq":2}]})"));
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  EXPECT_EQ(Seqs(store), std::vector<uint64_t>{2});
  EXPECT_EQ(store.PendingOps()[0].op.Serialize(), Op(2).Serialize());
  EXPECT_EQ(store.Enqueue(Op(4)), 4u);
  EXPECT_TRUE(store.Acknowledge({2, 4}));
  EXPECT_EQ(store.PendingCount(), 0u);
  // An empty queue does not restart the numbering. If it did, a late acknowledgement of an old
  // number could drop a new op.
  EXPECT_EQ(store.Enqueue(Op(5)), 5u);
}

TEST(LocalStoreQueue, StoredDocumentRules) {
  struct Row {
    const char* doc;
    uint64_t next;
    std::vector<uint64_t> seqs;
  };
  // The next number is the larger of the stored next_seq and the highest stored seq plus one. In
  // the first row 9 + 1 = 10 beats 0, and in the second 20 beats 4 + 1. Elements with no seq, or
  // one below 1, are skipped, and a field or document of the wrong kind counts as absent, which
  // leaves an empty queue starting at 1.
  const Row rows[] = {
      {R"({"next_seq":0,"ops":[{"seq":4,"op":1},{"op":2},{"seq":9}]})", 10, {4, 9}},
      {R"({"next_seq":20,"ops":[{"seq":4,"op":1}]})", 20, {4}},
      {R"({"next_seq":"7","ops":{"seq":3}})", 1, {}},
      {R"([{"seq":3}])", 1, {}},
      {R"({"ops":[{"seq":0},{"seq":-1},5]})", 1, {}},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    WriteFile(tmp / "queue.bin", qnet::Frame(row.doc));
    LocalStore store;
    ASSERT_TRUE(store.Open(tmp.path()));
    EXPECT_EQ(Seqs(store), row.seqs) << row.doc;
    EXPECT_EQ(store.next_seq, row.next) << row.doc;
  }
  // The op of an element without one comes back null; elements without a seq go at the
  // next write.
  TempDir tmp;
  WriteFile(tmp / "queue.bin", qnet::Frame(rows[0].doc));
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  // Index 1 is the op with seq 9, since the element without a seq was skipped and takes no place
  // in the list.
  EXPECT_EQ(store.PendingOps()[1].op.kind, qnet::json::Kind::kNull);
  EXPECT_EQ(store.Enqueue(Value::Int(0)), 10u);
  EXPECT_EQ(ReadFile(tmp / "queue.bin"),
            qnet::Frame(R"({"next_seq":11,"ops":[{"op":1,"seq":4},{"op":null,"seq":9},)"
                        R"({"op":0,"seq":10}]})"));
}

TEST(LocalStoreQueue, CapDropsTheOldestWithOneLine) {
  TempDir tmp;
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  // The first 512 writes fill the queue without dropping any. The next one removes seq 1 and still
  // gets its own number, so the queue then runs from 2 to 513.
  for (int i = 1; i <= 512; ++i) ASSERT_EQ(store.Enqueue(Op(i)), uint64_t(i));
  std::string err = CaptureStderr([&] { EXPECT_EQ(store.Enqueue(Op(513)), 513u); });
  EXPECT_EQ(err, "[qnet] offline queue full (512 writes): dropped the oldest (seq 1)\n");
  auto ops = store.PendingOps();
  ASSERT_EQ(ops.size(), 512u);
  EXPECT_EQ(ops.front().seq, 2u);
  EXPECT_EQ(ops.back().seq, 513u);
  EXPECT_EQ(ops.back().op["n"].AsInt(0), 513);
  // A stored queue over the cap is cut back to it at the next Enqueue.
  LocalStore again;
  ASSERT_TRUE(again.Open(tmp.path()));
  EXPECT_EQ(again.PendingCount(), 512u);
}

TEST(LocalStoreQueue, UnknownAcknowledgeLeavesTheFileAlone) {
  TempDir tmp;
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  ASSERT_EQ(store.Enqueue(Op(1)), 1u);
  struct stat before {};
  ASSERT_EQ(stat((tmp / "queue.bin").c_str(), &before), 0);
  // Neither 7 nor 8 is queued, so there is nothing to change and the call succeeds without
  // writing.
  EXPECT_TRUE(store.Acknowledge({7, 8}));
  EXPECT_TRUE(store.Acknowledge({}));
  struct stat after {};
  ASSERT_EQ(stat((tmp / "queue.bin").c_str(), &after), 0);
  // A save replaces the file by renaming a new one over it, which would show as another inode. The
  // modification time would also reveal a write made in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Seqs(store), std::vector<uint64_t>{1});
}

TEST(LocalStoreQueue, UnwritableQueueGivesZeroAndTheSameSeqLater) {
  TempDir tmp;
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  ASSERT_EQ(store.Enqueue(Op(1)), 1u);
  // A directory with the temporary file's name keeps the queue from being written, and this works
  // for root too, where removing permissions would not.
  fs::create_directory(tmp / "queue.tmp");
  // The failed write does not use up number 2: once the directory is gone, the same op gets it.
  // Acknowledge fails in the same way, and op 1 stays queued.
  EXPECT_EQ(store.Enqueue(Op(2)), 0u);
  EXPECT_EQ(Seqs(store), std::vector<uint64_t>{1});
  EXPECT_FALSE(store.Acknowledge({1}));
  fs::remove(tmp / "queue.tmp");
  EXPECT_EQ(store.Enqueue(Op(2)), 2u);
  // Every change reads the file back: what another process wrote there counts.
  WriteFile(tmp / "queue.bin", qnet::Frame(R"({"next_seq":50,"ops":[]})"));
  // This store would have gone on with 3, but the file now says 50 and the file wins.
  EXPECT_EQ(store.Enqueue(Op(3)), 50u);
}

// A stored op whose seq is the stored next_seq (a file another version or a cut write
// left): the next enqueue numbers past it, so one acknowledgement never drops both.
TEST(LocalStoreQueue, ALoadedOpAndTheNextEnqueueNeverShareASequenceNumber) {
  TempDir tmp;
  WriteFile(tmp / "queue.bin", qnet::Frame(R"({"next_seq":3,"ops":[{"seq":3,"op":1}]})"));
  LocalStore store;
  ASSERT_TRUE(store.Open(tmp.path()));
  const uint64_t seq = store.Enqueue(Op(7));
  EXPECT_EQ(seq, 4u);
  // With both ops numbered 3, this acknowledgement would also have dropped the stored op, which
  // nobody has delivered yet.
  ASSERT_TRUE(store.Acknowledge({seq}));
  EXPECT_EQ(Seqs(store), std::vector<uint64_t>{3});
}

// Two stores on one folder, as two processes are: what one queues survives the other's
// acknowledgement, and their numbers never collide.
TEST(LocalStoreQueue, ASecondStoreOnTheFolderLosesNoneOfTheFirstOnesWrites) {
  TempDir tmp;
  LocalStore a, b;
  ASSERT_TRUE(a.Open(tmp.path()));
  ASSERT_TRUE(b.Open(tmp.path()));
  const uint64_t x = a.Enqueue(Op(1));
  const uint64_t y = b.Enqueue(Op(2));
  EXPECT_NE(x, y);
  // Store a has not seen the op that b queued after it. If it wrote the queue from its own memory,
  // y would vanish here, so it has to read the file again before changing it. The second half
  // checks the same with the roles swapped.
  ASSERT_TRUE(a.Acknowledge({x}));
  EXPECT_EQ(Seqs(a), std::vector<uint64_t>{y});
  EXPECT_EQ(Seqs(b), std::vector<uint64_t>{y});
  const uint64_t z = a.Enqueue(Op(3));
  ASSERT_TRUE(b.Acknowledge({y}));
  EXPECT_EQ(Seqs(b), std::vector<uint64_t>{z});
}

// Two processes queueing and draining one folder at once, each delivering whatever it finds
// queued (a log line per op, then the acknowledgement) now and then, and ending without a
// last drain, as a launcher does: the writes they leave queued are delivered by the next
// start, and every write is delivered.
TEST(LocalStoreQueue, TwoProcessesQueueingAndDrainingDeliverEveryWrite) {
  TempDir tmp;
  // Both processes together queue 300 writes, below the cap of 512, so no op can be missing
  // because the queue was full.
  constexpr int kWrites = 150;
  auto drain = [](LocalStore& store, std::ofstream& log) {
    std::vector<uint64_t> seqs;
    for (const auto& q : store.PendingOps()) {
      log << q.op["w"].AsInt(-1) << ":" << q.op["n"].AsInt(-1) << "\n";
      seqs.push_back(q.seq);
    }
    // The log must be on disk before the acknowledgement removes the ops. It also matters because
    // the children leave through _exit, which does not flush the stream.
    log.flush();
    return store.Acknowledge(seqs);
  };
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    // fork returns 0 in the child, so the parent goes on to start the next one and only the child
    // runs the rest of the body. The child opens its own store, as a separate program would.
    if (children[w] != 0) continue;
    LocalStore store;
    std::ofstream log(tmp / ("delivered" + std::to_string(w)));
    if (!store.Open(tmp.path())) _exit(2);
    for (int i = 0; i < kWrites; ++i) {
      Value op = Value::Object();
      op.Set("w", Value::Int(w));
      op.Set("n", Value::Int(i));
      if (store.Enqueue(op) == 0) _exit(3);
      // Process 0 drains at 0, 7, up to 147 and process 1 at 1, 8, up to 148. Neither drains at
      // 149, the last write, so each ends with at least one op that it did not deliver itself.
      if (i % 7 == w && !drain(store, log)) _exit(4);
    }
    // _exit skips destructors, so the child does not run that of TempDir and take away the folder
    // the others still use. It also keeps the child from going on with the rest of the test
    // program.
    _exit(0);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  LocalStore last;
  ASSERT_TRUE(last.Open(tmp.path()));
  {
    std::ofstream log(tmp / "delivered2");
    ASSERT_TRUE(drain(last, log));
  }
  // A set, because both processes may read the same op before either acknowledges it. Delivering
  // twice is accepted here, and only a missing write counts as a failure.
  std::set<std::string> delivered;
  for (int w = 0; w < 3; ++w) {
    std::ifstream in(tmp / ("delivered" + std::to_string(w)));
    for (std::string line; std::getline(in, line);) delivered.insert(line);
  }
  std::vector<std::string> lost;
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kWrites; ++i)
      if (!delivered.count(std::to_string(w) + ":" + std::to_string(i)))
        lost.push_back(std::to_string(w) + ":" + std::to_string(i));
  EXPECT_TRUE(lost.empty()) << lost.size() << " write(s) never delivered, the first "
                            << (lost.empty() ? "" : lost[0]);
  EXPECT_EQ(last.PendingCount(), 0u);
}

// The documents, the queue and its lock are the owner's alone, even in a folder that
// already existed readable to others and over a document written readable before.
TEST(LocalStore, EveryFileIsTheOwnersAlone) {
  TempDir tmp;
  const fs::path dir = tmp / "qnet";
  fs::create_directories(dir);
  // The mode given to chmod is not reduced by the umask, so the folder really is readable by
  // others whatever the environment of the test run.
  chmod(dir.c_str(), 0755);
  WriteFile(dir / "identity.bin", "old");
  chmod((dir / "identity.bin").c_str(), 0644);
  LocalStore store;
  ASSERT_TRUE(store.Open(dir));
  // The old document has mode 0644, and simply writing into it would keep that mode. It must end
  // up as 0600 after this save.
  ASSERT_TRUE(store.Save("identity", Value::String("someone@example.com")));
  ASSERT_TRUE(store.Save("friends", Value::Int(1)));
  ASSERT_NE(store.Enqueue(Op(1)), 0u);
  for (const char* name : {"identity.bin", "friends.bin", "queue.bin", "queue.lock"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    // st_mode also carries the file type, so the mask leaves only the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
