// The "[vkprof]" lines: where a frame's time went, by profiler phase, pump share and PM4
// census, over one profiler window.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/hooks/entry/entry.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/gpu/vulkan/profiler_window_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace frametiming {
namespace {
// Growth of a counter between two snapshots. A counter that went down, as after a reset, gives 0
// rather than a huge wrapped number: D(5, 9) is 0, not 2^64 - 4.
uint64_t D(uint64_t now, uint64_t was) { return now >= was ? now - was : 0; }
}  // namespace

namespace {
constexpr double kMiB = 1048576.0;
using ull = unsigned long long;

// The window's view of the draw path's counters: growth of a counter, a state as it stands.
struct ProfView {
  const ProfSnapshot& was;
  const ProfSnapshot& now;
  uint64_t frames;
  double windowNs;
  // Growth over the window, for slots that count up; st is for slots that hold a switch, a level
  // or a size, where a difference would mean nothing.
  uint64_t d(int k) const { return D(now.prof[k], was.prof[k]); }
  uint64_t st(int k) const { return now.prof[k]; }
  double pf(double v) const { return frames ? v / double(frames) : 0.0; }
  double mbpf(int k) const { return pf(double(d(k)) / kMiB); }
};
double Pct(double part, double whole) { return whole > 0 ? part * 100.0 / whole : 0.0; }

// The resolve-split census and parallel recording, after the record line.
void PrintRecordLines(FILE* out, const ProfView& v, double clockReadNs) {
  if (v.st(kResolveSplitOn) && v.d(kResolveSampled) > 0) {
    const double n = double(v.d(kResolveSampled));
    const double vNs = double(v.d(kResolveVertexNs)) / n, iNs = double(v.d(kResolveIndexNs)) / n;
    const double vCalls = double(v.d(kResolveVertexCalls)) / n;
    // Calls per draw also price the instrument: 2.00 vertex and 1.00 index calls at 25 ns a clock
    // read make a bill of 75 ns per draw.
    const double iCalls = double(v.d(kResolveIndexCalls)) / n;
    std::fprintf(out,
                 "[vkprof] resolve split (1 draw in 16, %llu sampled): vertex UploadStream %.0f "
                 "ns/draw (%.2f calls/draw) + index UploadStream %.0f ns/draw (%.2f calls/draw) "
                 "= resolve %.0f of the record ns above; clock bill inside those ~%.0f ns/draw "
                 "— subtract it\n",
                 (ull)n, vNs, vCalls, iNs, iCalls, vNs + iNs, (vCalls + iCalls) * clockReadNs);
  }
  // Needs only the switch, so the line appears even when no chunk was recorded in the window. The
  // overflow flag is read as it stands and not as growth over the window.
  if (v.st(kParRecordOn)) {
    uint64_t chunks = 0;
    std::string list;
    // Slots 0 to 7 are the workers and slot 8 is the pump. The total takes in the pump's chunks
    // too, and slots without growth are left out of the list, which then reads like " w0:12 w3:5
    // pump:2".
    for (int r = 0; r <= 8; ++r) {
      const uint64_t c = v.d(kParChunk0 + r);
      chunks += c;
      if (c == 0) continue;
      char e[48];
      if (r < 8)
        std::snprintf(e, sizeof e, " w%d:%llu", r, (ull)c);
      else
        std::snprintf(e, sizeof e, " pump:%llu", (ull)c);
      list += e;
    }
    std::fprintf(out,
                 "[vkprof] par record: %.1f chunks/frame (%s ), tail %.0f draws/frame, %.0f "
                 "captured/frame, submit wait %.0f us/frame (pump helped %llu), overflow-inline "
                 "%llu%s\n",
                 v.pf(double(chunks)), list.c_str(), v.pf(double(v.d(kParTailDraws))),
                 v.pf(double(v.d(kParCaptured))), v.pf(double(v.d(kParSubmitWaitNs)) / 1e3),
                 (ull)v.d(kParPumpHelped), (ull)v.d(kParOverflowInline),
                 v.st(kParBindOverflow)
                     ? "  *** BIND OVERFLOW — captures truncated, picture suspect ***"
                     : "");
  }
}

// The guard pool, the constant memo and the flat stream cache, after the shader memo.
void PrintCacheLines(FILE* out, const ProfView& v) {
  // The worker count stands for the pool being there. With it at 0 neither the prehash line nor
  // the occupancy line is printed; the verify line below depends on its own count alone.
  const uint64_t workers = v.st(kGuardWorkers);
  if (workers > 0 && v.d(kGuardLookups) > 0) {
    const uint64_t served = v.d(kGuardServed), lookups = v.d(kGuardLookups);
    std::fprintf(out,
                 "[vkprof] guard prehash: %.1f%% served (%llu of %llu, %.1f MB/frame moved off "
                 "the pump) | miss: unknown %llu pending %llu variant %llu | %u workers, %llu "
                 "dispatches, %llu blocked (%.2f ms total)%s%s\n",
                 Pct(double(served), double(lookups)), (ull)served, (ull)lookups,
                 v.mbpf(kGuardServedBytes), (ull)v.d(kGuardMissUnknown),
                 (ull)v.d(kGuardMissPending), (ull)v.d(kGuardMissVariant), unsigned(workers),
                 (ull)v.d(kGuardDispatches), (ull)v.d(kGuardBlocked),
                 double(v.d(kGuardBlockedNs)) / 1e6,
                 v.d(kGuardMixUps) ? "  *** SLOT MIX-UPS, see [vk] above ***" : "",
                 "");  // the line's second note has no figure behind it yet
  }
  if (workers > 0) {
    // The capacity is the window times the number of workers: 1 s of work on 4 workers in a 5 s
    // window is 1 of 20 worker-seconds, 5.00%.
    const double busyNs = double(v.d(kGuardBusyNs));
    std::fprintf(out,
                 "[vkprof] guard pool occupancy: %.2f%% busy (%.1f ms of work across %u workers "
                 "in a %.1f s window; the rest is worker-time a shared record pool could take)\n",
                 Pct(busyNs, double(workers) * v.windowNs), busyNs / 1e6, unsigned(workers),
                 v.windowNs / 1e9);
  }
  if (const uint64_t n = v.d(kGuardVerified); n > 0) {
    const uint64_t bad = v.d(kGuardVerifyDisagree);
    std::fprintf(out,
                 "[vkprof] guard prehash VERIFY: %llu of %llu served guards disagreed with an "
                 "inline hash taken at the draw (%.4f%%) — that is the widened race, not a wrong "
                 "implementation; a slot mix-up would have printed above instead\n",
                 (ull)bad, (ull)n, Pct(double(bad), double(n)));
  }
  if (const uint64_t lookups = v.d(kConstMemoLookups); lookups > 0) {
    // A lookup stands for one half, so 2,560 served halves over 10 frames are 10 MiB in all, or
    // 1.0 MB a frame.
    const uint64_t served = v.d(kConstMemoServed);
    // Each served half is a 4,096-byte block not copied.
    std::fprintf(out,
                 "[vkprof] const memo: %.1f%% served (%llu of %llu half-copies), %.1f MB/frame NOT "
                 "copied%s\n",
                 Pct(double(served), double(lookups)), (ull)served, (ull)lookups,
                 v.pf(double(served) * 4096.0 / kMiB),
                 v.st(kConstMemoOff) ? " [TG_VK_NO_CONST_MEMO: the copy runs every draw]" : "");
    const double draws = double(v.d(kConstMemoDraws));
    std::fprintf(out, "[vkprof] const memo by half: VS %.1f%%, PS %.1f%% (of %llu draws each)\n",
                 Pct(double(v.d(kConstMemoVsServed)), draws),
                 Pct(double(v.d(kConstMemoPsServed)), draws), (ull)draws);
  }
  // With the poison switch on, the check is expected to find differences: a count of 0 would then
  // mean that the check itself does not work.
  if (const uint64_t n = v.d(kConstMemoVerified); n > 0) {
    const uint64_t bad = v.d(kConstMemoVerifyDisagree);
    std::fprintf(out,
                 "[vkprof] const memo VERIFY: %llu of %llu served draws had constants that "
                 "disagreed with a fresh copy (%.4f%%)%s\n",
                 (ull)bad, (ull)n, Pct(double(bad), double(n)),
                 v.st(kConstMemoPoison) ? "  [POISONED: this MUST be non-zero]" : "");
  }
  // Printed with no lookups as well when the cache is switched off, so that the note says which
  // map is serving. The division by lookups is therefore guarded.
  if (const uint64_t lookups = v.d(kFlatLookups); lookups > 0 || v.st(kFlatOff))
    std::fprintf(out, "[vkprof] flat stream cache: %llu lookups/frame, %.2f probes per lookup%s\n",
                 (ull)v.pf(double(lookups)),
                 lookups ? double(v.d(kFlatProbes)) / double(lookups) : 0.0,
                 v.st(kFlatOff) ? " [TG_VK_NO_FLAT_CACHE: the std::unordered_map is serving]" : "");
  // Taken from the current snapshot alone, without a difference, so a grow from before this window
  // is reported here too.
  if (v.now.draw.flatGrows > 0)
    std::fprintf(out,
                 "[vkprof] flat cache grows: %llu, %.2f ms total, worst %.2f ms — the whole RUN, "
                 "not this window\n",
                 (ull)v.now.draw.flatGrows, double(v.now.draw.flatGrowNs) / 1e6,
                 double(v.now.draw.flatGrowWorstNs) / 1e6);
  if (const uint64_t n = v.d(kFlatVerified); n > 0) {
    const uint64_t bad = v.d(kFlatVerifyDisagree);
    std::fprintf(out,
                 "[vkprof] flat cache VERIFY: %llu of %llu lookups disagreed with the "
                 "std::unordered_map (%.4f%%)%s\n",
                 (ull)bad, (ull)n, Pct(double(bad), double(n)),
                 v.st(kFlatPoison) ? "  [POISONED: this MUST be non-zero]" : "");
  }
}

// Labels in slot order: entry b belongs to kSampledCount0 + b and kSampledBytes0 + b, so table and
// slots must change together.
const char* const kSampledBucket[8] = {"16-32K",   "32-64K",  "64-128K", "128-256K",
                                       "256-512K", "512K-1M", "1-2M",    ">2M"};
const char* const kStreamKind[3] = {"vertex", "index ", "vfetch"};

// The cross-frame stream store, its mirror and the stream census, after the opcode lines.
void PrintStoreLines(FILE* out, const ProfView& v) {
  if (v.st(kStoreOn)) {
    // The served share has first touches as its base, not stream lookups: 1,200 served of 1,500 is
    // 80.0%. A window with none gives 0.0 through Pct.
    const uint64_t touch = v.d(kStoreFirstTouch);
    std::fprintf(out,
                 "[vkprof] store %llu first-touch/frame: %.1f%% served across the frame "
                 "boundary, %.2f MB/frame NOT copied | fills %llu stale %llu (%llu evicted, no "
                 "twin) overflow %llu | guard read %.2f MB/frame\n",
                 (ull)v.pf(double(touch)), Pct(double(v.d(kStoreServed)), double(touch)),
                 v.mbpf(kStoreServedBytes), (ull)v.d(kStoreFills), (ull)v.d(kStoreStale),
                 (ull)v.d(kStoreEvicted), (ull)v.d(kStoreOverflow), v.mbpf(kStoreGuardReadBytes));
    std::fprintf(out,
                 "[vkprof] guard exact to %zu B; %llu streams/frame exceeded it and were SAMPLED "
                 "(a small edit inside one of these is invisible -- item 00c)\n",
                 size_t(v.st(kGuardExactBytes)), (ull)v.pf(double(v.d(kStoreSampled))));
    std::string line =
        "[vkprof] sampled-stream sizes (raise the bound to cover a bucket and you pay its "
        "MB/frame):";
    for (int b = 0; b < 8; ++b) {
      char e[64];
      std::snprintf(e, sizeof e, "  %s=%llu/%0.1fMB", kSampledBucket[b],
                    (ull)v.pf(double(v.d(kSampledCount0 + b))), v.mbpf(kSampledBytes0 + b));
      line += e;
    }
    line += '\n';
    std::fputs(line.c_str(), out);
    std::fprintf(out,
                 "[vkprof] guard PROMOTED to exact (stream seen changing): %llu/frame, %.1f "
                 "MB/frame\n",
                 (ull)v.pf(double(v.d(kPromoted))), v.mbpf(kPromotedBytes));
    // Growth and states mix in this line: the three promotion reasons are per frame, the latched
    // count is a standing figure set against the store's entries, and the changed share is taken
    // over the proven observations of the window.
    std::fprintf(out,
                 "[vkprof] guard promotion by reason: proven(unbudgeted, forever) %llu/frame "
                 "%.1f MB | speculative(budgeted) %llu/frame %.1f MB | probe(budgeted) %llu/frame "
                 "%.1f MB | %llu of %zu entries have EVER latched proven | of proven observations "
                 "%.1f%% found the stream ACTUALLY CHANGED (above ~50%% the guard costs a read to "
                 "learn what the copy would have told us free)\n",
                 (ull)v.pf(double(v.d(kPromoProven))), v.mbpf(kPromoProvenBytes),
                 (ull)v.pf(double(v.d(kPromoSpec))), v.mbpf(kPromoSpecBytes),
                 (ull)v.pf(double(v.d(kPromoProbe))), v.mbpf(kPromoProbeBytes),
                 (ull)v.st(kLatchedProven), size_t(v.st(kStoreEntries)),
                 Pct(double(v.d(kProvenChanged)), double(v.d(kProvenObs))));
    std::fprintf(out,
                 "[vkprof] store %zu entries, %llu MB of %llu MB used, %llu flushes this window\n",
                 size_t(v.st(kStoreEntries)), (ull)(v.st(kStoreUsedBytes) >> 20),
                 (ull)(v.st(kStoreCapBytes) >> 20), (ull)v.d(kStoreFlushes));
  }
  if (v.st(kMirrorOn)) {
    // Hits are split by the copy they bound, so the base is dev plus host: 900 and 100 give 90.0%.
    const uint64_t dev = v.d(kMirrorDevHits), host = v.d(kMirrorHostHits);
    std::fprintf(out,
                 "[vkprof] store mirror: %.2f MB/frame copied host->VRAM in %.1f copies/frame; "
                 "hits bound the MIRROR %.1f%% of the time (%llu dev, %llu host) this window\n",
                 v.mbpf(kMirrorBytes), v.pf(double(v.d(kMirrorCopies))),
                 Pct(double(dev), double(dev + host)), (ull)dev, (ull)host);
  }
  // The census level opens more lines as it rises: 1 gives lookups, misses and kinds, 2 adds the
  // content check and the list of rewritten streams. It is read as it stands at the window's end,
  // while the figures cover the whole window.
  const uint64_t level = v.st(kCensusLevel);
  if (level >= 1) {
    const uint64_t lookups = v.d(kStreamLookups), misses = v.d(kStreamMisses);
    // Divided by the misses below for their mean size, in whole numbers: 10,000 bytes over 3
    // misses print as 3333. Without misses the figure is 0.
    const uint64_t copied = v.d(kStreamCopiedBytes);
    std::fprintf(out,
                 "[vkprof] streams %llu lookups/frame: %.1f%% hit | copied %.2f MB/frame (%llu "
                 "misses/frame, %llu B each) | hits saved %.2f MB/frame\n",
                 (ull)v.pf(double(lookups)), Pct(double(v.d(kStreamHits)), double(lookups)),
                 v.mbpf(kStreamCopiedBytes), (ull)v.pf(double(misses)),
                 (ull)(misses ? copied / misses : 0), v.mbpf(kStreamSavedBytes));
    std::fprintf(out,
                 "[vkprof] streams cross-frame: %.1f%% of misses repeat last frame's key (%.2f "
                 "MB/frame)%s\n",
                 Pct(double(v.d(kCrossRepeat)), double(misses)), v.mbpf(kCrossRepeatBytes),
                 level < 2 ? "  [level 2 for the content check]" : "");
    // Here the repeat share is by bytes, whereas the line above counts misses, so one large
    // repeated stream can weigh more than many small ones.
    for (int k = 0; k < 3; ++k)
      std::fprintf(out,
                   "[vkprof] streams   %s: %llu misses/frame, %.2f MB/frame copied, %.1f%% of "
                   "those bytes repeat last frame\n",
                   kStreamKind[k], (ull)v.pf(double(v.d(kKindMisses0 + k))),
                   v.mbpf(kKindBytes0 + k),
                   Pct(double(v.d(kKindRepeatBytes0 + k)), double(v.d(kKindBytes0 + k))));
  }
  if (level >= 2) {
    const uint64_t same = v.d(kContentUnchanged), repeated = v.d(kContentRepeated);
    std::fprintf(out,
                 "[vkprof] streams cross-frame CONTENT UNCHANGED: %llu of %llu repeated keys "
                 "(%.1f%%), %.2f MB/frame — the rest is the guest rewriting the buffer in place\n",
                 (ull)same, (ull)repeated, Pct(double(same), double(repeated)),
                 v.mbpf(kContentUnchangedBytes));
    // Changes how the next lines read and not what is counted here: it only adds notes to the
    // missed-guard line and to the rewrite list.
    const bool poison = v.st(kCensusPoison) != 0;
    std::fprintf(out,
                 "[vkprof] streams GUARD MISSED: %llu of %llu real content changes served STALE "
                 "by the cross-frame store%s\n",
                 (ull)v.d(kGuardMissed), (ull)v.d(kRealChanges),
                 poison ? "  [POISON ON — the full hash calls every repeat a change while the "
                          "guard correctly does not, so this SHOULD equal the repeat count]"
                        : "");
    if (!v.now.rewrites.empty()) {
      std::vector<StreamRewrite> list = v.now.rewrites;
      // Most occurrences first, then by address.
      std::sort(list.begin(), list.end(), [](const StreamRewrite& a, const StreamRewrite& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.va != b.va) return a.va < b.va;
        return a.kind < b.kind;
      });
      uint64_t occurrences = 0;
      uint32_t lo = UINT32_MAX;
      uint64_t hi = 0;
      for (const StreamRewrite& r : list) {
        occurrences += r.count;
        lo = std::min(lo, r.va);
        // The last byte of the stream, inclusive, with size 0 counted as 1: va 0x1000 with size
        // 0x100 gives 0x10FF. The sum is 64-bit so that a stream at the top of the address range
        // does not wrap; it is held to UINT32_MAX when printed.
        hi = std::max(hi, uint64_t(r.va) + std::max<uint64_t>(r.size, 1) - 1);
      }
      std::fprintf(out,
                   "[vkprof] streams REWRITTEN IN PLACE: %zu distinct keys, %llu occurrences, "
                   "guest range %08X..%08X%s\n",
                   list.size(), (ull)occurrences, lo, unsigned(std::min<uint64_t>(hi, UINT32_MAX)),
                   poison ? "  [POISON ON — every repeat lands here by construction; this list "
                            "is meaningless]"
                          : "");
      // After the sort these are the 32 most frequent. A kind past the table is shown under the
      // first name, which keeps the index in range.
      for (size_t i = 0; i < list.size() && i < 32; ++i) {
        const StreamRewrite& r = list[i];
        std::fprintf(
            out, "[vkprof] streams   va=%08X size=%llu endian=%llu %s  x%llu  frames %llu..%llu\n",
            r.va, (ull)r.size, (ull)r.endian, kStreamKind[r.kind < 3 ? r.kind : 0], (ull)r.count,
            (ull)r.firstFrame, (ull)r.lastFrame);
      }
      if (list.size() > 32)
        std::fprintf(out, "[vkprof] streams   ...and %zu more distinct keys not listed\n",
                     list.size() - 32);
    }
  }
}
}  // namespace

