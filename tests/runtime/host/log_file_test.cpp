/*
 * Drives the host hook program as a child process and judges its log tee from outside: by exit
 * code, by the two output streams and by the files left in a fresh temporary directory. Standard
 * output carries the hook's own report, such as "begin=1" and "path=...", while standard error is
 * the console copy that the log file is compared with. RunHostHook settles the three log variables
 * for a run; two tests fork and exec the hook directly because they arrange its descriptors
 * themselves. Notices are matched word for word, so a change of wording in the runtime has to be
 * made here too.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/runtime/host/log_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
TEST(LogFileTest, ConsoleAndFileGetTheSameBytesAndEndRestoresTheConsole) {
  TempDir dir;
  // The last two arguments are the number of writer threads and the bytes they write in total.
  ProcessResult r = RunHostHook({"log", dir.path().string(), "tg_runtime.log", "2", "300000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  fs::path log = dir / "tg_runtime.log";
  EXPECT_TRUE(Has(r.out, "begin=1\npath=" + log.string() + "\nrecent-matches-file=1\n")) << r.out;
  std::string file = ReadWholeFile(log);
  // Searching backwards from position 0 can match nowhere but at the very start, so a result of 0
  // means the file begins with this line.
  EXPECT_EQ(file.rfind("[log] writing a copy of this output to " + log.string() +
                           " (attach it to a bug report; the previous run is tg_runtime.log.1)\n",
                       0),
            0u);
  // After End the console is the console again and the file hears nothing more.
  EXPECT_EQ(r.err, file + "after end\n");
  // A lower bound, because the file holds the opening notice on top of the 300000 bytes.
  EXPECT_GE(file.size(), 300000u);
}

// Three runs are the fewest that show this: the second moves "first" to the .1 name, and the third
// has to replace it there with "second".
TEST(LogFileTest, RotationKeepsExactlyOnePreviousRun) {
  TempDir dir;
  for (const char* run : {"first", "second", "third"}) {
    ProcessResult r = RunHostHook({"log", dir.path().string(), "tg_runtime.log", "0", "0", run});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tg_runtime.log", "tg_runtime.log.1"}));
  EXPECT_TRUE(Has(ReadWholeFile(dir / "tg_runtime.log"), "marker third\n"));
  std::string previous = ReadWholeFile(dir / "tg_runtime.log.1");
  EXPECT_TRUE(Has(previous, "marker second\n"));
  EXPECT_FALSE(Has(previous, "marker first\n"));
}

TEST(LogFileTest, SizeCapStopsTheFileWithANoticeWhileTheConsoleGoesOn) {
  TempDir dir;
  // Three million bytes are nearly three times the 1 MB cap, which counts as 1 << 20 = 1048576
  // bytes.
  ProcessResult r = RunHostHook({"log", dir.path().string(), "tg_runtime.log", "1", "3000000"},
                                {{"TG_LOG_MAX_MB", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string file = ReadWholeFile(dir / "tg_runtime.log");
  const std::string notice =
      "\n[log] SIZE CAP REACHED (1 MB) — nothing further is written to this file; the console "
      "copy continues. This is not a crash. If you are reporting a bug, SAY SO: reaching this "
      "cap means something is logging per frame or per draw, which is itself the defect worth "
      "reporting. TG_LOG_MAX_MB=N raises it, TG_LOG_MAX_MB=0 removes it.\n";
  // Must stop the test when it fails: with a file shorter than the notice, the subtraction below
  // would wrap around and substr would throw.
  ASSERT_GT(file.size(), notice.size());
  ASSERT_EQ(file.substr(file.size() - notice.size()), notice);
  std::string body = file.substr(0, file.size() - notice.size());
  EXPECT_GE(body.size(), 1u << 20);
  // The cap may be overshot, but by less than 64 KiB: the body has to end between 1048576 and
  // 1114111 bytes.
  EXPECT_LT(body.size(), (1u << 20) + 65536);
  EXPECT_EQ(r.err.compare(0, body.size(), body), 0);
  // The console copy holds all of the output, including what came after the file was cut.
  EXPECT_GE(r.err.size(), 3000000u);
}

TEST(LogFileTest, UnparsableCapKeepsTheDefaultAndSaysSo) {
  TempDir dir;
  // 1500000 bytes lie above a 1 MB cap and far below the default of 256 MB, so a complete file
  // without the notice shows that a larger cap was in force.
  ProcessResult r = RunHostHook({"log", dir.path().string(), "tg_runtime.log", "1", "1500000"},
                                {{"TG_LOG_MAX_MB", "lots"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[log] TG_LOG_MAX_MB=lots is not a whole number of MB — keeping the 256 "
                  "MB cap\n"));
  std::string file = ReadWholeFile(dir / "tg_runtime.log");
  EXPECT_FALSE(Has(file, "SIZE CAP REACHED"));
  EXPECT_GE(file.size(), 1500000u);
}

// The value decides, not the mere presence of the variable: "0" leaves the log on, while "1" and
// "yes" turn it off. A run without a log still exits with 0 and reports begin=0.
TEST(LogFileTest, NoLogFileSwitch) {
  struct Case {
    const char* value;
    bool logged;
  } cases[] = {{"0", true}, {"", true}, {"1", false}, {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    ProcessResult r = RunHostHook({"log", dir.path().string(), "tg_runtime.log", "0", "0"},
                                  {{"TG_NO_LOG_FILE", c.value}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::exists(dir / "tg_runtime.log"), c.logged);
    EXPECT_EQ(Has(r.err, "[log] TG_NO_LOG_FILE is set — no log file this run (stderr only)\n"),
              !c.logged);
    EXPECT_TRUE(Has(r.out, c.logged ? "begin=1" : "begin=0"));
  }
}

TEST(LogFileTest, OpenOrderFallsBackToTheRootThenTheTemporaryDirectory) {
  TempDir dir;
  // A regular file used as a directory makes every open below it fail with "Not a directory".
  // Unlike permission bits, this also holds when the tests run as root.
  WriteWholeFile(dir / "blocker", "a file where a directory should be");
  fs::create_directory(dir / "tmp");
  std::string badExplicit = (dir / "blocker" / "mine.log").string();
  // TG_LOG_FILE unusable: the root is used and the reason printed.
  fs::create_directory(dir / "root");
  // The third argument becomes TMPDIR, which keeps the last fallback inside this test's own
  // directory.
  ProcessResult r = RunHostHook({"log", (dir / "root").string(), "tg_runtime.log", "0", "0"},
                                {{"TG_LOG_FILE", badExplicit}}, (dir / "tmp").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[log] TG_LOG_FILE=" + badExplicit +
                             " cannot be opened (Not a directory) — trying the default location\n"))
      << r.err;
  EXPECT_TRUE(fs::exists(dir / "root" / "tg_runtime.log"));
  // The root unusable too: the temporary directory.
  fs::path badRoot = dir / "blocker";
  // Now both earlier choices lie below the blocker, so both opens fail and the directory given as
  // TMPDIR is the one left.
  r = RunHostHook({"log", badRoot.string(), "tg_runtime.log", "0", "0"},
                  {{"TG_LOG_FILE", badExplicit}}, (dir / "tmp").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[log] " + (badRoot / "tg_runtime.log").string() +
                             " is not writable (Not a directory) — the log goes to the temp "
                             "directory instead\n"))
      << r.err;
  EXPECT_TRUE(Has(r.out, "path=" + (dir / "tmp" / "tg_runtime.log").string() + "\n")) << r.out;
  EXPECT_TRUE(Has(ReadWholeFile(dir / "tmp" / "tg_runtime.log"), "[log] writing a copy"));
  // Other users share the temporary directory; the log holds the player's paths.
  EXPECT_EQ(fs::status(dir / "tmp" / "tg_runtime.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Another user's link in the shared temporary directory must not redirect the log.
TEST(LogFileTest, TemporaryDirectoryFallbackNeverFollowsALink) {
  TempDir dir;
  WriteWholeFile(dir / "blocker", "x");
  WriteWholeFile(dir / "victim", "precious");
  // A directory that is not empty cannot be replaced by renaming a link onto it, so the link still
  // sits at the log's name when the log is opened.
  fs::create_directories(dir / "tmp" / "tg_runtime.log.1" / "full");  // rotation cannot move it
  fs::create_symlink(dir / "victim", dir / "tmp" / "tg_runtime.log");
  ProcessResult r = RunHostHook({"log", (dir / "blocker").string(), "tg_runtime.log", "0", "0"}, {},
                                (dir / "tmp").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Unchanged content proves that the open neither truncated nor wrote the link's target.
  EXPECT_EQ(ReadWholeFile(dir / "victim"), "precious");
  EXPECT_TRUE(Has(r.err, "[log] could not open a log file anywhere (")) << r.err;
  // With the root blocked and the link refused no place is left, yet the hook ends normally:
  // having no log is reported, not fatal.
  EXPECT_TRUE(Has(r.out, "begin=0"));
}

// A full disk cuts the log: the console says so once, and the console copy goes on.
TEST(LogFileTest, AFailedLogWriteIsNotedOnceOnTheConsole) {
  TempDir dir;
  // /dev/full opens without error and then fails each write with ENOSPC, so the failure appears
  // after Begin has succeeded and no fallback location is tried.
  ProcessResult r = RunHostHook({"log", dir.path().string(), "tg_runtime.log", "0", "0"},
                                {{"TG_LOG_FILE", "/dev/full"}}, dir.path().string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string notice = "[log] writing the log file failed (No space left on device)";
  const size_t at = r.err.find(notice);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Searches again from just behind the first match. If there was none, npos + 1 wraps to 0 and
  // this search finds nothing either.
  EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << r.err;
  EXPECT_TRUE(Has(r.err, "[log] writing a copy")) << r.err;
}

TEST(LogFileTest, SecondBeginWhileRunningOpensNothing) {
  TempDir dir;
  ProcessResult r = RunHostHook({"twice", dir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The second call reports success as well, but the path is still that of the first log.
  EXPECT_TRUE(Has(r.out, "first=1 second=1 path=" + (dir / "a.log").string())) << r.out;
  EXPECT_FALSE(fs::exists(dir / "b.log"));
}

// A console nobody reads stalls the tee; Flush still returns when its time is up.
TEST(LogFileTest, FlushAgainstAStalledConsoleReturnsAfterItsTime) {
  TempDir dir;
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Close-on-exec keeps the original pipe descriptors out of the hook. The copies that dup2 makes
  // on 1 and 2 do not inherit the flag, so those two survive the exec.
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    unsetenv("TG_NO_LOG_FILE");
    unsetenv("TG_LOG_FILE");
    execl(TG_HOST_HOOK_EXE, TG_HOST_HOOK_EXE, "stall", dir.path().c_str(),
          static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit skips the exit handlers copied from the test process,
    // and 127 makes the status check below fail.
    _exit(127);
  }
  // The parent has to give up its write end, or the read loop below would never see end of file.
  close(out[1]);
  close(err[1]);
  std::string report;
  char buf[256];
  // Reads until the hook has closed its standard output. The read end of err stays open and unread
  // meanwhile: closing it early would turn the stall into a broken pipe.
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) report.append(buf, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(err[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  long long ms = -1;
  ASSERT_EQ(std::sscanf(report.c_str(), "flush-ms=%lld", &ms), 1) << report;
  // A correctness bound, not a speed claim: it waited, and it stopped waiting.
  EXPECT_GE(ms, 1900);
  EXPECT_LE(ms, 10000);
}
}  // namespace

namespace {
// Started without a standard error descriptor, the log still gets everything.
TEST(LogFileTest, ClosedStandardErrorStillLogsToTheFile) {
  TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(2);
    // RunHostHook is not used here, so inherited settings that would turn the log off or move it
    // elsewhere are removed by hand.
    unsetenv("TG_NO_LOG_FILE");
    unsetenv("TG_LOG_FILE");
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0 && null != 1) dup2(null, 1);
    execl(TG_HOST_HOOK_EXE, TG_HOST_HOOK_EXE, "log", dir.path().c_str(), "tg_runtime.log", "1",
          "5000", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string file = ReadWholeFile(dir / "tg_runtime.log");
  EXPECT_TRUE(Has(file, "[log] writing a copy of this output to")) << file.substr(0, 200);
  // This run captures no console copy, so the file alone shows that the 5000 bytes were written.
  EXPECT_GE(file.size(), 5000u);
}
}  // namespace
