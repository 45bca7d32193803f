// The crash reporter: fork-and-wait death tests of the report, and the pieces that make
// it (region table, bounded formatting, the back-chain walk).
#include "runtime/cpu/crash.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/threads.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/text.h"

namespace {
// Reads a guest address the way translated code does.
[[gnu::noinline]] uint32_t GuestRead(uint32_t guest) {
  // The volatile access keeps the load in the program even though callers drop its result.
  return *reinterpret_cast<volatile uint32_t*>(g_memory.base + guest);
}

// Writes to a host address the compiler cannot see.
[[gnu::noinline]] void HostWrite(uintptr_t address) {
  // Going through a volatile keeps a constant such as 0 from being seen as a null store and
  // optimised away.
  volatile uintptr_t opaque = address;
  *reinterpret_cast<volatile uint32_t*>(opaque) = 1;
}

// A fault on a thread with a guest context, in a child with the reporter installed.
ProcessResult FaultOnGuestThread(void (*fault)(PPCContext&)) {
  // The fault kills only the child; its exit code and stderr come back for checking. The reporter
  // and the guest context must both be in place before the fault runs.
  return RunInChild([fault] {
    EnsureTestGuestMemory();
    RvInstallCrashReporter();
    GuestThreadContext context(0, 0);
    fault(context.ppcContext);
  });
}

TEST(CrashReport, GuestThreadFaultsNameTheirCause) {
  // Each row lists text that must appear and one piece that must not, so a diagnosis is also shown
  // to exclude a competing one.
  const struct {
    const char* what;
    void (*fault)(PPCContext&);
    std::vector<const char*> present;
    const char* absent;
  } rows[] = {
      {"guest read of 0x10",
       [](PPCContext& c) {
         c.lr = 0x829B0004;
         c.r3.u64 = 0x10;
         GuestRead(0x10);
       },
       {"=== guest fault: signal 11 at host address",
        "faulting GUEST address 00000010  (the NULL page)", "lr=829B0004 ctr=00000000"},
       "[r3] "},  // r3 below 4096: no peek
      {"call through ctr = 0",
       [](PPCContext& c) {
         // Only lr is set. The fresh context leaves ctr at 0, and with the host address outside
         // guest space that leads to the null-call guess.
         c.lr = 0x829B0010;
         HostWrite(0);
       },
       {"outside the guest space, but ctr is 0", "LIKELY null indirect call: ctr is ZERO",
        "just before lr=829B0010."},
       "host-side bug"},
      {"ctr outside the image",
       [](PPCContext& c) {
         // A non-zero ctr outside the image changes the guess to a corrupt pointer. r4 points into
         // the image and is peeked, while r3 is still 0 and is not.
         c.ctr.u64 = 0x12345678;
         c.r4.u64 = 0x829B0000;
         HostWrite(0);
       },
       {"OUTSIDE the 4 GB guest space",
        "CORRUPT pointer: ctr=12345678 is outside the image (82000000..82B40000)",
        "[r4]  829B0000:"},
       "[r3] "},
      {"integer division by zero",
       [](PPCContext& c) {
         // The volatile divisor forces a real divide at run time, which raises signal 8.
         volatile int32_t divisor = 0;
         c.r3.s64 = 7 / divisor;
       },
       {"=== guest fault: signal 8", "integer DIVISION BY ZERO"},
       "LIKELY null indirect call"},
      {"a fault while reporting",
       [](PPCContext& c) {
         // A peek into a page made inaccessible faults inside the handler.
         mprotect(g_memory.base + 0x81000000u, 4096, PROT_NONE);
         // Two faults in a row: the read of 0x10 starts the report, then the peek at r3 faults
         // inside it. The backtrace is printed before the peeks, so it survives while the end mark
         // does not.
         c.r3.u64 = 0x81000000;
         GuestRead(0x10);
       },
       {"guest backtrace (lr first):", "!!! the crash reporter itself faulted: signal 11",
        "!!! the report above is TRUNCATED"},
       "=== end guest fault ==="},
  };
  for (const auto& row : rows) {
    ProcessResult r = FaultOnGuestThread(row.fault);
    // 139 is 128 + 11. The division row expects it too, although signal 8 alone would give 136, so
    // the code does not depend on the first signal.
    EXPECT_EQ(r.exitCode, 139) << row.what << "\n" << r.err;
    for (const char* piece : row.present)
      EXPECT_TRUE(Has(r.err, piece)) << row.what << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, row.absent)) << row.what << "\n" << r.err;
  }
}

