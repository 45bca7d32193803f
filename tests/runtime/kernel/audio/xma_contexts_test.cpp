/*
 * Checks how XMA contexts are handed out and taken back through the guest imports. A create writes
 * the address of a free 64-byte slot of one array to the caller's cell, and a release clears the
 * slot and makes it available again. The slots belong to the whole process, so a test that takes
 * them must return them. The case without an array therefore runs in a child process that skips
 * the usual set-up.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/xma_fixture.h"

namespace {

class XmaContexts : public ::testing::Test {
 protected:
  void SetUp() override { XmaTestSetUp(); }
  GuestCall g;
};

TEST_F(XmaContexts, ArrayIsPublishedLittleEndianAsAPhysicalAddress) {
  const uint32_t array = Audio_XmaContextArray();
  ASSERT_NE(array, 0u);
  EXPECT_EQ(array % 4096, 0u);
  const uint8_t* reg = g.base + kXmaContextArrayRegister;
  // Put together byte by byte, lowest first, because this register is little-endian while guest
  // words are big-endian.
  const uint32_t published = reg[0] | reg[1] << 8 | reg[2] << 16 | uint32_t(reg[3]) << 24;
  EXPECT_EQ(published, array & 0x1FFFFFFFu);
  EXPECT_EQ(Audio_XmaContextCount(), 320u);
  EXPECT_EQ(Audio_XmaContextSize(), 64u);
  // One past the last slot: an index out of range answers false.
  EXPECT_FALSE(Audio_XmaContextInUse(320));
}

TEST_F(XmaContexts, HandsOutEverySlotOnceThenRefuses) {
  const uint32_t cell = g.Alloc(4);
  std::vector<uint32_t> got;
  std::string err = CaptureStderr([&] {
    for (unsigned i = 0; i < 320; ++i) {
      ASSERT_EQ(g.Call(__imp__XMACreateContext, {cell}), 0u);
      got.push_back(g.U32(cell));
    }
  });
  const uint32_t array = Audio_XmaContextArray();
  for (unsigned i = 0; i < 320; ++i) {
    // Slots come in ascending order, 64 bytes apart; context 17 is at array + 1088.
    ASSERT_EQ(got[i], array + 64 * i);
    EXPECT_TRUE(Audio_XmaContextInUse(i));
  }
  EXPECT_TRUE(Has(err, "[kernel] XMACreateContext -> context 17 at ")) << err;

  // A known value in the cell shows that a failed create writes 0 there instead of leaving an old
  // address to be used.
  g.Put32(cell, 0xDEADBEEF);
  err = CaptureStderr([&] { EXPECT_EQ(g.Call(__imp__XMACreateContext, {cell}), 0xC0000017u); });
  EXPECT_EQ(g.U32(cell), 0u);
  EXPECT_TRUE(Has(err,
                  "[kernel] XMACreateContext: all 320 contexts are in use — raise "
                  "kXmaContextCount\n"));

  // A released slot is the next one handed out, zeroed.
  g.Put32(got[17] + 8, 0x12345678);
  g.Call(__imp__XMAReleaseContext, {got[17]});
  EXPECT_FALSE(Audio_XmaContextInUse(17));
  EXPECT_EQ(g.U32(got[17] + 8), 0u);
  // Written again after the release has cleared it, so the zero found below must come from the
  // create.
  g.Put32(got[17] + 8, 0x12345678);
  ASSERT_EQ(g.Call(__imp__XMACreateContext, {cell}), 0u);
  EXPECT_EQ(g.U32(cell), got[17]);
  EXPECT_EQ(g.U32(got[17] + 8), 0u);

  // Not on a boundary or outside the array: nothing changes.
  for (uint32_t wrong : {got[3] + 4, array - 64, array + 320 * 64}) {
    // The three addresses are inside slot 3, one slot before the array, and just past its end at
    // array + 20480.
    err = CaptureStderr([&] { g.Call(__imp__XMAReleaseContext, {wrong}); });
    char line[96];
    std::snprintf(line, sizeof line,
                  "[kernel] XMAReleaseContext(%08X): not one of ours — ignoring\n", wrong);
    EXPECT_TRUE(Has(err, line)) << err;
  }
  for (unsigned i = 0; i < 320; ++i) EXPECT_TRUE(Audio_XmaContextInUse(i));
  g.Call(__imp__XMAReleaseContext, {0});

  for (uint32_t address : got) g.Call(__imp__XMAReleaseContext, {address});
  for (unsigned i = 0; i < 320; ++i) EXPECT_FALSE(Audio_XmaContextInUse(i));
}

TEST_F(XmaContexts, NoCellIsAnInvalidParameter) {
  EXPECT_EQ(g.Call(__imp__XMACreateContext, {0}), 0xC000000Du);
  // The cell is checked before a slot is taken; otherwise the slot would be lost, as nobody would
  // know its address.
  for (unsigned i = 0; i < 320; ++i) EXPECT_FALSE(Audio_XmaContextInUse(i));
}

// In a process where start-up never allocated the array.
TEST(XmaContextsChild, NoArray) {
  if (std::getenv("TG_XMA_TEST_CHILD") == nullptr)
    GTEST_SKIP() << "run by XmaContextsProcess.WithoutTheArrayEveryCreateFails";
  // XmaTestSetUp is left out on purpose, since the array must not exist here.
  GuestCall g;
  const uint32_t cell = g.Alloc(4);
  g.Put32(cell, 0xDEADBEEF);
  const std::string err =
      CaptureStderr([&] { EXPECT_EQ(g.Call(__imp__XMACreateContext, {cell}), 0xC0000017u); });
  EXPECT_EQ(g.U32(cell), 0u);
  EXPECT_TRUE(Has(err, "[kernel] XMACreateContext: no context array — audio init did not run\n"))
      << err;
  EXPECT_EQ(Audio_XmaContextArray(), 0u);
}

TEST(XmaContextsProcess, WithoutTheArrayEveryCreateFails) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XmaContextsChild.NoArray", {{"TG_XMA_TEST_CHILD", "1"}}, &output))
      << output;
}

}  // namespace
