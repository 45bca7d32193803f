// Figures the draw path and the caches keep for the renderer's periodic lines, the frame trace
// and the statistics report. They stay 0 until those parts count; each is a single-writer
// relaxed atomic, so the frame end and the exit paths read them without a lock.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

// The single writer's addition to one of these figures: a relaxed load and store. A locked
// add would make the draw thread wait for every store it still has in flight.
inline void StatAdd(std::atomic<uint64_t>& figure, uint64_t n = 1) {
  figure.store(figure.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct DrawPathStats {
  // Draws the draw path skipped on purpose (TG_VK_NO_DRAW), in total and this frame.
  std::atomic<uint64_t> nodrawTotal{0};
  std::atomic<uint32_t> nodrawFrame{0};
  // The pre-zeroed draw-constant blocks.
  std::atomic<uint64_t> prezeroHits{0}, prezeroInline{0}, prezeroBytesOff{0}, prezeroBytesInline{0},
      prezeroWorkerNs{0}, prezeroDrainNs{0}, prezeroPastWatermark{0}, prezeroOverflow{0};
  // Draws whose shared constant block was partly not written, and the bytes not written.
  std::atomic<uint64_t> sharedZeroDraws{0}, sharedZeroBytes{0};
  // Texture uploads (count, bytes, upload and decode nanoseconds) and pipelines created.
  std::atomic<uint64_t> texUploads{0}, texBytes{0}, texUploadNs{0}, texDecodeNs{0};
  std::atomic<uint64_t> pipesCreated{0};
  // The one-entry pipeline cache and the pipeline table's size.
  std::atomic<uint64_t> pipeCacheHits{0}, pipeCacheMisses{0}, pipeTableSize{0};
  // Pipeline creation time, the worst single creation and its frame.
  std::atomic<uint64_t> pipeNs{0}, pipeWorstNs{0}, pipeWorstFrame{0};
  // Draws that enabled the stencil test or asked for a polygon offset.
  std::atomic<uint64_t> stencilDraws{0}, polyOffsetDraws{0};
  // Title hooks folded into the draw path, and the flat stream table's growth.
  std::atomic<uint64_t> hookFoldFolded{0}, hookFoldLive{0}, hookFoldFetchFolded{0},
      hookFoldFetchLive{0};
  std::atomic<uint64_t> flatGrows{0}, flatGrowNs{0}, flatGrowWorstNs{0};
  // Table sizes and the per-frame arena's high water, in bytes.
  std::atomic<uint64_t> shaderCount{0}, textureCount{0}, arenaHighWater{0};
  std::atomic<uint64_t> pipelineCache{0};  // 1 while a Vulkan pipeline cache is in use
};
extern DrawPathStats g_drawStats;

// The cross-frame stream store's running totals (the recording thread writes, the reports
// read). Bytes beside each count; the class counters name the guard check each entry took.
struct StreamStoreStats {
  std::atomic<uint64_t> reused{0}, reusedBytes{0}, added{0}, addedBytes{0}, rewritten{0},
      rewrittenBytes{0};
  std::atomic<uint64_t> mirrorReads{0}, storeReads{0}, storeFull{0}, dropped{0};
  std::atomic<uint64_t> arenaCopies{0}, arenaBytes{0}, frameHits{0};
  std::atomic<uint64_t> hashedBytes{0}, frameHashedBytes{0};  // the second: this frame (state)
  std::atomic<uint64_t> poolServed{0}, inlineHashes{0}, poolFiled{0};
  std::atomic<uint64_t> provenChecks{0}, provenBytes{0}, speculative{0}, speculativeBytes{0},
      probe{0}, probeBytes{0}, dynamicChecks{0}, dynamicBytes{0}, budgetRefused{0};
  // Sampled default checks by size: below 32 KiB, 64, 128, 256, 512 KiB, 1, 2 MiB, 2 MiB or more.
  std::atomic<uint64_t> sampled[8] = {}, sampledBytes[8] = {};
  std::atomic<uint64_t> provenLatched{0}, provenOnFirstChange{0};
};
extern StreamStoreStats g_storeStats;
void StreamStoreStats_Reset();  // tests

// Plain copy of the figures, as the frame timing reads them.
struct DrawPathFigures {
  uint64_t nodrawTotal = 0;
  uint32_t nodrawFrame = 0;
  uint64_t prezeroHits = 0, prezeroInline = 0, prezeroBytesOff = 0, prezeroBytesInline = 0,
           prezeroWorkerNs = 0, prezeroDrainNs = 0, prezeroPastWatermark = 0, prezeroOverflow = 0;
  uint64_t sharedZeroDraws = 0, sharedZeroBytes = 0;
  uint64_t texUploads = 0, texBytes = 0, texUploadNs = 0, texDecodeNs = 0, pipesCreated = 0;
  uint64_t pipeCacheHits = 0, pipeCacheMisses = 0, pipeTableSize = 0;
  uint64_t pipeNs = 0, pipeWorstNs = 0, pipeWorstFrame = 0, stencilDraws = 0, polyOffsetDraws = 0;
  uint64_t hookFoldFolded = 0, hookFoldLive = 0, hookFoldFetchFolded = 0, hookFoldFetchLive = 0;
  uint64_t flatGrows = 0, flatGrowNs = 0, flatGrowWorstNs = 0;
  uint64_t shaderCount = 0, textureCount = 0, arenaHighWater = 0, pipelineCache = 0;
};
DrawPathFigures DrawPathStats_Read();

// What the draw path keeps of the frame being recorded for the capture pose and the exposure
// trace; written and read on the renderer's thread only.
struct DrawPathFrame {
  float firstVc[16][4] = {}, biggestVc[16][4] = {};  // vertex constants c0-c15
  uint32_t biggestVerts = 0;
  uint32_t exposureCount = 0;
  float exposureMin = 0, exposureMax = 0;
  bool drawIdActive = false;  // the frame is drawn as draw indices
  uint32_t prepass[2] = {};   // the draw path's depth-prepass counters
};
extern DrawPathFrame g_drawFrame;

// The draw path's and the stream store's own counters for the profiler window: the resolve-split
// census, parallel recording, the guard pool, the constant memo, the flat stream cache, the
// cross-frame stream store with its mirror, and the stream census. Counters are running totals
// (the window prints their growth); the entries marked "state" are current values. All stay 0
// until those parts count, so every line gated on them stays silent.
enum DrawProf : int {
  kResolveSplitOn,  // state: the resolve-split census samples 1 draw in 16
  kResolveSampled,
  kResolveVertexNs,
  kResolveVertexCalls,
  kResolveIndexNs,
  kResolveIndexCalls,
  kParRecordOn,  // state
  kParChunk0,    // chunks per recorder: workers 0-7, then the pump (index 8)
  kParChunkPump = kParChunk0 + 8,
  kParTailDraws,
  kParCaptured,
  kParSubmitWaitNs,
  kParPumpHelped,
  kParOverflowInline,
  kParBindOverflow,  // state: a bind overflow was seen
  kGuardWorkers,     // state
  kGuardServed,
  kGuardLookups,
  kGuardServedBytes,
  kGuardMissUnknown,
  kGuardMissPending,
  kGuardMissVariant,
  kGuardDispatches,
  kGuardBlocked,
  kGuardBlockedNs,
  kGuardMixUps,
  kGuardBusyNs,
  kGuardVerified,
  kGuardVerifyDisagree,
  kConstMemoOff,  // state: TG_VK_NO_CONST_MEMO
  kConstMemoServed,
  kConstMemoLookups,
  kConstMemoVsServed,
  kConstMemoPsServed,
  kConstMemoDraws,
  kConstMemoVerified,
  kConstMemoVerifyDisagree,
  kConstMemoPoison,  // state
  kFlatOff,          // state: TG_VK_NO_FLAT_CACHE
  kFlatLookups,
  kFlatProbes,
  kFlatVerified,
  kFlatVerifyDisagree,
  kFlatPoison,  // state
  kStoreOn,     // state
  kStoreFirstTouch,
  kStoreServed,
  kStoreServedBytes,
  kStoreFills,
  kStoreStale,
  kStoreEvicted,
  kStoreOverflow,
  kStoreGuardReadBytes,
  kGuardExactBytes,  // state: streams up to this size are guarded exactly
  kStoreSampled,
  kSampledCount0,  // eight size buckets, 16-32K up to >2M
  kSampledBytes0 = kSampledCount0 + 8,
  kPromoted = kSampledBytes0 + 8,
  kPromotedBytes,
  kPromoProven,
  kPromoProvenBytes,
  kPromoSpec,
  kPromoSpecBytes,
  kPromoProbe,
  kPromoProbeBytes,
  kLatchedProven,  // state: entries that ever latched proven
  kStoreEntries,   // state
  kProvenObs,
  kProvenChanged,
  kStoreUsedBytes,  // state
  kStoreCapBytes,   // state
  kStoreFlushes,
  kMirrorOn,  // state: the store has a device mirror
  kMirrorBytes,
  kMirrorCopies,
  kMirrorDevHits,
  kMirrorHostHits,
  kCensusLevel,  // state: TG_VK_STREAM_CENSUS level
  kStreamLookups,
  kStreamHits,
  kStreamCopiedBytes,
  kStreamMisses,
  kStreamSavedBytes,
  kCrossRepeat,
  kCrossRepeatBytes,
  kKindMisses0,  // vertex, index, vfetch
  kKindBytes0 = kKindMisses0 + 3,
  kKindRepeatBytes0 = kKindBytes0 + 3,
  kContentUnchanged = kKindRepeatBytes0 + 3,
  kContentRepeated,
  kContentUnchangedBytes,
  kGuardMissed,
  kRealChanges,
  kCensusPoison,  // state
  kDrawProfCount
};
extern std::atomic<uint64_t> g_drawProf[kDrawProfCount];
// Copies every entry (relaxed loads).
void DrawProf_Read(uint64_t out[kDrawProfCount]);

// A stream the census saw rewritten in place (census level 2): the draw path records, the
// profiler window takes the window's list.
struct StreamRewrite {
  uint32_t va = 0;
  uint64_t size = 0, endian = 0;
  uint32_t kind = 0;  // 0 vertex, 1 index, 2 vfetch
  uint64_t count = 0, firstFrame = 0, lastFrame = 0;
};
void DrawProf_NoteRewrite(uint32_t va, uint64_t size, uint64_t endian, uint32_t kind,
                          uint64_t frame);
// The window's records, one per distinct key; the store starts again empty.
std::vector<StreamRewrite> DrawProf_TakeRewrites();

// The draw path's reuse census (TG_VK_REUSE_CENSUS): running totals per draw and frame.
namespace reusecensus {
enum : int {
  kFrames,
  kDraws,
  kIdentical,     // identical to the same-ordinal draw of the previous frame
  kRun8,          // identical draws in runs of 8 or more
  kRun32,         // ... of 32 or more
  kRuns,          // identical runs
  kStreamCopied,  // register-identical but stream bytes copied this frame
  kDirty,         // draws with any stream copied
  kMisaligned,    // ordinals past the previous frame's end
  kOrdinalFull,
  kSetFull,
  kOrdinalNoAlu,
  kSetNoAlu,
  kCount
};
extern std::atomic<uint64_t> t[kCount];
}  // namespace reusecensus
extern std::atomic<bool> g_reuseCensus;

// The draw path's palette census (TG_VK_PALETTE_EXTENT_CENSUS): 44 running totals of dynamic
// vertex-constant copies, the last 32 a histogram of bound extents in 8-register buckets.
namespace palcensus {
constexpr int kHistBuckets = 32, kRegsPerBucket = 8;
enum : int {
  kCopies,
  kCleanCover,
  kDirtyFallback,
  kReuse,
  kNeverBound,
  kWindowMoved,
  kBurstCover,
  kBurstPartial,
  kFullBytes,
  kBoundedBytes,
  kHighWaterBytes,
  kBoundRegs,
  kHist0,
  kCount = kHist0 + kHistBuckets
};
extern std::atomic<uint64_t> t[kCount];
}  // namespace palcensus
extern std::atomic<bool> g_paletteCensus;

// The draw path's constant-race detector (TG_VK_CONST_RACE): draws whose constant windows
// changed between record and submit, as the end of recording finds them.
enum ConstRace : int {
  kRaceDraws,
  kRaceFrames,
  kRaceVsChanged,
  kRacePsChanged,
  kRaceProjChanged,  // in c0..c3
  kRaceCrossTile,    // on a slot shared across both tiles
  kRaceDirtyFrames,
  kRaceAffected,  // a register the draw's own shader reads moved
  kRaceAffectedProj,
  kRaceAffectedFrames,
  kRaceCount
};
extern std::atomic<uint64_t> g_race[kRaceCount];
extern std::atomic<bool> g_constRaceArmed;  // the detector is armed (ConstRaceOn)
// One draw's constant blocks as recorded: the draw, the window-offset register, the two block
// offsets in the per-frame arena, the two shaders' records, the vertex block's rows 0..3 and
// the words of both blocks at record time. Kept on the renderer's thread until the end of
// recording re-checks and empties the list.
struct ShaderMeta;
struct ConstRef {
  uint64_t drawIndex = 0;
  uint32_t windowOffset = 0;
  uint64_t vsOffset = 0, psOffset = 0;
  const ShaderMeta* vs = nullptr;
  const ShaderMeta* ps = nullptr;
  uint32_t projection[16] = {};
  std::vector<uint32_t> vsWords, psWords;
};
extern std::vector<ConstRef> g_constRefs;

// The frames that spent the most time building pipelines: 12 records and the tally of the frame
// being built, under one lock (the pipeline lookup adds, the report reads from any thread).
struct PipeTopRecord {
  uint64_t frame = 0, ns = 0;
  uint32_t count = 0;
};
constexpr int kPipeTopRecords = 12;
// One synchronous build of `ns` in frame `frame`: a new frame closes the previous one's tally
// first (PipeFrameFlush).
void PipeTally_Add(uint64_t frame, uint64_t ns);
// Closes the current tally: when it counts a pipeline, it replaces the record with the smallest
// build time (the first on a tie) if that is below the tally's; the tally's count and time
// become 0 in every case.
void PipeFrameFlush();
std::array<PipeTopRecord, kPipeTopRecords> PipeTop_Copy();
// Back to the start (tests).
void PipeTop_Reset();

// The draw path's running totals the statistics report reads (constant gather and its memos,
// projection-patch inputs, the bind-state cache and bind batching, parallel recording, the
// guard, pre-zero, per-draw mutation and stream-lookup censuses). Entries marked "state" are
// current values. All stay 0 until the draw path counts, so every section gated on them is
// silent.
enum DrawReport : int {
  kRepDraws,  // every draw the draw path processed over the run
  kRepPatchGathered,
  kRepPatchResidue,
  kRepPatchResidueRecognized,
  kRepPatchSrcChecked,
  kRepPatchSrcBad,
  kRepPatchSrcPoison,  // state: the projection-patch verifier is poisoned
  kRepGatherFull,
  kRepGatherGathered,
  kRepGatherDynBounded,
  kRepGatherDynamic,
  kRepGatherDwordsFull,
  kRepGatherDwordsCopied,
  kRepGatherDwordsDynBounded,
  kRepPatchMemoHits,
  kRepPatchMemoMisses,
  kRepPatchMemoChecked,
  kRepPatchMemoBad,
  kRepPatchMemoPoison,  // state
  kRepGatherChecked,
  kRepGatherBad,
  kRepGatherBadBounded,
  kRepOrderDrawsLogged,
  kRepConstMemoRunHits,
  kRepConstMemoRunMisses,
  kRepConstMemoVsHits,
  kRepConstMemoPsHits,
  kRepBindDraws,  // draws the bind-state cache saw
  kRepBindSkipPipeline,
  kRepBindSkipViewport,
  kRepBindSkipScissor,
  kRepBindSkipBlend,
  kRepBindSkipSets,
  kRepParBindOverflow,
  kRepFetchMemoHits,
  kRepFetchMemoMisses,
  kRepFetchMemoShaderMiss,
  kRepFetchMemoVersionMiss,
  kRepFetchMemoExactHits,
  kRepFetchMemoExactMisses,
  kRepBindBatchDraws,
  kRepBindBatchCalls,
  kRepBindVerifyChecked,
  kRepBindVerifyBad,
  kRepBrDraws,  // the bind-run census
  kRepBrOffered,
  kRepBrChanged,
  kRepBrRuns,
  kRepBrUntracked,
  kRepBrUntrackedDraws,
  kRepBrCurRun,                       // state: the open run's length
  kRepBrRunHist1,                     // run lengths 1..8, the last 8 or more
  kRepGcFrames = kRepBrRunHist1 + 8,  // the guard census
  kRepGcPumpBytes,
  kRepGcPumpHashes,
  kRepGcPumpNs,
  kRepGcPoolBytes,
  kRepGcPoolHashes,
  kRepPzDrainHelped,  // the pre-zero pool, beside DrawPathStats' figures
  kRepPzDrainWaits,
  kRepPzWaitNs,
  kRepPzWaits,
  kRepPzChunksPosted,
  kRepPzDispatches,
  kRepPzPumpClaims,
  kRepPzWorkerSkips,
  kRepPdcFrames,  // the per-draw mutation census
  kRepPdcDraws,
  kRepPdcArenaBumps,
  kRepPdcArenaBytes,
  kRepPdcPersistBumps,
  kRepPdcPersistBytes,
  kRepPdcStreamFinds,
  kRepPdcStreamInserts,
  kRepPdcStreamInsertNs,
  kRepPdcPersistFinds,
  kRepPdcPersistInserts,
  kRepPdcMirrorPushes,
  kRepPdcPersistNs,
  kRepPdcTexFinds,
  kRepPdcTexInserts,
  kRepPdcTexNs,
  kRepPdcDescWrites,
  kRepPdcDescNs,
  kRepPdcPipeFinds,
  kRepPdcPipeInserts,
  kRepPdcConstCopies,
  kRepPdcFetchWalks,
  kRepPdcSharedReads,
  kRepPdcSharedWrites,
  kRepDedupLookups,  // the stream de-duplication census
  kRepDedupRepeats,
  kRepDedupOverflow,
  kRepNoDriverRecordSkipped,
  kRepStencilSetsSkipped,
  kRepVbBinds,
  kRepVbRepeat,
  kRepIbBinds,
  kRepIbRepeat,
  kDrawReportCount
};
extern std::atomic<uint64_t> g_drawReport[kDrawReportCount];

// Shaders whose own constant list leaves out part of c0..c3, with the draws that used them:
// the draw path adds, the report reads a copy (the shader's hash is 0 once it left the table).
void DrawReport_AddResidue(uint64_t shaderHash, uint64_t draws);
std::vector<std::pair<uint64_t, uint64_t>> DrawReport_Residue();
void DrawReport_ResetResidue();  // tests

// The fetch-constant dimension census (TG_VK_DIM_CENSUS): per shader-declared dimension the
// fetches seen, the bits of the six constant dwords always set and ever set, and the values of
// dword 2 >> 26; and the fetches whose shader and constant disagree on the dimension.
struct DimCensusClass {
  int dim = 0;
  uint64_t fetches = 0;
  uint32_t always1[6] = {}, everSet[6] = {};
  std::vector<std::pair<uint32_t, uint64_t>> dword2Top;  // dword 2 >> 26, count
};
struct DimCensusCase {
  uint64_t ps = 0, vs = 0;
  uint32_t slot = 0;
  int shaderDim = 0, constantDim = 0;
  uint32_t dword = 0, width = 0, height = 0, format = 0;
  uint64_t count = 0;
};
void DrawReport_NoteDimFetch(int dim, const uint32_t dwords[6]);
void DrawReport_NoteDimCase(const DimCensusCase& c);  // counts one more of its case
std::vector<DimCensusClass> DrawReport_DimClasses();
std::vector<DimCensusCase> DrawReport_DimCases();
void DrawReport_ResetDim();  // tests

// One draw's reference to its constant windows in the per-frame arena, with copies taken when it
// was recorded (TG_VK_CONST_RACE): the draw path adds one per draw, the end of recording checks
// the list and empties it.
struct ConstRaceRef {
  uint32_t draw = 0;          // the draw's number in the frame
  uint8_t* vsLive = nullptr;  // the live windows, 4,096 bytes each
  uint8_t* psLive = nullptr;
  uint32_t vsOffset = 0;      // the vertex window's arena offset: draws sharing it share a slot
  uint32_t windowOffset = 0;  // 0 for the first tile's window
  std::vector<uint8_t> vsCopy, psCopy;          // the windows as recorded
  bool vsReadsAll = false, psReadsAll = false;  // the shader reads every constant
  std::vector<uint16_t> vsRegs, psRegs;         // else the 16-byte registers it lists
};
void ConstRace_Add(ConstRaceRef ref);
std::vector<ConstRaceRef> ConstRace_Take();
