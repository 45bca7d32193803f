// The draw path's figures for the periodic lines; zero until the draw path counts.
#include "runtime/gpu/draw_stats.h"

#include <mutex>

// Holds the storage behind the draw path's counters and the functions that copy them out for
// reports. Plain figures are relaxed atomics read without a lock, while lists and multi-field
// records each sit behind a mutex. Producers add to an existing entry or append a new one; readers
// either copy a list, leaving it to grow, or take it by swapping it with an empty one.
DrawPathStats g_drawStats;
DrawPathFrame g_drawFrame;

// Each figure is loaded on its own, so the copy is not a snapshot of one instant: related figures
// may differ by an update made during the read.
DrawPathFigures DrawPathStats_Read() {
  const auto r = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  const DrawPathStats& s = g_drawStats;
  DrawPathFigures f;
  f.nodrawTotal = r(s.nodrawTotal);
  f.nodrawFrame = s.nodrawFrame.load(std::memory_order_relaxed);
  f.prezeroHits = r(s.prezeroHits);
  f.prezeroInline = r(s.prezeroInline);
  f.prezeroBytesOff = r(s.prezeroBytesOff);
  f.prezeroBytesInline = r(s.prezeroBytesInline);
  f.prezeroWorkerNs = r(s.prezeroWorkerNs);
  f.prezeroDrainNs = r(s.prezeroDrainNs);
  f.prezeroPastWatermark = r(s.prezeroPastWatermark);
  f.prezeroOverflow = r(s.prezeroOverflow);
  f.sharedZeroDraws = r(s.sharedZeroDraws);
  f.sharedZeroBytes = r(s.sharedZeroBytes);
  f.texUploads = r(s.texUploads);
  f.texBytes = r(s.texBytes);
  f.texUploadNs = r(s.texUploadNs);
  f.texDecodeNs = r(s.texDecodeNs);
  f.pipesCreated = r(s.pipesCreated);
  f.pipeCacheHits = r(s.pipeCacheHits);
  f.pipeCacheMisses = r(s.pipeCacheMisses);
  f.pipeTableSize = r(s.pipeTableSize);
  f.pipeNs = r(s.pipeNs);
  f.pipeWorstNs = r(s.pipeWorstNs);
  f.pipeWorstFrame = r(s.pipeWorstFrame);
  f.stencilDraws = r(s.stencilDraws);
  f.polyOffsetDraws = r(s.polyOffsetDraws);
  f.hookFoldFolded = r(s.hookFoldFolded);
  f.hookFoldLive = r(s.hookFoldLive);
  f.hookFoldFetchFolded = r(s.hookFoldFetchFolded);
  f.hookFoldFetchLive = r(s.hookFoldFetchLive);
  f.flatGrows = r(s.flatGrows);
  f.flatGrowNs = r(s.flatGrowNs);
  f.flatGrowWorstNs = r(s.flatGrowWorstNs);
  f.shaderCount = r(s.shaderCount);
  f.textureCount = r(s.textureCount);
  f.arenaHighWater = r(s.arenaHighWater);
  f.pipelineCache = r(s.pipelineCache);
  return f;
}

std::atomic<uint64_t> g_drawProf[kDrawProfCount];

void DrawProf_Read(uint64_t out[kDrawProfCount]) {
  for (int i = 0; i < kDrawProfCount; ++i) out[i] = g_drawProf[i].load(std::memory_order_relaxed);
}

namespace {
std::mutex g_rewriteMu;
std::vector<StreamRewrite> g_rewrites;
}  // namespace

// Finds the record by a linear search over address, size, endian and kind. A repeat raises the
// count and moves lastFrame, while firstFrame keeps the first sighting.
void DrawProf_NoteRewrite(uint32_t va, uint64_t size, uint64_t endian, uint32_t kind,
                          uint64_t frame) {
  std::lock_guard<std::mutex> lock(g_rewriteMu);
  for (StreamRewrite& r : g_rewrites)
    if (r.va == va && r.size == size && r.endian == endian && r.kind == kind) {
      ++r.count;
      r.lastFrame = frame;
      return;
    }
  g_rewrites.push_back({va, size, endian, kind, 1, frame, frame});
}

