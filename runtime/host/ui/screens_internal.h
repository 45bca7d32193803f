// The small SDL screens outside the game window's loop: the progress window, the
// renderer-failure box and the SDL half of the --diag report.
#pragma once

#include <cstdint>
#include <string>

struct SDL_Renderer;

// Host_ProgressBegin/Update/End and Host_DiagVideo are declared in host.h.
// The failure box's text; the log path comes from LogFile::Path.
std::string Host_RendererFailureText(const char* reason);

// For tests: the progress window's renderer (null when closed), its count of drawn frames,
// and the millisecond clock its redraw pacing reads (null restores SDL's).
SDL_Renderer* Host_ProgressRenderer();
unsigned Host_ProgressDrawCount();
void Host_ProgressSetTicks(uint32_t (*ticks)());
