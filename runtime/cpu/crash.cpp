// The fault path runs in a damaged process: fixed buffers on the stack, one write per
// finished piece of the report, no heap, no stdio buffering.
#include "runtime/cpu/crash.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/threads.h"

namespace {
// Counts the reports begun in the process. Handler and PPCReportUntranslatedCall share it, so a
// fault inside either report is recognised as a nested one.
std::atomic<int> g_reported{0};

constexpr uint32_t kCodeEnd = PPC_CODE_BASE + PPC_CODE_SIZE;
constexpr uint32_t kImageEnd = PPC_IMAGE_BASE + PPC_IMAGE_SIZE;
// Each 4-byte code word has an 8-byte host pointer in the table, hence twice the code size: code
// offset 0x10 has its slot at table offset 0x20.
constexpr uint32_t kDispatchEnd = PPC_DISPATCH_BASE + 2 * PPC_CODE_SIZE;
constexpr size_t kAltStackSize = 64 * 1024;

// A region has no start of its own: it begins where the entry before it in kRegions ends.
struct Region {
  uint32_t below;
  const char* name;
};
// Must stay in ascending order, because RegionName takes the first entry whose bound lies above
// the address. The bounds are exclusive: 0x00001000 is already in the 4 KB-page arena.
constexpr Region kRegions[] = {
    {0x00001000, "the NULL page"},
    {0x40000000, "the 4 KB-page virtual arena"},
    {0x7FE00000, "the 64 KB-page virtual arena"},
    {PPC_IMAGE_BASE, "unmapped space below the image"},
    {kImageEnd, "the XEX image"},
    {kDispatchEnd, "the indirect-dispatch table"},
    {0x88000000, "unmapped space below the user heap"},
    {0x9FF00000, "the halffit user arena"},
    {0xA0000000, "unmapped space below the physical arena"},
    {0xBFFF0000, "the physical arena (cached view)"},
};
// Stops the build when the generated constants move the table's end, since the literal bounds
// after it hold only while kDispatchEnd stays below 0x88000000.
static_assert(kDispatchEnd == 0x83C58970u);

// A short write continues from where it stopped. An error drops the rest, as there is nowhere left
// to report it.
void Emit(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(2, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}
// Clamps a negative length to 0; converted to size_t it would become a huge one.
void Emit(const char* text, int length) { Emit(text, size_t(std::max(length, 0))); }

// Reads a big-endian guest word in host order. Nothing is checked here: the caller makes sure that
// the base is set and that all four bytes lie inside the 4 GiB space.
uint32_t Guest32(uint32_t guest) {
  return *reinterpret_cast<const be<uint32_t>*>(g_memory.base + guest);
}

bool InCode(uint32_t a) { return a >= PPC_CODE_BASE && a < kCodeEnd; }

int AppendRegisters(char* buf, int size, int pos, const PPCContext& c) {
  // gpr() is called on a non-const context, hence the cast; the registers are only read.
  const PPCRegister* r[32];
  for (unsigned i = 0; i < 32; ++i) r[i] = &const_cast<PPCContext&>(c).gpr(i);
  for (unsigned i = 0; i < 32; i += 4)
    pos =
        crash::Append(buf, size, pos, "r%-2u %08X  r%-2u %08X  r%-2u %08X  r%-2u %08X\n", i,
                      r[i]->u32, i + 1, r[i + 1]->u32, i + 2, r[i + 2]->u32, i + 3, r[i + 3]->u32);
  return pos;
}

// Adds hints, not verdicts, from ctr and the fault address. A zero ctr is tested first, whatever
// the fault address was. The next two cases need host address 0, which is what calling an empty
// slot's null pointer gives, and differ in whether ctr points into the image.
void Diagnose(char* buf, int size, int& pos, const PPCContext& c, uintptr_t guestFault,
              bool faultInGuest, uintptr_t fault) {
  const uint32_t ctr = c.ctr.u32, lr = uint32_t(c.lr);
  if (ctr == 0) {
    pos = crash::Append(buf, size, pos,
                        "LIKELY null indirect call: ctr is ZERO — the guest called through a "
                        "function pointer that was never written (an object whose "
                        "vtable/callback slot is still 0). The `bctrl` is at the guest address "
                        "just before lr=%08X.\n",
                        lr);
  } else if (fault == 0 && ctr >= PPC_IMAGE_BASE && ctr < kImageEnd) {
    const bool slot = InCode(ctr) && g_memory.FindFunction(ctr) != nullptr;
    pos = crash::Append(buf, size, pos, "LIKELY null indirect call: bctrl target %08X %s\n", ctr,
                        slot ? "IS in the dispatch table (so this is not it)"
                             : "is NOT in the dispatch table — unrecompiled, or a bad vtable slot");
  } else if (fault == 0) {
    pos = crash::Append(buf, size, pos,
                        "LIKELY indirect call through a CORRUPT pointer: ctr=%08X is outside the "
                        "image (%08X..%08X), so it is not an unrecompiled function — it is not a "
                        "code address at all.\n",
                        ctr, PPC_IMAGE_BASE, kImageEnd);
  }
  // The 4096-byte span allows for a field offset: an access at offset 0x18 from the status value
  // 0xC0000002 lands on 0xC000001A.
  if (faultInGuest && guestFault != 0 && guestFault >= 0xC0000002u &&
      guestFault < 0xC0000002u + 4096)
    pos = crash::Append(buf, size, pos,
                        "NOTE: this address is at/just past 0xC0000002 = STATUS_NOT_IMPLEMENTED. "
                        "That is what an unimplemented import returning a status where the guest "
                        "wanted a POINTER looks like (gotcha 42). Check the last [kcall] in the "
                        "log.\n");
}

// Sends the report in pieces, the riskier steps later, so a fault while one piece is being built
// loses only that piece. It never returns to the faulting code: every path ends in Bye.
void Handler(int sig, siginfo_t* info, void* context) {
  const uintptr_t fault = info != nullptr ? uintptr_t(info->si_addr) : 0;
  const unsigned long long pc =
      context != nullptr ? static_cast<unsigned long long>(
                               static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP])
                         : 0ull;
  // The first entry gets 0 and writes the full report, the second gets 1 and writes only the
  // truncation notice, and later ones exit at once. This bounds the recursion when reporting keeps
  // faulting.
  const int n = g_reported.fetch_add(1);
  if (n >= 2) crash::Bye();
  if (n == 1) {
    char line[256];
    int len = crash::Append(line, sizeof line, 0,
                            "\n!!! the crash reporter itself faulted: signal %d at %p, host pc "
                            "%016llX\n!!! the report above is TRUNCATED\n",
                            sig, reinterpret_cast<void*>(fault), pc);
    Emit(line, len);
    crash::Bye();
  }
  char buf[4096];
  int pos =
      crash::Append(buf, sizeof buf, 0, "\n=== guest fault: signal %d at host address %p ===\n",
                    sig, reinterpret_cast<void*>(fault));
  const PPCContext* ctx = g_ppcContext;
  const uint8_t* base = g_memory.base;
  // The lower bound is tested before the subtraction, which is unsigned and would wrap for an
  // address below the base. Inside the space the offset fits 32 bits, so the narrowing below loses
  // nothing.
  const bool faultInGuest =
      base != nullptr && fault >= uintptr_t(base) && fault - uintptr_t(base) < (uintptr_t(1) << 32);
  const uint32_t guestFault = faultInGuest ? uint32_t(fault - uintptr_t(base)) : 0;
  // Comes before the address tests because for SIGFPE si_addr is the address of the instruction,
  // not of any data, and would be reported as a fault outside guest space.
  if (sig == SIGFPE) {
    pos = crash::Append(buf, sizeof buf, pos,
                        "integer DIVISION BY ZERO (or INT_MIN / -1): a translated divw/divd had a "
                        "zero divisor — the console gives an undefined result, the host traps\n");
  } else if (faultInGuest) {
    pos = crash::Append(buf, sizeof buf, pos, "faulting GUEST address %08X  (%s)\n", guestFault,
                        crash::RegionName(guestFault));
    // The table is always readable: a fault in it is a store.
    if (guestFault >= PPC_DISPATCH_BASE && guestFault < kDispatchEnd)
      pos = crash::Append(buf, sizeof buf, pos,
                          "a STORE into the dispatch table, which is read-only once installed: "
                          "a guest write there would have chosen the host target of an "
                          "indirect call\n");
  } else if (ctx != nullptr && ctx->ctr.u32 == 0) {
    pos = crash::Append(buf, sizeof buf, pos,
                        "the faulting address is outside the guest space, but ctr is 0 — read it "
                        "as a null indirect call, not as a host bug\n");
  } else {
    pos = crash::Append(buf, sizeof buf, pos,
                        "the faulting address is OUTSIDE the 4 GB guest space — this is a "
                        "host-side bug, not a guest one\n");
  }
  pos = crash::Append(buf, sizeof buf, pos,
                      "guest thread id %08X\nhost pc %016llX (addr2line this)\n",
                      GuestThread::GetCurrentThreadId(), pc);
  Emit(buf, pos);
  // The loader's lookup is not async-signal-safe: it runs only once the lines above are out.
  Dl_info dl{};
  if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &dl) != 0 && dl.dli_fname != nullptr) {
    // Starts again at 0 because the text before it is already out. The offset is relative to the
    // module's load address; the symbol name is left out when dladdr finds none.
    pos = crash::Append(
        buf, sizeof buf, 0, "  = %s + 0x%llX (log-only; addr2line the RAW pc)%s%s\n", dl.dli_fname,
        pc - reinterpret_cast<unsigned long long>(dl.dli_fbase),
        dl.dli_sname != nullptr ? " in " : "", dl.dli_sname != nullptr ? dl.dli_sname : "");
    Emit(buf, pos);
  }
  // Everything below reads the guest context, so a thread without one ends its report here.
  if (ctx == nullptr) {
    static const char kNoContext[] =
        "no guest context on this thread (the fault is in host code)\n=== end guest fault ===\n";
    Emit(kNoContext, sizeof kNoContext - 1);
    crash::Bye();
  }
  pos = crash::Append(buf, sizeof buf, 0, "lr=%08X ctr=%08X r1(sp)=%08X r13(pcr)=%08X\n",
                      uint32_t(ctx->lr), ctx->ctr.u32, ctx->r1.u32, ctx->r13.u32);
  // A division fault says what it is already; ctr says nothing about it.
  if (sig != SIGFPE) Diagnose(buf, sizeof buf, pos, *ctx, guestFault, faultInGuest, fault);
  pos = AppendRegisters(buf, sizeof buf, pos, *ctx);
  // The registers go out before the back chain is walked, since the walk reads guest memory
  // through a possibly damaged stack pointer.
  Emit(buf, pos);
  pos = crash::Append(buf, sizeof buf, 0, "guest backtrace (lr first):\n");
  // FormatGuestBacktrace returns the length of its own text, so it is added to pos, whereas Append
  // returns the new end.
  pos += FormatGuestBacktrace(buf + pos, int(sizeof buf) - pos, ctx, "");
  Emit(buf, pos);
  // The backtrace is already out. Without this reset it would be printed again with the end marker
  // when there is no guest memory to peek at.
  pos = 0;
  if (base != nullptr) {
    const struct {
      const char* label;
      uint32_t value;
    } peeks[] = {{"[r3] ", ctx->r3.u32}, {"[r4] ", ctx->r4.u32}, {"[r11]", ctx->r11.u32}};
    for (const auto& p : peeks) {
      // Skips values in the null page and those too close to the top for eight words: from
      // 0xFFFFFFDF the last byte read is 0xFFFFFFFE.
      if (p.value < 4096 || p.value > 0xFFFFFFDFu) continue;
      pos = crash::Append(buf, sizeof buf, pos, "%s %08X:", p.label, p.value);
      for (uint32_t i = 0; i < 8; ++i)
        pos = crash::Append(buf, sizeof buf, pos, " %08X", Guest32(p.value + 4 * i));
      pos = crash::Append(buf, sizeof buf, pos, "\n");
    }
  }
  pos = crash::Append(buf, sizeof buf, pos, "=== end guest fault ===\n");
  Emit(buf, pos);
  crash::Bye();
}

