/*
 * Runs libmspack's LZX decoder over memory instead of files. MemoryFile cursors are passed off as
 * mspack_file handles, and the callbacks gathered by MakeSystem cast them back, so the decoder
 * pulls input and pushes output through bounded copies. lzxDecompress keeps the cursors on its own
 * stack for one call: it creates the stream, loads reference data if given, decodes and frees the
 * stream.
 */
#include "runtime/loader/lzx.h"

#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include "runtime/loader/lzxd_internal.h"

namespace {
struct MemoryFile {
  uint8_t* data;
  size_t size;
  size_t pos;
};

// A request past the end is cut to what remains: 100 bytes asked with 30 left gives 30, then 0 as
// end of input.
int MemRead(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemoryFile*>(file);
  if (bytes < 0) return -1;
  size_t n = f->size - f->pos;
  if (size_t(bytes) < n) n = size_t(bytes);
  if (n != 0) std::memcpy(buffer, f->data + f->pos, n);  // an empty stream has no data pointer
  f->pos += n;
  return int(n);
}

int MemWrite(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemoryFile*>(file);
  if (bytes < 0) return -1;
  size_t n = f->size - f->pos;
  if (size_t(bytes) < n) n = size_t(bytes);
  if (n != 0) std::memcpy(f->data + f->pos, buffer, n);
  f->pos += n;
  return int(n);
}

void* MemAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void MemFree(void* p) { std::free(p); }
void MemCopy(void* src, void* dst, size_t bytes) { std::memmove(dst, src, bytes); }
void MemMessage(mspack_file*, const char*, ...) {}

mspack_system MakeSystem() {
  mspack_system sys{};
  sys.read = MemRead;
  sys.write = MemWrite;
  sys.message = MemMessage;
  sys.alloc = MemAlloc;
  sys.free = MemFree;
  sys.copy = MemCopy;
  return sys;
}
}  // namespace

int lzxDecompress(const void* src, size_t srcLen, void* dst, size_t dstLen, uint32_t windowSize,
                  const void* windowData, size_t windowDataLen) {
  // The decoder takes the window size as an exponent, so 0x8000 becomes 15; zero is refused first
  // because __builtin_ctz is undefined for it.
  if (windowSize == 0 || dstLen > 0x7FFFFFFE) return 1;
  int windowBits = __builtin_ctz(windowSize);
  mspack_system sys = MakeSystem();
  MemoryFile in{static_cast<uint8_t*>(const_cast<void*>(src)), srcLen, 0};
  MemoryFile out{static_cast<uint8_t*>(dst), dstLen, 0};
  const bool delta = windowData != nullptr && windowDataLen != 0;
  lzxd_stream* lzx =
      lzxd_init(&sys, reinterpret_cast<mspack_file*>(&in), reinterpret_cast<mspack_file*>(&out),
                windowBits, 0, 0x8000, off_t(dstLen), delta ? 1 : 0);
  if (lzx == nullptr) return 1;
  int result = 0;
  // Reference data must be in place before decoding starts; if loading it fails, decoding is
  // skipped but the stream is still freed.
  if (delta) {
    MemoryFile ref{static_cast<uint8_t*>(const_cast<void*>(windowData)), windowDataLen, 0};
    result = lzxd_set_reference_data(lzx, &sys, reinterpret_cast<mspack_file*>(&ref),
                                     unsigned(windowDataLen));
  }
  if (result == 0) {
    lzxd_set_output_length(lzx, off_t(dstLen));
    result = lzxd_decompress(lzx, off_t(dstLen));
  }
  lzxd_free(lzx);
  return result;
}
