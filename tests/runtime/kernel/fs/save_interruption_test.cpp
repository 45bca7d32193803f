// A save cut short keeps the previous file byte for byte: a process killed after its
// first write, a full disk (RLIMIT_FSIZE with SIGXFSZ ignored) during a write, and a
// migration copy that runs out of room. The partial file a killed writer leaves names it
// and goes at the folder's next save; a save name at the host's limit still saves.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/storage.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
constexpr rlim_t kFileLimit = 16384;

// Runs `body` in a forked child whose standard error goes to `errFile`; its exit code (128
// + signal when it died of one).
int InChild(const fs::path& errFile, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(errFile.c_str(), "w", stderr) == nullptr) _exit(99);
    int code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void LimitFileSize() {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {kFileLimit, kFileLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
}

std::vector<std::string> Partials(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (Has(e.path().filename().string(), ".tg-partial")) names.push_back(e.path().filename());
  return names;
}

// A process id that no process has now: a child that has ended and been reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

bool AnyPartial(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (Has(e.path().filename().string(), ".tg-partial")) return true;
  return false;
}

class SaveInterruption : public testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < old_.size(); ++i) old_[i] = uint8_t(i * 7);
    WriteBytes(dir_ / "slot/profile.sav", old_);
    VfsMountDevice("itest", (dir_ / "slot").string());
    EnsureMemory();
  }
  void TearDown() override { VfsUnmountDevice("itest"); }
  static void EnsureMemory() { GuestCall g; }
  std::vector<uint8_t> Old() const { return old_; }
  std::vector<uint8_t> OnDisk() const {
    std::string s = ReadWholeFile(dir_ / "slot/profile.sav");
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  TempDir dir_;
  std::vector<uint8_t> old_ = std::vector<uint8_t>(8000);
};

TEST_F(SaveInterruption, AKillAfterTheFirstWriteKeepsThePreviousSave) {
  int code = InChild(dir_ / "err.txt", [] {
    GuestCall g;
    GuestOpen r = GuestCreateFile(g, "itest:\\profile.sav", 0x40000000u, 5);
    if (r.status != 0) return 1;
    uint32_t data = g.Alloc(1000);
    if (GuestTransfer(g, true, r.handle, data, 1000, -1) != 0) return 2;
    raise(SIGKILL);
    return 3;
  });
  EXPECT_EQ(code, 128 + SIGKILL) << ReadWholeFile(dir_ / "err.txt");
  EXPECT_EQ(OnDisk(), Old());
}

// The partial of a writer killed mid-save carries its pid and is removed by the folder's
// next save; a live process's partial stays, and one from before partials named their writer
// goes.
TEST_F(SaveInterruption, AKilledSavesPartialIsGoneAfterTheNextSaveOfTheFolder) {
  pid_t child = 0;
  int code = InChild(dir_ / "err.txt", [] {
    GuestCall g;
    GuestOpen r = GuestCreateFile(g, "itest:\\profile.sav", 0x40000000u, 5);
    if (r.status != 0) return 1;
    uint32_t data = g.Alloc(1000);
    if (GuestTransfer(g, true, r.handle, data, 1000, -1) != 0) return 2;
    raise(SIGKILL);
    return 3;
  });
  ASSERT_EQ(code, 128 + SIGKILL) << ReadWholeFile(dir_ / "err.txt");
  std::vector<std::string> left = Partials(dir_ / "slot");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(Has(left[0], "profile.sav.tg-partial.")) << left[0];
  child = pid_t(std::atol(left[0].c_str() + std::strlen("profile.sav.tg-partial.")));
  EXPECT_GT(child, 0) << left[0];
  const std::string live = "other.sav.tg-partial." + std::to_string(getppid()) + ".AbCdEf";
  const std::string ownerless = "other.sav.tg-partial.Q1w2E3";
  const std::string gone = "third.sav.tg-partial." + std::to_string(GonePid()) + ".zZ9yY8";
  for (const std::string& name : {live, ownerless, gone}) WriteWholeFile(dir_ / "slot" / name, "x");

  GuestCall g;
  GuestOpen r = GuestCreateFile(g, "itest:\\profile.sav", 0x40000000u, 5);
  ASSERT_EQ(r.status, 0u);
  uint32_t data = g.Bytes("NEW!", 4);
  EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 4, -1), 0u);
  g.Call(__imp__NtClose, {r.handle});
  EXPECT_EQ(ReadWholeFile(dir_ / "slot/profile.sav"), "NEW!");
  EXPECT_EQ(Partials(dir_ / "slot"), std::vector<std::string>{live});
}

