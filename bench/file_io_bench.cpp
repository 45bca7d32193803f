// Reads in 64 KiB chunks through NtReadFile_x against fread of the same file, and writes
// through NtWriteFile_x against fwrite with a flush per call (what the import does).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/kernel/fs/storage.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/objects/kernel_objects.h"

namespace fs = std::filesystem;

namespace {
// The file is exactly 256 chunks long, so a sequential pass ends on a chunk boundary and never
// gets a partly filled chunk.
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kFileBytes = 16 * 1024 * 1024;

// A folder of this run's own (two runs at once never share one), removed at exit.
struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "tg_file_io_bench_XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the path may be taken only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
};

const fs::path& Folder() {
  // Declared before dir because the lambda below reads its path. Both are built once, however
  // often the benchmarks call in.
  static const ScratchFolder scratch;
  static const fs::path dir = [] {
    if (!g_memory.Init() || !g_heap.Init()) std::abort();
    const fs::path d = scratch.path;
    std::vector<uint8_t> bytes(kFileBytes, 0x5A);
    FILE* f = std::fopen((d / "read.bin").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // This device name is what the "game:\\" prefix in the Open calls refers to.
    VfsMountDevice("game", d.string());
    return d;
  }();
  return dir;
}

// A guest name in guest memory for NtCreateFile_x.
_XOBJECT_ATTRIBUTES* Attributes(const std::string& path) {
  // One block holds the attributes, the 8-byte string header and the text, in that order, so a
  // path may be at most 256 bytes. No terminator is written; Length alone marks the end.
  auto* a = static_cast<_XOBJECT_ATTRIBUTES*>(g_heap.Alloc(sizeof(_XOBJECT_ATTRIBUTES) + 8 + 256));
  auto* name = reinterpret_cast<_XANSI_STRING*>(a + 1);
  char* text = reinterpret_cast<char*>(name + 1);
  path.copy(text, path.size());
  a->ObjectName = MmGetGuestAddress(name);
  name->Length = uint16_t(path.size());
  name->Buffer = MmGetGuestAddress(text);
  return a;
}

uint32_t Open(const std::string& path, uint32_t access, uint32_t disposition) {
  be<uint32_t> handle;
  _XIO_STATUS_BLOCK status{};
  NtCreateFile_x(&handle, access, Attributes(path), &status, nullptr, 0, 0, disposition, 0x40);
  return handle;
}

void BM_BaselineFread(benchmark::State& state) {
  FILE* f = std::fopen((Folder() / "read.bin").c_str(), "rb");
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    // After 256 full reads the 257th returns 0, and the seek then rewinds and clears the
    // end-of-file state.
    if (std::fread(buffer.data(), 1, kChunk, f) != kChunk) std::fseek(f, 0, SEEK_SET);
  }
  std::fclose(f);
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_BaselineFread);

void BM_NtReadFile(benchmark::State& state) {
  // Called for its side effects: the heap and the mount must exist before Open and Alloc.
  Folder();
  uint32_t h = Open("game:\\read.bin", 0x80000000u, 1);
  auto* buffer = static_cast<uint8_t*>(g_heap.Alloc(kChunk));
  be<int64_t> start(0);
  _XIO_STATUS_BLOCK status{};
  for (auto _ : state) {
    // A null offset continues from the handle's position. A nonzero status, as at the end of the
    // file, leads to a second read at offset 0 within the same iteration.
    if (NtReadFile_x(h, 0, 0, 0, &status, buffer, kChunk, nullptr) != 0)
      NtReadFile_x(h, 0, 0, 0, &status, buffer, kChunk, &start);
  }
  DestroyKernelObject(h);
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_NtReadFile);

void BM_BaselineFwriteFlush(benchmark::State& state) {
  FILE* f = std::fopen((Folder() / "write_base.bin").c_str(), "w+b");
  std::vector<uint8_t> buffer(kChunk, 1);
  for (auto _ : state) {
    std::fwrite(buffer.data(), 1, kChunk, f);
    std::fflush(f);
    // Rewinding after the 256th write keeps the file at 16 MiB.
    if (ftell(f) >= long(kFileBytes)) std::fseek(f, 0, SEEK_SET);
  }
  std::fclose(f);
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_BaselineFwriteFlush);

void BM_NtWriteFile(benchmark::State& state) {
  Folder();
  uint32_t h = Open("game:\\write.bin", 0x40000000u, 5);
  auto* buffer = static_cast<uint8_t*>(g_heap.Alloc(kChunk));
  be<int64_t> start(0);
  _XIO_STATUS_BLOCK status{};
  uint64_t written = 0;
  for (auto _ : state) {
    // The 256th write brings the count to 16 MiB, so it goes to offset 0 instead of the current
    // position. The count restarts at 0, the next 255 writes follow on from there, and the file
    // stays within 16 MiB.
    bool wrap = (written += kChunk) >= kFileBytes;
    NtWriteFile_x(h, 0, 0, 0, &status, buffer, kChunk, wrap ? &start : nullptr);
    if (wrap) written = 0;
  }
  DestroyKernelObject(h);
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_NtWriteFile);
}  // namespace
