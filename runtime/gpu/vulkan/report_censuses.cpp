// The palette and reuse census lines: both print what changed since their previous line.
#include <cstdlib>
#include <string>

#include "runtime/gpu/vulkan/report_censuses_internal.h"

// The command processor's figures (it defines them).
uint32_t Pm4_VsPaletteHighWater();
namespace split {
extern std::atomic<bool> g_on;
uint32_t PaletteHighWater();
}  // namespace split

namespace {
// Returns a percentage, with 0.0 for a zero whole instead of a division by zero. A negative part
// passes through, so a bounded copy larger than the full one would print as a negative saving.
double Share(double part, double whole) { return whole > 0 ? part * 100.0 / whole : 0.0; }
using ull = unsigned long long;
}  // namespace

namespace reusecensus {
// Static storage starts at zero, so the first window covers everything counted since the program
// began.
std::atomic<uint64_t> g_base[kCount];

// Works on differences between two snapshots, so the caller chooses the window: Print passes the
// run's own base, and any other base array can be used without disturbing it.
bool PrintWindow(FILE* out, const uint64_t now[kCount], std::atomic<uint64_t> base[kCount],
                 const char* suffix, bool move) {
  uint64_t d[kCount];
  for (int i = 0; i < kCount; ++i) {
    const uint64_t b = base[i].load(std::memory_order_relaxed);
    // A counter below its base gives 0 here; the unsigned subtraction would otherwise wrap to a
    // huge figure.
    d[i] = now[i] >= b ? now[i] - b : 0;
  }
  // Both deltas are divisors further down. Returning before the move keeps the base where it was,
  // so the skipped counts are still in the next window.
  if (d[kFrames] == 0 || d[kDraws] == 0) return false;
  const double frames = double(d[kFrames]);
  const auto pf = [&](int k) { return double(d[k]) / frames; };
  const double draws = pf(kDraws);
  // The mean run length divides raw deltas, not rates: 600 identical draws in 50 runs give 12.0.
  // The factor 0.524e-3 is 524 ns in milliseconds, so 1000 identical draws a frame print 0.524 ms.
  std::fprintf(out,
               "[reuse] %llu frames (+%llu%s) — ALL FIGURES ARE PER-FRAME RATES OVER THAT WINDOW\n"
               "[reuse]   draws %.0f   IDENTICAL to the same-ordinal draw of the previous frame: "
               "%.1f (%.2f%%)\n"
               "[reuse]     in runs >=8: %.1f/frame (%.2f%%)   >=32: %.1f/frame   runs "
               "%.1f/frame (mean identical-run length %.1f)\n"
               "[reuse]   register-identical but stream bytes copied this frame: %.1f/frame "
               "(dirty draws at all: %.1f/frame — the channel's liveness proof)   past previous "
               "frame's end (misaligned): %.1f/frame\n"
               "[reuse]   ceiling at 524 ns/draw of record (§6ec §1): identical %.3f ms, runs>=8 "
               "%.3f ms — texture CONTENT is not folded and ordinal misalignment under-reports, "
               "so read as a CEILING on a run-shaped saving\n",
               (ull)now[kFrames], (ull)d[kFrames], suffix, draws, pf(kIdentical),
               Share(pf(kIdentical), draws), pf(kRun8), Share(pf(kRun8), draws), pf(kRun32),
               pf(kRuns), d[kRuns] ? double(d[kIdentical]) / double(d[kRuns]) : 0.0,
               pf(kStreamCopied), pf(kDirty), pf(kMisaligned), pf(kIdentical) * 0.524e-3,
               pf(kRun8) * 0.524e-3);
  std::fprintf(out,
               "[reuse]   diagnosis/frame: ordinal full %.1f (%.2f%%) | set full %.1f (%.2f%%) | "
               "ordinal noALU %.1f (%.2f%%) | set noALU %.1f (%.2f%%)\n",
               pf(kOrdinalFull), Share(pf(kOrdinalFull), draws), pf(kSetFull),
               Share(pf(kSetFull), draws), pf(kOrdinalNoAlu), Share(pf(kOrdinalNoAlu), draws),
               pf(kSetNoAlu), Share(pf(kSetNoAlu), draws));
  // Stores the printed snapshot rather than reading the counters again, so counts that arrive
  // during printing fall into the next window.
  if (move)
    for (int i = 0; i < kCount; ++i) base[i].store(now[i], std::memory_order_relaxed);
  return true;
}

void Print(const char* suffix) {
  uint64_t now[kCount];
  // One relaxed load per counter: the values need not belong to a single instant, but the same
  // copy serves both the print and the new base.
  for (int i = 0; i < kCount; ++i) now[i] = t[i].load(std::memory_order_relaxed);
  PrintWindow(stderr, now, g_base, suffix, true);
}
}  // namespace reusecensus

