// The statistics report's measuring sections. Each prints only when the figure it rests on is
// non-zero or its switch is on; the wording tells the reader what a run must show.
#include <algorithm>
#include <string>

#include "runtime/gpu/vulkan/report_censuses_internal.h"
#include "runtime/gpu/vulkan/report_sections_internal.h"

namespace report {
namespace {
using ull = unsigned long long;
// Same rule as the census files' percentage: a zero whole gives 0.0, and a negative part stays
// negative, which lets a residual below zero show.
double Pct(double part, double whole) { return whole > 0 ? part * 100.0 / whole : 0.0; }
// Nanoseconds to milliseconds: 2,500,000 becomes 2.5.
double Ms(uint64_t ns) { return double(ns) / 1e6; }
// Megabytes of 2^20 bytes, so 3,145,728 prints as 3.0. The palette census uses 10^6, so the two
// sections' megabytes are not directly comparable.
double Mb(uint64_t bytes) { return double(bytes) / double(1 << 20); }
// Rate per frame, with 0.0 when no frame was counted.
double PerFrame(uint64_t v, uint64_t frames) { return frames ? double(v) / double(frames) : 0.0; }
// Indexed by region class, so the order must match that of gpNs, gpN and stN. The first five
// entries also title the extent tables.
const char* const kGpNames[kGpClasses] = {
    "pass: 0 draws",        "pass: 1 draw",      "pass: 2-255 draws", "pass: >=256 draws",
    "pass: shadow cascade", "resolve copy",      "resolve clear",     "present blit",
    "present readback",     "cube face refresh", "snapshot views",    "pass-begin barriers",
    "resolve barriers"};
// Indexed by cycle class. Entry 0 must stay the near-empty class, because CycleCost takes index 0
// as the ceiling it reports.
const char* const kCycNames[kCycClasses] = {"near-empty (<=1 draw)", "small (2-255)",
                                            "big (>=256)"};
}  // namespace

// Prints the memo's hit rate over all lookups: 900 hits and 100 misses give 90.0% served.
void TexMemo(FILE* out, const Figures& f) {
  // Silent only when there was no lookup at all; a memo that missed every time still prints, at
  // 0.0%.
  if (f.texMemoHits == 0 && f.texMemoMiss == 0) return;
  std::fprintf(out,
               "[texmemo] %llu hits, %llu misses (%.1f%% served), %llu disagreements, final gen "
               "%llu\n",
               (ull)f.texMemoHits, (ull)f.texMemoMiss,
               Pct(double(f.texMemoHits), double(f.texMemoHits + f.texMemoMiss)),
               (ull)f.texMemoDisagree, (ull)f.texGen);
}

// Goes from totals to causes: upload and decode cost, the decode split, image creation, image
// memory, batching, flushes and immediate submits. The upload, decode, image memory and batch
// lines print even at zero; the others wait for their own counter.
void WorstFrameUploads(FILE* out, const Figures& f) {
  const double uploads = double(f.texRealUploads);
  // Mean microseconds per upload, 0.0 without uploads: 4,000,000 ns over 200 uploads is 20 us.
  const auto each = [&](uint64_t ns) { return uploads > 0 ? double(ns) / 1e3 / uploads : 0.0; };
  std::fprintf(out,
               "[vk]     texture uploads over the run: %llu uploads, %.1f MB, %.1f ms "
               "staging+submit (%.0f us each), biggest single upload %.2f MB\n",
               (ull)f.texRealUploads, Mb(f.texUploadBytes), Ms(f.texUploadNs), each(f.texUploadNs),
               Mb(f.texUploadMaxBytes));
  // The share is decode time over decode plus staging and submit: 30 ms against 10 ms prints 75%.
  std::fprintf(out,
               "[vk]     ...and %.1f ms DECODING them (untile + endian swap + image creation), "
               "%.0f us each — this is CPU work on the pump and it is %.0f%% of the upload "
               "path\n",
               Ms(f.texDecodeNs), each(f.texDecodeNs),
               Pct(double(f.texDecodeNs), double(f.texDecodeNs + f.texUploadNs)));
  // Decode time is the divisor of the split, so without any there is nothing to share out.
  if (f.texDecodeNs != 0) {
    const double dec = double(f.texDecodeNs);
    // The sum must hold each stage that has its own timer. A stage timed but left out here would
    // show up as residual.
    const uint64_t parts = f.texDecAllocNs + f.texDecBaseNs + f.texDecMipNs + f.texDecMipChkNs +
                           f.texDecScanNs + f.texDecGuardNs + f.texDecImageNs;
    // Time no stage accounts for: a 100 ms decode with 90 ms in stages leaves 10.0 ms, or 10.0%.
    // Stage timers that add up to more than the total give 0 instead of wrapping.
    const uint64_t resid = f.texDecodeNs > parts ? f.texDecodeNs - parts : 0;
    const auto p = [&](uint64_t ns) { return Pct(double(ns), dec); };
    std::fprintf(out,
                 "[vk]     decode split (ms / %% of decode): alloc %.1f (%.1f%%)  base-untile "
                 "%.1f (%.1f%%)  mip-untile %.1f (%.1f%%)  mip-guards %.1f (%.1f%%)  "
                 "content-scan %.1f (%.1f%%)  src-hash %.1f (%.1f%%)  vkCreateImage %.1f "
                 "(%.1f%%)  golden %.1f (%.1f%%)  RESIDUAL %.1f (%.1f%%)\n",
                 Ms(f.texDecAllocNs), p(f.texDecAllocNs), Ms(f.texDecBaseNs), p(f.texDecBaseNs),
                 Ms(f.texDecMipNs), p(f.texDecMipNs), Ms(f.texDecMipChkNs), p(f.texDecMipChkNs),
                 Ms(f.texDecScanNs), p(f.texDecScanNs), Ms(f.texDecGuardNs), p(f.texDecGuardNs),
                 Ms(f.texDecImageNs), p(f.texDecImageNs), 0.0, 0.0, Ms(resid), p(resid));
    // Dividing the stage's time by its units separates the two causes of a large total: 6,000,000
    // ns over 2,000,000 units is 3.0 ns each.
    std::fprintf(out,
                 "[vk]     base untile: %llu units over %llu uploads, %.1f ns/unit (a total "
                 "cannot tell a slow loop from a lot of units)\n",
                 (ull)f.texDecBaseUnits, (ull)f.texRealUploads,
                 f.texDecBaseUnits ? double(f.texDecBaseNs) / double(f.texDecBaseUnits) : 0.0);
  }
  // Needs at least one check, since "0 of 0 disagreed" would read like a pass.
  if (f.mgChecked != 0)
    std::fprintf(out,
                 "[vk]     mip-guard verify: %llu of %llu checks DISAGREED with the pre-part-77 "
                 "computation (%.4f%%) — 0 is the only passing value, and "
                 "TG_VK_VERIFY_MIP_GUARD_POISON=1 must make it 100%%\n",
                 (ull)f.mgDisagree, (ull)f.mgChecked,
                 Pct(double(f.mgDisagree), double(f.mgChecked)));
  // The closing average adds the five timed steps and divides by the image count: 500,000 ns over
  // 10 images is 50 us each. Time between the steps is not in it.
  if (f.ciN != 0)
    std::fprintf(out,
                 "[vk]     CreateImage x%llu (%.1f MB device): vkCreateImage %.1f ms  memReq "
                 "%.1f  vkAllocateMemory %.1f  bind %.1f  view %.1f  -> %.0f us each\n",
                 (ull)f.ciN, Mb(f.ciAllocBytes), Ms(f.ciCreateNs), Ms(f.ciReqNs), Ms(f.ciAllocNs),
                 Ms(f.ciBindNs), Ms(f.ciViewNs),
                 double(f.ciCreateNs + f.ciReqNs + f.ciAllocNs + f.ciBindNs + f.ciViewNs) / 1e3 /
                     double(f.ciN));
  // Pooled images share memory blocks while dedicated ones have an allocation each, so blocks plus
  // dedicated shows how many allocations the images took. The waste is in units of 1024 bytes.
  std::fprintf(out,
               "[vk]     image memory: %llu pooled into %llu block%s, %llu dedicated allocations "
               "(%.1f KB lost to alignment inside blocks)\n",
               (ull)f.imgPooled, (ull)f.imgBlockAllocs, f.imgBlockAllocs == 1 ? "" : "s",
               (ull)f.imgDedicated, double(f.imgPoolWasteBytes) / 1024.0);
  // Jobs per flush measures what batching gains: 120 jobs in 8 flushes is 15.0, that is, 8 submits
  // in place of 120.
  std::fprintf(out,
               "[vk]     texture upload batch: %llu jobs in %llu flushes (%.1f per flush, "
               "biggest %llu), %llu of them forced by a full staging arena — each flush is ONE "
               "submit where each JOB used to be one\n",
               (ull)f.texBatchJobs, (ull)f.texBatchFlushes,
               f.texBatchFlushes ? double(f.texBatchJobs) / double(f.texBatchFlushes) : 0.0,
               (ull)f.texBatchMaxJobs, (ull)f.texBatchFullFlushes);
  // The two averages have different divisors: flush time is spread over all flushes, stall time
  // over the stalled ones alone. Two stalls of 600,000 ns together read 300 us each, however many
  // flushes did not stall.
  if (f.texFlushes != 0)
    std::fprintf(out,
                 "[vk]     texture flush: %llu flushes, %.1f ms total (%.0f us each) — ring %s; "
                 "%llu of them STALLED waiting for a slot (%.1f ms, %.0f us each)\n",
                 (ull)f.texFlushes, Ms(f.texFlushNs),
                 double(f.texFlushNs) / 1e3 / double(f.texFlushes),
                 f.texFlushWait ? "DISABLED (TG_VK_TEX_FLUSH_WAIT=1 — submit and "
                                  "vkQueueWaitIdle, the part-77 renderer)"
                                : "engaged, no wait on the submitting slot",
                 (ull)f.texSlotStalls, Ms(f.texSlotStallNs),
                 f.texSlotStalls ? double(f.texSlotStallNs) / 1e3 / double(f.texSlotStalls) : 0.0);
  // The wait is a part of the total, so the percentage tells how much of an immediate submit is
  // spent blocked on the queue rather than preparing work.
  if (f.immN != 0)
    std::fprintf(out,
                 "[vk]     immediate submits: %llu, %.1f ms total, of which %.1f ms (%.1f%%) is "
                 "vkQueueSubmit+vkQueueWaitIdle (%.0f us each) — the wait is for the WHOLE "
                 "QUEUE, so it includes the in-flight frame\n",
                 (ull)f.immN, Ms(f.immTotalNs), Ms(f.immWaitNs),
                 Pct(double(f.immWaitNs), double(f.immTotalNs)),
                 double(f.immWaitNs) / 1e3 / double(f.immN));
}

// Splits the measured GPU time by region class, then looks at the same frames by shader
// invocations, resolve and clear pixels, and scissor size. All rates divide by gpFrames, the
// frames that were measured, not by the run's frame count.
void GpuRegions(FILE* out, const Figures& f) {
  // The divisions by fr below rely on this test.
  if (f.gpFrames == 0) return;
  const uint64_t fr = f.gpFrames;
  // Converted to double before subtracting, so the residual can go below zero when overlapping
  // regions add up to more than the frame. With 10.0 ms measured and 9.2 ms attributed it is 0.8
  // ms, or 8.0%.
  const double measured = Ms(f.gpTotalNs) / double(fr), attrib = Ms(f.gpAttribNs) / double(fr);
  std::fprintf(out,
               "[vk]   GPU per-region split (TG_VK_GPU_PASSES) over %llu frames — %.3f ms/frame "
               "measured, %.3f ms attributed, RESIDUAL %.3f ms (%.1f%%)\n",
               (ull)fr, measured, attrib, measured - attrib, Pct(measured - attrib, measured));
  // Classes without regions print too, as rows of zeros, so the table has the same shape in each
  // run.
  for (int k = 0; k < kGpClasses; ++k) {
    // A class's percentage is of the measured time, not the attributed time, so the rows and the
    // residual together make up 100%.
    const double msf = Ms(f.gpNs[k]) / double(fr);
    std::fprintf(out,
                 "[vk]     %-20s %8.3f ms/frame (%5.1f%% of the frame's GPU time)  %8.2f "
                 "regions/frame, %7.0f ns each\n",
                 kGpNames[k], msf, Pct(msf, measured), PerFrame(f.gpN[k], fr),
                 f.gpN[k] ? double(f.gpNs[k]) / double(f.gpN[k]) : 0.0);
  }
  bool anyStats = false;
  // One class with samples is enough; without any, the whole invocation table is left out.
  for (int k = 0; k < kGpClasses; ++k) anyStats |= f.stN[k] != 0;
  // Widened before multiplying, so the product cannot overflow 32 bits. It is the divisor for
  // overdraw.
  const double pixels = double(f.internalW) * double(f.internalH);
  if (anyStats) {
    std::fprintf(out,
                 "[vk]   INVOCATION CENSUS (TG_VK_GPU_STATS) — per frame, over %llu frames; "
                 "overdraw = FS invocations / %ux%u internal pixels (overflow %llu, bad reads "
                 "%llu)\n",
                 (ull)fr, f.internalW, f.internalH, (ull)f.stOverflow, (ull)f.stBadRead);
    // Running totals in the column order of stSum, added up from the class rows for the closing
    // rows.
    double all[6] = {};
    for (int k = 0; k < kGpClasses; ++k) {
      // A class that was not sampled adds nothing to the totals, so skipping it shortens the table
      // without changing them.
      if (f.stN[k] == 0) continue;
      double s[6];
      for (int i = 0; i < 6; ++i) {
        // All classes share the divisor fr, so their per-frame rates can simply be added.
        s[i] = PerFrame(f.stSum[k][i], fr);
        all[i] += s[i];
      }
      // Columns pick from the six statistics by index: 1 primitives in, 2 vertex invocations, 4
      // clip primitives, 5 fragment invocations. At 1280x720, or 921,600 pixels, 1,843,200
      // fragment invocations a frame read 2.00 x pixels.
      std::fprintf(out,
                   "[vk]     %-20s %7.2f passes  IA prims %9.0f  VS inv %10.0f  clip prims %9.0f "
                   " FS inv %11.0f  = %.2f x pixels  (%.1f VS inv/prim)\n",
                   kGpNames[k], PerFrame(f.stN[k], fr), s[1], s[2], s[4], s[5],
                   pixels > 0 ? s[5] / pixels : 0.0, s[1] > 0 ? s[2] / s[1] : 0.0);
    }
    std::fprintf(out,
                 "[vk]     %-20s          IA prims %9.0f  VS inv %10.0f  clip prims %9.0f  FS "
                 "inv %11.0f  = %.2f x pixels\n",
                 "ALL PASSES", all[1], all[2], all[4], all[5], pixels > 0 ? all[5] / pixels : 0.0);
    // Names for the second index of stSum. The order must agree with the indices used in the rows
    // above, or the two tables contradict each other.
    static const char* const kStatNames[6] = {"IA vertices",     "IA primitives",
                                              "VS invocations",  "clip invocations",
                                              "clip primitives", "FS invocations"};
    for (int i = 0; i < 6; ++i)
      std::fprintf(out, "[vk]       %-18s %14.0f /frame\n", kStatNames[i], all[i]);
  }
  // Resolve volume is compared with the EDRAM-sized screen, not with the internal size used for
  // overdraw.
  const double screen = double(f.edramW) * double(f.edramH);
  const double resolvePx = PerFrame(f.gpResolvePixels, fr);
  // With a 1280x720 screen, 2,764,800 pixels a frame print as 2.76 Mpixel and 3.0 screens.
  std::fprintf(out,
               "[vk]     resolve copies moved %.2f Mpixel/frame (%.1f full %ux%u screens' "
               "worth)\n",
               resolvePx / 1e6, screen > 0 ? resolvePx / screen : 0.0, f.edramW, f.edramH);
  // Compares the pixels full-image clears would touch with those inside the scoped rectangles.
  // Full 4.0 and scoped 1.0 Mpixel give 75%.
  if (f.gpClearN != 0) {
    const double full = PerFrame(f.gpClearFullPixels, fr),
                 scoped = PerFrame(f.gpClearScopedPixels, fr);
    // The percentage is computed the same way in both arms; noDeferredClear just decides whether
    // the saving is worded as made or as possible.
    std::fprintf(out,
                 "[vk]     resolve clears: full-image mechanism would write %.2f Mpixel/frame "
                 "over %.1f clears; the scoped rects cover %.2f Mpixel (%.1f%% of the class "
                 "%s)\n",
                 full / 1e6, PerFrame(f.gpClearN, fr), scoped / 1e6,
                 full > 0 ? (1.0 - scoped / full) * 100.0 : 0.0,
                 f.noDeferredClear ? "WOULD BE REMOVED by the deferred-scoped default (this run "
                                     "carries the TG_VK_NO_DEFERRED_CLEAR control arm)"
                                   : "REMOVED by the deferred-scoped mechanism, part 90");
  }
  // Covers the first five region classes, the passes; resolves, blits and barriers have no scissor
  // table.
  for (int k = 0; k < 5; ++k) {
    if (f.gpExtents[k].empty()) continue;
    // The figures are const, so the sort works on a copy.
    std::vector<ExtentRow> rows = f.gpExtents[k];
    // Most expensive size first. The stable sort keeps sizes with equal time in their incoming
    // order, so equal input prints equally.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ExtentRow& a, const ExtentRow& b) { return a.ns > b.ns; });
    // The count is of all sizes, including those folded into the closing line.
    std::fprintf(out, "[vk]     EXTENT CENSUS for '%s' — %zu distinct scissor sizes\n", kGpNames[k],
                 rows.size());
    uint64_t restPasses = 0, restNs = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const ExtentRow& r = rows[i];
      // Sixteen sizes get a row. The rest are added into one line, so no GPU time drops out of the
      // table.
      if (i >= 16) {
        restPasses += r.passes;
        restNs += r.ns;
        continue;
      }
      // Pixels count the scissor area once per pass: 1280x720 at 2 passes a frame is 1.84 Mpixel.
      // The time per pass is in microseconds, unlike the nanoseconds in the class table.
      std::fprintf(out,
                   "[vk]       %5llux%-5llu  %8.3f ms/frame  %7.2f passes/frame  %7.0f us each  "
                   "%.2f Mpixel/frame\n",
                   (ull)r.width, (ull)r.height, Ms(r.ns) / double(fr), PerFrame(r.passes, fr),
                   r.passes ? double(r.ns) / 1e3 / double(r.passes) : 0.0,
                   double(r.width) * double(r.height) * PerFrame(r.passes, fr) / 1e6);
    }
    // A non-zero rest can come only from rows at index 16 or above, so the subtraction from size()
    // cannot wrap.
    if (restPasses != 0)
      std::fprintf(out, "[vk]       ...and %zu more sizes: %.3f ms/frame over %.2f passes/frame\n",
                   rows.size() - 16, Ms(restNs) / double(fr), PerFrame(restPasses, fr));
  }
  // Printed only after a loss, because the tables above look no different when regions are missing
  // from them.
  if (f.gpOverflow != 0 || f.gpBadRead != 0)
    std::fprintf(out,
                 "[vk]     ** %llu regions dropped for want of a query slot and %llu unreadable — "
                 "every one of those UNDER-reports its class\n",
                 (ull)f.gpOverflow, (ull)f.gpBadRead);
  std::fputs(
      "[vk]     (a region's time is the wall time between two BOTTOM_OF_PIPE timestamps, so it is "
      "an upper bound on its own cost where the device overlaps regions; the SUM and the "
      "RESIDUAL are the honest quantities)\n",
      out);
}

