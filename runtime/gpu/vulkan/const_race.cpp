// The constant-race check: a draw's constants are copied into the per-frame arena when it is
// recorded; if the guest-side copy in that window moves before the submit, the draw reads what
// another draw wrote.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "runtime/gpu/vulkan/const_race_internal.h"

namespace constrace {
namespace {
// Compares each draw's guest-side constant windows with the copies taken at record time and counts
// the differences. EndOfRecording takes the frame's references when the detector is armed and
// hands them to Check, with g_race for the counts and one State that outlives the frame. Check
// first notes which tiles share a vertex slot, then judges each draw twice: did its window change,
// and did a register its shader reads change.
bool Differs(const uint8_t* live, const std::vector<uint8_t>& copy, uint32_t offset,
             uint32_t bytes) {
  // A null pointer, or a copy shorter than offset + bytes, counts as unchanged, so nothing is read
  // past the copy's end.
  return live && copy.size() >= offset + bytes &&
         std::memcmp(live + offset, copy.data() + offset, bytes) != 0;
}
// Whether a register the shader reads moved; `projection` also when one of c0..c3 did.
bool ReadRegisterMoved(const uint8_t* live, const std::vector<uint8_t>& copy, bool readsAll,
                       const std::vector<uint16_t>& regs, bool& projection) {
  projection = false;
  if (readsAll) {
    projection = Differs(live, copy, 0, 64);
    return Differs(live, copy, 0, kWindowBytes);
  }
  bool moved = false;
  for (uint16_t r : regs) {
    if (r > 255) continue;  // outside the window
    // A register is 16 bytes: c255 covers bytes 4080 to 4095, the last of the window.
    if (Differs(live, copy, uint32_t(r) * 16, 16)) {
      moved = true;
      // The loop runs on after a hit because a later entry may be the one below 4.
      projection |= r < 4;
    }
  }
  return moved;
}
}  // namespace

void Check(uint64_t frame, std::vector<ConstRaceRef>& refs, bool poison,
           std::atomic<uint64_t> race[kRaceCount], State& state, FILE* out) {
  if (refs.empty()) return;
  const auto add = [&](int k) { race[k].fetch_add(1, std::memory_order_relaxed); };
  add(kRaceFrames);
  if (poison && refs.back().vsLive) {
    uint32_t word;
    std::memcpy(&word, refs.back().vsLive, 4);
    // XOR changes the word whatever it held. The draw counts as affected only if its shader reads
    // c0.
    word ^= 1u << 30;
    std::memcpy(refs.back().vsLive, &word, 4);
  }
  // 1: a member on the first tile's window, 2: one on another; both: shared across both tiles.
  std::unordered_map<uint32_t, uint32_t> tiles;
  // This needs its own pass: the draw that brings a slot to 1 | 2 = 3 may come after the draw
  // being judged.
  for (const ConstRaceRef& r : refs) tiles[r.vsOffset] |= r.windowOffset == 0 ? 1u : 2u;
  bool dirty = false, affectedFrame = false;
  for (const ConstRaceRef& r : refs) {
    add(kRaceDraws);
    const bool vs = Differs(r.vsLive, r.vsCopy, 0, kWindowBytes);
    const bool ps = Differs(r.psLive, r.psCopy, 0, kWindowBytes);
    const bool projection = vs && Differs(r.vsLive, r.vsCopy, 0, 64);
    const bool bothTiles = tiles[r.vsOffset] == 3;
    if (vs) add(kRaceVsChanged);
    if (ps) add(kRacePsChanged);
    if (projection) add(kRaceProjChanged);
    if ((vs || ps) && bothTiles) add(kRaceCrossTile);
    if (!vs && !ps) continue;
    dirty = true;
    bool vsProj = false, psProj = false;
    // A changed window alone is not a hit: if c200 moved and the shader reads only c0 to c10, the
    // draw is counted as changed but not as affected.
    const bool vsHit = vs && ReadRegisterMoved(r.vsLive, r.vsCopy, r.vsReadsAll, r.vsRegs, vsProj);
    const bool psHit = ps && ReadRegisterMoved(r.psLive, r.psCopy, r.psReadsAll, r.psRegs, psProj);
    if (vsHit || psHit) {
      add(kRaceAffected);
      affectedFrame = true;
      if (vsProj) add(kRaceAffectedProj);
    }
    // One line per State; later changes show up only in the counters.
    if (!state.reported) {
      state.reported = true;
      std::fprintf(out,
                   "[vk] ** CONST RACE: frame %llu draw %u — its constant window CHANGED between "
                   "record and submit (vs=%d ps=%d projection=%d, windowOffset=%08X, slot shared "
                   "across %s)\n",
                   (unsigned long long)frame, r.draw, int(vs), int(ps), int(projection),
                   r.windowOffset, bothTiles ? "BOTH TILES" : "one tile");
    }
  }
  if (dirty) add(kRaceDirtyFrames);
  if (affectedFrame) add(kRaceAffectedFrames);
  refs.clear();
  refs.shrink_to_fit();
}

bool Poison() {
  static const bool on = [] {
    const bool set = std::getenv("TG_VK_CONST_RACE_POISON") != nullptr;
    if (set)
      std::fputs(
          "[vk] TG_VK_CONST_RACE_POISON=1 — one watched constant is altered at the end of "
          "recording, so the constant-race check MUST report it; a clean result means the check "
          "is blind\n",
          stderr);
    return set;
  }();
  return on;
}

void EndOfRecording(uint64_t frame) {
  if (!g_constRaceArmed.load(std::memory_order_relaxed)) return;
  std::vector<ConstRaceRef> refs = ConstRace_Take();
  if (refs.empty()) return;
  static State state;  // the renderer's thread only
  Check(frame, refs, Poison(), g_race, state, stderr);
}
}  // namespace constrace
