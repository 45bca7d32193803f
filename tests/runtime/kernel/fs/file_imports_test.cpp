// The file imports through their guest entry points: every disposition against what is
// on disk, positioned transfers and their completion, the information classes, refused
// guest ranges, and writes that never reach through an overlay.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/storage.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {
// An APC routine that records its two arguments.
constexpr uint32_t kApc = 0x829C2000;
// The first element counts the calls, so a test can tell "not run yet" from "run with zero
// arguments".
uint32_t g_apcArgs[3];
void RecordApc(PPCContext& ctx, uint8_t*) {
  ++g_apcArgs[0];
  g_apcArgs[1] = ctx.r3.u32;
  g_apcArgs[2] = ctx.r4.u32;
}

constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;

using FileImports = GuestFileTest;

// Each row starts from its own file, folder or gap, opens it, closes it and then looks at the
// disk.
TEST_F(FileImports, DispositionsAgainstWhatIsOnDisk) {
  struct Case {
    uint32_t disposition;
    const char* target;  // "file" (3 bytes), "dir", or "missing"
    uint32_t access;
    uint32_t options;
    uint32_t status;
    // 0 is superseded, 1 opened, 2 created and 3 overwritten. A failed open also reports 0, so the
    // number means something only beside a zero status.
    uint32_t information;
    // The directory rows use -1 as well, since the check is for a regular file.
    int64_t bytesAfter;  // -1: nothing on disk
  };
  // Option 0x1 demands a directory and 0x40 refuses one, so the same target passes or fails by
  // option. Disposition 4 empties an existing file even with read access, 3 creates a missing one
  // even with read access, and 6 opens only what exists, like 1. A row that fails must leave a
  // file's three bytes as they were.
  const std::vector<Case> cases = {
      {1, "file", kRead, 0, 0, 1, 3},
      {1, "missing", kRead, 0, 0xC000000Fu, 0, -1},
      {1, "file", kRead, 0x1, 0xC000003Au, 0, 3},
      {1, "dir", kRead, 0, 0, 1, -1},
      {1, "dir", kRead, 0x40, 0xC0000103u, 0, -1},
      {0, "file", kWrite, 0, 0, 0, 0},
      {0, "missing", kWrite, 0, 0, 2, 0},
      {2, "file", kWrite, 0, 0xC0000035u, 0, 3},
      {2, "missing", kWrite, 0, 0, 2, 0},
      {3, "file", kRead, 0, 0, 1, 3},
      {3, "missing", kWrite, 0, 0, 2, 0},
      {3, "missing", kRead, 0, 0, 2, 0},
      {4, "file", kRead, 0, 0, 3, 0},
      {4, "missing", kWrite, 0, 0xC000000Fu, 0, -1},
      {5, "file", kWrite, 0, 0, 3, 0},
      {5, "missing", kWrite, 0x40, 0, 2, 0},
      {5, "missing", kWrite, 0x1, 0xC000003Au, 0, -1},
      {6, "file", kWrite, 0, 0, 1, 3},
      {6, "missing", kWrite, 0, 0xC000000Fu, 0, -1},
  };
  int row = 0;
  for (const auto& c : cases) {
    // A fresh name per row keeps one row's result from becoming the next row's starting state.
    const std::string name = "row" + std::to_string(row++);
    const fs::path host = dir_ / name;
    if (std::string(c.target) == "file") WriteWholeFile(host, "OLD");
    if (std::string(c.target) == "dir") fs::create_directories(host);
    GuestOpen r = GuestCreateFile(g, "ftest:\\" + name, c.access, c.disposition, c.options);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.information, c.information) << name;
    EXPECT_EQ(r.handle != 0, c.status == 0) << name;
    // The close comes before the look at the disk, because a replacement reaches its target only
    // then.
    if (r.handle != 0) Close(r.handle);
    std::error_code ec;
    if (c.bytesAfter < 0) {
      EXPECT_FALSE(fs::is_regular_file(host, ec)) << name;
    } else {
      // If the file is missing, file_size reports an error and returns its maximum value, which
      // becomes -1 here and cannot match an expected size.
      EXPECT_EQ(int64_t(fs::file_size(host, ec)), c.bytesAfter) << name;
    }
  }
  // Neither a completed replacement nor a refused open may leave its temporary file behind.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(Has(entry.path().filename().string(), ".tg-partial")) << entry.path();
}

