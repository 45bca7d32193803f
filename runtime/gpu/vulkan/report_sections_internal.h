// The statistics report's measuring sections, printed from a plain copy of the figures so that
// the report only reads the live statistics and tests can seed every gate.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "runtime/gpu/draw_stats.h"

namespace report {

inline constexpr int kGpClasses = 13;
inline constexpr int kCycClasses = 3;

struct ExtentRow {
  uint32_t width = 0, height = 0;
  uint64_t passes = 0, ns = 0;
};
struct CopySurface {
  uint32_t key = 0;  // bit 31 marks depth
  uint64_t deadCopies = 0, deadPixels = 0;
  size_t rects = 0;
};
struct TexSourceRow {
  uint32_t key = 0;  // bit 31 marks depth
  uint32_t width = 0, height = 0, format = 0;
  uint64_t uploads = 0, zeroUploads = 0, snapshotServed = 0, snapshotTooOld = 0, maxAge = 0;
  bool resolveDest = false;
  int guestNonZero = -1;  // -1 unknown, else whether the source's guest bytes are non-zero now
};
using DimClass = DimCensusClass;
using DimCase = DimCensusCase;
struct GuardAddrRow {
  uint32_t address = 0, width = 0, height = 0, format = 0;
  uint64_t bytes = 0, stale = 0, hits = 0;
};

struct Figures {
  uint64_t frames = 1;  // the renderer's frame number, at least 1
  // Texture memo and uploads.
  uint64_t texMemoHits = 0, texMemoMiss = 0, texMemoDisagree = 0, texGen = 0;
  uint64_t texRealUploads = 0, texUploadBytes = 0, texUploadNs = 0, texUploadMaxBytes = 0;
  uint64_t texDecodeNs = 0, texDecAllocNs = 0, texDecBaseNs = 0, texDecMipNs = 0,
           texDecMipChkNs = 0, texDecScanNs = 0, texDecGuardNs = 0, texDecImageNs = 0,
           texDecBaseUnits = 0;
  uint64_t mgChecked = 0, mgDisagree = 0;
  uint64_t ciN = 0, ciAllocBytes = 0, ciCreateNs = 0, ciReqNs = 0, ciAllocNs = 0, ciBindNs = 0,
           ciViewNs = 0;
  uint64_t imgPooled = 0, imgBlockAllocs = 0, imgDedicated = 0, imgPoolWasteBytes = 0;
  uint64_t texBatchJobs = 0, texBatchFlushes = 0, texBatchMaxJobs = 0, texBatchFullFlushes = 0;
  uint64_t texFlushes = 0, texFlushNs = 0, texSlotStalls = 0, texSlotStallNs = 0;
  bool texFlushWait = false;
  uint64_t immN = 0, immTotalNs = 0, immWaitNs = 0;
  // GPU regions and pipeline statistics.
  uint64_t gpFrames = 0, gpTotalNs = 0, gpAttribNs = 0;
  uint64_t gpNs[kGpClasses] = {}, gpN[kGpClasses] = {};
  uint64_t stN[kGpClasses] = {}, stSum[kGpClasses][6] = {};
  uint64_t stOverflow = 0, stBadRead = 0, gpOverflow = 0, gpBadRead = 0;
  uint32_t internalW = 0, internalH = 0, edramW = 0, edramH = 0;
  uint64_t gpResolvePixels = 0, gpClearN = 0, gpClearFullPixels = 0, gpClearScopedPixels = 0;
  bool noDeferredClear = false;
  std::vector<ExtentRow> gpExtents[5];
  // Resolve/begin cycles.
  uint64_t cycN[kCycClasses] = {}, cycResolveNs[kCycClasses] = {}, cycBeginNs[kCycClasses] = {},
           cycBroke[kCycClasses] = {};
  // Draw-path figures (DrawReport order) and the residue shaders.
  uint64_t d[kDrawReportCount] = {};
  std::vector<std::pair<uint64_t, uint64_t>> residue;
  bool constGatherPoison = false;
  // Draw-order gate, vertical-waste census, constant memo.
  bool orderGateArmed = false, orderPoison = false, parallelRecord = false;
  uint64_t orderFramesChecked = 0, orderFailed = 0;
  bool vcullArmed = false;
  void (*vcullDump)(FILE*) = nullptr;
  bool noConstMemo = false;
  // Stream store, copy census, mirror.
  uint64_t persistGrowN = 0, persistGrowNs = 0;
  uint64_t ccCopies = 0, ccDead = 0, ccPixels = 0, ccDeadPixels = 0, ccSampleMarks = 0;
  std::vector<CopySurface> ccSurfaces;
  bool mirrorInUse = false;
  uint64_t mirrorBytes = 0, mirrorCopies = 0, mirrorDevHits = 0, mirrorHostHits = 0;
  // Parallel recording (beside the draw-path figures).
  uint64_t prChunks = 0, prPumpHelped = 0, prCaptured = 0, prTailDraws = 0, prTailInstances = 0,
           prEmptyInstances = 0, prWaitNs = 0, prOverflowInline = 0;
  // Switches of the later sections.
  bool fetchMemoCensus = false, noBindBatch = false, verifyBindBatch = false,
       verifyBindBatchPoison = false, bindRunCensus = false, guardCensus = false, prezero = false,
       pdcCensus = false, dedupCensus = false;
  // Pre-zero figures kept in DrawPathStats.
  uint64_t pzHits = 0, pzMisses = 0, pzBytesPre = 0, pzBytesInline = 0, pzWorkerNs = 0,
           pzDrainNs = 0, pzBeyondWatermark = 0, pzOverflow = 0;
  uint64_t stencilDraws = 0;
  // Texture tables.
  bool texCensus = false, dimCensus = false, guardEveryFetch = false, guardPoison = false;
  std::vector<TexSourceRow> texSources;
  std::vector<DimClass> dimClasses;
  std::vector<DimCase> dimCases;
  uint64_t guardChecks = 0, guardSkipped = 0, guardStale = 0, guardReuploads = 0, guardBytes = 0;
  uint64_t guardHistCount[12] = {}, guardHistBytes[12] = {};
  std::vector<GuardAddrRow> guardAddrs;
  size_t guardAddrTotal = 0;
  // False when the renderer's own tables could not be copied (the report ran off its thread):
  // the sections then print their totals without the per-entry lists.
  bool tables = true;
};

// The sections, each printing only behind its own gate, in the report's order.
void TexMemo(FILE* out, const Figures& f);
void WorstFrameUploads(FILE* out, const Figures& f);  // inside the worst-frames block
void GpuRegions(FILE* out, const Figures& f);
void CycleCost(FILE* out, const Figures& f);
void ResidueAndPatches(FILE* out, const Figures& f);
void ConstGather(FILE* out, const Figures& f);
void OrderVcullConstMemo(FILE* out, const Figures& f);
void StoreCopyMirror(FILE* out, const Figures& f);
void BindsAndParallel(FILE* out, const Figures& f);
void LateCensuses(FILE* out, const Figures& f);
void TextureTables(FILE* out, const Figures& f);

// Closes an open bind run in a copy of the draw-path figures (the run counts once).
void CloseBindRun(uint64_t d[kDrawReportCount]);

}  // namespace report
