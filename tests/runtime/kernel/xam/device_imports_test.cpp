// The one hard disk: its record, its state and the selector without an interface.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "tests/support/guest_call.h"

TEST(XamDevice, DeviceData) {
  GuestCall g;
  // Four bytes more than the record's 80, so that a write past its end shows in the 0xEE fill.
  const uint32_t record = g.Alloc(84);
  std::memset(g.base + record, 0xEE, 84);
  EXPECT_EQ(g.Call(__imp__XamContentGetDeviceData, {1, record}), 0u);
  std::vector<uint8_t> expected(80, 0);
  const uint8_t head[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,   4, 0,   0, 0,
                          0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 'H', 0, 'D', 0, 'D'};
  std::memcpy(expected.data(), head, sizeof head);
  EXPECT_EQ(std::vector<uint8_t>(g.base + record, g.base + record + 80), expected);
  EXPECT_EQ(g.base[record + 80], 0xEE);
  // An unknown device fails with 1167 and still clears the whole record.
  EXPECT_EQ(g.Call(__imp__XamContentGetDeviceData, {2, record}), 1167u);
  EXPECT_EQ(std::vector<uint8_t>(g.base + record, g.base + record + 80),
            std::vector<uint8_t>(80, 0));
  EXPECT_EQ(g.Call(__imp__XamContentGetDeviceData, {1, 0}), 0xC000000Du);
  // Only 64 bytes lie between this address and the end of the 32-bit space, so an 80-byte record
  // would wrap. It is refused like a null pointer.
  EXPECT_EQ(g.Call(__imp__XamContentGetDeviceData, {1, 0xFFFFFFC0u}), 0xC000000Du);
}

TEST(XamDevice, StateAndSelector) {
  GuestCall g;
  const uint32_t ov = g.Alloc(28), device = g.Alloc(4);
  // Without an overlapped block the result comes back directly. With one the call returns 997 and
  // the result goes into the block's first word.
  struct {
    uint32_t id, ov, result, ovResult;
  } states[] = {{1, 0, 0, 0},
                {2, 0, 1167, 0},
                {1, ov, 997, 0},
                {3, ov, 997, 1167},
                {1, 0xFFFFFFF0u, 0xC000000D, 0}};
  for (const auto& s : states) {
    // A nonzero fill, so that an expected 0 must have been written.
    g.Put32(ov, 0xEEEE);
    EXPECT_EQ(g.Call(__imp__XamContentGetDeviceState, {s.id, s.ov}), s.result);
    if (s.ov == ov) EXPECT_EQ(g.U32(ov), s.ovResult);
  }
  EXPECT_EQ(g.Call(__imp__XamShowDeviceSelectorUI, {0, 1, 0, 4096, device, 0}), 0u);
  EXPECT_EQ(g.U32(device), 1u);
  g.Put32(device, 0);
  // Starts at 997 so that the 0 read below proves the request was completed before the call
  // returned.
  g.Put32(ov, 997);
  EXPECT_EQ(g.Call(__imp__XamShowDeviceSelectorUI, {0, 1, 0, 4096, device, ov}), 997u);
  EXPECT_EQ(g.U32(device), 1u);
  EXPECT_EQ(g.U32(ov), 0u);
  EXPECT_EQ(g.Call(__imp__XamShowDeviceSelectorUI, {0, 1, 0, 4096, 0, 0}), 0u);
}
