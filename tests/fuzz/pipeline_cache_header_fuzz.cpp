// Arbitrary bytes as pipeline cache data: the header check never reads past the data, and
// accepts only data whose header names the device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/gpu/cache/pipeline_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PipelineCacheDevice dev;
  dev.vendorId = 0x1AE0;
  dev.deviceId = 0xC0DE;
  for (int i = 0; i < VK_UUID_SIZE; ++i) dev.uuid[i] = uint8_t(0x30 + i);
  std::string why;
  if (PipelineCacheHeader_Matches(data, size, dev, why)) {
    uint32_t vendor = 0;
    std::memcpy(&vendor, data + 8, 4);
    if (size < 32 || vendor != dev.vendorId || std::memcmp(data + 16, dev.uuid, VK_UUID_SIZE))
      std::abort();
  }
  return 0;
}
