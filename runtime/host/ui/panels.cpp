// The settings panel and the debug menu: their shared state, one layout each, and the
// sinks they draw through (SDL renderer, measurement, RGBA buffer).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <SDL.h>

#include "runtime/gpu/renderer.h"
#include "runtime/host/host.h"
#include "runtime/host/ui/bitmap_font_internal.h"
#include "runtime/host/ui/panels_internal.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace {
// Lays out the settings panel and the debug menu as fills and texts sent to a PanelSink, so one
// layout serves measuring, pixel buffers and direct SDL drawing. EmitOpenPanelLocked picks the
// panel; RenderPanelLocked and DrawDebugOverlay choose the sink. The debug menu's items, selection
// and visibility are shared state under one mutex, and the functions ending in Locked expect it to
// be held. Keys leave one waiting action, which Host_DebugMenuConsumeAction later takes.
std::mutex g_debugOverlayMutex;
std::vector<std::string> g_debugOverlayItems;
bool g_debugOverlayVisible = false;
size_t g_debugOverlaySelection = 0;
std::atomic<int32_t> g_debugOverlayAction{0};
// Written and read under the mutex together with the action, so it names the item that was
// selected when the key was pressed.
uint32_t g_debugOverlayActionIndex = 0;

constexpr int kCanvasW = 1280, kCanvasH = 720;

