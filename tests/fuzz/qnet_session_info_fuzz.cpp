// Session records from the service: parsed, then read. A record is taken only with a
// non-zero id, and no list grows beyond the members the answer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qnet/client_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qnet::json::ParseResult p = qnet::json::Parse(text);
  if (!p.ok) return 0;
  const qnet::json::Value& root = p.value;
  for (const qnet::json::Value* v : {&root, &root["results"][size_t(0)]}) {
    qnet::Client::SessionInfo s;
    const bool taken = qnet::ParseSessionInfo(*v, s);
    if (!taken) {
      if (s.session_id != 0 || !s.members.empty() || !s.properties.empty()) std::abort();
      continue;
    }
    if (s.session_id == 0) std::abort();
    if (s.contexts.size() > (*v)["contexts"].size()) std::abort();
    if (s.properties.size() > (*v)["properties"].size()) std::abort();
    if (s.members.size() > (*v)["members"].size()) std::abort();
    for (const auto& prop : s.properties)
      if (prop.type > 7 || ((prop.id & 0x80000000u) && prop.type != 0)) std::abort();
    if (s.state < 0 || s.state > 4) std::abort();
  }
  return 0;
}
