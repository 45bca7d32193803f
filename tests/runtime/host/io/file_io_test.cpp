// The file helpers: whole reads under a bound, and replacements that two writers (threads or
// processes) can make at once without either taking over the other's temporary file.
#include "runtime/host/io/file_io.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileRead, WholeFilesUnderTheirBound) {
  TempDir t;
  WriteWholeFile(t / "ten", "0123456789");
  fs::create_directories(t / "folder");
  const struct {
    const char* what;
    fs::path path;
    uint64_t limit;
    bool ok, tooLarge;
    std::string bytes;
  } cases[] = {
      {"whole", t / "ten", UINT64_MAX, true, false, "0123456789"},
      {"at the bound", t / "ten", 10, true, false, "0123456789"},
      {"past the bound", t / "ten", 9, true, true, ""},
      {"missing", t / "none", UINT64_MAX, false, false, ""},
      {"a folder", t / "folder", UINT64_MAX, false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    bool tooLarge = !c.tooLarge;
    EXPECT_EQ(ReadFileBytes(c.path.string(), out, c.limit, &tooLarge), c.ok) << c.what;
    EXPECT_EQ(out, c.bytes) << c.what;
    if (c.ok) EXPECT_EQ(tooLarge, c.tooLarge) << c.what;
  }
}

// A second writer of the same file, running while the first one's bytes wait for their
// rename, uses a temporary file of its own: both renames land, the last one's text is the
// file, and no temporary file is left.
std::string g_path;
bool g_inner = false, g_innerOk = false;
void WriteAnotherWhileWaiting(const std::string&) {
  if (g_inner) return;
  g_inner = true;
  g_innerOk = WriteFileAtomically(g_path, "the other writer's text\n");
}

TEST(FileReplace, ASecondWriterNeverTakesOverTheFirstOnesTemporaryFile) {
  TempDir t;
  g_path = (t / "settings.txt").string();
  g_inner = g_innerOk = false;
  g_fileWriteBeforeRename = WriteAnotherWhileWaiting;
  const bool outer = WriteFileAtomically(g_path, "the first writer's text\n");
  g_fileWriteBeforeRename = nullptr;
  EXPECT_TRUE(g_innerOk);
  EXPECT_TRUE(outer) << "the first writer's rename lost its file to the second writer";
  EXPECT_EQ(ReadWholeFile(g_path), "the first writer's text\n");
  EXPECT_EQ(Names(t.path()), std::vector<std::string>{"settings.txt"});
}

// Two processes replacing one file in a loop: every replacement succeeds and the file is
// always one writer's whole text.
TEST(FileReplace, TwoProcessesReplacingOneFileAlwaysLeaveAWholeOne) {
  TempDir t;
  const std::string path = (t / "settings.txt").string();
  const std::string texts[2] = {std::string(256 << 10, 'a'), std::string(200 << 10, 'b')};
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    if (children[w] == 0) {
      int failed = 0;
      for (int i = 0; i < 60; ++i) failed += WriteFileAtomically(path, texts[w]) ? 0 : 1;
      _exit(failed == 0 ? 0 : 1);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string now;
    if (!ReadFileBytes(path, now) || now.empty()) continue;
    ASSERT_TRUE(now == texts[0] || now == texts[1]) << "a half file of " << now.size() << " bytes";
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a replacement failed";
  }
  const std::string last = ReadWholeFile(path);
  EXPECT_TRUE(last == texts[0] || last == texts[1]);
  EXPECT_EQ(Names(t.path()), std::vector<std::string>{"settings.txt"});
}

// A temporary file its writer's death left is removed by the next replacement of that file;
// one of a process that still runs, and those of other files, stay.
TEST(FileReplace, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
  TempDir t;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = "keys.bin.tmp." + std::to_string(gone) + ".0";
  const std::string live = "keys.bin.tmp." + std::to_string(getppid()) + ".4";
  const std::string other = "other.bin.tmp." + std::to_string(gone) + ".0";
  for (const std::string& n : {dead, live, other}) WriteWholeFile(t / n, "x");
  ASSERT_TRUE(WriteFileAtomically((t / "keys.bin").string(), "k"));
  std::vector<std::string> want = {"keys.bin", live, other};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(t.path()), want);
}
}  // namespace
