// Positioned reads from eight threads on one handle each get their own bytes, a close on
// another thread in the middle never frees the stream a read is using, and a save's close
// held in its sync holds up no other thread's handles.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/file_handle_internal.h"
#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"

namespace {
// The file is 1 MiB, or 256 chunks of 4096 bytes.
constexpr uint32_t kBytes = 1 << 20, kChunk = 4096;

// From one chunk to the next each byte grows by 16, so the contents repeat after 16 chunks.
// Threads that read chunk numbers differing modulo 8 therefore never expect the same bytes, and a
// mixed-up read shows.
uint8_t Pattern(uint32_t i) { return uint8_t(31 * i + (i >> 8)); }

class FileIoConcurrency : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> bytes(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) bytes[i] = Pattern(i);
    WriteBytes(dir_ / "p.bin", bytes);
    VfsMountDevice("ctest", dir_.path().string());
    GuestCall g;
    // The handle outlives this GuestCall and is shared by the test's threads; each test closes it
    // itself.
    handle_ = GuestCreateFile(g, "ctest:\\p.bin", 0x80000000u, 1).handle;
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override { VfsUnmountDevice("ctest"); }

  TempDir dir_;
  uint32_t handle_ = 0;
};

TEST_F(FileIoConcurrency, EightThreadsReadTheirOwnOffsets) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own GuestCall, buffer, status block and offset, leaving the file
      // handle as the thing they contend for.
      GuestCall g(0x7200'0000 + t);
      uint32_t buffer = TestGuestAlloc(kChunk), iosb = TestGuestAlloc(8), at = TestGuestAlloc(8);
      for (uint32_t n = 0; n < 64; ++n) {
        // Thread t takes every eighth chunk: for t = 3 and n = 2 that is chunk 19, offset 77824.
        // The remainder wraps at the file's end, so 64 rounds pass over the file twice.
        uint32_t offset = ((n * 8 + t) * kChunk) % kBytes;
        g.Put64(at, offset);
        uint32_t status = g.Call(__imp__NtReadFile, {handle_, 0, 0, 0, iosb, buffer, kChunk, at});
        // Failures are counted in an atomic and checked after the joins.
        if (status != 0 || g.U32(iosb + 4) != kChunk) ++bad;
        // A step of 511 samples nine bytes, from 0 to 4088, across the whole chunk.
        for (uint32_t i = 0; i < kChunk; i += 511)
          if (g.base[buffer + i] != Pattern(offset + i)) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  GuestCall g;
  EXPECT_EQ(g.Call(__imp__NtClose, {handle_}), 0u);
}

TEST_F(FileIoConcurrency, ACloseMidReadFreesNothingInUse) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      GuestCall g(0x7300'0000 + t);
      uint32_t buffer = TestGuestAlloc(kChunk), iosb = TestGuestAlloc(8), at = TestGuestAlloc(8);
      for (uint32_t n = 0; n < 200; ++n) {
        g.Put64(at, (n * kChunk) % kBytes);
        uint32_t status = g.Call(__imp__NtReadFile, {handle_, 0, 0, 0, iosb, buffer, kChunk, at});
        // A read may finish normally or find the handle closed, depending on which side of the
        // close it falls. Any other status is a failure.
        if (status != 0 && status != 0xC0000008u) ++bad;
      }
    });
  // Gives the readers a moment to get going; either order of close and read is accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  GuestCall g(0x7300'00FF);
  EXPECT_EQ(g.Call(__imp__NtClose, {handle_}), 0u);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Once the reads holding it are done, the handle is gone.
  uint32_t buffer = TestGuestAlloc(16), iosb = TestGuestAlloc(8);
  EXPECT_EQ(g.Call(__imp__NtReadFile, {handle_, 0, 0, 0, iosb, buffer, 16, 0}), 0xC0000008u);
}

