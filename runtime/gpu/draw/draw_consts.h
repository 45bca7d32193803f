// A draw's constants: the vertex and pixel constant blocks in the per-frame arena (with the
// constant memo, the row gather and the palette bound), the projection and field-of-view
// patches of the vertex block, the pixel shadow bias, and the shared constant block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct ShaderMeta;

// ---------------------------------------------------------------------------------------------
// Arena blocks
// ---------------------------------------------------------------------------------------------

// Every allocation that cannot be served.
inline constexpr uint64_t kArenaFail = ~0ull;
// The shared block's slot pitch in the pre-zeroed sub-arena: 2192 rounded up to 256.
inline constexpr uint64_t kSharedSlotBytes = 2304;
inline constexpr uint32_t kPrezeroChunkSlots = 128;
inline constexpr uint32_t kPrezeroMaxChunks = 512;

// A byte offset into the per-frame arena, or kArenaFail (counted, a growth request, one line
// per frame). `align` is a power of two.
uint64_t ArenaAlloc(uint64_t len, uint64_t align);
// A byte offset into the shared sub-arena, or kArenaFail; `prezeroed` says whether the slot is
// already zero.
uint64_t ArenaAllocShared(bool& prezeroed);

// The sub-arena's frame: where this frame's slots start, how many there are, how many were
// handed out, and the chunks posted for pre-zeroing (state per chunk: 0 untouched, 1 being
// zeroed, 2 zeroed, 3 claimed by the draw thread).
struct SubArenaFrame {
  uint64_t regionBase = 0;
  uint32_t slotCount = 0;
  uint32_t used = 0;
  uint32_t lastUsed = 0;
  uint32_t watermark = 0;  // slots below it lie in posted chunks
  uint32_t chunks = 0;     // posted chunks
  uint8_t chunkState[kPrezeroMaxChunks] = {};
};
SubArenaFrame& DrawConst_SubArena();
// Frame begin: gives the frame slot its sub-arena region and posts the pre-zero chunks.
void DrawConst_SubArenaFrame(uint32_t slot, uint32_t framesInFlight);
// Zeroes posted chunk `chunk` when it is still untouched (0 -> 1 -> 2); false when another
// hand got there first. Any thread; the fill is 0xAA under TG_VK_PREZERO_POISON.
bool DrawConst_PrezeroChunk(uint32_t chunk);

// The constant versions of the draw being executed: the split consumer's draw context in
// two-thread mode, the command processor's otherwise. Stage 0 vertex (rows 0..255), 1 pixel.
uint64_t DrawAluConstVersion(uint32_t stage);
uint64_t DrawFetchConstVersion();

// One draw's palette bound.
struct VsPalTake {
  uint64_t extents = 0;  // low 32 bits cover extent, high 32 bits partial extent
  uint64_t bursts = 0;   // low 32 bits cover bursts, high 32 bits partial bursts
  uint32_t bound = 0;    // a row: 0, or at least 8
  uint8_t kind = 2;      // 0 covered, 1 high water, 2 unchanged
};
VsPalTake TakeVsPaletteBound();
// The palette record as the two sources give it, for tests: the taker reads through this.
struct VsPalRecord {
  uint32_t coverExtent = 0, partialExtent = 0, coverBursts = 0, partialBursts = 0;
  uint32_t highWater = 0;
};
using VsPalSource = VsPalRecord (*)();
void DrawConst_SetPaletteSource(VsPalSource source);  // null: the command processor
void DrawConst_ResetStickyBound();

// Builds one stage's block from the 256 source rows (dwords) by the copy rule of `meta`.
void CopyConstWindow(uint32_t* dst, const uint32_t* src, const ShaderMeta& meta, uint32_t bound);

// Arm switches, read once (tests replace them through DrawConstArms_Set).
bool GatherNoC0Always();
bool PatchInArena();
bool NoBoundedDynamic();
bool ConstGatherOff();
bool ConstRaceOn();

