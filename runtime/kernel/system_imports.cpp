// Bug checks, the title's exit requests, thread naming, console configuration, language,
// region and privilege queries, and the other once-in-a-while system services.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/rtl.h"
#include "runtime/kernel/system.h"
#include "runtime/kernel/xex.h"

// Carries out the title's exit requests, reports its fatal errors and answers small system queries
// from settings, constants and the image header. Exit requests build a reason text and end here:
// renderer statistics and the pipeline cache are dealt with first, because TgFlushAndExit ends the
// process. Bug checks and unsupported exceptions print their registers or codes and abort instead.
// The configuration import and XGetLanguage share TgLanguage, so the title hears one language from
// both.
void TitleRequestedExit(const char* reason) {
  std::fprintf(stderr, "[kernel] %s — title requested exit; quitting to desktop\n", reason);
  VkRenderer_DumpStats();
  VkRenderer_SavePipelineCache();
  TgFlushAndExit(0);
}

int TgLanguage() {
  // C++ runs this initialiser once even when several threads arrive together, so later calls
  // return the stored id without reading the environment again.
  static const int language = [] {
    int id = Settings_EffectiveLanguage();
    if (const char* v = std::getenv("TG_LANGUAGE")) {
      uint64_t n = 0;
      if (Env_ParseNumber(v, 1, 8, &n))
        std::fprintf(stderr, "[kernel] TG_LANGUAGE=%d: console language forced\n", int(n));
      else
        std::fprintf(stderr, "[kernel] TG_LANGUAGE=%s is not 1..8 — ignored\n", v);
    }
    return id;
  }();
  return language;
}

namespace {
constexpr uint32_t kImageStart = 0x82000000;
constexpr uint32_t kImageEnd = 0x82B40000;
constexpr uint32_t kThreadNamingCode = 0x406D1388;

void PrintGuestBackChain(PPCContext& ctx, uint8_t* base) {
  std::fprintf(stderr, "[kernel] guest backtrace: %08X", uint32_t(ctx.lr));
  uint32_t sp = ctx.r1.u32;
  // Walks the saved stack pointers upward, at most 24 links, and stops at a stack pointer inside
  // the first 4 KB.
  for (int links = 0; links < 24 && sp > 0xFFF; ++links) {
    uint32_t next = PPC_LOAD_U32(sp);
    // Each link must lie above the last, which rules out cycles in a damaged stack; the upper
    // bound keeps the next 4-byte read below the top of the address space.
    if (next <= sp || next > 0xFFFFFFF7u) break;
    // The return address is read from 8 bytes below the caller's frame and printed only if it
    // falls inside the image range; other values are skipped but the walk goes on.
    uint32_t ret = PPC_LOAD_U32(next - 8);
    if (ret >= kImageStart && ret < kImageEnd) std::fprintf(stderr, " <- %08X", ret);
    sp = next;
  }
  std::fprintf(stderr, "\n");
}

// A configuration value, or false for a request the console does not answer.
bool XConfigValue(uint16_t category, uint16_t setting, uint32_t& value) {
  // Every setting of category 3 gets an answer, unlisted ones 0. In category 2 only setting 2
  // does, and the rest make the import return an error status.
  if (category == 3) {
    switch (setting) {
      case 9:
        value = uint32_t(TgLanguage());
        break;
      case 10:
        value = 0x40000;
        break;
      case 12:
        value = 1;
        break;
      case 14:
        value = 103;
        break;
      default:
        value = 0;
        break;
    }
    return true;
  }
  if (category == 2 && setting == 2) {
    value = 0x1000;
    return true;
  }
  return false;
}
}  // namespace

TG_IMPORT_NO_CONTEXT(KeBugCheck) {
  std::fprintf(stderr,
               "[kernel] KeBugCheck(0x%X) lr=%08X r4=%08X r5=%08X — guest fatal, aborting\n",
               ctx.r3.u32, uint32_t(ctx.lr), ctx.r4.u32, ctx.r5.u32);
  PrintGuestBackChain(ctx, base);
  TgFatalAbort();
}