// Prints one window from the differences between two snapshots, and writes nothing back to either.
// The phase slots are turned into doubles once, the sums are built from them, and the helpers for
// the draw path's counters get the same pair through a ProfView. The flag second tells that an
// earlier window has already been printed; the pump's CPU lines need it.
void PrintProfiler(FILE* out, const ProfSnapshot& was, const ProfSnapshot& now, bool second) {
  // At least 1 ns, so that the divisions by the window are defined even if both snapshots carry
  // the same time.
  const double windowNs = double(std::max<int64_t>(now.nowNs - was.nowNs, 1));
  const uint64_t frameCount = D(now.frame, was.frame);
  const double frames = double(frameCount);
  const auto perFrame = [&](double v) { return frameCount ? v / frames : 0.0; };
  // The array holds counts as well as times: ph[kDrawCount] is a number of draws. The sum in all
  // stops before that slot, so a new time phase has to be placed below it to be part of the total.
  double ph[kPhaseSlots];
  for (int i = 0; i < kPhaseSlots; ++i) ph[i] = double(D(now.phases[i], was.phases[i]));
  const auto pct = [&](double ns) { return ns * 100.0 / windowNs; };
  const double draws = ph[kDrawCount];
  const auto perDraw = [&](double ns) { return draws > 0 ? ns / draws : 0.0; };

  // Scopes book their own time without their children's, so a parent slot and its parts can be
  // added without counting anything twice: 2 ms in kConstVs, 5 in the copy and 1 in the patch make
  // 8 ms.
  const double vs = ph[kConstVs] + ph[kConstVsCopy] + ph[kConstVsPatch];
  const double constants = ph[kConst] + vs + ph[kConstPs] + ph[kConstShared];
  const double record =
      ph[kRecord] + ph[kRecState] + ph[kRecVertex] + ph[kRecIndex] + ph[kStreamGuard];
  double other = 0;
  // Relies on the slots from kOther to kOtherTail being consecutive: one placed between them joins
  // the sum by itself.
  for (int p = kOther; p <= kOtherTail; ++p) other += ph[p];
  const double draw = constants + ph[kStreams] + ph[kTextures] + record + other;
  const double submit = ph[kSubmit] + ph[kSubmitCall] + ph[kGpuWait];
  double all = 0;
  for (int p = 0; p < kDrawCount; ++p) all += ph[p];
  const double windowMs = windowNs / 1e6;
  const ProfView view{was, now, frameCount, windowNs};

  // The fps and ms figures are two views of one ratio: 300 frames in 5 s are 60.0 fps and 16.7 ms.
  // What no phase covers comes out as the outside share, 100 minus the sum of the phases.
  std::fprintf(out,
               "[vkprof] %.1f fps (%.1f ms/frame, %llu draws/frame) | draw %.1f%% [constants "
               "%.1f (vs %.1f [copy %.1f patch %.1f] ps %.1f shared %.1f) streams %.1f textures "
               "%.1f record %.1f other %.1f] submit %.1f%% [call %.1f gpu %.1f] readback %.1f%% "
               "rt %.1f%% outside %.1f%%\n",
               frames * 1e9 / windowNs, perFrame(windowMs), (unsigned long long)perFrame(draws),
               pct(draw), pct(constants), pct(vs), pct(ph[kConstVsCopy]), pct(ph[kConstVsPatch]),
               pct(ph[kConstPs]), pct(ph[kConstShared]), pct(ph[kStreams]), pct(ph[kTextures]),
               pct(record), pct(other), pct(submit), pct(ph[kSubmitCall]), pct(ph[kGpuWait]),
               pct(ph[kReadback]), pct(ph[kRayTracing]), 100.0 - pct(all));
  if (ph[kFrameStats] > 0)
    std::fprintf(out,
                 "[vkprof]   TG_VK_FRAME_STATS itself: %.2f ms/frame (%.1f%% of this window) — "
                 "the measured frame is this much SLOWER than the one a player runs\n",
                 perFrame(ph[kFrameStats] / 1e6), pct(ph[kFrameStats]));
  // Presented and dropped are growth over the window, but rebuilds and suboptimal are printed as
  // they stand.
  if (now.swapchain)
    std::fprintf(out,
                 "[vkprof] swapchain %ux%u %s: %llu presented this window of %llu frames, %llu "
                 "DROPPED (acquire/present failed), %llu rebuilds, %llu suboptimal\n",
                 now.swapWidth, now.swapHeight, now.mailbox ? "MAILBOX" : "FIFO",
                 (unsigned long long)D(now.presented, was.presented),
                 (unsigned long long)frameCount, (unsigned long long)D(now.dropped, was.dropped),
                 (unsigned long long)now.rebuilds, (unsigned long long)now.suboptimal);
  // The residual is kRecord's own slot, so the five parts add up to the record figure, both in
  // percent and in ns per draw.
  std::fprintf(out,
               "[vkprof] record %.1f%% = state %.1f + vertex %.1f + index %.1f + GUARD %.1f + "
               "residual %.1f  |  per draw: %.0f ns = %.0f + %.0f + %.0f + %.0f + %.0f\n",
               pct(record), pct(ph[kRecState]), pct(ph[kRecVertex]), pct(ph[kRecIndex]),
               pct(ph[kStreamGuard]), pct(ph[kRecord]), perDraw(record), perDraw(ph[kRecState]),
               perDraw(ph[kRecVertex]), perDraw(ph[kRecIndex]), perDraw(ph[kStreamGuard]),
               perDraw(ph[kRecord]));
  PrintRecordLines(out, view, now.clockReadNs);
  std::fprintf(out,
               "[vkprof] other %.0f ns/draw = shader %.0f + key %.0f + pipeline %.0f + begin %.0f "
               "+ fetch %.0f + tail %.0f + residual %.0f (%.1f%% of frame)\n",
               perDraw(other), perDraw(ph[kOtherShader]), perDraw(ph[kOtherKey]),
               perDraw(ph[kOtherPipeline]), perDraw(ph[kOtherBegin]), perDraw(ph[kOtherFetch]),
               perDraw(ph[kOtherTail]), perDraw(ph[kOther]), pct(other));
  {
    // Each scope reads the clock twice; the closing read lands in the enclosing residual.
    const double scopesPerDraw = perDraw(ph[kScopes]);
    // One clock read per scope falls here, and two in the total: 10 scopes a draw at 25 ns make
    // 250 ns of residual and a bill of 500 ns.
    const double inResidual = scopesPerDraw * now.clockReadNs;
    const double residual = perDraw(ph[kOther]);
    std::fprintf(out,
                 "[vkprof] instrument: %.1f scopes/draw x %.1f ns per clock read => ~%.0f "
                 "ns/draw in `other`'s %.0f ns residual (%.0f%% of it), total profiler bill ~%.0f "
                 "ns/draw\n",
                 scopesPerDraw, now.clockReadNs, inResidual, residual,
                 residual > 0 ? inResidual * 100.0 / residual : 0.0, 2 * inResidual);
  }
  if (const double pipes = ph[kPipeCount]; pipes > 0)
    std::fprintf(out,
                 "[vkprof] pipelines %llu created (%.2f/frame, %.1f ms total, %.2f ms each) = "
                 "%.1f%% of frame, %.0f%% of `other`\n",
                 (unsigned long long)pipes, perFrame(pipes), ph[kPipeNs] / 1e6,
                 ph[kPipeNs] / 1e6 / pipes, pct(ph[kPipeNs]),
                 other > 0 ? ph[kPipeNs] * 100.0 / other : 0.0);
  {
    const uint64_t hit = D(now.draw.pipeCacheHits, was.draw.pipeCacheHits);
    const uint64_t miss = D(now.draw.pipeCacheMisses, was.draw.pipeCacheMisses);
    if (hit + miss != 0)
      std::fprintf(out,
                   "[vkprof] pipeline lookup: %.1f%% served by the one-entry cache (%llu hit / "
                   "%llu miss, %llu lookups/frame, %zu in the table)\n",
                   double(hit) * 100.0 / double(hit + miss), (unsigned long long)hit,
                   (unsigned long long)miss, (unsigned long long)perFrame(double(hit + miss)),
                   size_t(now.draw.pipeTableSize));
  }
  const RendererPumpTicks& p1 = now.pump;
  const RendererPumpTicks& p0 = was.pump;
  const double ticks = double(D(p1.ticks, p0.ticks));
  const double sleepNs = double(D(p1.sleepNs, p0.sleepNs));
  const double walkNs = double(D(p1.walkNs, p0.walkNs));
  const double isrNs = double(D(p1.isrNs, p0.isrNs));
  // The PM4 part of the walk is what the renderer's phases do not cover.
  const double pm4Ns = std::max(0.0, walkNs - all);
  // The pm4 figure is a part of walk, so the unaccounted share subtracts sleep, walk and interrupt
  // time only; taking pm4 off too would count it twice.
  std::fprintf(out,
               "[vkprof] pump %llu ticks (%.2f/frame) | sleep %.1f%% walk %.1f%% [pm4 %.1f] "
               "vblank-isr %.1f%% | unaccounted %.1f%%\n",
               (unsigned long long)ticks, perFrame(ticks), pct(sleepNs), pct(walkNs), pct(pm4Ns),
               pct(isrNs), 100.0 - pct(sleepNs) - pct(walkNs) - pct(isrNs));
  {
    // Only sleep that came before a tick with progress can have held work up, so it is set beside
    // all sleep, and its per-frame figure is printed as an upper limit.
    const double productive = double(D(p1.productiveTicks, p0.productiveTicks));
    const double before = double(D(p1.sleepBeforeProductiveNs, p0.sleepBeforeProductiveNs));
    std::fprintf(out,
                 "[vkprof]   sleep on the critical path: %llu of %llu ticks made progress "
                 "(%.1f%%), sleep before them %.1f ms of %.1f ms | <= %.2f ms/frame of latency\n",
                 (unsigned long long)productive, (unsigned long long)ticks,
                 ticks > 0 ? productive * 100.0 / ticks : 0.0, before / 1e6, sleepNs / 1e6,
                 perFrame(before / 1e6));
  }
  {
    const double eager = double(D(p1.eagerTicks, p0.eagerTicks));
    const double mid = double(D(now.rptrMidwalk, was.rptrMidwalk));
    const double held = double(D(p1.heldFastTicks, p0.heldFastTicks));
    const double replay = double(D(now.replayRestores, was.replayRestores));
    const double tile = double(D(now.tileOffsetDraws, was.tileOffsetDraws));
    std::fprintf(out,
                 "[vkprof]   ring latency arms: eager ticks %llu of %llu (%.1f%%) | mid-walk rptr "
                 "stores %llu (%.1f/frame) | held-fast naps %llu (%.1f/frame) | tile-replay "
                 "shader restores %llu (%.2f/frame) | EDRAM-space draws given the tile's offset "
                 "%llu (%.2f/frame)\n",
                 (unsigned long long)eager, (unsigned long long)ticks,
                 ticks > 0 ? eager * 100.0 / ticks : 0.0, (unsigned long long)mid, perFrame(mid),
                 (unsigned long long)held, perFrame(held), (unsigned long long)replay,
                 perFrame(replay), (unsigned long long)tile, perFrame(tile));
  }
  {
    double f[12];
    for (int i = 0; i < 12; ++i) f[i] = perFrame(double(D(now.fence[i], was.fence[i])));
    // Record order: body, ready, spin-resolved, parks, woken, timeouts, missed, retries,
    // contended, passthrough, wake calls, store checks.
    std::fprintf(out,
                 "[vkprof]   fence wait (part 107): body calls %.1f/frame | ready at entry %.1f | "
                 "spin-resolved %.1f | parks %.1f (woken %.1f, timeouts %.1f, MISSED %.1f, "
                 "eagain %.1f) | contended %.1f passthrough %.1f | executor stores seen while "
                 "parked %.1f, wakes %.1f/frame%s\n",
                 f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[11], f[10],
                 now.parks ? "" : " [TG_FENCE_PARK=0: spinning]");
  }
  // A negative value is ThreadCpuNs reporting failure, and then there is nothing to subtract. The
  // clock is that of the calling thread, so the result holds only when both snapshots were taken
  // on the same thread. The first window is left out through second.
  if (second && was.threadCpuNs >= 0 && now.threadCpuNs >= was.threadCpuNs) {
    const double cpuNs = double(now.threadCpuNs - was.threadCpuNs);
    // Time off the CPU is split into sleep and the rest: a 5,000 ms window with 3,000 ms of CPU
    // and 1,500 ms of sleep leaves 2,000 ms off and 500 ms blocked. The clamps keep differences
    // between the clocks from printing as negative time.
    const double offNs = std::max(0.0, windowNs - cpuNs);
    const double blockedNs = std::max(0.0, offNs - sleepNs);
    std::fprintf(out,
                 "[vkprof]   pump thread: %.1f%% on CPU | off-CPU %.2f ms/frame = sleep %.2f + "
                 "BLOCKED %.2f — the blocked part is `outside` time that is not work and cannot "
                 "be optimised away\n",
                 pct(cpuNs), perFrame(offNs / 1e6), perFrame(sleepNs / 1e6),
                 perFrame(blockedNs / 1e6));
    const double cpu = std::max(cpuNs, 1.0);
    // Each share is capped by what is left, so the remainder cannot fall below 0. Phases are wall
    // time and can exceed the CPU time. With 3,000 ms of CPU, 2,400 ms of phases and 450 ms of PM4
    // walk give 80%, 15% and 5% unscoped.
    const double phasesPct = std::min(100.0, all * 100.0 / cpu);
    const double walkPct = std::min(100.0 - phasesPct, pm4Ns * 100.0 / cpu);
    std::fprintf(out,
                 "[vkprof]   COVERAGE: phases %.1f%% of the pump's CPU (%.2f of %.2f ms/frame) + "
                 "PM4 walk %.1f%% (not a phase: `walk` minus the phases) + UNSCOPED %.1f%% — "
                 "unscoped is NOT a category, it is code this table does not measure. AND HIGH "
                 "COVERAGE IS NOT AGREEMENT: a phase names a SCOPE, not a subsystem (gotcha "
                 "343). Run tools/phase_vs_perf against a `perf` capture of this run before "
                 "pricing anything off a column above.\n",
                 phasesPct, perFrame(all / 1e6), perFrame(cpuNs / 1e6), walkPct,
                 100.0 - phasesPct - walkPct);
  }
  // The base for the cost of a packet, which spreads the pm4 estimate evenly: 800 ms over
  // 4,000,000 packets are 200 ns each.
  const double packets = double(D(now.packets, was.packets));
  const double regs = double(D(now.regWrites, was.regWrites));
  const double bulk = double(D(now.regBulk, was.regBulk));
  std::fprintf(out,
               "[vkprof] pm4 %llu packets (%llu/frame, %.0f ns each) | %llu register dwords "
               "(%llu/frame, %.1f/packet, %.1f%% bulk)\n",
               (unsigned long long)packets, (unsigned long long)perFrame(packets),
               packets > 0 ? pm4Ns / packets : 0.0, (unsigned long long)regs,
               (unsigned long long)perFrame(regs), packets > 0 ? regs / packets : 0.0,
               regs > 0 ? bulk * 100.0 / regs : 0.0);
  // The count as it stands, not its growth, so a mismatch found before this window is reported as
  // well.
  if (now.regMismatches != 0)
    std::fprintf(out,
                 "[vkprof] pm4 BULK REGISTER MISMATCHES: %llu — the bulk path and the per-dword "
                 "path DISAGREE; this is a defect\n",
                 (unsigned long long)now.regMismatches);
  if (now.censusMismatches != 0 || now.verifyCounters)
    std::fprintf(out,
                 "[vkprof] pm4 census verify: %llu of 135 counters DISAGREE (per-thread vs "
                 "atomic), %llu walking thread%s\n",
                 (unsigned long long)now.censusMismatches, (unsigned long long)now.walkers,
                 now.walkers == 1 ? "" : "s — the comparison is NOT exact above 1");
  double t[4];
  for (int i = 0; i < 4; ++i) t[i] = double(D(now.types[i], was.types[i]));
  // The base is all packets, for the opcode table further down as well: an opcode seen 200 times
  // in 1,000 packets is 20.0% even if only 400 of them were type 3.
  const auto share = [&](double v) { return packets > 0 ? v * 100.0 / packets : 0.0; };
  std::fprintf(out,
               "[vkprof] pm4 types: t0(reg-run) %.1f%% t1(reg-pair) %.1f%% t2(filler) %.1f%% "
               "t3(command) %.1f%% | %llu t3/frame\n",
               share(t[0]), share(t[1]), share(t[2]), share(t[3]),
               (unsigned long long)perFrame(t[3]));
  {
    const double runs = double(D(now.fillerRuns, was.fillerRuns));
    // Set by the number of runs or by a bucket, so that either is enough to print the line. The
    // buckets are joined in order with slashes, like 12/3/0.
    bool changed = runs != 0;
    std::string hist;
    for (int b = 0; b < 8; ++b) {
      const uint64_t h = D(now.fillerHist[b], was.fillerHist[b]);
      changed |= h != 0;
      hist += (b ? "/" : "") + std::to_string(h);
    }
    if (changed)
      std::fprintf(out,
                   "[vkprof] pm4 filler: %llu dwords in %llu runs (mean %.1f, %.0f%% ring) | runs "
                   "by length 1/2/4/8/16/32/64/128+: %s\n",
                   (unsigned long long)t[2], (unsigned long long)runs, runs > 0 ? t[2] / runs : 0.0,
                   t[2] > 0 ? double(D(now.fillerRing, was.fillerRing)) * 100.0 / t[2] : 0.0,
                   hist.c_str());
  }
  {
    const uint64_t hit = D(now.memoHits, was.memoHits), miss = D(now.memoMisses, was.memoMisses);
    const uint64_t ev = D(now.memoEvictions, was.memoEvictions);
    if (hit + miss + ev != 0)
      std::fprintf(out,
                   "[vkprof] shader memo: %.1f%% hit (%llu hit / %llu miss, %llu evicted, %llu of "
                   "the misses a collision) | %llu loads/frame%s\n",
                   hit + miss ? double(hit) * 100.0 / double(hit + miss) : 0.0,
                   (unsigned long long)hit, (unsigned long long)miss, (unsigned long long)ev,
                   (unsigned long long)D(now.memoCollisions, was.memoCollisions),
                   (unsigned long long)perFrame(double(hit + miss)),
                   now.memoMismatches ? "  *** MEMO MISMATCHES, see [pm4] above ***" : "");
  }
  PrintCacheLines(out, view);
  {
    // Pairs hold the count first and the opcode second; opcodes that did not grow are dropped, so
    // a window without type 3 packets prints no opcode line.
    std::vector<std::pair<uint64_t, uint32_t>> ops;
    for (uint32_t op = 0; op < 256; ++op)
      if (const uint64_t d = D(now.opcodes[op], was.opcodes[op]); d != 0) ops.push_back({d, op});
    // Most frequent first; equal counts by opcode.
    std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Five opcodes to a line; the rows after the first have blanks instead of the heading, to keep
    // the columns in place. With 12 opcodes the rows hold 5, 5 and 2.
    for (size_t i = 0; i < ops.size(); i += 5) {
      std::string line = std::string("[vkprof] pm4 ") + (i == 0 ? "opcodes:" : "         ") + " ";
      for (size_t j = i; j < std::min(ops.size(), i + 5); ++j) {
        char name[32];
        const char* known = Pm4_OpcodeName(ops[j].second);
        // An opcode without a known name is shown by its number in hex, such as UNKNOWN_7F.
        if (!known) std::snprintf(name, sizeof name, "UNKNOWN_%02X", ops[j].second);
        char entry[96];
        std::snprintf(entry, sizeof entry, "%s %llu/f (%.1f%%)  ", known ? known : name,
                      (unsigned long long)perFrame(double(ops[j].first)),
                      share(double(ops[j].first)));
        line += entry;
      }
      line += '\n';
      std::fputs(line.c_str(), out);
    }
  }
  PrintStoreLines(out, view);
}

