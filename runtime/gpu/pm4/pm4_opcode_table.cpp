// The type-3 opcode names this command processor knows; the others are unnamed.
#include "runtime/gpu/pm4/command_processor.h"

namespace {
// Turns a 7-bit type-3 opcode into a printable name. The sparse list of pairs is expanded at
// compile time into a 128-entry array, so a lookup is one bounds check and one index. An opcode
// absent from the list yields null, which the walk uses as its test for an unknown opcode and the
// traces print as a question mark.
struct NamedOpcode {
  uint32_t op;
  const char* name;
};
constexpr NamedOpcode kNamed[] = {
    {0x10, "NOP"},
    {0x21, "REG_RMW"},
    {0x22, "DRAW_INDX"},
    {0x23, "VIZ_QUERY"},
    {0x25, "SET_STATE"},
    {0x26, "WAIT_FOR_IDLE"},
    {0x27, "IM_LOAD"},
    {0x2B, "IM_LOAD_IMMEDIATE"},
    {0x2C, "IM_STORE"},
    {0x2D, "SET_CONSTANT"},
    {0x2E, "LOAD_CONSTANT_CONTEXT"},
    {0x2F, "LOAD_ALU_CONSTANT"},
    {0x34, "DRAW_INDX_BIN"},
    {0x35, "DRAW_INDX_2_BIN"},
    {0x36, "DRAW_INDX_2"},
    {0x37, "INDIRECT_BUFFER_PFD"},
    {0x3B, "INVALIDATE_STATE"},
    {0x3C, "WAIT_REG_MEM"},
    {0x3D, "MEM_WRITE"},
    {0x3E, "REG_TO_MEM"},
    {0x3F, "INDIRECT_BUFFER"},
    {0x44, "COND_EXEC"},
    {0x45, "COND_WRITE"},
    {0x46, "EVENT_WRITE"},
    {0x48, "ME_INIT"},
    {0x4A, "SET_SHADER_BASES"},
    {0x4B, "SET_BIN_BASE_OFFSET"},
    {0x4F, "MEM_WRITE_CNTR"},
    {0x50, "SET_BIN_MASK"},
    {0x51, "SET_BIN_SELECT"},
    {0x52, "WAIT_REG_EQ"},
    {0x53, "WAIT_REG_GTE"},
    {0x54, "INTERRUPT"},
    {0x55, "SET_CONSTANT2"},
    {0x56, "SET_SHADER_CONSTANTS"},
    {0x58, "EVENT_WRITE_SHD"},
    {0x59, "EVENT_WRITE_CFL"},
    {0x5A, "EVENT_WRITE_EXT"},
    {0x5B, "EVENT_WRITE_ZPD"},
    {0x5C, "WAIT_UNTIL_READ"},
    {0x5D, "WAIT_IB_PFD_COMPLETE"},
    {0x5E, "CONTEXT_UPDATE"},
    {0x60, "SET_BIN_MASK_LO"},
    {0x61, "SET_BIN_MASK_HI"},
    {0x62, "SET_BIN_SELECT_LO"},
    {0x63, "SET_BIN_SELECT_HI"},
    {0x64, "XE_SWAP"},
};

struct Table {
  const char* names[128] = {};
  constexpr Table() {
    // The table is built in a constant expression, so an opcode of 128 or more in the list fails
    // to compile; a repeated opcode would silently keep the later name.
    for (const NamedOpcode& n : kNamed) names[n.op] = n.name;
  }
};
constexpr Table kOpcodeNames;
// Adding or removing a list entry means changing this count too.
static_assert(sizeof(kNamed) / sizeof(kNamed[0]) == 47);
}  // namespace

const char* Pm4_OpcodeName(uint32_t op) { return op < 128 ? kOpcodeNames.names[op] : nullptr; }
