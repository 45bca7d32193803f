/*
 * Keeps a list of the imports that have no implementation and checks that each one refuses without
 * side effects. The first test calls every entry twice, with known values in registers, stack and
 * memory, and compares all of it afterwards. The second expands the export table and checks its
 * stub rows against the same list. Giving an import a real implementation therefore means changing
 * the list, both counts and the table together.
 */
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"

namespace {
struct Stub {
  const char* name;
  void (*import)(PPCContext&, uint8_t*);
};

// Builds the printed name and the function from one token, so the two cannot disagree.
#define STUB(n) \
  { #n, __imp__##n }
const Stub kStubs[] = {
    STUB(XamShowSigninUI),
    STUB(XamShowFriendsUI),
    STUB(XamShowPlayersUI),
    STUB(XamShowMessagesUI),
    STUB(XamShowGamerCardUIForXUID),
    STUB(XamShowAchievementsUI),
    STUB(XamShowMarketplaceUI),
    STUB(XamShowMessageComposeUI),
    STUB(XamShowFriendRequestUI),
    STUB(XamShowDirtyDiscErrorUI),
    STUB(XamShowMessageBoxUIEx),
    STUB(XamUserAreUsersFriends),
    STUB(XMsgCancelIORequest),
    STUB(XMsgStartIORequestEx),
    STUB(XamLoaderTerminateTitle),
    STUB(XamTaskShouldExit),
    STUB(MmQueryStatistics),
    STUB(KeEnableFpuExceptions),
    STUB(__C_specific_handler),
    STUB(RtlUnwind),
    STUB(NtQueryVolumeInformationFile),
    STUB(NtQueryDirectoryFile),
    STUB(NtReadFileScatter),
    STUB(NtDeviceIoControlFile),
    STUB(NtFlushBuffersFile),
    STUB(IoInvalidDeviceRequest),
    STUB(IoCreateDevice),
    STUB(IoDeleteDevice),
    STUB(IoCompleteRequest),
    STUB(IoCheckShareAccess),
    STUB(IoSetShareAccess),
    STUB(IoRemoveShareAccess),
    STUB(IoDismountVolume),
    STUB(IoDismountVolumeByFileHandle),
    STUB(StfsControlDevice),
    STUB(StfsCreateDevice),
    STUB(ObCreateSymbolicLink),
    STUB(ObDeleteSymbolicLink),
    STUB(ObIsTitleObject),
    STUB(XexLoadImageHeaders),
    STUB(NetDll_XNetDnsLookup),
    STUB(NetDll_XNetDnsRelease),
    STUB(NetDll_WSACreateEvent),
    STUB(NetDll_WSACloseEvent),
    STUB(NetDll_WSAResetEvent),
    STUB(XeKeysConsoleSignatureVerification),
    STUB(XeKeysConsolePrivateKeySign),
};
#undef STUB
// Stops the build when a row is added or dropped without changing the count; the last test expects
// the same number.
static_assert(std::size(kStubs) == 47);

// Every stub, called twice with every argument register pointing at a canary: only r3
// changes, to STATUS_NOT_IMPLEMENTED; no guest byte changes; the context is not recorded;
// the first call prints "[kcall] name" and the second nothing.
TEST(StubImports, AllAnswerNotImplementedAndTouchNothingElse) {
  GuestCall g;
  uint32_t canary = g.Alloc(256);
  // The 256 bytes all differ, so moved bytes show as well as overwritten ones.
  for (int i = 0; i < 256; ++i) g.base[canary + i] = uint8_t(0xA5 ^ i);
  for (const Stub& s : kStubs) {
    // The pointers step by 16 bytes and the twelfth is at offset 192, so a small write through one
    // lands inside the canary.
    for (int k = 1; k <= 8; ++k) g.Arg(k, canary + 16u * uint32_t(k));
    // The PowerPC convention passes only eight integer arguments in registers. These go in before
    // the stack is copied below, so the copy includes whatever they put there.
    for (int k = 9; k <= 12; ++k) g.Arg(k, canary + 16u * uint32_t(k));
    // Each register gets its own number, with high bits set so that a cut to 32 bits would show.
    // Starting at r11 spares the stack pointer and the argument registers.
    for (unsigned r = 11; r < 32; ++r) g.ctx.gpr(r).u64 = 0x1111111100000000ull | r;
    g.ctx.lr = 0x829A1234;
    g.ctx.f1.f64 = 2.5;
    PPCContext before;
    std::memcpy(&before, &g.ctx, sizeof(before));
    uint8_t stack[0x100];
    std::memcpy(stack, g.base + g.ctx.r1.u32, sizeof(stack));
    PPCContext* recorded = g_ppcContext;

    // Both calls share one capture, so the exact comparison of the text below also proves the
    // second call silent.
    std::string err = CaptureStderr([&] {
      s.import(g.ctx, g.base);
      EXPECT_EQ(g.ctx.r3.u64, 0xC0000002ull) << s.name;
      // Puts the first argument back, so the second call starts from the same state and the status
      // read after it is its own.
      g.ctx.r3 = before.r3;
      s.import(g.ctx, g.base);
    });
    EXPECT_EQ(g.ctx.r3.u64, 0xC0000002ull) << s.name;
    // r3 is the one register allowed to change; with it restored, the whole context can be
    // compared byte by byte.
    g.ctx.r3 = before.r3;
    EXPECT_EQ(std::memcmp(&before, &g.ctx, sizeof(before)), 0) << s.name << " changed a register";
    // Asserts, so a damaged canary stops the test at its first wrong byte instead of reporting up
    // to 256.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(g.base[canary + i], uint8_t(0xA5 ^ i)) << s.name;
    EXPECT_EQ(std::memcmp(stack, g.base + g.ctx.r1.u32, sizeof(stack)), 0) << s.name;
    EXPECT_EQ(g_ppcContext, recorded) << s.name;
    EXPECT_EQ(err, std::string("[kcall] ") + s.name + "\n");
  }
}

// The export table marks exactly these 47 as stubs.
TEST(StubImports, TheExportTableAgrees) {
  size_t stubs = 0;
// Each row of the included table expands to this block inside the test body. Rows of other
// families are passed over; a stub row is counted and must be on the list.
#define TG_EXPORT(module, ordinal, exportName, kind, family)      \
  if (std::string_view(#family) == "stub") {                      \
    ++stubs;                                                      \
    bool listed = false;                                          \
    for (const Stub& s : kStubs)                                  \
      if (std::string_view(s.name) == #exportName) listed = true; \
    EXPECT_TRUE(listed) << #exportName;                           \
  }
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
  // The loop only proves that the table's stubs are on the list. The equal count covers the other
  // direction, a listed import that the table no longer marks as a stub.
  EXPECT_EQ(stubs, 47u);
}
}  // namespace