// Why a target has no translated function, in the order the lookup's test fails.
const char* UntranslatedReason(uint32_t target) {
  // The first failing test gives the reason, so target 0 is called below the code range although
  // it is aligned.
  if (target < PPC_CODE_BASE) return "below the code range";
  if (target >= kCodeEnd) return "past the code range";
  if ((target & 3u) != 0) return "not 4-byte aligned";
  return "an empty dispatch slot (no translated function starts there)";
}
}  // namespace

// Writes the same kind of report as Handler, but from an ordinary call before anything has
// faulted, so there is no signal, fault address or host pc to show. It does not return.
void PPCReportUntranslatedCall(uint32_t target) {
  // A second report (another thread, or a fault in this one) only ends the process.
  if (g_reported.fetch_add(1) != 0) crash::Bye();
  char buf[4096];
  int pos = crash::Append(buf, sizeof buf, 0,
                          "\n=== guest fault: indirect call to an untranslated address %08X ===\n"
                          "the target is %s, in %s; nothing was run there\n",
                          target, UntranslatedReason(target), crash::RegionName(target));
  const PPCContext* ctx = g_ppcContext;
  pos = crash::Append(buf, sizeof buf, pos, "guest thread id %08X\n",
                      GuestThread::GetCurrentThreadId());
  if (ctx == nullptr) {
    pos = crash::Append(buf, sizeof buf, pos,
                        "no guest context on this thread\n=== end guest fault ===\n");
    Emit(buf, pos);
    crash::Bye();
  }
  pos = crash::Append(buf, sizeof buf, pos, "lr=%08X ctr=%08X r1(sp)=%08X r13(pcr)=%08X\n",
                      uint32_t(ctx->lr), ctx->ctr.u32, ctx->r1.u32, ctx->r13.u32);
  if (target == 0)
    pos = crash::Append(buf, sizeof buf, pos,
                        "LIKELY null indirect call: ctr is ZERO — the guest called through a "
                        "function pointer that was never written. The `bctrl` is at the guest "
                        "address just before lr=%08X.\n",
                        uint32_t(ctx->lr));
  pos = AppendRegisters(buf, sizeof buf, pos, *ctx);
  Emit(buf, pos);
  pos = crash::Append(buf, sizeof buf, 0, "guest backtrace (lr first):\n");
  pos += FormatGuestBacktrace(buf + pos, int(sizeof buf) - pos, ctx, "");
  pos = crash::Append(buf, sizeof buf, pos, "=== end guest fault ===\n");
  Emit(buf, pos);
  crash::Bye();
}