TEST(CrashReport, IndirectCallsToUntranslatedTargetsAreReportedNotRun) {
  // A host function that the lookup must never reach, planted where a wild target points.
  static PPCFunc* const planted = [](PPCContext&, uint8_t*) {
    // Writes straight to descriptor 2, without stdio buffering, so the text would reach the parent
    // even if the child died right after. The terminator is left out of the length.
    static const char kRan[] = "PLANTED CODE RAN\n";
    (void)!write(2, kRan, sizeof kRan - 1);
  };
  // One target for each way to have no function. 0x82150100 is aligned and in range but its slot
  // is empty, and 0x829DC4B8 is the first address past the range. Target 0 gets the null-call text
  // instead of a range message.
  const struct {
    uint32_t target;
    const char* named;
    const char* reason;
  } rows[] = {
      {0x00000000, "untranslated address 00000000", "LIKELY null indirect call: ctr is ZERO"},
      {0x12345678, "untranslated address 12345678", "below the code range"},
      {PPC_CODE_BASE - 8, "untranslated address 8214FFF8", "below the code range"},
      {PPC_CODE_BASE + 2, "untranslated address 82150002", "not 4-byte aligned"},
      {PPC_CODE_BASE + 0x100, "untranslated address 82150100", "an empty dispatch slot"},
      {PPC_CODE_BASE + PPC_CODE_SIZE, "untranslated address 829DC4B8", "past the code range"},
      {0xA0001000, "untranslated address A0001000", "past the code range"},
      {0xFFFFFFFC, "untranslated address FFFFFFFC", "past the code range"},
  };
  for (const auto& row : rows) {
    ProcessResult r = RunInChild([&row] {
      EnsureTestGuestMemory();
      RvInstallCrashReporter();
      GuestThreadContext context(0, 0);
      PPCContext& ctx = context.ppcContext;
      uint8_t* base = g_memory.base;
      // For a target with no slot of its own, the word the target names and the word a
      // bare offset computation would read as its slot both hold the planted pointer,
      // wherever they are inside the space.
      const bool ownSlot = row.target >= PPC_CODE_BASE &&
                           row.target < PPC_CODE_BASE + PPC_CODE_SIZE && row.target % 4 == 0;
      // Each 4-byte instruction has an 8-byte slot, hence the factor 2: a target 8 bytes below the
      // code base lands 16 bytes below the table. The sum is 64-bit, so a result below zero wraps
      // to a huge value and fails the bound check that follows.
      const uint64_t bare =
          uint64_t(PPC_DISPATCH_BASE) + 2 * (uint64_t(row.target) - PPC_CODE_BASE);
      // The bounds keep the plant out of the null page and leave room for a whole 8-byte pointer
      // below 4 GB.
      if (!ownSlot && bare >= 0x1000 && bare <= 0xFFFFFFF0u) {
        // The table is read-only once installed: the plant opens its page for a moment.
        uint8_t* page = base + (bare & ~uint64_t(0xFFF));
        // mprotect needs a page-aligned start. Two pages are opened because a slot computed from a
        // misaligned target may cross a page end.
        mprotect(page, 0x2000, PROT_READ | PROT_WRITE);
        PPC_LOOKUP_FUNC(base, row.target) = planted;
      }
      // memcpy, because a target such as 0x82150002 is not aligned for a pointer store.
      if (row.target >= 0x1000 && row.target <= 0xFFFFFFF0u)
        std::memcpy(base + row.target, &planted, sizeof planted);
      // lr stands for the call site, which the report must name. ctr holds the target as it would
      // in a real indirect call.
      ctx.lr = 0x829B0020;
      ctx.ctr.u64 = row.target;
      PPC_CALL_INDIRECT_FUNC(ctx.ctr.u32);
    });
    EXPECT_EQ(r.exitCode, 139) << std::hex << row.target << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, row.named)) << r.err;
    EXPECT_TRUE(Has(r.err, row.reason)) << r.err;
    EXPECT_TRUE(Has(r.err, "lr=829B0020")) << r.err;
    EXPECT_TRUE(Has(r.err, "guest backtrace (lr first):")) << r.err;
    // Shows that the target was refused before the call, not reported after running it.
    EXPECT_FALSE(Has(r.err, "PLANTED CODE RAN")) << r.err;
  }
}

