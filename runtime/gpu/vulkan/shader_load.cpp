// The renderer's side of the shader table: modules are made on the device (re-decorated
// first when it binds fewer than five sets), the table is filled at bring-up, and first-sight
// binds go to the translator.
#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/gpu/cache/pipeline_key.h"
#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/caches.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/shader_jit.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"

namespace {
VkShaderModule MakeModule(std::vector<uint32_t>& words) {
  if (!R || !R->device || words.empty()) return VK_NULL_HANDLE;
  if (R->heapFolded) RemapHeapBindings(words);
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = words.size() * sizeof(uint32_t);
  ci.pCode = words.data();
  VkShaderModule m = VK_NULL_HANDLE;
  RecoverableFailures recoverable;
  if (vkCreateShaderModule(R->device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}
}  // namespace

bool LoadShaders() {
  ShaderTable_Reset();
  shaderjit::Reset();
  ShaderTableInputs in = ShaderTable_DefaultInputs(HostPaths::ShaderCache());
  in.createModule = MakeModule;
  in.openPipelineCache = OpenPipelineCache;
  const bool ok = ShaderTable_Load(in);
  if (ok) {
    shaderjit::makeModule = MakeModule;
    shaderjit::chainAfterShader = pipelinejit::ChainAfterShader;
  }
  return ok;
}

size_t ShaderTableSize() { return g_shaderMap.size(); }

bool VkRenderer_FinishShaderTranslations(unsigned milliseconds) {
  if (shaderjit::WaitIdleFor(std::chrono::milliseconds(milliseconds))) return true;
  std::fprintf(stderr,
               "[vk] first-sight translation: still under way %u ms after the title ended — "
               "left to the next start\n",
               milliseconds);
  return false;
}

void VkRenderer_OnShaderBind(uint32_t stage, uint64_t hash, const uint32_t* microcode,
                             uint32_t dwords) {
  if (!g_active) return;
  shaderjit::OnFirstBind(stage, hash, microcode, dwords);
}

// After the switch batches: the map switches first, then the shader table at its bring-up size
// (the texture table sizes itself when first made).
void ReserveCacheTables() {
  FlatCache_ReadSwitches();
  g_shaders.Reserve(2048);
}
