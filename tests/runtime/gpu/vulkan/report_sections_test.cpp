// The statistics report's measuring sections: each stays silent until its figure or switch
// opens it, then prints its exact text in the report's order.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/report_sections_internal.h"
#include "tests/support/capture.h"

namespace {
using namespace frametiming;

using Capture = MemStream;

// Captures the whole report, not one section, so the tests can check where a section stands as
// well as its text. The frame argument is fixed at 2; the per-frame rates below divide by frame
// counts the rows seed themselves, such as m.frames or m.gpFrames.
std::string Report(const StatsFigures& s, const SlowTable& slow) {
  Capture cap;
  PrintReport(cap.f, 2, slow, s);
  return cap.Text();
}

// One gate: the figures that open it and the lines it must print, in order. Rows follow the
// report's order.
struct Gate {
  // Shown in failure messages, and also the key by which the exit-path test picks the "texguard"
  // row. Renaming that row would leave that test seeding nothing, and its search for the guard's
  // totals would fail.
  const char* name;
  // A plain function pointer, so a seed can capture nothing and gets its targets as arguments.
  // Seeds must also work on top of one another: the all-open test runs them one after the other on
  // the same figures, where several rows set the same fields, such as frames and parallelRecord.
  void (*seed)(report::Figures& m, SlowTable& slow);
  // Each text must be missing from a report without figures and must follow the end of the
  // previous match; other output may stand between two of them. The first one also marks the row
  // in the all-open test, so it must not change when the other rows are seeded too.
  std::vector<std::string> lines;
};

// The order of the rows is part of the test: the all-open test walks them from top to bottom and
// expects each row's first line no earlier than the one before. A new section goes in at the place
// where the report prints it.
const std::vector<Gate>& Gates() {
  // Built on the first call and then shared by the tests. The seeds write into the caller's
  // figures, not into this table, so one test can't disturb another through it.
  static const std::vector<Gate> gates = {
      {"texmemo",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // The share served is hits over hits plus misses: 3 of 4 is 75.0%. Disagreements and the
         // generation are printed as they are.
         m.texMemoHits = 3, m.texMemoMiss = 1, m.texMemoDisagree = 2, m.texGen = 9;
       },
       {
           "[texmemo] 3 hits, 1 misses (75.0% served), 2 disagreements, final gen 9\n",
       }},
      {"uploads",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // The slow table is a separate argument of PrintReport, not part of the figures, and this
         // is the one row that fills an entry of it.
         slow[0] = {5, 20000};
         // 8 ms over 4 uploads gives 2000 us each. Megabytes are binary in this section: 2 << 20
         // bytes print as 2.0 MB.
         m.texRealUploads = 4, m.texUploadBytes = 2 << 20, m.texUploadNs = 8'000'000;
         // Decoding is reported as a share of staging and decoding together: 2 ms of 8 + 2 ms is
         // 20%, and 2 ms over 4 uploads is 500 us each.
         m.texUploadMaxBytes = 1 << 20, m.texDecodeNs = 2'000'000;
         // The parts are shares of the 2 ms of decoding: 1.0 ms is 50% and 0.5 ms is 25%. What no
         // part accounts for, 0.5 ms, must appear as the RESIDUAL. The untile time over its units,
         // 500,000 ns over 1000, gives 500.0 ns each.
         m.texDecAllocNs = 1'000'000, m.texDecBaseNs = 500'000, m.texDecBaseUnits = 1000;
         m.imgPooled = 3, m.imgBlockAllocs = 1, m.imgDedicated = 2, m.imgPoolWasteBytes = 1536;
         // 6 jobs in 4 flushes make 1.5 per flush. The flush count is seeded twice, as
         // texBatchFlushes for the batch line and as texFlushes for the timing line, where 2 ms
         // over 4 gives 500 us.
         m.texBatchJobs = 6, m.texBatchFlushes = 4, m.texBatchMaxJobs = 3;
         m.texBatchFullFlushes = 1, m.texFlushes = 4, m.texFlushNs = 2'000'000;
         // The flag selects the "ring DISABLED" wording. The stall part has its own count and
         // time, so one stall of 1 ms reads 1000 us each.
         m.texFlushWait = true, m.texSlotStalls = 1, m.texSlotStallNs = 1'000'000;
         // The 500 us each is the wait over the submits, 1 ms over 2. The 4 ms total would have
         // given 2000 us, so the text also pins which figure is divided.
         m.immN = 2, m.immTotalNs = 4'000'000, m.immWaitNs = 1'000'000;
       },
       {
           "[vk]     texture uploads over the run: 4 uploads, 2.0 MB, 8.0 ms staging+submit (2000 "
           "us each), biggest single upload 1.00 MB\n",
           "[vk]     ...and 2.0 ms DECODING them (untile + endian swap + image creation), 500 us "
           "each — this is CPU work on the pump and it is 20% of the upload path\n",
           "[vk]     decode split (ms / % of decode): alloc 1.0 (50.0%)  base-untile 0.5 (25.0%)  "
           "mip-untile 0.0 (0.0%)  mip-guards 0.0 (0.0%)  content-scan 0.0 (0.0%)  src-hash 0.0 "
           "(0.0%)  vkCreateImage 0.0 (0.0%)  golden 0.0 (0.0%)  RESIDUAL 0.5 (25.0%)\n",
           "[vk]     base untile: 1000 units over 4 uploads, 500.0 ns/unit (a total cannot tell a "
           "slow loop from a lot of units)\n",
           "[vk]     image memory: 3 pooled into 1 block, 2 dedicated allocations (1.5 KB lost to "
           "alignment inside blocks)\n",
           "[vk]     texture upload batch: 6 jobs in 4 flushes (1.5 per flush, biggest 3), 1 of "
           "them forced by a full staging arena — each flush is ONE submit where each JOB used to "
           "be one\n",
           "[vk]     texture flush: 4 flushes, 2.0 ms total (500 us each) — ring DISABLED "
           "(TG_VK_TEX_FLUSH_WAIT=1 — submit and vkQueueWaitIdle, the part-77 renderer); 1 of them "
           "STALLED waiting for a slot (1.0 ms, 1000 us each)\n",
           "[vk]     immediate submits: 2, 4.0 ms total, of which 1.0 ms (25.0%) is "
           "vkQueueSubmit+vkQueueWaitIdle (500 us each) — the wait is for the WHOLE QUEUE, so it "
           "includes the in-flight frame\n",
       }},
      {"gpu",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // 4 ms over 2 frames is 2.000 ms measured and 3 ms is 1.500 ms attributed. The
         // difference, 0.500 ms or 25.0%, is the residual.
         m.gpFrames = 2, m.gpTotalNs = 4'000'000, m.gpAttribNs = 3'000'000;
         // Index 5 is the "resolve copy" class. 3 ms over 4 regions is 750000 ns each, and 1.5 of
         // the 2.0 ms per frame is 75.0%. A class left at zero still gets its line, as "resolve
         // barriers" shows.
         m.gpNs[5] = 3'000'000, m.gpN[5] = 4;
         m.stN[1] = 2;
         // Entries 1, 2, 4 and 5 are read as input primitives, vertex invocations, clipped
         // primitives and fragment invocations. Halved for 2 frames they give 100, 300, 90 and
         // 921600. The last equals 1280 x 720, so the overdraw is exactly 1.00, and 300 over 100
         // gives 3.0 vertex invocations per primitive.
         const uint64_t sums[6] = {0, 200, 600, 0, 180, 1'843'200};
         for (int i = 0; i < 6; ++i) m.stSum[1][i] = sums[i];
         m.internalW = m.edramW = 1280, m.internalH = m.edramH = 720;
         // 3.68 million pixels over 2 frames are 1.84 Mpixel, and divided by the 921600 pixels of
         // one screen they round to 2.0 screens.
         m.gpResolvePixels = 3'680'000, m.gpClearN = 2;
         // The share removed compares scoped with full pixels: 1 of 4 million is still written, so
         // 75.0% is gone.
         m.gpClearFullPixels = 4'000'000, m.gpClearScopedPixels = 1'000'000;
         // An extent holds width, height, passes and nanoseconds. Two passes taking 1 ms give
         // 0.500 ms and 1.00 pass per frame at 500 us each, and 640 x 360 once per frame is 0.23
         // Mpixel.
         m.gpExtents[1].push_back({640, 360, 2, 1'000'000});
         // Fifteen fillers with a little time each bring the list to 16 sizes, which is as many as
         // the census prints. They have no passes, so they add nothing to the pass count of the
         // remainder line.
         for (uint32_t i = 0; i < 15; ++i) m.gpExtents[1].push_back({8 + i, 8, 0, 100 + i});
         // The seventeenth size has no time at all and so falls behind the fillers. It alone makes
         // up the "1 more sizes" line: 0.000 ms and, with one pass over 2 frames, 0.50 passes per
         // frame.
         m.gpExtents[1].push_back({4, 4, 1, 0});
         // Opens the warning about dropped regions. The overflow in the invocation census heading
         // is another figure and stays 0.
         m.gpOverflow = 3;
       },
       {
           "[vk]   GPU per-region split (TG_VK_GPU_PASSES) over 2 frames — 2.000 ms/frame "
           "measured, 1.500 ms attributed, RESIDUAL 0.500 ms (25.0%)\n",
           "[vk]     resolve copy            1.500 ms/frame ( 75.0% of the frame's GPU time)      "
           "2.00 regions/frame,  750000 ns each\n",
           "[vk]     resolve barriers        0.000 ms/frame (  0.0% of the frame's GPU time)      "
           "0.00 regions/frame,       0 ns each\n",
           "[vk]   INVOCATION CENSUS (TG_VK_GPU_STATS) — per frame, over 2 frames; overdraw = FS "
           "invocations / 1280x720 internal pixels (overflow 0, bad reads 0)\n",
           "[vk]     pass: 1 draw            1.00 passes  IA prims       100  VS inv        300  "
           "clip prims        90  FS inv      921600  = 1.00 x pixels  (3.0 VS inv/prim)\n",
           "[vk]     ALL PASSES                    IA prims       100  VS inv        300  clip "
           "prims        90  FS inv      921600  = 1.00 x pixels\n",
           "[vk]       FS invocations             921600 /frame\n",
           "[vk]     resolve copies moved 1.84 Mpixel/frame (2.0 full 1280x720 screens' worth)\n",
           "[vk]     resolve clears: full-image mechanism would write 2.00 Mpixel/frame over 1.0 "
           "clears; the scoped rects cover 0.50 Mpixel (75.0% of the class REMOVED by the "
           "deferred-scoped mechanism, part 90)\n",
           "[vk]     EXTENT CENSUS for 'pass: 1 draw' — 17 distinct scissor sizes\n",
           "[vk]         640x360       0.500 ms/frame     1.00 passes/frame      500 us each  0.23 "
           "Mpixel/frame\n",
           "[vk]       ...and 1 more sizes: 0.000 ms/frame over 0.50 passes/frame\n",
           "[vk]     ** 3 regions dropped for want of a query slot and 0 unreadable — every one of "
           "those UNDER-reports its class\n",
           "[vk]     (a region's time is the wall time between two BOTTOM_OF_PIPE timestamps, so "
           "it is an upper bound on its own cost where the device overlaps regions; the SUM and "
           "the RESIDUAL are the honest quantities)\n",
       }},
      {"cycle",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.frames = 2;
         // Resolve and begin times are averaged over the 4 cycles: 8000 / 4 + 4000 / 4 = 3000 ns
         // each. The total is per frame instead: 12000 ns over 2 frames is 0.006 ms. One broken
         // scope in 4 is 25.0%.
         m.cycN[2] = 4, m.cycResolveNs[2] = 8000, m.cycBeginNs[2] = 4000, m.cycBroke[2] = 1;
       },
       {
           "[vk]   resolve/begin cycle cost (plan §4b) — CPU RECORDING time on the pump, not the "
           "GPU's cost for the extra pass instance:\n",
           "[vk]     big (>=256)                2.00/frame     3000 ns each (resolve   2000 + "
           "begin   1000)  =  0.006 ms/frame   scope actually broken in  25.0%\n",
           "[vk]     total 0.006 ms/frame; the NEAR-EMPTY class is the item's ceiling and it is "
           "0.000 ms/frame\n",
           "[vk]     (if 'scope actually broken' is small for the near-empty class, §4b's premise "
           "is wrong: those passes are not End+Begin cycles at all)\n",
       }},
      {"residue",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         DrawReport_ResetResidue();
         // Seeded with the smaller count first, while the report must list 70 draws before 5. A
         // shader key of zero is listed like another key.
         m.residue = {{0, 5}, {0xbeef, 70}};
         // The recognized share is taken over the 4 windows whose list omits the registers, not
         // over all 14: 1 of 4 is 25.00%.
         m.d[kRepPatchGathered] = 10, m.d[kRepPatchResidue] = 4;
         m.d[kRepPatchResidueRecognized] = 1;
         // A poisoned verifier has to disagree everywhere, so 8 of 8 is the expected result here.
         // The non-zero poison figure adds the bracketed note.
         m.d[kRepPatchSrcChecked] = 8, m.d[kRepPatchSrcBad] = 8, m.d[kRepPatchSrcPoison] = 1;
       },
       {
           "[vk]   shaders whose LIST omits some of c0..c3 — 2 of them. Since part 74 the gather "
           "copies c0..c3 unconditionally, so these are no longer reading residue; the census "
           "stays because it is what found the defect:\n",
           "[vk]     000000000000beef          70 draws\n",
           "[vk]     0000000000000000           5 draws\n",
           "[vk]   projection patch inputs: 10 windows had c0..c3 in the shader's OWN list, 4 did "
           "not (the gather copies c0..c3 regardless since part 74, so both are real values now) — "
           "projection recognized in 1 of the latter (25.00%)\n",
           "[vk]   projection patch (cached source, part 75): 8 checked, **8 DISAGREED with "
           "patching the arena copy** (100.0000%) [POISON ARMED — a zero here is a BLIND "
           "verifier]\n",
       }},
      {"gather",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // The three kinds of copy make 4 in total, 2 of them gathered, hence 50.0%. At 1024
         // dwords a copy the full cost is 4096; 1024 full and 512 bounded were moved, so 2560 or
         // 62.5% was not copied. The gigabyte figures round to 0.00 at this size, which leaves the
         // percentages to carry the check.
         m.d[kRepGatherFull] = 1, m.d[kRepGatherGathered] = 2, m.d[kRepGatherDynBounded] = 1;
         m.d[kRepGatherDwordsFull] = 1024, m.d[kRepGatherDwordsDynBounded] = 512;
         m.d[kRepGatherDynamic] = 3;
         // 3 hits of 4 lookups is 75.0%. The verified line needs its own checked count and is
         // printed with zero disagreements too.
         m.d[kRepPatchMemoHits] = 3, m.d[kRepPatchMemoMisses] = 1, m.d[kRepPatchMemoChecked] = 3;
         m.d[kRepGatherChecked] = 4, m.d[kRepGatherBad] = 4, m.d[kRepGatherBadBounded] = 1;
         // Changes the wording of both verifier lines below. The bounded line counts the 1 failing
         // bounded copy apart from the 4 failures in total.
         m.constGatherPoison = true;
       },
       {
           "[vk]   const gather: 50.0% of window copies gathered (1 full — dynamic a0 or no list), "
           "0.00 GB not copied over the run (62.5% of 0.00 GB)\n",
           "[vk]     bounded dynamic: 1 copies moved 0.00 GB where full copies were 0.00 GB "
           "(-50.0%); 3 dynamic copies still full\n",
           "[vk]     patch memo: 75.0% of 4 VS patches served from the 4-way MRU (1 misses)\n",
           "[vk]     patch memo verified: 3 hits re-patched and compared, **0 disagreed**\n",
           "[vk]     verified: 4 gathers checked against the full copy, **4 disagreed**  (POISONED "
           "— a zero here means the verifier is BLIND)\n",
           "[vk]     ...of which 1 were BOUNDED dynamic copies (poisoned: zero here means the "
           "BOUNDED verifier is blind)\n",
       }},
      {"order",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // The first flag opens the gate's line. The second chooses the wording for parallel
         // recording, and the binds row sets it again for a section of its own.
         m.orderGateArmed = m.parallelRecord = true;
         m.orderFramesChecked = 30, m.d[kRepOrderDrawsLogged] = 900;
         m.vcullArmed = true;
         // A stand-alone hook with a known text: finding it between the order gate and the const
         // memo shows that the report calls the hook at that place and hands it the report's own
         // stream.
         m.vcullDump = [](FILE* out) { std::fputs("[vcull] fake dump\n", out); };
         // The two run counters make 8 half-copies, 6 of them served, which is 75.0%. The stages
         // are measured against half of those, 4 each: 2 vertex hits are 50.0% and 1 pixel hit is
         // 25.0%.
         m.d[kRepConstMemoRunHits] = 6, m.d[kRepConstMemoRunMisses] = 2;
         m.d[kRepConstMemoVsHits] = 2, m.d[kRepConstMemoPsHits] = 1;
         // Adds the bracketed note; the measured shares are still printed with the memo switched
         // off.
         m.noConstMemo = true;
       },
       {
           "[order]   draw-order gate: 30 frames checked, **0 FAILED**, 900 draws logged  "
           "(PARALLEL recording: the replayed instances' own ids against the capture order — zero "
           "is the claim)\n",
           "[vcull] fake dump\n",
           "[vk]   const memo: 75.0% of half-copies served (VS 50.0%, PS 25.0%), 0.0 GB not copied "
           "over the run [TG_VK_NO_CONST_MEMO: the copy ran every draw]\n",
       }},
      {"store",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.frames = 2;
         m.persistGrowN = 2, m.persistGrowNs = 30'000'000;
         // Copies and pixels have separate shares: 1 of 4 copies and 500 of 2000 million pixels
         // are dead, both 25.0% here.
         m.ccCopies = 4, m.ccDead = 1, m.ccPixels = 2'000'000'000, m.ccDeadPixels = 500'000'000;
         m.ccSampleMarks = 7;
         // A surface holds its address, dead copies, dead pixels and distinct rects. The top
         // address bit marks depth: it is cut from the printed address and shown as "(depth)". The
         // surface with the dead copy is seeded last but must be listed first.
         m.ccSurfaces = {{0x2000, 0, 0, 1}, {0x80001000u, 1, 500'000'000, 2}};
         // 2 << 20 bytes and 4 copies over the 2 frames give 1.00 MB and 2.0 copies per frame. The
         // mirror's share is 3 device hits of 4 in total, 75.0%.
         m.mirrorInUse = true, m.mirrorBytes = 2 << 20, m.mirrorCopies = 4;
         m.mirrorDevHits = 3, m.mirrorHostHits = 1;
       },
       {
           "[vk]   stream store grows: 2, 30.0 ms total, 15.0 ms each — each one is a whole frame "
           "of PUMP time and it is the hitch class §6dy §3 names\n",
           "[vk]   copy census: 4 resolve copies, 1 DEAD (25.0%) — 0.50 of 2.00 Gpixel dead "
           "(25.0%), 7 sample marks; dead = the same (snapshot, rect) copied again with no "
           "consumer in between, counted conservatively toward LIVE\n",
           "[vk]     copy census: 00001000 (depth)  1 dead copies, 0.50 Gpixel dead, 2 distinct "
           "rects\n",
           "[vk]     copy census: 00002000  0 dead copies, 0.00 Gpixel dead, 1 distinct rects\n",
           "[vk]   store mirror: 1.00 MB/frame copied host->VRAM in 2.0 copies/frame over the run; "
           "persist hits bound the MIRROR 75.0% of the time (3 dev, 1 host)\n",
       }},
      {"binds",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // Each skip counter is divided by the same 4 draws: 2, 1 and 4 give 50.0%, 25.0% and
         // 100.0%. Scissor and blend are left unset and print 0.0%.
         m.d[kRepBindDraws] = 4, m.d[kRepBindSkipPipeline] = 2, m.d[kRepBindSkipViewport] = 1;
         m.d[kRepBindSkipSets] = 4;
         m.parallelRecord = true;
         m.prChunks = 5, m.prPumpHelped = 1, m.prCaptured = 600, m.prTailDraws = 7;
         m.prTailInstances = 2, m.prEmptyInstances = 1, m.prWaitNs = 3'000'000;
         // A bind overflow alone is enough for the TRUNCATED warning; the draw overflow beside it
         // stays 0.
         m.d[kRepParBindOverflow] = 1;
       },
       {
           "[vk]   binds skipped per draw: pipeline 50.0% viewport 25.0% scissor 0.0% blend 0.0% "
           "descriptor-sets 100.0% (of 4 draws)\n",
           "[vk]   parallel record: 5 chunks (1 by the pump at the wait), 600 draws captured, 7 "
           "tail draws in 2 tail instances, 1 empty instances, submit wait 3.0 ms total, "
           "overflow-inline 0, bind overflow 1  *** CAPTURES TRUNCATED — picture suspect ***\n",
       }},
      {"late",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.fetchMemoCensus = true;
         // 3 of 4 draws is 75.0%, and the one miss is put down to the shader, so 25.0% there and
         // none to the version. The cost line scales 124 ns x 9,300 draws, about 1.153 ms, by the
         // served share: 0.865 ms at 75%.
         m.d[kRepFetchMemoHits] = 3, m.d[kRepFetchMemoMisses] = 1, m.d[kRepFetchMemoShaderMiss] = 1;
         // The exact key has its own lookups, 1 hit of 2. Its half of the same 1.153 ms gives
         // 0.577 ms.
         m.d[kRepFetchMemoExactHits] = 1, m.d[kRepFetchMemoExactMisses] = 1;
         m.d[kRepBindBatchDraws] = 8, m.d[kRepBindBatchCalls] = 4;
         // The first flag opens the verify line and the second adds the poison note, under which
         // all 10 triples are expected to disagree.
         m.verifyBindBatch = m.verifyBindBatchPoison = true;
         m.d[kRepBindVerifyChecked] = 10, m.d[kRepBindVerifyBad] = 10;
       },
       {
           "[vk]   vertex-fetch memo census: 75.0% of 4 draws would be SERVED by (shader, "
           "fetch-const version)\n[vk]     misses: shader 1 (25.0%, inherent) + version 0 (0.0%, "
           "the guest touched the fetch file between two draws of one shader)\n",
           "[vk]   EXACT key (shader + a hash of only the dwords this shader's attributes read): "
           "50.0% of 2 draws SERVED\n",
           "[vk]     at 124 ns/draw of decode and 9,300 draws: whole-file key 0.865 ms, EXACT key "
           "0.577 ms per frame — against an item-1 ceiling of 2.33 ms that needed 3 threads and "
           "delivered 0.00 with the budget as it stands\n",
           "[vk]   vertex bind calls: 0.500 per draw over 8 batched draws (4 "
           "vkCmdBindVertexBuffers)\n",
           "[vk]   BIND BATCH VERIFY: 10 of 10 (binding, buffer, offset) triples DISAGREED with "
           "what the draw asked for (100.0000%)  [POISON ARM — this MUST read 100%]\n",
       }},
      {"bindrun",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.bindRunCensus = true;
         // Rates are per draw: 40 offered is 4.000 and 10 changed is 1.000. With the 2 untracked
         // binds the calls now are 1.000 + 0.200 = 1.200. Batching needs one call per run plus the
         // untracked ones, 0.300 + 0.200 = 0.500. The 0.700 saved at 52 ns is 36 ns a draw, or
         // 0.339 ms over 9,300 draws.
         m.d[kRepBrDraws] = 10, m.d[kRepBrOffered] = 40, m.d[kRepBrChanged] = 10;
         m.d[kRepBrRuns] = 2, m.d[kRepBrUntracked] = 2, m.d[kRepBrUntrackedDraws] = 2;
         // The histogram starts at length 1, so an offset of 2 is a run of 3.
         m.d[kRepBrRunHist1] = 1, m.d[kRepBrRunHist1 + 2] = 1;
         // The open run of 9 counts as one more run of 8 or more.
         m.d[kRepBrCurRun] = 9;
         // Must run before the report is printed. A run still open is in neither the run count nor
         // the histogram: closing it raises the runs from 2 to 3 and fills the last bucket, which
         // gives the three equal shares of 33.3%.
         report::CloseBindRun(m.d);
       },
       {
           "[vk]   BIND-RUN CENSUS over 10 draws: offered 4.000/draw, changed 1.000/draw (25.0%), "
           "runs of changed 0.300/draw, untracked 0.200/draw (2 draws had one)\n[vk]     "
           "calls/draw now 1.200 -> batched 0.500  (saving 0.700/draw = 36 ns = 0.339 ms/frame at "
           "9,300 draws and 52 ns a driver call)\n",
           "[vk]     run-length histogram (8 = 8 or more): 1:1(33.3%) 2:0(0.0%) 3:1(33.3%) "
           "4:0(0.0%) 5:0(0.0%) 6:0(0.0%) 7:0(0.0%) 8:1(33.3%)\n",
       }},
      {"guard",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.guardCensus = true;
         // Megabytes per frame are binary, 3 << 20 over 2 frames being 1.50. The speed is decimal:
         // 3,145,728 bytes in 1,000,000 ns is 3.15 GB/s. The time is also divided by the 20
         // hashes, 50000.0 ns each.
         m.d[kRepGcFrames] = 2, m.d[kRepGcPumpBytes] = 3 << 20, m.d[kRepGcPumpHashes] = 20;
         m.d[kRepGcPoolBytes] = 1 << 20, m.d[kRepGcPoolHashes] = 4, m.d[kRepGcPumpNs] = 1'000'000;
       },
       {
           "[vk]   GUARD CENSUS over 2 frames: 2.00 MB/frame read in total — PUMP 1.50 MB/frame "
           "over 10 hashes (75.0% of bytes), POOL 0.50 MB/frame over 2 (25.0%)\n[vk]     the "
           "pump's own half cost 0.500 ms/frame (1000000 ns over the run, 50000.0 ns a hash, 3.15 "
           "GB/s)\n",
       }},
      {"prezero",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // With the switch off the heading says OFF, but the counts are still printed, so the
         // section opens on the figures and not on the switch.
         m.frames = 2, m.prezero = false;
         // 3 of 4 draws were served. One binary megabyte and half of one, over 2 frames, give 0.50
         // and 0.25 MB per frame.
         m.pzHits = 3, m.pzMisses = 1, m.pzBytesPre = 1 << 20, m.pzBytesInline = 1 << 19;
         m.pzWorkerNs = 2'000'000, m.pzDrainNs = 1'000'000;
         m.d[kRepPzDrainHelped] = 1, m.d[kRepPzDrainWaits] = 2, m.d[kRepPzWaitNs] = 500'000;
         m.d[kRepPzWaits] = 1, m.d[kRepPzChunksPosted] = 6, m.d[kRepPzDispatches] = 4;
         m.d[kRepPzPumpClaims] = 2, m.d[kRepPzWorkerSkips] = 1;
       },
       {
           "[vk]   SHARED-BLOCK PRE-ZERO (part 111 B1) — OFF (the default; TG_VK_PREZERO=1 engages "
           "it): 75.0% of draws served pre-zeroed (3 of 4)\n[vk]     moved off the pump 0.50 "
           "MB/frame; still inline 0.25 MB/frame\n[vk]     the OTHER side of the bill: workers "
           "1.000 ms/frame zeroing, pump 0.500 ms/frame draining (1 helped, 2 yields) and 0.250 "
           "ms/frame waiting on a busy chunk (1 waits)\n[vk]     chunks: 6 posted over 4 "
           "dispatches (1.5 a frame), 2 claimed by the PUMP first (workers skipped 1), 0 slots "
           "past the watermark, 0 region overflows\n",
       }},
      {"pdc",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.pdcCensus = true;
         m.d[kRepPdcFrames] = 2, m.d[kRepPdcDraws] = 100;
         m.d[kRepPdcArenaBumps] = 100, m.d[kRepPdcArenaBytes] = 2 << 20;
         // Inserts are the mutations, measured against finds and inserts together: 20 of 80 is
         // 25.00%.
         m.d[kRepPdcStreamFinds] = 60, m.d[kRepPdcStreamInserts] = 20;
         // S adds the two timed parts, 2 ms of inserts and 1 ms of persist work, over 2 frames:
         // 1.500 ms. The arena bumps above are counted but have no time to add.
         m.d[kRepPdcStreamInsertNs] = 2'000'000, m.d[kRepPdcPersistNs] = 1'000'000;
         m.d[kRepPdcSharedReads] = 30, m.d[kRepPdcSharedWrites] = 10;
       },
       {
           "[vk]   PER-DRAW MUTATION CENSUS over 2 frames / 100 draws — part 111 §3, item B's "
           "ask-first step\n",
           "[vk]     arena bump             50/frame (1.00/draw),    1.00 MB/frame — ours, serial, "
           "NOT timed (a clock read is 5x the op)\n",
           "[vk]     stream cache           30 finds/frame,      10 inserts/frame = 25.00% "
           "MUTATIONS, insert cost 1.000 ms/frame\n",
           "[vk]     => S (TIMED mutations that must stay serial or shard) = 1.500 ms/frame; "
           "shared-table traffic is 75.0% reads (30 reads, 10 writes per run). The arena bump is "
           "counted, not timed, and is excluded from S.\n",
       }},
      {"tail",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.dedupCensus = true;
         // 200 lookups over 100 draws is 2.00 per draw, and 50 repeats of those 200 is 25.0%. The
         // draw count also divides the 500 skipped driver calls into 5.00 per draw.
         m.d[kRepDraws] = 100, m.d[kRepDedupLookups] = 200, m.d[kRepDedupRepeats] = 50;
         m.d[kRepDedupOverflow] = 3, m.d[kRepNoDriverRecordSkipped] = 500;
         m.stencilDraws = 8, m.d[kRepStencilSetsSkipped] = 4;
         // The index counters stay at zero to cover a share of nothing: "0 of 0" must print 0.0%
         // and not the result of a division by zero.
         m.d[kRepVbBinds] = 4, m.d[kRepVbRepeat] = 1;
       },
       {
           "[vk]   stream lookups: 2.00 per draw, 25.0% of them REPEAT a key this same draw "
           "already looked up (50 of 200; 3 draws exceeded the 16-key window and were counted as "
           "distinct, which under-reports repeats)\n",
           "[vk]   TG_VK_NO_DRIVER_RECORD: 500 vkCmd* calls skipped, 5.00 per draw — NOTHING WAS "
           "DRAWN in this run\n",
           "[vk]   stencil dynamic-state sets skipped: 50.0% (of 8 stencil-enabled draws)\n",
           "[vk]   binds skipped by the state cache: vertex 1 of 4 repeat the previous offset "
           "(25.0%), index 0 of 0 (0.0%)\n",
       }},
      {"texsrc",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.texCensus = true;
         // The row's numbers are address, width, height, format, uploads and zero uploads. This
         // one shares its low address bits with the black row and differs by the depth bit. The
         // lines are expected in order of the whole address, so it comes last although it prints
         // the same digits.
         report::TexSourceRow depth{0x80000100u, 16, 16, 1, 1, 1};
         depth.guestNonZero = 0;
         report::TexSourceRow black{0x100, 64, 32, 6, 3, 1};
         // Guest memory that now holds data selects the "NON-ZERO NOW" ending; the 0 in the depth
         // row selects "STILL zero". Both endings belong to rows with a zero upload.
         black.guestNonZero = 1;
         // Listed for its snapshots although it has no uploads; the last three numbers are
         // snapshots, too-old ones and the greatest age. Without a zero upload it gets no BLACK
         // note.
         report::TexSourceRow snap{0x200, 1280, 720, 26, 0, 0, 5, 1, 3};
         snap.resolveDest = true;
         report::TexSourceRow plain{0x300, 8, 8, 6, 9};  // neither: no line
         m.texSources = {depth, plain, snap, black};
       },
       {
           "[vk]   texture sources (addr, extent, fmt | uploads/zero, snapshot, tooOld maxAge):\n",
           "[vk]     00000100          64x32   f6  | up 3 (zero 1)  snap 0  tooOld 0 (max age 0)   "
           "<- uploaded BLACK, guest memory is NON-ZERO NOW\n",
           "[vk]     00000200        1280x720  f26 | up 0 (zero 0)  snap 5  tooOld 1 (max age 3)\n",
           "[vk]     00000100(depth)   16x16   f1  | up 1 (zero 1)  snap 0  tooOld 0 (max age 0)   "
           "<- uploaded BLACK, guest memory STILL zero\n",
       }},
      {"dim",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         m.dimCensus = true;
         report::DimClass cube, flat;
         // The dimension numbers are 1 for 2D and 3 for Cube. The cube class is added first, yet
         // the report must print 2D before it.
         cube.dim = 3, cube.fetches = 1, cube.always1[0] = 0x4, cube.everSet[0] = 0x4;
         // Bits never set are reported as always0, the complement of everSet: ~0x3 is FFFFFFFC. A
         // bit separates two classes when one always sets it and the other never does. That holds
         // for 0x2 here and 0x4 in the cube class, together 00000006; bit 0 drops out because flat
         // sets it just some of the time.
         flat.dim = 1, flat.fetches = 2, flat.always1[0] = 0x2, flat.everSet[0] = 0x3;
         m.dimClasses = {cube, flat};
         report::DimCase c;
         c.ps = 0xab, c.vs = 0xcd, c.slot = 3, c.shaderDim = 3, c.constantDim = 1;
         // The count is the number of fetches behind one distinct case, so the heading reads 3
         // fetches over 1 case.
         c.dword = 0x12345678, c.width = c.height = 256, c.format = 18, c.count = 3;
         m.dimCases = {c};
       },
       {
           "[vk]   fetch-constant dimension census — dwords per shader-declared dimension:\n",
           "[vk]     2D    2 fetches\n",
           "[vk]       dword0 always1=00000002 always0=FFFFFFFC\n",
           "[vk]     Cube  1 fetches\n",
           "[vk]     2D vs Cube: dword0 separates on bits 00000006\n",
           "[vk]   shader/constant dimension disagreements: 3 fetches over 1 distinct (shader, "
           "slot, texture) cases\n",
           "[vk]     ps=00000000000000ab vs=00000000000000cd s3  shader=Cube constant=2D   "
           "12345678 256x256 fmt=18  x3\n",
       }},
      {"texguard",
       [](report::Figures& m, SlowTable& slow) {
         (void)slow;
         // The cadence line adds these 4 checks to the 12 skipped ones: 12 of 16 is 75.0%, and 16
         // over 4 is 4.0 times less hashing.
         m.guardChecks = 4, m.guardStale = 1, m.guardReuploads = 1, m.guardBytes = 3 << 20;
         m.guardSkipped = 12, m.guardEveryFetch = m.guardPoison = true;
         // Bucket 0 is the "<1K" class and bucket 2 is "4K"; the empty bucket between them is left
         // out of the line. The percentages are shares of bytes, 1 of 3 MB and 2 of 3 MB, not of
         // checks.
         m.guardHistCount[0] = 1, m.guardHistBytes[0] = 1 << 20;
         m.guardHistCount[2] = 3, m.guardHistBytes[2] = 2 << 20;
         // An address row ends with bytes, stale hits and hits. The address with the stale hit is
         // seeded second and must be listed, with 1 of 4 giving 25.0%. The other has none, hence
         // "1 of 2" together with the total below.
         m.guardAddrs = {{0x5000, 8, 8, 6, 256, 0, 2}, {0x4000, 64, 64, 6, 4096, 1, 4}};
         m.guardAddrTotal = 2;
       },
       {
           "[vk]   texture guard: 4 cache hits checked, **1 served an image whose guest bytes had "
           "CHANGED (25.00%)**, 1 re-uploaded | guard read 3.0 MB\n",
           "[vk]   texture guard cadence: 12 of 16 checks skipped because the entry was ALREADY "
           "validated this frame (75.0%, i.e. 4.0x less hashing)  [TG_VK_TEX_GUARD_EVERY_FETCH — "
           "expect 0]\n",
           "[vk]   texture guard bytes by SOURCE size (checks/MB read):  <1K=1/1.0MB(33%)  "
           "4K=3/2.0MB(67%)\n",
           "[vk]   (POISONED: that share MUST be 100.00% — the census is only trustworthy if it "
           "can also report a positive)\n",
           "[vk]   1 of 2 cached texture addresses served changed bytes at least once; worst 24:\n",
           "[vk]     00004000   64x64   f6     4096 B  1 of 4 hits stale (25.0%)\n",
       }},
  };
  return gates;
}