TEST(CrashReport, IndirectCallsToTranslatedTargetsRun) {
  EnsureTestGuestMemory();
  // Static, because a lambda that converts to a plain function pointer cannot capture a local.
  static int calls = 0;
  // The last slot of the range, 0x829DC4B4: four bytes more would be refused.
  const uint32_t target = PPC_CODE_BASE + PPC_CODE_SIZE - 4;
  ASSERT_TRUE(g_memory.InsertFunction(target, [](PPCContext&, uint8_t*) { ++calls; }));
  GuestThreadContext context(0, 0);
  PPCContext& ctx = context.ppcContext;
  uint8_t* base = g_memory.base;
  PPC_CALL_INDIRECT_FUNC(target);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(g_memory.FindFunction(PPC_CODE_BASE + 0x100), nullptr);
  // Storing nullptr empties the slot again, so the process-wide table keeps no trace of this test.
  g_memory.InsertFunction(target, nullptr);
}

TEST(CrashReport, HostThreadWithoutAGuestContextSaysSo) {
  // Guest memory is not set up here, so the reporter must also manage without it.
  ProcessResult r = RunInChild([] {
    RvInstallCrashReporter();
    // A new thread has no guest context. The join does not return, because the fault ends the
    // whole process.
    std::thread([] { HostWrite(8); }).join();
  });
  EXPECT_EQ(r.exitCode, 139) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "no guest context on this thread (the fault is in host code)\n"
                  "=== end guest fault ==="))
      << r.err;
  EXPECT_TRUE(Has(r.err, "host pc ")) << r.err;
}

[[gnu::noinline]] int Recurse(int depth) {
  // Each frame takes at least 4 KB and touches its pad, so the stack grows down into its guard in
  // small steps. Reading pad[0] after the call keeps the recursion from becoming a loop.
  volatile char pad[4096];
  pad[0] = char(depth);
  // Gives the recursion a formal end. At 4 KB a frame that depth would need about 4 TB, so the
  // stack runs out long before.
  if (depth > 1 << 30) return 0;
  return Recurse(depth + 1) + pad[0];
}

// A report that reaches its end mark shows that the handler had stack to run on although the
// thread's own was used up.
TEST(CrashReport, HostStackOverflowOnAGuestThreadIsReported) {
  ProcessResult r = RunInChild([] {
    EnsureTestGuestMemory();
    RvInstallCrashReporter();
    std::thread([] {
      GuestThreadContext context(0, 0);
      context.ppcContext.lr = 0x829B0020;
      Recurse(0);
    }).join();
  });
  EXPECT_EQ(r.exitCode, 139) << r.err;
  EXPECT_TRUE(Has(r.err, "=== guest fault: signal 11")) << r.err;
  EXPECT_TRUE(Has(r.err, "lr=829B0020")) << r.err;
  EXPECT_TRUE(Has(r.err, "=== end guest fault ===")) << r.err;
}

TEST(CrashReport, ExceptionAtAThreadsTopFrameIsReportedAndEndsWith139) {
  ProcessResult r = RunInChild([] {
    EnsureTestGuestMemory();
    // Must come before Run, which starts from the address in params.entry and needs a function
    // there.
    g_memory.InsertFunction(
        0x829B3F80, [](PPCContext&, uint8_t*) { throw std::runtime_error("boom from host code"); });
    GuestThreadParams params;
    params.entry = 0x829B3F80;
    GuestThread::Run(params);
  });
  // No signal was raised here, yet the exit code is the same as after a memory fault.
  EXPECT_EQ(r.exitCode, 139) << r.err;
  EXPECT_TRUE(Has(r.err, "=== unhandled host exception on guest thread")) << r.err;
  EXPECT_TRUE(Has(r.err, "boom from host code")) << r.err;
  EXPECT_TRUE(Has(r.err, "[stall] unhandled exception:")) << r.err;
}

