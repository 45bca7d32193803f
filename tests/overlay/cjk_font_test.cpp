/*
 * Checks which font file the search picks for a language, using temporary folders filled with
 * small dummy files. FindCjkFontIn takes the language, the folders to search and a home folder
 * that may be null, and gives back a path or an empty string. The tests fix its order of
 * preference: the rank of the file name first, then the folders, with the places under home as a
 * last resort.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "overlay/cjk_font_internal.h"
#include "tests/support/temp_dir.h"

namespace i18n = qnet::i18n;
namespace fs = std::filesystem;

// The font lies where both the folder list and home point, so the empty result comes from the
// language alone.
TEST(CjkFont, LatinLanguagesNeedNone) {
  TempDir root;
  WriteWholeFile(root / "NotoSansCJK-Regular.ttc", "x");
  for (auto lang : {i18n::English, i18n::French, i18n::Spanish, i18n::Italian}) {
    EXPECT_EQ(i18n::FindCjkFontIn(lang, {root.path().string()}, root.path().c_str()), "");
    EXPECT_EQ(i18n::FindCjkFont(lang), "");
  }
}

TEST(CjkFont, NothingFoundWithoutFoldersOrHome) {
  TempDir root;
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Japanese, {(root / "missing").string()}, nullptr), "");
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Korean, {}, nullptr), "");
}

TEST(CjkFont, RankWinsOverFolderOrder) {
  TempDir a, b;
  WriteWholeFile(a / "noto/NotoSansCJK-Regular.ttc", "rank 3");
  WriteWholeFile(b / "deep/er/NotoSansJP-Regular.otf", "rank 1");
  WriteWholeFile(b / "NanumGothic.ttf", "korean rank 4");
  WriteWholeFile(b / "notosansjp-regular.ttf", "case differs");
  fs::create_directories(a / "NotoSansJP-Regular.ttf");  // a folder is not a font
  std::vector<std::string> roots = {a.path().string(), b.path().string()};
  // Folder a comes first in the list but holds only the lower-ranked name, so this is the case
  // that tells rank from folder order. Neither the folder with a font's name nor the lower-case
  // file may win.
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Japanese, roots, nullptr),
            (b / "deep/er/NotoSansJP-Regular.otf").string());
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Korean, roots, nullptr),
            (a / "noto/NotoSansCJK-Regular.ttc").string());
}

TEST(CjkFont, LinksCountByWhatTheyPointAtAndFolderLinksAreNotWalked) {
  TempDir root, elsewhere;
  WriteWholeFile(elsewhere / "fonts/NotoSansJP-Regular.ttf", "x");
  WriteWholeFile(elsewhere / "real.otf", "y");
  fs::create_directory_symlink(elsewhere / "fonts", root / "linked");
  fs::create_symlink(elsewhere / "real.otf", root / "NotoSansCJKjp-Regular.otf");
  fs::create_symlink(elsewhere / "gone.ttf", root / "ipag.ttf");  // dangling
  // The path of the link itself is returned, not that of real.otf.
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Japanese, {root.path().string()}, nullptr),
            (root / "NotoSansCJKjp-Regular.otf").string());
}

// Files are added from the weakest place to the strongest and none is removed, so each write has
// to change the answer. Keep this order.
TEST(CjkFont, HomeFallbacksComeLast) {
  TempDir home, root;
  WriteWholeFile(home / ".local/share/Steam/clientui/fonts/NotoSansCJK-Regular.ttc", "x");
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Korean, {root.path().string()}, home.path().c_str()),
            (home / ".local/share/Steam/clientui/fonts/NotoSansCJK-Regular.ttc").string());
  WriteWholeFile(home / ".steam/steam/clientui/fonts/NotoSansCJK-Regular.ttc", "x");
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Korean, {root.path().string()}, home.path().c_str()),
            (home / ".steam/steam/clientui/fonts/NotoSansCJK-Regular.ttc").string());
  WriteWholeFile(root / "DroidSansFallback.ttf", "x");
  EXPECT_EQ(i18n::FindCjkFontIn(i18n::Korean, {root.path().string()}, home.path().c_str()),
            (root / "DroidSansFallback.ttf").string());
}
