// Host-shell entry points whose parts have not landed: no log file, no settings file,
// no window (start-up then runs headless), no launcher, no progress screen.
#include <cstdio>

#include "runtime/host/host.h"

namespace LogFile {
bool Begin(const std::filesystem::path&, const char*) { return false; }
void Flush(unsigned) { std::fflush(nullptr); }
void End() {}
std::filesystem::path Path() { return {}; }
std::string Recent(std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point) {
  return {};
}
}  // namespace LogFile

void Settings_Load(const std::filesystem::path&) {}

bool Host_RunLauncher() { return true; }

bool Host_WindowInit() { return false; }
void Host_WindowRun() {}
void Host_RequestQuit(const char*) {}
bool Host_WindowActive() { return false; }
