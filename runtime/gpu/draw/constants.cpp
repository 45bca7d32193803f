// The draw's constant blocks in the per-frame arena: allocation, the constant memo, the row
// gather with the palette bound, the projection rows, the verifiers and the pixel scale arm.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/cache/shader_meta.h"
#include "runtime/gpu/draw/draw_consts.h"
#include "runtime/gpu/draw/guard_pool.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/report_censuses_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
// Offsets here count 32-bit words from the start of the register file. Constant row r is four
// words, so it starts at kRegAlu + 4 * r; row 256, for example, starts at 0x4400.
constexpr uint32_t kRegAlu = 0x4000;
constexpr uint32_t kRegVsConst = 0x2307, kRegPsConst = 0x2308;
constexpr uint32_t kRegWindowOffset = 0x2080;
constexpr uint32_t kFillWord = 0x461C4000;  // 10000.0
// A stage block is one window of 256 rows at 16 bytes each, which is 4096 bytes or 1024 words.
constexpr uint32_t kBlockBytes = 4096, kSharedBytes = 2192;

void Notice(bool set, const char* line) {
  if (set) std::fputs(line, stderr);
}

DrawConstArms ReadArms() {
  DrawConstArms a;
  a.noArenaGrowth = Env_Present("TG_VK_NO_ARENA_GROWTH");
  const char* gather = std::getenv("TG_VK_CONST_GATHER");
  // Just the exact text "0" turns the gather off. An unset variable or any other value leaves it
  // on.
  a.gatherOff = gather != nullptr && std::strcmp(gather, "0") == 0;
  std::fputs(a.gatherOff
                 ? "[vk] TG_VK_CONST_GATHER=0 — the per-shader constant GATHER is OFF; the full "
                   "256-register window is copied per stage per draw (the pre-part-72 "
                   "behaviour). This is the control arm.\n"
                 : "[vk] constant gather ON (the default; part 72's item C, with part 74's two "
                   "flicker fixes). TG_VK_CONST_GATHER=0 disables it.\n",
             stderr);
  a.noBoundedDynamic = Env_Present("TG_VK_NO_BOUNDED_DYNAMIC");
  Notice(a.noBoundedDynamic,
         "[vk] TG_VK_NO_BOUNDED_DYNAMIC=1 — dynamic VS copies take the FULL 4 KB again (the "
         "part-87 renderer). This is the control arm.\n");
  a.gatherFill = Env_Present("TG_VK_GATHER_FILL");
  Notice(a.gatherFill,
         "[vk] TG_VK_GATHER_FILL=1 — registers NOT in a shader's list (and, for a bounded "
         "dynamic copy, above its bound) are filled with a constant instead of arena residue. A "
         "DIAGNOSTIC ARM: it writes what the copy exists to skip.\n");
  a.gatherNoC0Always = Env_Present("TG_VK_GATHER_NO_C0_ALWAYS");
  Notice(a.gatherNoC0Always,
         "[vk] TG_VK_GATHER_NO_C0_ALWAYS=1 — c0..c3 are NOT force-copied. This is the POSITIVE "
         "CONTROL for the sky-flicker fix and must reproduce it.\n");
  a.patchInArena = Env_Present("TG_VK_PATCH_IN_ARENA");
  Notice(a.patchInArena,
         "[vk] TG_VK_PATCH_IN_ARENA=1 — the projection patch reads c0..c3 back out of the "
         "WRITE-COMBINED arena, as it did before part 75. This is the control arm.\n");
  a.gatherPoison = ConstGatherPoison();  // announces itself
  a.verifyGather = Env_Present("TG_VK_VERIFY_CONST_GATHER");
  a.verifyPatchSrcPoison = Env_Present("TG_VK_VERIFY_PATCH_SRC_POISON");
  // The poison is applied inside the check, so asking for the poison also switches the check on.
  // The memo verifier below follows the same rule.
  a.verifyPatchSrc = Env_Present("TG_VK_VERIFY_PATCH_SRC") || a.verifyPatchSrcPoison;
  a.constRace = Env_Present("TG_VK_CONST_RACE");
  Notice(a.constRace,
         "[vk] TG_VK_CONST_RACE=1 — the constant-slot race detector is ARMED. It hashes both 4 KB "
         "constant windows PER DRAW and re-checks them at submit, so never quote a frame time "
         "from this run.\n");
  // Bring-up read these with their notices; a draw path without a renderer reads them here.
  if (R != nullptr && R->device != VK_NULL_HANDLE) {
    a.noConstMemo = g_sw.noConstMemo;
    a.prezero = g_sw.prezero;
    a.prezeroPoison = g_sw.prezeroPoison;
    a.paletteCensus = g_sw.paletteCensus;
    a.verifyConstMemo = g_sw.verifyConstMemo;
    a.verifyConstMemoPoison = g_sw.verifyConstMemoPoison;
    a.fetchMemoCensus = g_sw.fetchMemoCensus;
  } else {
    a.noConstMemo = Env_Present("TG_VK_NO_CONST_MEMO");
    a.prezero = Env_Present("TG_VK_PREZERO");
    a.prezeroPoison = Env_Present("TG_VK_PREZERO_POISON");
    a.paletteCensus = Env_Present("TG_VK_PALETTE_EXTENT_CENSUS");
    a.verifyConstMemoPoison = Env_Present("TG_VK_VERIFY_CONST_MEMO_POISON");
    a.verifyConstMemo = Env_Present("TG_VK_VERIFY_CONST_MEMO") || a.verifyConstMemoPoison;
    a.fetchMemoCensus = Env_Present("TG_VK_FETCH_MEMO_CENSUS");
  }
  return a;
}

// The environment is read once, on the first call, and kept for the process. The initialiser also
// publishes four of the flags to atomics kept outside the struct.
DrawConstArms& Arms() {
  static DrawConstArms arms = [] {
    DrawConstArms a = ReadArms();
    g_paletteCensus.store(a.paletteCensus, std::memory_order_relaxed);
    g_constRaceArmed.store(a.constRace, std::memory_order_relaxed);
    g_drawProf[kConstMemoOff].store(a.noConstMemo, std::memory_order_relaxed);
    g_drawProf[kConstMemoPoison].store(a.verifyConstMemoPoison, std::memory_order_relaxed);
    return a;
  }();
  return arms;
}

