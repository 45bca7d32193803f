// The disc's shaders as the boot-time prebuild sees them: archive objects and the vertex
// shaders reproduced from them by the recipes file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct BankKind {
  const char* suffix;       // archive entry ending
  uint32_t magic;           // object magic
  const char* prefix;       // translated shader's name prefix
  const char* description;  // for messages
};
extern const BankKind kPixel;
extern const BankKind kVertex;

struct DiscShader {
  std::string object;  // archive entry name, or "recipe " + the shader's name
  const char* prefix = "vs_";
  uint64_t hash = 0;  // FNV-1a-64 of the microcode
  const uint8_t* ucode = nullptr;
  uint32_t ucodeSize = 0;
  std::vector<uint8_t> owned;  // the patched microcode of a recipe shader

  std::string name() const;
  const uint8_t* bytes() const { return owned.empty() ? ucode : owned.data(); }
  size_t size() const { return owned.empty() ? ucodeSize : owned.size(); }
};

uint64_t ShaderFnv1a64(const uint8_t* p, size_t n);

// Reproduces the runtime vertex shaders the recipes file names from `templates`, appending
// them to `jobs`; the number reproduced, or -1 for an unreadable file or a bad header.
int32_t ApplyRecipes(const std::filesystem::path& path, const std::vector<DiscShader>& templates,
                     std::vector<DiscShader>& jobs, uint32_t& refused, uint32_t& recipeCount);
// The same over the file's bytes (the fuzz target's road); `path` names it in messages.
int32_t ApplyRecipesBytes(const std::string& path, const std::vector<uint8_t>& file,
                          const std::vector<DiscShader>& templates, std::vector<DiscShader>& jobs,
                          uint32_t& refused, uint32_t& recipeCount);

// Appends the distinct shaders of kind `kind` found in the ".big" archive at `path` to `out`,
// reading the archive into `buffer` (which the records point into); false when the archive
// cannot be opened or its index fails the checks.
bool CollectDiscShaders(const std::filesystem::path& path, const BankKind& kind,
                        std::vector<uint8_t>& buffer, std::vector<DiscShader>& out,
                        uint32_t& refused);
// The same over an archive already in `buffer` (the fuzz target's road).
bool CollectDiscShadersFromBytes(const std::string& path, const BankKind& kind,
                                 const std::vector<uint8_t>& buffer, std::vector<DiscShader>& out,
                                 uint32_t& refused);
