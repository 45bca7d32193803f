// The register file and its side effects (constant versions, palette extents, the gamma
// table, scratch write-back), and the GPU's own loads and stores of guest memory.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <immintrin.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/gpu/pm4/pm4_internal.h"
#include "runtime/gpu/pm4/split_internal.h"

namespace {
// These are dword indices into g_regs. A name ending in Last is inclusive and one ending in End is
// one past, so the range tests below use <= against the first kind and < against the second.
constexpr uint32_t kRegScratchUmsk = 0x01DC;
constexpr uint32_t kRegScratchAddr = 0x01DD;
constexpr uint32_t kRegScratch0 = 0x0578;
constexpr uint32_t kRegDcLutFirst = 0x1921;
constexpr uint32_t kRegDcLutLast = 0x1930;
constexpr uint32_t kRegDcLutIndex = 0x1922;
constexpr uint32_t kRegDcLutSeqColor = 0x1923;
constexpr uint32_t kRegDcLutPwlData = 0x1924;
constexpr uint32_t kRegDcLut30Color = 0x1925;
constexpr uint32_t kRegDcLutWriteMask = 0x1927;
constexpr uint32_t kRegAluFirst = 0x4000;
constexpr uint32_t kRegAluPixel = 0x4400;
constexpr uint32_t kRegAluEnd = 0x4800;
constexpr uint32_t kRegFetchFirst = 0x4800;
constexpr uint32_t kRegFetchLast = 0x48BF;
// A burst is counted for the palette extents when it ends past this register. One that starts at
// or below it counts as a cover burst, and one that starts later counts as partial.
constexpr uint32_t kPaletteCoverEnd = 0x4020;
constexpr uint32_t kArenaEnd = 0x1FFF0000;

// Values are held in host byte order. The array is plain memory without atomics, so a version
// counter tells a reader that something changed but does not make reading beside the writer
// consistent.
uint32_t g_regs[kPm4RegisterCount];
// Index 0 covers registers 0x4000 to 0x43FF and index 1 covers 0x4400 to 0x47FF. Counting starts
// at 1, so a reader whose remembered version is 0 sees a change on its first look.
std::atomic<uint64_t> g_aluConstVersion[2] = {1, 1};
std::atomic<uint64_t> g_fetchConstVersion{1};

// Pm4_TakeVsPaletteWrites clears the two extents and two burst counts. The high water is left out
// of that reset and keeps growing over the whole run.
uint32_t g_vsPalCoverExtent = 0;
uint32_t g_vsPalPartialExtent = 0;
uint32_t g_vsPalCoverBursts = 0;
uint32_t g_vsPalPartialBursts = 0;
uint32_t g_vsPalHighWater = 0;

// Each entry packs three 10-bit fields into its low 30 bits. StoreRegister is the writer, and
// Pm4_GammaRampSnapshot copies the table under the sequence counter below.
std::atomic<uint32_t> g_gammaTable[256];
std::atomic<uint32_t> g_gammaVersion{0};
// Odd while an entry changes, so a snapshot beside the writer retries.
std::atomic<uint32_t> g_gammaSeq{0};
std::atomic<uint64_t> g_gammaSnapshotGaveUp{0};
std::atomic<uint64_t> g_gammaWrites256{0};
std::atomic<uint64_t> g_gammaWritesPwl{0};

std::atomic<uint64_t> g_bulkCalls{0};
std::atomic<uint64_t> g_bulkDwords{0};
std::atomic<uint64_t> g_slowDwords{0};
std::atomic<uint64_t> g_bulkMismatches{0};
std::atomic<uint64_t> g_runBucketRuns[10];
std::atomic<uint64_t> g_runBucketDwords[10];
// One counter per group of four registers: (0x4800 - 0x4000) / 4 = 512, the first 256 for the
// lower half and the rest for the upper.
std::atomic<uint64_t> g_aluWriteCensus[512];

// Written only by the walking thread and read anywhere: a relaxed load and store, no
// locked read-modify-write on the register path.
inline void Bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void BumpSlot(std::atomic<uint64_t>* c, uint64_t n) { Bump(*c, n); }

// The register path's switches, read together once so the per-packet path tests one guard.
struct Switches {
  // Members initialise in declaration order, so every switch that plain reads must stay declared
  // above it. verifyPoison is left out of plain because it acts only inside the verifyBulk branch.
  bool aluWriteCensus = Env_Present("TG_PM4_ALU_WRITE_CENSUS");
  bool noBulk = Env_Present("TG_PM4_NO_BULK_REGS");
  bool regrunCensus = Env_Present("TG_PM4_REGRUN_CENSUS");
  bool verifyBulk = Env_Present("TG_PM4_VERIFY_BULK_REGS");
  bool verifyPoison = Env_Present("TG_PM4_VERIFY_POISON");
  bool avx2 = __builtin_cpu_supports("avx2");
  // AVX-512BW implies AVX-512F, so this one test covers both feature sets SwapAvx512 is compiled
  // for.
  bool avx512 = __builtin_cpu_supports("avx512bw");
  // None of the switches that observe or reroute a run is on: the common run takes the
  // short path and tests this one flag.
  bool plain = !aluWriteCensus && !noBulk && !regrunCensus && !verifyBulk &&
               Env_Value("TG_PM4_CONST_WATCH").empty();
};
// The static is built on the first call, so a change to the environment after that has no effect.
inline const Switches& Switch() {
  static const Switches s;
  return s;
}

bool AluWriteCensusOn() { return Switch().aluWriteCensus; }

// The constant watch: value histograms of a register range, reported every 15 s.
struct ConstWatch {
  // Each register keeps its first 24 distinct values. Any further value is counted together in
  // `other`.
  static constexpr int kValues = 24;
  struct Histogram {
    uint32_t values[kValues];
    uint64_t counts[kValues];
    int used;
    uint64_t other;
  };
  uint32_t lo = 0xFFFFFFFFu, hi = 0xFFFFFFFFu;
  uint64_t startFrame = 0;
  bool zerosOnly = false;
  // Null means the watch is off, which Watched and NoteWatched test before anything else.
  Histogram* histograms = nullptr;  // hi - lo + 1 of them, never freed
};
std::mutex g_constWatchMutex;
int64_t g_constWatchNextReportNs = 0;  // under g_constWatchMutex

}  // namespace

