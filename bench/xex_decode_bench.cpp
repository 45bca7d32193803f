// The normal (LZX) form of the stand-in executable: the whole loader against bare
// lzxd_decompress over the same stream.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/loader/image.h"
#include "runtime/loader/lzxd_internal.h"
#include "tools/xex_writer/xex_writer.h"

namespace {
struct MemFile {
  uint8_t* p;
  size_t n;
  size_t at;
};
int Read(mspack_file* f, void* buf, int bytes) {
  auto* m = reinterpret_cast<MemFile*>(f);
  size_t k = std::min(size_t(bytes), m->n - m->at);
  std::memcpy(buf, m->p + m->at, k);
  m->at += k;
  return int(k);
}
int Write(mspack_file* f, void* buf, int bytes) {
  auto* m = reinterpret_cast<MemFile*>(f);
  size_t k = std::min(size_t(bytes), m->n - m->at);
  std::memcpy(m->p + m->at, buf, k);
  m->at += k;
  return int(k);
}
void* Alloc(mspack_system*, size_t n) { return std::malloc(n); }
void Free(void* p) { std::free(p); }
void Copy(void* s, void* d, size_t n) { std::memmove(d, s, n); }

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
}
BENCHMARK(BM_Xex2NormalLoad)->Unit(benchmark::kMillisecond);

void BM_BareLzxd(benchmark::State& state) {
  std::vector<uint8_t> stream =
      xexw::LzxStoreUncompressed(Standin().image.data(), Standin().image.size());
  std::vector<uint8_t> out(Standin().image.size());
  mspack_system sys{};
  sys.read = Read;
  sys.write = Write;
  sys.alloc = Alloc;
  sys.free = Free;
  sys.copy = Copy;
  for (auto _ : state) {
    MemFile in{stream.data(), stream.size(), 0}, o{out.data(), out.size(), 0};
    lzxd_stream* lzx =
        lzxd_init(&sys, reinterpret_cast<mspack_file*>(&in), reinterpret_cast<mspack_file*>(&o), 15,
                  0, 0x8000, off_t(out.size()), 0);
    int rc = lzxd_decompress(lzx, off_t(out.size()));
    lzxd_free(lzx);
    if (rc != 0) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_BareLzxd)->Unit(benchmark::kMillisecond);
}  // namespace
