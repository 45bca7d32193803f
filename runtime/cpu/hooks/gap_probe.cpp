// The gap probe: calls of the title functions holding instructions the static recompiler
// could not translate, so that a run shows whether such incomplete code executes.
#include <atomic>
#include <cstdio>
#include <iterator>

#include "runtime/cpu/hooks/hooks.h"

namespace {
// Counts how often each probed function is entered and prints the totals on stderr. One table is
// included three times under different definitions of TG_GAP, giving the descriptive rows, the
// matching indices and the counting overrides. The shared row order ties them together, so one
// index finds both a function's row and its counter. Guest calls raise the counters, and the
// report reads them without stopping or resetting them.
struct GapRow {
  const char* name;
  const char* mnemonics;
  int sites;
  const char* note;
};
constexpr GapRow kGaps[] = {
#define TG_GAP(address, mnemonics, sites, note) {#address, mnemonics, sites, note},
#include "runtime/cpu/hooks/probe_table.inc"
};
constexpr size_t kGapCount = std::size(kGaps);
// The report's text says "none of the seven", so a table of another length must fail to build
// until that wording changes with it.
static_assert(kGapCount == 7);
std::atomic<unsigned long long> g_gapCalls[kGapCount];

enum GapIndex {
#define TG_GAP(address, mnemonics, sites, note) kGap_##address,
#include "runtime/cpu/hooks/probe_table.inc"
};
}  // namespace

// The count is raised before the body runs, so a call that never returns is still counted. Relaxed
// order is enough because no other data depends on the counter.
#define TG_GAP(address, mnemonics, sites, note)                         \
  PPC_EXTERN_FUNC(sub_##address);                                       \
  PPC_FUNC(sub_##address) {                                             \
    g_gapCalls[kGap_##address].fetch_add(1, std::memory_order_relaxed); \
    __imp__sub_##address(ctx, base);                                    \
  }
#include "runtime/cpu/hooks/probe_table.inc"

void GapProbe_Report() {
  std::fprintf(stderr,
               "\n[gap] functions containing instructions the static recompiler could not "
               "translate — did they run?\n");
  std::fprintf(stderr, "[gap]   %-14s %6s  %-26s %s\n", "function", "calls", "mnemonics", "sites");
  unsigned long long total = 0;
  for (size_t i = 0; i < kGapCount; ++i) {
    // Each counter is read once, so the printed row and the total agree even if guest threads are
    // still calling.
    const unsigned long long n = g_gapCalls[i].load(std::memory_order_relaxed);
    total += n;
    std::fprintf(stderr, "[gap]   sub_%-10s %6llu  %-26s %2d   %s\n", kGaps[i].name, n,
                 kGaps[i].mnemonics, kGaps[i].sites, kGaps[i].note);
  }
  if (total == 0) {
    std::fprintf(stderr,
                 "[gap]   TOTAL 0 — none of the seven ran IN THIS RUN. That is an absence, not a\n"
                 "[gap]   proof: a run that never reaches the code paths behind them says nothing\n"
                 "[gap]   about a run that does.\n");
  } else {
    std::fprintf(stderr,
                 "[gap]   TOTAL %llu calls — these functions ARE executing with instructions "
                 "missing.\n"
                 "[gap]   Whatever the untranslated instructions compute is silently absent: "
                 "their\n"
                 "[gap]   results stay as the registers and memory held them before. Study the "
                 "rows\n"
                 "[gap]   with the highest counts first.\n",
                 total);
  }
  std::fflush(stderr);
}
