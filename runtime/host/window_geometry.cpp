/*
 * Works out window sizes, frame placement and the list of offered display modes from the numbers
 * passed in, and reads sizes from text. The functions do not call one another and keep nothing
 * between calls. Sizes of zero or less are dealt with before any division, and the parsers report
 * bad text by returning false.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/host/host.h"
#include "runtime/host/window_geometry_internal.h"

namespace WindowGeometry {

Size ClampToUsable(int w, int h, int uw, int uh) {
  // At 112 rows the subtraction gives exactly 64, so the budget never drops below the smallest
  // side. For 2560x1440 in 1280x768 the budget is 720, the scale 0.5 and the result 1280x720.
  const int budget = uh <= 112 ? 64 : uh - 48;
  if (w <= 0 || h <= 0 || (w <= uw && h <= budget)) return {w, h};
  const double scale = std::min(double(uw) / w, double(budget) / h);
  auto side = [scale](int v) { return std::max(64, int(std::trunc(v * scale)) & ~1); };
  return {side(w), side(h)};
}

Rect PlaceFrame(uint32_t fw, uint32_t fh, int outW, int outH, bool stretch) {
  if (stretch || fw == 0 || fh == 0 || outW <= 0 || outH <= 0) return {0, 0, outW, outH};
  int w, h;
  // Cross-multiplying in 64 bits compares the aspects without rounding.
  if (uint64_t(fw) * uint64_t(outH) < uint64_t(outW) * uint64_t(fh)) {
    w = std::max<int64_t>(1, int64_t(fw) * outH / fh);
    h = outH;
  } else {
    w = outW;
    h = std::max<int64_t>(1, int64_t(outW) * fh / fw);
  }
  return {(outW - w) / 2, (outH - h) / 2, w, h};
}

std::vector<std::pair<uint32_t, uint32_t>> UsableDisplayModes(
    const std::vector<std::pair<int, int>>& modes, int desktopW, int desktopH) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto [w, h] : modes) {
    if (w <= 0 || h <= 0 || w > desktopW || h > desktopH) continue;
    if (!Settings_ValidInternalRes(unsigned(w), unsigned(h))) continue;
    std::pair<uint32_t, uint32_t> m{uint32_t(w), uint32_t(h)};
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  return out;
}

bool ParseWindowSize(const char* text, int& w, int& h) {
  int pw = 0, ph = 0, end = -1;
  // %n is not counted in the result, and it stores where parsing stopped, so "1280x720p" fails.
  if (text == nullptr || std::sscanf(text, "%dx%d%n", &pw, &ph, &end) != 2 || text[end] != '\0')
    return false;
  if (pw < 64 || pw > 16384 || ph < 64 || ph > 16384) return false;
  w = pw;
  h = ph;
  return true;
}

bool ParseResizeAt(const char* text, int& seconds, int& w, int& h) {
  return text != nullptr && std::sscanf(text, "%d:%dx%d", &seconds, &w, &h) == 3;
}

}  // namespace WindowGeometry
