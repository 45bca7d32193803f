// Phase 1 of the overlay generator on arbitrary texture banks: it refuses or hands back a
// plan whose swaps pair equal texel sets; it never reads outside the bank and writes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/texture_bank_internal.h"
#include "tools/prompt_fixture.h"

namespace {
// Chips for two of the stand-in bank's pictures, made once per process.
const std::filesystem::path& Chips() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path d = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("tex_bank_fuzz_chips." + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    for (const char* stem : {"a_button", "b_button"}) {
      const auto art = promptfx::FixtureArt(stem, true, 2048);
      std::ofstream(d / (std::string(stem) + ".dxt"), std::ios::binary)
          .write(reinterpret_cast<const char*>(art.data()), std::streamsize(art.size()));
    }
    return d;
  }();
  // Removed again when the process ends.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace OverlayGen;
  try {
    const TexPlan plan = AnalyzeTexBankBytes(std::vector<uint8_t>(data, data + size), Chips(), {});
    for (const SwapEntry& s : plan.swaps)
      if (s.pad.size() != s.key.size()) std::abort();
    if (plan.replacements.empty()) std::abort();
  } catch (const GenError&) {
  }
  return 0;
}