// Draw-thread figures (the pre-zero workers' own figure is a locked add).
void Add(DrawProf i, uint64_t n = 1) { StatAdd(g_drawProf[i], n); }
void AddStat(std::atomic<uint64_t>& s, uint64_t n = 1) { StatAdd(s, n); }

// --- the sub-arena ---
SubArenaFrame g_sub;
// The chunk states are plain bytes reached through atomic_ref. The acquire load pairs with the
// release store in DrawConst_PrezeroChunk, so a thread that sees state 2 also sees the filled
// bytes. The states are 0 untouched, 1 being filled by a worker, 2 filled, and 3 claimed by a draw
// for zeroing block by block.
uint8_t ChunkState(uint32_t chunk) {
  return std::atomic_ref<uint8_t>(g_sub.chunkState[chunk]).load(std::memory_order_acquire);
}
// A chunk leaves state 0 through this exchange, either to 1 for a worker or to 3 for a draw.
// Exactly one side can win, so a chunk is never filled by a worker while draws are writing blocks
// in it.
bool ChunkCas(uint32_t chunk, uint8_t from, uint8_t to) {
  return std::atomic_ref<uint8_t>(g_sub.chunkState[chunk])
      .compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// --- the palette record ---
VsPalRecord CommandProcessorPalette() {
  // A draw that runs with a split context takes its palette record through the split functions,
  // any other from the command processor. Both give the same five figures, so the bound logic need
  // not know which path it is on.
  VsPalRecord r;
  if (split::CurrentDraw() != nullptr) {
    const Pm4PaletteWrites w = split::TakePalette();
    r = {w.coverExtent, w.partialExtent, w.coverBursts, w.partialBursts, split::PaletteHighWater()};
  } else {
    const Pm4PaletteWrites w = Pm4_TakeVsPaletteWrites();
    r = {w.coverExtent, w.partialExtent, w.coverBursts, w.partialBursts, Pm4_VsPaletteHighWater()};
  }
  return r;
}
// Null selects CommandProcessorPalette; a set source replaces it altogether.
VsPalSource g_paletteSource = nullptr;
// The last bound worked out, reused by draws that saw no palette writes. It survives frame changes
// until DrawConst_ResetStickyBound clears it, and 0 means a full copy.
uint32_t g_stickyBound = 0;

// --- the constant memo ---
struct MemoRecord {
  bool valid = false;
  // Compared by address. A gathered block holds just the rows its shader needs, so another shader
  // could read rows that were not copied; with the gather off the whole window is there and the
  // shader is not compared.
  const ShaderMeta* meta = nullptr;
  uint64_t version = 0;
  uint32_t base = 0;
  // Offset into R->arena. It has meaning just within the frame that allocated it, which is why
  // g_memoFrame and DrawConst_FrameBegin guard the record.
  uint64_t offset = 0;
  uint32_t bound = 0;                   // the palette bound the block was copied with
  // Kept so that a draw served from the memo reports the same patch result as the draw that built
  // the block.
  int fovResult = 0, aspectResult = 0;  // the vertex block's patch outcome
};
MemoRecord g_vsMemo, g_psMemo;
uint64_t g_memoFrame = ~0ull;
// Where the last draw's shared block was (the next one's guess).
struct LastShared {
  // The all-ones start value is not below any real offset, so the first draw makes no guess about
  // the next block.
  uint64_t offset = ~0ull;
  bool sub = false;
} g_lastShared;
uint64_t g_exhaustedFrame = ~0ull;
DrawConstFigures g_fig;

// --- the pixel scale arm ---
bool g_psScaleLoaded = false;
// Filled on first use from the environment, unless DrawConst_SetPsConstScale has already supplied
// a list.
std::vector<PsConstScale> g_psScale;
const std::vector<PsConstScale>& PsScaleList() {
  if (!g_psScaleLoaded) {
    g_psScaleLoaded = true;
    if (const char* text = std::getenv("TG_VK_PS_CONST_SCALE"))
      g_psScale = ParsePsConstScale(text, stderr);
  }
  return g_psScale;
}

// The rows a copy rule claims to hold the source's values.
void ClaimedRows(const ShaderMeta& meta, uint32_t bound, bool claimed[256]) {
  // This must mirror the copy rule in CopyConstWindow. A row claimed but not copied raises a false
  // mismatch in the verifiers, and a row copied but not claimed goes unchecked.
  const DrawConstArms& a = Arms();
  std::fill(claimed, claimed + 256, false);
  if (a.gatherOff || (meta.aluDynamic && bound == 0)) {
    std::fill(claimed, claimed + 256, true);
    return;
  }
  if (!a.gatherNoC0Always)
    for (int r = 0; r < 4; ++r) claimed[r] = true;
  if (!meta.aluDynamic) {
    for (int32_t r : meta.aluConsts)
      if (r >= 0 && r <= 255) claimed[r] = true;
    return;
  }
  const uint32_t top = std::min<uint32_t>(bound, 255);
  // With bound 20, rows 8 to 20 are claimed as a range. Rows 4 to 7 and rows above 20 are claimed
  // below just when the shader's list names them, and rows 0 to 3 come from the forced copy above.
  for (uint32_t r = 8; r <= top; ++r) claimed[r] = true;
  for (int32_t r : meta.aluConsts)
    if (r >= 0 && r <= 255 &&
        ((r >= 4 && r <= 7) || uint32_t(r) > top || (a.gatherNoC0Always && r <= 3)))
      claimed[r] = true;
}

void CopyRow(uint32_t* dst, const uint32_t* src, uint32_t row) {
  std::memcpy(dst + 4 * row, src + 4 * row, 16);
}

// Patches the vertex block's rows 0..3 and returns the outcome.
ProjPatchOutcome ProjectionRows(uint32_t* dst, const uint32_t* src) {
  const DrawConstArms& a = Arms();
  // In these two arms the patch works directly on the block. Without the forced copy, rows 0 to 3
  // of the block may not hold the registers' values, so the local route below would overwrite them
  // with a copy the arm is meant to leave out.
  if (a.gatherNoC0Always || a.patchInArena) return PatchVertexProjection(dst, src, false);
  // The patch runs on a stack copy and reaches the block as one 64-byte write, so the normal path
  // never reads back from write-combined arena memory, where reads are slow.
  uint32_t local[16];
  std::memcpy(local, src, 64);
  const ProjPatchOutcome o = PatchVertexProjection(local, src, true);
  if (a.verifyPatchSrc) {
    uint32_t own[16];
    // The check needs the block's rows as CopyConstWindow left them, so it has to read them before
    // the final memcpy replaces them with the patched rows.
    std::memcpy(own, dst, 64);
    PatchVertexProjection(own, src, false, false);
    if (a.verifyPatchSrcPoison) own[0] ^= 1u << 22;
    ++g_fig.patchSrcChecked;
    if (std::memcmp(own, local, 64) != 0) {
      const uint64_t n = ++g_fig.patchSrcBad;
      if (n <= 8)
        std::fprintf(stderr,
                     "[vk] ** PATCH SRC MISMATCH #%llu — patching the cached register copy did "
                     "not produce what patching the arena copy does; the projection this draw "
                     "uses is WRONG\n",
                     (unsigned long long)n);
    }
  }
  std::memcpy(dst, local, 64);
  return o;
}

// Picks how many rows an indexing vertex shader's copy must cover; 0 asks CopyConstWindow for the
// full window. A shader that does not index leaves before the palette record is taken, so it does
// not change the sticky bound.
uint32_t Bound(const ShaderMeta& vs, uint32_t vb) {
  if (!vs.aluDynamic) return 0;
  const DrawConstArms& a = Arms();
  // Taken before the checks below, so the sticky bound follows the palette writes even when this
  // draw ends up with a full copy.
  const VsPalTake take = TakeVsPaletteBound();
  const bool bounded =
      !a.noBoundedDynamic && !a.gatherOff && vs.hasAluConsts && vs.a0Palette && vb == 0;
  const uint32_t bound = bounded ? take.bound : 0;
  if (a.paletteCensus) {
    const VsPalRecord hw = g_paletteSource ? g_paletteSource() : VsPalRecord{};
    palcensus::Record(take, bound, g_paletteSource ? hw.highWater : DrawVsPaletteHighWater(),
                      vb != 0);
  }
  return bound;
}

// The memo verifier: both windows rebuilt from the registers, compared over their claims.
void VerifyMemo(const uint32_t* regs, const ShaderMeta& vs, const ShaderMeta& ps, uint32_t vb,
                uint32_t pb, const uint32_t* vsBlock, const uint32_t* psBlock) {
  const DrawConstArms& a = Arms();
  static thread_local uint32_t scratch[1024];
  bool claimed[256];
  bool stale = false;
  const uint32_t* vsrc = regs + kRegAlu + 4 * vb;
  std::memcpy(scratch, vsBlock, kBlockBytes);  // unclaimed rows compare equal
  // Uses the bound stored with the block. A served draw does not work out a bound of its own, and
  // a different one would change which rows are copied and claimed.
  CopyConstWindow(scratch, vsrc, vs, g_vsMemo.bound);
  uint32_t rows[16];
  std::memcpy(rows, vsrc, 64);
  PatchVertexProjection(rows, vsrc, false, false);
  if (!a.gatherNoC0Always && !a.patchInArena) std::memcpy(scratch, rows, 64);
  // Flips one bit in row 0, a row the check compares, so a working verifier has to report this
  // draw as stale.
  if (a.verifyConstMemoPoison) scratch[0] ^= 1u << 22;
  ClaimedRows(vs, g_vsMemo.bound, claimed);
  if (!a.gatherNoC0Always)
    for (int r = 0; r < 4; ++r) claimed[r] = true;
  for (int r = 0; r < 256 && !stale; ++r)
    stale = claimed[r] && std::memcmp(scratch + 4 * r, vsBlock + 4 * r, 16) != 0;
  const uint32_t* psrc = regs + kRegAlu + 4 * pb;
  std::memcpy(scratch, psBlock, kBlockBytes);
  CopyConstWindow(scratch, psrc, ps, 0);
  // The shadow bias as ApplyShadowBias gives it, without counting a second scaled copy.
  if (const float factor = ps.shadowSampling ? ShadowBiasFactorThisFrame() : 1.0f; factor != 1.0f)
    for (int i = 0; i < 3; ++i) {
      // Words 192 to 194 are x, y and z of row 48. The memcpy moves the bits between integer and
      // float without breaking the aliasing rules.
      float f;
      std::memcpy(&f, psrc + 192 + i, 4);
      f *= factor;
      std::memcpy(scratch + 192 + i, &f, 4);
    }
  ClaimedRows(ps, 0, claimed);
  // Skipped once the vertex window has failed, so a draw adds at most one to the stale count
  // whichever window differs.
  for (int r = 0; r < 256 && !stale; ++r)
    stale = claimed[r] && std::memcmp(scratch + 4 * r, psBlock + 4 * r, 16) != 0;
  ++g_fig.memoVerified;
  Add(kConstMemoVerified);
  if (!stale) return;
  Add(kConstMemoVerifyDisagree);
  const uint64_t n = ++g_fig.memoStale;
  if (n <= 8)
    std::fprintf(stderr,
                 "[vk] CONST MEMO STALE #%llu — a register write escaped the ALU version stamp; "
                 "this draw would use an earlier draw's constants\n",
                 (unsigned long long)n);
}

void ExposureTrace(const uint32_t* regs, uint32_t pb) {
  float v;
  // Word 59 of the window is row 14, component w (4 * 14 + 3).
  std::memcpy(&v, regs + kRegAlu + 4 * pb + 59, 4);
  DrawPathFrame& f = g_drawFrame;
  if (f.exposureCount == 0) {
    // The first sample of the frame seeds both ends; starting from zero would pull the minimum or
    // maximum towards a value no draw used.
    f.exposureMin = f.exposureMax = v;
  } else {
    f.exposureMin = std::min(f.exposureMin, v);
    f.exposureMax = std::max(f.exposureMax, v);
  }
  ++f.exposureCount;
}

void FetchMemoCensus(const uint32_t* regs) {
  static uint64_t lastVersion = ~0ull, lastHash = 0;
  uint64_t h = 0xcbf29ce484222325ull;
  // Folds 192 words starting at register 0x4800 into one hash. Version and contents are counted
  // separately, so the totals show whether the version moves more often than the data does.
  for (uint32_t i = 0; i < 192; ++i) h = (h ^ regs[0x4800 + i]) * 0x100000001b3ull;
  const uint64_t version = DrawFetchConstVersion();
  if (version == lastVersion)
    TG_COUNT_OWN("draw: fetch memo census: version unchanged");
  else
    TG_COUNT_OWN("draw: fetch memo census: version moved");
  if (h == lastHash)
    TG_COUNT_OWN("draw: fetch memo census: fetch constants unchanged");
  else
    TG_COUNT_OWN("draw: fetch memo census: fetch constants changed");
  lastVersion = version;
  lastHash = h;
}
}  // namespace

