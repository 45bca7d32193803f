// Pipelines: the map a draw's key indexes, creation from a key and two shader records, the
// background workers with their queues, and the pipeline cache file with the pre-warm keys.
// Private to the renderer and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <vulkan/vulkan.h>

#include "runtime/gpu/cache/pipeline_key.h"
#include "runtime/gpu/cache/shader_meta.h"

struct PipelineBuildResult {
  VkPipeline pipeline = VK_NULL_HANDLE;
  uint64_t createNs = 0;
  uint8_t refused = 0;  // an attribute format has no mapping, or (2) its input is past the limits
  uint8_t failed = 0;   // the Vulkan call failed
  uint8_t twoSidedStencil = 0;
  uint8_t ccwFront = 0;
};

// The switches of pipeline creation, each read once (tests reload them).
struct PipelineSwitches {
  bool noCache1 = false;
  bool syncPipeline = false;
  bool noPolyOffset = false;
  float polyScale = 1.0f;
  bool ccwFront = false;
  bool noDepthTest = false;
  bool depthAlways = false;
  bool noStencil = false;
  bool noBlendDepthWrite = false;
  // TG_VK_NO_PREWARM_CHAIN or TG_VK_SYNC_PIPELINE: no parking, no chaining.
  bool chainOff = false;
};
const PipelineSwitches& PipeSw();
void PipelineSwitches_ReloadForTesting();

// What every pipeline shares: device, layout, cache, attachment formats and modules.
struct PipelineTargets {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipelineCache cache = VK_NULL_HANDLE;
  uint32_t samples = 1;
  VkFormat colorFormat = VK_FORMAT_R8G8B8A8_UNORM;
  VkFormat depthFormat = VK_FORMAT_D24_UNORM_S8_UINT;
  VkShaderModule drawIdModule = VK_NULL_HANDLE;
  VkShaderModule nullPsModule = VK_NULL_HANDLE;
  uint32_t heapSize = 4096;  // specialisation constants 1..5
  // The device's vertex input limits: a pipeline past them is refused, not created.
  uint32_t maxVertexAttributes = 16, maxVertexBindings = 16;
};
// The renderer's own (bring-up must be done).
PipelineTargets PipelineTargetsOfRenderer();

// --- the mapping tables (pure) ---
// The vertex-buffer format of a Xenos vertex format; VK_FORMAT_UNDEFINED when unmapped.
VkFormat XenosVertexFormat(uint32_t code, bool isSigned, bool isInteger);
VkBlendFactor XenosBlendFactor(uint32_t code);
VkBlendOp XenosBlendOp(uint32_t code);

// Every create-info a key turns into, with the storage they point at. `refusedFormat` is
// the first unmapped attribute's code (`refusedLocation` its location) when `refused`.
struct PipelineDesc {
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
  std::vector<uint32_t> attributeCodes;  // the Xenos code behind each attribute
  bool refused = false;
  uint32_t refusedFormat = 0;
  int32_t refusedLocation = 0;
  bool refusedLimit = false;  // the location or binding is past the device's limits
  VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
  VkPipelineRasterizationStateCreateInfo raster{};
  VkPipelineMultisampleStateCreateInfo multisample{};
  VkPipelineDepthStencilStateCreateInfo depthStencil{};
  VkPipelineColorBlendAttachmentState blend{};
  bool blendDepthWriteForced = false;
  std::vector<VkDynamicState> dynamicStates;
  VkShaderModule vertexModule = VK_NULL_HANDLE;
  VkShaderModule fragmentModule = VK_NULL_HANDLE;
  uint32_t fragmentFeatureBits = 0;  // specialisation constant 0 of the fragment stage
  bool twoSidedStencil = false;
};
void DescribePipeline(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps,
                      const PipelineSwitches& sw, const PipelineTargets& t, PipelineDesc& d);

// Builds one pipeline; safe on several threads at once.
PipelineBuildResult BuildPipelineObject(const PipelineKey& key, const ShaderMeta& vs,
                                        const ShaderMeta& ps);