namespace {
// The calling thread's alternate signal stack, released when the thread ends.
struct AltStack {
  // Stays null when this thread owns no stack, including when another one was already in place;
  // the destructor then leaves that one alone.
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    // The stack is disabled before it is unmapped, so the kernel never holds a pointer to released
    // memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackSize);
  }
};
// The kernel keeps the alternate stack per thread, so its owner is per thread too.
thread_local AltStack t_altStack;
}  // namespace

namespace crash {
// vsnprintf returns the length the text would have needed, so the result is clamped to size - 1.
// With size 16 and pos 10, a 20-character text stores 5 characters and returns 15; later calls
// then add nothing.
int Append(char* buf, int size, int pos, const char* fmt, ...) {
  if (pos < 0 || pos >= size - 1) return pos;
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf + pos, size_t(size - pos), fmt, args);
  va_end(args);
  if (n < 0) return pos;
  return pos + n >= size - 1 ? size - 1 : pos + n;
}

// For example, 0x84000000 is past kDispatchEnd but below 0x88000000, so it is unmapped space below
// the user heap. Addresses from 0xBFFF0000 up match no entry.
const char* RegionName(uint32_t guest) {
  for (const Region& r : kRegions)
    if (guest < r.below) return r.name;
  return "the write-combined/uncached views";
}

