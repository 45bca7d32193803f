// The title's own exit path and the console language it is told.
#pragma once

// Prints the exit line, saves what the renderer keeps between runs, flushes every output
// (the log tee gets up to 2,000 ms) and ends the process with 0.
[[noreturn]] void TitleRequestedExit(const char* reason);

// The console language id handed to the title, fixed at its first call.
int TgLanguage();
