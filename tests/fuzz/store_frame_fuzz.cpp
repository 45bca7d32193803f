// Unframe on arbitrary bytes, then the reader on an accepted payload: a frame that is
// accepted frames again to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qnet/json.h"
#include "qnet/local_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool ok = true;
  std::string payload = qnet::Unframe(bytes, ok);
  if (!ok) {
    if (!payload.empty()) std::abort();
    return 0;
  }
  if (qnet::Frame(payload) != bytes) std::abort();
  qnet::json::ParseResult r = qnet::json::Parse(payload);
  if (r.ok != r.error.empty()) std::abort();
  return 0;
}
