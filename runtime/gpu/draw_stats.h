// Figures the draw path and the caches keep for the renderer's periodic lines, the frame trace
// and the statistics report. They stay 0 until those parts count; each is a single-writer
// relaxed atomic, so the frame end and the exit paths read them without a lock.
#pragma once
#include <atomic>
#include <cstdint>

struct DrawPathStats {
  // Draws the draw path skipped on purpose (TG_VK_NO_DRAW), in total and this frame.
  std::atomic<uint64_t> nodrawTotal{0};
  std::atomic<uint32_t> nodrawFrame{0};
  // The pre-zeroed draw-constant blocks.
  std::atomic<uint64_t> prezeroHits{0}, prezeroInline{0}, prezeroBytesOff{0}, prezeroBytesInline{0},
      prezeroWorkerNs{0}, prezeroDrainNs{0}, prezeroPastWatermark{0}, prezeroOverflow{0};
  // Draws whose shared constant block was partly not written, and the bytes not written.
  std::atomic<uint64_t> sharedZeroDraws{0}, sharedZeroBytes{0};
  // Texture uploads (count, bytes, upload and decode nanoseconds) and pipelines created.
  std::atomic<uint64_t> texUploads{0}, texBytes{0}, texUploadNs{0}, texDecodeNs{0};
  std::atomic<uint64_t> pipesCreated{0};
  // The one-entry pipeline cache and the pipeline table's size.
  std::atomic<uint64_t> pipeCacheHits{0}, pipeCacheMisses{0}, pipeTableSize{0};
  // Pipeline creation time, the worst single creation and its frame.
  std::atomic<uint64_t> pipeNs{0}, pipeWorstNs{0}, pipeWorstFrame{0};
  // Draws that enabled the stencil test or asked for a polygon offset.
  std::atomic<uint64_t> stencilDraws{0}, polyOffsetDraws{0};
  // Title hooks folded into the draw path, and the flat stream table's growth.
  std::atomic<uint64_t> hookFoldFolded{0}, hookFoldLive{0}, hookFoldFetchFolded{0},
      hookFoldFetchLive{0};
  std::atomic<uint64_t> flatGrows{0}, flatGrowNs{0}, flatGrowWorstNs{0};
  // Table sizes and the per-frame arena's high water, in bytes.
  std::atomic<uint64_t> shaderCount{0}, textureCount{0}, arenaHighWater{0};
  std::atomic<uint64_t> pipelineCache{0};  // 1 while a Vulkan pipeline cache is in use
};
extern DrawPathStats g_drawStats;

// Plain copy of the figures, as the frame timing reads them.
struct DrawPathFigures {
  uint64_t nodrawTotal = 0;
  uint32_t nodrawFrame = 0;
  uint64_t prezeroHits = 0, prezeroInline = 0, prezeroBytesOff = 0, prezeroBytesInline = 0,
           prezeroWorkerNs = 0, prezeroDrainNs = 0, prezeroPastWatermark = 0, prezeroOverflow = 0;
  uint64_t sharedZeroDraws = 0, sharedZeroBytes = 0;
  uint64_t texUploads = 0, texBytes = 0, texUploadNs = 0, texDecodeNs = 0, pipesCreated = 0;
  uint64_t pipeCacheHits = 0, pipeCacheMisses = 0, pipeTableSize = 0;
  uint64_t pipeNs = 0, pipeWorstNs = 0, pipeWorstFrame = 0, stencilDraws = 0, polyOffsetDraws = 0;
  uint64_t hookFoldFolded = 0, hookFoldLive = 0, hookFoldFetchFolded = 0, hookFoldFetchLive = 0;
  uint64_t flatGrows = 0, flatGrowNs = 0, flatGrowWorstNs = 0;
  uint64_t shaderCount = 0, textureCount = 0, arenaHighWater = 0, pipelineCache = 0;
};
DrawPathFigures DrawPathStats_Read();

// What the draw path keeps of the frame being recorded for the capture pose and the exposure
// trace; written and read on the renderer's thread only.
struct DrawPathFrame {
  float firstVc[16][4] = {}, biggestVc[16][4] = {};  // vertex constants c0-c15
  uint32_t biggestVerts = 0;
  uint32_t exposureCount = 0;
  float exposureMin = 0, exposureMax = 0;
  bool drawIdActive = false;  // the frame is drawn as draw indices
  uint32_t prepass[2] = {};   // the draw path's depth-prepass counters
};
extern DrawPathFrame g_drawFrame;