// Every row starts from fresh figures, so a section can't be opened by what an earlier row seeded.
TEST(ReportSections, EachGateOpensWithItsExactTextInOrder) {
  // The baseline with default figures. An expected line that is already in it would prove nothing
  // about its gate, so the loop rejects it first.
  const std::string closed = Report(StatsFigures{}, SlowTable{});
  for (const Gate& g : Gates()) {
    StatsFigures s;
    SlowTable slow{};
    g.seed(s.more, slow);
    const std::string text = Report(s, slow);
    size_t at = 0;
    for (const std::string& line : g.lines) {
      EXPECT_EQ(closed.find(line), std::string::npos) << g.name << ": open without its figures\n"
                                                      << line;
      // Searching from the last match makes a line that stands too early count as missing.
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << g.name << ": missing or out of order\n"
                                          << line << "\nin\n"
                                          << text;
      // Steps past the whole match, so two equal lines in a row would need two occurrences in the
      // report.
      at = found + line.size();
    }
  }
}

// Seeds pile up in one set of figures, which shows that open sections neither hide nor reorder
// each other. Just the first line of each row is looked for here; the exact text is the previous
// test's job.
TEST(ReportSections, SectionsKeepTheReportOrderWhenAllAreOpen) {
  StatsFigures s;
  SlowTable slow{};
  for (const Gate& g : Gates()) g.seed(s.more, slow);
  const std::string text = Report(s, slow);
  const std::string counters = "[vk]   z: last counter";
  size_t at = 0;
  for (const Gate& g : Gates()) {
    const size_t found = text.find(g.lines.front(), at);
    ASSERT_NE(found, std::string::npos) << g.name << " out of order in\n" << text;
    // Staying at the start of the match is enough, because the rows' first lines differ and one
    // place can't serve two of them.
    at = found;
  }
  // The draw-path figures sit before the counter list, the texture tables after it.
  StatsFigures t;
  // No row seeds the counter list, so its place is checked with fresh figures holding one named
  // counter.
  t.counters = {{"z: last counter", 1}};
  t.more.d[kRepVbBinds] = 1;
  // The census has no rows here; the switch alone is meant to bring out its heading, which is what
  // the search below looks for.
  t.more.texCensus = true;
  const std::string both = Report(t, SlowTable{});
  const size_t vb = both.find("binds skipped by the state cache"), list = both.find(counters),
               src = both.find("texture sources (addr");
  // Together the two comparisons put the counter list between the draw-path figures and the
  // texture tables.
  EXPECT_LT(vb, list);
  EXPECT_LT(list, src);
}

TEST(ReportSections, TheExitPathsReportListsNoRendererTables) {
  // Off the renderer's thread its hash maps are not copied: the totals stay, the lists go.
  StatsFigures s;
  SlowTable slow{};
  // Seeds the one row that has both totals and a list, including a stale address. The gate test
  // expects that list from the same seed, so its absence below comes from the flag.
  for (const Gate& g : Gates())
    if (std::string(g.name) == "texguard") g.seed(s.more, slow);
  // Has to follow the seed's figures into the same report: the counts stay as seeded, and the flag
  // alone withholds the per-address list.
  s.more.tables = false;
  const std::string text = Report(s, slow);
  EXPECT_NE(text.find("[vk]   texture guard: 4 cache hits checked"), std::string::npos) << text;
  // Looks for the list's heading without its counts, so the check doesn't depend on the numbers
  // seeded.
  EXPECT_EQ(text.find("cached texture addresses served changed bytes"), std::string::npos) << text;
}
}  // namespace