uint64_t Pm4_ConstWatchFrameSwitch() {
  return Env_Number("TG_PM4_CONST_WATCH_FRAME", 0, 0, UINT64_MAX);
}
// Accepts one hexadecimal register or an inclusive range: "4000-40FF" gives 0x4000 and 0x40FF, and
// "4000" gives 0x4000 for both. The first number is the lower limit when the second is parsed, so
// a reversed range is refused. On false the outputs are untouched, yet any non-empty text still
// clears Switches::plain and sends runs down the general path.
bool Pm4_ConstWatchSwitch(uint32_t* lo, uint32_t* hi) {
  const std::string text = Env_Value("TG_PM4_CONST_WATCH");
  if (text.empty()) return false;
  const size_t dash = text.find('-');
  const std::string first = text.substr(0, dash);
  const std::string last = dash == std::string::npos ? first : text.substr(dash + 1);
  uint64_t a = 0, b = 0;
  if (Env_ParseNumber(first.c_str(), 0, kPm4RegisterCount - 1, &a, 16) &&
      Env_ParseNumber(last.c_str(), a, kPm4RegisterCount - 1, &b, 16)) {
    *lo = uint32_t(a);
    *hi = uint32_t(b);
    return true;
  }
  std::fprintf(stderr,
               "[env] TG_PM4_CONST_WATCH=%s is not a hexadecimal register or range below %X — no "
               "watch\n",
               text.c_str(), kPm4RegisterCount);
  return false;
}
// The low bits are cleared because StoreGpuRaw compares this with a dword-aligned address after
// GpuVirtual has translated it. Zero stands for no watch.
uint32_t Pm4_MemWatchSwitch() {
  return uint32_t(Env_Number("TG_PM4_MEM_WATCH", 0, 0, UINT32_MAX, 16)) & ~3u;
}

