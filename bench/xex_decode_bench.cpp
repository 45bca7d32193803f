// The normal (LZX) form of the stand-in executable: the whole loader against its baseline,
// the bare LZX decode of the same stream plus libcrypto's SHA-1 over the same file bytes.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include "runtime/loader/image.h"
#include "runtime/loader/lzx.h"
#include "runtime/loader/sha1.h"
#include "tools/xex_writer/xex_writer.h"

namespace {
const xexw::Options& Standin() {
  static const xexw::Options o = xexw::StandinTitle(xexw::Form::kNormal);
  return o;
}

void BM_Xex2NormalLoad(benchmark::State& state) {
  std::vector<uint8_t> file = xexw::WriteXex(Standin());
  for (auto _ : state) {
    Image image = Image::ParseImage(file.data(), file.size());
    benchmark::DoNotOptimize(image.data.get());
    if (image.size == 0) state.SkipWithError("empty image");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * xexw::kStandinImageSize);
  state.SetLabel("chain SHA-1 dominates, then the stream gather (BM_LoadPart_*)");
}
BENCHMARK(BM_Xex2NormalLoad)->Unit(benchmark::kMillisecond);

// The decode alone: the loader's LZX entry over the same stream.
void BM_BareLzxd(benchmark::State& state) {
  const xexw::Options& o = Standin();
  std::vector<uint8_t> stream = xexw::LzxStoreUncompressed(o.image.data(), o.image.size());
  std::vector<uint8_t> out(o.image.size());
  for (auto _ : state) {
    int rc = lzxDecompress(stream.data(), stream.size(), out.data(), out.size(), o.windowSize,
                           nullptr, 0);
    if (rc != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_BareLzxd)->Unit(benchmark::kMillisecond);

// The load's baseline: the same decode plus libcrypto's SHA-1 over every byte of the file
// (the load hashes each block of the chain once).
void BM_BareLzxdPlusSha1(benchmark::State& state) {
  const xexw::Options& o = Standin();
  std::vector<uint8_t> file = xexw::WriteXex(o);
  std::vector<uint8_t> stream = xexw::LzxStoreUncompressed(o.image.data(), o.image.size());
  std::vector<uint8_t> out(o.image.size());
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_Digest(file.data(), file.size(), md, &mdLength, EVP_sha1(), nullptr) != 1)
      state.SkipWithError("digest failed");
    int rc = lzxDecompress(stream.data(), stream.size(), out.data(), out.size(), o.windowSize,
                           nullptr, 0);
    if (rc != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(md);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_BareLzxdPlusSha1)->Unit(benchmark::kMillisecond);

// The load's costs beyond the baseline, one by one: the chain's digests through the
// loader's class, gathering the blocks' stream pieces into one buffer, and first-touch
// page faults of a fresh image-sized buffer (the load reuses the allocator's pages
// between rounds; a first load pays these once).
void BM_LoadPart_ChainSha1(benchmark::State& state) {
  std::vector<uint8_t> file = xexw::WriteXex(Standin());
  for (auto _ : state) {
    sha1::SHA1 hash;
    hash.processBytes(file.data(), file.size());
    uint8_t got[20];
    hash.finalize(got);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_LoadPart_ChainSha1)->Unit(benchmark::kMillisecond);

void BM_LoadPart_StreamGather(benchmark::State& state) {
  const xexw::Options& o = Standin();
  std::vector<uint8_t> stream = xexw::LzxStoreUncompressed(o.image.data(), o.image.size());
  for (auto _ : state) {
    std::vector<uint8_t> gathered;
    gathered.reserve(stream.size());
    for (size_t at = 0; at < stream.size(); at += 0x8000) {
      size_t n = std::min<size_t>(0x8000, stream.size() - at);
      gathered.insert(gathered.end(), stream.data() + at, stream.data() + at + n);
    }
    benchmark::DoNotOptimize(gathered.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_LoadPart_StreamGather)->Unit(benchmark::kMillisecond);

void BM_LoadPart_FreshImagePages(benchmark::State& state) {
  // A mapping of its own each round, so every page is a first touch (the allocator would
  // hand back the last round's pages).
  for (auto _ : state) {
    void* p = mmap(nullptr, xexw::kStandinImageSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    auto* image = static_cast<uint8_t*>(p);
    for (size_t at = 0; at < xexw::kStandinImageSize; at += 4096) image[at] = 1;
    benchmark::DoNotOptimize(image);
    munmap(p, xexw::kStandinImageSize);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * xexw::kStandinImageSize);
}
BENCHMARK(BM_LoadPart_FreshImagePages)->Unit(benchmark::kMillisecond);
}  // namespace
