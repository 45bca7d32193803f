// The import form: argument reading, null pointers, the result register and the call trace.
#include <string>

#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"
#include "tests/support/guest_memory.h"

namespace {
// Eleven slots let arguments 1 to 10 index directly; slot 0 stays unused.
uint32_t g_args[11];
// Starts non-null, so the nullptr check passes only if the import body really ran and stored its
// result.
uint8_t* g_pointer = reinterpret_cast<uint8_t*>(1);
PPCContext* g_seenContext = nullptr;
}  // namespace

void __imp__TestTenArgs(PPCContext& ctx, uint8_t* base);
TG_IMPORT(TestTenArgs) {
  GuestArgs a{ctx, base};
  for (int k = 1; k <= 10; ++k) g_args[k] = a.U32(k);
  g_pointer = a.Ptr<uint8_t>(2);
  g_seenContext = g_ppcContext;
  // Comes after the argument reads, because r3 carries both argument 1 and the result.
  GuestResult(ctx, 0xC0000034u);
}

void __imp__TestCounted(PPCContext& ctx, uint8_t* base);
TG_IMPORT(TestCounted) {}

namespace {
TEST(ImportForm, ArgumentsFromRegistersThenTheCallersFrame) {
  uint8_t* base = EnsureTestGuestMemory();
  PPCContext ctx{};
  ctx.r3.u64 = 0xFFFFFFFF00000001ull;  // only the low word is the argument
  ctx.r4.u64 = 0;                      // a null guest pointer
  // Argument k travels in register k + 2: argument 3 in r5, argument 8 in r10.
  for (unsigned k = 3; k <= 8; ++k) ctx.gpr(k + 2).u64 = k;
  ctx.r1.u64 = 0x70000000;
  // Arguments 9 and 10 no longer fit in registers and are read from the caller's frame, at r1 +
  // 0x54 and, eight bytes further, r1 + 0x5C.
  PPC_STORE_U32(0x70000000 + 0x54, 9);
  PPC_STORE_U32(0x70000000 + 0x5C, 10);
  ::testing::internal::CaptureStderr();
  __imp__TestTenArgs(ctx, base);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_args[1], 1u);
  // Argument 2 is left out of this loop because it is the null pointer, checked through g_pointer.
  for (uint32_t k = 3; k <= 10; ++k) EXPECT_EQ(g_args[k], k) << "argument " << k;
  EXPECT_EQ(g_pointer, nullptr);
  EXPECT_EQ(g_seenContext, &ctx);
  // Compares all 64 bits: the upper half of r3 held ones on entry and must end as zero, with no
  // sign extension of 0xC0000034.
  EXPECT_EQ(ctx.r3.u64, 0x00000000C0000034ull);
}

TEST(ImportForm, TracesTheFirstCallAndEvery65536th) {
  uint8_t* base = EnsureTestGuestMemory();
  PPCContext ctx{};
  ::testing::internal::CaptureStderr();
  // The expected text needs this to be the first call of TestCounted in the process, so no other
  // test may call it.
  __imp__TestCounted(ctx, base);
  std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "[kcall] TestCounted\n");
  ::testing::internal::CaptureStderr();
  // These are calls 2 to 65,536 and must be silent. The next one has 65,536 calls before it, which
  // is the number its line prints.
  for (int i = 0; i < 65535; ++i) __imp__TestCounted(ctx, base);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  __imp__TestCounted(ctx, base);  // call 65,537
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[kcall+] TestCounted hit 65536 times\n");
}

// A name matches only as a whole list entry and in the same case. The empty entry after a trailing
// comma does not match even an empty name.
TEST(ImportForm, KcallWhoList) {
  struct Case {
    const char* list;
    const char* name;
    bool match;
  } cases[] = {
      {"NtClose,NtCreateFile", "NtClose", true},
      {"NtClose,NtCreateFile", "NtCreateFile", true},
      {"NtClose,", "NtClose", true},
      {"NtClose,", "", false},
      {"NtClos", "NtClose", false},
      {"NtClose", "NtClos", false},
      {"ntclose", "NtClose", false},
      {",NtClose", "NtClose", true},
      {"", "NtClose", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KernelCallWhoMatches(c.list, c.name), c.match) << c.list << " / " << c.name;
}

TEST(ImportForm, TraceDropsTheImpPrefix) {
  ::testing::internal::CaptureStderr();
  // The second argument is the number of earlier calls: 0 gives the first-call line, and 131072,
  // which is 2 * 65536, gives the repeat line.
  KernelCallTrace("__imp__NtClose", 0);
  KernelCallTrace("__imp__NtClose", 131072);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kcall] NtClose\n[kcall+] NtClose hit 131072 times\n");
}

TEST(GuestAddressing, ArithmeticWrapsInsideTheReservation) {
  uint8_t* base = EnsureTestGuestMemory();
  uint32_t address = 0xFFFFFFFC;
  // 0xFFFFFFFC + 0x20008 is 0x1'00020004, which wraps to 0x20004. The sum must be made in 32 bits
  // before the host base is added, or it would point past the 4 GB space.
  address += 0x20008;  // guest arithmetic is 32-bit: past the (no-access) null page
  PPC_STORE_U32(address, 0x12345678);
  EXPECT_EQ(base[0x20004], 0x12);
  EXPECT_EQ(PPC_LOAD_U32(0x20004), 0x12345678u);
}

TEST(GuestValues, BigEndianTemplates) {
  uint8_t* base = EnsureTestGuestMemory();
  auto* word = reinterpret_cast<be<uint32_t>*>(base + 0x1000);
  *word = 0xA1B2C3D4u;
  EXPECT_EQ(base[0x1000], 0xA1);
  EXPECT_EQ(uint32_t(*word), 0xA1B2C3D4u);
  // The stored word is a big-endian guest address. get() turns 0x1000 into the host address of the
  // word above, and 0 into nullptr rather than the start of guest memory.
  auto* p = reinterpret_cast<xpointer<be<uint32_t>>*>(base + 0x1010);
  *p = 0x1000u;
  EXPECT_EQ(p->get(), word);
  *p = 0u;
  EXPECT_EQ(p->get(), nullptr);
}
}  // namespace