namespace {
const ConstWatch& Watch() {
  static const ConstWatch* w = [] {
    auto* cw = new ConstWatch;
    uint32_t lo = 0, hi = 0;
    if (!Pm4_ConstWatchSwitch(&lo, &hi)) return cw;
    cw->lo = lo;
    cw->hi = hi;
    cw->startFrame = Pm4_ConstWatchFrameSwitch();
    cw->zerosOnly = Env_Present("TG_PM4_CONST_WATCH_ZEROS");
    // The trailing parentheses zero the array, so each histogram starts with used at 0. Both
    // bounds are inclusive, hence the + 1.
    cw->histograms = new ConstWatch::Histogram[hi - lo + 1]();
    return cw;
  }();
  return *w;
}

// An overlap test on inclusive ranges. It needs n of at least 1, since first + n - 1 would
// otherwise land before the run.
bool Watched(uint32_t first, uint32_t n) {
  const ConstWatch& w = Watch();
  return w.histograms != nullptr && first <= w.hi && first + n - 1 >= w.lo;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts one value of a watched register and, when the time has come, prints all histograms.
// Reports are driven by these calls, so nothing is printed while no counted write arrives. The
// counts are not cleared after a report and therefore accumulate from the start frame on.
void NoteWatched(uint32_t reg, uint32_t value) {
  const ConstWatch& w = Watch();
  if (w.histograms == nullptr || reg < w.lo || reg > w.hi) return;
  uint64_t frame = Pm4_FrameCount();
  if (frame < w.startFrame || (w.zerosOnly && value != 0)) return;
  std::lock_guard lock(g_constWatchMutex);
  ConstWatch::Histogram& h = w.histograms[reg - w.lo];
  int i = 0;
  while (i < h.used && h.values[i] != value) ++i;
  if (i < h.used) {
    ++h.counts[i];
  } else if (h.used < ConstWatch::kValues) {
    h.values[h.used] = value;
    h.counts[h.used++] = 1;
  } else {
    ++h.other;
  }
  int64_t& next = g_constWatchNextReportNs;
  int64_t now = NowNs();
  // The first counted write only arms the timer, so the first report comes at least 15 seconds
  // after it.
  if (next == 0) next = now + 15'000'000'000;
  if (now < next) return;
  next = now + 15'000'000'000;
  std::fprintf(stderr, "[constwatch] frame %" PRIu64 " — value histogram per register\n", frame);
  for (uint32_t r = w.lo; r <= w.hi; ++r) {
    const ConstWatch::Histogram& g = w.histograms[r - w.lo];
    // The label numbers float4 constants from 0x4400: register 0x4405 gives 0x405 >> 2 = 257, less
    // 256, so pc1.y. A register of the lower half gets a negative number, and 0x4000 prints as
    // pc-256.x.
    std::fprintf(stderr, "[constwatch]   reg %04X (pc%d.%c):", r, int((r - 0x4000) >> 2) - 256,
                 "xyzw"[r & 3]);
    for (int k = 0; k < g.used; ++k) {
      float f;
      std::memcpy(&f, &g.values[k], 4);
      std::fprintf(stderr, "  %08X(%.4f) x%" PRIu64, g.values[k], double(f), g.counts[k]);
    }
    std::fprintf(stderr, "  <other> x%" PRIu64 "\n", g.other);
  }
}

// The watched store address (low two bits ignored), or 0 when none.
uint32_t MemWatchAddress() {
  static const uint32_t a = Pm4_MemWatchSwitch();
  return a;
}

bool FenceMonotonicOn() {
  static const bool on = [] {
    bool v = Env_On("TG_PM4_FENCE_MONOTONIC");
    if (v)
      std::fprintf(stderr,
                   "[pm4] TG_PM4_FENCE_MONOTONIC=1 — GPU stores that move the fence completion "
                   "word BACKWARDS will be refused. This is a phase C part 7 EXPERIMENT arm "
                   "and must never be on for a gate run.\n");
    return v;
  }();
  return on;
}

// For 0x11223344 the modes give 0x44332211, 0x33441122, 0x11223344 and 0x22114433. Each mode
// undoes itself, which is why StoreGpu and LoadGpu can share this function.
uint32_t Reorder(uint32_t value, uint32_t mode) {
  switch (mode & 3) {
    case 0:
      return __builtin_bswap32(value);
    case 1:
      return (value << 16) | (value >> 16);
    case 2:
      return value;
    default: {
      uint32_t s = __builtin_bswap32(value);
      return (s << 16) | (s >> 16);
    }
  }
}

// Bumps each constant block that the run touches once, however long the run is; a run from 0x43FC
// to 0x4403 bumps both halves. It needs n of at least 1.
[[gnu::always_inline]] inline void NoteVersions(uint32_t first, uint32_t n) {
  uint32_t last = first + n - 1;
  if (first < kRegAluEnd && last >= kRegAluFirst) {
    if (first < kRegAluPixel) Bump(g_aluConstVersion[0]);
    if (last >= kRegAluPixel) Bump(g_aluConstVersion[1]);
    if (AluWriteCensusOn()) {
      uint32_t lo = first < kRegAluFirst ? kRegAluFirst : first;
      uint32_t hi = last >= kRegAluEnd ? kRegAluEnd - 1 : last;
      for (uint32_t r = lo; r <= hi; ++r) Bump(g_aluWriteCensus[(r - kRegAluFirst) / 4]);
    }
  }
  if (first <= kRegFetchLast && last >= kRegFetchFirst) Bump(g_fetchConstVersion);
}

// True when the run reaches a scratch register or the gamma table's registers. Such a run must go
// through StoreRegister dword by dword, because a block copy would skip the write-back and the
// table update.
bool TouchesSideEffects(uint32_t first, uint32_t n) {
  uint32_t last = first + n - 1;
  auto overlaps = [&](uint32_t lo, uint32_t hi) { return first <= hi && last >= lo; };
  return overlaps(kRegScratch0, kRegScratch0 + 7) || overlaps(kRegDcLutFirst, kRegDcLutLast);
}

void SwapTail(uint32_t* dst, const uint8_t* src, uint32_t i, uint32_t n) {
  for (; i < n; ++i) {
    uint32_t w;
    std::memcpy(&w, src + 4 * i, 4);
    dst[i] = __builtin_bswap32(w);
  }
}

// Needs n of at least 8, because the first and last vectors are written whole whatever n is;
// SwapInto's threshold of 12 ensures that. dst must be 4-byte aligned, while src may have any
// alignment.
__attribute__((target("avx2"))) void SwapAvx2(uint32_t* dst, const uint8_t* src, uint32_t n) {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  // One unaligned vector first, then stores aligned to 32 bytes (the overlap rewrites the
  // same values), so no store splits a cache line.
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(v, order));
  // The index of the first 32-byte boundary after dst. If dst sits 3 dwords past one, i is 5; with
  // n = 20 the vectors then cover dwords 0-7, 5-12 and 12-19. An already aligned dst gives 8, so
  // nothing is written twice at the front.
  uint32_t i = uint32_t(8 - ((reinterpret_cast<uintptr_t>(dst) / 4) & 7));
  for (; i + 8 <= n; i += 8) {
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(v, order));
  }
  // The last vector is placed to end exactly at n and overlaps what is already written, which
  // avoids both a scalar loop and a write past the run.
  if (i < n) {
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * (n - 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 8), _mm256_shuffle_epi8(v, order));
  }
}

__attribute__((target("avx512f,avx512bw"))) void SwapAvx512(uint32_t* dst, const uint8_t* src,
                                                            uint32_t n) {
  // The arguments run from the highest byte down. The shuffle works inside each 16-byte lane and
  // uses the low four bits of an index, so 60 to 63 act as 12 to 15 in the top lane.
  const __m512i order = _mm512_set_epi8(
      60, 61, 62, 63, 56, 57, 58, 59, 52, 53, 54, 55, 48, 49, 50, 51, 44, 45, 46, 47, 40, 41, 42,
      43, 36, 37, 38, 39, 32, 33, 34, 35, 28, 29, 30, 31, 24, 25, 26, 27, 20, 21, 22, 23, 16, 17,
      18, 19, 12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512i v = _mm512_loadu_si512(src + 4 * i);
    _mm512_storeu_si512(dst + i, _mm512_shuffle_epi8(v, order));
  }
  if (i < n) {
    // One bit per remaining dword: 3 left gives binary 111. Masked-out lanes are neither read nor
    // written, so the tail touches nothing past the run at either end.
    __mmask16 m = __mmask16((1u << (n - i)) - 1);
    __m512i v = _mm512_maskz_loadu_epi32(m, src + 4 * i);
    _mm512_mask_storeu_epi32(dst + i, m, _mm512_shuffle_epi8(v, order));
  }
}

