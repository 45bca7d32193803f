// The host shell as start-up and the other subsystems use it: paths, settings, the
// log file, the window and its screens, and bug reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/host/font_chars.h"
#include "runtime/host/settings.h"
#include "runtime/host/bug_report.h"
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

bool Host_WindowInit();
void Host_WindowRun();
void Host_RequestQuit(const char* reason);
bool Host_WindowActive();

void BugReport_Init();
void BugReport_Shutdown();