std::vector<StreamRewrite> DrawProf_TakeRewrites() {
  std::lock_guard<std::mutex> lock(g_rewriteMu);
  std::vector<StreamRewrite> out;
  // Swapping under the lock hands over the whole list without copying it, and the next note starts
  // a fresh record with count 1.
  out.swap(g_rewrites);
  return out;
}

StreamStoreStats g_storeStats;
void StreamStoreStats_Reset() {
  // Walks the struct as a flat array of 64-bit atomics. This holds only while every member is a
  // std::atomic<uint64_t> or an array of them; a member of another type would break it.
  auto* words = reinterpret_cast<std::atomic<uint64_t>*>(&g_storeStats);
  for (size_t i = 0; i < sizeof(StreamStoreStats) / sizeof(std::atomic<uint64_t>); ++i)
    words[i].store(0, std::memory_order_relaxed);
}

namespace reusecensus {
std::atomic<uint64_t> t[kCount];
}
std::atomic<bool> g_reuseCensus{false};
namespace palcensus {
std::atomic<uint64_t> t[kCount];
}
std::atomic<bool> g_paletteCensus{false};

std::atomic<uint64_t> g_race[kRaceCount];
std::atomic<bool> g_constRaceArmed{false};
std::vector<ConstRef> g_constRefs;

namespace {
std::mutex g_pipeMu;
std::array<PipeTopRecord, kPipeTopRecords> g_pipeTop;
uint64_t g_pipeCurFrame = 0, g_pipeCurNs = 0;
uint32_t g_pipeCurCount = 0;

// The caller must hold g_pipeMu, which is not recursive; that is why PipeTally_Add calls this and
// not PipeFrameFlush.
void FlushLocked() {
  if (g_pipeCurCount != 0) {
    size_t least = 0;
    // Unused records have 0 ns, so they are filled before any real one is replaced. The table is
    // not kept sorted.
    for (size_t i = 1; i < g_pipeTop.size(); ++i)
      if (g_pipeTop[i].ns < g_pipeTop[least].ns) least = i;
    if (g_pipeTop[least].ns < g_pipeCurNs)
      g_pipeTop[least] = {g_pipeCurFrame, g_pipeCurNs, g_pipeCurCount};
  }
  g_pipeCurCount = 0;
  g_pipeCurNs = 0;
}
}  // namespace

void PipeTally_Add(uint64_t frame, uint64_t ns) {
  std::lock_guard<std::mutex> lock(g_pipeMu);
  // Adding (5, 100), (5, 50) and then (6, 10) stores frame 5 with 150 ns and 2 pipelines, and
  // leaves frame 6 open with 10 ns.
  if (frame != g_pipeCurFrame) {
    FlushLocked();
    g_pipeCurFrame = frame;
  }
  g_pipeCurNs += ns;
  ++g_pipeCurCount;
}

void PipeFrameFlush() {
  std::lock_guard<std::mutex> lock(g_pipeMu);
  // The current frame number is kept, so a later build in the same frame opens a second tally,
  // which can take a record of its own.
  FlushLocked();
}

std::array<PipeTopRecord, kPipeTopRecords> PipeTop_Copy() {
  std::lock_guard<std::mutex> lock(g_pipeMu);
  return g_pipeTop;
}

void PipeTop_Reset() {
  std::lock_guard<std::mutex> lock(g_pipeMu);
  g_pipeTop = {};
  g_pipeCurFrame = g_pipeCurNs = 0;
  g_pipeCurCount = 0;
}

std::atomic<uint64_t> g_drawReport[kDrawReportCount];

namespace {
std::mutex g_residueMu;
std::vector<std::pair<uint64_t, uint64_t>> g_residue;
}  // namespace

