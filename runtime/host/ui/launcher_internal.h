// The launcher screen's pieces below Host_RunLauncher: its rows over the settings, the
// stick's hysteresis, the dropped-package install and the window loop itself.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Launcher {
constexpr int kRowCount = 9;

struct Row {
  std::string label, value;
};
// The nine rows from the current settings.
std::vector<Row> BuildRows(bool installed);
// Changes row 1..8's setting one step right (+1) or left (-1) through its setter.
void ChangeRow(int row, int step);

struct Resolution {
  unsigned width, height;
  bool operator==(const Resolution&) const = default;
};
// The resolutions the RESOLUTION row cycles through, the published desktop size last.
std::vector<Resolution> ResolutionList();

// The direction (-1, 0, +1) a stick axis keeps after a motion to `value`.
int NextStickDirection(int previous, int value);

// The first four bytes of a file, shorter at a zero byte or a short read.
std::string PackageMagic(const std::filesystem::path& file);
using ProgressDraw = std::function<void(const char* text, float fraction)>;
// Copies a dropped package into packageDir/"dropped" and unpacks it into gameDir; returns
// the install message for the status line.
std::string InstallDropped(const std::filesystem::path& file,
                           const std::filesystem::path& packageDir,
                           const std::filesystem::path& gameDir, const ProgressDraw& draw);

// The synthetic pad inputs of TG_LAUNCHER_PAD_TEST, empty ones skipped.
std::vector<std::string> PadTestTokens(const std::string& value);

// The launcher from its window on, with SDL video already started: true for Play, and when
// the window cannot be made; false when the player quit.
bool RunWindow();
}  // namespace Launcher