const DrawConstArms& DrawConstArms_Get() { return Arms(); }
// Replaces the arms for the draws that follow. The flags copied to atomics when Arms() was first
// initialised keep their earlier values.
void DrawConstArms_Set(const DrawConstArms& arms) { Arms() = arms; }

bool GatherNoC0Always() { return Arms().gatherNoC0Always; }
bool PatchInArena() { return Arms().patchInArena; }
bool NoBoundedDynamic() { return Arms().noBoundedDynamic; }
bool ConstGatherOff() { return Arms().gatherOff; }
bool ConstRaceOn() { return Arms().constRace; }

// A bump allocator: the cursor just moves forward and blocks are not freed one by one. The
// alignment must be a power of two for the mask to work. With the cursor at 1000 and alignment
// 256, (1000 + 255) & ~255 gives 1024.
uint64_t ArenaAlloc(uint64_t len, uint64_t align) {
  const uint64_t offset = (R->arenaCursor + align - 1) & ~(align - 1);
  // The first test makes sure offset is not past the end, so the subtraction in the second cannot
  // wrap. Comparing len with the space left also avoids an overflow in offset + len.
  if (offset > R->arenaEnd || len > R->arenaEnd - offset) {
    TG_COUNT_OWN("arena: exhausted, draw skipped");
    ++g_fig.arenaExhausted;
    // This records a wish for a larger arena and does not grow it here. The doubling starts from
    // the current size, so many failures in a row still ask for just twice that size.
    if (!Arms().noArenaGrowth) R->arenaWanted = std::max(R->arenaWanted, 2 * R->arena.size);
    if (g_exhaustedFrame != R->frameNo) {
      g_exhaustedFrame = R->frameNo;
      std::fprintf(stderr,
                   "[vk] arena EXHAUSTED on frame %llu (%llu MB used of %llu MB) — every "
                   "remaining draw of this frame is skipped\n",
                   (unsigned long long)R->frameNo,
                   (unsigned long long)((R->arenaCursor - R->arenaBegin) >> 20),
                   (unsigned long long)((R->arenaEnd - R->arenaBegin) >> 20));
    }
    return kArenaFail;
  }
  R->arenaCursor = offset + len;
  const uint64_t used = R->arenaCursor - R->arenaBegin;
  if (used > g_drawStats.arenaHighWater.load(std::memory_order_relaxed))
    g_drawStats.arenaHighWater.store(used, std::memory_order_relaxed);
  return offset;
}

