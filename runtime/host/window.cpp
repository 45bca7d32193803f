// The game window and the main event loop: one SDL window owned by the process main thread,
// presenting through the renderer's swapchain or through read-back frames.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <SDL_vulkan.h>
#include <unistd.h>

#include "overlay/overlay.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/fatal.h"
#include "runtime/cpu/hooks/entry/entry.h"
#include "runtime/gpu/renderer.h"
#include "runtime/host/controller_internal.h"
#include "runtime/host/host_internal.h"
#include "runtime/host/png_icon_internal.h"
#include "runtime/host/window_geometry_internal.h"
#include "runtime/host/window_state_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace HostWindow {
// Brings up one SDL window and runs the loop that serves it until a quit. Host_WindowInit tries
// the Vulkan window first, then a read-back renderer, and returns false when the run has to be
// headless; g_active is set once the window is ready, and Host_WindowRun returns at once without
// it. A pass of the loop drains events, applies waiting display changes, publishes the pads and
// presents if g_swapSeq has moved. Requests arrive through atomics that are taken with an
// exchange. The loop ends in QuitPath, which ends the process.
SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;
std::atomic<bool> g_active{false};
bool g_wantVulkanSwapchain = false;
bool g_focusLost = false;
bool g_relativeMouse = false;
std::atomic<int32_t> g_mouseDX{0};
std::atomic<int32_t> g_mouseDY{0};
std::atomic<uint64_t> g_swapSeq{0};
// A resolution packed into one word so that both halves change together: the high 32 bits and the
// low 32 bits go to ApplyWindowFollowRes in that order. Zero means none is waiting.
std::atomic<uint64_t> g_pendingWindowRes{0};
bool g_inputTrace = false;

bool Pinned() {
  // The environment is read once; later changes to it have no effect.
  static const bool pinned = Env_Present("TG_WINDOW_SIZE") || Env_Present("TG_WINDOW_MAXIMIZED");
  return pinned;
}
}  // namespace HostWindow

namespace {
using namespace HostWindow;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Pale Harbor 2: Tollgate";

// Null keeps the loop running. The pointer is stored without copying the text, so the text must
// live until QuitPath prints it.
std::atomic<const char*> g_quitReason{nullptr};
std::atomic<uint8_t> g_debugJumpPressed{0};
std::atomic<uint8_t> g_debugEnterPressed{0};
std::atomic<uint8_t> g_debugMenuPressed{0};
std::atomic<uint8_t> g_markPressed{0};
std::atomic<uint8_t> g_snapDumpPressed{0};
std::atomic<uint8_t> g_burstDumpPressed{0};

// Reading and clearing in one step means a press cannot fall between them; several presses before
// a read count as one.
bool Consume(std::atomic<uint8_t>& flag) { return flag.exchange(0) != 0; }

// The internal resolution a windowed start follows, clamped to display 0.
void FollowInternalResAtStart(int& w, int& h) {
  unsigned rw = 0, rh = 0;
  Settings_InternalRes(rw, rh);
  bool fromEnv = false;
  if (Env_Present("TG_VK_RES")) {
    unsigned vw = 0, vh = 0;
    const std::string v = Env_Value("TG_VK_RES");
    // The variable replaces the setting only if both numbers parse and pass validation; otherwise
    // the setting's resolution stands.
    if (std::sscanf(v.c_str(), "%ux%u", &vw, &vh) == 2 && Settings_ValidInternalRes(vw, vh)) {
      rw = vw;
      rh = vh;
      fromEnv = true;
    }
  }
  // Without a resolution, w and h keep the caller's default of 1280x720.
  if (rw == 0 || rh == 0) return;
  WindowGeometry::Size s{int(rw), int(rh)};
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0)
    s = WindowGeometry::ClampToUsable(s.w, s.h, usable.w, usable.h);
  const bool clamped = s.w != int(rw) || s.h != int(rh);
  std::fprintf(stderr, "[host] windowed: opening at %dx%d for internal resolution %ux%u%s%s\n", s.w,
               s.h, rw, rh, fromEnv ? " (pinned by TG_VK_RES)" : "",
               clamped ? " (clamped to the display's usable bounds)" : "");
  w = s.w;
  h = s.h;
}

