// The host shell as start-up and the other subsystems use it: paths, settings, the
// log file, the window and its screens, and bug reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace HostPaths {
const std::filesystem::path& ExeDir();
const std::filesystem::path& ShippedDir();
const std::filesystem::path& Root();
const char* RootSource();
std::filesystem::path Assets();
std::filesystem::path Package();
std::filesystem::path Game();
std::filesystem::path GameXex();
std::filesystem::path SaveDir();
std::filesystem::path ShaderCache();
std::filesystem::path VsRecipes();
std::filesystem::path Config();
std::filesystem::path Tools();
std::filesystem::path SavedGames();
void Report();

}  // namespace HostPaths

namespace LogFile {
bool Begin(const std::filesystem::path& dir, const char* fileName);
void Flush(unsigned milliseconds);
void End();
std::filesystem::path Path();
std::string Recent(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to);
}  // namespace LogFile

bool Host_RunLauncher();

bool Host_ProgressBegin(const char* title);
void Host_ProgressUpdate(const char* text, float fraction);
void Host_ProgressEnd();
void Host_DiagVideo();

struct SDL_Renderer;

// The game window and its loop, on the process main thread. Init false means headless.
bool Host_WindowInit();
// Returns at once when headless; otherwise loops until a quit and ends the process with 0,
// calling `beforeExit` (when given) first, so the caller can end its own threads.
void Host_WindowRun(const std::function<void()>& beforeExit = {});
// The reason is kept, not copied: pass a text that lives for the whole run.
void Host_RequestQuit(const char* reason);
bool Host_WindowActive();

// One-shot requests: raised here or by the function keys, taken once by the Consume calls.
void Host_RequestDebugJump();
void Host_RequestDebugEnter();
void Host_RequestDebugMenu();
void Host_RequestMark();
void Host_RequestSnapDump();
void Host_RequestBurstDump();
bool Host_ConsumeDebugJumpPressed();
bool Host_ConsumeDebugEnterPressed();
bool Host_ConsumeDebugMenuPressed();
bool Host_ConsumeMarkPressed();
bool Host_ConsumeSnapDumpPressed();
bool Host_ConsumeBurstDumpPressed();

// The pad of one player in host byte order, in the field order of the console's record.
struct HostPadState {
  uint32_t packet = 0;
  uint16_t buttons = 0;
  uint8_t leftTrigger = 0;
  uint8_t rightTrigger = 0;
  int16_t leftX = 0;
  int16_t leftY = 0;  // positive is up
  int16_t rightX = 0;
  int16_t rightY = 0;
};
static_assert(sizeof(HostPadState) == 16);

enum HostPadButton : uint16_t {
  kPadDpadUp = 0x0001,
  kPadDpadDown = 0x0002,
  kPadDpadLeft = 0x0004,
  kPadDpadRight = 0x0008,
  kPadStart = 0x0010,
  kPadBack = 0x0020,
  kPadLeftThumb = 0x0040,
  kPadRightThumb = 0x0080,
  kPadLB = 0x0100,
  kPadRB = 0x0200,
  kPadA = 0x1000,
  kPadB = 0x2000,
  kPadX = 0x4000,
  kPadY = 0x8000,
};

// Pads 0 and 1 while the window is active; false (out untouched) otherwise.
bool Host_PadState(uint32_t pad, HostPadState& out);
// The title's motor speeds for a player; only player 1 reaches the controller.
void Host_PadRumble(uint32_t user, uint16_t left, uint16_t right);

// Presentation: guest swaps, read-back frames (RGBA, rows top to bottom, no gaps) and sizes.
void Host_Present(uint32_t frontBuffer, uint32_t width, uint32_t height);
void Host_PresentPixels(const uint8_t* rgba, uint32_t width, uint32_t height);
bool Host_DisplaySize(uint32_t* width, uint32_t* height);
void Host_VulkanDrawableSize(uint32_t* width, uint32_t* height);
// Copies up to max (width, height) pairs, ascending; returns how many.
int Host_DisplayModeList(uint32_t* pairs, int max);
void Host_WindowFollowInternalRes(uint32_t width, uint32_t height);
bool Host_VulkanSwapchainWanted();
std::vector<const char*> Host_VulkanInstanceExtensions();
// instance is a VkInstance; the VkSurfaceKHR is written to surface.
bool Host_VulkanCreateSurface(void* instance, uint64_t* surface);