TG_IMPORT_NO_CONTEXT(KeBugCheckEx) {
  (void)base;
  std::fprintf(stderr, "[kernel] KeBugCheckEx(0x%X, 0x%X, 0x%X, 0x%X) — aborting\n", ctx.r3.u32,
               ctx.r4.u32, ctx.r5.u32, ctx.r6.u32);
  TgFatalAbort();
}

TG_IMPORT_NO_CONTEXT(HalReturnToFirmware) {
  (void)base;
  char reason[64];
  std::snprintf(reason, sizeof(reason), "HalReturnToFirmware(%u)", ctx.r3.u32);
  TitleRequestedExit(reason);
}

TG_IMPORT_NO_CONTEXT(XamLoaderLaunchTitle) {
  uint32_t path = ctx.r3.u32;
  // The path is read only when it is nonzero, and at most 256 characters of it.
  std::string title = path == 0 ? std::string() : std::string(GuestString(base, path, 256));
  char reason[192];
  // snprintf bounds the text to 192 bytes, so a long path is cut in the log line.
  std::snprintf(reason, sizeof(reason), "XamLoaderLaunchTitle(%s%s%s, 0x%X)", path ? "\"" : "",
                path ? title.c_str() : "NULL (dashboard)", path ? "\"" : "", ctx.r4.u32);
  TitleRequestedExit(reason);
}

TG_IMPORT_NO_CONTEXT(RtlRaiseException) {
  uint32_t record = ctx.r3.u32;
  uint32_t code = record == 0 ? 0 : PPC_LOAD_U32(record);
  // Only the thread-naming exception is handled, and it needs a record to read from. Any other
  // code ends the process, since no guest handler can be run.
  if (code != kThreadNamingCode || record == 0) {
    std::fprintf(stderr,
                 "[kernel] RtlRaiseException(code=0x%X record=0x%X) — no SEH support, aborting\n",
                 code, record);
    TgFatalAbort();
  }
  // The name pointer and thread id are the second and third exception parameters, which start at
  // offset 20 of the record.
  uint32_t nameAddress = PPC_LOAD_U32(record + 24);
  uint32_t tid = PPC_LOAD_U32(record + 28);
  uint32_t caller = GuestThread::GetCurrentThreadId();
  // An id of 0xFFFFFFFF means the thread that raised the exception.
  if (tid == 0xFFFFFFFFu) tid = caller;
  std::string name =
      nameAddress == 0 ? std::string("?") : std::string(GuestString(base, nameAddress, 256));
  const char* suffix = " — NOT BOUND to a host thread";
  if (GuestThread::BindHostName(tid, name.c_str())) {
    // Pinning looks the thread up by name, so it runs only after the name has been bound.
    GuestThread::PinHostByName(name.c_str());
    suffix = "";
  }
  std::fprintf(stderr, "[kernel] thread named '%s' guest tid=%08X (by %08X)%s\n", name.c_str(), tid,
               caller, suffix);
}

TG_IMPORT_NO_CONTEXT(KeLockL2) {
  (void)base;
  GuestResult(ctx, 0);
}

TG_IMPORT_NO_CONTEXT(KeUnlockL2) {
  (void)base;
  GuestResult(ctx, 0);
}

TG_IMPORT(ExGetXConfigSetting) {
  GuestArgs a{ctx, base};
  uint32_t value = 0;
  if (!XConfigValue(uint16_t(a.U32(1)), uint16_t(a.U32(2)), value)) {
    GuestResult(ctx, 0xC0000001u);
    return;
  }
  if (uint32_t buffer = a.U32(3)) {
    // The size is taken as 16 bits and capped at the value's 4 bytes, which also keeps the shift
    // below from going negative.
    uint32_t n = std::min<uint32_t>(a.U32(4) & 0xFFFF, 4);
    // The most significant byte goes first: 0x40000 is written as 00 04 00 00.
    for (uint32_t i = 0; i < n; ++i) PPC_STORE_U8(buffer + i, uint8_t(value >> (24 - 8 * i)));
  }
  // Written even without a buffer, so a caller can pass null to ask for the size.
  if (auto* required = a.Ptr<be<uint32_t>>(5)) *required = 4;
  GuestResult(ctx, 0);
}

