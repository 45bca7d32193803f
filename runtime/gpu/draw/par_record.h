// Parallel command recording: captured draws handed off in chunks to the guard workers, each
// chunk recorded as its own dynamic-rendering instance on the same render targets, and the
// frame submitted in capture order. The recording thread captures, hands off, records inline
// and tail instances and, at the swap, records the chunks no worker claimed.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

struct DrawCapture;
struct ParRecChunk;
struct PendingClear;
class GuardPool;

inline constexpr uint32_t kParRecFrameSlots = 3;
inline constexpr uint32_t kParRecPools =
    9;  // 0-7 for guard workers 0-7, 8 for the recording thread
inline constexpr uint32_t kParRecRecorderPool = 8;
inline constexpr uint32_t kParRecMaxChunks = 256;  // queued chunks a frame; then inline
inline constexpr uint32_t kParRecGrowBy = 8;       // command buffers added to a pool's list at once

// The calls of the recorder outside the renderer's device command table (tests replace them).
struct ParRecDevice {
  PFN_vkCreateCommandPool CreateCommandPool;
  PFN_vkAllocateCommandBuffers AllocateCommandBuffers;
  PFN_vkResetCommandPool ResetCommandPool;
  PFN_vkBeginCommandBuffer BeginCommandBuffer;
  PFN_vkEndCommandBuffer EndCommandBuffer;
  PFN_vkCmdBeginRendering CmdBeginRendering;
  PFN_vkCmdEndRendering CmdEndRendering;
  PFN_vkCmdClearAttachments CmdClearAttachments;
};
// The loader's entries.
ParRecDevice ParRec_DefaultDevice();
void ParRec_SetDevice(const ParRecDevice& device);
// Tests: `pause(ctx)` runs inside every claim between its check of the queue and its
// compare-and-swap (null: none). Set while no worker claims.
void ParRec_SetClaimPauseForTesting(void (*pause)(void*), void* ctx);

// Turns the capture list into a queued chunk (or records it inline when the frame already has
// 256 chunks or no pool exists).
void ParRec_Handoff();

struct ParRecCb {
  VkCommandBuffer cb = VK_NULL_HANDLE;
  uint32_t used = 0;
};
// The next unused primary command buffer of that frame slot and pool; creates the pool and
// adds buffers as needed. Allocation failure prints its line, flushes the log and aborts.
ParRecCb ParRec_AcquireCb(uint32_t frameSlot, uint32_t pool);

// Records one queued chunk into a command buffer of `pool`.
void ParRec_RecordChunk(uint32_t pool, ParRecChunk& chunk, uint32_t frameSlot);

// One dynamic-rendering instance: begin rendering (load and store), the clears, every capture,
// end rendering. `fingerprints` may be null (order gate off); `hits` gets the eight state-cache
// hit counts (pipeline, viewport, scissor, blend, stencil, descriptor sets, vertex bindings,
// index buffer).
void ParRec_RecordInstance(VkCommandBuffer cb, const DrawCapture* captures, size_t count,
                           VkImageView colourView, VkImageView depthView, uint32_t width,
                           uint32_t height, std::vector<uint64_t>* fingerprints, uint64_t hits[8],
                           const PendingClear* clears, size_t clearCount);

// The order fingerprint of a captured draw (the spine computes the same per draw).
uint64_t ParRec_Fingerprint(uint32_t drawIndex, VkPipeline pipeline, uint32_t prim,
                            uint32_t indexCount, uint32_t guestBaseVertex, uint32_t indexAddress,
                            uint64_t vsHash, uint64_t psHash);

// Claims and records one queued chunk for `worker` (0-7); false when none was left or the
// worker has no recording pool.
bool ParRec_ClaimOne(uint32_t worker);
// Whether a queued chunk waits to be claimed.
bool ParRec_Unclaimed();
// The two above as a guard pool's chunk hooks.
struct GuardChunkHooks;
GuardChunkHooks ParRec_ChunkHooks();

// The pool the hand-off wakes; by default the process pool. Tests give their own (or null:
// no pool, every chunk inline).
void ParRec_UsePool(GuardPool* pool);
void ParRec_UseProcessPool();

// The recorder's counters (running totals).
struct ParRecStats {
  uint64_t captures = 0;
  uint64_t chunks[kParRecPools] = {};  // recorded per pool
  uint64_t inlineOverflows = 0, tailInstances = 0, tailDraws = 0, emptyInstances = 0;
  uint64_t swapRecorded = 0, swapWaitNs = 0;
  uint64_t inlineHits[8] = {};  // state-cache hits of instances the recording thread recorded
  uint64_t chunkHits[8] = {};   // those of the chunks, added at the swap
  uint64_t bindOverflows = 0;   // captured draws skipped for a 17th vertex binding
};
ParRecStats ParRec_Stats();

// The spine's tallies: one captured draw; one captured draw skipped for a 17th binding.
void ParRec_NoteCapture();
void ParRec_NoteBindOverflow();

// Counts a device-table call skipped under TG_VK_NO_DRIVER_RECORD.
void DrawPath_SkipRecordCall();
// Tests: 1 forces TG_VK_NO_DRIVER_RECORD on, 0 off, -1 the environment's.
void DrawPath_SetNoDriverRecordForTesting(int on);
// Tests: 1 arms the order gate, 0 disarms it, -1 the environment's.
void DrawPath_SetOrderGateForTesting(int on);