void SwapSse2(uint32_t* dst, const uint8_t* src, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    // SSE2 has no byte shuffle, so the swap takes two steps: exchange the 16-bit halves of each
    // dword, then the bytes within each half. 0x11223344 becomes 0x33441122 and then 0x44332211.
    v = _mm_shufflelo_epi16(v, 0xB1);
    v = _mm_shufflehi_epi16(v, 0xB1);
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  SwapTail(dst, src, i, n);
}

// Byte-swaps `n` big-endian dwords into host order; vectorised from 12 dwords on.
void SwapInto(uint32_t* dst, const uint8_t* src, uint32_t n, bool avx2) {
  if (n < 12)
    SwapTail(dst, src, 0, n);
  else if (avx2)
    SwapAvx2(dst, src, n);
  else
    SwapSse2(dst, src, n);
}

// The short path's swap: 64-byte vectors (the tail masked) where the CPU has them.
inline void SwapRun(uint32_t* dst, const uint8_t* src, uint32_t n, const Switches& sw) {
  if (sw.avx512)
    SwapAvx512(dst, src, n);
  else
    SwapInto(dst, src, n, sw.avx2);
}

// Buckets 0 to 7 are powers of two: n = 5 has 29 leading zeros, so 31 - 29 = 2, the 4-7 bucket. n
// must not be 0, for which __builtin_clz is undefined. The boundaries must match kLabels in
// Pm4_RegRunCensusReport.
int RunBucket(uint32_t n) {
  if (n >= 1024) return 9;
  if (n >= 256) return 8;
  int b = 31 - __builtin_clz(n);
  return b > 7 ? 7 : b;
}
}  // namespace

const uint32_t* Pm4_Registers() { return g_regs; }
// Writes through this pointer bump no version and trigger no side effect; a caller that changes
// constants here has to account for that itself.
uint32_t* Pm4_MutableRegisters() { return g_regs; }
uint32_t Pm4_ScratchAddr() { return g_regs[kRegScratchAddr]; }
uint32_t Pm4_ScratchUmsk() { return g_regs[kRegScratchUmsk]; }
uint64_t Pm4_AluConstVersion(uint32_t half) {
  return g_aluConstVersion[half & 1].load(std::memory_order_relaxed);
}
uint64_t Pm4_FetchConstVersion() { return g_fetchConstVersion.load(std::memory_order_relaxed); }
uint64_t Pm4_RegRunBulkDwords() { return g_bulkDwords.load(std::memory_order_relaxed); }
uint64_t Pm4_RegRunSlowDwords() { return g_slowDwords.load(std::memory_order_relaxed); }
uint64_t Pm4_RegRunMismatches() { return g_bulkMismatches.load(std::memory_order_relaxed); }
uint32_t Pm4_VsPaletteHighWater() { return g_vsPalHighWater; }

// Returns what has gathered since the previous call and starts afresh. These are plain integers,
// so the call must not run beside a register write on another thread.
Pm4PaletteWrites Pm4_TakeVsPaletteWrites() {
  Pm4PaletteWrites w{g_vsPalCoverExtent, g_vsPalPartialExtent, g_vsPalCoverBursts,
                     g_vsPalPartialBursts};
  g_vsPalCoverExtent = g_vsPalPartialExtent = g_vsPalCoverBursts = g_vsPalPartialBursts = 0;
  return w;
}

uint64_t Pm4_GammaRampWrites(bool pwl) {
  return (pwl ? g_gammaWritesPwl : g_gammaWrites256).load(std::memory_order_relaxed);
}

// Copies the table without a lock; dst needs room for 256 entries. A copy counts only if the
// sequence was even before it and unchanged after it. After eight failed attempts the last copy
// stays in dst, possibly mixing old and new entries, and the give-up counter records it.
uint32_t Pm4_GammaRampSnapshot(uint32_t* dst) {
  uint32_t version = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t seq = g_gammaSeq.load(std::memory_order_acquire);
    version = g_gammaVersion.load(std::memory_order_relaxed);
    for (int i = 0; i < 256; ++i) dst[i] = g_gammaTable[i].load(std::memory_order_relaxed);
    // Keeps the table loads ahead of the second sequence load. Without it the check could pass
    // although an entry was read after a later change.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((seq & 1) == 0 && g_gammaSeq.load(std::memory_order_relaxed) == seq) return version;
  }
  g_gammaSnapshotGaveUp.fetch_add(1, std::memory_order_relaxed);
  return version;
}

uint64_t Pm4_GammaSnapshotsGivenUp() {
  return g_gammaSnapshotGaveUp.load(std::memory_order_relaxed);
}

