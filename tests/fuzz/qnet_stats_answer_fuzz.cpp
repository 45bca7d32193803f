// One leaderboard view's answer: the first byte says how many column ids follow (two bytes
// each), the rest is the body. Every row of the answer becomes one row with exactly the
// wanted columns, in the order they were asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qnet/client_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t wanted = data[0] % 16;
  if (size < 1 + 2 * wanted) return 0;
  qnet::Client::StatsReadSpec spec;
  spec.view_id = 1;
  for (size_t i = 0; i < wanted; ++i)
    spec.columns.push_back(uint16_t(data[1 + 2 * i] | data[2 + 2 * i] << 8));
  const size_t head = 1 + 2 * wanted;
  const std::string_view text(reinterpret_cast<const char*>(data + head), size - head);
  qnet::json::ParseResult p = qnet::json::Parse(text);
  if (!p.ok) return 0;
  qnet::Client::StatsView view;
  qnet::ReadStatsView(p.value, spec, view);
  if (view.view_id != 1 || view.rows.size() != p.value["rows"].items.size()) std::abort();
  for (const auto& row : view.rows) {
    if (row.columns.size() != wanted) std::abort();
    for (size_t i = 0; i < wanted; ++i) {
      const auto& c = row.columns[i];
      if (c.id != spec.columns[i] || c.value.type > 7) std::abort();
      if (c.value.id == 0x40008002 && c.value.text != row.gamertag) std::abort();
    }
  }
  return 0;
}
