// Feeds arbitrary bytes to the string-bank reader: every wording it takes must lie inside
// the file and read there as its keyboard version.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/kernel/xam/kbm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kbm::PromptData prompts;
  std::string log;
  kbm::ReadStringBank(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", prompts,
                      log);
  if (!prompts.strings.empty() && size < 4096) __builtin_trap();
  for (const kbm::SwapString& s : prompts.strings) {
    if (s.keyboard.size() != s.pad.size() || s.offset + s.keyboard.size() > size) __builtin_trap();
    if (std::memcmp(data + s.offset, s.keyboard.data(), s.keyboard.size()) != 0) __builtin_trap();
  }
  return 0;
}