// Weighs the CPU time spent recording a resolve and the begin that follows, by the size of the
// pass. Per-cycle costs divide by the class's own count, per-frame costs by the run's frames.
void CycleCost(FILE* out, const Figures& f) {
  bool any = false;
  // Looks for any counted cycle first, so that the heading does not appear above an empty table.
  for (uint64_t n : f.cycN) any |= n != 0;
  if (!any) return;
  std::fputs(
      "[vk]   resolve/begin cycle cost (plan §4b) — CPU RECORDING time on the pump, not the "
      "GPU's cost for the extra pass instance:\n",
      out);
  double total = 0, nearEmpty = 0;
  for (int k = 0; k < kCycClasses; ++k) {
    // Besides hiding empty rows, this keeps n, the divisor of the averages, above zero.
    if (f.cycN[k] == 0) continue;
    const double n = double(f.cycN[k]);
    const double res = double(f.cycResolveNs[k]) / n, beg = double(f.cycBeginNs[k]) / n;
    // For 600 cycles in 60 frames with 1.2 ms of resolve and 0.6 ms of begin, the row shows 10 a
    // frame, 2000 + 1000 ns each and 0.030 ms a frame.
    const double msf = Ms(f.cycResolveNs[k] + f.cycBeginNs[k]) / double(f.frames);
    total += msf;
    // Stays 0 when the near-empty class had no cycles, because the loop skips that class before
    // reaching this line.
    if (k == 0) nearEmpty = msf;
    std::fprintf(out,
                 "[vk]     %-22s %8.2f/frame  %7.0f ns each (resolve %6.0f + begin %6.0f)  = "
                 "%6.3f ms/frame   scope actually broken in %5.1f%%\n",
                 kCycNames[k], n / double(f.frames), res + beg, res, beg, msf,
                 Pct(double(f.cycBroke[k]), n));
  }
  std::fprintf(out,
               "[vk]     total %.3f ms/frame; the NEAR-EMPTY class is the item's ceiling and it "
               "is %.3f ms/frame\n",
               total, nearEmpty);
  std::fputs(
      "[vk]     (if 'scope actually broken' is small for the near-empty class, §4b's premise is "
      "wrong: those passes are not End+Begin cycles at all)\n",
      out);
}

