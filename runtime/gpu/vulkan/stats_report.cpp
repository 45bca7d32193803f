// The renderer's statistics report: header, worst frames, pass sizes, GPU frame time, image
// barriers, then every counter. It only reads (the exit paths run it on other threads).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/census_internal.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/picture_internal.h"
#include "runtime/gpu/vulkan/report_censuses_internal.h"
#include "runtime/gpu/vulkan/report_sections_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/texture_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Collects the renderer's counters into one StatsFigures value and prints it to stderr in a fixed
// order. DumpStats takes the report lock, fills the general figures, has FillMore add the
// measuring sections, and passes the result to PrintReport, which formats it and hands many
// sections to the report printers. The `periodic` flag steers all of this: true means the
// renderer's own thread, which may close open tallies and walk the hash maps, while false leaves
// many plain counters at zero and omits those tables.
extern uint64_t g_passCount, g_passDraws, g_passMax, g_passHist[15], g_passHistDraws[15];
extern uint64_t g_cycN[3], g_cycResolveNs[3], g_cycBeginNs[3], g_cycBroke[3];
extern uint64_t g_gpResolvePixels, g_gpClearN, g_gpClearFullPixels, g_gpClearScopedPixels;
extern uint64_t g_ccCopies, g_ccPixels, g_ccDead, g_ccDeadPixels, g_ccSampleMarks;