PipelineBuildResult BuildPipelineObjectWith(const PipelineKey& key, const ShaderMeta& vs,
                                            const ShaderMeta& ps, const PipelineTargets& t);

// --- the pipeline map (recording thread) ---
extern std::unordered_map<PipelineKey, VkPipeline, PipelineKeyHasher> g_pipelines;
extern uint64_t g_pipeCache1Hits, g_pipeCache1Misses;
extern uint64_t g_pipeCount, g_pipeNs, g_pipeWorstNs, g_pipeWorstFrame;
// Copies the figures above into the draw-path record (recording thread).
void PipelineStats_Publish();
extern uint64_t g_pipeCurFrame, g_pipeCurNs, g_pipeCurCount;
// Null: no pipeline for this draw now (skip it).
VkPipeline GetPipeline(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps);
VkPipeline RegisterBuiltPipeline(const PipelineKey& key, const PipelineBuildResult& result);
void PipelineLastKeyStore(const PipelineKey& key, VkPipeline pipeline);
// Closes one frame's creation totals; the statistics report may define its own.
void PipeFrameFlush();

namespace pipelinejit {
struct Job {
  PipelineKey key;
  ShaderMeta vs, ps;
  bool urgent = false;
};
struct Done {
  PipelineKey key;
  PipelineBuildResult result;
};
using Builder =
    std::function<PipelineBuildResult(const PipelineKey&, const ShaderMeta&, const ShaderMeta&)>;
// Recording thread.
extern std::unordered_set<PipelineKey, PipelineKeyHasher> pending;
extern std::unordered_set<PipelineKey, PipelineKeyHasher> promoted;
extern std::vector<PipelineKey> prewarmWaiting;
extern std::atomic<bool> bootDone;
bool AsyncOn();
bool ChainOn();
void Enqueue(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps, bool urgent);
// Moves a pending spare job to the urgent queue; true when it was found there.
bool Promote(const PipelineKey& key);
bool Drain();
// The build a job or a synchronous miss runs (BuildPipelineObject unless a test injects).
PipelineBuildResult Build(const PipelineKey& key, const ShaderMeta& vs, const ShaderMeta& ps);
uint32_t WorkerCount();  // 0 until the first enqueue

// Tests: the build a job runs (default BuildPipelineObject), what destroys a dropped
// build's pipeline (default vkDestroyPipeline on the renderer's device), the priority call
// (default ThreadBudget_SetLowPriority), and an empty state. Workers once started keep
// running; the reset leaves them idle.
void SetBuilderForTesting(Builder builder);
void SetDestroyerForTesting(std::function<void(VkPipeline)> destroyer);
void SetPriorityForTesting(std::function<bool(bool)> setLow);
void ResetForTesting();
// Tests: entries waiting in `finished`.
uint32_t FinishedCountForTesting();
}  // namespace pipelinejit

// --- the cache file and the pre-warm keys ---
extern std::string g_pipelineCacheFile;
extern VkPipelineCache g_pipelineCache;
// <base>/tg-recomp/pipeline_<name>.bin: the file switch wins, then a non-empty
// XDG_CACHE_HOME, then a non-empty HOME with ".cache", then the temporary directory.
std::string PipelineCacheFilePath(const char* fileEnv, const char* xdg, const char* home,
                                  const std::string& tmp, const std::string& shaderCacheName,
                                  std::string& baseDir);
// Appends one key file's sane records; false when missing or not a key file.
bool ReadPipelineKeyFile(const std::string& path, std::vector<PipelineKey>& out);
void SavePipelineKeys();
// Every key entered into the map, in order, for the key file (any thread may save).
void PipelineKeysAppend(const PipelineKey& key);
// Tests: the shipped directory (default HostPaths::ShippedDir()), the cache file path, and
// an empty state.
void PipelineCache_SetShippedDirForTesting(const std::string& dir);
void PipelineCache_ResetForTesting(const std::string& cacheFile);
// The cache write once per process, from bytes the driver handed out.
bool PipelineCache_WriteData(const std::string& data);
