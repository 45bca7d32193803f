// What the renderer core asks of the draw path.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

// TG_VK_NO_DRIVER_RECORD: the draw path skips the record calls; read once.
bool NoDriverRecord();
// Guard-pool worker threads; 0 means the pool is off.
uint32_t GuardPoolWorkers();
// A finished guard job: its first field is the hash by GuardOver's rule; `exact` holds the
// whole range's fold when the job wanted it (`exactDone`). `done` is stored with release by
// the worker and read with acquire by the taker.
struct GuardPoolResult {
  uint64_t sampled = 0, exact = 0;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint32_t exactDone = 0;
  std::atomic<int32_t> done{0};
};
// Files a hashing job for the next frame; 0xFFFFFFFF when the pool is off or full.
uint32_t GuardPoolFile(const uint8_t* data, uint64_t n, uint32_t limit, bool exact);
// The finished job filed at `index` for the same bytes, stamped `jobFrame` (filing frame + 1)
// and claimed in `currentFrame`; null means: hash inline.
const GuardPoolResult* GuardPoolTake(uint32_t index, uint64_t jobFrame, uint64_t currentFrame,
                                     const uint8_t* data, uint64_t n, bool exact);
// The swap's hand-off of the frame's filed jobs to the guard workers: creates the pool and
// starts its workers the first time; nothing while the pool is off.
void GuardPool_HandOff();

struct Pm4Draw;
struct Pm4ShaderBinding;
// Records one draw that is not a copy; the registers are the live file or the draw's copy.
void DoDraw(uint8_t* base, const Pm4Draw& draw, const uint32_t* registers,
            const Pm4ShaderBinding* vertex, const Pm4ShaderBinding* pixel);
// Whether the draw path can record captured draws in chunks on the guard workers.
bool DrawPath_HasChunkRecorder();
// TG_VK_ORDER_GATE: the draw-order gate is armed; read once.
bool OrderGateArmed();
// Frame-start duties of the draw path: the stream census's previous-frame keys, the
// per-frame stream-location table, the reuse census and the parallel recorder's pools.
void DrawPath_StreamCensusFrame();
void DrawPath_ClearStreamTable();
void DrawPath_ReuseCensusFrame();
// The draw constants' frame: the shared sub-arena region of the frame slot and its pre-zero
// chunks; nothing of an earlier frame's constant memo serves after it.
void DrawPath_ConstantsFrame(uint32_t slot, uint32_t framesInFlight);
void DrawPath_ResetRecorder(uint32_t slot);
// Closing a pass in capture mode: the remaining captures as the pass's tail instance, or an
// empty instance for pending clears when the pass recorded none.
void DrawPath_EndCapturePass();
// The swap, after ending the current recording command buffer: the frame's command buffers
// in submission order (with parallel recording, every chunk recorded first; the recording
// thread records those no worker claimed).
void DrawPath_SubmitList(std::vector<VkCommandBuffer>& out);
// The submitted order of the last frame's draws under parallel recording.
void DrawPath_SubmittedOrder(std::vector<uint64_t>& out);
// The cross-frame stream store was emptied or replaced: its generation, key map and change
// list start again.
void DrawPath_StoreEmptied();