std::string Format(const char* format, auto... args) {
  char text[64];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// ---- Settings panel -------------------------------------------------------------------

struct SettingsRow {
  std::string label, value;
};

struct SettingsView {
  SettingsRow rows[10];
  bool resPending = false;
  bool msaaMismatch = false;
};

SettingsView ReadSettingsView() {
  SettingsView v;
  unsigned w = 0, h = 0, pw = 0, ph = 0;
  Settings_InternalRes(w, h);
  Settings_PendingInternalRes(pw, ph);
  // A pending width of 0 means no change is waiting. A pending size equal to the current one is
  // not marked either.
  v.resPending = pw != 0 && (pw != w || ph != h);
  if (v.resPending)
    v.rows[0] = {UiText(3), Format("%u X %u *", pw, ph)};
  else
    v.rows[0] = {UiText(3), Format("%u X %u", w, h)};

  v.rows[1] = {UiText(2), UiText(11 + int(Settings_DisplayMode()) % 3)};
  v.rows[2] = {UiText(4), UiText(Settings_VSync() ? 15 : 14)};
  const int shadow = VkRenderer_RtAvailable() ? Settings_ShadowRow() : Settings_ShadowTier();
  v.rows[3] = {UiText(38), UiText(16 + std::clamp(shadow, 0, 5))};

  const int msaa = Settings_Msaa();
  const int samples = VkRenderer_MsaaSamples();
  // A sample count of 0 is never a mismatch, and a setting of 0 is compared with 1 sample. With
  // the setting at 4 and 2 samples in use the row reads "4X *"; with 0 and 1 it has no star.
  v.msaaMismatch = samples != 0 && samples != (msaa == 0 ? 1 : msaa);
  std::string msaaText = msaa == 0 ? UiText(14) : msaa == 2 ? "2X" : "4X";
  if (v.msaaMismatch) msaaText += " *";
  v.rows[4] = {UiText(6), msaaText};

  const int cap = Settings_FpsCap();
  v.rows[5] = {UiText(39), cap > 0 ? Format("%d", cap) : std::string(UiText(14))};
  const int fov = Settings_Fov();
  v.rows[6] = {UiText(40), fov != 0 ? Format("%+d", fov) : std::string("OG")};
  v.rows[7] = {UiText(41), Format("%d", Settings_MouseSens())};
  v.rows[8] = {UiText(42), Format("%.1f", Settings_CrowdLodX10() * 0.1)};
  v.rows[9] = {UiText(44), Format("%.2f", Settings_ShadowBiasX100() * 0.01)};
  return v;
}

const char* SettingsFooter(const SettingsView& v) {
  // The first match wins, so a pending resolution hides the MSAA note, and that note hides the
  // renderer's reason.
  if (v.resPending) return UiText(45);
  if (v.msaaMismatch) return UiText(46);
  switch (VkRenderer_RtUnavailableReason()) {
    case 1:
      return UiText(48);
    case 2:
      return UiText(49);
    case 3:
      return UiText(47);
    default:
      return UiText(Settings_RenderScale() >= 2 ? 50 : 51);
  }
}

// ---- Debug menu -----------------------------------------------------------------------

void EmitDebugOverlayLocked(int W, int H, PanelSink& sink) {
  // On a canvas this small nothing is filled, so a measuring pass finds no rectangle and no panel
  // is rendered.
  if (W <= 48 || H <= 48) return;
  const int pw = std::min(W - 48, 720), ph = H - 48;
  const PanelColor border{70, 150, 255, 255};
  sink.Fill(24, 24, pw, ph, {8, 26, 96, 225});
  sink.Fill(24, 24, pw, 1, border);
  sink.Fill(24, H - 25, pw, 1, border);
  sink.Fill(24, 24, 1, ph, border);
  sink.Fill(24 + pw - 1, 24, 1, ph, border);
  sink.Text(44, 42, "TOLLGATE DEBUG MENU", 3, {255, 255, 255, 255});
  sink.Text(44, 70, "UP/DOWN SELECT  ENTER USE  LEFT/RIGHT EDIT  F4 CLOSE", 2,
            {145, 205, 255, 255});
  // Rows need more than 168 pixels of height. Returning here also keeps H - 158 positive before it
  // becomes a size_t.
  if (H <= 168) return;
  // A height of 720 gives 562 / 18 = 31 rows; the last starts at 98 + 18 * 30 = 638, above the
  // bottom border at 695.
  const size_t rows = size_t(H - 158) / 18;
  const size_t n = g_debugOverlayItems.size();
  const size_t sel = g_debugOverlaySelection;
  // Once the selection passes the last visible row the list scrolls just enough to keep it at the
  // bottom: with 31 rows and selection 40, first is 10.
  const size_t first = sel < rows ? 0 : sel - rows + 1;
  for (size_t k = 0; k < rows && first + k < n; ++k) {
    const int t = 98 + 18 * int(k);
    const bool selected = first + k == sel;
    if (selected) sink.Fill(38, t, pw - 28, 17, {35, 105, 205, 255});
    std::string line = (selected ? "> " : "  ") + g_debugOverlayItems[first + k];
    // Cuts long items so the text stays inside a full-width panel: at 12 pixels per character, 54
    // of them span 648 of its 720 pixels.
    if (line.size() > 54) line.resize(54);
    sink.Text(44, t + 3, line, 2,
              selected ? PanelColor{255, 255, 255, 255} : PanelColor{205, 225, 255, 255});
  }
}

// Callers hold the mutex. A second key before the action is consumed replaces both the action and
// its index, so just the latest one is delivered.
void SetAction(int action) {
  g_debugOverlayActionIndex = uint32_t(g_debugOverlaySelection);
  g_debugOverlayAction.store(action);
}

// ---- Sinks ----------------------------------------------------------------------------

// Keeps the first rectangle filled: every layout fills its background first.
class MeasureSink final : public PanelSink {
 public:
  void Fill(int x, int y, int w, int h, PanelColor) override {
    if (found) return;
    found = true;
    rx = x, ry = y, rw = w, rh = h;
  }
  void Text(int, int, const std::string&, int, PanelColor) override {}
  bool found = false;
  int rx = 0, ry = 0, rw = 0, rh = 0;
};

// Writes every fill and lit font cell, unblended, into a buffer covering one rectangle of
// the canvas.
class PixelSink final : public PanelSink {
 public:
  PixelSink(std::vector<uint8_t>& pixels, int x, int y, int w, int h)
      : pixels_(pixels), x_(x), y_(y), w_(w), h_(h) {}
  void Fill(int x, int y, int w, int h, PanelColor c) override {
    // Clips to the sink's rectangle with exclusive right and bottom edges, since the writes below
    // are not bounds-checked.
    const int x0 = std::max(x, x_), x1 = std::min(x + w, x_ + w_);
    const int y0 = std::max(y, y_), y1 = std::min(y + h, y_ + h_);
    if (x0 >= x1 || y0 >= y1) return;
    const uint8_t px[4] = {c.r, c.g, c.b, c.a};
    for (int py = y0; py < y1; ++py) {
      // Canvas coordinates become offsets from the sink's corner, four bytes per pixel: in a 640
      // wide sink at (320, 60), canvas pixel (322, 61) starts at byte (640 + 2) * 4 = 2568.
      uint8_t* row = pixels_.data() + (size_t(py - y_) * size_t(w_) + size_t(x0 - x_)) * 4;
      for (int i = 0; i < x1 - x0; ++i) std::copy(px, px + 4, row + size_t(i) * 4);
    }
  }
  void Text(int x, int y, const std::string& text, int scale, PanelColor c) override {
    ForEachFontCell(x, y, text.c_str(), scale,
                    [&](int cx, int cy) { Fill(cx, cy, scale, scale, c); });
  }

 private:
  std::vector<uint8_t>& pixels_;
  int x_, y_, w_, h_;
};

class SdlSink final : public PanelSink {
 public:
  explicit SdlSink(SDL_Renderer* renderer) : renderer_(renderer) {}
  void Fill(int x, int y, int w, int h, PanelColor c) override {
    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
    const SDL_Rect rect{x, y, w, h};
    SDL_RenderFillRect(renderer_, &rect);
  }
  void Text(int x, int y, const std::string& text, int scale, PanelColor c) override {
    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
    ForEachFontCell(x, y, text.c_str(), scale, [&](int cx, int cy) {
      const SDL_Rect rect{cx, cy, scale, scale};
      SDL_RenderFillRect(renderer_, &rect);
    });
  }

 private:
  SDL_Renderer* renderer_;
};

// The panel on show, the settings panel first; false when neither is open.
bool EmitOpenPanelLocked(int W, int H, PanelSink& sink) {
  if (Settings_OverlayVisible()) {
    EmitSettingsOverlay(W, H, sink);
    return true;
  }
  if (g_debugOverlayVisible) {
    EmitDebugOverlayLocked(W, H, sink);
    return true;
  }
  return false;
}

bool RenderPanelLocked(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height, uint32_t& x,
                       uint32_t& y, uint32_t& canvasWidth, uint32_t& canvasHeight) {
  // The first pass finds the panel's bounds so that the buffer covers just the panel; the second
  // draws into it. Both run under one lock, so the debug menu's state cannot change between them.
  MeasureSink measure;
  if (!EmitOpenPanelLocked(kCanvasW, kCanvasH, measure) || !measure.found) return false;
  // A panel reaching past the canvas is cut to it; only the canvas is composited.
  const int x0 = std::clamp(measure.rx, 0, kCanvasW), y0 = std::clamp(measure.ry, 0, kCanvasH);
  // Using x0 as the lower bound keeps the width from going negative when the panel lies wholly
  // outside the canvas.
  const int x1 = std::clamp(measure.rx + measure.rw, x0, kCanvasW);
  const int y1 = std::clamp(measure.ry + measure.rh, y0, kCanvasH);
  width = uint32_t(x1 - x0);
  height = uint32_t(y1 - y0);
  x = uint32_t(x0);
  y = uint32_t(y0);
  canvasWidth = kCanvasW;
  canvasHeight = kCanvasH;
  // On the fixed canvas the settings panel gives x 320, y 60, width 640 and height 540, so 1382400
  // bytes.
  pixels.assign(size_t(width) * height * 4, 0);
  PixelSink sink(pixels, x0, y0, int(width), int(height));
  EmitOpenPanelLocked(kCanvasW, kCanvasH, sink);
  return true;
}
}  // namespace

