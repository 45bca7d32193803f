// Feeds arbitrary text to the key-binding parser over the title's tables: every binding it
// resolves must name a real command, sources among the tokens with at least one keyboard
// key, modes 0..8 and a combiner 0..3, and the counts must add up to the lines seen.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/guest_memory.h"
#include "tools/input_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* base = [] {
    uint8_t* b = EnsureTestGuestMemory();
    inputtables::Write(b, 0);
    return b;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kbm::MapParse p = kbm::ParseMap(base, text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (p.bindings.size() + size_t(p.folded) + size_t(p.bad) > lines) __builtin_trap();
  for (uint64_t e : p.bindings) {
    const uint32_t cmd = uint32_t(e & 0xFFFF), s1 = uint32_t(e >> 16) & 0xFF;
    const uint32_t m1 = uint32_t(e >> 24) & 0xFF, s2 = uint32_t(e >> 32) & 0xFF;
    const uint32_t m2 = uint32_t(e >> 40) & 0xFF, comb = uint32_t(e >> 48) & 0xFF;
    if (cmd >= kbm::kCommands || s1 >= kbm::kTokens || s2 >= kbm::kTokens) __builtin_trap();
    if (m1 > 8 || m2 > 8 || comb > 3 || (e >> 56) != 0) __builtin_trap();
    if (!kbm::IsKeyboardToken(base, s1) && !kbm::IsKeyboardToken(base, s2)) __builtin_trap();
  }
  return 0;
}