// A save name of 238 to 255 bytes saves: its partial's name is kept within the host's
// limit. A partial that cannot be made is named as such, not as a failed fopen.
TEST_F(SaveInterruption, ASaveNameAtTheHostsLimitStillSaves) {
  for (size_t length : {238u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".sav";
    GuestCall g;
    GuestOpen r = GuestCreateFile(g, "itest:\\" + name, 0x40000000u, 5);
    ASSERT_EQ(r.status, 0u);
    uint32_t data = g.Bytes("LONG", 4);
    EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 4, -1), 0u);
    g.Call(__imp__NtClose, {r.handle});
    EXPECT_EQ(ReadWholeFile(dir_ / "slot" / name), "LONG");
    EXPECT_TRUE(Partials(dir_ / "slot").empty());
  }
  // The save's folder is a file: the partial beside it cannot be made.
  WriteWholeFile(dir_ / "slot/flat", "not a folder");
  std::string err;
  GuestOpen r;
  {
    GuestCall g;
    err = CaptureStderr([&] { r = GuestCreateFile(g, "itest:\\flat\\x.sav", 0x40000000u, 5); });
  }
  EXPECT_NE(r.status, 0u);
  EXPECT_TRUE(Has(err, "but mkstemp of the file beside it failed: Not a directory")) << err;
  EXPECT_FALSE(Has(err, "fopen")) << err;
}

TEST_F(SaveInterruption, AFullDiskIsAShortWriteAndTheCloseDiscardsIt) {
  int code = InChild(dir_ / "err.txt", [] {
    LimitFileSize();
    GuestCall g;
    GuestOpen r = GuestCreateFile(g, "itest:\\profile.sav", 0x40000000u, 5);
    if (r.status != 0) return 1;
    uint32_t data = g.Alloc(40000);
    uint32_t status = GuestTransfer(g, true, r.handle, data, 40000, -1);
    g.Call(__imp__NtClose, {r.handle});
    return status == 0xC0000001u ? 0 : 2;
  });
  std::string err = ReadWholeFile(dir_ / "err.txt");
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(Has(err, "NtWriteFile('itest:\\profile.sav'): SHORT WRITE — ")) << err;
  EXPECT_EQ(OnDisk(), Old());
  EXPECT_FALSE(AnyPartial(dir_ / "slot"));
}

TEST_F(SaveInterruption, InPlaceWritesStayInPlace) {
  GuestCall g;
  GuestOpen r = GuestCreateFile(g, "itest:\\profile.sav", 0xC0000000u, 1);
  ASSERT_EQ(r.status, 0u);
  uint32_t data = g.Bytes("ABCD", 4);
  EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 4, 0), 0u);
  EXPECT_EQ(OnDisk()[0], 'A');
  g.Call(__imp__NtClose, {r.handle});
  EXPECT_EQ(OnDisk().size(), Old().size());
}

TEST_F(SaveInterruption, AMigrationCopyThatRunsOutOfRoomLeavesNothingHalfCopied) {
  WriteBytes(dir_ / "install/save/BIG_SLOT/slot.sav", std::vector<uint8_t>(kFileLimit * 2));
  WriteBytes(dir_ / "install/save/SMALL_SLOT/slot.sav", std::vector<uint8_t>(100));
  fs::create_directories(dir_ / "install/game");
  const fs::path root = dir_ / "root";
  int code = InChild(dir_ / "err.txt", [&] {
    LimitFileSize();
    setenv("TG_SAVE_DIR", root.c_str(), 1);
    ContentSetRootFromGameDir(dir_ / "install/game");
    return 0;
  });
  std::string err = ReadWholeFile(dir_ / "err.txt");
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(Has(err, "could NOT migrate save " + (dir_ / "install/save/BIG_SLOT").string()))
      << err;
  EXPECT_TRUE(Has(err, "migrated 1 save container(s) from " + (dir_ / "install/save").string()))
      << err;
  EXPECT_FALSE(fs::exists(root / "BIG_SLOT"));
  EXPECT_EQ(fs::file_size(root / "SMALL_SLOT/slot.sav"), 100u);
  EXPECT_FALSE(AnyPartial(root));
  EXPECT_EQ(fs::file_size(dir_ / "install/save/BIG_SLOT/slot.sav"), kFileLimit * 2);
}
}  // namespace