bool CreateReadbackRenderer() {
  g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_ACCELERATED);
  if (g_renderer == nullptr) {
    std::fprintf(stderr,
                 "[host] accelerated renderer unavailable (%s) — falling back to software.\n",
                 SDL_GetError());
    g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (g_renderer != nullptr) return true;
  std::fprintf(stderr, "[host] SDL_CreateRenderer failed: %s — RUNNING HEADLESS.\n",
               SDL_GetError());
  // With no renderer of either kind the window and SDL are torn down here, so the caller has just
  // to return false.
  SDL_DestroyWindow(g_window);
  g_window = nullptr;
  SDL_Quit();
  return false;
}

void ReportPresentPacing() {
  const bool hostVsync = Env_Present("TG_HOST_VSYNC");
  if (g_wantVulkanSwapchain) {
    std::fprintf(
        stderr,
        "[host] swapchain present (the default; TG_VK_NO_SWAPCHAIN=1 is the control arm): this "
        "window carries SDL_WINDOW_VULKAN and has NO SDL_Renderer. The renderer presents its own "
        "image; the present readback and its two copies do not run, and the present MODE is "
        "chosen by the renderer (see the [vk] swapchain line), not by SDL.%s\n[host] WHAT THIS "
        "ARM COSTS, said out loud: the host-rendered F4 debug overlay is drawn HERE rather than "
        "by SDL, at a fixed 1280x720 scaled to the window, with an opaque panel instead of SDL's "
        "88%% one.\n",
        hostVsync ? " TG_HOST_VSYNC=1 is IGNORED here." : "");
    return;
  }
  // SDL may refuse the request, so the renderer's own flag is read back and printed beside the
  // answer.
  const bool accepted = SDL_RenderSetVSync(g_renderer, hostVsync ? 1 : 0) == 0;
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(g_renderer, &info);
  std::fprintf(stderr,
               "[host] present vsync: requested %s, SDL_RenderSetVSync %s, renderer reports "
               "PRESENTVSYNC %s\n",
               hostVsync ? "ON (TG_HOST_VSYNC=1)" : "OFF",
               accepted ? "accepted" : "UNAVAILABLE (hint only)",
               (info.flags & SDL_RENDERER_PRESENTVSYNC)
                   ? "SET — the display is still pacing us, and the frame rate above 60 fps will "
                     "be its refresh rate"
                   : "clear");
}

void PrintKeyMap() {
  // The right mouse button aims, and the title's aim is the left trigger.
  static constexpr const char* kPairs[][2] = {
      {"Enter", "START"},
      {"KP Enter", "START"},
      {"Backspace", "BACK"},
      {"Space", "A"},
      {"LShift", "B"},
      {"E", "X"},
      {"Q", "Y"},
      {"Z", "LB"},
      {"C", "RB"},
      {"F", "L3"},
      {"G", "R3"},
      {"Up", "D-pad up"},
      {"Down", "D-pad down"},
      {"Left", "D-pad left"},
      {"Right", "D-pad right"},
  };
  std::string line = "[host] keyboard -> pad 1 (merged with the controller):";
  for (const auto& p : kPairs) line += std::string("  ") + p[0] + "=" + p[1];
  std::fprintf(stderr,
               "%s\n[host] keyboard -> sticks:  WASD=left stick  IJKL=right stick  1/3=LT/RT  "
               "(positions, not letters — ZQSD on AZERTY)\n",
               line.c_str());
  std::fprintf(stderr,
               "[host] mouse (always on): camera=right stick  LMB=X  RMB=LT  MMB=Y  "
               "side=LB/RB\n");
  std::fprintf(stderr,
               "[host] the window must have keyboard FOCUS for any of this to reach the "
               "guest.\n");
}

uint32_t MouseMask() {
  // Rebuilds the whole mask from SDL's current state instead of from the event: bit 0 is left, bit
  // 1 right and bit 2 middle, so left and middle held give 5.
  const uint32_t s = SDL_GetMouseState(nullptr, nullptr);
  return ((s & SDL_BUTTON_LMASK) ? 1u : 0u) | ((s & SDL_BUTTON_RMASK) ? 2u : 0u) |
         ((s & SDL_BUTTON_MMASK) ? 4u : 0u);
}

