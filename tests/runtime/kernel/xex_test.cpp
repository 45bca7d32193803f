// XEX header services over a fixture written by the project's XEX2 writer: publishing,
// data-import binding with its bounds, header queries, the loader imports and minting.
#include "runtime/kernel/xex.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/core/memory_internal.h"
#include "runtime/kernel/memory/heap.h"
#include "runtime/loader/image.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tools/xex_writer/xex_writer.h"

namespace {
constexpr uint32_t kBase = 0x82000000;
// The import slots lie at the start of the fixture's .rdata section, one page into the image.
constexpr uint32_t kSlots = kBase + 0x1000;

// Shares one loaded image between all its tests. Tests that change the published headers or the
// function table therefore have to put them back.
class XexServices : public ::testing::Test {
 protected:
  // Builds the file, copies its sections into guest memory, then publishes and binds. The copy
  // comes before the binding because the import slots are inside a section and would otherwise be
  // overwritten with the file's contents.
  static void SetUpTestSuite() {
    base = EnsureTestGuestMemory();
    xexw::Options o;
    o.image = xexw::BuildPeImage(0x8000, {{".rdata", 0x1000, 0x1000, false}});
    o.loadAddress = kBase;
    o.entry = 0x829A0000;
    o.form = xexw::Form::kStored;
    o.titleId = 0x4D5307A2;
    // The first name fills all eight characters and the second leaves some unused, which gives the
    // lookup test both forms.
    o.resources = {{"ABCDEFGH", kBase + 0x1800, 0x40}, {"abc", kBase + 0x1900, 0x20}};
    // Each record is an ordinal, a slot address and a thunk. The one with a non-zero thunk is a
    // function, the others are variables, and the last two name addresses that the binding must
    // refuse.
    o.libraries = {{"xboxkrnl.exe",
                    {{0x003, kSlots, 0x829CACE4},
                     {0x1C0, kSlots + 4, 0},
                     {0x0AD, kSlots + 8, 0},
                     {0x999, kSlots + 12, 0},
                     {0x0E, 0x00000010, 0},     // the null page
                     {0x0E, 0x81000000, 0}}}};  // below the image
    file = new std::vector<uint8_t>(xexw::WriteXex(o));
    image = new Image(Image::ParseImage(file->data(), file->size()));
    ASSERT_GT(image->size, 0u);
    for (const Section& s : image->sections) std::memcpy(base + s.base, s.data, s.size);
    // Publishing and binding happen once for the suite, so their messages are captured here and
    // kept for the test that checks them.
    testing::internal::CaptureStderr();
    published = PublishXexHeaders(file->data(), file->size());
    ResolveXexDataImports(file->data(), file->size());
    log = new std::string(testing::internal::GetCapturedStderr());
  }

  // Returns the same 256-byte block each time, for all tests. Contents survive from one test to
  // the next, so a caller has to write what it needs first.
  uint32_t Scratch() {
    static uint32_t s = MmGetGuestAddress(g_heap.Alloc(256));
    return s;
  }