// Three independent censuses about constants c0..c3: shaders whose list leaves some out, how often
// the projection was recognised for them, and the check of patching from the cached source.
void ResidueAndPatches(FILE* out, const Figures& f) {
  const uint64_t* d = f.d;
  if (!f.residue.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> rows = f.residue;
    // Sorted by draw count, the second of the pair, so the cap below keeps the shaders that matter
    // most.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::fprintf(out,
                 "[vk]   shaders whose LIST omits some of c0..c3 — %zu of them. Since part 74 the "
                 "gather copies c0..c3 unconditionally, so these are no longer reading residue; "
                 "the census stays because it is what found the defect:\n",
                 rows.size());
    // At most 16 rows follow, while the heading above gives the full count.
    for (size_t i = 0; i < rows.size() && i < 16; ++i)
      std::fprintf(out, "[vk]     %016llx  %10llu draws\n", (ull)rows[i].first,
                   (ull)rows[i].second);
  }
  // The percentage is taken over the windows without c0..c3 in their list, not over both kinds: 50
  // recognised of 200 such windows is 25.00%, whatever the other count is.
  if (d[kRepPatchResidue] != 0 || d[kRepPatchGathered] != 0)
    std::fprintf(out,
                 "[vk]   projection patch inputs: %llu windows had c0..c3 in the shader's OWN "
                 "list, %llu did not (the gather copies c0..c3 regardless since part 74, so both "
                 "are real values now) — projection recognized in %llu of the latter (%.2f%%)\n",
                 (ull)d[kRepPatchGathered], (ull)d[kRepPatchResidue],
                 (ull)d[kRepPatchResidueRecognized],
                 Pct(double(d[kRepPatchResidueRecognized]), double(d[kRepPatchResidue])));
  // The poison suffix changes how to read the line: a zero is the wanted result without it and a
  // failed self-test with it.
  if (d[kRepPatchSrcChecked] != 0)
    std::fprintf(out,
                 "[vk]   projection patch (cached source, part 75): %llu checked, **%llu "
                 "DISAGREED with patching the arena copy** (%.4f%%)%s\n",
                 (ull)d[kRepPatchSrcChecked], (ull)d[kRepPatchSrcBad],
                 Pct(double(d[kRepPatchSrcBad]), double(d[kRepPatchSrcChecked])),
                 d[kRepPatchSrcPoison] ? " [POISON ARMED — a zero here is a BLIND verifier]" : "");
}

