// The draw path's figures for the periodic lines; zero until the draw path counts.
#include "runtime/gpu/draw_stats.h"

#include <mutex>

DrawPathStats g_drawStats;
DrawPathFrame g_drawFrame;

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
  out.swap(g_rewrites);
  return out;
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

void FlushLocked() {
  if (g_pipeCurCount != 0) {
    size_t least = 0;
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
  if (frame != g_pipeCurFrame) {
    FlushLocked();
    g_pipeCurFrame = frame;
  }
  g_pipeCurNs += ns;
  ++g_pipeCurCount;
}

void PipeFrameFlush() {
  std::lock_guard<std::mutex> lock(g_pipeMu);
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
