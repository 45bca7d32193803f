// The small SDL screens outside the game window's loop: the progress window, the
// renderer-failure box and the SDL half of the --diag report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SDL_Renderer;

// Host_ProgressBegin/Update/End and Host_DiagVideo are declared in host.h.
// The failure box's text; the log path comes from LogFile::Path.
std::string Host_RendererFailureText(const char* reason);

// The failure text as the game window shows it when no box can open: the text broken into
// lines of at most `columns` characters (a line feed starts a new line), and the whole screen
// as filled rectangles on a canvas of the given size.
struct PanelRgb {
  uint8_t r, g, b;
};
std::vector<std::string> Host_WrapFailureText(const std::string& text, size_t columns);
void Host_EmitFailureScreen(int width, int height, const std::string& text,
                            const std::function<void(int, int, int, int, PanelRgb)>& fill);
// For tests: the call that shows the box (null restores SDL's message box; it answers 0 when
// the box was shown), the call that tells whether the renderer is active (null restores the
// renderer's own), and the failure state back to none.
void Host_SetFailureBoxForTest(int (*box)(const char* title, const char* text));
void Host_SetRendererActiveForTest(bool (*active)());
void Host_ResetFailureForTest();

// For tests: the progress window's renderer (null when closed), its count of drawn frames,
// and the millisecond clock its redraw pacing reads (null restores SDL's).
SDL_Renderer* Host_ProgressRenderer();
unsigned Host_ProgressDrawCount();
void Host_ProgressSetTicks(uint32_t (*ticks)());
