#include "tests/support/locale_fixture.h"

#include "tests/support/process.h"

bool MakeCommaLocale(const std::filesystem::path& dir) {
  ProcessResult r = RunProcess(
      {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (dir / kCommaLocale).string()});
  // localedef exits 1 for warnings about the source; the compiled locale is what counts.
  return std::filesystem::exists(dir / kCommaLocale / "LC_NUMERIC");
}
