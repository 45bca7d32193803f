// The one way the core gives up after a log line: flush every output, give the log tee
// a bounded time, then abort.
#pragma once

[[noreturn]] void TgFatalAbort();