// Compares the dwords actually copied with what whole-window copies would have cost, then reports
// the patch memo and the verifiers. Without a window copy the section is silent, memo lines
// included.
void ConstGather(FILE* out, const Figures& f) {
  const uint64_t* d = f.d;
  // Adds the three ways a window gets copied: in full, gathered from a list, and dynamic with a
  // bound.
  const uint64_t copies = d[kRepGatherFull] + d[kRepGatherGathered] + d[kRepGatherDynBounded];
  if (copies == 0) return;
  // A whole window is 1024 dwords, which is the 4096 bytes used for the bounded line below.
  const double all = double(copies) * 1024.0;
  const double copied =
      double(d[kRepGatherDwordsFull] + d[kRepGatherDwordsCopied] + d[kRepGatherDwordsDynBounded]);
  // Ten copies could have moved 10,240 dwords; if 4,096 were moved, 6,144 were saved, which is
  // 60.0%. The floor at zero keeps a copied count above the model from printing as a negative
  // saving.
  const double notCopied = std::max(0.0, all - copied);
  // The factor 4 turns dwords into bytes, and a GB here is 10^9 bytes.
  std::fprintf(out,
               "[vk]   const gather: %.1f%% of window copies gathered (%llu full — dynamic a0 or "
               "no list), %.2f GB not copied over the run (%.1f%% of %.2f GB)\n",
               Pct(double(d[kRepGatherGathered]), double(copies)), (ull)d[kRepGatherFull],
               notCopied * 4 / 1e9, Pct(notCopied, all), all * 4 / 1e9);
  const uint64_t bounded = d[kRepGatherDynBounded];
  // Judges the bounded copies on their own: an average of 256 dwords out of 1024 prints as -75.0%.
  // The test also protects the division by their number.
  if (bounded != 0)
    std::fprintf(out,
                 "[vk]     bounded dynamic: %llu copies moved %.2f GB where full copies were "
                 "%.2f GB (-%.1f%%); %llu dynamic copies still full\n",
                 (ull)bounded, double(d[kRepGatherDwordsDynBounded]) * 4 / 1e9,
                 double(bounded) * 4096 / 1e9,
                 (1.0 - double(d[kRepGatherDwordsDynBounded]) / (1024.0 * double(bounded))) * 100.0,
                 (ull)d[kRepGatherDynamic]);
  // Lookups are hits plus misses, so 950 hits and 50 misses print 95.0% of 1000.
  const uint64_t memo = d[kRepPatchMemoHits] + d[kRepPatchMemoMisses];
  if (memo != 0)
    std::fprintf(out,
                 "[vk]     patch memo: %.1f%% of %llu VS patches served from the 4-way MRU (%llu "
                 "misses)\n",
                 Pct(double(d[kRepPatchMemoHits]), double(memo)), (ull)memo,
                 (ull)d[kRepPatchMemoMisses]);
  // Shared by two verifiers that are poisoned separately, so each line tests its own flag before
  // adding it.
  const char* poisoned = "  (POISONED — a zero here means the verifier is BLIND)";
  if (d[kRepPatchMemoChecked] != 0)
    std::fprintf(out,
                 "[vk]     patch memo verified: %llu hits re-patched and compared, **%llu "
                 "disagreed**%s\n",
                 (ull)d[kRepPatchMemoChecked], (ull)d[kRepPatchMemoBad],
                 d[kRepPatchMemoPoison] ? poisoned : "");
  // The bounded line is nested here because its disagreements mean something only when gathers
  // were checked at all.
  if (d[kRepGatherChecked] != 0) {
    std::fprintf(out,
                 "[vk]     verified: %llu gathers checked against the full copy, **%llu "
                 "disagreed**%s\n",
                 (ull)d[kRepGatherChecked], (ull)d[kRepGatherBad],
                 f.constGatherPoison ? poisoned : "");
    if (bounded != 0)
      std::fprintf(
          out, "[vk]     ...of which %llu were BOUNDED dynamic copies%s\n",
          (ull)d[kRepGatherBadBounded],
          f.constGatherPoison ? " (poisoned: zero here means the BOUNDED verifier is blind)" : "");
  }
}

// Three unrelated results in a row: the draw-order gate, the vertex-cull dump and the constant
// memo. Each has its own condition, so one can print without the others.
void OrderVcullConstMemo(FILE* out, const Figures& f) {
  const uint64_t* d = f.d;
  // Tied to the switch and not to a count, so an armed gate that checked no frames shows its zero.
  // Poison takes precedence in the suffix, then parallel recording, then serial.
  if (f.orderGateArmed)
    std::fprintf(out,
                 "[order]   draw-order gate: %llu frames checked, **%llu FAILED**, %llu draws "
                 "logged%s\n",
                 (ull)f.orderFramesChecked, (ull)f.orderFailed, (ull)d[kRepOrderDrawsLogged],
                 f.orderPoison ? "  (POISONED — a zero here means the gate is BLIND)"
                 : f.parallelRecord
                     ? "  (PARALLEL recording: the replayed instances' own ids against the "
                       "capture order — zero is the claim)"
                     : "  (serial recording: zero is the only correct result)");
  // The dump is supplied by the caller and may be absent, so it is tested before the call.
  if (f.vcullArmed && f.vcullDump) f.vcullDump(out);
  const uint64_t hits = d[kRepConstMemoRunHits], all = hits + d[kRepConstMemoRunMisses];
  // VS and PS halves are counted together in `all`, so each stage's share uses 200 instead of 100,
  // taking half of the copies as its own. With 1000 half-copies, 400 VS hits read 80.0%, 300 PS
  // hits 60.0% and the whole 70.0%. Each hit counts 4096 bytes, so 262,144 hits make 1.0 GB of
  // 2^30.
  if (all != 0)
    std::fprintf(out,
                 "[vk]   const memo: %.1f%% of half-copies served (VS %.1f%%, PS %.1f%%), %.1f GB "
                 "not copied over the run%s\n",
                 Pct(double(hits), double(all)), double(d[kRepConstMemoVsHits]) * 200.0 / all,
                 double(d[kRepConstMemoPsHits]) * 200.0 / all,
                 double(hits) * 4096.0 / double(1ull << 30),
                 f.noConstMemo ? " [TG_VK_NO_CONST_MEMO: the copy ran every draw]" : "");
}

