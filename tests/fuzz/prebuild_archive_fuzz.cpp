// Arbitrary bytes as a disc shader archive, read for both kinds of object.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/shader/disc_shaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> archive(data, data + size);
  for (const BankKind* kind : {&kPixel, &kVertex}) {
    std::vector<DiscShader> out;
    uint32_t refused = 0;
    CollectDiscShadersFromBytes("fuzz.big", *kind, archive, out, refused);
    for (const DiscShader& s : out) (void)ShaderFnv1a64(s.bytes(), s.size());
  }
  return 0;
}
