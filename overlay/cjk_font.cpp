/*
 * Searches the system font folders for files whose names match a per-language list, and returns
 * the path of the best match or an empty string. FindCjkFont turns away languages without CJK
 * glyphs, then passes the standard roots and HOME to FindCjkFontIn, which does the walking.
 * Matches are gathered by rank first and flattened afterwards, so the position of a name in its
 * list matters more than the folder it was found in. File system errors end or skip part of the
 * search rather than throwing.
 */
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "overlay/cjk_font_internal.h"

namespace qnet::i18n {
namespace {

constexpr size_t kRanks = 8;
// The index is the preference, best first: a hit on entry 0 beats a hit on entry 3 wherever the
// two files lie. Names are compared whole and case-sensitively.
constexpr std::array<const char*, kRanks> kJapanese = {"NotoSansJP-Regular.ttf",
                                                       "NotoSansJP-Regular.otf",
                                                       "NotoSansCJKjp-Regular.otf",
                                                       "NotoSansCJK-Regular.ttc",
                                                       "ipag.ttf",
                                                       "wqy-microhei.ttc",
                                                       "DroidSansFallbackFull.ttf",
                                                       "DroidSansFallback.ttf"};
constexpr std::array<const char*, kRanks> kKorean = {
    "NotoSansKR-Regular.ttf",    "NotoSansKR-Regular.otf", "NotoSansCJKkr-Regular.otf",
    "NotoSansCJK-Regular.ttc",   "NanumGothic.ttf",        "wqy-microhei.ttc",
    "DroidSansFallbackFull.ttf", "DroidSansFallback.ttf"};

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows a symbolic link
}

}  // namespace

const std::vector<std::string>& SystemFontRoots() {
  static const std::vector<std::string> roots = {"/usr/share/fonts", "/usr/local/share/fonts",
                                                 "/run/host/usr/share/fonts"};
  return roots;
}

std::string FindCjkFontIn(Lang lang, const std::vector<std::string>& roots, const char* home) {
  if (!Info(lang).cjk) return "";
  const auto& names = lang == Japanese ? kJapanese : kKorean;
  // One bucket per rank. If wqy-microhei.ttc (rank 5) is in the first root and
  // NotoSansJP-Regular.ttf (rank 0) in the last, the Japanese search still returns the latter;
  // within a bucket, paths keep the order of the roots.
  std::array<std::vector<std::string>, kRanks> found;
  namespace fs = std::filesystem;
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    // increment(ec) reports a failure through ec where ++ would throw; a failed walk ends for this
    // root only, and the matches already gathered are kept.
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      for (size_t rank = 0; rank < kRanks; ++rank) {
        // The name is compared first, so the file system is asked about the type only for the few
        // entries that match.
        if (name == names[rank] && IsRegularFile(path)) found[rank].push_back(path.string());
      }
    }
  }
  std::vector<std::string> list;
  for (const auto& paths : found) list.insert(list.end(), paths.begin(), paths.end());
  // Appended after all ranked hits, so a per-user copy is used only when the roots gave nothing
  // usable.
  if (home) {
    list.push_back(std::string(home) + "/.steam/steam/clientui/fonts/NotoSansCJK-Regular.ttc");
    list.push_back(std::string(home) +
                   "/.local/share/Steam/clientui/fonts/NotoSansCJK-Regular.ttc");
  }
  // The home paths have not been tested until here, and a file found during the walk may have gone
  // since.
  for (const std::string& path : list) {
    if (IsRegularFile(path)) return path;
  }
  return "";
}

std::string FindCjkFont(Lang lang) {
  if (!Info(lang).cjk) return "";
  return FindCjkFontIn(lang, SystemFontRoots(), std::getenv("HOME"));
}

}  // namespace qnet::i18n
