// Crash reporting: the fault handler and the guest back-chain dump.
#pragma once

// Installs the handler for host faults on every thread.
void RvInstallCrashReporter();
// Prints the guest back chain of the calling guest thread under a label.
void RvDumpGuestBacktrace(const char* label);
