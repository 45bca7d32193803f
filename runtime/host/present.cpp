// The window's side of every exchange about pixels and sizes: guest swaps, read-back frames
// and their display, the Vulkan surface, the drawable and desktop sizes, the display modes
// and display-mode and window-size changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include "overlay/overlay.h"
#include "runtime/cpu/core/env.h"
#include "runtime/host/window_geometry_internal.h"
#include "runtime/host/window_state_internal.h"

namespace {
// Moves guest pictures to the window and keeps the window's sizes where other threads can read
// them. Host_Present records a swap's front buffer and size, Host_PresentPixels stores a finished
// RGBA picture, and PresentStep draws the newest picture through the SDL renderer unless the
// swapchain path is in use. g_frameMutex guards the swap record and the pixel buffers,
// g_displayModesMutex guards the mode list, and the published sizes are atomics. The size queries
// answer zero until PublishDrawableSize and PublishDisplaySize have run with a window.
std::mutex g_frameMutex;
uint32_t g_frontBuffer = 0;
uint32_t g_frameWidth = 1280;
uint32_t g_frameHeight = 720;
std::vector<uint8_t> g_pixelsBack;
// Holds the newest complete picture. Its length can exceed that picture, so g_pixelsWidth and
// g_pixelsHeight say how much of it counts.
std::vector<uint8_t> g_pixelsFront;
uint32_t g_pixelsWidth = 0;
uint32_t g_pixelsHeight = 0;
bool g_havePixels = false;

// Main thread only.
SDL_Texture* g_frameTexture = nullptr;
// Size the texture was created with; 0 after a failed creation, so the next draw tries again.
uint32_t g_frameTextureW = 0;
uint32_t g_frameTextureH = 0;
bool g_firstPresentReported = false;

std::atomic<uint32_t> g_drawableW{0};
std::atomic<uint32_t> g_drawableH{0};
std::atomic<uint32_t> g_displayW{0};
std::atomic<uint32_t> g_displayH{0};

std::mutex g_displayModesMutex;
std::vector<std::pair<uint32_t, uint32_t>> g_displayModes;

// Instance extensions and surfaces are given out only while this holds.
bool SwapchainPath() { return HostWindow::g_active.load() && HostWindow::g_wantVulkanSwapchain; }

// The window's display, display 0 when its index cannot be read.
int WindowDisplay() {
  const int index = SDL_GetWindowDisplayIndex(HostWindow::g_window);
  return index > 0 ? index : 0;
}

void ClearTo(uint8_t r, uint8_t g, uint8_t b) {
  SDL_SetRenderDrawColor(HostWindow::g_renderer, r, g, b, 255);
  SDL_RenderClear(HostWindow::g_renderer);
}

// Called with g_frameMutex held; false when there is nothing to show.
bool DrawFrameLocked(int outW, int outH) {
  using namespace HostWindow;
  if (!g_havePixels || g_pixelsWidth == 0 || g_pixelsHeight == 0) return false;
  // A texture's size is fixed at creation, so a picture of another size needs a new one; equal
  // sizes reuse the old.
  if (g_frameTexture == nullptr || g_frameTextureW != g_pixelsWidth ||
      g_frameTextureH != g_pixelsHeight) {
    if (g_frameTexture != nullptr) SDL_DestroyTexture(g_frameTexture);
    g_frameTexture =
        SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING,
                          int(g_pixelsWidth), int(g_pixelsHeight));
    g_frameTextureW = g_frameTexture != nullptr ? g_pixelsWidth : 0;
    g_frameTextureH = g_frameTexture != nullptr ? g_pixelsHeight : 0;
    if (g_frameTexture == nullptr) return false;
    std::fprintf(stderr, "[host] present texture %dx%d\n", int(g_pixelsWidth), int(g_pixelsHeight));
  }
  // The pitch is in bytes with no padding between rows: 5120 for a picture 1280 wide.
  SDL_UpdateTexture(g_frameTexture, nullptr, g_pixelsFront.data(), int(g_pixelsWidth * 4));
  // Read once, at the first picture drawn; later changes to the environment have no effect.
  static const bool stretch = Env_Present("TG_VK_STRETCH");
  const WindowGeometry::Rect r =
      WindowGeometry::PlaceFrame(g_pixelsWidth, g_pixelsHeight, outW, outH, stretch);
  // Clears only when the picture leaves bars at an edge; otherwise the copy covers the whole
  // output.
  if (r.x > 0 || r.y > 0 || r.w < outW || r.h < outH) ClearTo(0, 0, 0);
  const SDL_Rect dst{r.x, r.y, r.w, r.h};
  SDL_RenderCopy(g_renderer, g_frameTexture, nullptr, &dst);
  return true;
}
}  // namespace

