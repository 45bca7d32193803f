// LzxDecodeEntry on arbitrary bytes: it refuses or returns exactly the promised size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"

// Whatever the decoder returns is measured against the big-endian size in the input's first four
// bytes; GenError counts as a refusal, and any other exception escapes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace OverlayGen;
  try {
    const std::vector<uint8_t> out =
        LzxDecodeEntry(std::vector<uint8_t>(data, data + size), "fuzz");
    // Relies on shorter inputs having thrown; 00 00 01 00 promises 256.
    const uint32_t total = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 |
                           uint32_t(data[2]) << 8 | uint32_t(data[3]);
    if (out.size() != total) std::abort();
  } catch (const GenError&) {
  }
  return 0;
}
