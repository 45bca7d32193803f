// The run switches bring-up reads for the renderer, the caches and the draw path, and the
// upload ring it builds.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct RunSwitches {
  bool streamGuardExact, prezero, prezeroPoison, noTexBatch, texFlushWait, noFetchSamplers, nullPs;
  bool texCensus, dimCensus, passInputs, copyCensus, noTexRevalidate, texGuard, texGuardEveryFetch,
      noConstMemo, fetchMemoCensus, resolveSplitCensus;
  uint32_t dimDisagree;
  bool bindRunCensus, scissor1px, tri1, guardCensus, noBindBatch, verifyBindBatch,
      verifyBindBatchPoison, streamDedupCensus, pardrawCensus, reuseCensus, paletteCensus,
      verifyConstMemo, verifyConstMemoPoison, noFlatCache, verifyFlatCache, verifyFlatCachePoison;
  bool texGuardPoison, texRefreshAll, streamCensusPoison;
  uint32_t profileExtraScopes, streamCensus;
};
extern RunSwitches g_sw;

struct TexUploadSlot {
  VkCommandBuffer cmd;
  VkFence fence;
  uint64_t stagingOffset;
  uint8_t pending;  // submitted and not yet waited for
};
extern TexUploadSlot g_texSlots[3];
extern uint32_t g_texSlot;
extern uint64_t g_stagingCursor;
extern uint64_t g_guardBytes;
extern uint64_t g_texGuardBytes;

// TG_VK_TEX_GUARD_BYTES: rounded down to 8, and 64 below 72.
uint64_t TexGuardBytesFrom(uint64_t value);
// The readback buffers hold the larger of a 4096 x 1024 title surface and one title frame.
uint64_t ReadbackBytes(uint32_t titleW, uint32_t titleH, uint32_t w, uint32_t h);