void Bye() {
  TgFlushLog(2000);
  // _exit runs no exit handlers or destructors and flushes no stdio, so the log has to be flushed
  // first. 139 is 128 + 11, a shell's code for death by SIGSEGV, used here whatever the cause.
  _exit(139);
}
}  // namespace crash

// Follows the chain of saved stack pointers. The word at sp is the caller's sp, and the return
// address lies 8 bytes below that: with 0x70001080 stored at sp 0x70001000, it is read from
// 0x70001078.
int FormatGuestBacktrace(char* buf, int size, const PPCContext* ctx, const char* prefix) {
  int pos = 0;
  if (size > 0) buf[0] = '\0';
  // Frame 0 comes from the register alone, so there is a line even when the stack cannot be
  // walked.
  pos = crash::Append(buf, size, pos, "%s  #0 %08X  (lr)\n", prefix, uint32_t(ctx->lr));
  uint32_t sp = ctx->r1.u32;
  if (g_memory.base == nullptr || sp < 0x10000 || sp > 0xFFFFFFF7u) return pos;
  // Stops while 128 bytes are still free, so that a frame line with a short prefix is not cut.
  for (int i = 1; pos < size - 128; ++i) {
    const uint32_t next = Guest32(sp);
    // Callers lie at higher addresses, so each step must go up, which also rules out endless
    // loops. A zero link ends the walk here, and a step above 1 MiB is taken as a damaged chain.
    if (next <= sp || next > 0xFFFFFFF7u || next - sp > 0x100000) break;
    const uint32_t ret = Guest32(next - 8);
    const bool offText = !InCode(ret);
    pos = crash::Append(buf, size, pos, "%s  #%-2d %08X  sp=%08X%s\n", prefix, i, ret, next,
                        offText ? "  <- NOT .text (walk off)" : "");
    // An address outside the code is still printed once, marked, before the walk ends. At most 23
    // frames follow frame 0.
    if (offText || i >= 23 || next < 0x10000) break;
    sp = next;
  }
  return pos;
}