struct DrawConstArms {
  bool noArenaGrowth = false, gatherOff = false, noBoundedDynamic = false, gatherNoC0Always = false,
       patchInArena = false, noConstMemo = false, prezero = false, prezeroPoison = false,
       gatherFill = false, verifyGather = false, gatherPoison = false, verifyPatchSrc = false,
       verifyPatchSrcPoison = false, verifyConstMemo = false, verifyConstMemoPoison = false,
       constRace = false, paletteCensus = false, fetchMemoCensus = false;
};
const DrawConstArms& DrawConstArms_Get();
void DrawConstArms_Set(const DrawConstArms& arms);

// A pixel constant scale entry of TG_VK_PS_CONST_SCALE.
struct PsConstScale {
  uint32_t row = 0, component = 0;
  float factor = 1;
};
// Parses the comma-separated list "row.c=factor,..."; prints one line per entry on `log`
// (accepted or cannot-parse). Malformed entries are left out.
std::vector<PsConstScale> ParsePsConstScale(const char* text, FILE* log);
// Replaces the process's list (tests); the environment's is parsed on first use otherwise.
void DrawConst_SetPsConstScale(const std::vector<PsConstScale>& list);

// What step 13 gives the rest of the draw: three offsets, their device addresses, the shared
// block's host pointer and whether it came pre-zeroed, and the projection patch's outcome.
struct DrawConstBlocks {
  uint64_t vsOffset = kArenaFail, psOffset = kArenaFail, sharedOffset = kArenaFail;
  uint64_t vsAddress = 0, psAddress = 0, sharedAddress = 0;
  bool sharedInSubArena = false, prezeroed = false;
  bool vsServed = false, psServed = false;  // the constant memo served the block
  uint8_t* shared = nullptr;
  int fovResult = 0, aspectResult = 0;  // PatchFovProjection's and PatchWideProjection's
  uint32_t vsBase = 0, psBase = 256;    // window base rows
};
// Step 13: both constant blocks (memo, gather, palette bound, projection rows, shadow bias,
// verification, exposure trace, pixel scale), the shared block's allocation and its zeroing.
// False: the arena is exhausted and the draw is skipped.
bool DrawConstants(const uint32_t* regs, const ShaderMeta& vs, const ShaderMeta& ps,
                   DrawConstBlocks& out);
// After the push constants: a ConstRef for the draw under TG_VK_CONST_RACE.
void DrawConst_RecordRace(const uint32_t* regs, const DrawConstBlocks& blocks, const ShaderMeta& vs,
                          const ShaderMeta& ps, uint64_t drawIndex);
// Frame begin: nothing of the previous frame's memo may serve.
void DrawConst_FrameBegin();

// The constant memo's and the verifiers' running figures (tests and the reports).
struct DrawConstFigures {
  uint64_t memoLookups = 0, memoVsHits = 0, memoPsHits = 0;
  uint64_t memoVerified = 0, memoStale = 0;
  uint64_t gatherChecked = 0, gatherBad = 0, gatherBadBounded = 0;
  uint64_t patchSrcChecked = 0, patchSrcBad = 0;
  uint64_t psScaled = 0;
  uint64_t arenaExhausted = 0;
};
DrawConstFigures DrawConst_Figures();

// The palette census's tally of one take (TG_VK_PALETTE_EXTENT_CENSUS).
namespace palcensus {
void Record(const VsPalTake& take, uint32_t bound, uint32_t highWater, bool windowMoved);
}

// ---------------------------------------------------------------------------------------------
// Projection and field-of-view patches
// ---------------------------------------------------------------------------------------------