TG_IMPORT(KeInitializeDpc) {
  GuestArgs a{ctx, base};
  uint32_t dpc = a.U32(1);
  if (dpc == 0) return;
  // The whole 28-byte record is cleared first because the stores below fill only 9 of its bytes.
  for (uint32_t i = 0; i < 28; ++i) PPC_STORE_U8(dpc + i, 0);
  PPC_STORE_U8(dpc, 0x13);
  PPC_STORE_U32(dpc + 12, a.U32(2));
  PPC_STORE_U32(dpc + 16, a.U32(3));
}

TG_IMPORT(XexCheckExecutablePrivilege) {
  uint32_t privilege = GuestArgs{ctx, base}.U32(1);
  uint32_t granted = 0;
  // Shifting a 32-bit word by 32 or more is undefined in C++, so larger numbers are answered as
  // not granted.
  if (privilege < 32) {
    uint32_t field = XexHeaderField(0, 0x00030000);
    // The privilege number picks one bit: 10 against a word of 0x400 gives 1. An absent header
    // field grants nothing.
    if (field != 0) granted = (PPC_LOAD_U32(field) >> privilege) & 1;
  }
  GuestResult(ctx, granted);
}

TG_IMPORT(XGetLanguage) { GuestResult(ctx, uint32_t(TgLanguage())); }

TG_IMPORT(XGetAVPack) { GuestResult(ctx, 0); }

TG_IMPORT(XGetGameRegion) { GuestResult(ctx, 0x3FF); }

TG_IMPORT_NO_CONTEXT(XexUnloadImage) {
  (void)base;
  GuestResult(ctx, 0);
}

// Only the title's online-session code is told the newer system version, and only while
// online play is on.
TG_IMPORT_NO_CONTEXT(XamGetSystemVersion) {
  (void)base;
  uint32_t lr = uint32_t(ctx.lr);
  bool sessionCaller =
      (lr >= 0x82606770 && lr < 0x826068A0) || (lr >= 0x82606D30 && lr < 0x82606E28);
  GuestResult(ctx, sessionCaller && QnetSession_Enabled() ? 0x200CE900u : 0);
}

TG_IMPORT(RtlCompareStringN) {
  GuestArgs a{ctx, base};
  uint32_t first = a.U32(1), second = a.U32(3);
  uint32_t firstLength = a.U32(2), secondLength = a.U32(4);
  bool fold = a.U32(5) != 0;
  if (first == 0 || second == 0) {
    // A null string sorts before a non-null one, and two nulls are equal.
    GuestResult(ctx, first == second ? 0 : first == 0 ? 0xFFFFFFFFu : 1);
    return;
  }
  uint32_t n = std::min(firstLength, secondLength);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t x = PPC_LOAD_U8(first + i), y = PPC_LOAD_U8(second + i);
    if (fold) {
      // Folding covers the ASCII letters a to z only; other bytes compare as they are.
      if (x >= 0x61 && x <= 0x7A) x -= 0x20;
      if (y >= 0x61 && y <= 0x7A) y -= 0x20;
    }
    if (x != y) {
      // The unsigned difference wraps to a negative number for a signed reader: 0x41 - 0x42 gives
      // 0xFFFFFFFF, or -1.
      GuestResult(ctx, x - y);
      return;
    }
  }
  // With an equal common part the shorter string sorts first: lengths 2 and 3 give -1.
  GuestResult(ctx, firstLength - secondLength);
}