void EmitSettingsOverlay(int W, int H, PanelSink& sink) {
  const int x0 = (W - 640) / 2, y0 = (H - 540) / 2 - 30;
  const PanelColor gold{200, 170, 60, 255};
  sink.Fill(x0, y0, 640, 540, {20, 22, 26, 235});
  sink.Fill(x0, y0, 640, 2, gold);
  sink.Fill(x0, y0 + 538, 640, 2, gold);
  sink.Fill(x0, y0, 2, 540, gold);
  sink.Fill(x0 + 638, y0, 2, 540, gold);
  sink.Text(x0 + 20, y0 + 16, UiText(35), 3, {245, 235, 200, 255});
  sink.Text(x0 + 20, y0 + 46, UiText(NativeKbm_Active() ? 36 : 37), 2, {160, 160, 170, 255});
  const SettingsView view = ReadSettingsView();
  const int selection = Settings_OverlaySelection();
  for (int i = 0; i < 10; ++i) {
    const int t = y0 + 80 + 40 * i;
    const bool selected = i == selection;
    if (selected) sink.Fill(x0 + 12, t, 616, 30, {70, 55, 20, 255});
    sink.Text(x0 + 28, t + 6, view.rows[i].label, 2,
              selected ? PanelColor{255, 240, 180, 255} : PanelColor{200, 200, 205, 255});
    const std::string value = "< " + view.rows[i].value + " >";
    // Right-aligns the value at 12 pixels per character, so "< 2X >" with its 6 characters starts
    // at x0 + 540.
    sink.Text(x0 + 612 - 12 * int(value.size()), t + 6, value, 2,
              selected ? PanelColor{255, 240, 120, 255} : PanelColor{190, 210, 210, 255});
  }
  sink.Text(x0 + 20, y0 + 510, SettingsFooter(view), 2,
            view.resPending ? PanelColor{255, 220, 120, 255} : PanelColor{150, 140, 120, 255});
}

