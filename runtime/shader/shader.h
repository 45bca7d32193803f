// Shader translation as start-up and the tool modes use it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ShaderTranslator {
// The translation recipe stamp of this build.
std::string RecipeId();
// The translated vertex shaders export clip distances: TG_NO_CLIP_SHADERS is not set to a
// non-empty value other than "0". Read once.
bool ClipPlanesWanted();
// The translated shaders carry the Int64 capability.
bool Int64Wanted();
// Translates every ".ucode" file of ucodeDir into outDir; the process exit code.
int TranslateDirectory(const char* ucodeDir, const char* outDir);
}  // namespace ShaderTranslator

namespace ShaderPrebuild {
using Progress = std::function<void(unsigned done, unsigned long total)>;
bool WantedAtBoot(const std::filesystem::path& cacheDir, const std::filesystem::path& vsRecipes);
// `workers` caps the translating threads (0: one per processor); the benchmark sets it.
int BuildFromDisc(const std::filesystem::path& psArchive, const std::filesystem::path& cacheDir,
                  const Progress& progress, const std::filesystem::path& vsArchive,
                  const std::filesystem::path& vsRecipes, unsigned workers = 0);
}  // namespace ShaderPrebuild
