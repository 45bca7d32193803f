// The renderer-failure box and the SDL half of the --diag report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

#include "runtime/cpu/core/env.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/ui/bitmap_font_internal.h"
#include "runtime/host/ui/screens_internal.h"
#include "runtime/host/window_state_internal.h"

// Tells the player that the renderer failed and prints what SDL can report about displays and
// joysticks. Host_ShowRendererFailure builds the text and leaves a message box to a detached
// thread, so the game is not held up. When that box cannot open, the thread publishes the text and
// moves g_failState to kInWindow. From then on the window loop passes its events to
// Host_FailureTextTakeEvent and calls Host_FailureTextStep, which draws the text, repeats it, and
// clears it once after a close or a renderer recovery. Host_DiagVideo stands apart and shares none
// of this state.
std::string Host_RendererFailureText(const char* reason) {
  std::string text =
      "The game is running, but its renderer could not start, so the window will stay blank.\n\n";
  if (reason)
    text += std::string("What failed: ") + reason + "\n\n";
  else
    text += "What failed: see the [vk] lines in the log.\n\n";
  text +=
      "The usual fix is the newest graphics driver from AMD, Intel or NVIDIA's own website (not "
      "Windows Update). On a laptop with two GPUs, update both.\n\n";
  const std::string log = LogFile::Path().string();
  if (!log.empty()) text += "Log: " + log + "\n";
  text += "Please attach that log to a bug report.";
  return text;
}

namespace {
constexpr const char* kBoxTitle = "Pale Harbor 2: Tollgate — renderer failed";

// How the player is told: the box on its own thread, or the text in the game window when the
// box cannot open. Written by the box's thread, read by the window loop.
enum FailureState : int { kNoFailure, kBoxTried, kInWindow, kInWindowClosed };
// Stays at kBoxTried after a box that opened and was closed. kInWindowClosed means the text is
// over, with one clearing of the window still owed while g_failRedraw is set.
std::atomic<int> g_failState{kNoFailure};
std::mutex g_failTextMutex;
std::string g_failText;  // guarded by g_failTextMutex
// Asks the next step to draw without waiting out the 500 ms interval. In kInWindowClosed it is
// also what lets the step run at all.
std::atomic<bool> g_failRedraw{false};
// Main thread only.
bool g_failDrawn = false;
// Set once the window gives no software surface, so the request and its log line are not repeated
// on each step.
bool g_failSurfaceRefused = false;
std::chrono::steady_clock::time_point g_failLastDraw;

int SdlBox(const char* title, const char* text) {
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, nullptr);
}
// Both calls go through pointers so that tests can replace them. A box returns 0 once it has been
// shown, as SDL's does, and anything else selects the in-window text.
int (*g_failBox)(const char*, const char*) = SdlBox;
bool (*g_rendererActive)() = VkRenderer_Active;

constexpr PanelRgb kFailBack{20, 22, 26}, kFailTitle{245, 235, 200}, kFailBody{220, 220, 225},
    kFailHint{160, 160, 170};
constexpr const char* kFailHintText = "Press Enter or Escape to close this message.";
}  // namespace