// Records the swap without touching pixels. The counter rises after the lock is released, so a
// thread that sees the new count and then takes the lock finds this front buffer or a later one.
void Host_Present(uint32_t frontBuffer, uint32_t width, uint32_t height) {
  if (!HostWindow::g_active.load()) return;
  {
    std::lock_guard<std::mutex> lock(g_frameMutex);
    g_frontBuffer = frontBuffer;
    // A size out of range keeps the previous one, though the front buffer is still taken.
    if (width >= 1 && width <= 4096 && height >= 1 && height <= 4096) {
      g_frameWidth = width;
      g_frameHeight = height;
    }
  }
  HostWindow::g_swapSeq.fetch_add(1);
}

// Copies the picture before returning, so the caller may reuse its buffer at once. Null pixels, a
// size outside 1..4096 or an inactive window leave the last picture in place.
void Host_PresentPixels(const uint8_t* rgba, uint32_t width, uint32_t height) {
  if (rgba == nullptr || width < 1 || width > 4096 || height < 1 || height > 4096 ||
      !HostWindow::g_active.load())
    return;
  const size_t bytes = size_t(width) * height * 4;
  std::lock_guard<std::mutex> lock(g_frameMutex);
  // Grows but does not shrink: after 1920x1080 (8294400 bytes), a 1280x720 picture fills the first
  // 3686400 bytes and leaves the rest stale.
  if (g_pixelsBack.size() < bytes) g_pixelsBack.resize(bytes);
  std::memcpy(g_pixelsBack.data(), rgba, bytes);
  // Trades the two vectors' storage without a copy; the old front becomes the next buffer to fill.
  std::swap(g_pixelsBack, g_pixelsFront);
  g_pixelsWidth = width;
  g_pixelsHeight = height;
  g_havePixels = true;
}

// Runs on the main thread, because it uses the frame texture. The order is fixed: picture,
// overlay, optional read-back, then present.
void PresentStep(FrameReadback* readback) {
  using namespace HostWindow;
  uint32_t front, fw, fh;
  {
    // Copies the swap record out so that the logging and window calls below run without the lock.
    std::lock_guard<std::mutex> lock(g_frameMutex);
    front = g_frontBuffer;
    fw = g_frameWidth;
    fh = g_frameHeight;
  }
  // Stands before the early return, so the report and the one-time resize to the guest's size
  // happen on the swapchain path too.
  if (!g_firstPresentReported) {
    g_firstPresentReported = true;
    std::fprintf(stderr, "[host] first present: front buffer %08X, guest says %ux%u\n", front, fw,
                 fh);
    if (fw != 1280 || fh != 720) {
      SDL_SetWindowSize(g_window, int(fw), int(fh));
      PublishDrawableSize();
    }
  }
  // Leaves the window's contents alone when a swapchain shows the frames, when there is no
  // renderer, or while failure text is up.
  if (g_wantVulkanSwapchain || g_renderer == nullptr || Host_FailureTextShown()) return;
  int outW = 0, outH = 0;
  SDL_GetRendererOutputSize(g_renderer, &outW, &outH);
  // Held through the upload, since Host_PresentPixels could otherwise swap out the bytes being
  // read.
  g_frameMutex.lock();
  const bool drawn = DrawFrameLocked(outW, outH);
  g_frameMutex.unlock();
  // Also covers the case where a picture exists but its texture could not be created.
  if (!drawn) ClearTo(20, 22, 26);
  DrawDebugOverlay(g_renderer, outW, outH);
  // Must come before SDL_RenderPresent, after which the back buffer's contents are not dependable.
  // The overlay is part of what is read.
  if (readback != nullptr && outW > 0 && outH > 0) {
    readback->width = outW;
    readback->height = outH;
    readback->rgba.assign(size_t(outW) * outH * 4, 0);
    // Failure shows as a zero size; the zero-filled bytes remain, so the size and not the vector
    // tells whether there is a picture.
    if (SDL_RenderReadPixels(g_renderer, nullptr, SDL_PIXELFORMAT_RGBA32, readback->rgba.data(),
                             outW * 4) != 0)
      readback->width = readback->height = 0;
  }
  SDL_RenderPresent(g_renderer);
}

