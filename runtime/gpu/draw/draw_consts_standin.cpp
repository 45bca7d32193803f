// Until the constant blocks land: plain arena blocks holding the guest's windows as they are,
// a zeroed shared block, and no shared-block draw state.
#include <cstring>

#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"

// Fills a draw's vertex, pixel and shared blocks straight from the register file. DrawConstants
// takes three 256-aligned pieces through ArenaAlloc, which moves one cursor forward and leaves it
// alone on failure; one failed piece makes the draw return false before anything is written. Guest
// rows are copied unpatched and the shared block is zeroed.
uint64_t ArenaAlloc(uint64_t len, uint64_t align) {
  const uint64_t offset = (R->arenaCursor + align - 1) & ~(align - 1);
  if (offset + len > R->arenaEnd || offset + len < offset) {
    TG_COUNT("arena: exhausted, draw skipped");
    return kArenaFail;
  }
  R->arenaCursor = offset + len;
  return offset;
}

bool DrawConstants(const uint32_t* regs, const ShaderMeta&, const ShaderMeta&,
                   DrawConstBlocks& out) {
  out.vsOffset = ArenaAlloc(4096, 256);
  out.psOffset = ArenaAlloc(4096, 256);
  out.sharedOffset = ArenaAlloc(ShaderAbi::kSharedBlockBytes, 256);
  if (out.vsOffset == kArenaFail || out.psOffset == kArenaFail || out.sharedOffset == kArenaFail)
    return false;
  uint8_t* arena = static_cast<uint8_t*>(R->arena.mapped);
  out.vsBase = regs[0x2307] & 0x1FF;
  out.psBase = regs[0x2308] & 0x1FF;
  // Bases go up to 511 but a copy takes 256 rows, so the copy starts at row 256 at the latest and
  // ends within the 512 rows: base 300 copies rows 256 to 511. out.vsBase and out.psBase keep the
  // unclamped value.
  const uint32_t vb = out.vsBase > 256 ? 256 : out.vsBase, pb = out.psBase > 256 ? 256 : out.psBase;
  std::memcpy(arena + out.vsOffset, regs + 0x4000 + 4 * vb, 4096);
  std::memcpy(arena + out.psOffset, regs + 0x4000 + 4 * pb, 4096);
  out.shared = arena + out.sharedOffset;
  std::memset(out.shared, 0, ShaderAbi::kSharedBlockBytes);
  out.vsAddress = R->arena.address + out.vsOffset;
  out.psAddress = R->arena.address + out.psOffset;
  out.sharedAddress = R->arena.address + out.sharedOffset;
  return true;
}

void SharedBlock_DrawState(uint8_t*, const uint32_t*, const ShaderMeta&, const DrawConstBlocks&) {}
void SharedBlock_DependentFetches(uint8_t*, uint8_t*, const uint32_t*, const ShaderMeta&) {}
void DrawConst_RecordRace(const uint32_t*, const DrawConstBlocks&, const ShaderMeta&,
                          const ShaderMeta&, uint64_t) {}
