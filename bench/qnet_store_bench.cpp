// The local store's costs against their floors: Enqueue with 511 ops queued against a bare
// write, fsync and rename of as many bytes (goal: within 1.25x), and PendingCount from
// memory against reading the queue document from disk.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "qnet/json.h"
#include "qnet/local_store.h"
#include "runtime/host/io/file_io.h"

namespace {
namespace fs = std::filesystem;

fs::path FreshDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qnet_store_bench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

qnet::json::Value Unlock(int64_t n) {
  auto r = qnet::json::Parse(R"({"kind":"unlock","title":"4d5307a2","ids":[3,17],"at":1765531200,)"
                             R"("xuid":"0009000012345678"})");
  r.value.Set("n", qnet::json::Value::Int(n));
  return r.value;
}

// A queue at the cap: every Enqueue drops the oldest and rewrites 512 ops.
void FullStore(qnet::LocalStore& store, const fs::path& dir) {
  if (!store.Open(dir)) std::abort();
  for (int i = 0; i < 511; ++i) store.Enqueue(Unlock(i));
}

void StoreEnqueue511(benchmark::State& state) {
  fs::path dir = FreshDir();
  qnet::LocalStore store;
  FullStore(store, dir);
  int64_t n = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(store.Enqueue(Unlock(n++)));
  state.counters["file_bytes"] = double(fs::file_size(store.PathFor("queue")));
  fs::remove_all(dir);
}

void BareWriteFsyncRename(benchmark::State& state) {
  fs::path dir = FreshDir();
  std::string bytes;
  {
    qnet::LocalStore store;
    FullStore(store, dir);
    store.Enqueue(Unlock(511));
    std::string path = store.PathFor("queue").string();
    bytes.resize(fs::file_size(path));
  }
  const std::string target = (dir / "bare.bin").string();
  for (auto _ : state) {
    if (!WriteFileAtomically(target, bytes)) std::abort();
  }
  state.counters["file_bytes"] = double(bytes.size());
  fs::remove_all(dir);
}

void StorePendingCount(benchmark::State& state) {
  fs::path dir = FreshDir();
  qnet::LocalStore store;
  FullStore(store, dir);
  for (auto _ : state) benchmark::DoNotOptimize(store.PendingCount());
  fs::remove_all(dir);
}

void StoreLoadQueueDocument(benchmark::State& state) {
  fs::path dir = FreshDir();
  qnet::LocalStore store;
  FullStore(store, dir);
  for (auto _ : state) benchmark::DoNotOptimize(store.Load("queue"));
  fs::remove_all(dir);
}

BENCHMARK(StoreEnqueue511)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWriteFsyncRename)->Unit(benchmark::kMicrosecond);
BENCHMARK(StorePendingCount);
BENCHMARK(StoreLoadQueueDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
