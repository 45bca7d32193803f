/*
 * Turns the generated list into memory writes at offsets from `base`, through macros that exist
 * only around the include.
 */
#include "tests/support/standin_hook_data.h"

#include <cstring>

void WriteStandinHookData(uint8_t* base) {
#define TG_HOOK_TEXT(address, text) std::memcpy(base + (address), text, sizeof(text));
// `last` is included: 0x10 to 0x1f clears 16 bytes.
#define TG_HOOK_ZERO(first, last) std::memset(base + (first), 0, (last) - (first) + 1);
#define TG_HOOK_WORD(address, value)                \
  {                                                 \
    const uint32_t word = __builtin_bswap32(value); \
    std::memcpy(base + (address), &word, 4);        \
  }
#include "generated/standin_hook_data.inc"
#undef TG_HOOK_TEXT
#undef TG_HOOK_ZERO
#undef TG_HOOK_WORD
}
