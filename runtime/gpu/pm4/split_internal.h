// The two-thread split as the walk, the register file and the shader binding feed it.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/gpu/pm4/command_processor.h"

namespace split {
// One draw as it travels in the stream: copied as it lies in memory.
struct DrawFrame {
  Pm4Draw draw;
  Pm4ShaderBinding vertex;
  Pm4ShaderBinding pixel;
  DrawCtx ctx;
};
static_assert(sizeof(DrawFrame) == 120, "a draw record carries 30 dwords");

struct Stats {
  std::atomic<uint64_t> counter[kCounters] = {};
  std::atomic<uint32_t> unmetAddress[4] = {};
  std::atomic<uint64_t> unmetCount[4] = {};
};

// Register writes, coalesced into runs; they ride on the next published record.
void LogRun(uint32_t firstReg, uint32_t count, const uint32_t* values);
void EnqueueDraw(const Pm4Draw& draw, const Pm4ShaderBinding& vertex, const Pm4ShaderBinding& pixel,
                 const DrawCtx& ctx);
void EnqueueStore(uint32_t address, uint32_t value);
void EnqueueInterrupt();
void EnqueueSwap(uint32_t frontBuffer, uint32_t width, uint32_t height);
// The value of a store to `address` the draw thread has not executed yet.
bool PendingStoreValue(uint32_t address, uint32_t* value);
void NoteWaitUnmet(uint32_t address);
void NoteWaitSatisfiedByPending();

// Tests: the stream's size; a raw record appended and published; waits until the draw
// thread has executed everything written; the draw thread's register copy.
uint64_t StreamDwordsForTesting();
void AppendRawForTesting(uint32_t header);
void DrainForTesting();
const uint32_t* DrawRegistersForTesting();
// Tests: the draw thread executes nothing more while held (what it reads stays pending).
void HoldDrawThreadForTesting(bool hold);
}  // namespace split
