// The launcher's model: what its rows show and change, the stick's hysteresis and the
// install of a dropped package.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "runtime/host/host.h"
#include "runtime/host/package/package.h"
#include "runtime/host/ui/launcher_internal.h"

namespace fs = std::filesystem;

namespace Launcher {
namespace {
// Turns the stored settings into launcher rows and applies changes back through their setters.
// BuildRows reads the settings afresh on each call, and ChangeRow switches on the same row order,
// so a row added or moved in one must be matched in the other and in kRowCount. Row 0 has no
// setting and falls to ChangeRow's default. InstallDropped stands apart from the rows: it checks
// the package's magic, copies the file, then unpacks the copy while reporting progress through the
// draw callback.
struct Language {
  int id;
  const char* name;
};
constexpr Language kLanguages[] = {{1, "ENGLISH"}, {4, "FRANCAIS"}, {6, "ITALIANO"},
                                   {5, "ESPANOL"}, {2, "JAPANESE"}, {7, "KOREAN"}};
constexpr int kLanguageCount = int(std::size(kLanguages));

constexpr Resolution kResolutions[] = {{1280, 720},  {1280, 800},  {1600, 900},  {1920, 1080},
                                       {2560, 1080}, {1920, 1200}, {2560, 1440}, {3440, 1440},
                                       {2560, 1600}, {3840, 1600}, {3840, 2160}};

constexpr int kFpsCaps[] = {0, 30, 60, 120};
constexpr int kMsaaSteps[] = {0, 2, 4};

int LanguageIndex() {
  const int id = Settings_Language();
  for (int i = 0; i < kLanguageCount; ++i)
    if (kLanguages[i].id == id) return i;
  // An id missing from the table yields index 0, so a stored 3 shows ENGLISH and a step right from
  // it selects index 1, id 4.
  return 0;
}

// (i + step) in 0..n-1, wrapping.
int Wrap(int i, int step, int n) { return ((i + step) % n + n) % n; }

std::string Decimal(const char* format, int v) {
  char text[32];
  std::snprintf(text, sizeof(text), format, v);
  return text;
}
}  // namespace

std::vector<Resolution> ResolutionList() {
  std::vector<Resolution> list;
  for (const Resolution& r : kResolutions)
    if (Settings_ValidInternalRes(r.width, r.height)) list.push_back(r);
  uint32_t w = 0, h = 0;
  // The desktop size joins only when it is known, non-zero, valid and not already listed, so a
  // 1920x1080 desktop adds no second entry.
  if (Host_DisplaySize(&w, &h) && w != 0 && h != 0 && Settings_ValidInternalRes(w, h) &&
      std::find(list.begin(), list.end(), Resolution{w, h}) == list.end())
    list.push_back({w, h});
  return list;
}

std::vector<Row> BuildRows(bool installed) {
  unsigned w = 0, h = 0;
  Settings_InternalRes(w, h);
  char res[32];
  std::snprintf(res, sizeof(res), "%ux%u", w, h);
  const int msaa = Settings_Msaa();
  const int cap = Settings_FpsCap();
  const int fov = Settings_Fov();
  return {
      {UiText(0), installed ? "" : UiText(1)},
      {UiText(2), UiText(11 + int(Settings_DisplayMode()) % 3)},
      {UiText(3), res},
      {UiText(4), UiText(Settings_VSync() ? 15 : 14)},
      {UiText(5), UiText(16 + std::clamp(Settings_ShadowTier(), 0, 2))},
      {UiText(6), msaa == 0   ? UiText(14)
                  : msaa == 2 ? "2X"
                              : "4X"},
      {UiText(7), cap == 0 ? std::string(UiText(14)) : Decimal("%d", cap)},
      {UiText(8), fov == 0 ? std::string(UiText(22)) : Decimal("%+d", fov)},
      {UiText(9), kLanguages[LanguageIndex()].name},
  };
}

void ChangeRow(int row, int step) {
  switch (row) {
    case 1:
      Settings_SetDisplayMode(RvDisplayMode(Wrap(int(Settings_DisplayMode()), step, 3)));
      break;
    case 2: {
      const std::vector<Resolution> list = ResolutionList();
      if (list.empty()) break;
      unsigned w = 0, h = 0;
      Settings_InternalRes(w, h);
      // A resolution outside the list counts as entry 0, so a step right moves to entry 1 and a
      // step left wraps to the last entry.
      int current = 0;
      for (int i = 0; i < int(list.size()); ++i)
        if (list[size_t(i)] == Resolution{w, h}) current = i;
      const Resolution& next = list[size_t(Wrap(current, step, int(list.size())))];
      Settings_SetInternalRes(next.width, next.height);
      break;
    }
    case 3:
      Settings_SetVSync(!Settings_VSync());
      break;
    case 4:
      Settings_SetShadowTier(Wrap(Settings_ShadowTier(), step, 3));
      break;
    case 5: {
      const int msaa = Settings_Msaa();
      const int i = msaa == 0 ? 0 : msaa == 2 ? 1 : 2;
      Settings_SetMsaa(kMsaaSteps[Wrap(i, step, 3)]);
      break;
    }
    case 6: {
      const int cap = Settings_FpsCap();
      int i = 0;
      for (int k = 0; k < 4; ++k)
        if (kFpsCaps[k] == cap) i = k;
      Settings_SetFpsCap(kFpsCaps[Wrap(i, step, 4)]);
      break;
    }
    case 7:
      // Unlike the wrapping rows this one stops at its ends: from 20 a step right stays at 20, and
      // from 0 a step left stays at 0.
      Settings_SetFov(std::clamp(Settings_Fov() + 5 * step, 0, 20));
      break;
    case 8:
      Settings_SetLanguage(kLanguages[Wrap(LanguageIndex(), step, kLanguageCount)].id);
      break;
    default:
      break;
  }
}

int NextStickDirection(int previous, int value) {
  if (value > 24000) return 1;
  if (value < -24000) return -1;
  if (value >= -7999 && value <= 7999) return 0;
  // Between the two thresholds the last direction holds, so a stick resting near one edge does not
  // flicker: 25000 gives 1, falling to 10000 keeps 1, and 7000 gives 0.
  return previous;
}

std::string PackageMagic(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char bytes[4] = {};
  if (!in.read(bytes, 4)) return "";
  // A full read can fill the array with no terminator, so the length is bounded at 4.
  return std::string(bytes, strnlen(bytes, 4));
}

std::string InstallDropped(const fs::path& file, const fs::path& packageDir,
                           const fs::path& gameDir, const ProgressDraw& draw) {
  const std::string magic = PackageMagic(file);
  if (magic != "LIVE" && magic != "CON " && magic != "PIRS")
    return std::string(UiText(33)) + "\"" + magic + "\"";
  std::error_code ec;
  const fs::path dir = packageDir / "dropped";
  fs::create_directories(dir, ec);
  const fs::path copy = dir / file.filename();
  draw(UiText(29), 0.1f);
  // The package dropped again from its own copy is already in place; copying a file over
  // itself would fail or empty it.
  if (!fs::equivalent(file, copy, ec)) {
    // equivalent can report an error just because the copy does not exist yet, so that is dropped
    // before the real copy sets its own.
    ec.clear();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::string(UiText(34)) + ec.message();
  }
  std::string error;
  const bool ok =
      StfsExtract::Extract(copy, gameDir, error, [&draw](uint64_t done, uint64_t total) {
        char text[64];
        std::snprintf(text, sizeof(text), UiText(30), unsigned(done / 1048576),
                      unsigned(total / 1048576));
        // A total of zero would divide by zero, so it counts as finished.
        draw(text, total == 0 ? 1.0f : float(double(done) / double(total)));
      });
  if (ok) return UiText(31);
  return std::string(UiText(32)) + error.substr(0, 48);
}

std::vector<std::string> PadTestTokens(const std::string& value) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    // Empty pieces are skipped: "a,,b" gives a and b. With no comma left, start becomes the size
    // plus 1, which ends the loop.
    if (comma > start) tokens.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return tokens;
}
}  // namespace Launcher
