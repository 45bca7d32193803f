// The shader table: every translated shader of the cache as a ShaderMeta with its module,
// in a FlatCache for the draw's lookup and an ordered map for the rarer paths. Module
// creation is handed in by the renderer, so the scan itself needs no device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/gpu/cache/flat_cache.h"
#include "runtime/gpu/cache/shader_meta.h"

namespace shaderjit {
// The chosen cache directory; first-sight translations are written there too.
extern std::filesystem::path cacheDir;
// Set once the main scan is done.
extern bool tablesReady;
}  // namespace shaderjit

// Both containers hold the same records: `shaders` replaces on insert, `shaderMap` keeps
// the first.
extern FlatCache<ShaderMeta> g_shaders;
extern std::map<uint64_t, ShaderMeta> g_shaderMap;
extern uint32_t g_rtVariantModules;
extern uint64_t g_flatCacheChecked;
extern uint64_t g_flatCacheDisagreed;

struct ShaderTableInputs {
  // TG_SHADER_SPV and TG_SHADER_SPV_RT (nullopt when unset).
  std::optional<std::string> spvDir;
  std::optional<std::string> rtDir;
  // The directories tried in order when `spvDir` is unset.
  std::vector<std::filesystem::path> candidates;
  // The world-transform files tried after <cache>/../../config/rt_world_xform.json.
  std::vector<std::filesystem::path> xformCandidates;
  // Creates a module from the words (which it may re-decorate); VK_NULL_HANDLE on failure.
  std::function<VkShaderModule(std::vector<uint32_t>& words)> createModule;
  // Opens the pipeline cache file once the directory is known.
  std::function<void()> openPipelineCache;
};

// The inputs bring-up uses: the environment, HostPaths::ShaderCache() first, then the three
// directories relative to the working directory.
ShaderTableInputs ShaderTable_DefaultInputs(const std::filesystem::path& hostCache);
// Fills the table; true when it holds at least one record.
bool ShaderTable_Load(const ShaderTableInputs& in);
// Empties both containers and the file-scope state (a new device, or a test).
void ShaderTable_Reset();
// The hash a file stem names: the leading hex digits after its first underscore, else 0.
uint64_t ShaderTable_HashOfStem(const std::string& stem);
// Inserts one record into both containers (first-sight hand-back).
void ShaderTable_Insert(uint64_t hash, const ShaderMeta& meta);

// Reads the pair <dir>/<stem>.spv and <stem>.meta.json into `meta` and `bytes`. False when
// the sidecar cannot be read (`why` empty) or the module fails SpirvModuleFault (`why` says
// how).
bool ShaderTable_ReadPair(const std::filesystem::path& dir, const std::string& stem,
                          ShaderMeta& meta, std::string& bytes, std::string& why);
// Removes both files of a pair that failed its check. `shown` counts the lines printed by
// the caller's pass: past the eighth the file goes without one.
void ShaderTable_RemoveFaultyPair(const std::filesystem::path& dir, const std::string& stem,
                                  const std::string& why, const char* tag, unsigned& shown);
// The ".spv" files of `dir` whose pair fails its check (a sidecar missing or unreadable
// included), at most `limit` of them: the stem, and why.
struct FaultyPair {
  std::string stem;
  std::string why;
};
std::vector<FaultyPair> ShaderTable_FaultyPairs(const std::filesystem::path& dir,
                                                size_t limit = SIZE_MAX);

struct DrawShaders {
  const ShaderMeta* vs = nullptr;
  const ShaderMeta* ps = nullptr;
};
// The draw's two records, from `g_shaders` (or `g_shaderMap` with the FlatCache off);
// with the verify switch both are asked and disagreements reported.
DrawShaders ShaderTable_LookupDraw(uint64_t vsHash, uint64_t psHash);