// Reports the stream store's growth, resolve copies that nothing read, and the store's mirror,
// each only when it was active.
void StoreCopyMirror(FILE* out, const Figures& f) {
  // Growth is averaged per event and not per frame, because a rare long stall would vanish in a
  // frame average.
  if (f.persistGrowN != 0)
    std::fprintf(out,
                 "[vk]   stream store grows: %llu, %.1f ms total, %.1f ms each — each one is a "
                 "whole frame of PUMP time and it is the hitch class §6dy §3 names\n",
                 (ull)f.persistGrowN, Ms(f.persistGrowNs),
                 Ms(f.persistGrowNs) / double(f.persistGrowN));
  if (f.ccCopies != 0) {
    // Dead copies are given by count and by pixels, since many small dead rectangles can weigh
    // less than one large one.
    std::fprintf(out,
                 "[vk]   copy census: %llu resolve copies, %llu DEAD (%.1f%%) — %.2f of %.2f "
                 "Gpixel dead (%.1f%%), %llu sample marks; dead = the same (snapshot, rect) "
                 "copied again with no consumer in between, counted conservatively toward "
                 "LIVE\n",
                 (ull)f.ccCopies, (ull)f.ccDead, Pct(double(f.ccDead), double(f.ccCopies)),
                 double(f.ccDeadPixels) / 1e9, double(f.ccPixels) / 1e9,
                 Pct(double(f.ccDeadPixels), double(f.ccPixels)), (ull)f.ccSampleMarks);
    std::vector<CopySurface> rows = f.ccSurfaces;
    // Ranked by dead pixels rather than dead copies, so the ten rows kept are the surfaces with
    // the most wasted work.
    std::stable_sort(rows.begin(), rows.end(), [](const CopySurface& a, const CopySurface& b) {
      return a.deadPixels > b.deadPixels;
    });
    // The key packs two things: the low 29 bits are printed as the address and the top bit marks
    // depth. 0x9A000000 prints as 1A000000 (depth).
    for (size_t i = 0; i < rows.size() && i < 10; ++i)
      std::fprintf(out,
                   "[vk]     copy census: %08X%s  %llu dead copies, %.2f Gpixel dead, %zu "
                   "distinct rects\n",
                   rows[i].key & 0x1FFFFFFFu, (rows[i].key & 0x80000000u) ? " (depth)" : "",
                   (ull)rows[i].deadCopies, double(rows[i].deadPixels) / 1e9, rows[i].rects);
  }
  // The share is device hits over device plus host hits: 75 and 25 print 75.0%. Bytes and copies
  // are averaged over the run's frames.
  if (f.mirrorInUse)
    std::fprintf(out,
                 "[vk]   store mirror: %.2f MB/frame copied host->VRAM in %.1f copies/frame over "
                 "the run; persist hits bound the MIRROR %.1f%% of the time (%llu dev, %llu "
                 "host)\n",
                 Mb(f.mirrorBytes) / double(f.frames), PerFrame(f.mirrorCopies, f.frames),
                 Pct(double(f.mirrorDevHits), double(f.mirrorDevHits + f.mirrorHostHits)),
                 (ull)f.mirrorDevHits, (ull)f.mirrorHostHits);
}

// Shows how many state binds the cache avoided and, with parallel recording on, how the chunks
// were shared out.
void BindsAndParallel(FILE* out, const Figures& f) {
  const uint64_t* d = f.d;
  const double draws = double(d[kRepBindDraws]);
  // The five shares have the same divisor, the draws that reached the bind step. They are
  // independent of each other and do not add up to 100%.
  if (d[kRepBindDraws] != 0)
    std::fprintf(
        out,
        "[vk]   binds skipped per draw: pipeline %.1f%% viewport %.1f%% scissor %.1f%% "
        "blend %.1f%% descriptor-sets %.1f%% (of %llu draws)\n",
        Pct(double(d[kRepBindSkipPipeline]), draws), Pct(double(d[kRepBindSkipViewport]), draws),
        Pct(double(d[kRepBindSkipScissor]), draws), Pct(double(d[kRepBindSkipBlend]), draws),
        Pct(double(d[kRepBindSkipSets]), draws), (ull)d[kRepBindDraws]);
  // Depends on the mode alone, so a parallel run that recorded no chunk still prints its zeros.
  // The warning is added once any capture ran out of room for its binds.
  if (f.parallelRecord)
    std::fprintf(out,
                 "[vk]   parallel record: %llu chunks (%llu by the pump at the wait), %llu draws "
                 "captured, %llu tail draws in %llu tail instances, %llu empty instances, submit "
                 "wait %.1f ms total, overflow-inline %llu, bind overflow %llu%s\n",
                 (ull)f.prChunks, (ull)f.prPumpHelped, (ull)f.prCaptured, (ull)f.prTailDraws,
                 (ull)f.prTailInstances, (ull)f.prEmptyInstances, Ms(f.prWaitNs),
                 (ull)f.prOverflowInline, (ull)d[kRepParBindOverflow],
                 d[kRepParBindOverflow] ? "  *** CAPTURES TRUNCATED — picture suspect ***" : "");
}

// Moves the open run of changed bindings into the totals. LateCensuses reads the totals and not
// the open run, so a run still open is missing from its figures until this has been called.
void CloseBindRun(uint64_t d[kDrawReportCount]) {
  // Zero means no run is open, so calling this twice in a row counts nothing extra.
  if (d[kRepBrCurRun] == 0) return;
  ++d[kRepBrRuns];
  // Lengths share eight slots, the last one for 8 or more: a run of 3 goes to slot 2 and a run of
  // 12 is capped at 8 and goes to slot 7. The zero test above keeps the -1 from reaching below the
  // first slot.
  ++d[kRepBrRunHist1 + std::min<uint64_t>(d[kRepBrCurRun], 8) - 1];
  // Without the reset the next close would count this run again.
  d[kRepBrCurRun] = 0;
}

