// BuildFromDisc over 64 corpus pixel shaders into a fresh cache with 1, 2, 4 and 8 workers.
// `per_worker` = (shaders per second with n workers / n) over shaders per second with one
// worker, the one-worker pass measured in the same run (goal: at least 0.8 up to 8).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "runtime/shader/shader.h"
#include "tools/big_fixture.h"
#include "tools/ucode_writer/ucode_corpus.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace fs = std::filesystem;

namespace {
constexpr size_t kShaders = 64;

struct Disc {
  fs::path dir;
  size_t count = 0;
  Disc() {
    setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1);
    dir = fs::temp_directory_path() / ("tg_prebuild_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<BigFixtureEntry> entries;
    for (const ucode::CorpusShader& s : ucode::Corpus()) {
      if (s.vertex || entries.size() == kShaders) continue;
      entries.push_back({s.name + ".po", ucode::ShaderObject(false, s.bytes)});
    }
    count = entries.size();
    const std::vector<uint8_t> big = MakeBigFixture(entries);
    FILE* f = std::fopen((dir / "ps.big").c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  ~Disc() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Seconds for one pass into a fresh cache.
  double Pass(unsigned workers) {
    const fs::path cache = dir / "cache";
    std::error_code ec;
    fs::remove_all(cache, ec);
    // The pass's lines would swamp the report.
    fflush(stderr);
    const int saved = dup(2);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = ShaderPrebuild::BuildFromDisc(dir / "ps.big", cache, {}, {}, {}, workers);
    const auto t1 = std::chrono::steady_clock::now();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(null);
    if (rc != 0) std::fprintf(stderr, "prebuild pass failed (%d)\n", rc);
    return std::chrono::duration<double>(t1 - t0).count();
  }
};

Disc& TheDisc() {
  static Disc d;
  return d;
}

void BM_PrebuildPerWorker(benchmark::State& state) {
  Disc& d = TheDisc();
  const unsigned workers = static_cast<unsigned>(state.range(0));
  double one = 0, many = 0;
  for (auto _ : state) {
    one += d.Pass(1);
    many += d.Pass(workers);
  }
  const double perWorker = (one / many) / workers;
  state.counters["shaders"] = static_cast<double>(d.count);
  state.counters["one_s"] = one / static_cast<double>(state.iterations());
  state.counters["n_s"] = many / static_cast<double>(state.iterations());
  state.counters["per_worker"] = perWorker;
}
}  // namespace

BENCHMARK(BM_PrebuildPerWorker)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(2)->UseRealTime();
