// The two panels the host draws over the game with the bitmap font: the PC settings panel
// and the debug menu, with the debug menu's shared state and keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SDL_Renderer;

// The debug menu's labels, visibility and pending action; callable from any thread.
void Host_DebugMenuSetItems(const std::vector<std::string>& items);
void Host_DebugMenuSetVisible(bool visible);
// Takes the pending action (1 activate, 2 increase, -1 decrease) and its item; false when
// none is pending.
bool Host_DebugMenuConsumeAction(uint32_t& index, int& action);
bool Host_DebugMenuVisible();
// A key press (an SDL scancode, not a repeat) that the overlay did not take.
void Host_DebugMenuKeyDown(int scancode);

// The open panel drawn into a buffer of its own rectangle on a 1280x720 canvas, for the
// renderer to composite; false when no panel is open or the window is not active.
bool Host_DebugOverlayRender(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height,
                             uint32_t& x, uint32_t& y, uint32_t& canvasWidth,
                             uint32_t& canvasHeight);
// The open panel drawn, blended, through an SDL renderer on a canvas of its output size.
void DrawDebugOverlay(SDL_Renderer* renderer, int width, int height);

struct PanelColor {
  uint8_t r, g, b, a;
  bool operator==(const PanelColor&) const = default;
};

// Where a layout draws: filled rectangles and bitmap-font texts.
class PanelSink {
 public:
  virtual ~PanelSink() = default;
  virtual void Fill(int x, int y, int w, int h, PanelColor color) = 0;
  virtual void Text(int x, int y, const std::string& text, int scale, PanelColor color) = 0;
};

// The two layouts on a canvas of the given size.
void EmitSettingsOverlay(int canvasWidth, int canvasHeight, PanelSink& sink);
void EmitDebugOverlay(int canvasWidth, int canvasHeight, PanelSink& sink);

// Host_DebugOverlayRender without the window check, for tests.
bool Host_DebugOverlayRenderPanel(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height,
                                  uint32_t& x, uint32_t& y, uint32_t& canvasWidth,
                                  uint32_t& canvasHeight);
// The menu's selection, for tests.
size_t Host_DebugMenuSelection();
