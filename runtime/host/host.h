// The host shell as start-up and the other subsystems use it: paths, settings, the
// log file, the window and its screens, and bug reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/host/font_chars.h"
#include "runtime/host/settings.h"
#include "runtime/host/bug_report.h"
#include "runtime/host/panels.h"
#include "runtime/host/screens.h"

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

// The root search as a function of its inputs, so it can be checked over any tree.
// A null member means the variable is unset.
struct RootInputs {
  const char* tgRoot = nullptr;
  const char* appImage = nullptr;
  const char* appDir = nullptr;
};
struct RootResult {
  std::filesystem::path root;
  const char* source = "unresolved";
  std::string notes;  // the lines to print, each ending in a line feed
};
RootResult ResolveRoot(const std::filesystem::path& exeDir, const RootInputs& env);
// The saved-games base for XDG_DATA_HOME and HOME (null when unset) and the account's
// home directory from the password database (empty when unknown).
std::filesystem::path SavedGamesFor(const char* xdgDataHome, const char* home,
                                    const std::string& accountHome);
// The vertex-shader recipe file: the shipped copy when present, else the root's tools copy.
std::filesystem::path VsRecipesFor(const std::filesystem::path& shippedDir,
                                   const std::filesystem::path& root);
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
// Returns at once when headless; otherwise loops until a quit and ends the process with 0.
void Host_WindowRun();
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
