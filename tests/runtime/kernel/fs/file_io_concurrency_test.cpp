// Positioned reads from eight threads on one handle each get their own bytes, and a close
// on another thread in the middle never frees the stream a read is using.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/fs/storage.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"

namespace {
constexpr uint32_t kBytes = 1 << 20, kChunk = 4096;

uint8_t Pattern(uint32_t i) { return uint8_t(31 * i + (i >> 8)); }

class FileIoConcurrency : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> bytes(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) bytes[i] = Pattern(i);
    WriteBytes(dir_ / "p.bin", bytes);
    VfsMountDevice("ctest", dir_.path().string());
    GuestCall g;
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
      GuestCall g(0x7200'0000 + t);
      uint32_t buffer = TestGuestAlloc(kChunk), iosb = TestGuestAlloc(8), at = TestGuestAlloc(8);
      for (uint32_t n = 0; n < 64; ++n) {
        uint32_t offset = ((n * 8 + t) * kChunk) % kBytes;
        g.Put64(at, offset);
        uint32_t status = g.Call(__imp__NtReadFile, {handle_, 0, 0, 0, iosb, buffer, kChunk, at});
        if (status != 0 || g.U32(iosb + 4) != kChunk) ++bad;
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
        if (status != 0 && status != 0xC0000008u) ++bad;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  GuestCall g(0x7300'00FF);
  EXPECT_EQ(g.Call(__imp__NtClose, {handle_}), 0u);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Once the reads holding it are done, the handle is gone.
  uint32_t buffer = TestGuestAlloc(16), iosb = TestGuestAlloc(8);
  EXPECT_EQ(g.Call(__imp__NtReadFile, {handle_, 0, 0, 0, iosb, buffer, 16, 0}), 0xC0000008u);
}
}  // namespace
