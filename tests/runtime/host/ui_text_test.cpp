/*
 * Checks the table of interface texts: that the stored language picks the column, that rows
 * outside the table give a fallback, and that the built-in font can draw the texts. The language
 * is a shared setting, so the fixture resets it around the tests that change it.
 */
#include <string>

#include <gtest/gtest.h>

#include "runtime/host/font_chars_internal.h"
#include "runtime/host/host.h"
#include "runtime/host/settings_internal.h"

namespace {
class UiTextTest : public testing::Test {
 protected:
  void SetUp() override { Settings_ResetForTest(); }
  void TearDown() override { Settings_ResetForTest(); }
};

// Every row, in every column, draws in the built-in bitmap font once its number fields are
// filled in.
TEST_F(UiTextTest, EveryRowUsesOnlyDrawableCharacters) {
  for (int language : {1, 4, 5, 6}) {
    Settings_SetLanguage(language);
    for (int row = 0; row < kUiTextRows; ++row) {
      std::string text = UiText(row);
      ASSERT_FALSE(text.empty()) << "row " << row;
      // The percent sign has no glyph, so number fields must be filled in before the check. The
      // loop ends because "123" never forms a new "%u".
      for (size_t at; (at = text.find("%u")) != std::string::npos;) text.replace(at, 2, "123");
      for (char c : text)
        EXPECT_TRUE(FontDrawable(c)) << "language " << language << " row " << row << ": '" << c
                                     << "' in \"" << UiText(row) << "\"";
    }
  }
}

TEST_F(UiTextTest, ColumnFollowsTheStoredLanguage) {
  struct Case {
    int language;
    const char* row0;
    const char* row35;
  } cases[] = {{1, "PLAY", "PC SETTINGS"},      {2, "PLAY", "PC SETTINGS"},
               {7, "PLAY", "PC SETTINGS"},      {4, "JOUER", "PARAMETRES PC"},
               {6, "GIOCA", "IMPOSTAZIONI PC"}, {5, "JUGAR", "AJUSTES PC"}};
  for (const Case& c : cases) {
    Settings_SetLanguage(c.language);
    EXPECT_STREQ(UiText(0), c.row0) << c.language;
    EXPECT_STREQ(UiText(35), c.row35) << c.language;
    // Languages without a column of their own, such as 2 and 7, fall back to column 1.
    EXPECT_EQ(UiTextLanguage(),
              c.language == 4 || c.language == 5 || c.language == 6 ? c.language : 1);
  }
  // Reads the column of language 5, left selected by the last case above, so that case must stay
  // last.
  EXPECT_STREQ(UiText(51), "RESOLUCION: X APLICA EN VIVO - SOMBRAS INACTIVAS A 720P");
}

TEST_F(UiTextTest, RowsOutsideTheTableAndTrailingBlanks) {
  EXPECT_STREQ(UiText(52), "?");
  EXPECT_STREQ(UiText(-1), "?");
  // These rows must end in exactly one blank.
  for (int row : {32, 33, 34}) {
    std::string text = UiText(row);
    EXPECT_EQ(text.back(), ' ') << row;
    EXPECT_NE(text[text.size() - 2], ' ') << row;
  }
}

TEST(FontDrawableTest, CharactersWithoutAGlyph) {
  // Looping over a std::string leaves out the terminating null, which a loop over the bare literal
  // would include; it is checked separately below.
  for (char c : std::string(";=?@[\\]^\"%!#&$~`{}|")) EXPECT_FALSE(FontDrawable(c)) << c;
  // The space counts as drawable although it has no glyph.
  for (char c : std::string("09AZaz'()*+,-./:<>_ ")) EXPECT_TRUE(FontDrawable(c)) << c;
  EXPECT_FALSE(FontDrawable('\0'));
}
}  // namespace
