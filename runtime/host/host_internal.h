// Helpers the host shell's own files share.
#pragma once

// "windowed", "borderless fullscreen" or "fullscreen" for a display mode, "?" otherwise.
const char* DisplayModeName(int mode);

// The video-driver choice made before SDL video starts: Wayland first when a Wayland
// session offers it, SDL's own order inside gamescope or when SDL_VIDEODRIVER is set.
void PreferWaylandWhenOffered();
