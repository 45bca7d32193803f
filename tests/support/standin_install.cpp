/*
 * Fills a temporary directory with links to the build's own files, creating each subfolder before
 * linking into it.
 */
#include "tests/support/standin_install.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {
// A hard link fails across file systems, hence the copy, which throws if it fails too. A linked
// file shares its content with the build's, so it must not be edited in place.
void Link(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}
}  // namespace

StandinInstall::StandinInstall(Contents contents) {
  exe = tmp / "tg_runtime";
  Link(TG_RUNTIME_EXE, exe);
  fs::create_directories(tmp / "lib");
  Link(fs::path(TG_BUILD_DIR) / "lib/libdxcompiler.so", tmp / "lib/libdxcompiler.so");
  if (contents == Contents::kShipped) {
    Link(fs::path(TG_BUILD_DIR) / "vs_recipes.bin", tmp / "vs_recipes.bin");
    Link(fs::path(TG_BUILD_DIR) / "prewarm.keys", tmp / "prewarm.keys");
  }
  fs::create_directories(tmp / "assets/package");
  Link(fs::path(TG_BUILD_DIR) / "assets/package/4D5307A2_standin",
       tmp / "assets/package/4D5307A2_standin");
}
