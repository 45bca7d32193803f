// The XEX header services over arbitrary file bytes, in guest memory as the title sees it:
// the headers are published, the data imports bound, and the header queries asked of the
// published copy and of a copy the title passes from the top of guest memory. Every field
// returned lies inside guest memory (and inside the published copy when asked of it).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/kernel/xex.h"
#include "tests/support/guest_memory.h"

namespace {
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Asks for `key` at `header` and checks what comes back.
void Query(uint8_t* base, uint32_t header, uint32_t key, uint32_t published, uint32_t size) {
  const uint32_t at = XexHeaderField(header, key);
  if (at == 0) return;
  if (MmGetHostRange(at, 1) == nullptr) __builtin_trap();
  const uint32_t h = header != 0 ? header : published;
  if (at < h) __builtin_trap();
  if (h == published && uint64_t(at) >= uint64_t(published) + size) __builtin_trap();
  volatile uint8_t touch = base[at];
  (void)touch;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  const uint32_t published = PublishXexHeaders(data, size);
  ResolveXexDataImports(data, size);

  uint32_t copied = 0;
  if (published != 0) {
    copied = uint32_t(std::min<uint64_t>(size, Be32(data + 8)));
    // The keys the file itself names, and a few it may not.
    const uint32_t count = size >= 0x18 ? std::min<uint32_t>(Be32(data + 0x14), 64) : 0;
    for (uint32_t i = 0; i < count && 0x18 + 8 * i + 4 <= size; ++i)
      Query(base, 0, Be32(data + 0x18 + 8 * i), published, copied);
    for (uint32_t key : {0x000002FFu, 0x00040006u, 0x000103FFu, 0x00010201u, 0x00010100u})
      Query(base, 0, key, published, copied);
    (void)XexTitleId();
    uint32_t address = 0, length = 0;
    char name[9] = {};
    if (size >= 8) std::memcpy(name, data + size - 8, 8);
    for (const char* n : {"ABCDEFGH", "abc", static_cast<const char*>(name), ""}) {
      if (XexFindResource(n, address, length)) {
        if (n[0] == '\0') __builtin_trap();
      } else if (address != 0 || length != 0) {
        __builtin_trap();
      }
    }
  }

  // The same bytes as a header the title passes, ending at the top of guest memory, and
  // header addresses whose fields would wrap past 4 GiB.
  const size_t n = std::min<size_t>(size, 4096);
  if (n != 0) {
    const uint32_t top = uint32_t(0 - n);
    std::memcpy(base + top, data, n);
    const uint32_t key = size >= 0x1C ? Be32(data + 0x18) : 0x00010100u;
    for (uint32_t h : {top, 0xFFFFFFECu, 0xFFFFFFE8u, 0xFFFFFFFCu, uint32_t(0 - 0x18)})
      Query(base, h, key, published, copied);
    std::memset(base + top, 0, n);
  }

  // The next input starts with nothing published.
  if (published != 0) g_heap.Free(base + published);
  g_xexHeaderBase = 0;
  return 0;
}
