/*
 * Checks the text PeekLine makes from guest memory: an address, then each word as eight hex digits
 * in guest byte order. Words that touch the null page print as question marks, and the address
 * wraps at 32 bits.
 */
#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/startup/startup.h"
#include "tests/support/guest_memory.h"

namespace {
TEST(Peek, PrintsBigEndianWords) {
  uint8_t* base = EnsureTestGuestMemory();
  PPC_STORE_U32(0x82000000u, 0x58455832);
  PPC_STORE_U32(0x82000004u, 0x00000001);
  EXPECT_EQ(PeekLine(base, 0x82000000, 2), "[peek] 82000000 (as loaded): 58455832 00000001\n");
  EXPECT_EQ(PeekLine(base, 0x82000000, 0), "[peek] 82000000 (as loaded):\n");
}

TEST(Peek, CountIsClampedAndTheAddressWrapsPastTheNullPage) {
  uint8_t* base = EnsureTestGuestMemory();
  // Fills the last two words below 4 GiB, so a third word wraps to address 0.
  std::memset(base + 0xFFFFFFF8u, 0x11, 8);
  std::string line = PeekLine(base, 0xFFFFFFF8u, 3);
  EXPECT_EQ(line, "[peek] FFFFFFF8 (as loaded): 11111111 11111111 ????????\n");
  line = PeekLine(base, 0xFFFFFFFEu, 1);
  EXPECT_EQ(line, "[peek] FFFFFFFE (as loaded): ????????\n") << "a word reaching the null page";
  uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
  PPC_STORE_U32(page, 0xABCDEF01);
  EXPECT_EQ(
      PeekLine(base, page - 4, 2), "[peek] " + [&] {
        char b[16];
        std::snprintf(b, sizeof(b), "%08X", page - 4);
        return std::string(b);
      }() + " (as loaded): ???????? ABCDEF01\n");
  line = PeekLine(base, 0x82000000, 1'000'000'000ul);
  // Each word adds nine characters, a space and eight digits; the final 1 is the newline.
  EXPECT_EQ(line.size(), std::strlen("[peek] 82000000 (as loaded):") + 9 * kPeekMaxWords + 1);
}
}  // namespace
