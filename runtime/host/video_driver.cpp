// The video-driver choice shared by every window of the host shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "runtime/host/host_internal.h"

namespace {
// Picks SDL's video-driver order from environment variables, and must run before SDL's video
// starts to have an effect. A gamescope session keeps SDL's default order; otherwise an offered
// Wayland display puts Wayland ahead of x11.
bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
bool Contains(const char* name, const char* word) {
  const char* v = std::getenv(name);
  return v && std::strstr(v, word);
}
}  // namespace

void PreferWaylandWhenOffered() {
  // Even an empty value counts here, so whoever sets the variable keeps the choice.
  if (std::getenv("SDL_VIDEODRIVER")) return;
  if (Set("GAMESCOPE_WAYLAND_DISPLAY") || Contains("XDG_CURRENT_DESKTOP", "gamescope") ||
      Contains("XDG_SESSION_DESKTOP", "gamescope")) {
    static bool reported = false;
    if (!reported) {
      reported = true;
      std::fprintf(stderr,
                   "[host] gamescope session detected — SDL's default video-driver order stands "
                   "(x11 through XWayland, the path Steam titles take; gamescope clears "
                   "WAYLAND_DISPLAY and SDL_VIDEODRIVER from the game's environment, so it is the "
                   "only path offered here)\n");
    }
    return;
  }
  if (Set("WAYLAND_DISPLAY")) SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland,x11");
}
