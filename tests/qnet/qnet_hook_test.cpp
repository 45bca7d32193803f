// End to end through tg_qnet_hook: the reader on files under the environment's locale, and
// the store surviving SIGKILL in the middle of its writes.
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qnet/json.h"
#include "tests/qnet/json_cases.h"
#include "tests/support/locale_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

// Runs the tg_qnet_hook program as a child process and compares its exit code and output with
// exact expectations. The JSON tests write a text to a file and pass its path. The store tests
// share nothing with the child but a folder: KilledLoop lets a writer run and kills it, then
// StoreShow starts a fresh process to read what is on disk. The kill test repeats this on one
// folder and carries the last sequence number from round to round.
ProcessResult HookJson(const TempDir& tmp, const std::string& text,
                       const std::map<std::string, std::string>& env = {}) {
  WriteBytes(tmp / "doc.json", std::vector<uint8_t>(text.begin(), text.end()));
  ProcessOptions options;
  options.env = env;
  return RunProcess({TG_QNET_HOOK_EXE, "json", (tmp / "doc.json").string()}, options);
}

TEST(QnetHookJson, AnswersAndExitCodes) {
  TempDir tmp;
  TempDir locales;
  ASSERT_TRUE(MakeCommaLocale(locales.path()));
  // LOCPATH makes the C library look for locales in the temporary folder, and LC_ALL selects the
  // one with a decimal comma. Number code that followed it would stop at the point in 2.5 or print
  // 2,5, and the rows would fail.
  const std::map<std::string, std::string> comma = {{"LOCPATH", locales.path().string()},
                                                    {"LC_ALL", kCommaLocale}};
  struct Row {
    std::string text;
    int code;
    std::string out;
  };
  // Byte positions count from 0, so in [1,] the bracket found where a value is due is byte 3.
  const Row rows[] = {
      {"[1,]", 1, "error expected a value at byte 3\n"},
      {" 7 ", 0, "ok 7\n"},
      {qnet_test::Nested(33, ""), 1, "error nesting too deep at byte 32\n"},
      {"[0.1,2.5,-0]", 0, "ok [0.10000000000000001,2.5,0]\n"},
      {"[1.5e3,-2.25]", 0, "ok [1500,-2.25]\n"},
  };
  // A null entry means no added environment. The cast gives both entries one type, which the
  // braced list needs.
  for (const auto* env :
       {&comma, static_cast<const std::map<std::string, std::string>*>(nullptr)}) {
    for (const Row& row : rows) {
      ProcessResult r = env ? HookJson(tmp, row.text, *env) : HookJson(tmp, row.text);
      EXPECT_EQ(r.exitCode, row.code) << row.text;
      EXPECT_EQ(r.out, row.out) << row.text << (env ? " (comma locale)" : "");
    }
  }
  ProcessResult missing = RunProcess({TG_QNET_HOOK_EXE, "json", (tmp / "none").string()});
  EXPECT_EQ(missing.exitCode, 2);
}

TEST(QnetHookJson, ConformanceRowsThroughTheProgram) {
  TempDir tmp;
  for (const auto& c : qnet_test::ConformanceCases()) {
    ProcessResult r = HookJson(tmp, c.text);
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.text;
      EXPECT_EQ(r.out, "ok " + c.out + "\n") << c.text;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.text;
      EXPECT_EQ(r.out, "error " + c.error + "\n") << c.text;
    }
  }
}

struct Shown {
  int code = -1;
  qnet::json::Value doc;
  std::vector<uint64_t> seqs;
};

Shown StoreShow(const fs::path& dir) {
  Shown s;
  ProcessResult r = RunProcess({TG_QNET_HOOK_EXE, "store-show", dir.string()});
  s.code = r.exitCode;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("doc ", 0) == 0) s.doc = qnet::json::Parse(line.substr(4)).value;
    // A lone dash stands for an empty list and must not reach stoull, which throws on it. "ops
    // 4,5" yields 4 and 5.
    if (line.rfind("ops ", 0) == 0 && line != "ops -") {
      std::istringstream list(line.substr(4));
      std::string n;
      while (std::getline(list, n, ',')) s.seqs.push_back(std::stoull(n));
    }
  }
  return s;
}