SubArenaFrame& DrawConst_SubArena() { return g_sub; }

// Splits the sub-arena into one equal region per frame in flight and picks the one for this slot,
// then decides how much of it the workers should fill early. The slot must be below framesInFlight
// or the region lies outside the buffer.
void DrawConst_SubArenaFrame(uint32_t slot, uint32_t framesInFlight) {
  // The guard workers zero this frame's chunks ahead of the draws, through
  // DrawConst_PrezeroChunk and these chunk states; the last frame's queue ends first.
  GuardPool* pool = GuardPool_Process();
  // The drain has to come before the fields below change, because workers compute their target
  // address from regionBase and check chunk numbers against chunks.
  if (pool) pool->DrainPrezero();
  g_sub.lastUsed = g_sub.used;
  g_sub.used = 0;
  g_sub.chunks = 0;
  g_sub.watermark = 0;
  if (!Arms().prezero || R == nullptr || R->sharedSubArena.size == 0 || framesInFlight == 0) {
    // With no slots, ArenaAllocShared fails at once and DrawConstants puts its shared blocks in
    // the main arena.
    g_sub.slotCount = 0;
    return;
  }
  const uint64_t region = R->sharedSubArena.size / framesInFlight;
  g_sub.regionBase = region * slot;
  g_sub.slotCount = uint32_t(region / kSharedSlotBytes);
  // Guesses this frame's need as the last frame's use plus a quarter, with 255 added before
  // dividing into chunks. A last use of 1000 slots gives 1250, then 1505 divided by
  // kPrezeroChunkSlots.
  const uint64_t fromLast = (uint64_t(g_sub.lastUsed) * 5 / 4 + 255) / kPrezeroChunkSlots;
  // The smallest of three limits: the whole chunks that fit in the region, the estimate, and the
  // size of the state table.
  const uint64_t q = std::min<uint64_t>(
      {g_sub.slotCount / kPrezeroChunkSlots, fromLast, uint64_t(kPrezeroMaxChunks)});
  g_sub.chunks = uint32_t(q);
  // Slots below this mark lie in chunks a worker may fill, so a draw must check the chunk state
  // before using one. Slots at or above it have no such chunk.
  g_sub.watermark = uint32_t(q) * kPrezeroChunkSlots;
  // The states must be back at 0 before the chunks are posted, or the workers would take last
  // frame's chunks as already done and skip them.
  for (uint32_t i = 0; i < kPrezeroMaxChunks; ++i)
    std::atomic_ref<uint8_t>(g_sub.chunkState[i]).store(0, std::memory_order_release);
  if (pool && g_sub.chunks != 0)
    pool->PostPrezero(
        g_sub.chunks, [](void*, uint32_t chunk) { return DrawConst_PrezeroChunk(chunk); }, nullptr);
}

