// The renderer-failure box and the SDL half of the --diag report.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include <SDL.h>

#include "runtime/cpu/core/env.h"
#include "runtime/host/host.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/ui/screens_internal.h"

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

void Host_ShowRendererFailure(const char* reason) {
  if (!Host_WindowActive() || Env_Present("TG_NO_RENDERER_DIALOG")) return;
  std::string text = Host_RendererFailureText(reason);
  std::fprintf(stderr, "[host] renderer failure dialog shown: %s\n",
               reason ? reason : "(no reason)");
  // The renderer's thread must not wait for the player; the game keeps running under the box.
  std::thread([text = std::move(text)] {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Pale Harbor 2: Tollgate — renderer failed",
                             text.c_str(), nullptr);
  }).detach();
}

void Host_DiagVideo() {
  const char* tag = "[diag] sdl:";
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
  PreferWaylandWhenOffered();
  if (const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER))
    std::fprintf(stderr, "%s video-driver hint: %s\n", tag, hint);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "%s SDL video init FAILED: %s — no window can open on this session\n", tag,
                 SDL_GetError());
    return;
  }
  std::fprintf(stderr, "%s video driver that took: %s\n", tag, SDL_GetCurrentVideoDriver());
  const int displays = std::max(SDL_GetNumVideoDisplays(), 0);
  std::fprintf(stderr, "%s %d display%s\n", tag, displays, displays == 1 ? "" : "s");
  for (int i = 0; i < displays; ++i) {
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
  if (joystickUp) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
