// GPU timing: the frame timestamps, the per-slot timed regions and the per-pass pipeline
// statistics, all written into the frame's own command buffer and read after its fence.
#include <cstdio>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

// Measures GPU time per frame and per region, with optional pipeline statistics per pass.
// GpuFrameStart resets the current slot's share of each query pool and its region list. Regions
// are then opened and closed by index while the frame is recorded; a pass is a region that also
// carries a draw count and perhaps a statistics query. GpuReadSlot turns the slot's queries into
// running totals per kind, and has to run after the slot's fence and before its next
// GpuFrameStart. Slots carry the number of the frame that used them, so stale queries are not
// counted.
const char* const kGpNames[kGpKinds] = {
    "pass: 0 draws",        "pass: 1 draw",      "pass: 2-255 draws", "pass: >=256 draws",
    "pass: shadow cascade", "resolve copy",      "resolve clear",     "present blit",
    "present readback",     "cube face refresh", "snapshot views",    "pass-begin barriers",
    "resolve barriers"};

VkQueryPool g_tsPool = VK_NULL_HANDLE, g_gpPool = VK_NULL_HANDLE, g_stPool = VK_NULL_HANDLE;
// Frame number that last used each slot's queries. All ones means unused, so a read before the
// first start matches no frame.
uint64_t g_tsFrameOf[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
uint32_t g_gpNext[3] = {}, g_stNext[3] = {};
uint64_t g_gpFrameOf[3] = {~0ull, ~0ull, ~0ull};
std::vector<GpuSegEntry> g_gpSegs[3];
int32_t g_gpPassSeg = -1;
uint64_t g_gpPassDraws = 0, g_gpPassExt = 0, g_gpPassExtPx = 0;
bool g_gpPassShadow = false;
uint64_t g_gpOverflow = 0, g_stOverflow = 0;
uint64_t g_gpKindNs[kGpKinds] = {}, g_gpKindN[kGpKinds] = {}, g_gpKindStats[kGpKinds][6] = {};
uint64_t g_gpBadReads = 0;
uint64_t g_gpFrames = 0, g_gpTotalNs = 0, g_gpAttribNs = 0;
uint64_t g_gpuFrameNsTotal = 0, g_gpuFrames = 0, g_gpuLastFrameNs = 0;

namespace {
// Queries per slot. A closed region uses two, so 2048 allow up to 1024 regions a frame.
constexpr uint32_t kRegionQueries = 2048;
constexpr uint32_t kStatQueries = 256;
// Six bits are set. A statistics query returns one value per set bit, lowest first, so the mask
// must agree with the six-element arrays in g_gpKindStats and GpuReadSlot.
constexpr VkQueryPipelineStatisticFlags kStatMask = 0xE7;

VkQueryPool CreatePool(VkQueryType type, uint32_t count, VkQueryPipelineStatisticFlags stats) {
  VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  ci.queryType = type;
  ci.queryCount = count;
  ci.pipelineStatistics = stats;
  VkQueryPool pool = VK_NULL_HANDLE;
  if (vkCreateQueryPool(R->device, &ci, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pool;
}
}  // namespace

bool GpuPassesOn() { return TG_ENV_CACHED(Env_Present, "TG_VK_GPU_PASSES"); }

// The result indexes kGpNames. The shadow flag wins over the count: 300 draws give 3, but 4 in a
// shadow pass.
uint16_t PassKind(uint64_t draws, bool shadow) {
  if (shadow) return 4;
  return draws == 0 ? 0 : draws == 1 ? 1 : draws < 256 ? 2 : 3;
}

// Must run outside a rendering scope, where query resets are allowed, and before the frame's first
// region.
void GpuFrameStart() {
  if (!(g_timestampPeriodNs > 0)) return;
  const uint32_t slot = R->currentSlot;
  if (!g_tsPool) {
    g_tsPool = CreatePool(VK_QUERY_TYPE_TIMESTAMP, 6, 0);
    if (!g_tsPool) {
      // A zero period switches all timing off: the test at the top and the one in GpuSegBegin fail
      // from now on.
      g_timestampPeriodNs = 0;
      std::fprintf(stderr,
                   "[vk] timestamp query pool creation FAILED — GPU frame time is unavailable\n");
      return;
    }
  }
  // Slot 2 owns queries 4 and 5. Only the first is written here; GpuReadSlot also needs the
  // second, the frame's end stamp.
  vkCmdResetQueryPool(R->cmd, g_tsPool, 2 * slot, 2);
  vkCmdWriteTimestamp(R->cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, g_tsPool, 2 * slot);
  g_tsFrameOf[slot] = R->frameNo;

  if (!GpuPassesOn()) return;
  if (!g_gpPool) {
    g_gpPool = CreatePool(VK_QUERY_TYPE_TIMESTAMP, kRegionQueries * 3, 0);
    if (g_gpPool)
      std::fprintf(stderr,
                   "[vk] TG_VK_GPU_PASSES: per-region GPU timing ARMED (%u queries x %u slots, "
                   "timestampPeriod %.2f ns). This adds two timestamps per region to the frame's "
                   "own command buffer — take its bill by comparing 'GPU frame time' with a run "
                   "that does not set it.\n",
                   kRegionQueries, 3u, g_timestampPeriodNs);
    else
      std::fprintf(stderr,
                   "[vk] TG_VK_GPU_PASSES: query pool creation FAILED — the per-region GPU split "
                   "is unavailable\n");
  }
  if (g_gpPool) {
    vkCmdResetQueryPool(R->cmd, g_gpPool, slot * kRegionQueries, kRegionQueries);
    g_gpNext[slot] = 0;
    g_gpSegs[slot].clear();
    g_gpFrameOf[slot] = R->frameNo;
    g_gpPassSeg = -1;
  }
  static bool refusalPrinted = false;
  // Statistics need the region pool too, because a statistics query is stored in and read through
  // its region's entry.
  if (GpuStatsOn() && !g_stPool && g_gpPool) {
    if (!R->pipelineStatistics) {
      if (!refusalPrinted)
        std::fprintf(stderr,
                     "[vk] TG_VK_GPU_STATS: this device has no pipelineStatisticsQuery — the "
                     "invocation census is unavailable\n");
      refusalPrinted = true;
    } else if (R->parallelRecord) {
      if (!refusalPrinted)
        std::fprintf(stderr,
                     "[vk] TG_VK_GPU_STATS: parallel record is ON and a query cannot span its "
                     "worker chunks — the census is OFF (this should have forced the serial arm; "
                     "report it)\n");
      refusalPrinted = true;
    } else {
      g_stPool = CreatePool(VK_QUERY_TYPE_PIPELINE_STATISTICS, kStatQueries * 3, kStatMask);
      const Resolution res = InternalRes();
      if (g_stPool)
        std::fprintf(stderr,
                     "[vk] TG_VK_GPU_STATS: per-pass pipeline statistics ARMED (%u queries x %u "
                     "slots; %ux%u internal pixels is the overdraw denominator)\n",
                     kStatQueries, 3u, res.width, res.height);
      else
        std::fprintf(stderr,
                     "[vk] TG_VK_GPU_STATS: query pool creation FAILED — the invocation census is "
                     "unavailable\n");
    }
  }
  if (g_stPool) {
    vkCmdResetQueryPool(R->cmd, g_stPool, slot * kStatQueries, kStatQueries);
    g_stNext[slot] = 0;
  }
}

uint32_t GpuSegBegin() {
  if (!GpuPassesOn() || !(g_timestampPeriodNs > 0) || !g_gpPool || !R || !R->recording)
    return 0xFFFFFFFFu;
  const uint32_t slot = R->currentSlot;
  // A region needs two of the slot's queries.
  if (g_gpNext[slot] >= kRegionQueries - 1) {
    // The limit leaves room for the close of this region, not of enclosing ones: with 2046 queries
    // used, an open takes number 2046 and its close 2047, and an outer region still open then
    // finds none left.
    ++g_gpOverflow;
    return 0xFFFFFFFFu;
  }
  const uint32_t q = slot * kRegionQueries + g_gpNext[slot]++;
  vkCmdWriteTimestamp(R->cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g_gpPool, q);
  // Until it is closed, the entry has no end query and kind 13, one past the last name;
  // GpuReadSlot skips it in that state.
  g_gpSegs[slot].push_back({q, 0xFFFFFFFFu, 13, 0, 0xFFFFFFFFu});
  return uint32_t(g_gpSegs[slot].size() - 1);
}

namespace {
// Writes a region's closing timestamp; a region whose slot has no query left keeps no end
// rather than writing into the next slot's range.
bool CloseAt(uint32_t index, uint16_t kind, uint64_t extent) {
  if (!R || !R->recording) return false;
  // The slot is looked up again, so a region must be closed in the frame that opened it; otherwise
  // the index would point into another slot's list.
  const uint32_t slot = R->currentSlot;
  if (index >= g_gpSegs[slot].size()) return false;
  if (g_gpNext[slot] >= kRegionQueries) {
    ++g_gpOverflow;
    return false;
  }
  const uint32_t q = slot * kRegionQueries + g_gpNext[slot]++;
  vkCmdWriteTimestamp(R->cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g_gpPool, q);
  GpuSegEntry& e = g_gpSegs[slot][index];
  e.endQuery = q;
  e.kind = kind;
  e.passExtent = extent;
  return true;
}
}  // namespace

void GpuSegClose(uint32_t index, uint16_t kind) {
  // GpuSegBegin's refusal value is -1 as a signed number, so callers can pass it on unchecked.
  if (int32_t(index) < 0) return;
  CloseAt(index, kind, 0);
}

// Pair with GpuPassClose on the same side of vkCmdBeginRendering: Vulkan does not let a query
// begin outside a rendering scope and end inside it. Passes cannot nest, since g_gpPassSeg holds a
// single index.
void GpuPassOpen() {
  g_gpPassSeg = int32_t(GpuSegBegin());
  g_gpPassDraws = g_gpPassExt = g_gpPassExtPx = 0;
  g_gpPassShadow = false;
  if (g_gpPassSeg < 0 || !g_stPool || R->parallelRecord) return;
  const uint32_t slot = R->currentSlot;
  if (g_stNext[slot] > kStatQueries - 1) {
    // The pass is still timed; it only goes without statistics.
    ++g_stOverflow;
    return;
  }
  const uint32_t q = slot * kStatQueries + g_stNext[slot]++;
  vkCmdBeginQuery(R->cmd, g_stPool, q, 0);
  g_gpSegs[slot][size_t(g_gpPassSeg)].statsQuery = q;
}

void GpuPassClose() {
  if (g_gpPassSeg < 0) return;
  const uint32_t slot = R->currentSlot;
  const auto index = uint32_t(g_gpPassSeg);
  if (index < g_gpSegs[slot].size()) {
    const uint32_t sq = g_gpSegs[slot][index].statsQuery;
    // Ended even if CloseAt below finds no timestamp left, since a begun query has to be ended in
    // its command buffer.
    if (sq != 0xFFFFFFFFu && g_stPool) vkCmdEndQuery(R->cmd, g_stPool, sq);
  }
  CloseAt(index, PassKind(g_gpPassDraws, g_gpPassShadow), g_gpPassExt);
  g_gpPassSeg = -1;
}

// No wait flag is passed, so queries that are not finished fail the read instead of blocking.
void GpuReadSlot(uint32_t slot, uint64_t slotFrame) {
  if (!g_tsPool || g_tsFrameOf[slot] != slotFrame) return;
  uint64_t ts[2] = {};
  if (vkGetQueryPoolResults(R->device, g_tsPool, 2 * slot, 2, sizeof ts, ts, sizeof(uint64_t),
                            VK_QUERY_RESULT_64_BIT) == VK_SUCCESS &&
      ts[1] > ts[0]) {
    // Ticks times period: 100000 ticks at 10 ns are 1000000 ns, or 1 ms.
    const auto ns = uint64_t(double(ts[1] - ts[0]) * g_timestampPeriodNs);
    // Single writer; the statistics report may read from an exit path's thread.
    std::atomic_ref<uint64_t>(g_gpuFrameNsTotal)
        .store(g_gpuFrameNsTotal + ns, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(g_gpuFrames).store(g_gpuFrames + 1, std::memory_order_relaxed);
    g_gpuLastFrameNs = ns;
  }
  if (!g_gpPool || g_gpFrameOf[slot] != slotFrame) return;
  // The report sets the regions' sum against the frames they were read for.
  g_gpFrames++;
  g_gpTotalNs += g_gpuLastFrameNs;
  for (const GpuSegEntry& e : g_gpSegs[slot]) {
    if (e.endQuery == 0xFFFFFFFFu || e.kind >= kGpKinds) continue;
    uint64_t b = 0, en = 0;
    if (vkGetQueryPoolResults(R->device, g_gpPool, e.beginQuery, 1, 8, &b, 8,
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS ||
        vkGetQueryPoolResults(R->device, g_gpPool, e.endQuery, 1, 8, &en, 8,
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
      ++g_gpBadReads;
      continue;
    }
    // A region with no elapsed ticks adds no time but still counts in g_gpKindN. Nested regions
    // each add their own time, so g_gpAttribNs can exceed the time they cover.
    if (en > b) {
      const auto ns = uint64_t(double(en - b) * g_timestampPeriodNs);
      g_gpKindNs[e.kind] += ns;
      g_gpAttribNs += ns;
    }
    ++g_gpKindN[e.kind];
    // Reached only when both stamps were read, so a pass with a failed stamp adds no statistics
    // either.
    if (e.statsQuery != 0xFFFFFFFFu && g_stPool) {
      uint64_t stats[6] = {};
      if (vkGetQueryPoolResults(R->device, g_stPool, e.statsQuery, 1, sizeof stats, stats,
                                sizeof stats, VK_QUERY_RESULT_64_BIT) == VK_SUCCESS)
        for (int k = 0; k < 6; ++k) g_gpKindStats[e.kind][k] += stats[k];
      else
        ++g_gpBadReads;
    }
  }
}