// Run by the guard workers. It returns false when the chunk is out of range or has already been
// claimed by another thread or a draw, and then writes nothing.
bool DrawConst_PrezeroChunk(uint32_t chunk) {
  if (chunk >= g_sub.chunks || !ChunkCas(chunk, 0, 1)) return false;
  uint8_t* base = static_cast<uint8_t*>(R->sharedSubArena.mapped) + g_sub.regionBase +
                  uint64_t(chunk) * kPrezeroChunkSlots * kSharedSlotBytes;
  // The poison arm fills with 0xAA, so anything that relies on zeros in a block marked as
  // prezeroed shows up.
  std::memset(base, Arms().prezeroPoison ? 0xAA : 0, kPrezeroChunkSlots * kSharedSlotBytes);
  g_drawStats.prezeroBytesOff.fetch_add(kPrezeroChunkSlots * kSharedSlotBytes,
                                        std::memory_order_relaxed);
  std::atomic_ref<uint8_t>(g_sub.chunkState[chunk]).store(2, std::memory_order_release);
  return true;
}

// Hands out the next slot of this frame's region. The result is an offset into sharedSubArena, not
// into the main arena; kArenaFail tells the caller to use the main arena. prezeroed tells whether
// the block is already filled or must still be zeroed.
uint64_t ArenaAllocShared(bool& prezeroed) {
  prezeroed = false;
  if (!Arms().prezero || R == nullptr || R->sharedSubArena.size == 0) return kArenaFail;
  const uint32_t n = g_sub.used;
  if (n >= g_sub.slotCount) {
    // A slot count of 0 means the frame has no region at all, which is not an overflow and must
    // not ask for a larger buffer.
    if (g_sub.slotCount != 0) {
      AddStat(g_drawStats.prezeroOverflow);
      R->subArenaWanted = std::max(R->subArenaWanted, 2 * R->sharedSubArena.size);
    }
    return kArenaFail;
  }
  g_sub.used = n + 1;
  const uint32_t chunk = n / kPrezeroChunkSlots;
  if (n < g_sub.watermark) {
    for (;;) {
      const uint8_t s = ChunkState(chunk);
      if (s == 0) {
        // No worker has started, so the draw takes the whole chunk and its blocks are zeroed one
        // at a time. Without this claim a worker could fill the chunk later and wipe constants
        // that draws had already written.
        if (ChunkCas(chunk, 0, 3)) break;
        continue;
      }
      // A worker is in the middle of filling this chunk. The draw has to wait, as the rest of the
      // fill would overwrite what it writes, and the time lost is added to prezeroDrainNs.
      if (s == 1) {
        const auto t0 = std::chrono::steady_clock::now();
        while (ChunkState(chunk) == 1) std::this_thread::yield();
        AddStat(g_drawStats.prezeroDrainNs,
                uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count()));
        continue;
      }
      // State 2 means a worker finished the chunk. State 3 means an earlier draw claimed it, so
      // this block still needs zeroing.
      prezeroed = s == 2;
      break;
    }
  } else {
    AddStat(g_drawStats.prezeroPastWatermark);
  }
  AddStat(prezeroed ? g_drawStats.prezeroHits : g_drawStats.prezeroInline);
  return g_sub.regionBase + uint64_t(n) * kSharedSlotBytes;
}

// Stage 0 is the vertex window and 1 the pixel window, as DrawConstants uses them; the mask keeps
// the index within those two.
uint64_t DrawAluConstVersion(uint32_t stage) {
  if (const split::DrawCtx* ctx = split::CurrentDraw()) return ctx->aluVersion[stage & 1];
  return Pm4_AluConstVersion(stage & 1);
}

uint64_t DrawFetchConstVersion() {
  if (const split::DrawCtx* ctx = split::CurrentDraw()) return ctx->fetchVersion;
  return Pm4_FetchConstVersion();
}

void DrawConst_SetPaletteSource(VsPalSource source) { g_paletteSource = source; }
void DrawConst_ResetStickyBound() { g_stickyBound = 0; }

// Turns the palette writes into a row bound and remembers it. Kind 0 trusts the covering writes,
// kind 2 reuses the last bound because nothing was written, and kind 1 falls back to the
// high-water mark. With covering extent 60, a partial extent of 40 gives 60, while a partial
// extent of 90 gives the high-water mark.
VsPalTake TakeVsPaletteBound() {
  const VsPalRecord r = g_paletteSource ? g_paletteSource() : CommandProcessorPalette();
  VsPalTake t;
  // Partial figures go in the upper 32 bits and covering ones in the lower; palcensus::Record
  // unpacks the bursts the same way.
  t.extents = uint64_t(r.partialExtent) << 32 | r.coverExtent;
  t.bursts = uint64_t(r.partialBursts) << 32 | r.coverBursts;
  if (r.coverBursts > 0 && r.partialExtent <= r.coverExtent) {
    t.kind = 0;
    t.bound = r.coverExtent;
    g_stickyBound = t.bound;
  } else if (r.coverBursts == 0 && r.partialBursts == 0) {
    t.kind = 2;
    t.bound = g_stickyBound;
  } else {
    t.kind = 1;
    t.bound = r.highWater;
    g_stickyBound = t.bound;
  }
  return t;
}