namespace {
// Relaxed loads set no order between counters, so two figures in one report may come from slightly
// different moments and a ratio of them is approximate.
uint64_t Load(const uint64_t& v) {
  return std::atomic_ref<const uint64_t>(v).load(std::memory_order_relaxed);
}
std::mutex g_reportLock;  // two exit paths may race to print

// Tests presence alone: a variable set to "0" or to nothing still counts as on.
bool Env(const char* name) { return std::getenv(name) != nullptr; }
uint64_t Rel(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

// The measuring sections' figures. The renderer's hash maps (copy census surfaces, texture
// sources, guarded addresses) belong to its thread, so only the periodic report, which runs
// there, lists them; the exit paths' report prints their totals.
void FillMore(report::Figures& m, bool periodic) {
  // The renderer's threads keep these as plain single-writer counters. The report that the
  // exit paths run on another thread leaves them out (reading them there is a data race);
  // the periodic report, on the renderer's thread, prints them.
  auto L = [periodic](const uint64_t& v) -> uint64_t { return periodic ? Load(v) : 0; };
  // Held at 1 or more so that a report before the first frame still has a usable divisor.
  m.frames = std::max<uint64_t>(Load(R->frameNo), 1);
  m.texMemoHits = L(g_texMemoStats.hits);
  m.texMemoMiss = L(g_texMemoStats.misses);
  m.texMemoDisagree = L(g_texMemoStats.disagreements);
  m.texGen = L(g_texGen);
  const TexUploadStats& u = g_texUploadStats;
  m.texRealUploads = L(u.uploads);
  m.texUploadBytes = L(u.bytes);
  m.texUploadNs = Rel(g_drawStats.texUploadNs);
  m.texUploadMaxBytes = L(u.largest);
  m.texDecodeNs = L(u.decodeNs);
  m.texDecAllocNs = L(u.allocNs);
  m.texDecBaseNs = L(u.baseNs);
  m.texDecMipNs = L(u.mipNs);
  m.texDecMipChkNs = L(u.mipCheckNs);
  m.texDecScanNs = L(u.scanNs);
  m.texDecGuardNs = L(u.hashNs);
  m.texDecImageNs = L(u.imageNs);
  m.texDecBaseUnits = L(u.baseBlocks);
  m.mgDisagree = L(u.mipDisagreements);
  const ImageStats& im = g_imgStats;
  m.ciN = Rel(im.created);
  m.ciAllocBytes = Rel(im.allocBytes);
  m.ciCreateNs = Rel(im.createNs);
  m.ciReqNs = Rel(im.reqNs);
  m.ciAllocNs = Rel(im.allocNs);
  m.ciBindNs = Rel(im.bindNs);
  m.ciViewNs = Rel(im.viewNs);
  m.imgPooled = Rel(im.pooled);
  m.imgBlockAllocs = Rel(im.blockAllocs);
  m.imgDedicated = Rel(im.dedicated);
  m.imgPoolWasteBytes = Rel(im.poolWasteBytes);
  m.immN = Rel(im.immN);
  m.immTotalNs = Rel(im.immTotalNs);
  m.immWaitNs = Rel(im.immWaitNs);
  const StagingStats& st = g_stagingStats;
  m.texBatchJobs = L(st.jobsFlushed);
  // Both figures come from one counter, which FlushTextureUploads raises only when the batch holds
  // at least one job.
  m.texBatchFlushes = m.texFlushes = L(st.flushesWithWork);
  m.texBatchMaxJobs = L(st.largestBatch);
  // Counts reservations that did not fit in the rest of the staging slot. It rises before the
  // flush looks at the batch, so it can exceed the number of flushes with work.
  m.texBatchFullFlushes = L(st.forcedFlushes);
  // This time spans the whole flush, including the wait for the next slot's fence, so the stall
  // time below is a part of it and must not be added to it.
  m.texFlushNs = L(st.flushNs);
  // Only waits above 20000 ns are counted as stalls, so zero here does not prove that the CPU did
  // not wait at all.
  m.texSlotStalls = L(st.stalls);
  m.texSlotStallNs = L(st.stallNs);
  m.texFlushWait = g_sw.texFlushWait;
  m.gpFrames = L(g_gpFrames);
  m.gpTotalNs = L(g_gpTotalNs);
  m.gpAttribNs = L(g_gpAttribNs);
  for (int k = 0; k < report::kGpClasses; ++k) {
    m.gpNs[k] = L(g_gpKindNs[k]);
    m.gpN[k] = L(g_gpKindN[k]);
    // The sample count for the pipeline statistics is the region count, but only when statistics
    // are on and their pool exists. Otherwise it is 0, which tells a run without statistics from
    // one whose sums are zero.
    m.stN[k] = GpuStatsOn() && g_stPool != VK_NULL_HANDLE ? m.gpN[k] : 0;
    for (int i = 0; i < 6; ++i) m.stSum[k][i] = L(g_gpKindStats[k][i]);
  }
  m.gpOverflow = L(g_gpOverflow);
  m.stOverflow = L(g_stOverflow);
  // Timestamps and statistics share one counter of bad reads, so the two figures are equal.
  m.gpBadRead = m.stBadRead = L(g_gpBadReads);
  const Resolution res = InternalRes();
  m.internalW = res.width;
  m.internalH = res.height;
  m.edramW = R->edramWidth;
  m.edramH = R->edramHeight;
  m.gpResolvePixels = L(g_gpResolvePixels);
  m.gpClearN = L(g_gpClearN);
  m.gpClearFullPixels = L(g_gpClearFullPixels);
  m.gpClearScopedPixels = L(g_gpClearScopedPixels);
  m.noDeferredClear = Env("TG_VK_NO_DEFERRED_CLEAR");
  for (int k = 0; k < report::kCycClasses; ++k) {
    m.cycN[k] = L(g_cycN[k]);
    m.cycResolveNs[k] = L(g_cycResolveNs[k]);
    m.cycBeginNs[k] = L(g_cycBeginNs[k]);
    m.cycBroke[k] = L(g_cycBroke[k]);
  }
  // Copies the live draw counters into `m.d`. The bind-run closing further down works on this
  // copy, so it must come after this line.
  for (int i = 0; i < kDrawReportCount; ++i) m.d[i] = Rel(g_drawReport[i]);
  m.residue = DrawReport_Residue();
  m.constGatherPoison = ConstGatherPoison();
  m.orderGateArmed = OrderGateArmed();
  m.orderPoison = Env("TG_VK_ORDER_POISON");
  m.parallelRecord = R->parallelRecord;
  m.orderFramesChecked = L(R->orderFramesChecked);
  m.orderFailed = L(R->orderMismatches);
  m.vcullArmed = VerticalWasteCensusArmed();
  // Stored as a callback without being called here, unlike the figures around it.
  m.vcullDump = VerticalWasteCensusReport;
  m.noConstMemo = g_sw.noConstMemo;
  m.persistGrowN = L(R->storeGrowths);
  m.persistGrowNs = L(R->storeGrowNs);
  m.ccCopies = L(g_ccCopies);
  m.ccDead = L(g_ccDead);
  m.ccPixels = L(g_ccPixels);
  m.ccDeadPixels = L(g_ccDeadPixels);
  m.ccSampleMarks = L(g_ccSampleMarks);
  m.mirrorInUse = R->storeMirror.buffer != VK_NULL_HANDLE;
  m.mirrorBytes = L(R->mirrorCopyBytes);
  m.mirrorCopies = L(R->mirrorCopyCount);
  m.mirrorDevHits = Rel(g_drawProf[kMirrorDevHits]);
  m.mirrorHostHits = Rel(g_drawProf[kMirrorHostHits]);
  // Sums a run of consecutive counters, both ends included, so the enumerators from kParChunk0 to
  // kParChunkPump must stay adjacent. The sum also relies on starting from a fresh Figures.
  for (int i = kParChunk0; i <= kParChunkPump; ++i) m.prChunks += Rel(g_drawProf[i]);
  m.prPumpHelped = Rel(g_drawProf[kParPumpHelped]);
  m.prCaptured = Rel(g_drawProf[kParCaptured]);
  m.prTailDraws = L(g_prTailDraws);
  m.prTailInstances = L(g_prTailInstances);
  m.prEmptyInstances = L(g_prEmptyInstances);
  m.prWaitNs = Rel(g_drawProf[kParSubmitWaitNs]);
  m.prOverflowInline = Rel(g_drawProf[kParOverflowInline]);
  m.fetchMemoCensus = g_sw.fetchMemoCensus;
  m.noBindBatch = g_sw.noBindBatch;
  m.verifyBindBatch = g_sw.verifyBindBatch;
  m.verifyBindBatchPoison = g_sw.verifyBindBatchPoison;
  m.bindRunCensus = g_sw.bindRunCensus;
  // An open bind run counts in the report; only the renderer thread's report closes it.
  report::CloseBindRun(m.d);
  // Writes the closed run back to the live counters: the run count, the current run and eight
  // histogram bins. These are plain overwrites, so an increment made by another thread since the
  // copy into `m.d` would be lost.
  if (periodic && g_drawReport[kRepBrCurRun].load(std::memory_order_relaxed) != 0) {
    for (int k : {int(kRepBrRuns), int(kRepBrCurRun)}) g_drawReport[k].store(m.d[k]);
    for (int b = 0; b < 8; ++b) g_drawReport[kRepBrRunHist1 + b].store(m.d[kRepBrRunHist1 + b]);
  }
  m.guardCensus = g_sw.guardCensus;
  m.prezero = g_sw.prezero;
  m.pdcCensus = g_sw.pardrawCensus;
  m.dedupCensus = g_sw.streamDedupCensus;
  const DrawPathStats& ds = g_drawStats;
  m.pzHits = Rel(ds.prezeroHits);
  m.pzMisses = Rel(ds.prezeroInline);
  m.pzBytesPre = Rel(ds.prezeroBytesOff);
  m.pzBytesInline = Rel(ds.prezeroBytesInline);
  m.pzWorkerNs = Rel(ds.prezeroWorkerNs);
  m.pzDrainNs = Rel(ds.prezeroDrainNs);
  m.pzBeyondWatermark = Rel(ds.prezeroPastWatermark);
  m.pzOverflow = Rel(ds.prezeroOverflow);
  m.stencilDraws = Rel(ds.stencilDraws);
  m.texCensus = g_sw.texCensus;
  m.dimCensus = g_sw.dimCensus;
  m.guardEveryFetch = g_sw.texGuardEveryFetch;
  m.guardPoison = g_sw.texGuardPoison;
  // Asked for only while the census is on; otherwise both fields keep their defaults.
  if (m.dimCensus) {
    m.dimClasses = DrawReport_DimClasses();
    m.dimCases = DrawReport_DimCases();
  }
  const TexGuardStats& g = g_texGuardStats;
  m.guardChecks = L(g.checks);
  m.guardSkipped = L(g.skipped);
  m.guardStale = L(g.changed);
  // A changed guard leads to a new upload unless revalidation is switched off. With the switch
  // set, changes are still reported as stale but the reuploads show 0.
  m.guardReuploads = g_sw.noTexRevalidate ? 0 : m.guardStale;
  m.guardBytes = L(g.bytesHashed);
  for (int k = 0; k < 11; ++k) {
    m.guardHistCount[k] = L(g.histCount[k]);
    m.guardHistBytes[k] = L(g.histBytes[k]);
  }
  // Tells the printers whether the lists below were filled, so that an empty list can be told from
  // one that was left out.
  m.tables = periodic;
  if (!periodic) return;
  for (const CopyCensusSurface& c : CopyCensusSurfaces())
    m.ccSurfaces.push_back({c.key, c.deadCopies, c.deadPixels, c.rects});
  if (m.texCensus)
    for (const auto& [key, src] : TexSourceCensus()) {
      report::TexSourceRow r;
      r.key = key;
      r.width = src.width;
      r.height = src.height;
      r.format = src.format;
      r.uploads = src.uploads;
      r.zeroUploads = src.zeroUploads;
      r.snapshotServed = src.snapshotServed;
      r.snapshotTooOld = src.snapshotTooOld;
      r.maxAge = src.maxAge;
      r.resolveDest = src.hasSnapshot != 0;
      // Looks for textures that uploaded as zeros although their source holds data now. The bytes
      // are read through `lastSource` at report time, so that pointer must still be readable for
      // `lastBytes` bytes.
      if (src.zeroUploads != 0 && src.lastSource && src.lastBytes != 0) {
        // Gives three outcomes: the default when no scan ran, 0 when the source is still entirely
        // zero, and 1 at the first byte that is not. An all-zero source is read to its end.
        r.guestNonZero = 0;
        for (uint64_t i = 0; i < src.lastBytes; ++i)
          if (src.lastSource[i] != 0) {
            r.guestNonZero = 1;
            break;
          }
      }
      m.texSources.push_back(r);
    }
  for (const auto& [address, a] : TexGuardAddrCensus()) {
    m.guardAddrs.push_back({address, a.width, a.height, a.format, a.bytes, a.changed, a.checks});
  }
  m.guardAddrTotal = m.guardAddrs.size();
}
}  // namespace

namespace frametiming {
// Prints the sections in a fixed order and skips many that have no data. It takes its inputs as
// constant references, so the tables that need sorting are copied first. Most figures come from
// `s`, but the stream entry line reads its live counters directly.
void PrintReport(FILE* out, uint64_t frame, const SlowTable& slow, const StatsFigures& s) {
  std::fprintf(out, "[vk] --- renderer stats (frame %llu) ---\n", (unsigned long long)frame);
  if (s.regRunCensus) s.regRunCensus();
  const report::Figures& m = s.more;
  report::TexMemo(out, m);
  SlowTable sorted = slow;
  // Longest wall time first; the stable sort keeps frames of equal time in table order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SlowFrame& a, const SlowFrame& b) { return a.wallUs > b.wallUs; });
  // After the sort, a zero in the first entry means that the table is empty. In the same way, the
  // first zero met in the loop ends the list, since what follows is zero too.
  if (sorted[0].wallUs != 0) {
    std::fputs("[vk]   worst frames (open item 0w — what was IN them):\n", out);
    for (const SlowFrame& f : sorted) {
      if (f.wallUs == 0) break;
      // Times are kept in microseconds and printed in milliseconds. The walk time contains the
      // fence wait, so recording is their difference: a walk of 9000 with a fence of 4000 prints
      // 5.0 and 4.0. The conversion to double comes before the subtraction, so a fence larger than
      // the walk gives a negative number instead of wrapping.
      std::fprintf(out,
                   "[vk]     frame %8llu: %8.1f ms = CPUrec %8.1f + fence %7.1f + sleep %6.1f + "
                   "resid %6.1f   GPU %7.1f  |  %6u draws  %4u tex (%6u KB, up %5.1f + dec "
                   "%6.1f ms)  %4u pipe\n",
                   (unsigned long long)f.frame, f.wallUs / 1000.0,
                   (double(f.walkUs) - f.fenceUs) / 1000.0, f.fenceUs / 1000.0, f.sleepUs / 1000.0,
                   f.residualUs / 1000.0, f.gpuUs / 1000.0, f.draws, f.texUploads, f.texKB,
                   f.texUpUs / 1000.0, f.texDecUs / 1000.0, f.pipes);
    }
    std::fputs(
        "[vk]     (CPUrec = our recording; fence = waiting for the GPU; sleep = pump idle; resid "
        "= not the renderer at all. The first four SUM TO THE WALL TIME. GPU is that frame's "
        "own execution time from its command buffer's timestamps, and OVERLAPS the CPU columns "
        "by design — it is not part of the sum)\n",
        out);
    report::WorstFrameUploads(out, m);
  }
  if (s.passCount != 0) {
    std::fprintf(out, "[vk]   pass sizes: %llu passes, %llu draws, mean %.0f, max %llu\n",
                 (unsigned long long)s.passCount, (unsigned long long)s.passDraws,
                 double(s.passDraws) / double(s.passCount), (unsigned long long)s.passMax);
    // Running totals from the largest bin downwards, so each line tells how few passes hold how
    // many draws. If 1 of 10 passes holds 60 of 100 draws, the top line reads 10.0% of passes and
    // 60.0% of draws.
    uint64_t cumPasses = 0, cumDraws = 0;
    for (int b = 14; b >= 0; --b) {
      if (s.passHist[b] == 0) continue;
      cumPasses += s.passHist[b];
      cumDraws += s.passHistDraws[b];
      char label[32];
      // Bin 0 is empty passes and bin 1 is single draws. From bin 2 on, bin b covers 2^(b-1) to
      // 2^b - 1, so bin 5 is 16-31. Bin 14 is open at the top and starts at 2^13 = 8192.
      if (b == 14)
        std::snprintf(label, sizeof label, ">=%u", 8192u);
      else if (b >= 2)
        std::snprintf(label, sizeof label, "%u-%u", 1u << (b - 1), (1u << b) - 1);
      else
        std::snprintf(label, sizeof label, "%s", b == 1 ? "1" : "empty");
      // The draw total can be 0 when every pass was empty; the share is then 0 instead of a
      // division by zero.
      auto pct = [](uint64_t part, uint64_t whole) {
        return whole ? double(part) * 100.0 / double(whole) : 0.0;
      };
      std::fprintf(out,
                   "[vk]     %8s draws: %8llu passes (%5.1f%%), %10llu draws (%5.1f%%)   "
                   "cumulative from the top: %5.1f%% of passes hold %5.1f%% of draws\n",
                   label, (unsigned long long)s.passHist[b], pct(s.passHist[b], s.passCount),
                   (unsigned long long)s.passHistDraws[b], pct(s.passHistDraws[b], s.passDraws),
                   pct(cumPasses, s.passCount), pct(cumDraws, s.passDraws));
    }
  }
  // Divisor for the per-frame means, at least 1 even when the report runs in frame 0.
  const double frames = double(std::max<uint64_t>(frame, 1));
  // Either figure is enough to open this section. The fence wait is available without timestamps,
  // so it is printed on devices that cannot time the GPU.
  if (s.gpuFrames != 0 || s.fenceWaitNs != 0) {
    if (!s.timestamps)
      std::fputs(
          "[vk]   GPU frame time: UNAVAILABLE on this device (no timestamp support) — the fence "
          "wait below is the only GPU-side number\n",
          out);
    else
      std::fprintf(out,
                   "[vk]   GPU frame time: %.2f ms mean over %llu frames measured (from each "
                   "frame's own command-buffer timestamps)\n",
                   s.gpuFrames ? double(s.gpuFrameNs) / 1e6 / double(s.gpuFrames) : 0.0,
                   (unsigned long long)s.gpuFrames);
    // This mean is over every frame, whereas the GPU mean above is over the frames actually
    // measured, so the two divisors can differ.
    std::fprintf(out,
                 "[vk]   fence wait: %.2f ms/frame mean — this is the CPU BLOCKED ON THE GPU, and "
                 "it is the half of `walk` that is not our recording\n",
                 double(s.fenceWaitNs) / 1e6 / frames);
  }
  // The test also guards the two divisions by the barrier total below.
  if (s.barriers != 0)
    std::fprintf(out,
                 "[vk]   image barriers: %llu over the run (%.1f/frame), %llu of them with the "
                 "WIDE ALL_COMMANDS/MEMORY_* masks (%.1f%%) — under TG_VK_WIDE_BARRIERS=1 that "
                 "must be 100%%, and without it only GENERAL and unlisted layouts; plus %llu "
                 "write-after-write barriers on images already in the layout they needed\n",
                 (unsigned long long)s.barriers, double(s.barriers) / frames,
                 (unsigned long long)s.barriersWide,
                 double(s.barriersWide) * 100.0 / double(s.barriers), 0ull);
  report::GpuRegions(out, m);
  report::CycleCost(out, m);
  // Two measures are kept apart here. The first line counts draws whose constant window changed at
  // all after recording; the second counts those where a register that the draw's shader reads has
  // moved. Both percentages are over the draws checked.
  if (s.raceOn) {
    const uint64_t* r = s.race;
    const auto pct = [](uint64_t part, uint64_t whole) {
      return whole ? double(part) * 100.0 / double(whole) : 0.0;
    };
    std::fprintf(out,
                 "[vk]   const race: %llu draws checked over %llu frames — **%llu had their VERTEX "
                 "window change between record and submit** (%.4f%%), %llu their pixel window, "
                 "%llu of them in the PROJECTION (c0..c3), %llu on a slot shared across BOTH "
                 "TILES; %llu of %llu frames dirty\n",
                 (unsigned long long)r[kRaceDraws], (unsigned long long)r[kRaceFrames],
                 (unsigned long long)r[kRaceVsChanged], pct(r[kRaceVsChanged], r[kRaceDraws]),
                 (unsigned long long)r[kRacePsChanged], (unsigned long long)r[kRaceProjChanged],
                 (unsigned long long)r[kRaceCrossTile], (unsigned long long)r[kRaceDirtyFrames],
                 (unsigned long long)r[kRaceFrames]);
    std::fprintf(out,
                 "[vk]     ** AFFECTED (the number that decides): %llu draws read a register THEIR "
                 "OWN shader uses that moved after they were recorded (%.4f%%), %llu of those in "
                 "the projection, %llu of %llu frames. A change in registers a draw never reads "
                 "is the gather working as designed.\n",
                 (unsigned long long)r[kRaceAffected], pct(r[kRaceAffected], r[kRaceDraws]),
                 (unsigned long long)r[kRaceAffectedProj],
                 (unsigned long long)r[kRaceAffectedFrames], (unsigned long long)r[kRaceFrames]);
    // The note also appears when no draws were checked, because the affected count is 0 then as
    // well. Read it together with the number of draws checked.
    if (r[kRaceAffected] == 0)
      std::fputs(
          "[vk]     CLEAN — but a clean run means nothing until the poison arm has been seen to "
          "scream: re-run with TG_VK_CONST_RACE_POISON=1 and confirm it reports (gotcha 30)\n",
          out);
  }
  report::ResidueAndPatches(out, m);
  if (s.skyFrames != 0) {
    const double f = double(s.skyFrames);
    // N frames have N - 1 steps between them, so the step mean divides by one less than the
    // others: a step sum of 6 over 4 frames prints 2.000. A single frame has no step and prints 0.
    std::fprintf(out,
                 "[vk]   sky asymmetry (TG_VK_SKY_ASYM): %llu frames, mean |L-R| %.3f, mean "
                 "frame-to-frame step %.3f, max step %.3f, **%llu SIGN FLIPS (%.3f%% of "
                 "frames)**\n",
                 (unsigned long long)s.skyFrames, s.skyAbsSum / f,
                 s.skyFrames > 1 ? s.skyStepSum / (f - 1) : 0.0, s.skyStepMax,
                 (unsigned long long)s.skyFlips, double(s.skyFlips) * 100.0 / f);
  }
  report::ConstGather(out, m);
  // The section needs the census to be on and also a previous state to compare with; without one
  // it is skipped.
  if (s.paletteOn && s.paletteLast)
    palcensus::PrintSection(out, s.palette, s.paletteLast, s.paletteHighWater, s.moveBases);
  report::OrderVcullConstMemo(out, m);
  const DrawPathFigures& d = s.draw;
  const auto ms = [](uint64_t ns) { return double(ns) / 1e6; };
  const auto share = [](uint64_t part, uint64_t whole) {
    return whole ? double(part) * 100.0 / double(whole) : 0.0;
  };
  std::fprintf(out, "[vk]   stencil test: %llu draws enabled it%s\n",
               (unsigned long long)d.stencilDraws,
               s.noStencil ? "  [TG_VK_NO_STENCIL: none were honoured]" : "");
  std::fprintf(out, "[vk]   polygon offset: %llu draws asked for one%s\n",
               (unsigned long long)d.polyOffsetDraws,
               s.noPolyOffset ? "  [TG_VK_NO_POLY_OFFSET: none were applied]" : "");
  std::fprintf(out,
               "[vk]   pipeline creation: %llu pipelines, %.1f ms total, worst single %.1f ms "
               "@frame %llu%s\n",
               (unsigned long long)d.pipesCreated, ms(d.pipeNs), ms(d.pipeWorstNs),
               (unsigned long long)d.pipeWorstFrame,
               s.pipelineCache ? "" : "  [no pipeline cache]");
  {
    // Sorts a copy by time spent. Unused records are recognised by a zero count, not by their
    // place in the order, so the loop skips them and goes on instead of stopping.
    std::array<PipeTopRecord, kPipeTopRecords> top = s.pipeTop;
    std::stable_sort(top.begin(), top.end(),
                     [](const PipeTopRecord& a, const PipeTopRecord& b) { return a.ns > b.ns; });
    for (const PipeTopRecord& t : top)
      if (t.count != 0)
        std::fprintf(out, "[vk]     frame %8llu: %7.1f ms building %u pipeline(s)\n",
                     (unsigned long long)t.frame, ms(t.ns), t.count);
  }
  // The counters hold folded and live calls separately, and their sum is the total: 30 folded and
  // 10 live print as 30 of 40, or 75.0%.
  const uint64_t folded = d.hookFoldFolded, fetchFolded = d.hookFoldFetchFolded;
  std::fprintf(out,
               "[vk]   hook fold: %llu of %llu draws folded (%.1f%%), %llu of %llu atlas-fetch "
               "decodes folded (%.1f%%)%s\n",
               (unsigned long long)folded, (unsigned long long)(folded + d.hookFoldLive),
               share(folded, folded + d.hookFoldLive), (unsigned long long)fetchFolded,
               (unsigned long long)(fetchFolded + d.hookFoldFetchLive),
               share(fetchFolded, fetchFolded + d.hookFoldFetchLive),
               s.noHookFold ? "  [TG_VK_NO_HOOK_FOLD: the pre-part-71 per-draw calls]" : "");
  std::fprintf(out, "[vk]   flat cache grows: %llu, %.2f ms total, worst %.2f ms%s\n",
               (unsigned long long)d.flatGrows, ms(d.flatGrowNs), ms(d.flatGrowWorstNs),
               s.noFlatCache ? " [TG_VK_NO_FLAT_CACHE: no flat table was in use]" : "");
  report::StoreCopyMirror(out, m);
  {
    // These counters are atomics read while printing, not when the figures were gathered, so they
    // can be slightly newer than the rest of the report.
    const StreamStoreStats& st = g_storeStats;
    auto v = [](const std::atomic<uint64_t>& a) {
      return (unsigned long long)a.load(std::memory_order_relaxed);
    };
    auto kb = [](const std::atomic<uint64_t>& a) {
      return double(a.load(std::memory_order_relaxed)) / 1024.0;
    };
    // Skips the line when no entry was added and no arena copy was made, even if other counters in
    // it have moved.
    if (st.added.load(std::memory_order_relaxed) != 0 ||
        st.arenaCopies.load(std::memory_order_relaxed) != 0)
      std::fprintf(out,
                   "[vk]   stream entries: reused %llu (%.1f KB), new %llu (%.1f KB), rewritten "
                   "%llu (%.1f KB); reads: mirror %llu, store %llu; store full %llu, dropped "
                   "%llu; arena copies %llu (%.1f KB); hashed %.1f KB (pool %llu, inline %llu)\n",
                   v(st.reused), kb(st.reusedBytes), v(st.added), kb(st.addedBytes),
                   v(st.rewritten), kb(st.rewrittenBytes), v(st.mirrorReads), v(st.storeReads),
                   v(st.storeFull), v(st.dropped), v(st.arenaCopies), kb(st.arenaBytes),
                   kb(st.hashedBytes), v(st.poolServed), v(st.inlineHashes));
  }
  // The division drops the remainder, so a high water of 1536 bytes prints as 1 KB.
  std::fprintf(out, "[vk]   pipelines=%zu shaders=%zu textures=%zu arenaHighWater=%llu KB\n",
               size_t(d.pipeTableSize), size_t(d.shaderCount), size_t(d.textureCount),
               (unsigned long long)(d.arenaHighWater / 1024));
  report::BindsAndParallel(out, m);
  if (s.reuseOn && s.reuseBase)
    reusecensus::PrintWindow(out, s.reuse, s.reuseBase, " since the last line — FINAL",
                             s.moveBases);
  if (s.aluWriteCensus) s.aluWriteCensus();
  report::LateCensuses(out, m);
  // Names shorter than 52 characters are padded to line up the numbers; longer ones are printed
  // whole and push their number to the right.
  for (const auto& [name, count] : s.counters)
    std::fprintf(out, "[vk]   %-52s %llu\n", name.c_str(), (unsigned long long)count);
  report::TextureTables(out, m);
}
}  // namespace frametiming

namespace {
// Gathers first and prints last, so most of the text comes from one set of figures. `periodic`
// must be true only on the renderer's thread, because it permits writes to live tallies and walks
// over maps that this thread owns.
void DumpStats(bool periodic) {
  // The code below, FillMore included, dereferences `R`, so a report requested before bring-up or
  // after shutdown ends here without output.
  if (!g_active || !R) return;
  // Held through both gathering and printing, so a second report waits and its lines do not mix
  // with the first one's.
  std::lock_guard<std::mutex> guard(g_reportLock);
  frametiming::StatsFigures s;
  s.passCount = Load(g_passCount);
  s.passDraws = Load(g_passDraws);
  s.passMax = Load(g_passMax);
  for (int b = 0; b < 15; ++b) {
    s.passHist[b] = Load(g_passHist[b]);
    s.passHistDraws[b] = Load(g_passHistDraws[b]);
  }
  s.gpuFrames = Load(g_gpuFrames);
  s.gpuFrameNs = Load(g_gpuFrameNsTotal);
  s.fenceWaitNs = Load(g_fenceWaitNsTotal);
  // A timestamp period of zero stands for a device without usable timestamps, and PrintReport then
  // says that the GPU time is unavailable.
  s.timestamps = g_timestampPeriodNs > 0;
  s.barriers = g_barrierN.load(std::memory_order_relaxed);
  s.barriersWide = g_barrierWide.load(std::memory_order_relaxed);
  const picture::SkyCounters sky = picture::Sky();
  s.skyFrames = sky.frames;
  s.skyFlips = sky.flips;
  s.skyAbsSum = sky.absSum;
  s.skyStepSum = sky.stepSum;
  s.skyStepMax = sky.maxStep;
  s.draw = DrawPathStats_Read();
  s.noStencil = std::getenv("TG_VK_NO_STENCIL") != nullptr;
  s.noPolyOffset = std::getenv("TG_VK_NO_POLY_OFFSET") != nullptr;
  s.noHookFold = std::getenv("TG_VK_NO_HOOK_FOLD") != nullptr;
  s.noFlatCache = std::getenv("TG_VK_NO_FLAT_CACHE") != nullptr;
  // Depends on the draw figures read just above, so it must stay after that read.
  s.pipelineCache = s.draw.pipelineCache != 0;
  // Passed as a callback, so that the census prints at its own place near the top of the report
  // and not while the figures are gathered.
  s.regRunCensus = Pm4_RegRunCensusReport;
  s.aluWriteCensus = Pm4_DumpAluWriteCensus;
  s.counters = CounterSnapshot();
  const uint64_t frame = Load(R->frameNo);
  s.paletteOn = g_paletteCensus.load(std::memory_order_relaxed);
  s.reuseOn = g_reuseCensus.load(std::memory_order_relaxed);
  // Passed on to the palette and reuse printers. An exit report gives false, so it does not ask
  // them to move the bases that the next interval is compared with.
  s.moveBases = periodic;
  // Only the renderer thread's report closes the pipeline tally; the exit paths' report reads.
  if (periodic) PipeFrameFlush();
  // Copied after the flush above, so that a periodic report includes the pipelines tallied since
  // the last one.
  s.pipeTop = PipeTop_Copy();
  s.raceOn = g_constRaceArmed.load(std::memory_order_relaxed);
  // Copied whether or not the race check is armed; `raceOn` decides whether the values are
  // printed.
  for (int i = 0; i < kRaceCount; ++i) s.race[i] = g_race[i].load(std::memory_order_relaxed);
  for (int i = 0; i < palcensus::kCount; ++i)
    s.palette[i] = palcensus::t[i].load(std::memory_order_relaxed);
  for (int i = 0; i < reusecensus::kCount; ++i)
    s.reuse[i] = reusecensus::t[i].load(std::memory_order_relaxed);
  s.paletteLast = palcensus::g_last;
  s.reuseBase = reusecensus::g_base;
  // The high water is fetched only while the palette census is on, since its section is not
  // printed otherwise.
  if (s.paletteOn) s.paletteHighWater = DrawVsPaletteHighWater();
  FillMore(s.more, periodic);
  // The slow frame table is handed over as a copy, which PrintReport copies once more before
  // sorting, so the live table keeps its order.
  frametiming::PrintReport(stderr, frame, frametiming::Global().SlowCopy(), s);
}
}  // namespace

// Exit-path entry, possibly on another thread: it closes no tallies and lists none of the
// per-address tables.
void VkRenderer_DumpStats() { DumpStats(false); }
// Renderer-thread entry: it closes the open bind run and the pipeline tally, then prints the full
// report with its tables.
void frametiming::DumpStatsPeriodic() { DumpStats(true); }