namespace {
// Callers must pass only runs that start below 0x4400, since the start is not checked here and a
// later one would be recorded as reaching constant 255.
[[gnu::always_inline]] inline void NotePaletteSpan(uint32_t first, uint32_t count) {
  uint32_t end = first + count;
  if (end <= kPaletteCoverEnd) return;
  // The index of the last float4 touched, counted from 0x4000: a run ending before 0x4030 gives
  // 0x2F / 4 = 11. A run that reaches the upper half is capped at 255.
  uint32_t i = end < kRegAluPixel ? (end - 0x4001) / 4 : 255;
  if (first <= kPaletteCoverEnd) {
    if (i > g_vsPalCoverExtent) g_vsPalCoverExtent = i;
    ++g_vsPalCoverBursts;
  } else {
    if (i > g_vsPalPartialExtent) g_vsPalPartialExtent = i;
    ++g_vsPalPartialBursts;
  }
  if (i > g_vsPalHighWater) g_vsPalHighWater = i;
}
}  // namespace

void NoteVsPaletteSpan(uint32_t first, uint32_t count) { NotePaletteSpan(first, count); }

namespace {
// A register write's side effects other than the constant versions.
void StoreRegister(uint8_t* base, uint32_t reg, uint32_t value) {
  // The value goes in first because the split log is handed a pointer into g_regs. The index, mask
  // and scratch settings read further down come from that array too, so they reflect the writes
  // made before this one.
  g_regs[reg] = value;
  if (split::g_on.load(std::memory_order_relaxed)) split::LogRun(reg, 1, &g_regs[reg]);
  if (reg >= kRegDcLutFirst && reg <= kRegDcLutLast) {
    if (reg == kRegDcLutSeqColor || reg == kRegDcLutPwlData) {
      // fetch_add returns the old count, so the message appears for the first such write only.
      if (g_gammaWritesPwl.fetch_add(1, std::memory_order_relaxed) == 0)
        std::fprintf(stderr,
                     "[pm4] DC_LUT %s written: a gamma table this runtime does not model (the "
                     "PWL table is for 10-bit front buffers); the present ramp arm ignores it "
                     "and counts it\n",
                     reg == kRegDcLutPwlData ? "PWL_DATA" : "SEQ_COLOR");
      return;
    }
    if (reg == kRegDcLut30Color) {
      g_gammaWrites256.fetch_add(1, std::memory_order_relaxed);
      uint32_t entry = g_regs[kRegDcLutIndex] & 0xFF;
      uint32_t mask = g_regs[kRegDcLutWriteMask];
      // Collects the 10-bit fields whose mask bit is clear, which keep their old contents. A mask
      // of 1 gives 0x3FFFFC00, so only the low ten bits change; a mask of 7 gives 0 and replaces
      // all three fields.
      uint32_t keep = 0;
      if (!(mask & 1)) keep |= 0x3FFu;
      if (!(mask & 2)) keep |= 0x3FFu << 10;
      if (!(mask & 4)) keep |= 0x3FFu << 20;
      uint32_t old = g_gammaTable[entry].load(std::memory_order_relaxed);
      // The sequence turns odd before the entry changes and even again after the version has
      // moved. The release fence keeps the entry's store from becoming visible ahead of the odd
      // value, and the final release publishes entry and version together.
      g_gammaSeq.fetch_add(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      g_gammaTable[entry].store((old & keep) | (value & ~keep & 0x3FFFFFFFu),
                                std::memory_order_relaxed);
      g_gammaVersion.fetch_add(1, std::memory_order_relaxed);
      g_gammaSeq.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  // Scratch register k is copied to guest memory if bit k of the mask register is set. For 0x057B,
  // k is 3: bit 3 is tested and the value goes to the scratch address plus 12.
  if (reg >= kRegScratch0 && reg < kRegScratch0 + 8) {
    uint32_t k = reg - kRegScratch0;
    if (g_regs[kRegScratchUmsk] & (1u << k))
      StoreGpuRaw(base, g_regs[kRegScratchAddr] + 4 * k, value);
  }
}
}  // namespace

// The path for a single register. An index outside the file is ignored. Unlike a run, a single
// write leaves the palette extents and the bulk and slow dword counts alone.
void WriteRegister(uint8_t* base, uint32_t reg, uint32_t value) {
  if (reg >= kPm4RegisterCount) return;
  NoteWatched(reg, value);
  NoteVersions(reg, 1);
  StoreRegister(base, reg, value);
}

namespace {
// A run the ring's end cuts in two or more pieces.
[[gnu::noinline]] void SwapPieces(const Source& src, uint32_t position, uint32_t first, uint32_t n,
                                  const Switches& sw) {
  uint32_t done = 0;
  while (done < n) {
    uint32_t at = src.Index(position + done);
    uint32_t piece = n - done;
    // Cuts the piece at the ring's end: with a wrap of 100, an index of 90 and 25 dwords left, 10
    // are copied and the other 15 follow from index 0. A wrap of 0 marks a source without an end
    // to cut at.
    if (src.wrap != 0 && piece > src.wrap - at) piece = src.wrap - at;
    SwapRun(g_regs + first + done, src.base + src.address + 4u * at, piece, sw);
    done += piece;
  }
}

void WriteRegisterRunGeneral(uint8_t* base, const Source& src, uint32_t position, uint32_t first,
                             uint32_t n, const char* kind, const Switches& sw);
}  // namespace

void WriteRegisterRun(uint8_t* base, const Source& src, uint32_t position, uint32_t first,
                      uint32_t count, const char* kind) {
  if (first >= kPm4RegisterCount || count == 0) return;
  // Clamps the run to the register file. Subtracting on the right avoids the overflow that first +
  // count could have, and n stays at least 1, which the range helpers rely on.
  uint32_t n = count < kPm4RegisterCount - first ? count : kPm4RegisterCount - first;
  const Switches& sw = Switch();
  if (!sw.plain || TouchesSideEffects(first, n)) [[unlikely]] {
    WriteRegisterRunGeneral(base, src, position, first, n, kind, sw);
    return;
  }
  // The common run: the same steps as the bulk path of the general writer with its
  // switches off.
  Bump(g_bulkDwords, n);
  Bump(g_bulkCalls);
  uint32_t last = first + n - 1;
  if (first < kRegAluEnd && last >= kRegAluFirst) {
    // Leaves out runs that start in the upper half, as NotePaletteSpan requires.
    if (first <= 0x43FF) NotePaletteSpan(first, n);
    if (first < kRegAluPixel) Bump(g_aluConstVersion[0]);
    if (last >= kRegAluPixel) Bump(g_aluConstVersion[1]);
  }
  if (first <= kRegFetchLast && last >= kRegFetchFirst) Bump(g_fetchConstVersion);
  uint32_t at = src.Index(position);
  if (src.wrap == 0 || n <= src.wrap - at) [[likely]]
    SwapRun(g_regs + first, src.base + src.address + 4u * at, n, sw);
  else
    SwapPieces(src, position, first, n, sw);
  if (split::g_on.load(std::memory_order_relaxed)) split::LogRun(first, n, g_regs + first);
}

// Takes packets straight from the ring while they are plain register runs, and returns how many.
// It stops in front of the first packet it can't take, leaving cursor on that header for the
// caller. Cursor and w are dword indices below ring.wrap, and equal values mean an empty ring.
uint64_t Pm4_RingRuns(uint8_t* base, const Source& ring, uint32_t& cursor, uint32_t w,
                      uint64_t limit, const RingRunWalk& walk) {
  const Switches& sw = Switch();
  // Only the packets pointer is tested, so the census's type0 and registerWrites pointers must be
  // set whenever packets is.
  if (!sw.plain || walk.census.packets == nullptr) return 0;
  const uint32_t size = ring.wrap;
  const uint8_t* bytes = ring.base + ring.address;
  uint32_t at = cursor;
  uint64_t done = 0;
  // The counters only this thread writes are summed here and stored once at the end:
  // nothing else runs on this thread meanwhile, and readers elsewhere see relaxed values.
  uint64_t registerWrites = 0, bulkDwords = 0, alu[2] = {0, 0}, fetch = 0;
  while (done < limit) {
    uint32_t header;
    std::memcpy(&header, bytes + 4u * at, 4);
    header = __builtin_bswap32(header);
    // Only what the general path would put on the short path of the writer: a run into
    // consecutive registers, clear of side effects, wholly pending.
    if ((header >> 30) != 0 || (header & 0x8000) != 0 || header == 0) break;
    // Bits 16 to 29 hold the count less one and the low 15 bits the first register: 0x00034800
    // writes 4 dwords from 0x4800.
    uint32_t count = ((header >> 16) & 0x3FFF) + 1;
    // The dwords between cursor and w, across the ring's end if need be: with size 1024, at 1000
    // and w 10, 34 are pending. The test below adds 1 to count for the header.
    uint32_t pending = w >= at ? w - at : w + size - at;
    if (count + 1 > pending) break;
    uint32_t first = header & 0x7FFF;
    uint32_t n = count < kPm4RegisterCount - first ? count : kPm4RegisterCount - first;
    if (TouchesSideEffects(first, n)) break;
    registerWrites += count;
    bulkDwords += n;
    uint32_t last = first + n - 1;
    if (first < kRegAluEnd && last >= kRegAluFirst) {
      if (first <= 0x43FF) NotePaletteSpan(first, n);
      // Each comparison adds 0 or 1, so the versions end up where separate bumps per packet would
      // have put them.
      alu[0] += first < kRegAluPixel;
      alu[1] += last >= kRegAluPixel;
    }
    fetch += first <= kRegFetchLast && last >= kRegFetchFirst;
    uint32_t body = at + 1 < size ? at + 1 : 0;
    if (n <= size - body) [[likely]]
      SwapRun(g_regs + first, bytes + 4u * body, n, sw);
    else
      SwapPieces(ring, at + 1, first, n, sw);
    // One subtraction is enough, as count + 1 is no more than pending, which is less than size.
    at += count + 1;
    if (at >= size) at -= size;
    // Published after the payload is copied, with release order. A thread that acquires this
    // cursor can therefore reuse the ring space without changing dwords still being read.
    walk.cursor->store(at, std::memory_order_release);
    // A slot of 0 means the guest gets no copy of the cursor. Otherwise it is written big-endian
    // after every packet, not once at the end.
    if (walk.slot != 0) {
      uint32_t published = __builtin_bswap32(at);
      std::memcpy(base + walk.slot, &published, 4);
      walk.published->fetch_add(1, std::memory_order_relaxed);
    }
    ++done;
    // Stops before a header would be read at w, where nothing is pending yet.
    if (at == w) break;
  }
  BumpSlot(walk.census.packets, done);
  BumpSlot(walk.census.type0, done);
  BumpSlot(walk.census.registerWrites, registerWrites);
  Bump(g_bulkDwords, bulkDwords);
  Bump(g_bulkCalls, done);
  Bump(g_aluConstVersion[0], alu[0]);
  Bump(g_aluConstVersion[1], alu[1]);
  Bump(g_fetchConstVersion, fetch);
  cursor = at;
  return done;
}

namespace {
// Handles runs that the short path turns away. Side effects, a watched register or noBulk force
// the loop over StoreRegister; the rest are copied in bulk with the optional census and
// verification. The caller has already clamped n to the register file.
[[gnu::noinline]] void WriteRegisterRunGeneral(uint8_t* base, const Source& src, uint32_t position,
                                               uint32_t first, uint32_t n, const char* kind,
                                               const Switches& sw) {
  if (sw.noBulk || TouchesSideEffects(first, n) || Watched(first, n)) {
    if (first <= 0x43FF && first + n > kPaletteCoverEnd) NoteVsPaletteSpan(first, n);
    // A run is one change of each constant block, whichever path writes it.
    NoteVersions(first, n);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t value = src.Dword(position + i);
      NoteWatched(first + i, value);
      StoreRegister(base, first + i, value);
    }
    Bump(g_slowDwords, n);
    return;
  }
  uint64_t bulkBefore = g_bulkDwords.load(std::memory_order_relaxed);
  Bump(g_bulkDwords, n);
  Bump(g_bulkCalls);
  if (sw.regrunCensus) {
    int b = RunBucket(n);
    Bump(g_runBucketRuns[b]);
    Bump(g_runBucketDwords[b], n);
  }
  uint32_t last = first + n - 1;
  if (first < kRegAluEnd && last >= kRegAluFirst && first <= 0x43FF) NoteVsPaletteSpan(first, n);
  NoteVersions(first, n);
  // The ring may wrap inside the run: copy it as contiguous pieces.
  uint32_t done = 0;
  while (done < n) {
    uint32_t at = src.Index(position + done);
    uint32_t piece = n - done;
    if (src.wrap != 0 && piece > src.wrap - at) piece = src.wrap - at;
    // This path swaps through SwapInto, so its vectors are at most 32 bytes wide even when
    // sw.avx512 is set.
    SwapInto(g_regs + first + done, src.base + src.address + 4u * at, piece, sw.avx2);
    done += piece;
  }
  if (sw.verifyBulk) {
    // Flips a bit on purpose when the dword count before the run is a multiple of 4096, the very
    // first run included, to show that the comparison below catches a difference. That loop also
    // puts the right value back.
    if (sw.verifyPoison && bulkBefore % 4096 == 0) g_regs[first] ^= 1u << 30;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t want = src.Dword(position + i);
      if (g_regs[first + i] == want) continue;
      if (g_bulkMismatches.fetch_add(1, std::memory_order_relaxed) < 16)
        std::fprintf(stderr,
                     "[pm4] BULK REGISTER MISMATCH at reg %04X (+%u of %u): bulk wrote %08X, "
                     "the per-dword path reads %08X  [src=%s]\n",
                     first + i, i, n, g_regs[first + i], want, kind);
      // The per-dword value wins, so a mismatch is repaired as well as counted. Only the first 16
      // are printed.
      g_regs[first + i] = want;
    }
  }
  if (split::g_on.load(std::memory_order_relaxed)) split::LogRun(first, n, g_regs + first);
}
}  // namespace

// The low two bits of address choose the reordering and are not part of the location. Address
// 0x1002 with index 3 writes to 0x100C in mode 2.
void StoreGpu(uint8_t* base, uint32_t address, uint32_t value, uint32_t index) {
  StoreGpuRaw(base, (address & ~3u) + 4u * index, Reorder(value, address & 3));
}

// Stores a host-order value big-endian in guest memory. The watch comes first, so it also reports
// stores that are then refused or dropped.
void StoreGpuRaw(uint8_t* base, uint32_t physical, uint32_t value) {
  uint32_t t = GpuVirtual(physical & ~3u);
  if (uint32_t watch = MemWatchAddress(); watch != 0 && watch == t) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "[pm4] MEM_WATCH %08X <- %08X (t=%ld.%03ld)\n", t, value, long(ts.tv_sec),
                 long(ts.tv_nsec / 1000000));
  }
  auto* word = reinterpret_cast<uint32_t*>(base + t);
  if (FenceMonotonicOn() && t == GpuVirtual(Pm4_FenceWord() & ~3u) && Pm4_FenceWord() != 0) {
    uint32_t current = __builtin_bswap32(*word);
    // The signed difference tolerates a wrapping counter: going from 0xFFFFFFFE to 2 is +4 and
    // passes, while going from 9 to 5 is -4 and is refused.
    if (int32_t(value - current) < 0) {
      static std::atomic<uint64_t> refused{0};
      uint64_t n = refused.fetch_add(1, std::memory_order_relaxed) + 1;
      Pm4_NoteFenceRegression();
      if (n <= 4 || n % 65536 == 0)
        std::fprintf(stderr,
                     "[pm4] TG_PM4_FENCE_MONOTONIC: REFUSED fence store %08X <- %08X (word "
                     "holds %08X) #%" PRIu64 " — this is the EXPERIMENT arm, not a fix\n",
                     t, value, current, n);
      return;
    }
  }
  if ((physical & 0x1FFFFFFCu) >= kArenaEnd) {
    TG_WARN_CAPPED(8,
                   "[pm4] GPU store outside the physical arena DROPPED (phys=%08X -> va=%08X "
                   "value=%08X)\n",
                   physical, t, value);
    return;
  }
  // With the split on, the store is only queued, so neither the write nor the wake below happens
  // here.
  if (split::g_on.load(std::memory_order_relaxed)) {
    split::EnqueueStore(t, value);
    return;
  }
  // Release order lets a thread that acquires the new value also see the writes made before it.
  // The wake follows the store so that a woken waiter finds the new value.
  __atomic_store_n(word, __builtin_bswap32(value), __ATOMIC_RELEASE);
  if (fencewait::g_parked.load(std::memory_order_relaxed) != 0) fencewait::Wake(base, t);
}