namespace palcensus {
void Record(const VsPalTake& take, uint32_t bound, uint32_t highWater, bool windowMoved) {
  auto add = [](int i, uint64_t n = 1) { t[i].fetch_add(n, std::memory_order_relaxed); };
  add(kCopies);
  add(take.kind == 0 ? kCleanCover : take.kind == 1 ? kDirtyFallback : kReuse);
  if (bound == 0) add(kNeverBound);
  if (windowMoved) add(kWindowMoved);
  add(kBurstCover, take.bursts & 0xFFFFFFFFu);
  add(kBurstPartial, take.bursts >> 32);
  add(kFullBytes, kBlockBytes);
  const uint64_t top = std::min<uint32_t>(bound, 255);
  // Rows 0 to 3 plus rows 8 to the bound, at 16 bytes each. Bound 20 gives 4 + 13 rows, or 272
  // bytes, against 4096 for a full copy. Single rows copied from the shader's list are not
  // counted.
  add(kBoundedBytes, bound == 0 ? kBlockBytes : (4 + (top >= 8 ? top - 7 : 0)) * 16);
  add(kHighWaterBytes, (uint64_t(std::min<uint32_t>(highWater, 255)) + 1) * 16);
  add(kBoundRegs, bound);
  // The last bucket also collects every bound too large for the buckets before it.
  add(kHist0 + std::min<int>(int(bound / kRegsPerBucket), kHistBuckets - 1));
}
}  // namespace palcensus

// Copies the rows a shader needs to the same positions they have in the window, so its indices
// stay valid. Rows outside the rule are left as they were in the arena. Bound 0 on an indexing
// shader means the bound is unknown, and the whole window is copied.
void CopyConstWindow(uint32_t* dst, const uint32_t* src, const ShaderMeta& meta, uint32_t bound) {
  const DrawConstArms& a = Arms();
  const bool full = a.gatherOff || (meta.aluDynamic && bound == 0);
  if (full) {
    std::memcpy(dst, src, kBlockBytes);
    return;
  }
  // The fill has to come before the copies, or it would overwrite them.
  if (a.gatherFill) std::fill(dst, dst + 1024, kFillWord);
  if (!a.gatherNoC0Always) std::memcpy(dst, src, 64);
  uint32_t top = 0;
  bool first = true;
  if (!meta.aluDynamic) {
    for (int32_t r : meta.aluConsts) {
      if (r < 0 || r > 255) continue;
      // The poison drops the first valid row of the list, which gives the verifier a missing row
      // to find unless the forced copy of rows 0 to 3 already supplied it.
      if (first && a.gatherPoison) {
        first = false;
        continue;
      }
      first = false;
      CopyRow(dst, src, uint32_t(r));
    }
  } else {
    top = std::min<uint32_t>(bound, 255);
    const uint32_t copyTop = (a.gatherPoison && top >= 9) ? top - 1 : top;
    // Word 32 is the start of row 8. With bound 20 this copies rows 8 to 20, 13 rows or 208 bytes;
    // the poison stops at row 19.
    if (copyTop >= 8) std::memcpy(dst + 32, src + 32, (copyTop - 7) * 16);
    // Listed rows that the range copy does not reach are copied singly: rows 4 to 7, rows above
    // the bound, and rows 0 to 3 when they were not forced.
    for (int32_t r : meta.aluConsts)
      if (r >= 0 && r <= 255 &&
          ((r >= 4 && r <= 7) || uint32_t(r) > top || (a.gatherNoC0Always && r <= 3)))
        CopyRow(dst, src, uint32_t(r));
  }
  if (!a.verifyGather) return;
  // The verifier: what the path claims against a full copy of the source.
  static thread_local uint32_t fullCopy[1024];
  std::memcpy(fullCopy, src, kBlockBytes);
  bool claimed[256];
  ClaimedRows(meta, bound, claimed);
  ++g_fig.gatherChecked;
  for (uint32_t r = 0; r < 256; ++r) {
    if (!claimed[r] || std::memcmp(dst + 4 * r, fullCopy + 4 * r, 16) == 0) continue;
    const uint64_t n = ++g_fig.gatherBad;
    if (meta.aluDynamic) ++g_fig.gatherBadBounded;
    if (n <= 8) {
      if (meta.aluDynamic)
        std::fprintf(stderr,
                     "[vk] ** bounded dynamic copy differs from the full copy inside its own "
                     "claim (bound c%u)\n",
                     bound);
      else
        std::fprintf(stderr,
                     "[vk] ** const gather: register %u differs from the full copy (%zu "
                     "registers in this shader's list)\n",
                     r, meta.aluConsts.size());
    }
    // One differing row is enough, so each checked copy counts once at most.
    break;
  }
}

// Reads entries such as "12.w=0.5", which becomes row 12, component 3, factor 0.5. A bad entry is
// logged and left out while the rest still count, and empty entries are passed over. Null text
// gives an empty list.
std::vector<PsConstScale> ParsePsConstScale(const char* text, FILE* log) {
  std::vector<PsConstScale> out;
  std::string all(text ? text : "");
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    if (comma == std::string::npos) comma = all.size();
    const std::string entry = all.substr(pos, comma - pos);
    pos = comma + 1;
    if (entry.empty()) {
      if (comma == all.size()) break;
      continue;
    }
    // row '.' component '=' factor
    char* end = nullptr;
    const char* s = entry.c_str();
    // strtoul would accept leading spaces and a sign, so the entry must start with a digit.
    bool ok = std::isdigit(static_cast<unsigned char>(s[0])) != 0;
    const unsigned long row = ok ? std::strtoul(s, &end, 10) : 0;
    // The terminator is ruled out before strchr, because strchr also finds the terminating zero
    // and would take a cut-off entry such as "12." as a match.
    ok = ok && row <= 255 && end[0] == '.' && end[1] != '\0' && std::strchr("xyzw", end[1]) &&
         end[2] == '=';
    float factor = 0;
    char comp = 0;
    if (ok) {
      comp = end[1];
      const char* f = end + 3;
      double value = 0;
      ok = Env_ParseFloat(f, -FLT_MAX, FLT_MAX, &value);
      factor = float(value);
    }
    if (!ok) {
      if (log)
        std::fprintf(log,
                     "[vk] TG_VK_PS_CONST_SCALE: cannot parse '%s' (expected "
                     "<row 0..255>.<x|y|z|w>=<factor>, comma-separated)\n",
                     entry.c_str());
      if (comma == all.size()) break;
      continue;
    }
    const uint32_t component = comp == 'x' ? 0 : comp == 'y' ? 1 : comp == 'z' ? 2 : 3;
    out.push_back({uint32_t(row), component, factor});
    if (log)
      std::fprintf(log, "[vk] TG_VK_PS_CONST_SCALE: pc(%u).%c *= %g\n", uint32_t(row), comp,
                   double(factor));
    if (comma == all.size()) break;
  }
  return out;
}