void RvEnsureAltStack() {
  if (t_altStack.memory != nullptr) return;
  stack_t current{};
  // A stack that is already enabled is kept and not recorded, so it is not released at thread end.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory =
      mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Failure is silent: the handler still runs, on the thread's normal stack, and only a stack
  // overflow goes unreported.
  if (memory == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(memory, kAltStackSize);
    return;
  }
  // Ownership is recorded only after the kernel has accepted the stack; the failure path above has
  // already unmapped it.
  t_altStack.memory = memory;
}

// The handlers apply to the whole process but the alternate stack only to the calling thread.
// Other threads need their own RvEnsureAltStack call.
void RvInstallCrashReporter() {
  RvEnsureAltStack();
  struct sigaction sa {};
  sa.sa_sigaction = Handler;
  // SA_NODEFER lets a fault inside Handler enter it again and print the truncation notice; with
  // the signal blocked the kernel would end the process at once. SA_ONSTACK selects the alternate
  // stack where there is one.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE}) sigaction(sig, &sa, nullptr);
}

// Unlike the fault reports, this returns and the thread goes on.
void RvDumpGuestBacktrace(const char* label) {
  const PPCContext* ctx = g_ppcContext;
  if (ctx == nullptr) {
    std::fprintf(stderr, "[stall] %s: no guest context on this thread\n", label);
    return;
  }
  char buf[2048];
  int pos = crash::Append(
      buf, sizeof buf, 0, "[stall] %s: tid=%08X lr=%08X ctr=%08X r1=%08X r3=%08X\n", label,
      GuestThread::GetCurrentThreadId(), uint32_t(ctx->lr), ctx->ctr.u32, ctx->r1.u32, ctx->r3.u32);
  pos += FormatGuestBacktrace(buf + pos, int(sizeof buf) - pos, ctx, "[stall]");
  // Emit bypasses stdio, so pending stderr text is flushed first to keep the log in order.
  std::fflush(stderr);
  Emit(buf, pos);
}

// Does not touch g_reported, so a fault during this report still gets a full one from Handler. A
// long message is cut to fit the buffer.
void RvReportUncaughtException(const char* what) {
  char buf[1024];
  int pos = crash::Append(buf, sizeof buf, 0,
                          "\n=== unhandled host exception on guest thread %08X: %s ===\nonly "
                          "GuestThreadExit may leave translated code; the process ends here\n",
                          GuestThread::GetCurrentThreadId(),
                          what != nullptr ? what : "(not a std::exception)");
  std::fflush(stderr);
  Emit(buf, pos);
  if (g_ppcContext != nullptr) RvDumpGuestBacktrace("unhandled exception");
  static const char kEnd[] = "=== end guest fault ===\n";
  Emit(kEnd, sizeof kEnd - 1);
  crash::Bye();
}
