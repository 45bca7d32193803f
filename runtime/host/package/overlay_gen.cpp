/*
 * Decides at boot whether the keyboard-prompt overlay beside the game directory has to be made,
 * and makes it on request. WantedAtBoot and Generate each work out the paths afresh, so what links
 * one run to the next is the stamp file on disk. The stamp is removed before the first output is
 * written and put back after the last, which lets OutputsCurrent take it as the sign of a finished
 * run.
 */
#include <cstdio>
#include <cstdlib>

#include "runtime/cpu/core/env.h"
#include "runtime/host/host.h"
#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/overlay_gen_internal.h"
#include "runtime/host/package/texture_bank_internal.h"

namespace OverlayGen {

std::filesystem::path OverlayDirFor(const std::filesystem::path& game) {
  std::filesystem::path dir = game;
  // A trailing slash leaves the filename empty: "/g/title/" is cut to "/g/title" first, giving
  // "/g/title_kbm" instead of "/g/title/_kbm".
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.parent_path() / (dir.filename().string() + "_kbm");
}

Paths MakePaths() {
  Paths p;
  p.game = HostPaths::Game();
  p.overlay = OverlayDirFor(p.game);
  std::error_code ec;
  const std::filesystem::path shipped = HostPaths::ShippedDir() / "kbm_chips";
  const std::filesystem::path release = HostPaths::Root() / "tools" / "release" / "kbm_chips";
  if (std::filesystem::is_directory(shipped, ec))
    p.chips = shipped;
  else if (std::filesystem::is_directory(release, ec))
    p.chips = release;
  return p;
}

std::filesystem::path StampPath(const Paths& paths) {
  return paths.overlay / ".tg_overlay_version";
}

bool OutputsCurrent(const Paths& paths) {
  std::error_code ec;
  const std::filesystem::path stamp = StampPath(paths);
  if (!std::filesystem::exists(stamp, ec)) return false;
  // A stamp we may not open says nothing against the outputs.
  if (std::FILE* f = std::fopen(stamp.c_str(), "rb")) {
    char text[16] = {};
    const size_t got = std::fread(text, 1, 15, f);
    std::fclose(f);
    text[got] = 0;
    size_t i = 0;
    while (i < got && (text[i] == ' ' || text[i] == '\t')) ++i;
    long value = 0;
    bool digits = false;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits = true;
      // At most 15 characters were read, so the sum fits a 64-bit long. Parsing stops at the first
      // non-digit, so " 3\n" gives 3.
      value = value * 10 + (text[i] - '0');
    }
    if (!digits || value != kOverlayVersion) return false;
  }
  const std::filesystem::path fe = paths.overlay / "data" / "frontend";
  for (const std::filesystem::path& p :
       {fe / "fecmn.tex", fe / "str_en.bcs", fe / "ingame.big", paths.overlay / "glyph_swap.bin"})
    if (!std::filesystem::exists(p, ec)) return false;
  return true;
}

void GenerateKbmLayer(const Paths& paths, const Progress& progress) {
  // Runs before the stamp is touched, so a refusal here leaves the earlier stamp in place.
  const TexPlan plan =
      AnalyzeTexBank(paths.game / "data" / "frontend" / "fecmn.tex", paths.chips, progress);
  // From the first output on, a stamp from an earlier run would vouch for a mix of files.
  std::error_code ec;
  std::filesystem::remove(StampPath(paths), ec);
  WriteStringBanks(paths, progress);
  WriteFileBytes(paths.overlay / "glyph_swap.bin", GlyphSwapBytes(plan.swaps));
  WriteCameraBar(paths, progress);
  WriteFileBytes(paths.overlay / "data" / "frontend" / "fecmn.tex", PatchedTexBank(plan));
}

bool WantedAtBoot() {
  if (Env_On("TG_NO_OVERLAY_GEN") || Env_Present("TG_NO_PATCHED_ASSETS") ||
      Env_Present("TG_NO_NATIVE_KBM"))
    return false;
  const Paths paths = MakePaths();
  std::error_code ec;
  // Without the source bank or the chips Generate could not succeed, so nothing is reported as
  // owed.
  if (!std::filesystem::exists(paths.game / "data" / "frontend" / "fecmn.tex", ec) ||
      paths.chips.empty())
    return false;
  return !OutputsCurrent(paths);
}

bool Generate(const Progress& progress, std::string& error) {
  try {
    const Paths paths = MakePaths();
    if (paths.chips.empty())
      Refuse(
          "kbm_chips not found beside the executable or in tools/release — keyboard prompt icons "
          "cannot be generated");
    GenerateKbmLayer(paths, progress);
    // A single character holds versions 0 to 9 only: 3 is written as "3", but 10 would become ":",
    // which OutputsCurrent rejects.
    WriteFileBytes(StampPath(paths), {uint8_t('0' + kOverlayVersion)});
    return true;
  } catch (const GenError& e) {
    error = e.what();
    return false;
  }
}

}  // namespace OverlayGen