void DrawConst_SetPsConstScale(const std::vector<PsConstScale>& list) {
  // Marking the list as loaded stops a later PsScaleList from replacing it with the environment's
  // list.
  g_psScaleLoaded = true;
  g_psScale = list;
}

void DrawConst_FrameBegin() {
  // The records hold arena offsets from the frame that just ended, so they must not serve a draw
  // of the new one. The sticky palette bound is left alone.
  g_vsMemo.valid = false;
  g_psMemo.valid = false;
}

DrawConstFigures DrawConst_Figures() { return g_fig; }

// Finds or builds the two constant blocks and a shared block for one draw. It looks up the memo,
// allocates, copies and patches what was not served, then fills in the addresses. False means an
// allocation failed and out must not be used for drawing.
bool DrawConstants(const uint32_t* regs, const ShaderMeta& vs, const ShaderMeta& ps,
                   DrawConstBlocks& out) {
  static const bool classifierSet = [] {
    census::SetXformClassifier(&SceneXformForm);
    return true;
  }();
  (void)classifierSet;
  const DrawConstArms& a = Arms();
  const std::vector<PsConstScale>& scale = PsScaleList();
  const uint32_t vb = regs[kRegVsConst] & 0x1FF, pb = regs[kRegPsConst] & 0x1FF;
  const uint64_t vver = DrawAluConstVersion(0), pver = DrawAluConstVersion(1);
  const uint64_t frame = R->frameNo;
  out = DrawConstBlocks{};
  out.vsBase = vb;
  out.psBase = pb;
  // The versions split the file at row 256, so a window anywhere else is never served.
  const bool memoMay = !a.noConstMemo && scale.empty() && g_memoFrame == frame;
  const bool vHit = memoMay && vb == 0 && g_vsMemo.valid && g_vsMemo.version == vver &&
                    g_vsMemo.base == vb && (a.gatherOff || g_vsMemo.meta == &vs);
  const bool pHit = memoMay && pb == 256 && g_psMemo.valid && g_psMemo.version == pver &&
                    g_psMemo.base == pb && (a.gatherOff || g_psMemo.meta == &ps);
  Add(kConstMemoLookups, 2);
  Add(kConstMemoDraws);
  g_fig.memoLookups += 2;
  // A hit reuses the earlier block and takes no arena space.
  out.vsOffset = vHit ? g_vsMemo.offset : ArenaAlloc(kBlockBytes, 256);
  out.psOffset = pHit ? g_psMemo.offset : ArenaAlloc(kBlockBytes, 256);
  bool prezeroed = false;
  out.sharedOffset = ArenaAllocShared(prezeroed);
  out.sharedInSubArena = out.sharedOffset != kArenaFail;
  if (!out.sharedInSubArena) {
    prezeroed = false;
    out.sharedOffset = ArenaAlloc(kSharedBytes, 256);
  }
  out.prezeroed = prezeroed;
  // Leaves before either memo record is written, so the memo cannot name a block that was
  // allocated but not filled.
  if (out.vsOffset == kArenaFail || out.psOffset == kArenaFail || out.sharedOffset == kArenaFail)
    return false;
  if (vb != 0 || pb != 256)
    TG_COUNT_OWN("draw: the guest moved its ALU constant WINDOW away from 0/256");
  // When the frame has changed, both lookups above missed, so both records are rewritten further
  // down before the next draw can match this frame number.
  g_memoFrame = frame;
  if (a.fetchMemoCensus) FetchMemoCensus(regs);
  uint8_t* const shared = out.sharedInSubArena
                              ? static_cast<uint8_t*>(R->sharedSubArena.mapped) + out.sharedOffset
                              : static_cast<uint8_t*>(R->arena.mapped) + out.sharedOffset;
  // The zeroing below writes these lines of a block nothing has touched this frame: asked for
  // now, they arrive while the constant blocks are copied. The next draw's block most likely
  // lies as far on as this one lies from the last: asked for now, it has a whole draw to come.
  if (!prezeroed) {
    SharedBlock_Prefetch(shared);
    const uint64_t size = out.sharedInSubArena ? R->sharedSubArena.size : R->arena.size;
    if (g_lastShared.sub == out.sharedInSubArena && g_lastShared.offset < out.sharedOffset) {
      // Assumes equal spacing: a last block at 4096 and this one at 12288 give 20480 for the next.
      // The test below keeps the whole guessed block inside the buffer.
      const uint64_t next = 2 * out.sharedOffset - g_lastShared.offset;
      if (next <= size && size - next >= kSharedBytes)
        SharedBlock_Prefetch(shared + (next - out.sharedOffset));
    }
  }
  g_lastShared = {out.sharedOffset, out.sharedInSubArena};

  uint8_t* arena = static_cast<uint8_t*>(R->arena.mapped);
  uint32_t* vsBlock = reinterpret_cast<uint32_t*>(arena + out.vsOffset);
  uint32_t* psBlock = reinterpret_cast<uint32_t*>(arena + out.psOffset);
  const uint32_t* vsrc = regs + kRegAlu + 4 * vb;
  const uint32_t* psrc = regs + kRegAlu + 4 * pb;
  out.vsServed = vHit;
  out.psServed = pHit;
  if (vHit) {
    ++g_fig.memoVsHits;
    Add(kConstMemoVsServed);
    Add(kConstMemoServed);
    out.fovResult = g_vsMemo.fovResult;
    out.aspectResult = g_vsMemo.aspectResult;
  } else {
    // Worked out just on a miss, so a served draw takes no palette record and leaves the sticky
    // bound unchanged.
    const uint32_t bound = Bound(vs, vb);
    CopyConstWindow(vsBlock, vsrc, vs, bound);
    // Has to follow CopyConstWindow, which would otherwise put the unpatched rows 0 to 3 back over
    // the patched ones.
    const ProjPatchOutcome o = ProjectionRows(vsBlock, vsrc);
    out.fovResult = o.fovResult;
    out.aspectResult = o.aspectResult;
    g_vsMemo = {true, &vs, vver, vb, out.vsOffset, bound, o.fovResult, o.aspectResult};
  }
  if (pHit) {
    ++g_fig.memoPsHits;
    Add(kConstMemoPsServed);
    Add(kConstMemoServed);
  } else {
    CopyConstWindow(psBlock, psrc, ps, 0);
    // Works on the block just copied and comes before the record is stored, so a served pixel
    // block already carries the bias.
    ApplyShadowBias(psBlock, psrc, ps);
    g_psMemo = {true, &ps, pver, pb, out.psOffset, 0, 0, 0};
  }
  if (a.verifyConstMemo && (vHit || pHit)) VerifyMemo(regs, vs, ps, vb, pb, vsBlock, psBlock);
  ExposureTrace(regs, pb);
  // Applied in place after the copy and the bias. Entries are applied in list order, so two for
  // the same component multiply together. A list that is not empty also turns off memo hits above,
  // so each draw scales a fresh block and not one already scaled.
  if (!scale.empty()) {
    for (const PsConstScale& s : scale) {
      float f;
      std::memcpy(&f, psBlock + 4 * s.row + s.component, 4);
      f *= s.factor;
      std::memcpy(psBlock + 4 * s.row + s.component, &f, 4);
    }
    ++g_fig.psScaled;
    TG_COUNT_OWN("draw: a PIXEL constant was scaled by TG_VK_PS_CONST_SCALE");
    // A scaled block differs from its registers: it is never served again.
    g_psMemo.valid = false;
  }
  if (out.sharedInSubArena) {
    out.shared = static_cast<uint8_t*>(R->sharedSubArena.mapped) + out.sharedOffset;
    out.sharedAddress = R->sharedSubArena.address + out.sharedOffset;
  } else {
    out.shared = arena + out.sharedOffset;
    out.sharedAddress = R->arena.address + out.sharedOffset;
  }
  out.vsAddress = R->arena.address + out.vsOffset;
  out.psAddress = R->arena.address + out.psOffset;
  // A block filled by a worker skips this step, which is the time the early zeroing saves on the
  // draw thread.
  if (!out.prezeroed) SharedBlock_Zero(out.shared, vs);
  return true;
}