// Works with two sizes: the drawable in pixels, which is published here, and the window in screen
// coordinates, which the overlay receives. They can differ on a high-density display.
void PublishDrawableSize() {
  using namespace HostWindow;
  if (g_window == nullptr) return;
  int w = 0, h = 0;
  if (g_wantVulkanSwapchain)
    SDL_Vulkan_GetDrawableSize(g_window, &w, &h);
  else if (g_renderer != nullptr)
    SDL_GetRendererOutputSize(g_renderer, &w, &h);
  // With neither a swapchain nor a renderer both stay 0, and the last published size is kept.
  if (w <= 0 || h <= 0) return;
  int pw = 0, ph = 0;
  SDL_GetWindowSize(g_window, &pw, &ph);
  TgOverlay_SetWindowSize(pw, ph);
  // exchange returns the old value, so the log line appears only when the size changed.
  const uint32_t oldW = g_drawableW.exchange(uint32_t(w));
  const uint32_t oldH = g_drawableH.exchange(uint32_t(h));
  if (oldW != uint32_t(w) || oldH != uint32_t(h))
    std::fprintf(stderr,
                 "[host] window drawable %ux%u (%s present) — quote this with any frame time "
                 "from this run\n",
                 unsigned(w), unsigned(h), g_wantVulkanSwapchain ? "swapchain" : "readback");
}

void PublishDisplaySize() {
  using namespace HostWindow;
  if (g_window == nullptr) return;
  const int display = SDL_GetWindowDisplayIndex(g_window);
  SDL_DisplayMode desktop{};
  if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0 || desktop.w <= 0 ||
      desktop.h <= 0)
    return;
  const uint32_t oldW = g_displayW.exchange(uint32_t(desktop.w));
  const uint32_t oldH = g_displayH.exchange(uint32_t(desktop.h));
  // An unchanged desktop size ends the call here, before the modes are listed again.
  if (oldW == uint32_t(desktop.w) && oldH == uint32_t(desktop.h)) return;
  std::fprintf(stderr,
               "[host] display %d is %dx%d — the settings panel clamps its resolution list to "
               "this\n",
               display, desktop.w, desktop.h);
  std::vector<std::pair<int, int>> modes;
  // SDL answers a negative count on failure; the loop then runs zero times and the list is built
  // from no modes.
  const int count = SDL_GetNumDisplayModes(display);
  for (int i = 0; i < count; ++i) {
    SDL_DisplayMode m{};
    if (SDL_GetDisplayMode(display, i, &m) == 0) modes.emplace_back(m.w, m.h);
  }
  auto usable = WindowGeometry::UsableDisplayModes(modes, desktop.w, desktop.h);
  std::fprintf(stderr, "[host] display %d offers %zu usable modes:", display, usable.size());
  for (auto [w, h] : usable) std::fprintf(stderr, " %ux%u", w, h);
  std::fprintf(stderr, "\n");
  // Locked just for the move, so a reader does not wait for the SDL queries and the logging.
  std::lock_guard<std::mutex> lock(g_displayModesMutex);
  g_displayModes = std::move(usable);
}

// Fills the outputs even when it returns false, which means that no desktop size has been
// published yet. Either pointer may be null.
bool Host_DisplaySize(uint32_t* width, uint32_t* height) {
  const uint32_t w = g_displayW.load(), h = g_displayH.load();
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return w != 0 && h != 0;
}

void Host_VulkanDrawableSize(uint32_t* width, uint32_t* height) {
  if (width != nullptr) *width = g_drawableW.load();
  if (height != nullptr) *height = g_drawableH.load();
}

// `max` counts pairs, so the array needs room for 2 * max values. With max 3 and five modes it
// writes six values and returns 3.
int Host_DisplayModeList(uint32_t* pairs, int max) {
  if (pairs == nullptr || max <= 0) return 0;
  std::lock_guard<std::mutex> lock(g_displayModesMutex);
  const int n = std::min(max, int(g_displayModes.size()));
  for (int i = 0; i < n; ++i) {
    pairs[2 * i] = g_displayModes[i].first;
    pairs[2 * i + 1] = g_displayModes[i].second;
  }
  return n;
}

void Host_WindowFollowInternalRes(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  // Both halves go into one word so a reader cannot mix two requests: 1920x1080 becomes
  // 0x0000078000000438. A later request replaces one still waiting.
  HostWindow::g_pendingWindowRes.store((uint64_t(width) << 32) | height);
}

