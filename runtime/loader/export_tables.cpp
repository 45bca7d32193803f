// The export name tables, built before main from the title's export list.
#include "runtime/loader/image.h"

namespace {
struct Row {
  char module;
  uint64_t ordinal;
  const char* name;
};
constexpr Row kRows[] = {
#define TG_EXPORT(module, ordinal, name, kind, family) {#module[0], ordinal, "__imp__" #name},
#include "runtime/loader/export_table.inc"
#undef TG_EXPORT
};

ExportTable Build(char module) {
  ExportTable table;
  for (const Row& r : kRows)
    if (r.module == module) table.emplace(r.ordinal, r.name);
  return table;
}
}  // namespace

const ExportTable XboxKernelExports = Build('K');
const ExportTable XamExports = Build('X');

const ExportTable& DummyExports() {
  static const ExportTable empty;
  return empty;
}
