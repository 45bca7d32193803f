// Arbitrary text as a shader sidecar (first byte even) or as the world-transform table; the
// sidecar's text is also checked as the module it would describe.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/gpu/cache/shader_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ShaderMeta m;
  if (data[0] & 1) {
    g_worldXformText = text;
    ApplyWorldXform("ps_00000000000000aa", m);
    g_worldXformText.clear();
  } else {
    ParseShaderMeta(text, "fuzz.meta.json", m);
    SpirvModuleFault(text, m);
  }
  return 0;
}
