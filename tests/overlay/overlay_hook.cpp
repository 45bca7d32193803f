// A child program for the overlay's end-to-end checks. Mode "texts": one line per language,
// "lang <code> rows <n> empty <n> conversions-differ <n>"; exit 0 only when every column
// is complete.
#include <cstdio>
#include <cstring>

#include "overlay/i18n.h"
#include "tests/overlay/text_audit.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "texts") != 0) {
    std::fprintf(stderr, "usage: %s texts\n", argv[0]);
    return 2;
  }
  bool complete = true;
  for (const qnet::i18n::LangInfo& info : qnet::i18n::Langs()) {
    ColumnAudit audit = AuditColumn(info.lang);
    std::printf("lang %s rows %zu empty %zu conversions-differ %zu\n", info.code, audit.rows,
                audit.empty, audit.conversions_differ);
    if (audit.rows != qnet::i18n::kRowCount || audit.empty || audit.conversions_differ) {
      complete = false;
    }
  }
  return complete ? 0 : 1;
}