TEST_F(FileImports, TransfersArePositionedAndCompleteTheirEventAndApc) {
  std::vector<uint8_t> bytes(5000);
  // 31 * i alone would repeat every 256 bytes. Adding i >> 8 shifts each such block by one, so
  // data read 256 bytes off does not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(31 * i + (i >> 8));
  WriteBytes(dir_ / "p.bin", bytes);
  GuestOpen r = GuestCreateFile(g, "ftest:\\p.bin", kRead, 1);
  ASSERT_EQ(r.status, 0u);
  uint32_t buffer = g.Alloc(6000), info = 0;
  // Both -1 and -2 continue from the handle's position, so these two reads together fetch bytes 0
  // to 199.
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 100, -1, &info), 0u);
  EXPECT_EQ(info, 100u);
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer + 100, 100, -2, &info), 0u);
  EXPECT_EQ(std::memcmp(g.base + buffer, bytes.data(), 200), 0);
  // Only 50 of the 100 bytes exist past 4950. A partial read succeeds and reports the shorter
  // count.
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 100, 4950, &info), 0u);
  EXPECT_EQ(info, 50u);
  EXPECT_EQ(std::memcmp(g.base + buffer, bytes.data() + 4950, 50), 0);
  // The positioned read moved the handle to 5000, so reading on from there meets the end of the
  // file.
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 100, -1, &info), 0xC0000011u);
  EXPECT_EQ(info, 0u);
  // A negative offset other than "current" moves nothing and says so.
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 10, -5, &info), 0xC000000Du);
  // Still the end of the file, so the refused read did not move the position.
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 10, -1, &info), 0xC0000011u);
  uint32_t pos = g.Alloc(8), iosb = g.Alloc(8);
  g.Put64(pos, uint64_t(-7));
  // Class 14 is the position. A negative one is refused, and then 10 is set and read back.
  EXPECT_EQ(g.Call(__imp__NtSetInformationFile, {r.handle, iosb, pos, 8, 14}), 0xC000000Du);
  g.Put64(pos, 10);
  EXPECT_EQ(g.Call(__imp__NtSetInformationFile, {r.handle, iosb, pos, 8, 14}), 0u);
  uint32_t query = g.Alloc(56);
  EXPECT_EQ(g.Call(__imp__NtQueryInformationFile, {r.handle, iosb, query, 8, 14}), 0u);
  EXPECT_EQ(g.U64(query), 10u);
  EXPECT_EQ(g.Call(__imp__NtQueryInformationFile, {r.handle, iosb, query, 24, 5}), 0u);
  // The allocation size is 5000 rounded up to a multiple of 2048, which gives 6144; the true size
  // follows in the next eight bytes.
  EXPECT_EQ(g.U64(query), 6144u);
  EXPECT_EQ(g.U64(query + 8), 5000u);
  EXPECT_EQ(g.Call(__imp__NtQueryInformationFile, {r.handle, iosb, query, 56, 34}), 0u);
  EXPECT_EQ(g.U32(query + 48), 0x20u);
  // Event and APC: the event is set at once, the APC waits for an alertable wait.
  uint32_t out = g.Alloc(4);
  ASSERT_EQ(g.Call(__imp__NtCreateEvent, {out, 0, 0, 0}), 0u);
  uint32_t event = g.U32(out);
  // Binds the guest address to the host function, so that the APC given by address can be run.
  g_memory.InsertFunction(kApc, RecordApc);
  std::memset(g_apcArgs, 0, sizeof(g_apcArgs));
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 10, 0, &info, event, kApc, 7), 0u);
  EXPECT_EQ(g_apcArgs[0], 0u);
  uint32_t poll = g.Alloc(8);
  // The third argument makes a wait alertable. The event is already set, so the plain wait returns
  // 0; the alertable one runs the pending APC and returns 0xC0 instead.
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 1, 0, poll}), 0u);
  EXPECT_EQ(g.Call(__imp__NtWaitForSingleObjectEx, {event, 1, 1, poll}), 0xC0u);
  EXPECT_EQ(g_apcArgs[0], 1u);
  EXPECT_EQ(g_apcArgs[1], 7u);
  EXPECT_NE(g_apcArgs[2], 0u);  // the status block's guest address
  // The handle was opened for reading only, so a write is denied.
  EXPECT_EQ(GuestTransfer(g, true, r.handle, buffer, 10, 0, &info), 0xC0000022u);
  Close(event);
  Close(r.handle);
  EXPECT_EQ(GuestTransfer(g, false, r.handle, buffer, 10, 0, &info), 0xC0000008u);
}