// Prints the censuses that depend on a switch or a counter of their own, in a fixed order. The
// blocks share nothing but the counters and the frame count, so each can be read or changed alone.
void LateCensuses(FILE* out, const Figures& f) {
  const uint64_t* d = f.d;
  const double frames = double(f.frames);
  if (f.fetchMemoCensus) {
    // Two keys are scored on their own hit and miss counts: the version of the whole fetch file,
    // and a hash of just the dwords a shader reads. Each hit rate is 0 when its key saw no draws.
    const uint64_t all = d[kRepFetchMemoHits] + d[kRepFetchMemoMisses];
    const uint64_t exact = d[kRepFetchMemoExactHits] + d[kRepFetchMemoExactMisses];
    const double hit = all ? double(d[kRepFetchMemoHits]) / double(all) : 0.0;
    const double exactHit = exact ? double(d[kRepFetchMemoExactHits]) / double(exact) : 0.0;
    // Both miss reasons are given as shares of all draws, not of the misses, so they can be set
    // directly against the served share.
    std::fprintf(out,
                 "[vk]   vertex-fetch memo census: %.1f%% of %llu draws would be SERVED by "
                 "(shader, fetch-const version)\n[vk]     misses: shader %llu (%.1f%%, inherent) "
                 "+ version %llu (%.1f%%, the guest touched the fetch file between two draws of "
                 "one shader)\n",
                 hit * 100.0, (ull)all, (ull)d[kRepFetchMemoShaderMiss],
                 Pct(double(d[kRepFetchMemoShaderMiss]), double(all)),
                 (ull)d[kRepFetchMemoVersionMiss],
                 Pct(double(d[kRepFetchMemoVersionMiss]), double(all)));
    std::fprintf(out,
                 "[vk]   EXACT key (shader + a hash of only the dwords this shader's attributes "
                 "read): %.1f%% of %llu draws SERVED\n",
                 exactHit * 100.0, (ull)exact);
    // 124 ns times 9,300 draws is 1.1532 ms, the whole decode bill of a frame. A hit rate of 0.5
    // therefore prints as 0.577 ms.
    std::fprintf(out,
                 "[vk]     at 124 ns/draw of decode and 9,300 draws: whole-file key %.3f ms, "
                 "EXACT key %.3f ms per frame — against an item-1 ceiling of 2.33 ms that needed "
                 "3 threads and delivered 0.00 with the budget as it stands\n",
                 hit * 1.1532, exactHit * 1.1532);
  }
  // Below 1.000 means that some draws needed no bind call at all; with batching off, each binding
  // costs its own call.
  if (d[kRepBindBatchDraws] != 0)
    std::fprintf(out,
                 "[vk]   vertex bind calls: %.3f per draw over %llu batched draws (%llu "
                 "vkCmdBindVertexBuffers)%s\n",
                 double(d[kRepBindBatchCalls]) / double(d[kRepBindBatchDraws]),
                 (ull)d[kRepBindBatchDraws], (ull)d[kRepBindBatchCalls],
                 f.noBindBatch ? " [TG_VK_NO_BIND_BATCH=1, one call per binding]" : "");
  // Follows the switch, so 0 of 0 appears when verification was on but compared nothing.
  if (f.verifyBindBatch)
    std::fprintf(out,
                 "[vk]   BIND BATCH VERIFY: %llu of %llu (binding, buffer, offset) triples "
                 "DISAGREED with what the draw asked for (%.4f%%)%s\n",
                 (ull)d[kRepBindVerifyBad], (ull)d[kRepBindVerifyChecked],
                 Pct(double(d[kRepBindVerifyBad]), double(d[kRepBindVerifyChecked])),
                 f.verifyBindBatchPoison ? "  [POISON ARM — this MUST read 100%]" : "");
  if (f.bindRunCensus && d[kRepBrDraws] != 0) {
    const double draws = double(d[kRepBrDraws]);
    // All three are rates per draw, so they can be added and subtracted below.
    const double changed = double(d[kRepBrChanged]) / draws, runs = double(d[kRepBrRuns]) / draws,
                 untracked = double(d[kRepBrUntracked]) / draws;
    // Today each changed binding costs a call; batched, each run of neighbours does. Untracked
    // binds cost one either way. Changed 2.0, runs 0.8 and untracked 0.1 give 2.1 against 0.9, a
    // saving of 1.2 calls or 62.4 ns a draw, which is 0.580 ms over 9,300 draws.
    const double now = untracked + changed, batched = runs + untracked, saving = now - batched;
    std::fprintf(out,
                 "[vk]   BIND-RUN CENSUS over %llu draws: offered %.3f/draw, changed %.3f/draw "
                 "(%.1f%%), runs of changed %.3f/draw, untracked %.3f/draw (%llu draws had "
                 "one)\n[vk]     calls/draw now %.3f -> batched %.3f  (saving %.3f/draw = %.0f "
                 "ns = %.3f ms/frame at 9,300 draws and 52 ns a driver call)\n",
                 (ull)d[kRepBrDraws], double(d[kRepBrOffered]) / draws, changed,
                 Pct(double(d[kRepBrChanged]), double(d[kRepBrOffered])), runs, untracked,
                 (ull)d[kRepBrUntrackedDraws], now, batched, saving, saving * 52.0,
                 saving * 52.0 * 9300.0 / 1e6);
    // The slots are added up first because the shares are of closed runs, not of draws.
    uint64_t allRuns = 0;
    for (int b = 0; b < 8; ++b) allRuns += d[kRepBrRunHist1 + b];
    std::string hist;
    // The length test stops adding items once the text has passed 232 characters, which keeps the
    // line bounded however large the counts grow.
    for (int b = 0; b < 8 && hist.size() <= 232; ++b) {
      char item[64];
      // Slot b holds runs of b + 1 bindings, hence the shifted label.
      std::snprintf(item, sizeof item, "%s%d:%llu(%.1f%%)", b ? " " : "", b + 1,
                    (ull)d[kRepBrRunHist1 + b],
                    Pct(double(d[kRepBrRunHist1 + b]), double(allRuns)));
      hist += item;
    }
    std::fprintf(out, "[vk]     run-length histogram (8 = 8 or more): %s\n", hist.c_str());
  }
  // Divides by the census's own frame counter, which need not equal the run's frame count.
  if (f.guardCensus && d[kRepGcFrames] != 0) {
    const double gf = double(d[kRepGcFrames]);
    const double pump = Mb(d[kRepGcPumpBytes]) / gf, pool = Mb(d[kRepGcPoolBytes]) / gf;
    const double bytes = double(d[kRepGcPumpBytes] + d[kRepGcPoolBytes]);
    // Time is known for the pump's half alone, so the cost per hash and the speed leave the pool
    // out. Bytes per nanosecond equal GB per second: 3,000,000 bytes in 1,000,000 ns is 3.00 GB/s.
    std::fprintf(out,
                 "[vk]   GUARD CENSUS over %llu frames: %.2f MB/frame read in total — PUMP %.2f "
                 "MB/frame over %.0f hashes (%.1f%% of bytes), POOL %.2f MB/frame over %.0f "
                 "(%.1f%%)\n[vk]     the pump's own half cost %.3f ms/frame (%llu ns over the "
                 "run, %.1f ns a hash, %.2f GB/s)\n",
                 (ull)d[kRepGcFrames], pump + pool, pump, double(d[kRepGcPumpHashes]) / gf,
                 Pct(double(d[kRepGcPumpBytes]), bytes), pool, double(d[kRepGcPoolHashes]) / gf,
                 Pct(double(d[kRepGcPoolBytes]), bytes), Ms(d[kRepGcPumpNs]) / gf,
                 (ull)d[kRepGcPumpNs],
                 d[kRepGcPumpHashes] ? double(d[kRepGcPumpNs]) / double(d[kRepGcPumpHashes]) : 0.0,
                 d[kRepGcPumpNs] ? double(d[kRepGcPumpBytes]) / double(d[kRepGcPumpNs]) : 0.0);
  }
  // A run without measuring switches prints no pre-zero block: the OFF note marks figures
  // counted while the pool was off.
  if ((f.pzHits != 0 || f.pzMisses != 0) && f.frames != 0) {
    // Cannot be zero here, as the condition above asks for a hit or a miss: 800 hits and 200
    // misses print 80.0%.
    const uint64_t all = f.pzHits + f.pzMisses;
    // Sets the gain, bytes zeroed off the pump, beside its price: worker time, pump draining and
    // pump waiting. The three times are printed separately because worker time runs on other
    // threads and does not lengthen the pump's frame directly.
    std::fprintf(
        out,
        "[vk]   SHARED-BLOCK PRE-ZERO (part 111 B1)%s: %.1f%% of draws served "
        "pre-zeroed (%llu of %llu)\n[vk]     moved off the pump %.2f MB/frame; still "
        "inline %.2f MB/frame\n[vk]     the OTHER side of the bill: workers %.3f "
        "ms/frame zeroing, pump %.3f ms/frame draining (%llu helped, %llu yields) and "
        "%.3f ms/frame waiting on a busy chunk (%llu waits)\n[vk]     chunks: %llu "
        "posted over %llu dispatches (%.1f a frame), %llu claimed by the PUMP first "
        "(workers skipped %llu), %llu slots past the watermark, %llu region "
        "overflows\n",
        f.prezero ? "" : " — OFF (the default; TG_VK_PREZERO=1 engages it)",
        Pct(double(f.pzHits), double(all)), (ull)f.pzHits, (ull)all, Mb(f.pzBytesPre) / frames,
        Mb(f.pzBytesInline) / frames, Ms(f.pzWorkerNs) / frames, Ms(f.pzDrainNs) / frames,
        (ull)d[kRepPzDrainHelped], (ull)d[kRepPzDrainWaits], Ms(d[kRepPzWaitNs]) / frames,
        (ull)d[kRepPzWaits], (ull)d[kRepPzChunksPosted], (ull)d[kRepPzDispatches],
        d[kRepPzDispatches] ? double(d[kRepPzChunksPosted]) / double(d[kRepPzDispatches]) : 0.0,
        (ull)d[kRepPzPumpClaims], (ull)d[kRepPzWorkerSkips], (ull)f.pzBeyondWatermark,
        (ull)f.pzOverflow);
  }
  if (f.pdcCensus && d[kRepPdcFrames] != 0) {
    const double pf = double(d[kRepPdcFrames]);
    // At least 1, so a window with frames but no draws prints zeros per draw instead of dividing
    // by zero.
    const double pd = double(std::max<uint64_t>(d[kRepPdcDraws], 1));
    // Both helpers take a counter's index: `per` gives events a frame and `msf` reads the counter
    // as nanoseconds and gives milliseconds a frame.
    const auto per = [&](int k) { return double(d[k]) / pf; };
    const auto msf = [&](int k) { return Ms(d[k]) / pf; };
    const double streamInserts = per(kRepPdcStreamInserts), streamFinds = per(kRepPdcStreamFinds);
    std::fprintf(out,
                 "[vk]   PER-DRAW MUTATION CENSUS over %llu frames / %llu draws — part 111 §3, "
                 "item B's ask-first step\n",
                 (ull)d[kRepPdcFrames], (ull)d[kRepPdcDraws]);
    // Shows a count and bytes but no time, which is why this line has no part in the sum S at the
    // end.
    std::fprintf(out,
                 "[vk]     arena bump      %9.0f/frame (%.2f/draw), %7.2f MB/frame — ours, "
                 "serial, NOT timed (a clock read is 5x the op)\n",
                 per(kRepPdcArenaBumps), double(d[kRepPdcArenaBumps]) / pd,
                 Mb(d[kRepPdcArenaBytes]) / pf);
    std::fprintf(out, "[vk]     persist bump    %9.0f/frame, %7.2f MB/frame\n",
                 per(kRepPdcPersistBumps), Mb(d[kRepPdcPersistBytes]) / pf);
    // Inserts are measured against finds plus inserts: 9,500 finds and 500 inserts a frame are
    // 5.00% mutations.
    std::fprintf(out,
                 "[vk]     stream cache    %9.0f finds/frame, %7.0f inserts/frame = %.2f%% "
                 "MUTATIONS, insert cost %.3f ms/frame\n",
                 streamFinds, streamInserts, Pct(streamInserts, streamFinds + streamInserts),
                 msf(kRepPdcStreamInsertNs));
    std::fprintf(out,
                 "[vk]     persist store   %9.0f finds/frame, %7.0f inserts/frame + %.0f mirror "
                 "pushes, mutation cost %.3f ms/frame\n",
                 per(kRepPdcPersistFinds), per(kRepPdcPersistInserts), per(kRepPdcMirrorPushes),
                 msf(kRepPdcPersistNs));
    // The finds are the interesting column here, since a lookup that stamps the entry is a write
    // as far as sharing the table is concerned.
    std::fprintf(out,
                 "[vk]     texture table   %9.0f finds/frame (EACH STAMPS lastUsedFrame — a "
                 "read-modify-WRITE), %.1f inserts/frame, %.3f ms/frame\n",
                 per(kRepPdcTexFinds), per(kRepPdcTexInserts), msf(kRepPdcTexNs));
    std::fprintf(out,
                 "[vk]     descriptor set  %9.0f writes/frame, %.3f ms/frame — vkUpdate* is "
                 "externally synchronised and cannot leave the pump unguarded\n",
                 per(kRepPdcDescWrites), msf(kRepPdcDescNs));
    std::fprintf(out, "[vk]     pipeline cache  %9.0f finds/frame, %.2f inserts/frame\n",
                 per(kRepPdcPipeFinds), per(kRepPdcPipeInserts));
    // Copies and walks are shown per draw as well as per frame, because their number follows the
    // draw count.
    std::fprintf(out,
                 "[vk]     READS OF g_regs %9.0f const-window copies/frame (%.2f/draw) + %.0f "
                 "fetch walks/frame (%.2f/draw) — B3's source race, counted\n",
                 per(kRepPdcConstCopies), double(d[kRepPdcConstCopies]) / pd,
                 per(kRepPdcFetchWalks), double(d[kRepPdcFetchWalks]) / pd);
    // Adds the four timers printed above: stream inserts, persist store, texture table and
    // descriptor writes. A new timed line needs adding here too, or S comes out too small.
    const double s =
        msf(kRepPdcStreamInsertNs) + msf(kRepPdcPersistNs) + msf(kRepPdcTexNs) + msf(kRepPdcDescNs);
    std::fprintf(
        out,
        "[vk]     => S (TIMED mutations that must stay serial or shard) = %.3f ms/frame; "
        "shared-table traffic is %.1f%% reads (%llu reads, %llu writes per run). The "
        "arena bump is counted, not timed, and is excluded from S.\n",
        s,
        Pct(double(d[kRepPdcSharedReads]), double(d[kRepPdcSharedReads] + d[kRepPdcSharedWrites])),
        (ull)d[kRepPdcSharedReads], (ull)d[kRepPdcSharedWrites]);
  }
  // The average divides by all draws, while the repeat share divides by lookups: 4000 lookups in
  // 1000 draws with 1000 repeats print 4.00 and 25.0%.
  if (f.dedupCensus && d[kRepDraws] != 0)
    std::fprintf(out,
                 "[vk]   stream lookups: %.2f per draw, %.1f%% of them REPEAT a key this same "
                 "draw already looked up (%llu of %llu; %llu draws exceeded the 16-key window "
                 "and were counted as distinct, which under-reports repeats)\n",
                 double(d[kRepDedupLookups]) / double(d[kRepDraws]),
                 Pct(double(d[kRepDedupRepeats]), double(d[kRepDedupLookups])),
                 (ull)d[kRepDedupRepeats], (ull)d[kRepDedupLookups], (ull)d[kRepDedupOverflow]);
  // Printed whenever a call was skipped, so that timings from a run without driver recording are
  // not mistaken for those of a real one.
  if (d[kRepNoDriverRecordSkipped] != 0 && d[kRepDraws] != 0)
    std::fprintf(out,
                 "[vk]   TG_VK_NO_DRIVER_RECORD: %llu vkCmd* calls skipped, %.2f per draw — "
                 "NOTHING WAS DRAWN in this run\n",
                 (ull)d[kRepNoDriverRecordSkipped],
                 double(d[kRepNoDriverRecordSkipped]) / double(d[kRepDraws]));
  // The share is of stencil-enabled draws alone; counting all draws would make the cache look
  // weaker than it is.
  if (f.stencilDraws != 0)
    std::fprintf(out,
                 "[vk]   stencil dynamic-state sets skipped: %.1f%% (of %llu stencil-enabled "
                 "draws)\n",
                 Pct(double(d[kRepStencilSetsSkipped]), double(f.stencilDraws)),
                 (ull)f.stencilDraws);
  // One kind of bind is enough to print the line; the other then reads 0 of 0 with 0.0%.
  if (d[kRepVbBinds] != 0 || d[kRepIbBinds] != 0)
    std::fprintf(out,
                 "[vk]   binds skipped by the state cache: vertex %llu of %llu repeat the "
                 "previous offset (%.1f%%), index %llu of %llu (%.1f%%)\n",
                 (ull)d[kRepVbRepeat], (ull)d[kRepVbBinds],
                 Pct(double(d[kRepVbRepeat]), double(d[kRepVbBinds])), (ull)d[kRepIbRepeat],
                 (ull)d[kRepIbBinds], Pct(double(d[kRepIbRepeat]), double(d[kRepIbBinds])));
}