// c: c0..c3 (16 floats as bits). 0 not a projection, 1 raw, 2 composite; for 1 and 2 the
// vertical scale goes to scaleOut.
int SceneXformForm(const uint32_t* c, float* scaleOut);
float FovHalfRadThisFrame();
int AspectPatchMode();
bool AspectPatchActive();
bool NoWideFill();
// c: the vertex constants from c0 on (at least c9). 1 when c8/c9 map a full-screen fill quad.
int CoverQuadWindow(const uint32_t* c);
int PatchFovProjection(uint32_t* c, float halfDelta);
// 0 nothing, 1 raw adapted, 2 composite adapted, 3 raw left alone for a fill quad.
int PatchWideProjection(uint32_t* c, int isCoverQuad);
float FovScaleRatio(float scale, float halfDelta);
void ApplyShadowBias(uint32_t* dst, const uint32_t* src, const ShaderMeta& pixelMeta);
float ShadowBiasFactorThisFrame();
bool NoPatchMemo();
bool PatchMemoVerify();
bool PatchMemoVerifyPoison();
bool FovCensusArmed();
bool RtGeometryCensusArmed();

struct ProjArms {
  long fovDegrees = 0;    // TG_VK_FOV, 0 when unset or out of range
  long long fovFlip = 0;  // TG_TEST_FOV_FLIP
  bool fovRaw = false;    // TG_VK_FOV_RAW
  bool xformStrict = false;
  bool noWideFill = false;
  bool noPatchMemo = false, verifyPatchMemo = false, verifyPatchMemoPoison = false;
  float shadowBias = 0;  // TG_SHADOW_BIAS when above 0, else 0 (the setting decides)
};
const ProjArms& ProjArms_Get();
void ProjArms_Set(const ProjArms& arms);

// The spine's patch of one draw's c0..c3: `rows` holds the 16 dwords to patch (the register
// copy, or the block's own rows), `vsConsts` the vertex window in the register file (for the
// fill-quad test). `memo` false bypasses the memo; `count` false leaves the outcome counters
// alone (a verifier's second run).
struct ProjPatchOutcome {
  int fovResult = 0, aspectResult = 0;
  bool memoHit = false;
};
ProjPatchOutcome PatchVertexProjection(uint32_t* rows, const uint32_t* vsConsts, bool memo,
                                       bool count = true);
// The patch memo's figures.
struct PatchMemoFigures {
  uint64_t hits = 0, misses = 0, verified = 0, mismatches = 0;
};
PatchMemoFigures PatchMemo_Figures();
void PatchMemo_Clear();

// ---------------------------------------------------------------------------------------------
// Shared constant block
// ---------------------------------------------------------------------------------------------

struct SharedArms {
  bool fullZero = false, zeroPoison = false;
  uint32_t a2mMode = 2;
  bool a2mAnySurface = false, noAlphaTest = false, noClipPlanes = false, texcoordSwap = false,
       clipPoison = false;
  float clipBias = 0, clipShift = 0;
};
const SharedArms& SharedArms_Get();
void SharedArms_Set(const SharedArms& arms);

// Zeroing of a block that did not come pre-zeroed: scoped (fixed ranges and the listed
// dependent rows) or full.
void SharedBlock_Zero(uint8_t* block, const ShaderMeta& vs);
// Asks for the lines the scoped zero writes, ahead of it (a hint; nothing is written).
void SharedBlock_Prefetch(uint8_t* block);
// Step 17: texcoord swap mask, alpha threshold, alpha-to-mask mode, user clip planes, boolean
// and loop constants. `blocks` gives the window bases and the projection patch's outcome.
void SharedBlock_DrawState(uint8_t* block, const uint32_t* regs, const ShaderMeta& vs,
                           const DrawConstBlocks& blocks);
// Step 20: the dependent vertex-fetch table.
void SharedBlock_DependentFetches(uint8_t* memory, uint8_t* block, const uint32_t* regs,
                                  const ShaderMeta& vs);
// One user clip plane compensated for this draw's projection patches (the guest's vertex
// rows c0..c3 in `c`); the counters are the caller's.
struct ClipComp {
  bool fov = false, wide = false, narrow = false;
};
ClipComp CompensateClipPlane(float plane[4], const uint32_t* c, int fovResult, int aspectResult);
