// FlatCache::Find against std::unordered_map::find on the same keys, at 50% and 70% load
// of a 16,384-slot table; `ratio` = unordered_map time over FlatCache time (goal > 1), and
// `ratio_median` the median of the iterations' own ratios.
#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/gpu/cache/flat_cache.h"

namespace {
constexpr uint32_t kSlots = 16384;

struct Fixture {
  FlatCache<uint64_t> flat;
  std::unordered_map<uint64_t, uint64_t> map;
  std::vector<uint64_t> probes;  // hits and misses mixed
  explicit Fixture(uint32_t percent) {
    std::mt19937_64 rng(7);
    flat.Reserve(kSlots);
    const uint32_t n = kSlots * percent / 100;
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t k = rng();
      keys.push_back(k);
      flat.Insert(k, i);
      map.emplace(k, i);
    }
    for (uint32_t i = 0; i < 4096; ++i) probes.push_back(i % 4 ? keys[rng() % n] : rng());
  }
};

template <class F>
double NsPerFind(const Fixture& f, F&& find) {
  uint64_t sum = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 64; ++round)
    for (uint64_t k : f.probes) sum += find(k);
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / (64.0 * f.probes.size());
}

void BM_FindAgainstUnorderedMap(benchmark::State& state) {
  Fixture f(static_cast<uint32_t>(state.range(0)));
  double flatNs = 0, mapNs = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double flat = NsPerFind(f, [&](uint64_t k) {
      const uint64_t* v = f.flat.Find(k);
      return v ? *v : 0;
    });
    const double map = NsPerFind(f, [&](uint64_t k) {
      auto it = f.map.find(k);
      return it == f.map.end() ? 0 : it->second;
    });
    flatNs += flat;
    mapNs += map;
    ratios.push_back(map / flat);
  }
  state.counters["flat_ns"] = flatNs / static_cast<double>(state.iterations());
  state.counters["map_ns"] = mapNs / static_cast<double>(state.iterations());
  state.counters["ratio"] = mapNs / flatNs;
  // The median of the iterations' own ratios: a burst of load on a shared machine moves one
  // iteration, not the figure.
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
}  // namespace

BENCHMARK(BM_FindAgainstUnorderedMap)->Arg(50)->Arg(70)->Iterations(60);
