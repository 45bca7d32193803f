// Arbitrary TG_DEBUG_TUNABLES text walked over test guest memory: only the bytes of the
// table's rows may change, each ends as the last item naming it says, and nothing outside
// the tunable block is touched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "runtime/cpu/hooks/hooks_internal.h"
#include "tests/support/guest_memory.h"

namespace {
constexpr uint32_t kFrom = 0x82A74300, kTo = 0x82A74700;

// The value of an item's text after "=", when its digits are few enough for strtoll.
bool ModelValue(std::string_view text, uint8_t* out) {
  size_t digits = 0;
  for (char c : text)
    if (c >= '0' && c <= '9') ++digits;
  if (digits > 18) return false;
  const std::string copy(text);
  // strtoll also skips blanks and takes a sign, and stops at the first other character.
  *out = uint8_t(std::strtoll(copy.c_str(), nullptr, 10));
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  if (size > 4096) return 0;
  const std::string_view list(reinterpret_cast<const char*>(data), size);
  std::memset(base + kFrom, 0xA5, kTo - kFrom);

  std::map<uint32_t, int> expected;  // -1: not predictable by the model
  size_t items = 0;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string_view item = list.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    ++items;
    const size_t eq = item.find('=');
    const TunableRow* row = DebugTunables_Find(item.substr(0, eq));
    if (row == nullptr) continue;
    uint8_t v = 1;
    if (eq != std::string_view::npos && !ModelValue(item.substr(eq + 1), &v))
      expected[row->address] = -1;
    else
      expected[row->address] = v;
  }

  const size_t written = DebugTunables_ApplyList(list, base);
  if (written > items) __builtin_trap();
  for (uint32_t a = kFrom; a < kTo; ++a) {
    const auto it = expected.find(a);
    if (it == expected.end()) {
      if (base[a] != 0xA5) __builtin_trap();
    } else if (it->second >= 0 && base[a] != uint8_t(it->second)) {
      __builtin_trap();
    }
  }
  return 0;
}
