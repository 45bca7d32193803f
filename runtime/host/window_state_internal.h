// What the window's files share among themselves: the window state and the steps of the loop.
// Not for the rest of the system, which uses host.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include <SDL.h>

#include "runtime/host/host.h"

namespace HostWindow {
extern SDL_Window* g_window;      // null when headless
extern SDL_Renderer* g_renderer;  // readback path only
extern std::atomic<bool> g_active;
extern bool g_wantVulkanSwapchain;
extern bool g_focusLost;
extern bool g_relativeMouse;
extern std::atomic<int32_t> g_mouseDX;
extern std::atomic<int32_t> g_mouseDY;
extern std::atomic<uint64_t> g_swapSeq;
extern std::atomic<uint64_t> g_pendingWindowRes;  // width << 32 | height; 0 when none
extern bool g_inputTrace;

// TG_WINDOW_SIZE or TG_WINDOW_MAXIMIZED keep the window at its size for the run.
bool Pinned();
}  // namespace HostWindow

// Pads: compose pad 0 from controller, keyboard and mouse (reading the function keys in the
// same pass) and publish it with an all-zero pad 1.
void ComposeAndPublishPads();
void PublishPad(uint32_t pad, const HostPadState& state);
void NativeKbmKeyEvent(const SDL_KeyboardEvent& key, bool down);

// Rumble: configuration at window creation, the pump of each loop iteration and one command.
void RumbleConfigure();
void RumblePumpAt(std::chrono::steady_clock::time_point now);
void IssueRumbleAt(uint16_t left, uint16_t right, const char* why,
                   std::chrono::steady_clock::time_point now);
void IssueRumble(uint16_t left, uint16_t right, const char* why);
struct RumbleCounters {
  uint64_t requests = 0;
  uint64_t issues = 0;
  uint32_t otherPad = 0;
};
RumbleCounters Rumble_Counters();
// Test support: nothing issued, nothing pending, the counters at zero.
void Rumble_ResetForTest();

// When the renderer-failure box could not open, the window loop shows its text in the game
// window, on the main thread: the step draws it while it is due (true while it is on screen),
// and an Enter, Escape or click closes it (true when the event was taken).
bool Host_FailureTextStep();
bool Host_FailureTextTakeEvent(const SDL_Event& e);
bool Host_FailureTextShown();

// Presentation, on the main thread. With `readback` the output is read into it before the
// present (tests compare pixels).
struct FrameReadback {
  std::vector<uint8_t> rgba;
  int width = 0;
  int height = 0;
};
void PresentStep(FrameReadback* readback = nullptr);
void PublishDrawableSize();
void PublishDisplaySize();
void ApplyDisplayModeNow(RvDisplayMode mode);
void ApplyWindowFollowRes(uint32_t width, uint32_t height, const char* why);
