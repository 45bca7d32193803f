/*
 * Calls kernel imports through GuestCall, which supplies guest registers and guest memory, then
 * checks r3, the bytes left in that memory and the text printed to the error stream. Imports that
 * return are called in the test process itself. Those that end the process run inside RunInChild,
 * and the parent compares the exit code and captured error text afterwards. TgLanguage is tested
 * apart from these, through a gtest exit test whose exit code carries the language.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/kernel/system.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"

namespace {
// One query and its expected outcome. The list of bytes may be shorter than the 8-byte buffer, and
// then the rest of the buffer goes unchecked.
struct ConfigCase {
  uint32_t category, setting, size;
  uint32_t status;
  std::vector<uint8_t> bytes;  // what the buffer then holds (0xEE untouched)
};

TEST(SystemImports, ExGetXConfigSetting) {
  // The value is four big-endian bytes cut to the caller's size. With size 2 the language 00 00 00
  // 01 leaves 00 00 EE in the buffer, and with size 8 the fifth byte stays 0xEE because nothing is
  // written past the value.
  const ConfigCase cases[] = {
      {3, 9, 4, 0, {0, 0, 0, 1, 0xEE}},  // language: English unless TG_LANGUAGE says so
      {3, 9, 2, 0, {0, 0, 0xEE}},
      {3, 10, 4, 0, {0, 4, 0, 0}},
      {3, 12, 4, 0, {0, 0, 0, 1}},
      {3, 14, 8, 0, {0, 0, 0, 103, 0xEE}},
      {3, 11, 4, 0, {0, 0, 0, 0}},
      {0x10003, 0x10009, 4, 0, {0, 0, 0, 1}},  // only the low 16 bits count
      {2, 2, 4, 0, {0, 0, 0x10, 0}},
      {2, 3, 4, 0xC0000001u, {0xEE, 0xEE, 0xEE, 0xEE}},
      {7, 1, 4, 0xC0000001u, {0xEE}},
  };
  for (const ConfigCase& c : cases) {
    GuestCall g;
    uint32_t buffer = g.Alloc(8), required = g.Alloc(4);
    // The fill makes a byte that was skipped differ from one that was written as zero.
    std::memset(g.base + buffer, 0xEE, 8);
    g.Put32(required, 0xEEEEEEEE);
    g.Arg(1, c.category);
    g.Arg(2, c.setting);
    g.Arg(3, buffer);
    g.Arg(4, c.size);
    g.Arg(5, required);
    g.Call(__imp__ExGetXConfigSetting);
    EXPECT_EQ(g.ctx.r3.u64, c.status) << c.category << "/" << c.setting;
    for (size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(g.base[buffer + i], c.bytes[i]) << c.category << "/" << c.setting << " byte " << i;
    // On success this is the full size of the setting, 4, even where the caller's size was 2 or 8.
    // On failure the cell keeps its fill.
    EXPECT_EQ(g.U32(required), c.status == 0 ? 4u : 0xEEEEEEEEu);
  }
}

// The record is 28 bytes long: 0x13 in byte 0, the second argument at offset 12, the third at 16
// and zeros elsewhere. The 0xEE fill shows that those zeros are really written, and byte 28 shows
// that the import stops there.
TEST(SystemImports, KeInitializeDpc) {
  GuestCall g;
  uint32_t dpc = g.Alloc(32);
  std::memset(g.base + dpc, 0xEE, 32);
  g.Arg(1, dpc);
  g.Arg(2, 0x82345678);
  g.Arg(3, 0xCAFE);
  g.Call(__imp__KeInitializeDpc);
  EXPECT_EQ(g.ctx.r3.u64, dpc);
  EXPECT_EQ(g.base[dpc], 0x13);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(g.base[dpc + i], 0) << i;
  EXPECT_EQ(g.U32(dpc + 12), 0x82345678u);
  EXPECT_EQ(g.U32(dpc + 16), 0xCAFEu);
  for (int i = 20; i < 28; ++i) EXPECT_EQ(g.base[dpc + i], 0) << i;
  EXPECT_EQ(g.base[dpc + 28], 0xEE);
}

TEST(SystemImports, SimpleAnswers) {
  // The incoming r3 differs from the expected answer in each row, so an import that left r3 alone
  // would fail.
  struct Case {
    void (*import)(PPCContext&, uint8_t*);
    uint64_t r3in, r3out;
  } cases[] = {
      {__imp__XGetAVPack, 5, 0},
      {__imp__XGetGameRegion, 5, 0x3FF},
      {__imp__XGetLanguage, 5, 1},
      {__imp__KeLockL2, 5, 0},
      {__imp__KeUnlockL2, 5, 0},
      {__imp__XexUnloadImage, 5, 0},
      {__imp__XexCheckExecutablePrivilege, 32, 0},  // no header is read for 32
      {__imp__XexCheckExecutablePrivilege, 3, 0},   // no header published
  };
  for (const Case& c : cases) {
    GuestCall g;
    g.ctx.r3.u64 = c.r3in;
    g.Call(c.import);
    EXPECT_EQ(g.ctx.r3.u64, c.r3out);
  }
}

TEST(SystemImports, SystemVersionOnlyForTheSessionCodeWhileOnline) {
  // The import gets no arguments here. The three rows differ in lr, the return address that tells
  // it who is calling.
  for (uint64_t lr : {0x82606770ull, 0x82606D30ull, 0x82100000ull}) {
    GuestCall g;
    g.ctx.lr = lr;
    g.Call(__imp__XamGetSystemVersion);
    EXPECT_EQ(g.ctx.r3.u64, 0u) << "offline: no caller is told a version";
  }
}

TEST(SystemImports, CompareStringN) {
  // The result is the difference of the first unequal bytes, or 1 or -1 when one string is a
  // prefix of the other. Bytes count as unsigned: 0xF0 against 'a' gives 240 - 97 = 143, where
  // signed characters would give a negative number. The lengths bound the comparison, so "abX" and
  // "abY" are equal at length 2.
  struct Case {
    const char* a;
    uint32_t lengthA;
    const char* b;
    uint32_t lengthB;
    uint32_t fold;
    int32_t result;
  } cases[] = {
      {"abc", 3, "ABD", 3, 1, 'C' - 'D'}, {"abc", 3, "ABC", 3, 1, 0},
      {"abc", 3, "ABC", 3, 0, 'a' - 'A'}, {"ab", 2, "abc", 3, 0, -1},
      {"abcd", 4, "abc", 3, 0, 1},        {"abX", 2, "abY", 2, 0, 0},
      {nullptr, 0, nullptr, 0, 0, 0},     {"a", 1, nullptr, 0, 0, 1},
      {nullptr, 0, "a", 1, 0, -1},        {"\xF0", 1, "a", 1, 0, 0xF0 - 'a'},
  };
  for (const Case& c : cases) {
    GuestCall g;
    // A null row passes guest address 0 with length 0, which must compare like an empty string.
    g.Arg(1, c.a ? g.Str(c.a) : 0);
    g.Arg(2, c.lengthA);
    g.Arg(3, c.b ? g.Str(c.b) : 0);
    g.Arg(4, c.lengthB);
    g.Arg(5, c.fold);
    g.Call(__imp__RtlCompareStringN);
    // The 32-bit result is zero-extended into r3: -1 has to appear as 0x00000000FFFFFFFF, not as
    // 64 one bits.
    EXPECT_EQ(g.ctx.r3.u64, uint64_t(uint32_t(c.result)))
        << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
}

// The import's own "[kcall]" line may come first; the text must end the output.
bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test has to come first. With a tail longer than the text the unsigned subtraction
  // would wrap, and compare would throw for a position past the end.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds the exception record that RtlRaiseException takes as a request to name a thread: the code
// at offset 0, the guest address of the name at 24 and the thread id at 28. A null name is stored
// as address 0.
uint32_t NamingRecord(GuestCall& g, const char* name, uint32_t tid) {
  uint32_t record = g.Alloc(32);
  g.Put32(record, 0x406D1388);
  g.Put32(record + 24, name ? g.Str(name) : 0);
  g.Put32(record + 28, tid);
  return record;
}

std::string HostThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SystemImports, ThreadNamingNamesTheCallingThread) {
  GuestCall g;
  uint32_t self = GuestThread::GetCurrentThreadId();
  // Guest threads register their host thread when they start running.
  RegisterHostThread(self, pthread_self());
  // The id 0xFFFFFFFF stands for the calling thread, so the expected line shows the same id as
  // target and as caller.
  g.Arg(1, NamingRecord(g, "Harbor Audio Mixer Thread", 0xFFFFFFFF));
  uint64_t r3 = g.ctx.r3.u64;
  std::string err = CaptureStderr([&] { g.Call(__imp__RtlRaiseException); });
  char want[128];
  std::snprintf(want, sizeof(want),
                "[kernel] thread named 'Harbor Audio Mixer Thread' guest tid=%08X (by %08X)\n",
                self, self);
  EXPECT_TRUE(EndsWith(err, want)) << err;
  EXPECT_EQ(g.ctx.r3.u64, r3) << "r3 is left as it was";
  // The printed line carries the full name, while the host's copy is cut after "Harbor Audio Mi".
  EXPECT_EQ(HostThreadName(), "Harbor Audio Mi") << "host names keep 15 characters";
}

TEST(SystemImports, ThreadNamingOfAnUnknownThreadIsNotBound) {
  GuestCall g;
  uint32_t self = GuestThread::GetCurrentThreadId();
  // Read at the start because an earlier test in this process may have renamed the thread already.
  std::string before = HostThreadName();
  // Two cases in one record: the null name prints as '?', and the id 0x12340 belongs to no
  // registered host thread, so no thread may be renamed.
  g.Arg(1, NamingRecord(g, nullptr, 0x12340));
  std::string err = CaptureStderr([&] { g.Call(__imp__RtlRaiseException); });
  char want[128];
  std::snprintf(want, sizeof(want),
                "[kernel] thread named '?' guest tid=00012340 (by %08X) — NOT BOUND to a host "
                "thread\n",
                self);
  EXPECT_TRUE(EndsWith(err, want)) << err;
  EXPECT_EQ(HostThreadName(), before);
}

// The fatal paths: their line is on the error stream before the process ends.
TEST(SystemExits, OtherExceptionCodesAbortAfterTheirLine) {
  ProcessResult r = RunInChild([] {
    GuestCall g;
    uint32_t record = g.Alloc(32);
    g.Put32(record, 0xC0000005);
    g.Arg(1, record);
    g.Call(__imp__RtlRaiseException);
  });
  // RunInChild reports death by a signal as 128 plus the signal number.
  EXPECT_EQ(r.exitCode, 128 + SIGABRT);
  char want[128];
  // The expected address is kData because the record is the first block the child allocates.
  // Another Alloc ahead of it would break the match.
  std::snprintf(want, sizeof(want),
                "[kernel] RtlRaiseException(code=0xC0000005 record=0x%X) — no SEH support, "
                "aborting\n",
                GuestCall::kData);
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST(SystemExits, KeBugCheckPrintsTheBackChainAndAborts) {
  ProcessResult r = RunInChild([] {
    GuestCall g;
    // Three frames: each back-chain word points to the caller's frame, whose return
    // address sits 8 bytes below it. The middle return address lies outside the image.
    uint32_t sp = g.ctx.r1.u32, f1 = sp + 0x100, f2 = f1 + 0x100, f3 = f2 + 0x100;
    g.Put32(sp, f1);
    g.Put32(f1 - 8, 0x82400010);
    g.Put32(f1, f2);
    g.Put32(f2 - 8, 0x12345678);
    g.Put32(f2, f3);
    g.Put32(f3 - 8, 0x82500020);
    g.Put32(f3, 0);  // end of the chain
    g.ctx.lr = 0x829A0104;
    g.Arg(1, 0x2A);
    g.Arg(2, 0x44);
    g.Arg(3, 0x55);
    g.Call(__imp__KeBugCheck);
  });
  EXPECT_EQ(r.exitCode, 128 + SIGABRT);
  // The trace starts with lr and follows the chain from r1. The word 12345678 is left out, but the
  // walk goes on past it to 82500020 and ends at the zero link.
  EXPECT_NE(r.err.find("[kernel] KeBugCheck(0x2A) lr=829A0104 r4=00000044 r5=00000055 — guest "
                       "fatal, aborting\n[kernel] guest backtrace: 829A0104 <- 82400010 <- "
                       "82500020\n"),
            std::string::npos)
      << r.err;
}

TEST(SystemExits, KeBugCheckExAborts) {
  ProcessResult r = RunInChild([] {
    GuestCall g;
    // Loads 0x10, 0x20, 0x30 and 0x40, so swapped arguments would show in the printed line.
    for (int k = 1; k <= 4; ++k) g.Arg(k, 0x10u * uint32_t(k));
    g.Call(__imp__KeBugCheckEx);
  });
  EXPECT_EQ(r.exitCode, 128 + SIGABRT);
  EXPECT_NE(r.err.find("[kernel] KeBugCheckEx(0x10, 0x20, 0x30, 0x40) — aborting\n"),
            std::string::npos)
      << r.err;
}

TEST(SystemExits, TitleExitRequestsEndWithZero) {
  // With hal set the path is ignored and the first argument is 1, the number in the expected text.
  // A null path without hal is a launch with address 0.
  struct Case {
    const char* path;  // XamLoaderLaunchTitle's path; null for HalReturnToFirmware
    bool hal;
    std::string reason;
  } cases[] = {
      {nullptr, true, "HalReturnToFirmware(1)"},
      {"game:\\default.xex", false, "XamLoaderLaunchTitle(\"game:\\default.xex\", 0x7)"},
      {nullptr, false, "XamLoaderLaunchTitle(NULL (dashboard), 0x7)"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunInChild([&] {
      // An exit handler must not run: the process ends at once.
      std::atexit([] { std::fprintf(stderr, "EXIT HANDLER RAN\n"); });
      GuestCall g;
      g.Arg(1, c.hal ? 1 : c.path ? g.Str(c.path) : 0);
      g.Arg(2, 7);
      g.Call(c.hal ? __imp__HalReturnToFirmware : __imp__XamLoaderLaunchTitle);
      std::fprintf(stderr, "RETURNED\n");
    });
    EXPECT_EQ(r.exitCode, 0) << c.reason;
    // The request line must be the last output, so this check also fails if the exit handler ran
    // or the import returned, since both would print after it.
    EXPECT_TRUE(
        EndsWith(r.err, "[kernel] " + c.reason + " — title requested exit; quitting to desktop\n"))
        << r.err;
  }
}

TEST(SystemExits, LaunchReasonIsCutTo191Characters) {
  ProcessResult r = RunInChild([] {
    GuestCall g;
    g.Arg(1, g.Str(std::string(400, 'p')));
    g.Call(__imp__XamLoaderLaunchTitle);
  });
  EXPECT_EQ(r.exitCode, 0);
  // The opening text up to and including the quote is 22 characters long, which leaves 191 - 22 =
  // 169 of the 400 letters. The closing quote and the second argument are cut off.
  std::string reason = "XamLoaderLaunchTitle(\"" + std::string(191 - 22, 'p');
  EXPECT_TRUE(
      EndsWith(r.err, "[kernel] " + reason + " — title requested exit; quitting to desktop\n"))
      << r.err;
}

// The language is fixed at its first call, so each case runs in a freshly started copy of
// this program (a forked one could inherit a value already fixed).
TEST(TgLanguage, ReportsAForcedLanguageOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The third member is a regular expression matched against the child's error output, hence the
  // escaped brackets and dots. Rejected values fall back to language 1.
  struct Case {
    const char* value;
    int language;
    const char* line;
  } cases[] = {
      {"5", 5, "\\[kernel\\] TG_LANGUAGE=5: console language forced\n"},
      {"9", 1, "\\[kernel\\] TG_LANGUAGE=9 is not 1\\.\\.8 .* ignored\n"},
      {"es", 1, "\\[kernel\\] TG_LANGUAGE=es is not 1\\.\\.8 .* ignored\n"},
  };
  for (const Case& c : cases) {
    // The child exits with the language it got. Codes 100 and 101 lie outside the expected
    // languages and mark a second call that returned another value or printed again.
    EXPECT_EXIT(
        {
          setenv("TG_LANGUAGE", c.value, 1);
          int first = TgLanguage();
          std::string again = CaptureStderr([&] {
            if (TgLanguage() != first) _exit(100);
          });
          _exit(again.empty() ? first : 101);
        },
        ::testing::ExitedWithCode(c.language), c.line)
        << c.value;
  }
}
}  // namespace
