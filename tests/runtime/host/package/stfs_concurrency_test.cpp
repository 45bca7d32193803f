// Two unpacks of one package into one folder (two first runs started together) both
// succeed: folders the other unpack makes meanwhile are taken as they are.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/package/stfs_internal.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(StfsConcurrentUnpack, FoldersMadeByAnotherUnpackAreUsed) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    TempDir tmp;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        StfsExtract::DirectorySink sink(tmp.path() / "game");
        const std::string text = "unpack " + std::to_string(t);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        std::string error;
        if (!sink.Write("data/a/b/c/file.bin", reinterpret_cast<const uint8_t*>(text.data()),
                        text.size(), error)) {
          failures.fetch_add(1);
          ADD_FAILURE() << error;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_EQ(ReadWholeFile(tmp.path() / "game/data/a/b/c/file.bin").rfind("unpack ", 0), 0u);
  }
}

}  // namespace
