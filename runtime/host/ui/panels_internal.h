// The two panels the host draws over the game with the bitmap font: the PC settings panel
// and the debug menu, with the debug menu's shared state and keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/host/host.h"

struct SDL_Renderer;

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
