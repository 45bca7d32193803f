// The progress window of first-run work, shown before the game window exists.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL.h>

#include "runtime/cpu/core/env.h"
#include "runtime/host/host.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/png_icon_internal.h"
#include "runtime/host/ui/bitmap_font_internal.h"
#include "runtime/host/ui/screens_internal.h"

namespace {
// Shows a title, a detail line and a bar in a small SDL window while long work runs.
// Host_ProgressBegin opens the window and draws the first frame, Host_ProgressUpdate redraws it at
// a limited rate, and Host_ProgressEnd closes it. The state is file-wide and has no lock, so the
// calls belong on one thread. After a failed Begin the renderer stays null, and Update and End do
// nothing.
SDL_Window* g_progWindow = nullptr;
SDL_Renderer* g_progRenderer = nullptr;
std::string g_progTitle;
Uint32 g_progLastDraw = 0;
bool g_progDrawn = false;  // SDL's clock may read 0 at the first frame
unsigned g_progDraws = 0;
uint32_t (*g_progTicks)() = nullptr;

void Fill(int x, int y, int w, int h, Uint8 r, Uint8 g, Uint8 b) {
  SDL_SetRenderDrawColor(g_progRenderer, r, g, b, 255);
  const SDL_Rect rect{x, y, w, h};
  SDL_RenderFillRect(g_progRenderer, &rect);
}

bool DisplayOffered() {
  // Without a display SDL's probe of every driver only slows start-up down.
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("SDL_VIDEODRIVER") ||
         SDL_GetHint(SDL_HINT_VIDEODRIVER) != nullptr;
}
}  // namespace

bool Host_ProgressBegin(const char* title) {
  if (Env_Present("TG_NO_WINDOW")) return false;
  // A second Begin before End keeps the open window and its first title.
  if (g_progWindow) return true;
  PreferWaylandWhenOffered();
  if (!SDL_WasInit(SDL_INIT_VIDEO)) {
    const bool offered = DisplayOffered();
    if (!offered || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      std::fprintf(stderr,
                   "[host] progress window: SDL video init failed (%s) — console lines only.\n",
                   offered ? SDL_GetError() : "no DISPLAY or WAYLAND_DISPLAY");
      return false;
    }
  }
  g_progWindow = SDL_CreateWindow("Pale Harbor 2: Tollgate", SDL_WINDOWPOS_CENTERED,
                                  SDL_WINDOWPOS_CENTERED, 640, 200, SDL_WINDOW_ALLOW_HIGHDPI);
  if (!g_progWindow) return false;
  ApplyGameIcon(g_progWindow);
  g_progRenderer = SDL_CreateRenderer(g_progWindow, -1, 0);
  if (!g_progRenderer) {
    SDL_DestroyWindow(g_progWindow);
    g_progWindow = nullptr;
    return false;
  }
  g_progTitle = title ? title : "";
  g_progLastDraw = 0;
  // Clears the pacing state of an earlier window so that the first frame below is drawn at once.
  g_progDrawn = false;
  Host_ProgressUpdate("", 0.0f);
  return true;
}

void Host_ProgressUpdate(const char* detail, float fraction) {
  if (!g_progRenderer) return;
  // The window takes no input, closing included, while it is shown.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  const Uint32 now = g_progTicks ? g_progTicks() : SDL_GetTicks();
  // Draws at most about 30 frames a second, except that a fraction of 1 or more is drawn
  // regardless. The unsigned subtraction survives the clock wrapping round.
  if (g_progDrawn && fraction < 1.0f && now - g_progLastDraw < 33) return;
  g_progLastDraw = now;
  g_progDrawn = true;
  ++g_progDraws;
  SDL_SetRenderDrawColor(g_progRenderer, 20, 22, 26, 255);
  SDL_RenderClear(g_progRenderer);
  LauncherText(g_progRenderer, 24, 24, g_progTitle.c_str(), 3, 245, 235, 200);
  if (detail && *detail) LauncherText(g_progRenderer, 24, 70, detail, 2, 160, 160, 170);
  Fill(24, 120, 592, 22, 70, 70, 80);
  // The bar's inside is the 592 pixel trough less 2 at each side: 0.5 gives 294 pixels, and above
  // 1 it stays at 588.
  const int width = fraction > 0.0f ? int(588.0f * std::min(fraction, 1.0f)) : 0;
  if (width > 0) Fill(26, 122, width, 18, 200, 170, 60);
  SDL_RenderPresent(g_progRenderer);
}

// The renderer goes before its window. Null pointers let a later Begin open a new one.
void Host_ProgressEnd() {
  if (g_progRenderer) SDL_DestroyRenderer(g_progRenderer);
  if (g_progWindow) SDL_DestroyWindow(g_progWindow);
  g_progRenderer = nullptr;
  g_progWindow = nullptr;
}

SDL_Renderer* Host_ProgressRenderer() { return g_progRenderer; }
unsigned Host_ProgressDrawCount() { return g_progDraws; }
void Host_ProgressSetTicks(uint32_t (*ticks)()) { g_progTicks = ticks; }