// The first call only stores a baseline; later ones return until the period has passed, then print
// the window and make its last snapshot the next baseline, so windows join without a gap. A
// snapshot is taken on each call, even when nothing is printed, and the time spent printing falls
// into the next window.
void Profiler::OnFrame(uint64_t frame) {
  if (!src_.snapshot) return;
  ProfSnapshot now;
  src_.snapshot(&now);
  now.frame = frame;
  if (!started_) {
    started_ = true;
    start_ = now;
    return;
  }
  // A window ends at the first frame past the period, so it can be longer than asked;
  // PrintProfiler divides by the real length.
  if (double(now.nowNs - start_.nowNs) < period_ * 1e9) return;
  // Asked for only when the window is about to be printed; the list is cleared afterwards so that
  // the baseline does not carry it along.
  if (src_.takeRewrites) now.rewrites = src_.takeRewrites();
  PrintProfiler(out_, start_, now, windows_ > 0);
  now.rewrites.clear();
  ++windows_;
  // Scope totals restart at 0, so the baseline's copy has to be zeroed with them. Otherwise a
  // phase that stood at 900 and then grew from 0 to 400 would come out of D as 0.
  if (src_.resetPhases) src_.resetPhases();
  // The totals start again from 0; the counts beside them too.
  std::memset(now.phases, 0, sizeof now.phases);
  start_ = now;
}

