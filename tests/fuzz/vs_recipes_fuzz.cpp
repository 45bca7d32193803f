// Arbitrary bytes as the vertex-shader recipes file, over two fixed templates.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/shader/disc_shaders.h"

// Passes the input to ApplyRecipesBytes with templates of 48 and 24 bytes, each hashed from its
// own bytes; no result is checked, so only a crash or sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static because the templates keep pointers into both buffers across runs.
  static const std::vector<uint8_t> a(48, 0x11), b(24, 0x22);
  static const std::vector<DiscShader> templates = [] {
    std::vector<DiscShader> t(2);
    t[0].ucode = a.data();
    t[0].ucodeSize = 48;
    t[0].hash = ShaderFnv1a64(a.data(), a.size());
    t[1].ucode = b.data();
    t[1].ucodeSize = 24;
    t[1].hash = ShaderFnv1a64(b.data(), b.size());
    return t;
  }();
  std::vector<DiscShader> jobs;
  uint32_t refused = 0, count = 0;
  ApplyRecipesBytes("fuzz", std::vector<uint8_t>(data, data + size), templates, jobs, refused,
                    count);
  return 0;
}
