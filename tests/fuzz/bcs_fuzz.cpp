// ParseBcs on arbitrary bytes: it refuses or reads one string per id, none past the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/overlay_gen_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace OverlayGen;
  try {
    std::vector<uint32_t> ids;
    const auto map = ParseBcs(std::vector<uint8_t>(data, data + size), "fuzz", &ids);
    if (map.size() > ids.size()) std::abort();
    for (const auto& [id, s] : map)
      if (s.size() > size) std::abort();
  } catch (const GenError&) {
  }
  return 0;
}
