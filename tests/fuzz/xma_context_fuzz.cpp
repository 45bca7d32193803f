// One decode pass over a context made of arbitrary bytes (then its input packets): the pass
// writes nowhere but the context's own words and its output ring.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"
#include "tests/support/xma_fixture.h"

namespace {
constexpr uint32_t kArea = 0x4000;  // the ring lands somewhere in here
constexpr uint8_t kCanary = 0x5A;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    XmaTestSetUp();
    FakeXmaDecoder::Install();
    return true;
  }();
  static const uint32_t area = XmaTestPhysical(kArea);
  static const uint32_t packets = XmaTestPhysical(8 * 2048);
  (void)ready;
  uint8_t* base = g_memory.base;
  if (size < 64) return 0;
  std::memset(base + packets, 0, 8 * 2048);
  std::memcpy(base + packets, data + 64, std::min<size_t>(size - 64, 8 * 2048));
  std::memset(base + area, kCanary, kArea);

  XmaTestContext c;
  if (c.address == 0) std::abort();
  for (unsigned i = 0; i < 16; ++i) {
    uint32_t w = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 |
                 uint32_t(data[4 * i + 2]) << 8 | data[4 * i + 3];
    // The ring stays in the watched area (alignment kept as given); inputs go anywhere,
    // or to the packets when the low bit of their word says so.
    if (i == 7 && w != 0) w = (area & 0x1FFFFFFFu) + (w & 0x3FFFu) % (kArea - 31 * 256);
    if ((i == 5 || i == 6) && (w & 1)) w = packets + ((w >> 1) & 0x7FC);
    c.SetWord(i, w);
  }
  uint32_t before[16];
  for (unsigned i = 0; i < 16; ++i) before[i] = c.Word(i);
  Xma_DecodePoll();
  for (unsigned i = 0; i < 16; ++i)
    if (i != 0 && i != 1 && i != 2 && i != 4 && c.Word(i) != before[i]) std::abort();
  const uint32_t ringStart = before[7] == 0 ? 0 : Xma_MapAddress(before[7]) - area;
  const uint32_t ringBytes = kXmaRingBlocks.Get(before[0]) * 256;
  for (uint32_t i = 0; i < kArea; ++i) {
    const bool inRing = before[7] != 0 && i >= ringStart && i < ringStart + ringBytes;
    if (!inRing && base[area + i] != kCanary) std::abort();
  }
  return 0;
}
