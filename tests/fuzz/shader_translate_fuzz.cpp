// Arbitrary bytes as either stage's microcode through everything but the compile: the scan,
// the container, the generator, the constant scan and the sidecar.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/shader/translator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string name = (data[0] & 1) ? "vs_0123456789abcdef" : "ps_0123456789abcdef";
  ShaderTranslator::Result r;
  std::string err;
  ShaderTranslator::TranslateText(name, data + 1, size - 1, r, err);
  return 0;
}