void ApplyDisplayModeNow(RvDisplayMode mode) {
  using namespace HostWindow;
  if (g_window == nullptr) return;
  if (mode == RV_DISPLAY_FULLSCREEN) {
    // Exclusive fullscreen uses the mode stored on the window, so the desktop's mode is set first
    // to keep the display at its own resolution.
    SDL_DisplayMode desktop{};
    if (SDL_GetDesktopDisplayMode(WindowDisplay(), &desktop) == 0)
      SDL_SetWindowDisplayMode(g_window, &desktop);
    SDL_SetWindowFullscreen(g_window, SDL_WINDOW_FULLSCREEN);
  } else if (mode == RV_DISPLAY_BORDERLESS) {
    SDL_SetWindowFullscreen(g_window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else {
    // Fullscreen has to end first, because ApplyWindowFollowRes refuses a window that still
    // carries a fullscreen flag.
    SDL_SetWindowFullscreen(g_window, 0);
    unsigned w = 0, h = 0;
    Settings_InternalRes(w, h);
    ApplyWindowFollowRes(w, h, "display mode -> windowed");
  }
  std::fprintf(stderr, "[host] display mode -> %s\n",
               mode == RV_DISPLAY_WINDOWED     ? "windowed"
               : mode == RV_DISPLAY_BORDERLESS ? "borderless fullscreen"
                                               : "fullscreen");
}

// Resizes and centres the window for a new resolution. A pinned, fullscreen or maximised window is
// left as it is, with a log line that carries `why`.
void ApplyWindowFollowRes(uint32_t width, uint32_t height, const char* why) {
  using namespace HostWindow;
  if (width == 0 || height == 0 || g_window == nullptr) return;
  if (Pinned()) {
    std::fprintf(stderr,
                 "[host] window follow %ux%u (%s): NOT applied — TG_WINDOW_SIZE/"
                 "TG_WINDOW_MAXIMIZED pin the window for this run\n",
                 width, height, why);
    return;
  }
  const uint32_t flags = SDL_GetWindowFlags(g_window);
  if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) {
    std::fprintf(stderr,
                 "[host] window follow %ux%u (%s): not applied — the window is fullscreen and the "
                 "display sizes it\n",
                 width, height, why);
    return;
  }
  if (flags & SDL_WINDOW_MAXIMIZED) {
    std::fprintf(stderr,
                 "[host] window follow %ux%u (%s): not applied — the window is maximised; "
                 "un-maximise it to have it follow the resolution\n",
                 width, height, why);
    return;
  }
  const int display = WindowDisplay();
  // Capped while still unsigned, so a huge value cannot turn negative in the cast to int.
  int w = int(std::min<uint32_t>(width, 16384)), h = int(std::min<uint32_t>(height, 16384));
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(display, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    const WindowGeometry::Size s = WindowGeometry::ClampToUsable(w, h, usable.w, usable.h);
    if (s.w != w || s.h != h)
      std::fprintf(stderr,
                   "[host] window follow %ux%u (%s): larger than display %d's usable %dx%d — sized "
                   "to %dx%d instead (same aspect)\n",
                   width, height, why, display, usable.w, usable.h, s.w, s.h);
    w = s.w;
    h = s.h;
  }
  int curW = 0, curH = 0;
  SDL_GetWindowSize(g_window, &curW, &curH);
  // A window that already has the size is not moved, so its position survives a repeated request.
  if (curW == w && curH == h) return;
  SDL_SetWindowSize(g_window, w, h);
  SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                        SDL_WINDOWPOS_CENTERED_DISPLAY(display));
  std::fprintf(stderr,
               "[host] window follow (%s): %dx%d -> %dx%d, re-centred — the swapchain must "
               "follow\n",
               why, curW, curH, w, h);
  PublishDrawableSize();
}

bool Host_VulkanSwapchainWanted() { return SwapchainPath(); }

// Asks SDL twice, first for the count and then for the names. The strings belong to SDL and must
// not be freed. An empty list means either no swapchain path or a failure, and the failure is
// logged.
std::vector<const char*> Host_VulkanInstanceExtensions() {
  std::vector<const char*> names;
  if (!SwapchainPath()) return names;
  unsigned count = 0;
  if (SDL_Vulkan_GetInstanceExtensions(HostWindow::g_window, &count, nullptr)) {
    names.resize(count);
    if (SDL_Vulkan_GetInstanceExtensions(HostWindow::g_window, &count, names.data())) {
      names.resize(count);
      return names;
    }
  }
  std::fprintf(stderr, "[host] SDL_Vulkan_GetInstanceExtensions failed: %s\n", SDL_GetError());
  return {};
}

// The instance must have been created with the extensions listed above. `surface` is written only
// on success, and the caller then has to destroy the surface before the instance.
bool Host_VulkanCreateSurface(void* instance, uint64_t* surface) {
  if (instance == nullptr || surface == nullptr || !SwapchainPath()) return false;
  VkSurfaceKHR made = VK_NULL_HANDLE;
  if (!SDL_Vulkan_CreateSurface(HostWindow::g_window, static_cast<VkInstance>(instance), &made)) {
    std::fprintf(stderr, "[host] SDL_Vulkan_CreateSurface failed: %s\n", SDL_GetError());
    return false;
  }
  *surface = (uint64_t)made;  // a pointer or an integer, by platform
  return true;
}