namespace palcensus {
std::atomic<uint64_t> g_last[kCount];

// Follows the same snapshot, difference and optional move as the reuse census, but divides by
// copies instead of frames. highWater is printed as given, not as a difference.
bool PrintSection(FILE* out, const uint64_t now[kCount], std::atomic<uint64_t> last[kCount],
                  uint32_t highWater, bool move) {
  uint64_t d[kCount];
  for (int i = 0; i < kCount; ++i) {
    const uint64_t b = last[i].load(std::memory_order_relaxed);
    d[i] = now[i] >= b ? now[i] - b : 0;
  }
  // Copies divide the shares and means below. Leaving early also leaves `last` alone, so the
  // window keeps growing until a copy is counted.
  if (d[kCopies] == 0) return false;
  const double copies = double(d[kCopies]);
  const double full = double(d[kFullBytes]), bounded = double(d[kBoundedBytes]);
  const double hw = double(d[kHighWaterBytes]);
  // This census counts megabytes of 10^6 bytes.
  std::fprintf(out,
               "[palcensus] %llu dynamic VS copies since last line: clean-cover %.1f%%, "
               "dirty-fallback %.1f%%, reuse %.1f%%; never-bound %llu, window-moved %llu; "
               "bursts/copy cover %.2f partial %.2f\n"
               "[palcensus]   bytes: full %.1f MB -> bounded %.1f MB (SAVES %.1f%%; kill < 30%%) "
               "| high-water-only model %.1f MB (saves %.1f%%), high-water c%u, mean bound %.1f "
               "regs\n",
               (ull)d[kCopies], Share(double(d[kCleanCover]), copies),
               Share(double(d[kDirtyFallback]), copies), Share(double(d[kReuse]), copies),
               (ull)d[kNeverBound], (ull)d[kWindowMoved], double(d[kBurstCover]) / copies,
               double(d[kBurstPartial]) / copies, full / 1e6, bounded / 1e6,
               Share(full - bounded, full), hw / 1e6, Share(full - hw, full), highWater,
               double(d[kBoundRegs]) / copies);
  std::string line = "[palcensus]   bound histogram (regs):";
  for (int b = 0; b < kHistBuckets; ++b) {
    // Empty buckets are left out to keep the line short, so a missing range means zero copies.
    if (d[kHist0 + b] == 0) continue;
    char e[48];
    // The label is the bucket's inclusive register range: with 16 registers to a bucket, b = 2
    // would read 32-47.
    std::snprintf(e, sizeof e, " %d-%d:%llu", b * kRegsPerBucket,
                  b * kRegsPerBucket + kRegsPerBucket - 1, (ull)d[kHist0 + b]);
    line += e;
  }
  line += '\n';
  std::fputs(line.c_str(), out);
  if (move)
    for (int i = 0; i < kCount; ++i) last[i].store(now[i], std::memory_order_relaxed);
  return true;
}
}  // namespace palcensus

bool ConstGatherPoison() {
  // The static initialiser runs once, even with several threads calling, so the notice prints at
  // most once and later changes to the environment have no effect. Any value counts as set,
  // including 0.
  static const bool on = [] {
    const bool set = std::getenv("TG_VK_GATHER_POISON") != nullptr;
    if (set)
      std::fputs(
          "[vk] TG_VK_GATHER_POISON=1 — one register is dropped from every gather. "
          "TG_VK_VERIFY_CONST_GATHER MUST then report disagreements; a zero means the verifier "
          "is blind\n",
          stderr);
    return set;
  }();
  return on;
}

uint32_t DrawVsPaletteHighWater() {
  // The flag is read on each call, so the answer follows the split when it is switched on or off.
  return split::g_on.load(std::memory_order_relaxed) ? split::PaletteHighWater()
                                                     : Pm4_VsPaletteHighWater();
}
