// The folded heap layout for devices that bind fewer than five sets: shader modules written
// for the five-set layout are re-decorated so that the 1D heap is binding 1 of set 0.
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

bool RemapHeapBindings(std::vector<uint32_t>& words) {
  constexpr uint32_t kOpDecorate = 71, kDescriptorSet = 34, kBinding = 33;
  constexpr size_t kHeader = 5;
  if (words.size() < kHeader) return false;
  // Pass 1: the ids decorated with set 4 and with binding 0.
  std::vector<uint32_t> inSet4, atBinding0;
  for (size_t i = kHeader; i < words.size();) {
    const uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
    if (count == 0 || i + count > words.size()) return false;
    if (op == kOpDecorate && count >= 4) {
      if (words[i + 2] == kDescriptorSet && words[i + 3] == 4) inSet4.push_back(words[i + 1]);
      if (words[i + 2] == kBinding && words[i + 3] == 0) atBinding0.push_back(words[i + 1]);
    }
    i += count;
  }
  auto has = [](const std::vector<uint32_t>& v, uint32_t id) {
    for (uint32_t x : v)
      if (x == id) return true;
    return false;
  };
  bool changed = false;
  for (size_t i = kHeader; i < words.size();) {
    const uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
    if (op == kOpDecorate && count >= 4 && has(inSet4, words[i + 1])) {
      if (words[i + 2] == kDescriptorSet) {
        words[i + 3] = 0;
        changed = true;
      } else if (words[i + 2] == kBinding && has(atBinding0, words[i + 1])) {
        words[i + 3] = 1;
        changed = true;
      }
    }
    i += count;
  }
  return changed;
}