uint32_t LoadGpu(const uint8_t* base, uint32_t address) {
  // Drops the top three address bits and the two mode bits. The limit on the next line is the last
  // dword below kArenaEnd, the same bound as for stores, and a load beyond it reads as 0.
  uint32_t p = address & 0x1FFFFFFCu;
  if (p > 0x1FFEFFFCu) return 0;
  uint32_t stored = __builtin_bswap32(__atomic_load_n(
      reinterpret_cast<const uint32_t*>(base + p + kGpuPhysicalVirtual), __ATOMIC_ACQUIRE));
  return Reorder(stored, address & 3);
}

uint32_t GpuSwapResidual(uint32_t stored, uint32_t address) { return Reorder(stored, address & 3); }

// Compares without sign. The mask applies to value alone, so with value 0x1234 and mask 0xFF,
// function 3 matches a reference of 0x34 but not 0x1234.
bool EvalWaitCondition(uint32_t function, uint32_t value, uint32_t mask, uint32_t reference) {
  uint32_t v = value & mask;
  switch (function & 7) {
    case 0:
      return false;
    case 1:
      return v < reference;
    case 2:
      return v <= reference;
    case 3:
      return v == reference;
    case 4:
      return v != reference;
    case 5:
      return v >= reference;
    case 6:
      return v > reference;
    default:
      return true;
  }
}