// Call this after DrawConstants has filled the blocks, because the snapshots taken here are what
// later contents are compared with. It copies both windows twice, once for each list, so it does
// nothing unless the detector is armed.
void DrawConst_RecordRace(const uint32_t* regs, const DrawConstBlocks& blocks, const ShaderMeta& vs,
                          const ShaderMeta& ps, uint64_t drawIndex) {
  if (!Arms().constRace || blocks.vsOffset == kArenaFail || blocks.psOffset == kArenaFail) return;
  const uint8_t* arena = static_cast<const uint8_t*>(R->arena.mapped);
  ConstRef ref;
  ref.drawIndex = drawIndex;
  ref.windowOffset = regs[kRegWindowOffset];
  ref.vsOffset = blocks.vsOffset;
  ref.psOffset = blocks.psOffset;
  ref.vs = &vs;
  ref.ps = &ps;
  // The first 64 bytes are rows 0 to 3 as they stand in the block, after the projection patch, not
  // as they are in the registers.
  std::memcpy(ref.projection, arena + blocks.vsOffset, 64);
  ref.vsWords.resize(1024);
  ref.psWords.resize(1024);
  std::memcpy(ref.vsWords.data(), arena + blocks.vsOffset, kBlockBytes);
  std::memcpy(ref.psWords.data(), arena + blocks.psOffset, kBlockBytes);
  g_constRefs.push_back(std::move(ref));

  // What the end of recording re-checks: the live windows, their copies and the registers each
  // shader reads (all of them when it indexes its constants).
  uint8_t* live = static_cast<uint8_t*>(R->arena.mapped);
  ConstRaceRef race;
  race.draw = uint32_t(drawIndex);
  // These point into the mapped arena itself, so the mapping must stay in place until the
  // references have been re-checked.
  race.vsLive = live + blocks.vsOffset;
  race.psLive = live + blocks.psOffset;
  race.vsOffset = uint32_t(blocks.vsOffset);
  race.windowOffset = regs[kRegWindowOffset];
  race.vsCopy.assign(race.vsLive, race.vsLive + kBlockBytes);
  race.psCopy.assign(race.psLive, race.psLive + kBlockBytes);
  auto reads = [](const ShaderMeta& m, bool& all, std::vector<uint16_t>& list) {
    all = m.aluDynamic;
    // Numbers outside the window are dropped, which also keeps each one within the range of
    // uint16_t.
    for (int32_t c : m.aluConsts)
      if (c >= 0 && c < 256) list.push_back(uint16_t(c));
  };
  reads(vs, race.vsReadsAll, race.vsRegs);
  reads(ps, race.psReadsAll, race.psRegs);
  ConstRace_Add(std::move(race));
}

// Run this before the frame's first draw: it drops the memo, empties the race references and
// restarts the shared slots at 0. Running it between draws of one frame would hand out slots that
// are already in use.
void DrawPath_ConstantsFrame(uint32_t slot, uint32_t framesInFlight) {
  DrawConst_FrameBegin();
  // The end of recording re-checks the references; whatever is left belongs to no frame.
  g_constRefs.clear();
  DrawConst_SubArenaFrame(slot, framesInFlight);
}
