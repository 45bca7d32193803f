// A cached resolution against its floor: a bare mutex and hash-map lookup of the same key.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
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

// A game folder of this run's own holding the resolved file and 256 neighbours, so the
// cached lookup is a hit among others.
void BM_VfsResolveCachedHit(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "tg_vfs_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  fs::create_directories(dir / "data/levels/harbor");
  std::ofstream(dir / "data/levels/harbor/tail.bin") << "tail";
  for (int i = 0; i < 256; ++i) std::ofstream(dir / "data" / ("file" + std::to_string(i))) << i;
  VfsMountDevice("game", dir.string());
  for (int i = 0; i < 256; ++i) VfsResolveExisting("game:\\data\\file" + std::to_string(i));
  const std::string want = (dir / "data/levels/harbor/tail.bin").string();
  if (VfsResolveExisting(kGuest) != want) {
    state.SkipWithError("the guest path does not resolve to its file");
  } else {
    for (auto _ : state) {
      std::string host = VfsResolveExisting(kGuest);
      benchmark::DoNotOptimize(host);
    }
  }
  VfsUnmountDevice("game");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_VfsResolveCachedHit);
}  // namespace
