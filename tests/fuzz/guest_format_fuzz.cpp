// GuestFormat over arbitrary formats and arguments: the format ends unterminated at the
// top of guest memory, string arguments point anywhere, and the output must stay inside
// its buffer and agree with the counted length.
#include <cstdint>
#include <cstring>

#include "runtime/kernel/rtl.h"
#include "tests/support/guest_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  if (size < 32) return 0;
  PPCContext ctx{};
  uint32_t words[8];
  std::memcpy(words, data, sizeof(words));
  for (unsigned r = 3; r <= 10; ++r) ctx.gpr(r).u64 = words[r - 3];
  ctx.r1.u64 = 0x70000000;
  // Stack arguments: the same words, so far arguments can point at strings as well.
  for (uint32_t k = 0; k < 16; ++k)
    PPC_STORE_U32(0x70000054u + 8 * k, words[k % 8] ^ (k * 0x01010101u));
  size_t n = std::min<size_t>(size - 32, 4096);
  // The format ends at the top of guest memory; an empty one would begin on the null page.
  if (n == 0) return 0;
  uint32_t at = uint32_t(0 - n);
  std::memcpy(base + at, data + 32, n);
  // Strings some arguments point at, one of them unterminated up to the format.
  std::memset(base + 0x70001000u, 'q', 64);

  char out[300];
  std::memset(out, 0x7E, sizeof(out));
  size_t cap = 1 + data[0] % 256;
  size_t len = GuestFormat(out, cap, reinterpret_cast<const char*>(base + at), ctx, base, 1);
  if (out[std::min(len, cap - 1)] != '\0') __builtin_trap();
  for (size_t i = cap; i < sizeof(out); ++i)
    if (out[i] != 0x7E) __builtin_trap();
  if (GuestFormat(nullptr, 0, reinterpret_cast<const char*>(base + at), ctx, base, 1) != len)
    __builtin_trap();
  std::memset(base + at, 0, n);
  return 0;
}
