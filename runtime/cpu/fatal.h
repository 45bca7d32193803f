// The ways the core ends the process after its last line: each flushes every output and
// gives the log tee a bounded time first.
#pragma once

// Aborts (abnormal termination).
[[noreturn]] void TgFatalAbort();
// Ends the process at once with `code`: no exit handlers, no static destructors.
[[noreturn]] void TgFlushAndExit(int code);