// The sync of a closing save, held until the test lets it go.
std::mutex g_syncMutex;
std::condition_variable g_syncCv;
// The closing thread sets the first flag and the test sets the second, both under g_syncMutex.
bool g_inSync = false, g_letSync = false;
void HoldSync() {
  std::unique_lock lock(g_syncMutex);
  g_inSync = true;
  g_syncCv.notify_all();
  // The predicate is tested before sleeping, so a release that came first is not missed, and a
  // spurious wake does not end the hold.
  g_syncCv.wait(lock, [] { return g_letSync; });
}

TEST(SaveClose, LookupsAndWaitsCompleteWhileACloseIsInItsSync) {
  TempDir dir;
  VfsMountDevice("stest", dir.path().string());
  GuestCall g;
  const uint32_t save = GuestCreateFile(g, "stest:\\slot.sav", 0x40000000u, 5).handle;
  ASSERT_NE(save, 0u);
  const uint32_t data = g.Alloc(4);
  std::memcpy(g.base + data, "SAVE", 4);
  ASSERT_EQ(GuestTransfer(g, true, save, data, 4, 0), 0u);
  const uint32_t eventOut = g.Alloc(4);
  // The event starts out set, so a wait on it has nothing to wait for but the runtime's own locks.
  ASSERT_EQ(g.Call(__imp__NtCreateEvent, {eventOut, 0, 0, 1}), 0u);
  const uint32_t event = g.U32(eventOut);

  // The hook must be in place before the closing thread starts, or the sync could pass unheld.
  FileHandle_SetBeforeSyncForTest(HoldSync);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    GuestCall c(0x7400'0001);
    EXPECT_EQ(c.Call(__imp__NtClose, {save}), 0u);
    // Set only after NtClose has returned, which lets the test see that the close is still inside.
    closed = true;
  });
  // A bounded wait turns a deadlock into a reported failure instead of a test that hangs.
  const auto deadline = std::chrono::seconds(30);
  auto release = [] {
    {
      std::lock_guard lock(g_syncMutex);
      g_letSync = true;
    }
    g_syncCv.notify_all();
  };
  bool reached;
  {
    std::unique_lock lock(g_syncMutex);
    reached = g_syncCv.wait_for(lock, deadline, [] { return g_inSync; });
  }
  if (!reached) {
    ADD_FAILURE() << "the close never reached its sync";
    // The thread must be let go and joined even on this path, since destroying a joinable
    // std::thread ends the process.
    release();
    closer.join();
    FileHandle_SetBeforeSyncForTest(nullptr);
    return;
  }
  // Another thread's lookups and a wait, while the close is still in the sync.
  auto others = std::async(std::launch::async, [event] {
    GuestCall o(0x7400'0002);
    bool ok = LookupKernelObject(event) != nullptr && IsLiveKernelHandle(event);
    // The call stands on the left of the &&, so the wait is tried even when the lookup has failed.
    ok = o.Call(__imp__NtWaitForSingleObjectEx, {event, 0, 0, 0}) == 0u && ok;
    return ok;
  });
  const bool completed = others.wait_for(deadline) == std::future_status::ready;
  EXPECT_TRUE(completed) << "a lookup waited for the closing save's sync";
  EXPECT_FALSE(closed.load()) << "the close returned before its save was durable";
  // While the sync is held the save is not yet under its final name, so a half-written save never
  // appears there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "slot.sav"));
  // Released before others.get(), which would otherwise block for good if the lookups were stuck
  // behind the close.
  release();
  closer.join();
  EXPECT_TRUE(others.get());
  // Cleared only once the closing thread has ended, so later closes run without the hook.
  FileHandle_SetBeforeSyncForTest(nullptr);
  EXPECT_EQ(ReadWholeFile(dir.path() / "slot.sav"), "SAVE");
  EXPECT_EQ(g.Call(__imp__NtClose, {event}), 0u);
  VfsUnmountDevice("stest");
}
}  // namespace