// Takes the lock itself; code that already holds the mutex must call the Locked form, because
// std::mutex cannot be locked twice by one thread.
void EmitDebugOverlay(int W, int H, PanelSink& sink) {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  EmitDebugOverlayLocked(W, H, sink);
}

void Host_DebugMenuSetItems(const std::vector<std::string>& items) {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  g_debugOverlayItems = items;
  // The selection keeps its index, not its item, and moves only if the list got too short: index 7
  // with 3 new items becomes 2.
  if (items.empty())
    g_debugOverlaySelection = 0;
  else if (g_debugOverlaySelection >= items.size())
    g_debugOverlaySelection = items.size() - 1;
}

void Host_DebugMenuSetVisible(bool visible) {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  g_debugOverlayVisible = visible;
}

bool Host_DebugMenuConsumeAction(uint32_t& index, int& action) {
  // The item is read under the lock so that it cannot come from a newer key than the action.
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  // The exchange clears the action, so one key press is delivered once. With none waiting, index
  // is left unwritten.
  action = g_debugOverlayAction.exchange(0);
  if (action == 0) return false;
  index = g_debugOverlayActionIndex;
  return true;
}

bool Host_DebugMenuVisible() {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  return g_debugOverlayVisible;
}

void Host_DebugMenuKeyDown(int scancode) {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  const size_t n = g_debugOverlayItems.size();
  // An empty list must stop here, since the selection step below takes a remainder by n.
  if (!g_debugOverlayVisible || n == 0) return;
  switch (scancode) {
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_SPACE:
    case SDL_SCANCODE_KP_ENTER:
      SetAction(1);
      break;
    case SDL_SCANCODE_DOWN:
      g_debugOverlaySelection = (g_debugOverlaySelection + 1) % n;
      break;
    case SDL_SCANCODE_UP:
      g_debugOverlaySelection = g_debugOverlaySelection == 0 ? n - 1 : g_debugOverlaySelection - 1;
      break;
    case SDL_SCANCODE_RIGHT:
      SetAction(2);
      break;
    case SDL_SCANCODE_LEFT:
      SetAction(-1);
      break;
    default:
      break;
  }
}

size_t Host_DebugMenuSelection() {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  return g_debugOverlaySelection;
}

bool Host_DebugOverlayRenderPanel(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height,
                                  uint32_t& x, uint32_t& y, uint32_t& canvasWidth,
                                  uint32_t& canvasHeight) {
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  return RenderPanelLocked(pixels, width, height, x, y, canvasWidth, canvasHeight);
}

bool Host_DebugOverlayRender(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height,
                             uint32_t& x, uint32_t& y, uint32_t& canvasWidth,
                             uint32_t& canvasHeight) {
  if (!Host_WindowActive()) return false;
  return Host_DebugOverlayRenderPanel(pixels, width, height, x, y, canvasWidth, canvasHeight);
}

void DrawDebugOverlay(SDL_Renderer* renderer, int w, int h) {
  if (!renderer) return;
  std::lock_guard<std::mutex> lock(g_debugOverlayMutex);
  if (!Settings_OverlayVisible() && !g_debugOverlayVisible) return;
  // Blending lets the panels' alpha (235 and 225) show the picture beneath; without it the fills
  // would overwrite it. The mode goes back to none afterwards for later drawing.
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  SdlSink sink(renderer);
  EmitOpenPanelLocked(w, h, sink);
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
}
