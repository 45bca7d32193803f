// The window's size and placement rules as pure functions.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace WindowGeometry {

struct Size {
  int w = 0;
  int h = 0;
};
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// Fits w x h into usable bounds uw x uh, keeping the aspect and a strip for the title bar;
// sides stay even and at least 64. A size that fits comes back unchanged.
Size ClampToUsable(int w, int h, int uw, int uh);
// Where a frame fw x fh goes in an output of outW x outH: aspect kept and centred, or the
// whole output when stretching.
Rect PlaceFrame(uint32_t fw, uint32_t fh, int outW, int outH, bool stretch);
// The display modes the settings panel may offer: readable, valid as an internal resolution,
// no larger than the desktop, each pair once, ascending by height then width.
std::vector<std::pair<uint32_t, uint32_t>> UsableDisplayModes(
    const std::vector<std::pair<int, int>>& modes, int desktopW, int desktopH);
// "WxH" with each side 64..16384 and nothing after it.
bool ParseWindowSize(const char* text, int& w, int& h);
// "seconds:WxH".
bool ParseResizeAt(const char* text, int& seconds, int& w, int& h);

}  // namespace WindowGeometry