TEST(CrashPieces, RegionTable) {
  // Many rows sit on region edges: 0x81FFFFFF is the last byte below the image and 0x82000000 its
  // first, and 0xBFFEFFFF and 0xBFFF0000 are neighbours in different regions.
  struct Row {
    uint32_t address;
    const char* region;
  } rows[] = {{0x10, "the NULL page"},
              {0x1000, "the 4 KB-page virtual arena"},
              {0x7FDFFFFF, "the 64 KB-page virtual arena"},
              {0x81FFFFFF, "unmapped space below the image"},
              {0x82000000, "the XEX image"},
              {0x83C40000, "the indirect-dispatch table"},
              {0x83C58970, "unmapped space below the user heap"},
              {0x9FEFFFFF, "the halffit user arena"},
              {0x9FF80000, "unmapped space below the physical arena"},
              {0xBFFEFFFF, "the physical arena (cached view)"},
              {0xBFFF0000, "the write-combined/uncached views"}};
  for (const Row& row : rows)
    EXPECT_STREQ(crash::RegionName(row.address), row.region) << std::hex << row.address;
}

TEST(CrashPieces, AppendNeverWritesPastItsBuffer) {
  // Append is told of only 6 of the 8 bytes, so the Z at index 6 shows any write past the limit.
  // Those 6 hold five characters and the terminator.
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  int pos = crash::Append(buf, 6, 0, "%s", "abcdefgh");
  EXPECT_EQ(pos, 5);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(buf[6], 'Z');
  EXPECT_EQ(crash::Append(buf, 6, pos, "more"), 5) << "a full buffer takes nothing";
  // A negative position comes back unchanged, so an error carries through a series of appends.
  EXPECT_EQ(crash::Append(buf, 6, -1, "x"), -1);
}

// A back chain of `frames` frames above `top`, each 0x100 bytes, returning into .text
// except at `offTextAt` (0: never).
uint32_t BuildChain(uint32_t area, int frames, int offTextAt) {
  uint8_t* base = g_memory.base;
  uint32_t sp = area;
  for (int i = 1; i <= frames; ++i) {
    uint32_t next = sp + 0x100;
    // A frame's first word points to the caller's frame, and the return address lies 8 bytes below
    // that frame. Return i is 0x82200000 + 4 * i, so the frame number can be read from it.
    PPC_STORE_U32(sp, next);
    PPC_STORE_U32(next - 8, i == offTextAt ? 0x12345678u : 0x82200000u + 4u * uint32_t(i));
    sp = next;
  }
  PPC_STORE_U32(sp, 0);  // the end of the chain
  return area;
}

TEST(CrashPieces, BackChainStopsAtItsFrameLimit) {
  EnsureTestGuestMemory();
  uint32_t area = TestGuestAlloc(0x4000);
  PPCContext ctx{};
  ctx.lr = 0x82200000;
  // lr supplies entry #0 and the chain supplies the rest. 40 frames are more than the limit of 24
  // entries, so the limit ends the walk and not the zero word. Entry #23 is 0x82200000 + 92, which
  // is 8220005C.
  ctx.r1.u64 = BuildChain(area, 40, 0);
  char buf[4096];
  int n = FormatGuestBacktrace(buf, sizeof buf, &ctx, "[t]");
  std::string text(buf, size_t(n));
  EXPECT_TRUE(Has(text, "[t]  #0 82200000  (lr)\n")) << text;
  EXPECT_TRUE(Has(text, "[t]  #23 8220005C  sp=")) << text;
  EXPECT_FALSE(Has(text, "#24")) << text;
}

TEST(CrashPieces, BackChainStopsAtTheWalkOffMark) {
  EnsureTestGuestMemory();
  uint32_t area = TestGuestAlloc(0x4000);
  PPCContext ctx{};
  // The third return address is outside .text, with seven good frames after it. Entry #3 is still
  // printed, with its mark and sp = area + 3 * 0x100, and then the walk stops.
  ctx.r1.u64 = BuildChain(area, 10, 3);
  char buf[4096];
  std::string text(buf, size_t(FormatGuestBacktrace(buf, sizeof buf, &ctx, "")));
  char want[80];
  std::snprintf(want, sizeof want, "  #3  12345678  sp=%08X  <- NOT .text (walk off)\n",
                area + 0x300);
  EXPECT_TRUE(Has(text, want)) << text;
  EXPECT_FALSE(Has(text, "#4")) << text;
}

TEST(CrashPieces, StallDumpWithoutAContextIsOneLine) {
  // A new thread, because the test's own thread may already have a guest context.
  std::thread([] {
    std::string err = CaptureStderr([] { RvDumpGuestBacktrace("probe"); });
    EXPECT_EQ(err, "[stall] probe: no guest context on this thread\n");
  }).join();
}
}  // namespace