TEST_F(FileImports, WritesGrowTheSizeTheHandleReports) {
  GuestOpen r = GuestCreateFile(g, "ftest:\\w.bin", kWrite, 5);
  ASSERT_EQ(r.status, 0u);
  uint32_t data = g.Alloc(100), info = 0;
  // Two writes from the current position give 200 bytes. The later one at 1000 leaves a gap and
  // ends at 1100, so the size follows the furthest byte and not the number of bytes written.
  EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 100, -1, &info), 0u);
  EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 100, -2, &info), 0u);
  uint32_t iosb = g.Alloc(8), query = g.Alloc(24);
  // The size has to come from the open handle, as no file exists under the target name yet.
  EXPECT_EQ(g.Call(__imp__NtQueryInformationFile, {r.handle, iosb, query, 24, 5}), 0u);
  EXPECT_EQ(g.U64(query + 8), 200u);
  EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 100, 1000, &info), 0u);
  EXPECT_EQ(g.Call(__imp__NtQueryInformationFile, {r.handle, iosb, query, 24, 5}), 0u);
  EXPECT_EQ(g.U64(query + 8), 1100u);
  // The replacement reaches the target only with the last close.
  EXPECT_FALSE(fs::exists(dir_ / "w.bin"));
  Close(r.handle);
  EXPECT_EQ(fs::file_size(dir_ / "w.bin"), 1100u);
}

TEST(FileImportsOverlay, AWritableOpenActsOnTheShippedFileNotTheMod) {
  TempDir dir;
  const std::string game = (dir / "game").string();
  WriteWholeFile(game + "/data/cfg.txt", "SHIPPED");
  // The mod tree is the folder beside the game root with "_mods" added to its name, and it holds
  // the same relative path.
  WriteWholeFile(game + "_mods/data/cfg.txt", "MODS");
  VfsSetGameRoot(game);
  GuestCall g;
  GuestOpen r = GuestCreateFile(g, "game:\\data\\cfg.txt", kWrite, 5);
  ASSERT_EQ(r.status, 0u);
  // 3 means an existing file was overwritten. The new text is shorter than "SHIPPED", so the final
  // comparison also shows that no old tail remains.
  EXPECT_EQ(r.information, 3u);
  uint32_t data = g.Bytes("NEW", 3);
  EXPECT_EQ(GuestTransfer(g, true, r.handle, data, 3, -1), 0u);
  EXPECT_EQ(g.Call(__imp__NtClose, {r.handle}), 0u);
  EXPECT_EQ(ReadWholeFile(game + "_mods/data/cfg.txt"), "MODS");
  EXPECT_EQ(ReadWholeFile(game + "/data/cfg.txt"), "NEW");
  // Setting the game root serves both device names, so both are removed before other tests run.
  VfsUnmountDevice("game");
  VfsUnmountDevice("d");
}

TEST(FileImportsMiss, StatusTellsPathsWithASeparatorFromBareNames) {
  TempDir dir;
  // The missing file below has an existing folder with another file in it, which is what makes the
  // log call it a sibling miss.
  WriteWholeFile(dir / "sib/here.txt", "x");
  VfsMountDevice("mtest", dir.path().string());
  GuestCall g;
  // The capture spans all the opens, since both log lines are checked at the end.
  testing::internal::CaptureStderr();
  EXPECT_EQ(GuestCreateFile(g, "mtest:\\sib\\gone.txt", kRead, 1).status, 0xC000000Fu);
  // With no backslash after the device the status is 0xC0000034; with one it is 0xC000000F.
  EXPECT_EQ(GuestCreateFile(g, "mtest:gone", kRead, 1).status, 0xC0000034u);
  // This open has to succeed first: the later miss is logged as a regression because the same path
  // once worked.
  GuestOpen r = GuestCreateFile(g, "mtest:\\sib\\here.txt", kRead, 1);
  ASSERT_EQ(r.status, 0u);
  g.Call(__imp__NtClose, {r.handle});
  fs::remove(dir / "sib/here.txt");
  VfsForget("mtest:\\sib\\here.txt");
  EXPECT_EQ(GuestCreateFile(g, "mtest:\\sib\\here.txt", kRead, 1).status, 0xC000000Fu);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err, "SIBLING MISS: 'mtest:\\sib\\gone.txt'")) << err;
  EXPECT_TRUE(Has(err, "**REGRESSED**: 'mtest:\\sib\\here.txt'")) << err;
  VfsUnmountDevice("mtest");
}
}  // namespace
