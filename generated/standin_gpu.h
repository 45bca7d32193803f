// The stand-in title's GPU bring-up, submission and fence wait, shared by its GPU scenes.
#pragma once

#include <chrono>
#include <cstdint>

#include "standin.h"
#include "tools/pm4_writer.h"

// One physical block holding everything the title gives the GPU.
struct StandinGpu {
  uint32_t block = 0;  // guest virtual (0xA...) address; 0 until brought up
  uint32_t ring = 0;
  uint32_t writeback = 0;
  uint32_t fence = 0;     // the device block's fence completion word
  uint32_t scratch = 0;   // scratch write-back area (eight words)
  uint32_t extent = 0;    // screen extent words
  uint32_t counters = 0;  // vblanks, CP interrupts, then the CP log {byte, fence} pairs
  uint32_t mirror = 0;
  uint32_t device = 0;
  uint32_t buffers = 0;  // indirect buffers and data, 0x30000 bytes
  uint32_t wptr = 0;
};

inline constexpr uint32_t kStandinRingDwords = 8192;
inline constexpr uint32_t kStandinGpuCallback = 0x829B9000u;
inline constexpr uint32_t kStandinCpLogEntries = 16;

// Allocates and registers the ring, write-back, device and mirror blocks and the
// interrupt callback, once; later calls return the same state.
StandinGpu& StandinGpuBringUp(PPCContext& ctx, uint8_t* base);
// Copies the packets into the ring after the write pointer and publishes it.
void StandinGpuSubmit(uint8_t* base, StandinGpu& gpu, const pm4::Pm4Writer& packets);
// Writes `dwords` into guest memory at `address`; returns the address.
uint32_t StandinGpuPlace(uint8_t* base, uint32_t address, const pm4::Pm4Writer& packets);
// How long a GPU wait lets the ring sit still before it gives up.
inline constexpr std::chrono::seconds kStandinGpuStallLimit{60};
// Polls the big-endian word at `address` with KeDelayExecutionThread (1 ms steps) until it
// holds `value`; false, with a line naming the word, once neither it nor the ring's read
// pointer changed for kStandinGpuStallLimit.
bool StandinGpuWaitWord(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t value);
// After a presenting scene's own frames: whether it presents one more. TG_STANDIN_PRESENT_UNTIL
// names a file that a test acting from outside (keys, a resize) creates once it saw what it
// waited for; until then, or for at most kStandinHoldLimit, the scene keeps presenting.
// Without the switch, no more frames. kTimedOut (with a line naming the scene) when the
// file never came.
enum class StandinHold { kMore, kDone, kTimedOut };
inline constexpr std::chrono::seconds kStandinHoldLimit{150};
StandinHold StandinPresentHold(uint32_t scene);
// Sleeps `ms` milliseconds through KeDelayExecutionThread.
void StandinGpuSleep(PPCContext& ctx, uint8_t* base, uint32_t ms);

// Byte offset of block (x, y) in a tiled surface `pitch` blocks wide (a multiple of 32),
// blocks of 2^log2Bytes bytes: the title's own tiling, bit by bit.
inline uint32_t StandinTiledOffset(uint32_t x, uint32_t y, uint32_t pitch, uint32_t log2Bytes) {
  auto bit = [](uint32_t v, unsigned i) { return (v >> i) & 1; };
  uint32_t off = bit(y, 0) << 4;
  const uint32_t micro[5] = {bit(x, 0), bit(x, 1), bit(x, 2), bit(y, 1), bit(y, 2)};
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t at = log2Bytes + i;
    off |= micro[i] << (at >= 4 ? at + 1 : at);
  }
  off |= bit(y, 3) << (log2Bytes + 6);
  off += ((y >> 5) * (pitch >> 5) + (x >> 5)) << (log2Bytes + 7);
  const uint32_t bank = (bit(y, 3) * 2 + (x >> 3)) & 3;
  const uint32_t address =
      (off & 63) | (bank << 6) | (((off >> 6) & 7) << 8) | (bit(y, 4) << 11) | ((off >> 9) << 12);
  return (address >> log2Bytes) << log2Bytes;
}

// Writes `bytes` dense bytes at `at` under endian mode `endian` (the swap in reverse).
inline void StandinStoreSwapped(uint8_t* at, uint32_t offset, const uint8_t* bytes, uint32_t n,
                                uint32_t endian) {
  const uint32_t mask = endian == 1 ? 1 : endian == 2 ? 3 : endian == 3 ? 2 : 0;
  for (uint32_t i = 0; i < n; ++i) at[(offset + i) ^ mask] = bytes[i];
}