// One event not taken by the overlay; false for a quit.
bool HandleEvent(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      g_quitReason.store("window closed");
      return false;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
          PublishDrawableSize();
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          g_focusLost = false;
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          g_focusLost = true;
          break;
        default:
          break;
      }
      return true;
    case SDL_KEYDOWN:
      NativeKbmKeyEvent(e.key, true);
      // Key repeats still reach NativeKbmKeyEvent, but the debug menu takes just the first press,
      // so a held arrow moves its selection one item.
      if (e.key.repeat == 0) Host_DebugMenuKeyDown(int(e.key.keysym.scancode));
      return true;
    case SDL_KEYUP:
      NativeKbmKeyEvent(e.key, false);
      return true;
    case SDL_MOUSEMOTION:
      // While the overlay is open, motion is dropped before it reaches the counters or
      // NativeKbm_MouseDelta.
      if (TgOverlay_Open()) return true;
      g_mouseDX.fetch_add(e.motion.xrel);
      g_mouseDY.fetch_add(e.motion.yrel);
      NativeKbm_MouseDelta(e.motion.xrel, e.motion.yrel);
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (TgOverlay_Open()) return true;
      NativeKbm_MouseButtons(MouseMask());
      if (e.type == SDL_MOUSEBUTTONDOWN) NativeKbm_NoteDeviceInput(false);
      return true;
    case SDL_MOUSEWHEEL:
      if (e.wheel.y != 0 && !TgOverlay_Open()) NativeKbm_MouseWheel(e.wheel.y);
      return true;
    case SDL_CONTROLLERDEVICEADDED:
      // In SDL the added event carries a device index, while the removed event carries an instance
      // id; the two are not interchangeable.
      OpenController(e.cdevice.which);
      return true;
    case SDL_CONTROLLERDEVICEREMOVED:
      CloseController(e.cdevice.which);
      return true;
    default:
      return true;
  }
}

// TG_WINDOW_RESIZE_AT: one resize, once enough seconds of the loop have passed.
void ScheduledResize(Clock::time_point loopStart, Clock::time_point now) {
  static bool finished = false;
  static bool parsed = false;
  static int seconds = 0, w = 0, h = 0;
  if (finished) return;
  // The variable is parsed on the first call; a missing, malformed or non-positive size ends the
  // feature for the rest of the run.
  if (!parsed) {
    parsed = true;
    const std::string v = Env_Value("TG_WINDOW_RESIZE_AT");
    if (!Env_Present("TG_WINDOW_RESIZE_AT") ||
        !WindowGeometry::ParseResizeAt(v.c_str(), seconds, w, h) || w <= 0 || h <= 0) {
      finished = true;
      return;
    }
  }
  // Whole seconds, rounded down, so a setting of 5 acts on the first pass at 5.0 seconds or later.
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - loopStart).count();
  if (elapsed < seconds) return;
  finished = true;
  std::fprintf(stderr,
               "[host] TG_WINDOW_RESIZE_AT: resizing the window to %dx%d at %llds — the swapchain "
               "must follow\n",
               w, h, elapsed);
  SDL_SetWindowSize(g_window, w, h);
  PublishDrawableSize();
}

void UpdateMouseCapture() {
  const bool wanted =
      !g_focusLost && !Host_DebugMenuVisible() && !Settings_OverlayVisible() && !TgOverlay_Open();
  // Acts on a change alone, so SDL and the log are not touched on every pass.
  if (wanted == g_relativeMouse) return;
  SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE);
  g_relativeMouse = wanted;
  // Motion gathered under the old mode is discarded so that it does not turn up as a jump.
  g_mouseDX.store(0);
  g_mouseDY.store(0);
  std::fprintf(stderr, "[host] mouse camera %s\n",
               wanted ? "CAPTURED (relative mode)" : "released");
}

// Control does not return from here. The caller's hook runs before the shutdown calls, and shader
// translations are finished before the pipeline cache is saved, since a save taken earlier would
// miss them.
[[noreturn]] void QuitPath(const char* reason, const std::function<void()>& beforeExit) {
  std::fprintf(stderr, "[host] %s — closing the window and exiting.\n", reason);
  if (beforeExit) beforeExit();
  // A bug report still waiting for its log is written now, not lost with the process.
  BugReport_Shutdown();
  VkRenderer_DumpStats();
  GapProbe_Report();
  FeProbe_Report();
  // First-sight translations the title's last binds queued land in the cache before the end.
  VkRenderer_FinishShaderTranslations(30000);
  VkRenderer_SavePipelineCache();
  std::fflush(nullptr);
  LogFile::Flush(2000);
  TgQnet_Shutdown(1500);
  TgFlushAndExit(0);
}
}  // namespace