void WriteScreenExtent(uint8_t* base, uint32_t address) {
  if (TG_ENV_CACHED(Env_On, "TG_PM4_NO_SCREEN_EXTENT")) return;
  // Both tables hold values already reordered for each mode: entry 2 is the plain one, and Reorder
  // turns 0x1FFF0000 into the other three. That is why the stores use StoreGpuRaw; StoreGpu would
  // reorder a second time.
  static constexpr uint32_t kXy[4] = {0x0000FF1F, 0x00001FFF, 0x1FFF0000, 0xFF1F0000};
  static constexpr uint32_t kZ[4] = {0x00000100, 0x00000001, 0x00010000, 0x01000000};
  uint32_t a = address & ~3u;
  StoreGpuRaw(base, a, kXy[address & 3]);
  StoreGpuRaw(base, a + 4, kXy[address & 3]);
  StoreGpuRaw(base, a + 8, kZ[address & 3]);
}

void Pm4_RegRunCensusReport() {
  if (!Switch().regrunCensus) return;
  // The census switch keeps runs off the short paths, so each bulk run counted here also went into
  // a bucket and the percentages share one total.
  uint64_t runs = g_bulkCalls.load(), dwords = g_bulkDwords.load();
  if (runs == 0) return;
  std::fprintf(stderr, "[regrun] %" PRIu64 " bulk runs, %" PRIu64 " dwords, mean %.1f dwords/run\n",
               runs, dwords, double(dwords) / double(runs));
  static const char* kLabels[10] = {"1",     "2-3",    "4-7",     "8-15",     "16-31",
                                    "32-63", "64-127", "128-255", "256-1023", "1024+"};
  for (int b = 0; b < 10; ++b) {
    uint64_t r = g_runBucketRuns[b].load(), d = g_runBucketDwords[b].load();
    if (r == 0) continue;
    std::fprintf(stderr,
                 "[regrun]   %8s dwords: %10" PRIu64 " runs (%5.1f%%)  %12" PRIu64
                 " dwords (%5.1f%% of all dwords)\n",
                 kLabels[b], r, 100.0 * double(r) / double(runs), d,
                 100.0 * double(d) / double(dwords));
  }
}

