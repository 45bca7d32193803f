// Package unpacking against a plain sequential copy of the same bytes. The package is a
// synthetic sparse file in a temporary directory: 64 MB by default, TG_BENCH_STFS_MB=800 for
// the size of the real title's package.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "runtime/host/package/package.h"
#include "tools/stfs_writer.h"

namespace fs = std::filesystem;

namespace {

// Builds one synthetic package in a temporary folder and times two ways of reading it: extraction
// into a folder tree and a 1 MiB-buffered read/write loop. Both benchmarks reach the package
// through one static instance, so it is built on first use and its folder goes at exit. The summed
// file sizes serve as the byte count for both rates and as the length of the plain copy.
struct Fixture {
  fs::path dir;
  fs::path package;
  uint64_t payload = 0;

  Fixture() {
    const char* mbText = std::getenv("TG_BENCH_STFS_MB");
    uint64_t mb = mbText != nullptr ? std::strtoull(mbText, nullptr, 10) : 64;
    std::string pattern = (fs::temp_directory_path() / "tg_bench_stfs_XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a mutable string. On failure dir stays empty,
    // and the destructor then removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    package = dir / "package";
    // Archive-sized files plus a scatter of small ones, as a title's data tree has.
    std::map<std::string, std::vector<uint8_t>> files;
    // Rounds up to whole 8 MiB archives: 64 gives 8, 20 gives 3, 0 gives none.
    for (uint64_t i = 0; i * 8 < mb; ++i)
      files["data/archive" + std::to_string(i) + ".big"] = std::vector<uint8_t>(8u << 20, 0);
    for (int i = 0; i < 64; ++i)
      files["data/small/s" + std::to_string(i) + ".bin"] = std::vector<uint8_t>(12000, 0);
    files["default.xex"] = StfsWriter::FillerBytes(1 << 20, 1);
    for (const auto& [path, data] : files) payload += data.size();
    StfsWriter::Package pkg;
    pkg.sparse = true;
    pkg.items = StfsWriter::ItemsFromFiles(files);
    std::string error;
    if (!StfsWriter::WriteFile(pkg, package, error)) std::fprintf(stderr, "%s\n", error.c_str());
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_StfsUnpack(benchmark::State& state) {
  Fixture& f = Shared();
  fs::path out = f.dir / "out";
  for (auto _ : state) {
    std::string error;
    if (!StfsExtract::Extract(f.package, out, error, {})) state.SkipWithError(error.c_str());
    // Deleting the output stays untimed, and the next pass again extracts into a folder that does
    // not exist.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.payload));
}

void BM_SequentialCopy(benchmark::State& state) {
  Fixture& f = Shared();
  fs::path out = f.dir / "copy";
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int in = ::open(f.package.c_str(), O_RDONLY);
    int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    uint64_t left = f.payload;
    while (left > 0) {
      // The cap ends the copy at exactly the payload size, even where the package file is longer;
      // a short read only lowers what is left.
      ssize_t n = ::read(in, buf.data(), std::min<uint64_t>(buf.size(), left));
      if (n <= 0 || ::write(dst, buf.data(), size_t(n)) != n) break;
      left -= uint64_t(n);
    }
    ::close(in);
    ::close(dst);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.payload));
}

}  // namespace

// Wall time, because time blocked on file I/O would not show up as CPU time.
BENCHMARK(BM_StfsUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
