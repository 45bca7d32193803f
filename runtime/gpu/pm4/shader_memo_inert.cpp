// Shader microcode binding is not built yet: the memo never answers and a bind keeps
// nothing, so every load is announced to nobody and draws see empty bindings.
#include "runtime/gpu/pm4/pm4_internal.h"

uint64_t ShaderMemoLookup(uint32_t, uint32_t, uint32_t, const uint8_t*) { return 0; }
void BindShader(uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t) {}
uint64_t Pm4_ShaderMemoHits() { return 0; }
uint64_t Pm4_ShaderMemoMisses() { return 0; }
