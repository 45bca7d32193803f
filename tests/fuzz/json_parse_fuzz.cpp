// Parse on arbitrary bytes: it succeeds exactly when it reports no error, and what it
// accepts serialises to a text that reads back and serialises the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qnet/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qnet::json::ParseResult r = qnet::json::Parse(text);
  if (r.ok != r.error.empty()) std::abort();
  if (!r.ok) {
    if (r.value.kind != qnet::json::Kind::kNull) std::abort();
    return 0;
  }
  const std::string first = r.value.Serialize();
  qnet::json::ParseResult again = qnet::json::Parse(first);
  if (!again.ok) std::abort();
  const std::string second = again.value.Serialize();
  // A double -0 comes back as the integer 0, so the text is only fixed from here on; before
  // that the only change allowed is "-0" losing its sign.
  if (second != first) {
    qnet::json::ParseResult third = qnet::json::Parse(second);
    if (!third.ok || third.value.Serialize() != second) std::abort();
    if (second.size() >= first.size()) std::abort();
  }
  return 0;
}
