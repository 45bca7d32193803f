// A translated shader's record in the shader table, read from its ".meta.json" sidecar by
// a minimal scanner that never fails on content: whatever it cannot find takes its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

struct VertexAttr {
  int32_t location = -1;
  uint32_t fetchSlot = 0;
  uint32_t format = 0;
  uint32_t isSigned = 0;
  uint32_t isInteger = 0;
  int32_t strideDwords = 0;
  uint32_t offsetDwords = 0;
  uint32_t indirect = 0;
};

struct ShaderMeta {
  VkShaderModule module = VK_NULL_HANDLE;
  VkShaderModule rtModule = VK_NULL_HANDLE;
  bool isVertex = false;
  std::vector<VertexAttr> attributes;
  std::vector<uint16_t> indirectSlots;
  std::vector<int32_t> interpolators;
  std::vector<int32_t> tfetchConsts;
  std::vector<int32_t> tfetchDims;
  uint8_t xformStageCount = 0;
  uint8_t xformStages[2] = {0, 0};
  uint8_t xformPaletteMask = 0;
  bool hasWorldXform = false;
  std::vector<int32_t> aluConsts;
  bool aluDynamic = true;
  bool hasAluConsts = false;
  bool shadowSampling = false;
  bool a0Palette = false;
  uint8_t xformBlend[4] = {0, 0, 0, 0};
  uint8_t xformSelect[4] = {0, 0, 0, 0};
  uint8_t xformSelectCount = 0;
  // The digest the sidecar records for its module ("" when it records none).
  std::string spirvDigest;
};

namespace Json {
struct Cursor {
  const std::string* text = nullptr;
  size_t pos = 0;
};
// Finds the quoted key from the start of the text; the position goes past it and past any
// following white space, colons and commas.
bool Find(Cursor& c, const std::string& key);
}  // namespace Json
// Every decimal number between the "[" after the key and the first "]" after that.
std::vector<int32_t> JsonIntArray(const std::string& text, const std::string& key);

// Reads one sidecar into `out` (reset to the defaults by the caller); false only when the
// file cannot be opened.
bool LoadShaderMeta(const std::filesystem::path& path, ShaderMeta& out);
// The same over text already read; `fileName` names it in the one message.
void ParseShaderMeta(const std::string& text, const std::string& fileName, ShaderMeta& out);

// The sidecar field recording its module: the SHA-256 of the .spv's bytes in lower-case hex.
inline constexpr const char kSpirvDigestKey[] = "spirvSha256";
std::string SpirvDigest(std::string_view bytes);
// The sidecar text with the digest of `spirv` recorded in it.
std::string MetaWithDigest(const std::string& meta, std::string_view spirv);
// Why `bytes` may not go to the driver as the module `meta` describes, or "" when they may:
// whole words, a SPIR-V header (magic, a 1.x version, a nonzero id bound, schema 0) and the
// digest the sidecar records (a sidecar without one predates the check and fails it). The
// text follows the file name in a message.
std::string SpirvModuleFault(std::string_view bytes, const ShaderMeta& meta);

// The whole world-transform table (empty when none was found).
extern std::string g_worldXformText;
// Fills the world-transform fields of the record named `name` (the file stem).
void ApplyWorldXform(const std::string& name, ShaderMeta& meta);
