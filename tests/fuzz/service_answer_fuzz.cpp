// The service's answers on the client's readers: the first byte picks the reader, the rest
// is the body. A confirmed account has a real xuid; a merge keeps every id it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qnet/client_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  qnet::Client::Impl s;
  s.unlocked = {1, 2, 3};
  s.cache_owner = 0x42;
  switch (data[0] % 4) {
    case 0: {
      bool changed = false;
      int32_t old_state = 0;
      if (s.ApplyMe(body, changed, old_state)) {
        if (s.identity.state != 2 || s.identity.xuid == 0) std::abort();
        if (changed != (s.identity.xuid != 0x42) || (changed && !s.unlocked.empty())) std::abort();
      } else if (s.identity.xuid != qnet::kPlaceholderXuid || s.unlocked.size() != 3) {
        std::abort();
      }
      break;
    }
    case 1:
      s.ApplyDefinitions(body);
      break;
    case 2: {
      size_t dropped = 0;
      if (s.ApplyUnlocks(body, {7, 8}, dropped) &&
          (!s.unlocked.count(7) || !s.unlocked.count(8) || dropped > 3))
        std::abort();
      break;
    }
    default:
      s.ApplySettings(body);
  }
  return 0;
}
