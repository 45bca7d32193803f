/*
 * Lays out the command and token tables in guest memory and looks up their numbers by name. The
 * rows come from one generated list, expanded once for each table. Write copies the strings one
 * after another into the name area and stores their guest addresses in the tables. Token and
 * Command search the same rows, so their results match the written tables.
 */
#include "tools/input_tables.h"

#include <cstring>

namespace inputtables {
namespace {
struct TokenRow {
  const char* name;
  uint32_t vk;
  uint32_t mouse;
};

// The list holds both kinds of row; defining the other macro as empty drops the rows that belong
// to the other table.
const char* const kCommandTable[kCommands] = {
#define TG_KBM_COMMAND(n, name) name,
#define TG_KBM_TOKEN(k, name, vk, mouse)
#include "generated/standin_input_tables.inc"
#undef TG_KBM_COMMAND
#undef TG_KBM_TOKEN
};

const TokenRow kTokenTable[kTokens] = {
#define TG_KBM_COMMAND(n, name)
#define TG_KBM_TOKEN(k, name, vk, mouse) {name, vk, mouse},
#include "generated/standin_input_tables.inc"
#undef TG_KBM_COMMAND
#undef TG_KBM_TOKEN
};

// Guest words are stored high byte first.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
}  // namespace

void Write(uint8_t* at, uint32_t guestOfAt) {
  auto host = [&](uint32_t guest) { return at + (guest - guestOfAt); };
  uint32_t next = kNameArea;
  auto name = [&](const char* text) {
    const size_t n = std::strlen(text) + 1;
    std::memcpy(host(next), text, n);
    const uint32_t where = next;
    // The length includes the NUL and is rounded up to 4, so each string starts on a multiple of 4
    // from the area's start: "ABC" takes 4 bytes, "ABCD" 8.
    next += uint32_t((n + 3) & ~size_t(3));
    return where;
  };
  for (uint32_t i = 0; i < kCommands; ++i)
    Put32(host(kCommandNames + 4 * i), name(kCommandTable[i]));
  for (uint32_t k = 0; k < kTokens; ++k) {
    Put32(host(kTokenNames + 4 * k), name(kTokenTable[k].name));
    Put32(host(kTokenVk + 4 * k), kTokenTable[k].vk);
    Put32(host(kTokenMouse + 4 * k), kTokenTable[k].mouse);
  }
  Put32(host(kRowsPointer), 0);
  Put32(host(kRowCount), 0);
  Put32(host(kController), 0);
}

int Token(const char* name) {
  for (uint32_t k = 0; k < kTokens; ++k)
    if (std::strcmp(kTokenTable[k].name, name) == 0) return int(k);
  return -1;
}

int Command(const char* name) {
  for (uint32_t i = 0; i < kCommands; ++i)
    if (std::strcmp(kCommandTable[i], name) == 0) return int(i);
  return -1;
}
}  // namespace inputtables