TEST(QnetHookStore, ShowOfAnEmptyFolderAndOfAnUnusableOne) {
  TempDir tmp;
  ProcessResult r = RunProcess({TG_QNET_HOOK_EXE, "store-show", (tmp / "s").string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "doc null\nops -\n");
  // A plain file cannot be a parent folder, so the store below it cannot be created.
  WriteBytes(tmp / "file", {'x'});
  r = RunProcess({TG_QNET_HOOK_EXE, "store-show", (tmp / "file" / "s").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "open failed\n");
}

// Starts store-loop, kills it a random 0-40 ms after its first "seq" line and returns
// every seq it printed.
std::vector<uint64_t> KilledLoop(const fs::path& dir, std::mt19937& rng) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(TG_QNET_HOOK_EXE, TG_QNET_HOOK_EXE, "store-loop", dir.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit keeps the child from running the test program's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or read would never report the end after the
  // child dies.
  close(out[1]);
  std::string text;
  char buf[4096];
  bool killed = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Silence for 30 s, or a poll error, also ends in a kill, so a stuck child cannot hang the
    // test.
    if (!killed && poll(&p, 1, 30000) <= 0) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Reading goes on after the kill until the pipe is empty, because lines already printed count
    // as reported.
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, size_t(n));
    if (!killed && text.find('\n') != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40001));
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(out[0]);
  int status = 0;
  // Reaps the child, so it is certainly gone before the caller opens the same folder.
  waitpid(pid, &status, 0);
  std::vector<uint64_t> seqs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("seq ", 0) == 0) seqs.push_back(std::stoull(line.substr(4)));
  return seqs;
}

TEST(QnetHookStore, SurvivesSigkillMidWrite) {
  TempDir tmp;
  const fs::path dir = tmp / "store";
  std::mt19937 rng(std::random_device{}());
  uint64_t last = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<uint64_t> printed = KilledLoop(dir, rng);
    ASSERT_FALSE(printed.empty()) << "round " << round;
    // At most one write can have been stored but not printed before the kill.
    EXPECT_GT(printed.front(), last) << "round " << round;
    // With last at 10, the first number may be 11 or 12, so one number may be skipped but none
    // reused.
    EXPECT_LE(printed.front(), last + 2) << "round " << round;
    last = printed.back();

    Shown s = StoreShow(dir);
    ASSERT_EQ(s.code, 0);
    ASSERT_EQ(s.doc.kind, qnet::json::Kind::kObject) << "round " << round;
    int64_t n = s.doc["n"].AsInt(0);
    // Each process counts its rounds from 1 and saves before it queues.
    EXPECT_TRUE(size_t(n) == printed.size() || size_t(n) == printed.size() + 1)
        << n << " after " << printed.size() << " lines";
    // The padding follows from n alone, so a document mixed from two saves would not match. For n
    // = 40 it is 16760 times the letter o.
    EXPECT_EQ(s.doc["pad"].text, std::string(size_t(n * 7919 % 300000), char('a' + n % 26)))
        << "round " << round;
    ASSERT_FALSE(s.seqs.empty());
    EXPECT_TRUE(s.seqs.back() == last || s.seqs.back() == last + 1) << "round " << round;
    // Even when a newer, unprinted entry ends the list, the last printed one must still be in it.
    EXPECT_NE(std::find(s.seqs.begin(), s.seqs.end(), last), s.seqs.end()) << "round " << round;
    // Takes the stored number, not the printed one, so the next process must start above an entry
    // that was never printed.
    last = s.seqs.back();
  }
}

}  // namespace