namespace {
// Reads the clock of the thread that calls it, and gives -1 when that fails; PrintProfiler then
// leaves out the CPU lines.
int64_t ThreadCpuNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Collects the figures one after another, without a common lock, so values that other threads are
// changing may be a little apart in time. Restarting the phases is left to ResetPhases.
void Snapshot(ProfSnapshot* s) {
  s->nowNs = SteadyNs();
  // The slots below kScopes are read straight from g_prof.phase, so kScopes must not exceed that
  // array's length.
  for (int i = 0; i < kScopes; ++i)
    s->phases[i] = std::atomic_ref<uint64_t>(g_prof.phase[i]).load(std::memory_order_relaxed);
  s->phases[kScopes] =
      std::atomic_ref<uint64_t>(g_prof.scopesClosed).load(std::memory_order_relaxed);
  s->pump = Pm4_PumpTicks();
  const FenceWaitStats f = FenceWait_Stats();
  // A raw copy: the record must be no larger than fence, and its order is the one PrintProfiler
  // indexes.
  std::memcpy(s->fence, &f, sizeof f);
  s->parks = FenceWait_Enabled();
  s->threadCpuNs = ThreadCpuNs();
  s->packets = Pm4_PacketCount();
  for (uint32_t t = 0; t < 4; ++t) s->types[t] = Pm4_TypeCount(t);
  for (uint32_t op = 0; op < 256; ++op) s->opcodes[op] = Pm4_OpcodeCount(op);
  s->regWrites = Pm4_RegisterWriteCount();
  s->regBulk = Pm4_RegRunBulkDwords();
  s->regMismatches = Pm4_RegRunMismatches();
  s->censusMismatches = Pm4_CensusMismatches(&s->walkers);
  s->verifyCounters = TG_ENV_CACHED(Env_Present, "TG_PM4_VERIFY_COUNTERS");
  s->fillerRuns = Pm4_FillerRuns();
  s->fillerRing = Pm4_FillerRingDwords();
  for (uint32_t b = 0; b < 8; ++b) s->fillerHist[b] = Pm4_FillerHist(b);
  s->rptrMidwalk = Pm4_RptrMidwalkStores();
  s->replayRestores = Pm4_ReplayRestores();
  s->tileOffsetDraws = Pm4_TileOffsetDraws();
  s->memoHits = Pm4_ShaderMemoHits();
  s->memoMisses = Pm4_ShaderMemoMisses();
  s->memoEvictions = Pm4_ShaderMemoEvictions();
  s->memoCollisions = Pm4_ShaderMemoCollisions();
  s->memoMismatches = Pm4_ShaderMemoMismatches();
  s->draw = DrawPathStats_Read();
  DrawProf_Read(s->prof);
  s->clockReadNs = double(g_profNowNs10) / 10.0;
  // Without a renderer or a swapchain path these fields keep the values the snapshot was made
  // with. The swapchain line depends on the flag set here.
  if (R && R->swapchainPath) {
    const auto& sc = R->swapchain;
    s->swapchain = true;
    s->mailbox = sc.presentMode == VK_PRESENT_MODE_MAILBOX_KHR;
    s->swapWidth = sc.width;
    s->swapHeight = sc.height;
    s->presented = sc.presented;
    s->dropped = sc.dropped;
    s->rebuilds = sc.rebuilds;
    s->suboptimal = sc.suboptimal;
  }
}

// Clears the phase slots and the scope count together, since the per-draw figures divide one by
// the other and both must cover the same window.
void ResetPhases() {
  for (uint64_t& p : g_prof.phase) std::atomic_ref<uint64_t>(p).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(g_prof.scopesClosed).store(0, std::memory_order_relaxed);
}
}  // namespace

ProfilerSources DefaultProfilerSources() { return {Snapshot, ResetPhases, DrawProf_TakeRewrites}; }

void ProfilerFrame(uint64_t frame) {
  // The profiler is made on the first call with profiling on, so the period is read from the
  // environment once and a later change has no effect. OnFrame takes no lock, so the calls must
  // not overlap.
  if (!g_profileOn) return;
  static Profiler p(ProfilePeriodSeconds(std::getenv("TG_VK_PROFILE")), DefaultProfilerSources(),
                    stderr);
  p.OnFrame(frame);
}

}  // namespace frametiming
