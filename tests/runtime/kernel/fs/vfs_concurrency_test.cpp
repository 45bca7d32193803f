// Remounts racing resolutions: an answer computed against a replaced table is never
// cached, so once the remounting stops the last mount's answer is what everyone sees.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/fs/storage.h"
#include "tests/support/temp_dir.h"

namespace {
TEST(VfsConcurrency, TheLastMountsAnswerWins) {
  TempDir dir;
  const std::string with = (dir / "with").string(), without = (dir / "without").string();
  WriteWholeFile(dir / "with/save.bin", "x");
  std::filesystem::create_directories(without);
  const std::string guest = "racedev:\\save.bin";
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string r = VfsResolveExisting(guest);
        EXPECT_TRUE(r.empty() || r == with + "/save.bin") << r;
      }
    });
  for (int round = 0; round < 2000; ++round) {
    VfsMountDevice("racedev", round % 2 == 0 ? without : with);
    EXPECT_EQ(VfsResolveExisting(guest), round % 2 == 0 ? "" : with + "/save.bin");
  }
  VfsMountDevice("racedev", without);
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(VfsResolveExisting(guest), "");
  VfsUnmountDevice("racedev");
}
}  // namespace