// Fills lines greedily, taking each '\n' as a forced break. With 8 columns "one two three" gives
// "one two" and "three", since 7 + 1 + 5 is over 8. Fewer than 8 columns count as 8, which also
// keeps the word-cutting loop from running forever on a width of 0.
std::vector<std::string> Host_WrapFailureText(const std::string& text, size_t columns) {
  std::vector<std::string> lines;
  columns = std::max<size_t>(columns, 8);
  size_t start = 0;
  // The <= lets a text that ends in a newline produce a last empty line, and an empty text produce
  // one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    size_t at = start;
    while (at < end) {
      size_t space = text.find(' ', at);
      // A space found beyond this paragraph belongs to a later one, so the word stops at the
      // paragraph's end.
      if (space == std::string::npos || space > end) space = end;
      std::string word = text.substr(at, space - at);
      // With 8 columns a 20-character word gives two full lines of 8 and leaves 4 characters,
      // which the code below treats as an ordinary word that others may follow.
      while (word.size() > columns) {  // a path longer than the line breaks anywhere
        if (!line.empty()) lines.push_back(std::move(line)), line.clear();
        lines.push_back(word.substr(0, columns));
        word.erase(0, columns);
      }
      // The 1 is the space that would join the word to the line. The clear() matters because a
      // moved-from string has no guaranteed content.
      if (!line.empty() && line.size() + 1 + word.size() > columns)
        lines.push_back(std::move(line)), line.clear();
      if (!line.empty()) line += ' ';
      line += word;
      at = space + 1;
    }
    lines.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// Lays the whole screen out through `fill` alone, so the SDL renderer and the software surface get
// the same picture from one routine. The background goes first because it covers everything.
void Host_EmitFailureScreen(int width, int height, const std::string& text,
                            const std::function<void(int, int, int, int, PanelRgb)>& fill) {
  fill(0, 0, width, height, kFailBack);
  const auto draw = [&](int x, int y, const std::string& line, int scale, PanelRgb color) {
    // Only the font's own characters: a UTF-8 dash draws as one plain dash.
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 3, "\xE2\x80\x94") == 0) {
        plain += '-';
        // Together with the loop's own increment this steps over all three bytes of the dash.
        i += 2;
      } else {
        plain += line[i];
      }
    }
    ForEachFontCell(x, y, plain.c_str(), scale,
                    [&](int cx, int cy) { fill(cx, cy, scale, scale, color); });
  };
  draw(24, 24, "Pale Harbor 2: Tollgate — renderer failed", 3, kFailTitle);
  int scale = 2;
  std::vector<std::string> lines;
  // Takes scale 2 if the text fits, else scale 1 whether it fits or not. A width of 720 leaves 672
  // pixels, so 56 columns at scale 2 and 112 at scale 1. Ten lines at scale 2 need 70 + 12 * 20 =
  // 310 pixels of height, the two extra lines being the gap and the closing hint.
  for (; scale >= 1; --scale) {
    lines = Host_WrapFailureText(text, size_t(std::max(width - 48, 0) / (6 * scale)));
    if (scale == 1 || 70 + int(lines.size() + 2) * 10 * scale <= height) break;
  }
  int y = 70;
  for (const std::string& line : lines) {
    draw(24, y, line, scale, kFailBody);
    y += 10 * scale;
  }
  draw(24, y + 10 * scale, kFailHintText, scale, kFailHint);
}

// Does nothing without an active window or when TG_NO_RENDERER_DIALOG is present. The reason is
// copied into strings first, because the detached thread can outlive the caller's pointer.
void Host_ShowRendererFailure(const char* reason) {
  if (!Host_WindowActive() || Env_Present("TG_NO_RENDERER_DIALOG")) return;
  std::string text = Host_RendererFailureText(reason);
  std::string why = reason ? reason : "(no reason)";
  std::fprintf(stderr, "[host] renderer failure: opening the failure box: %s\n", why.c_str());
  // Stored before the thread starts; afterwards it could overwrite the kInWindow that a quickly
  // failing box sets.
  g_failState.store(kBoxTried);
  // The renderer's thread must not wait for the player; the game keeps running under the box.
  std::thread([text = std::move(text), why = std::move(why)] {
    // SDL answers only once the box has closed, or at once when none could open.
    if (g_failBox(kBoxTitle, text.c_str()) == 0) {
      std::fprintf(stderr, "[host] renderer failure dialog shown: %s\n", why.c_str());
      return;
    }
    // SDL keeps its error text per thread, so it has to be read here, on the thread whose box
    // failed.
    std::fprintf(stderr,
                 "[host] renderer failure dialog could not open (%s) — the text is drawn in the "
                 "game window instead: %s\n",
                 SDL_GetError(), why.c_str());
    {
      std::lock_guard<std::mutex> lock(g_failTextMutex);
      g_failText = text;
    }
    // The state goes last: once the window loop sees kInWindow, the text and the redraw request
    // are already in place.
    g_failRedraw.store(true);
    g_failState.store(kInWindow);
  }).detach();
}

// True from the moment the text is due in the window, which can be before its first successful
// draw.
bool Host_FailureTextShown() { return g_failState.load() == kInWindow; }