void BugReport_Init();
void BugReport_Shutdown();

// --- settings ---
// The player's PC settings ("tg_settings.txt"), the settings panel's shared state and the
// interface text table. Every accessor may be called from any thread.
enum RvDisplayMode : int {
  RV_DISPLAY_WINDOWED = 0,
  RV_DISPLAY_BORDERLESS = 1,  // fullscreen at the desktop resolution
  RV_DISPLAY_FULLSCREEN = 2,  // exclusive fullscreen
};

// Getters: the current value, never outside its range.
RvDisplayMode Settings_DisplayMode();
unsigned Settings_RenderScale();
bool Settings_VSync();
int Settings_ShadowTier();
int Settings_Msaa();
int Settings_FpsCap();
int Settings_Fov();
int Settings_MouseSens();
int Settings_Language();
int Settings_CrowdLodX10();
int Settings_ShadowBiasX100();
int Settings_Aspect();
void Settings_InternalRes(unsigned& width, unsigned& height);
// The panel's shadow row: rt_shadows + 2 when ray-traced shadows are on, else shadow_tier.
int Settings_ShadowRow();

// Setters: validate, store and rewrite the settings file; a refused value changes nothing.
void Settings_SetDisplayMode(RvDisplayMode mode);
void Settings_SetInternalRes(unsigned width, unsigned height);
void Settings_SetVSync(bool on);
void Settings_SetShadowTier(int tier);
void Settings_SetMsaa(int samples);
void Settings_SetFpsCap(int cap);
void Settings_SetFov(int degrees);
void Settings_SetMouseSens(int sens);
void Settings_SetLanguage(int language);
void Settings_SetCrowdLodX10(int lod);
void Settings_SetShadowBiasX100(int bias);
void Settings_SetRenderScale(unsigned scale);
void Settings_SetAspect(int aspect);
void Settings_SetShadowRow(int row);

// Remembers the file and reads it over the values in memory.
void Settings_Load(const std::filesystem::path& path);
// Rewrites the file from the values in memory (nothing happens before a load).
void Settings_Save();
// Height 720..2880, even width 1280..6880, at least 16:10.
bool Settings_ValidInternalRes(unsigned width, unsigned height);

// The display mode posted by the last SetDisplayMode, taken once; -1 when none.
int Settings_ConsumePendingDisplayMode();

// The settings panel: not persisted, read and written without the lock.
bool Settings_OverlayVisible();
void Settings_SetOverlayVisible(bool visible);
int Settings_OverlaySelection();
void Settings_SetOverlaySelection(int row);
void Settings_PendingInternalRes(unsigned& width, unsigned& height);
void Settings_SetPendingInternalRes(unsigned width, unsigned height);

// The language the game is told: TG_LANGUAGE (1..8) or the stored language, fixed at the
// first call.
int Settings_EffectiveLanguage();

// Row n (0..51) of the interface text table in the stored language's column; "?" otherwise.
using UiStr = int;
constexpr int kUiTextRows = 52;
const char* UiText(UiStr row);
// The language of the column UiText uses: 4, 5 or 6, else 1 (English).
int UiTextLanguage();

// --- bug reports ---
// BugReport_Init and BugReport_Shutdown are declared in host.h.
void BugReport_SetGpu(const char* name, const char* driver, uint32_t apiVersion);
void BugReport_SetRenderer(const char* text);
void BugReport_Request(const char* trigger, unsigned frames);
bool BugReport_WantsPixels();
void BugReport_OfferPixels(const uint8_t* rgba, uint32_t width, uint32_t height, uint64_t sequence);

// --- screens and panels ---
struct SDL_Renderer;
void Host_ShowRendererFailure(const char* reason);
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
