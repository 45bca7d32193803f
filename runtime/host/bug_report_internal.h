// Bug-report capture: F9/F8 in the game window collect the presented frames of the next
// moments, the log around the key and a description of the machine into one folder for the
// Quillnet launcher's Issues tab.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/host/host.h"

// What "system.txt" and the manifest say about the machine and the player's settings.
struct BugReportMachine {
  std::string os;
  std::string cpu;
  unsigned threads = 0;
  unsigned long long ramMb = 0;
  unsigned resW = 0, resH = 0;
  int displayMode = 0;
  int msaa = 0;
  bool vsync = false;
  int fpsCap = 0;
  int shadowTier = 0;
  int fov = 0;
  bool signedIn = false;
};

// The reporter's clocks, random bits, log and machine; an empty member keeps the real one.
struct BugReportSources {
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::function<std::chrono::system_clock::time_point()> wallNow;
  std::function<uint16_t()> random16;
  std::function<std::string(std::chrono::steady_clock::time_point,
                            std::chrono::steady_clock::time_point)>
      recentLog;
  std::function<BugReportMachine()> machine;
};
void BugReport_SetSources(const BugReportSources& sources);

namespace BugReport {
struct Frame {
  std::vector<uint8_t> rgb;  // tightly packed, rows from the top
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t sequence = 0;
};

constexpr uint64_t kDefaultCapBytes = 256ull << 20;
constexpr unsigned kMaxCaptures = 40;

// Half size, each channel the rounded mean of its 2x2 block; an odd last row or column drops.
Frame Halve(const Frame& frame);
// JSON string body: quotes, backslashes and control bytes escaped, invalid UTF-8 replaced.
std::string JsonEscape(const std::string& text);
std::string Rfc3339(std::chrono::system_clock::time_point time);
// True for a capture folder name: "YYYYMMDD-HHMMSS-xxxx".
bool IsCaptureName(const std::string& name);
// Removes stale ".partial" captures and the oldest captures above the size or count cap.
void Prune(const std::filesystem::path& dir, uint64_t capBytes);
// The online client's default data directory, for the captures folder while the online
// glue names none: QNET_DATA_DIR, else the configuration base + "Quillnet".
std::filesystem::path UserDataDir();
// The machine as the real sources see it (settings from the settings store).
BugReportMachine RealMachine();
}  // namespace BugReport