// Returns true just for the key or mouse press that closes the text, so the caller can keep that
// press from acting elsewhere.
bool Host_FailureTextTakeEvent(const SDL_Event& e) {
  if (g_failState.load() != kInWindow) return false;
  if (e.type == SDL_WINDOWEVENT) {
    // A resize or an exposure may have spoiled the picture. The event is still passed on, since
    // the window loop may need it too.
    g_failRedraw.store(true);
    return false;
  }
  const bool closes = (e.type == SDL_KEYDOWN &&
                       (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER ||
                        e.key.keysym.sym == SDLK_ESCAPE)) ||
                      e.type == SDL_MOUSEBUTTONDOWN;
  if (!closes) return false;
  g_failState.store(kInWindowClosed);
  // Without this request the closed state would draw nothing and the old text would stay on
  // screen.
  g_failRedraw.store(true);
  std::fprintf(stderr, "[host] renderer failure text closed by the player\n");
  return true;
}

// One turn of the window loop for the failure text. Returns true while the text stands in the
// window, and false when there is nothing to show or the window has just been cleared.
bool Host_FailureTextStep() {
  using namespace HostWindow;
  const int state = g_failState.load();
  if (state != kInWindow && !(state == kInWindowClosed && g_failRedraw.load())) return false;
  // Leaves before the redraw flag is consumed, so a pending draw or clearing waits until there is
  // a window.
  if (g_window == nullptr) return false;
  if (state == kInWindow && g_rendererActive()) {
    std::fprintf(stderr, "[host] renderer back — the failure text leaves the game window\n");
    // Text that never reached the window needs no clearing, so the state goes straight back to the
    // start.
    if (!g_failDrawn) {
      g_failState.store(kNoFailure);
      return false;
    }
    // Cleared at once, as a close clears it: the renderer's first picture may be a while.
    g_failState.store(kInWindowClosed);
    g_failRedraw.store(true);
    // Goes one level deep at most: the state is now kInWindowClosed, so the recovery branch cannot
    // be entered again.
    return Host_FailureTextStep();
  }
  const auto now = std::chrono::steady_clock::now();
  // The exchange comes first so that the flag is consumed even when another condition would be
  // enough; otherwise one request could cause two draws. The 500 ms repeat restores a picture that
  // was lost without a window event.
  const bool due = g_failRedraw.exchange(false) || !g_failDrawn ||
                   now - g_failLastDraw >= std::chrono::milliseconds(500);
  if (!due) return state == kInWindow && g_failDrawn;
  std::string text;
  // Copied under the lock and drawn after it is released, so the mutex is not held during slow
  // drawing calls.
  if (state == kInWindow) {
    std::lock_guard<std::mutex> lock(g_failTextMutex);
    text = g_failText;
  }
  bool drawn = false;
  if (g_renderer != nullptr) {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(g_renderer, &w, &h);
    const auto fill = [](int x, int y, int fw, int fh, PanelRgb c) {
      SDL_SetRenderDrawColor(g_renderer, c.r, c.g, c.b, 255);
      const SDL_Rect rect{x, y, fw, fh};
      SDL_RenderFillRect(g_renderer, &rect);
    };
    if (state == kInWindow)
      Host_EmitFailureScreen(w, h, text, fill);
    else
      fill(0, 0, w, h, kFailBack);
    SDL_RenderPresent(g_renderer);
    drawn = true;
  } else if (!g_failSurfaceRefused) {
    // The swapchain's window has no SDL renderer; its software surface needs no GPU.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Fetched anew for each draw because SDL invalidates a window's surface when the window is
    // resized.
    SDL_Surface* surface = SDL_GetWindowSurface(g_window);
    if (surface == nullptr) {
      g_failSurfaceRefused = true;
      std::fprintf(stderr, "[host] renderer failure text cannot be drawn in the game window: %s\n",
                   SDL_GetError());
      return false;
    }
    const auto fill = [surface](int x, int y, int fw, int fh, PanelRgb c) {
      const SDL_Rect rect{x, y, fw, fh};
      SDL_FillRect(surface, &rect, SDL_MapRGB(surface->format, c.r, c.g, c.b));
    };
    if (state == kInWindow)
      Host_EmitFailureScreen(surface->w, surface->h, text, fill);
    else
      fill(0, 0, surface->w, surface->h, kFailBack);
    drawn = SDL_UpdateWindowSurface(g_window) == 0;
  }
  // Stamped after failed attempts too, but until a first success g_failDrawn makes the next step
  // try again without the 500 ms wait.
  g_failLastDraw = now;
  if (drawn && state == kInWindow && !g_failDrawn)
    std::fprintf(stderr,
                 "[host] renderer failure text drawn in the game window; it stays until the "
                 "player closes it\n");
  // Stays set once a draw has succeeded; a later failed repeat does not mean that the text has
  // left the window.
  if (state == kInWindow) g_failDrawn = g_failDrawn || drawn;
  return state == kInWindow && g_failDrawn;
}

