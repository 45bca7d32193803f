// ParseBig on arbitrary bytes: it refuses or gives a model whose rebuild parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/host/package/big_archive_internal.h"
#include "runtime/host/package/overlay_gen_error_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace OverlayGen;
  BigArchive archive;
  try {
    archive = ParseBig(std::vector<uint8_t>(data, data + size), "fuzz");
  } catch (const GenError&) {
    return 0;
  }
  std::vector<uint8_t> rebuilt;
  try {
    rebuilt = BuildBig(archive);
  } catch (const GenError&) {
    // A parsed archive's index always fits its name offset, so its rebuild never refuses.
    std::abort();
  }
  try {
    const BigArchive again = ParseBig(rebuilt, "rebuilt");
    if (again.entries.size() != archive.entries.size()) std::abort();
    for (size_t i = 0; i < again.entries.size(); ++i)
      if (again.entries[i].data != archive.entries[i].data ||
          again.entries[i].words != archive.entries[i].words)
        std::abort();
  } catch (const GenError& e) {
    // Names may point into the data area, which the rebuild can shorten.
    if (std::string(e.what()).find("names a string outside") == std::string::npos) std::abort();
  }
  return 0;
}
