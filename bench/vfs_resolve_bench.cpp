// A cached resolution against its floor: a bare mutex and hash-map lookup of the same key.
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "runtime/kernel/fs/storage.h"

namespace {
const std::string kGuest = "game:\\data\\levels\\harbor\\tail.bin";

void BM_BaselineMutexMapLookup(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> map;
  for (int i = 0; i < 256; ++i) map["game:\\data\\file" + std::to_string(i)] = "/x";
  map[kGuest] = "/assets/game/data/levels/harbor/tail.bin";
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    auto it = map.find(kGuest);
    std::string copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BaselineMutexMapLookup);

void BM_VfsResolveCachedHit(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "tg_vfs_bench";
  std::filesystem::create_directories(dir);
  VfsMountDevice("game", dir.string());
  for (int i = 0; i < 256; ++i) VfsResolveExisting("game:\\data\\file" + std::to_string(i));
  VfsResolveExisting(kGuest);
  for (auto _ : state) {
    std::string host = VfsResolveExisting(kGuest);
    benchmark::DoNotOptimize(host);
  }
  VfsUnmountDevice("game");
}
BENCHMARK(BM_VfsResolveCachedHit);
}  // namespace
