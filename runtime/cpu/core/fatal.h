// The ways the core ends the process after its last line: each flushes every output and
// gives the log tee a bounded time first.
#pragma once

// Aborts (abnormal termination).
[[noreturn]] void TgFatalAbort();
// Ends the process at once with `code`: no exit handlers, no static destructors.
[[noreturn]] void TgFlushAndExit(int code);

// The log file's bounded flush, which the host shell registers when its log starts; until
// then nothing is flushed.
void TgSetLogFlush(void (*flush)(unsigned milliseconds));
// Gives the log tee up to `milliseconds` (lock-free: safe from a signal handler).
void TgFlushLog(unsigned milliseconds);
// Flushes the C streams, then the log.
void TgFlushOutputs(unsigned milliseconds);
