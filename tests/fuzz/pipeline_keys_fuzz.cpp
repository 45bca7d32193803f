// Arbitrary bytes as a pre-warm key file: every record that comes out must pass the record
// checks, and no more records than the bytes hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/gpu/cache/pipeline_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PipelineKey> keys;
  const KeyFileRead r = PipelineKeyFile_Parse(data, size, keys);
  if (!r.keyFile && !keys.empty()) std::abort();
  if (keys.size() + r.refused > (size < 12 ? 0 : (size - 12) / sizeof(PipelineKey))) std::abort();
  for (const PipelineKey& k : keys) {
    if (!PipelineKeyRecordSane(k)) std::abort();
    (void)PipelineKeyHash(k);
  }
  return 0;
}
