// The host shell as start-up and the other subsystems use it: paths, settings, the
// log file, the window and its screens, and bug reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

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
}  // namespace HostPaths

namespace LogFile {
bool Begin(const std::filesystem::path& dir, const char* fileName);
void Flush(unsigned milliseconds);
void End();
std::filesystem::path Path();
std::string Recent(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to);
}  // namespace LogFile

void Settings_Load(const std::filesystem::path& file);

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
