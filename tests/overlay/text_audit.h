// Audits one column of the text table: how many cells are empty and how many carry printf
// conversions that differ from their English key's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "overlay/i18n.h"

// The printf conversions of a text in order ("%s", "%zu", "%lld", "%.0f"...).
inline std::vector<std::string> Conversions(const char* text) {
  std::vector<std::string> out;
  for (const char* p = text; p && *p; ++p) {
    if (*p != '%') continue;
    const char* start = p++;
    while (*p && std::string("-+ #0").find(*p) != std::string::npos) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    while (*p == 'l' || *p == 'z' || *p == 'h' || *p == 'j' || *p == 't') ++p;
    if (!*p) {
      out.emplace_back(start);
      break;
    }
    out.emplace_back(start, static_cast<size_t>(p - start + 1));
  }
  return out;
}

struct ColumnAudit {
  size_t rows = 0;
  size_t empty = 0;
  size_t conversions_differ = 0;
};

inline ColumnAudit AuditColumn(qnet::i18n::Lang lang) {
  ColumnAudit audit;
  for (const qnet::i18n::Row& row : qnet::i18n::kRows) {
    ++audit.rows;
    const char* cell = row.text[lang];
    if (!cell || !*cell) {
      ++audit.empty;
      continue;
    }
    if (Conversions(cell) != Conversions(row.text[qnet::i18n::English])) {
      ++audit.conversions_differ;
    }
  }
  return audit;
}