// Three tables under separate switches: where textures came from, how shader and constant
// dimensions compare, and what the texture guard found. The guard's table goes last because its
// part can end the function early.
void TextureTables(FILE* out, const Figures& f) {
  if (f.texCensus) {
    std::fputs(
        "[vk]   texture sources (addr, extent, fmt | uploads/zero, snapshot, tooOld maxAge):\n",
        out);
    std::vector<TexSourceRow> rows = f.texSources;
    // Ordered by key and not by count, so the rows of two runs can be compared side by side.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TexSourceRow& a, const TexSourceRow& b) { return a.key < b.key; });
    for (const TexSourceRow& r : rows) {
      // Keeps resolve destinations and textures that were uploaded as zeros; an ordinary texture
      // with real content is left out.
      if (!r.resolveDest && r.zeroUploads == 0) continue;
      const char* note = "";
      // guestNonZero has three states: negative adds no note, zero says that guest memory is still
      // empty, and positive says that it has content by now.
      if (r.zeroUploads != 0 && r.guestNonZero >= 0)
        note = r.guestNonZero ? "   <- uploaded BLACK, guest memory is NON-ZERO NOW"
                              : "   <- uploaded BLACK, guest memory STILL zero";
      std::fprintf(out,
                   "[vk]     %08X%-7s %4ux%-4u f%-2u | up %llu (zero %llu)  snap %llu  tooOld "
                   "%llu (max age %llu)%s\n",
                   r.key & 0x1FFFFFFFu, (r.key & 0x80000000u) ? "(depth)" : "", r.width, r.height,
                   r.format, (ull)r.uploads, (ull)r.zeroUploads, (ull)r.snapshotServed,
                   (ull)r.snapshotTooOld, (ull)r.maxAge, note);
    }
  }
  if (f.dimCensus && !f.dimClasses.empty()) {
    std::vector<DimClass> classes = f.dimClasses;
    // Sorted by dimension, which also fixes which of two classes is named first in the comparison
    // below.
    std::stable_sort(classes.begin(), classes.end(),
                     [](const DimClass& a, const DimClass& b) { return a.dim < b.dim; });
    std::fputs("[vk]   fetch-constant dimension census — dwords per shader-declared dimension:\n",
               out);
    for (const DimClass& c : classes) {
      std::fprintf(out, "[vk]     %-4s  %llu fetches\n", DimName(c.dim), (ull)c.fetches);
      // Prints two masks per dword: bits set in all the fetches, and, by inverting everSet, bits
      // set in none. A bit in neither mask varied between fetches.
      for (int w = 0; w < 6; ++w)
        std::fprintf(out, "[vk]       dword%u always1=%08X always0=%08X\n", unsigned(w),
                     c.always1[w], ~c.everSet[w]);
      std::string line = "[vk]       dword2>>26 values:";
      for (const auto& [value, count] : c.dword2Top) {
        char item[48];
        std::snprintf(item, sizeof item, " %u x%llu", value, (ull)count);
        line += item;
      }
      line += '\n';
      std::fputs(line.c_str(), out);
    }
    for (size_t a = 0; a < classes.size(); ++a)
      for (size_t b = a + 1; b < classes.size(); ++b) {
        const DimClass &x = classes[a], &y = classes[b];
        // A class without fetches has no evidence about any bit, so its masks are not compared.
        if (x.fetches == 0 || y.fetches == 0) continue;
        for (int w = 0; w < 6; ++w) {
          // A bit separates two classes when it is set throughout one and unset throughout the
          // other, in either direction. With always1 0x600 on one side and everSet 0x200 on the
          // other, the result is 0x400.
          const uint32_t bits = (x.always1[w] & ~y.everSet[w]) | (y.always1[w] & ~x.everSet[w]);
          if (bits != 0)
            std::fprintf(out, "[vk]     %s vs %s: dword%u separates on bits %08X\n", DimName(x.dim),
                         DimName(y.dim), unsigned(w), bits);
        }
      }
  }
  // Depends on the switch alone, so a census that found no disagreement says so with a zero.
  if (f.dimCensus) {
    uint64_t total = 0;
    // The total counts fetches while the list holds distinct cases, so one case may account for
    // most of the total.
    for (const DimCase& c : f.dimCases) total += c.count;
    std::fprintf(out,
                 "[vk]   shader/constant dimension disagreements: %llu fetches over %zu distinct "
                 "(shader, slot, texture) cases\n",
                 (ull)total, f.dimCases.size());
    for (const DimCase& c : f.dimCases)
      std::fprintf(out,
                   "[vk]     ps=%016llx vs=%016llx s%-2u shader=%-4s constant=%-4s %08X %ux%u "
                   "fmt=%u  x%llu\n",
                   (ull)c.ps, (ull)c.vs, c.slot, DimName(c.shaderDim), DimName(c.constantDim),
                   c.dword, c.width, c.height, c.format, (ull)c.count);
  }
  // At least one check is needed; the cadence line below divides by this count.
  if (f.guardChecks != 0) {
    std::fprintf(out,
                 "[vk]   texture guard: %llu cache hits checked, **%llu served an image whose "
                 "guest bytes had CHANGED (%.2f%%)**, %llu re-uploaded | guard read %.1f MB\n",
                 (ull)f.guardChecks, (ull)f.guardStale,
                 Pct(double(f.guardStale), double(f.guardChecks)), (ull)f.guardReuploads,
                 Mb(f.guardBytes));
    // A skipped check is one the cadence saved. With 1000 made and 3000 skipped, 75.0% were saved
    // and the hashing is 4.0x less.
    const uint64_t all = f.guardChecks + f.guardSkipped;
    std::fprintf(out,
                 "[vk]   texture guard cadence: %llu of %llu checks skipped because the entry was "
                 "ALREADY validated this frame (%.1f%%, i.e. %.1fx less hashing)%s\n",
                 (ull)f.guardSkipped, (ull)all, Pct(double(f.guardSkipped), double(all)),
                 double(all) / double(f.guardChecks),
                 f.guardEveryFetch ? "  [TG_VK_TEX_GUARD_EVERY_FETCH — expect 0]" : "");
    // Total bytes over all sizes, the divisor for each bucket's share.
    uint64_t histBytes = 0;
    for (uint64_t b : f.guardHistBytes) histBytes += b;
    std::string line = "[vk]   texture guard bytes by SOURCE size (checks/MB read):";
    for (int k = 0; k < 12; ++k) {
      // Empty sizes are dropped, so the labels on the line may jump.
      if (f.guardHistCount[k] == 0) continue;
      char label[16], item[96];
      if (k == 0)
        std::snprintf(label, sizeof label, "<1K");
      else
        std::snprintf(label, sizeof label, "%zuK", size_t(1) << k);
      // Each item gives checks, megabytes and share of bytes, which shows when a few large
      // textures cost more than many small ones.
      std::snprintf(item, sizeof item, "  %s=%llu/%.1fMB(%.0f%%)", label, (ull)f.guardHistCount[k],
                    Mb(f.guardHistBytes[k]), Pct(double(f.guardHistBytes[k]), double(histBytes)));
      line += item;
    }
    line += '\n';
    std::fputs(line.c_str(), out);
    if (f.guardPoison)
      std::fputs(
          "[vk]   (POISONED: that share MUST be 100.00% — the census is only trustworthy if it "
          "can also report a positive)\n",
          out);
    // Leaves the whole function, not just this block, so anything placed after the address table
    // would not print when tables are off.
    if (!f.tables) return;
    std::vector<GuardAddrRow> rows = f.guardAddrs;
    // Most stale hits first; the row loop below depends on this order.
    std::stable_sort(rows.begin(), rows.end(), [](const GuardAddrRow& a, const GuardAddrRow& b) {
      return a.stale > b.stale;
    });
    size_t staleAddrs = 0;
    // Adds 1 for each address with a stale hit. This runs over all rows, before the cap of 24
    // applies.
    for (const GuardAddrRow& r : rows) staleAddrs += r.stale != 0;
    std::fprintf(out,
                 "[vk]   %zu of %zu cached texture addresses served changed bytes at least once; "
                 "worst 24:\n",
                 staleAddrs, f.guardAddrTotal);
    // Rows are in falling order of stale hits, so the first zero ends the list: with 5 stale
    // addresses, 5 rows print and not 24.
    for (size_t i = 0; i < rows.size() && i < 24 && rows[i].stale != 0; ++i)
      std::fprintf(out, "[vk]     %08X %4ux%-4u f%-2u %7llu B  %llu of %llu hits stale (%.1f%%)\n",
                   rows[i].address, rows[i].width, rows[i].height, rows[i].format,
                   (ull)rows[i].bytes, (ull)rows[i].stale, (ull)rows[i].hits,
                   Pct(double(rows[i].stale), double(rows[i].hits)));
  }
}

}  // namespace report
