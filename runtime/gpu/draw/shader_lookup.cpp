// A draw's two translated shaders: the fast lookup, the adoption of first-sight translations
// the shader worker finished, and the reason a draw without its shaders is skipped.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "runtime/gpu/cache/shader_table.h"
#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/vulkan/shader_jit.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

bool LookupShaders(uint64_t vsHash, uint64_t psHash, DrawShaderPair& out) {
  DrawShaders found = ShaderTable_LookupDraw(vsHash, psHash);
  if ((!found.vs || !found.ps) && shaderjit::AdoptFinished())
    found = ShaderTable_LookupDraw(vsHash, psHash);
  out.vs = found.vs;
  out.ps = found.ps;
  if (found.vs && found.ps) return true;
  const bool vsMissing = !found.vs;
  const uint64_t hash = vsMissing ? vsHash : psHash;
  if (!shaderjit::Failed(hash) && shaderjit::Requested(hash)) {
    TG_COUNT_OWN("draw: shader translating");
    return false;
  }
  // A shader that will not arrive this run is named once; its draws are only counted.
  static std::vector<uint64_t> reported;
  if (std::find(reported.begin(), reported.end(), hash) == reported.end()) {
    reported.push_back(hash);
    std::fprintf(stderr, "[vk] no translated shader for %s %016llx \xe2\x80\x94 draws skipped\n",
                 vsMissing ? "VS" : "PS", static_cast<unsigned long long>(hash));
  }
  TG_COUNT_OWN("draw: shader not in the cache");
  return false;
}