  static inline uint8_t* base = nullptr;
  static inline std::vector<uint8_t>* file = nullptr;
  static inline Image* image = nullptr;
  static inline uint32_t published = 0;
  static inline std::string* log = nullptr;
};

TEST_F(XexServices, HeadersArePublishedAndDataImportsBound) {
  ASSERT_NE(published, 0u);
  EXPECT_EQ(published, g_xexHeaderBase);
  EXPECT_EQ(std::memcmp(base + published, file->data(), 0x18), 0);
  EXPECT_EQ(PPC_LOAD_U32(kSlots), 0x829CACE4u) << "a function slot gets its thunk";
  // A variable's slot holds the variable's address, not its value, so a second load is needed to
  // reach the 500.
  uint32_t clock = PPC_LOAD_U32(kSlots + 4);
  EXPECT_EQ(PPC_LOAD_U32(clock), 500u);
  // This import is bound to storage the runtime already has, not to a new block.
  EXPECT_EQ(PPC_LOAD_U32(kSlots + 8), g_keTimeStampBundle);
  // An ordinal with no known variable still gets a block of its own of at least 16 bytes, so the
  // slot never stays null.
  uint32_t unknown = PPC_LOAD_U32(kSlots + 12);
  ASSERT_NE(unknown, 0u);
  EXPECT_GE(g_heap.Size(base + unknown), 16u);
  EXPECT_NE(log->find("[loader] data import xboxkrnl.exe!VdGpuClockInMHz (ord 0x1C0)"),
            std::string::npos)
      << *log;
  EXPECT_NE(log->find("(ord 0x999)"), std::string::npos);
  EXPECT_NE(log->find("import record 00000010 of xboxkrnl.exe lies outside the image"),
            std::string::npos);
  EXPECT_NE(log->find("import record 81000000"), std::string::npos);
  // One function, and three variables at +4, +8 and +12. The two refused records are not counted.
  EXPECT_NE(log->find("[loader] resolved 1 function IAT slots + 3 kernel variables"),
            std::string::npos);
  EXPECT_NE(log->find("[loader] WARNING: expected 247 function slots + 13 variables"),
            std::string::npos);
  EXPECT_NE(log->find("— got 1 and 3"), std::string::npos);
}

TEST_F(XexServices, HeaderFieldsTitleIdAndTheirBounds) {
  // A header address of 0 selects the published headers.
  uint32_t entry = XexHeaderField(0, 0x00010100);
  ASSERT_NE(entry, 0u);
  EXPECT_GT(entry, published);
  EXPECT_EQ(PPC_LOAD_U32(entry), 0x829A0000u) << "inline values answer their own address";
  uint32_t exec = XexHeaderField(0, 0x00040006);
  ASSERT_NE(exec, 0u);
  EXPECT_EQ(PPC_LOAD_U32(exec + 0x0C), 0x4D5307A2u);
  EXPECT_EQ(XexTitleId(), 0x4D5307A2u);
  EXPECT_EQ(XexHeaderField(0, 0x12345678), 0u);
  EXPECT_EQ(CallInFreshContext(__imp__RtlImageXexHeaderField, {0, 0x00040006}), exec);

  // An offset that points past the published copy is refused, not followed.
  uint32_t valueWord = 0;
  // The entry count is at +0x14 and the entries start at +0x18, 8 bytes each, key first. The word
  // to change in entry i is therefore at 0x1C + 8 * i.
  for (uint32_t i = 0; i < PPC_LOAD_U32(published + 0x14); ++i)
    if (PPC_LOAD_U32(published + 0x18 + 8 * i) == 0x00040006) valueWord = published + 0x1C + 8 * i;
  ASSERT_NE(valueWord, 0u);
  uint32_t saved = PPC_LOAD_U32(valueWord);
  PPC_STORE_U32(valueWord, 0x7FFFFFF0);
  EXPECT_EQ(XexHeaderField(0, 0x00040006), 0u);
  EXPECT_EQ(XexTitleId(), 0u);
  // The headers are shared with the other tests, so the saved offset has to go back.
  PPC_STORE_U32(valueWord, saved);

  uint32_t fake = Scratch();
  // A count of 257 makes the lookup give up on the header.
  PPC_STORE_U32(fake + 0x14, 257);
  EXPECT_EQ(XexHeaderField(fake, 0x00040006), 0u);
  EXPECT_EQ(XexHeaderField(0x20, 0x00040006), 0u) << "no header in the lowest 64 KiB";

  // Title-passed headers at the top of memory: the count word or the entries would lie
  // past 4 GiB (a 32-bit sum wraps into page 0), or the field the entry names would.
  const struct {
    uint32_t header;
    uint32_t count;
    uint32_t offset;
  } tops[] = {{0xFFFFFFEC, 0, 0}, {0xFFFFFFF0, 1, 0}, {0xFFFFFF00, 1, 0x200}};
  for (const auto& top : tops) {
    const uint32_t h = top.header;
    // The sums are done in 64 bits so that this check does not wrap itself. For 0xFFFFFFEC the end
    // is 0x100000004 and the store is skipped. 0xFFFFFF00 has room for its entry, but its offset
    // of 0x200 leads to 0x100000100.
    if (uint64_t(h) + 0x18 <= (1ull << 32)) PPC_STORE_U32(h + 0x14, top.count);
    if (uint64_t(h) + 0x20 <= (1ull << 32)) {
      PPC_STORE_U32(h + 0x18, 0x00040006);
      PPC_STORE_U32(h + 0x1C, top.offset);
    }
    EXPECT_EQ(XexHeaderField(h, 0x00040006), 0u) << std::hex << h;
  }
  // The counterpart to the refused rows: the same header with an offset of 0x40 stays below 4 GiB
  // and is answered.
  PPC_STORE_U32(0xFFFFFF14, 1);
  PPC_STORE_U32(0xFFFFFF18, 0x00040006);
  PPC_STORE_U32(0xFFFFFF1C, 0x40);
  EXPECT_EQ(XexHeaderField(0xFFFFFF00, 0x00040006), 0xFFFFFF40u) << "a field inside memory";
}

TEST_F(XexServices, FindResourceMatchesEightCharacterNames) {
  uint32_t address = 1, size = 1;
  // The ninth character is ignored, as a name is compared over eight.
  EXPECT_TRUE(XexFindResource("ABCDEFGHI", address, size));
  EXPECT_EQ(address, kBase + 0x1800);
  EXPECT_EQ(size, 0x40u);
  EXPECT_TRUE(XexFindResource("abc", address, size));
  EXPECT_EQ(address, kBase + 0x1900);
  // A shorter name must match in full: neither a prefix of "abc" nor a longer name finds it.
  EXPECT_FALSE(XexFindResource("ab", address, size));
  // A failed lookup clears the outputs, which still held the values of "abc".
  EXPECT_EQ(address, 0u);
  EXPECT_FALSE(XexFindResource("abcd", address, size));
  EXPECT_FALSE(XexFindResource("", address, size));
  EXPECT_FALSE(XexFindResource(nullptr, address, size));
}

TEST_F(XexServices, ModuleHandlesAndImages) {
  uint32_t s = Scratch();
  // The lengths 8 and 12 include the terminator. The names sit at +0x40 and +0x60, clear of the
  // result words at the start of the block.
  std::memcpy(base + s + 0x40, "xam.xex", 8);
  std::memcpy(base + s + 0x60, "default.xex", 12);
  EXPECT_EQ(CallInFreshContext(__imp__XexGetModuleHandle, {s + 0x40, s}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(s), 0x30002000u);
  EXPECT_EQ(CallInFreshContext(__imp__XexGetModuleHandle, {s + 0x60, s}), 0u);
  // For the title's own module the handle is the address of its published headers, and a null name
  // gives the same one.
  EXPECT_EQ(PPC_LOAD_U32(s), published);
  EXPECT_EQ(CallInFreshContext(__imp__XexGetModuleHandle, {0, s}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(s), published);
  EXPECT_EQ(CallInFreshContext(__imp__XexGetModuleHandle, {0, 0}), 0xC000000Du);
  EXPECT_EQ(CallInFreshContext(__imp__XexLoadImage, {s + 0x40, 0, 0, s + 4}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(s + 4), 0x30002000u);
  // The title's own image cannot be loaded through this import, although its handle can be looked
  // up. The output word is cleared on failure.
  EXPECT_EQ(CallInFreshContext(__imp__XexLoadImage, {s + 0x60, 0, 0, s + 4}), 0xC0000225u);
  EXPECT_EQ(PPC_LOAD_U32(s + 4), 0u);
  EXPECT_EQ(CallInFreshContext(__imp__XamGetExecutionId, {s + 8}), 0u);
  // The import stores the address of the execution info, not a copy of it.
  EXPECT_EQ(PPC_LOAD_U32(s + 8), XexHeaderField(0, 0x00040006));
  EXPECT_EQ(CallInFreshContext(__imp__XamGetExecutionId, {0}), 0xC000000Du);
  EXPECT_EQ(CallInFreshContext(__imp__FscSetCacheElementCount, {1, 2}), 0u);
}

TEST_F(XexServices, TitleTerminateRegistrations) {
  uint32_t record = Scratch() + 0x80;
  PPC_STORE_U32(record, 0x82345678);
  testing::internal::CaptureStderr();
  CallInFreshContext(__imp__ExRegisterTitleTerminateNotification, {record, 1});
  CallInFreshContext(__imp__ExRegisterTitleTerminateNotification, {record, 1});
  // Registering one record twice counts as two, and a single call with 0 removes both, leaving 0.
  CallInFreshContext(__imp__ExRegisterTitleTerminateNotification, {record, 0});
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("routine=82345678 (2 registered)"), std::string::npos) << out;
  EXPECT_NE(out.find("(0 remain)"), std::string::npos) << out;
}

// Minting depends on the longest empty run of the dispatch table: fill the whole code
// range, open runs of 15 and then 16 slots, and put the title's table back afterwards.
TEST_F(XexServices, MintingNeedsARunOfSixteenEmptySlots) {
  auto dummy = [](PPCContext&, uint8_t*) {};
  const uint32_t codeEnd = PPC_CODE_BASE + PPC_CODE_SIZE;
  // Forgets any stubs minted earlier in the process, so the search for a free run starts afresh.
  XexMintResetForTests();
  Memory_FillFunctionsForTest(PPC_CODE_BASE, codeEnd, dummy);
  const uint32_t run = 0x82400000;
  // A slot stands for 4 bytes of code, so the 15 empty ones reach from 0x82400000 to 0x82400038.
  for (uint32_t i = 0; i < 15; ++i) g_memory.InsertFunction(run + 4 * i, nullptr);
  uint32_t s = Scratch();
  // Asked twice, as the failure must be reported again and must not leave a half-made region
  // behind.
  for (int call = 0; call < 2; ++call) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(CallInFreshContext(__imp__XexGetProcedureAddress, {0x30002000, 0xAFF, s}),
              0xC0000225u);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("no unmapped run of at least 16 slots in the code range (best 15 slots at "
                       "82400000)"),
              std::string::npos)
        << out;
    EXPECT_EQ(PPC_LOAD_U32(s), 0u);
  }
  // Empties the slot at +60, which makes the run 16 long. There is no reset in between, so the
  // earlier failures must not stick.
  g_memory.InsertFunction(run + 4 * 15, nullptr);
  ASSERT_EQ(CallInFreshContext(__imp__XexGetProcedureAddress, {0x30002000, 0xAFF, s}), 0u);
  const uint32_t minted = PPC_LOAD_U32(s);
  // The eighth of 16 slots from the start, at 8 * 4 = 32 bytes, is where the first stub goes.
  EXPECT_EQ(minted, run + 32) << "the middle of the run";
  // Asking again for the same ordinal returns the existing stub.
  ASSERT_EQ(CallInFreshContext(__imp__XexGetProcedureAddress, {0x30002000, 0xAFF, s + 4}), 0u);
  EXPECT_EQ(PPC_LOAD_U32(s + 4), minted);
  EXPECT_EQ(CallInFreshContext(__imp__XexGetProcedureAddress, {0x30002000, 0x100, s + 8}),
            0xC0000225u);

  // The minted stub fails every call and stops talking after 32 of them.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40; ++i) {
    PPCContext ctx{};
    // Sets the count register to the target, as a guest call through that register would.
    ctx.ctr.u64 = minted;
    PPC_LOOKUP_FUNC(base, minted)(ctx, base);
    // Compared as 64 bits, so the status must not be sign-extended.
    ASSERT_EQ(ctx.r3.u64, 0xC0000002u);
  }
  std::string out = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t p = out.find("xam export ordinal 0xAFF"); p != std::string::npos;
       p = out.find("xam export ordinal 0xAFF", p + 1))
    ++lines;
  EXPECT_LE(lines, 32u);
  EXPECT_GE(lines, 1u);

  // The region's upper half holds exactly the eight resolvable ordinals, one slot apart.
  for (uint32_t ord : {0xB00u, 0xB0Bu, 0xB10u, 0x305u, 0x30Bu, 0x279u, 0x271u})
    ASSERT_EQ(CallInFreshContext(__imp__XexGetProcedureAddress, {0x30002000, ord, s + 12}), 0u);
  // Checks the last ordinal of the loop. 0xAFF took +32 and these seven follow 4 bytes apart, so
  // 0x271 is at 32 + 7 * 4 = 60, the last slot of the run.
  EXPECT_EQ(PPC_LOAD_U32(s + 12), run + 60);
  XexMintResetForTests();
  // Empties the range before the title's functions are installed again, so that no dummy is left
  // at an address the title does not map.
  Memory_FillFunctionsForTest(PPC_CODE_BASE, codeEnd, nullptr);
  g_memory.InstallFunctions(PPCFuncMappings, nullptr, nullptr);
}
}  // namespace