void Pm4_DumpAluWriteCensus() {
  if (!AluWriteCensusOn()) return;
  for (int half = 0; half < 2; ++half) {
    uint64_t total = 0, peak = 0;
    // Stays at -1 if nothing in this half was written, which prints as c-1.
    int high = -1;
    for (int c = 0; c < 256; ++c) {
      uint64_t n = g_aluWriteCensus[half * 256 + c].load();
      total += n;
      if (n > peak) peak = n;
      if (n != 0) high = c;
    }
    std::fprintf(stderr,
                 "[pm4] ALU write census, %s half: %" PRIu64
                 " float4 writes, high-water c%d, "
                 "peak %" PRIu64 " on one register\n",
                 half == 0 ? "VS" : "PS", total, high, peak);
    char line[256];
    size_t len = 0;
    for (int c = 0; c < 256; ++c) {
      uint64_t n = g_aluWriteCensus[half * 256 + c].load();
      if (n == 0) continue;
      len += size_t(std::snprintf(line + len, sizeof line - len, " c%d:%" PRIu64, c, n));
      // Flushing past 200 characters leaves room for one more item: the longest is 26, a space,
      // c255, a colon and 20 digits, so a line stays within the 256-byte buffer.
      if (len > 200) {
        std::fprintf(stderr, "[pm4]  %s\n", line);
        len = 0;
      }
    }
    if (len > 0) std::fprintf(stderr, "[pm4]  %s\n", line);
  }
}
