// Crash reporting: the fault handler that turns a host signal into a report in guest
// terms, the guest back-chain dump of the stall reports, and the end of a thread whose
// top frame an unexpected exception reached.
#pragma once

#include <cstdint>

#include "generated/ppc_context.h"

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGTRAP and SIGFPE, and an alternate
// signal stack for the calling thread.
void RvInstallCrashReporter();
// Gives the calling thread an alternate signal stack once, so that a host stack
// overflow is still reported; released when the thread ends.
void RvEnsureAltStack();
// Prints the guest back chain of the calling guest thread under a label.
void RvDumpGuestBacktrace(const char* label);
// Reports an exception that reached a guest thread's top frame, flushes the log and ends
// the process with 139.
[[noreturn]] void RvReportUncaughtException(const char* what);

// Appends the back chain of `ctx` at `buf` ("#0" is lr); returns the text's new length.
int FormatGuestBacktrace(char* buf, int size, const PPCContext* ctx, const char* prefix);

namespace crash {
// Formats at buf + pos, never past size - 1; returns the new end.
int Append(char* buf, int size, int pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The region of the guest address space an address lies in.
const char* RegionName(uint32_t guest);
// Flushes the log for up to 2 s and ends the process with 139.
[[noreturn]] void Bye();
}  // namespace crash
