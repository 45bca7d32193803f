// The keyboard-prompt overlay generator's driver and its string-bank and camera-bar phases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/host/package/package.h"

namespace OverlayGen {

inline constexpr int kOverlayVersion = 3;

struct Paths {
  std::filesystem::path game;
  std::filesystem::path overlay;  // beside the game directory, its name + "_kbm"
  std::filesystem::path chips;    // empty when no kbm_chips directory was found
};
Paths MakePaths();
// The overlay for a game directory: its parent joined with its name + "_kbm".
std::filesystem::path OverlayDirFor(const std::filesystem::path& game);
std::filesystem::path StampPath(const Paths& paths);
bool OutputsCurrent(const Paths& paths);
// Every output but the stamp, or a GenError.
void GenerateKbmLayer(const Paths& paths, const Progress& progress);

// A string bank's id → string map; `ids` (when given) gets the ids in file order.
std::map<uint32_t, std::vector<uint8_t>> ParseBcs(const std::vector<uint8_t>& bytes,
                                                  const std::string& label,
                                                  std::vector<uint32_t>* ids);
// The language codes of the str_<code>.bcs files in `frontend`, in byte order.
std::vector<std::string> BankLanguages(const std::filesystem::path& frontend);
// Phase 2 and phase 4.
void WriteStringBanks(const Paths& paths, const Progress& progress);
void WriteCameraBar(const Paths& paths, const Progress& progress);

}  // namespace OverlayGen