// Sums the draws per shader hash; entries stay in the order the hashes were first seen.
void DrawReport_AddResidue(uint64_t shaderHash, uint64_t draws) {
  std::lock_guard<std::mutex> lock(g_residueMu);
  for (auto& [hash, n] : g_residue)
    if (hash == shaderHash) {
      n += draws;
      return;
    }
  g_residue.emplace_back(shaderHash, draws);
}

std::vector<std::pair<uint64_t, uint64_t>> DrawReport_Residue() {
  std::lock_guard<std::mutex> lock(g_residueMu);
  return g_residue;
}

void DrawReport_ResetResidue() {
  std::lock_guard<std::mutex> lock(g_residueMu);
  g_residue.clear();
}

namespace {
std::mutex g_dimMu;
std::vector<DimCensusClass> g_dimClasses;
std::vector<DimCensusCase> g_dimCases;
}  // namespace

// Finds or creates the class of this dimension, then folds the six dwords and the top bits of
// dword 2 into it, all under one lock.
void DrawReport_NoteDimFetch(int dim, const uint32_t dwords[6]) {
  std::lock_guard<std::mutex> lock(g_dimMu);
  DimCensusClass* c = nullptr;
  for (DimCensusClass& k : g_dimClasses)
    if (k.dim == dim) c = &k;
  if (!c) {
    g_dimClasses.push_back({});
    // The pointer stays valid because nothing more is appended to g_dimClasses before the function
    // returns.
    c = &g_dimClasses.back();
    c->dim = dim;
    // The AND must start with all bits set; from 0 it could never report a bit.
    for (uint32_t& a : c->always1) a = ~0u;
  }
  ++c->fetches;
  for (int w = 0; w < 6; ++w) {
    // For dwords 0xC and 0x6, always1 ends as 0x4 and everSet as 0xE.
    c->always1[w] &= dwords[w];
    c->everSet[w] |= dwords[w];
  }
  // Six bits remain, so a class lists at most 64 values; 0x0C000000 gives 3.
  const uint32_t top = dwords[2] >> 26;
  for (auto& [value, count] : c->dword2Top)
    if (value == top) {
      ++count;
      return;
    }
  c->dword2Top.emplace_back(top, 1);
}

// A case is identified by both shaders, the slot and the dword. Dimensions, size and format are
// kept from the first sighting, and the caller's count is ignored.
void DrawReport_NoteDimCase(const DimCensusCase& in) {
  std::lock_guard<std::mutex> lock(g_dimMu);
  for (DimCensusCase& c : g_dimCases)
    if (c.ps == in.ps && c.vs == in.vs && c.slot == in.slot && c.dword == in.dword) {
      ++c.count;
      return;
    }
  g_dimCases.push_back(in);
  g_dimCases.back().count = 1;
}

std::vector<DimCensusClass> DrawReport_DimClasses() {
  std::lock_guard<std::mutex> lock(g_dimMu);
  return g_dimClasses;
}

std::vector<DimCensusCase> DrawReport_DimCases() {
  std::lock_guard<std::mutex> lock(g_dimMu);
  return g_dimCases;
}

void DrawReport_ResetDim() {
  std::lock_guard<std::mutex> lock(g_dimMu);
  g_dimClasses.clear();
  g_dimCases.clear();
}

namespace {
std::mutex g_raceRefMu;
std::vector<ConstRaceRef> g_raceRefs;
}  // namespace

// Taken by value and moved into the list, so a caller that moves its record in avoids copying the
// window contents.
void ConstRace_Add(ConstRaceRef ref) {
  std::lock_guard<std::mutex> lock(g_raceRefMu);
  g_raceRefs.push_back(std::move(ref));
}

// Empties the list as it returns it, so each reference is handed out once.
std::vector<ConstRaceRef> ConstRace_Take() {
  std::lock_guard<std::mutex> lock(g_raceRefMu);
  std::vector<ConstRaceRef> out;
  out.swap(g_raceRefs);
  return out;
}
