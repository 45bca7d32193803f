// The pipeline key a draw asks for, its hash, the pre-warm key file (its records and their
// checks) and the Vulkan pipeline-cache header check. Pure: no device, no renderer state.
// The pipeline map, the builders and the cache file's life belong to the renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

// 56 bytes, fields back to back; compared byte for byte. The same bytes are the records of
// the pre-warm key files.
struct PipelineKey {
  uint64_t vsHash = 0;
  uint64_t psHash = 0;
  uint32_t topology = 0;
  uint32_t blendControl = 0;
  uint32_t colorMask = 0;
  uint32_t depthControl = 0;
  uint32_t modeControl = 0;
  uint32_t primRestart = 0;
  uint32_t alphaTest = 0;
  // Bit 0: draw-ID fragment module; bit 1: ray-traced variant; bit 2: alpha-to-coverage.
  uint32_t flags = 0;
  float polyOffsetScale = 0;
  float polyOffset = 0;
};
static_assert(sizeof(PipelineKey) == 56, "the key is also the key file's record");
static_assert(offsetof(PipelineKey, polyOffset) == 52);

inline bool operator==(const PipelineKey& a, const PipelineKey& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

uint64_t PipelineKeyHash(const PipelineKey& key);
struct PipelineKeyHasher {
  size_t operator()(const PipelineKey& k) const { return size_t(PipelineKeyHash(k)); }
};

// Key files: "VRPW", version 1, count, then count records of 56 bytes (little-endian).
inline constexpr uint32_t kPipelineKeyMagic = 0x57505256;  // "VRPW"
inline constexpr uint32_t kPipelineKeyVersion = 1;

// The topologies the draw path makes (its primitive table holds no other).
constexpr bool PipelineKeyTopologyDrawn(uint32_t t) {
  return t == VK_PRIMITIVE_TOPOLOGY_POINT_LIST || t == VK_PRIMITIVE_TOPOLOGY_LINE_LIST ||
         t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST ||
         t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
}
// The topologies primitive restart may go with: the device is not asked for restart on
// lists, so strips and fans only.
constexpr bool PipelineKeyRestartAllowed(uint32_t t) {
  return t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
         t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
}

// True for a record this renderer can make, field by field: a topology the draw path makes,
// primitive restart 0 or 1 and only on a topology that allows it, a 4-bit colour mask, a
// 3-bit mode, alpha test 0 or 1, flag bits 0..2 only, stencil fields only with stencil on,
// and two finite floats. Anything else could reach the driver as an undefined enum or an
// invalid combination.
bool PipelineKeyRecordSane(const PipelineKey& key);

// What the shader table knows of a hash.
enum class KeyShaderStage { kUnknown, kVertex, kPixel };
using KeyShaderStageOf = KeyShaderStage (*)(uint64_t hash, const void* context);
// True unless a hash names a module of the other stage (two equal hashes name one module,
// so one of them is wrong whenever the module is known).
bool PipelineKeyStagesSane(const PipelineKey& key, KeyShaderStage vs, KeyShaderStage ps);

struct KeyFileRead {
  bool keyFile = false;   // the header was whole with the right magic and version
  uint32_t refused = 0;   // records dropped by the checks above
  uint32_t declared = 0;  // the header's count
};
// Appends the sane records of a key file's bytes to `out`, stopping at the first incomplete
// record; reserves no more than the bytes can hold. With `stageOf`, each record's hashes
// are checked against the stages it gives.
KeyFileRead PipelineKeyFile_Parse(const uint8_t* data, size_t size, std::vector<PipelineKey>& out,
                                  KeyShaderStageOf stageOf = nullptr,
                                  const void* context = nullptr);
// The bytes of a key file holding `keys`.
std::string PipelineKeyFile_Bytes(const std::vector<PipelineKey>& keys);

// What a pipeline cache's header must say before its data goes to this device.
struct PipelineCacheDevice {
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint8_t uuid[VK_UUID_SIZE] = {};
};
// Files larger than this are not handed to the driver.
inline constexpr uint64_t kPipelineCacheMaxBytes = 256ull << 20;
// True when `data` starts with a version-one header of at least 32 bytes naming this
// device; `why` says what did not match.
bool PipelineCacheHeader_Matches(const uint8_t* data, size_t size, const PipelineCacheDevice& dev,
                                 std::string& why);

// The background worker count from TG_VK_PIPELINE_WORKERS' text (null when unset or empty)
// and the physical core count; `fromEnv` tells which rule gave it, `capped` that the text
// asked for more than kPipelineWorkersMax.
inline constexpr uint32_t kPipelineWorkersMax = 64;
uint32_t PipelineWorkerCount(const char* envText, uint32_t physicalCores, bool& fromEnv,
                             bool& capped);

// The cache open of the shader table's load (run once the shader cache directory is known).
void OpenPipelineCache();

namespace pipelinejit {
// A shader entered the table: queues the pre-warm keys that waited for it.
void ChainAfterShader(uint64_t shaderHash);
}  // namespace pipelinejit
