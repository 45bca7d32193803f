// What identifies this build's translation settings, and what the compiler's output needs.
#include "runtime/cpu/core/env.h"
#include "runtime/shader/dxc_load.h"
#include "runtime/shader/shader.h"

namespace ShaderTranslator {
bool ClipPlanesWanted() { return !TG_ENV_CACHED(Env_On, "TG_NO_CLIP_SHADERS"); }

// The compiler is part of the recipe: modules of different compilers never share a cache.
std::string RecipeId() {
  return std::string(ClipPlanesWanted() ? "clip=1" : "clip=0") +
         " vid=c cc=" + ShaderDxc::CompilerName();
}

// The stand-in lowers every address to 32-bit word pairs; a real compiler emits Int64.
bool Int64Wanted() { return ShaderDxc::CompilerName() == "dxc"; }
}  // namespace ShaderTranslator