bool Host_WindowInit() {
  // Without this hint SDL catches SIGINT and SIGTERM and turns them into quit events. It has to be
  // set before SDL starts.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The driver is chosen during SDL_Init, so the preference must be set before it.
  PreferWaylandWhenOffered();
  if (Env_Present("TG_NO_WINDOW")) {
    std::fprintf(stderr,
                 "[host] TG_NO_WINDOW=1 — headless: no window, no present, and XamInputGetState "
                 "answers with its neutral pad. This is the control arm for every claim about "
                 "phase 3.\n");
    return false;
  }
  const char* headless =
      "[host] SDL_Init failed: %s\n[host] RUNNING HEADLESS. The boot will reach the title screen "
      "and stop there, because nothing can press a button (finding 37).\n";
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, headless, SDL_GetError());
    return false;
  }
  // SDL falls back to its invisible drivers when no display is there; unless one was asked
  // for, that is a run without a display.
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  // An invisible driver would let the start succeed with nothing on screen; it is accepted only if
  // SDL_VIDEODRIVER was set.
  if (!Env_Present("SDL_VIDEODRIVER") && (driver == "offscreen" || driver == "dummy")) {
    const std::string why = "no display (SDL fell back to its '" + driver + "' video driver)";
    std::fprintf(stderr, headless, why.c_str());
    SDL_Quit();
    return false;
  }
  g_wantVulkanSwapchain = !Env_Present("TG_VK_NO_SWAPCHAIN");

  int w = 1280, h = 720;
  const bool sizeSet = Env_Present("TG_WINDOW_SIZE");
  const bool maximized = Env_Present("TG_WINDOW_MAXIMIZED");
  const RvDisplayMode mode = Settings_DisplayMode();
  // The environment outranks the saved settings: a given size or a maximized start turns off both
  // following the internal resolution and fullscreen.
  if (!sizeSet && !maximized && mode == RV_DISPLAY_WINDOWED) FollowInternalResAtStart(w, h);
  if (sizeSet) {
    const std::string v = Env_Value("TG_WINDOW_SIZE");
    if (!WindowGeometry::ParseWindowSize(v.c_str(), w, h))
      std::fprintf(stderr, "[host] TG_WINDOW_SIZE=%s is not a usable WxH — IGNORED.\n", v.c_str());
  }

  uint32_t flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
  // sizeSet reflects the variable's presence, so a value that failed to parse still keeps the
  // window out of fullscreen.
  const bool fullscreen = !sizeSet && !maximized && mode != RV_DISPLAY_WINDOWED;
  if (fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (g_wantVulkanSwapchain) flags |= SDL_WINDOW_VULKAN;
  g_window = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (g_window == nullptr && g_wantVulkanSwapchain) {
    std::fprintf(stderr,
                 "[host] SDL_CreateWindow with SDL_WINDOW_VULKAN failed: %s — the swapchain "
                 "present path is NOT in force; falling back to the readback present path. This is "
                 "a DEGRADED default, not a configuration: expect the frame times of part 53.\n",
                 SDL_GetError());
    // Clearing the flag here steers the rest of the start to the read-back path, including the
    // renderer creation below.
    g_wantVulkanSwapchain = false;
    flags &= ~uint32_t(SDL_WINDOW_VULKAN);
    g_window =
        SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  }
  if (g_window == nullptr) {
    std::fprintf(stderr, "[host] SDL_CreateWindow failed: %s — RUNNING HEADLESS.\n",
                 SDL_GetError());
    SDL_Quit();
    return false;
  }

  ApplyGameIcon(g_window);
  // The window opens as desktop fullscreen in any mode but windowed; RV_DISPLAY_FULLSCREEN is then
  // applied now that the window exists.
  if (fullscreen && mode == RV_DISPLAY_FULLSCREEN) ApplyDisplayModeNow(RV_DISPLAY_FULLSCREEN);
  SDL_StopTextInput();
  // The hint is read when a renderer is created, so this comes before CreateReadbackRenderer.
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  if (!g_wantVulkanSwapchain && !CreateReadbackRenderer()) return false;

  g_inputTrace = Env_Present("TG_INPUT_TRACE");
  // Set after the window and, if needed, its renderer exist, because Host_WindowRun and
  // Host_RequestQuit act once it is true.
  g_active.store(true);
  ReportPresentPacing();

  PublishDrawableSize();
  PublishDisplaySize();
  std::fprintf(stderr, "[host] window %dx%d up on SDL video driver '%s'.\n", w, h, driver.c_str());
  if (Env_Present("TG_VKDRAW"))
    std::fprintf(stderr,
                 "[host] renderer requested (TG_VKDRAW): the window shows the rendered frame once "
                 "VkRenderer_Init succeeds — see the [vk] lines for whether it did.\n");
  else
    std::fprintf(stderr,
                 "[host] no renderer requested (TG_VKDRAW unset): the window presents a flat "
                 "clear on purpose. The title bar carries the live frame count, which is what says "
                 "the present seam runs.\n");
  PrintKeyMap();

  const int joysticks = SDL_NumJoysticks();
  for (int i = 0; i < joysticks; ++i) OpenController(i);
  if (Host_Controller() == nullptr)
    std::fprintf(stderr, "[host] no game controller attached; keyboard only.\n");
  RumbleConfigure();
  return true;
}