// Null puts the real SDL box back.
void Host_SetFailureBoxForTest(int (*box)(const char* title, const char* text)) {
  g_failBox = box ? box : SdlBox;
}

void Host_SetRendererActiveForTest(bool (*active)()) {
  g_rendererActive = active ? active : VkRenderer_Active;
}

// Replaced box and renderer functions stay in place. A leftover redraw request has no effect in
// kNoFailure.
void Host_ResetFailureForTest() {
  g_failState.store(kNoFailure);
  g_failDrawn = false;
  g_failSurfaceRefused = false;
}

// Writes the report to stderr and ends early if video cannot start, since the display queries
// depend on it.
void Host_DiagVideo() {
  const char* tag = "[diag] sdl:";
  // The macro gives the version of the headers at build time, the call that of the library
  // actually loaded; with a shared SDL the two can differ.
  SDL_version built, running;
  SDL_VERSION(&built);
  SDL_GetVersion(&running);
  std::fprintf(stderr, "%s compiled against %u.%u.%u, running %u.%u.%u (%s)\n", tag, built.major,
               built.minor, built.patch, running.major, running.minor, running.patch,
               SDL_GetRevision());
  std::fprintf(stderr, "%s video drivers built in:", tag);
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i)
    std::fprintf(stderr, " %s", SDL_GetVideoDriver(i));
  std::fprintf(stderr, "\n");
  // Has to come before the video init, which is when SDL picks its driver.
  PreferWaylandWhenOffered();
  if (const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER))
    std::fprintf(stderr, "%s video-driver hint: %s\n", tag, hint);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "%s SDL video init FAILED: %s — no window can open on this session\n", tag,
                 SDL_GetError());
    return;
  }
  std::fprintf(stderr, "%s video driver that took: %s\n", tag, SDL_GetCurrentVideoDriver());
  // SDL returns a negative number on error, which is reported here as no displays.
  const int displays = std::max(SDL_GetNumVideoDisplays(), 0);
  std::fprintf(stderr, "%s %d display%s\n", tag, displays, displays == 1 ? "" : "s");
  for (int i = 0; i < displays; ++i) {
    // Zeroed first, like the bounds below, so that a failed query prints zeros and not stray
    // memory.
    SDL_DisplayMode mode{};
    SDL_GetDesktopDisplayMode(i, &mode);
    SDL_Rect bounds{};
    SDL_GetDisplayBounds(i, &bounds);
    float ddpi = 0;
    if (SDL_GetDisplayDPI(i, &ddpi, nullptr, nullptr) != 0) ddpi = 0;
    const char* name = SDL_GetDisplayName(i);
    std::fprintf(stderr,
                 "%s   [%d] %s: desktop %dx%d @ %d Hz, bounds %d,%d %dx%d, %d modes, dpi %.0f\n",
                 tag, i, name ? name : "?", mode.w, mode.h, mode.refresh_rate, bounds.x, bounds.y,
                 bounds.w, bounds.h, std::max(SDL_GetNumDisplayModes(i), 0), double(ddpi));
  }
  const bool joystickUp = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
  const int joysticks = joystickUp ? std::max(SDL_NumJoysticks(), 0) : 0;
  std::fprintf(stderr, "%s game controllers: %d joystick%s seen at init\n", tag, joysticks,
               joysticks == 1 ? "" : "s");
  // Subsystem starts are counted, so each successful one is paired with one quit; video that was
  // already running before the report stays up.
  if (joystickUp) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