void Host_WindowRun(const std::function<void()>& beforeExit) {
  if (!g_active.load()) return;
  const Clock::time_point loopStart = Clock::now();
  Clock::time_point periodStart = loopStart;
  uint64_t seenSwap = 0;
  uint64_t periodSwaps = 0;
  while (g_quitReason.load() == nullptr) {
    TgOverlay_SyncTextInput();
    bool quit = false;
    SDL_Event e;
    // An event is offered to the failure text, then the overlay, then HandleEvent, and stops at
    // the first that takes it. A false from HandleEvent ends the draining at once.
    while (!quit && SDL_PollEvent(&e))
      if (!Host_FailureTextTakeEvent(e) && !TgOverlay_QueueSdlEvent(e)) quit = !HandleEvent(e);
    if (quit) break;

    const int mode = Settings_ConsumePendingDisplayMode();
    if (mode >= 0) ApplyDisplayModeNow(RvDisplayMode(mode));
    // Taking the value with an exchange keeps a request that arrives afterwards for the next pass.
    const uint64_t res = g_pendingWindowRes.exchange(0);
    if (res != 0) ApplyWindowFollowRes(uint32_t(res >> 32), uint32_t(res), "resolution applied");
    Clock::time_point now = Clock::now();
    RumblePumpAt(now);
    ScheduledResize(loopStart, now);
    UpdateMouseCapture();
    ComposeAndPublishPads();
    Host_FailureTextStep();

    // The count is read before presenting, so a swap that arrives during PresentStep differs from
    // seenSwap and is presented on the next pass. Several swaps between passes lead to one
    // present.
    const uint64_t swaps = g_swapSeq.load();
    if (swaps == seenSwap) {
      // With no new swap the loop rests for a millisecond instead of spinning, yet events and pads
      // are still handled on each pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      PresentStep();
      seenSwap = swaps;
    }

    now = Clock::now();
    const long long periodMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - periodStart).count();
    if (periodMs >= 1000) {
      PublishDisplaySize();
      const uint64_t total = g_swapSeq.load();
      // Uses the real length of the period, as a pass can run over: 90 swaps in 1500 ms give 60.0.
      const double fps = double(total - periodSwaps) * 1000.0 / double(periodMs);
      char title[96];
      std::snprintf(title, sizeof title, "%s — %.1f fps", kTitle, fps);
      SDL_SetWindowTitle(g_window, title);
      periodStart = now;
      periodSwaps = total;
    }
  }
  QuitPath(g_quitReason.load(), beforeExit);
}

// Ignored while no window is active. A null reason gets a default text, since storing null would
// leave the loop running, and a later call replaces an earlier reason.
void Host_RequestQuit(const char* reason) {
  if (g_active.load()) g_quitReason.store(reason != nullptr ? reason : "quit requested");
}

bool Host_WindowActive() { return g_active.load(); }

// These setters leave a flag behind that stays until its Consume call takes it, so setter and
// reader need not run at the same time.
void Host_RequestDebugJump() { g_debugJumpPressed.store(1); }
void Host_RequestDebugEnter() { g_debugEnterPressed.store(1); }
void Host_RequestDebugMenu() { g_debugMenuPressed.store(1); }
void Host_RequestMark() { g_markPressed.store(1); }
void Host_RequestSnapDump() {
  // The flag and the bug report are separate requests; consuming the flag leaves the report alone.
  g_snapDumpPressed.store(1);
  BugReport_Request("F9", 1);
}
void Host_RequestBurstDump() {
  g_burstDumpPressed.store(1);
  BugReport_Request("F8", 20);
}
bool Host_ConsumeDebugJumpPressed() { return Consume(g_debugJumpPressed); }
bool Host_ConsumeDebugEnterPressed() { return Consume(g_debugEnterPressed); }
bool Host_ConsumeDebugMenuPressed() { return Consume(g_debugMenuPressed); }
bool Host_ConsumeMarkPressed() { return Consume(g_markPressed); }
bool Host_ConsumeSnapDumpPressed() { return Consume(g_snapDumpPressed); }
bool Host_ConsumeBurstDumpPressed() { return Consume(g_burstDumpPressed); }
