/*
 * Checks the translation table and the lookup over it. The table tests walk the rows directly and
 * compare every column with the English key. The lookup tests set a current language, call T and
 * compare the text, or the pointer when no translation is expected. The current language, the
 * loaded overrides and the locale variables are process-wide state, so scope objects put the
 * language and the variables back after use. Overrides have no such undo here, so the tests that
 * follow a load must allow for them.
 */
#include "overlay/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/overlay/text_audit.h"
#include "tests/support/temp_dir.h"

namespace i18n = qnet::i18n;

namespace {

// Sets the current language for one test and puts English back afterwards.
struct LangScope {
  explicit LangScope(i18n::Lang lang) { i18n::Set(lang); }
  ~LangScope() { i18n::Set(i18n::English); }
};

// Sets or clears an environment variable for one test.
struct EnvScope {
  // A null value removes the variable, while "" sets it to an empty text; the locale cases use
  // both. The old value is copied into a string before the change, because setenv or unsetenv may
  // invalidate the pointer getenv returned.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) had_ = true, old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is removed again rather than left as an empty text, which is
  // why had_ is kept apart from old_.
  ~EnvScope() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Scans the English column byte for byte, so a trailing blank counts: "Accept" and "Accept " are
// different rows. Returns -1 when no row matches, which callers must check before indexing kRows.
int RowOf(const char* english) {
  for (size_t i = 0; i < i18n::kRowCount; ++i) {
    if (std::strcmp(i18n::kRows[i].text[i18n::English], english) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

TEST(TextTable, EveryColumnIsCompleteAndKeepsTheKeysConventions) {
  std::set<std::string> keys;
  for (size_t i = 0; i < i18n::kRowCount; ++i) {
    const i18n::Row& row = i18n::kRows[i];
    // A std::string may not be built from a null pointer, so a missing English cell is read as ""
    // here and is then reported by the assertion in the language loop.
    const std::string key = row.text[i18n::English] ? row.text[i18n::English] : "";
    EXPECT_TRUE(keys.insert(key).second) << "row " << i << " repeats " << key;
    const auto conversions = Conversions(key.c_str());
    const size_t breaks = std::count(key.begin(), key.end(), '\n');
    // Dear ImGui hides what follows "##" in a label but uses it for the widget's id. A key with
    // such a tail, from "##" to its end, must have the same tail in every translation.
    size_t tag = key.find("##");
    // The loop starts with English itself, so the key column goes through the same empty check as
    // the translations.
    for (int lang = 0; lang < i18n::kLangCount; ++lang) {
      const char* cell = row.text[lang];
      // Asserted, not just expected: the next line builds a string from the cell and must not run
      // on null.
      ASSERT_TRUE(cell && *cell) << "row " << i << " lang " << lang;
      const std::string text = cell;
      // The arguments are passed by position for all languages alike, so a translation that swaps
      // or retypes a conversion would make printf read the wrong argument.
      EXPECT_EQ(Conversions(cell), conversions) << "row " << i << " lang " << lang << ": " << text;
      EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), breaks)
          << "row " << i << " lang " << lang;
      if (tag != std::string::npos) {
        EXPECT_NE(text.find(key.substr(tag)), std::string::npos) << "row " << i << " lang " << lang;
      }
    }
  }
  // The shared column audit must reach the same verdict as the row checks above, with no row
  // skipped.
  for (const auto& info : i18n::Langs()) {
    ColumnAudit audit = AuditColumn(info.lang);
    EXPECT_EQ(audit.rows, i18n::kRowCount);
    EXPECT_EQ(audit.empty, 0u);
    EXPECT_EQ(audit.conversions_differ, 0u);
  }
}

TEST(TextTable, ConversionsAreReadWithTheirLengthAndOrder) {
  // The words and the slash between conversions are left out, and the z of %zu stays with its
  // conversion, since size_t and unsigned may differ in width.
  EXPECT_EQ(Conversions("%u / %u G, %u of %zu unlocked"),
            (std::vector<std::string>{"%u", "%u", "%u", "%zu"}));
  // A conversion ends at its type letter: "%.0fpx" gives "%.0f", and the px is plain text.
  EXPECT_EQ(Conversions("running (pid %lld) %.0fpx"), (std::vector<std::string>{"%lld", "%.0f"}));
  // Both texts hold the same two conversions, so only a comparison that respects order tells them
  // apart.
  EXPECT_NE(Conversions("%s then %u"), Conversions("%u then %s"));
}

TEST(TextTable, TheDrawnKeysAllHaveRows) {
  const char* drawn[] = {
      "Achievements",
      "Refresh",
      "loading...",
      "Secret achievement",
      "unlocked %s",
      "No title.",
      "This server has not imported the title.",
      "%u of %zu unlocked",
      "Keep playing to reveal it.",
      "playing ",
      "a game",
      " (joinable)",
      "online",
      "offline",
      "Invite",
      "Invite ",
      "Invitation sent to ",
      "wants to be your friend",
      "Accept",
      "Accept ",
      "Decline",
      "Decline ",
      "Friends",
      "gamertag",
      "Add friend",
      "Add ",
      "Messages",
      "Invites",
      "Shift+Tab / View+Menu closes  -  LB RB tabs, B back",
      "Notifications",
      "reading your session...",
      "in a session: friends can be invited",
      "not in a joinable session yet",
      "Friend request sent to ",
      "No friends yet. Type a gamertag above to add one.",
      "Invites (",
      "Nothing waiting.",
      "invited you to their game",
      "Messages (",
      "Off: nothing pops up over the game. Invitations and messages still\nwait here, with a "
      "count on their tab.",
      "No friends yet.",
      "You: ",
      "Send",
      "Pick someone. A message is up to 256 characters;",
      "the last 20 between you are kept.",
      "No messages yet.",
      "You",
      "write a message, Enter sends",
      "  -  not a friend any more; you can read, not write",
      " failed: ",
      "Message not sent: ",
      " wants to be your friend",
      " accepted",
      " declined",
      " your invitation",
      "Achievement unlocked: ",
      " invited you to play - Shift+Tab to answer",
      "Joining ",
      "'s game",
      "  -  Shift+Tab to reply",
      "Signed out of Quillnet",
      "Quillnet connection lost; retrying",
      "Achievement unlocked"};
  // Guards the list itself: a lost comma would join two neighbouring literals into one entry and
  // lower the count.
  EXPECT_EQ(std::size(drawn), 63u);
  for (const char* key : drawn) EXPECT_GE(RowOf(key), 0) << key;
}

TEST(TextTable, LauncherKeysStandAtTheirRows) {
  struct {
    int row;
    const char* key;
  } anchors[] = {
      {0, "That does not look like an email address."},
      {4, "A password is at least 8 characters."},
      {25, "Change password"},
      {27, "Add a title on the Home tab first."},
      {45, "Message"},
      {56, "Withdraw"},
      {58, "%d online"},
      {66, "Requests"},
      {69, "Sent"},
      {82, "Install"},
      {84, "Play"},
      {89, "Release notes"},
      {94, "Update and restart"},
      {111, "Invitations"},
      {127, "Title"},
      {132, "Send to the developer"},
      {153, "Rescan"},
      {163, "Searching..."},
      {196, "Compare achievements"},
      {208, "Sign in"},
      {220, "Use this server"},
      {307, "Reply"},
      {309, "Home"},
      {311, "Support"},
      {317, "Language"},
      {320, "%u of %u"},
      {350, "the files could not be swapped; the old version was kept"},
  };
  // Anchors spread over the table catch a row inserted or removed ahead of them, as every later
  // row would then move by one.
  for (const auto& anchor : anchors) EXPECT_EQ(RowOf(anchor.key), anchor.row) << anchor.key;
}

TEST(TextTable, TellingRowsHoldTheirTextsInAllSixLanguages) {
  // The cells of each entry stand in Lang order, because the inner loop uses the language number
  // as the index.
  const char* telling[][6] = {
      {" wants to be your friend", " veut devenir votre ami", " quiere ser tu amigo",
       " vuole essere tuo amico", " からフレンド申請が届きました", "님이 친구 요청을 보냈습니다"},
      {"Joining ", "Rejoint la partie de ", "Uniéndose a la partida de ",
       "Entrando nella partita di ", "参加中: ", "참가 중: "},
      {"'s game", " ", " ", " ", " のゲーム", "님의 게임"},
      {"Accept ", "Accepter ", "Aceptar a ", "Accetta ", "承認: ", "수락:"},
      {"unlocked %s", "débloqué le %s", "desbloqueado el %s", "sbloccato il %s", "%s に解除",
       "%s 달성"},
      {"%u of %zu unlocked", "%u sur %zu débloqués", "%u de %zu desbloqueados",
       "%u su %zu sbloccati", "%u / %zu 解除済み", "%u개 달성 / 전체 %zu개"},
      {" (joinable)", " (rejoignable)", " (se puede unir)", " (si può entrare)", "（参加可能）",
       " (참가 가능)"},
      {"gamertag", "gamertag", "gamertag", "gamertag", "ゲーマータグ", "게이머태그"},
  };
  for (const auto& cells : telling) {
    int row = RowOf(cells[0]);
    // Stops before the loop, where a row of -1 would index outside the table.
    ASSERT_GE(row, 0) << cells[0];
    for (int lang = 0; lang < i18n::kLangCount; ++lang) {
      EXPECT_STREQ(i18n::kRows[row].text[lang], cells[lang]) << cells[0] << " lang " << lang;
    }
  }
}

TEST(Languages, RecordsAreInLangOrder) {
  const char* codes[] = {"en", "fr", "es", "it", "ja", "ko"};
  const char* names[] = {"English", "Français", "Español", "Italiano", "日本語", "한국어"};
  ASSERT_EQ(i18n::Langs().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const auto& info = i18n::Info(static_cast<i18n::Lang>(i));
    EXPECT_EQ(info.lang, i);
    EXPECT_STREQ(info.code, codes[i]);
    EXPECT_STREQ(info.name, names[i]);
    // Indexes 4 and 5, Japanese and Korean, are the ones flagged as cjk.
    EXPECT_EQ(info.cjk, i >= 4);
    // Compares addresses: Info hands out the record inside Langs(), not a copy of it.
    EXPECT_EQ(&i18n::Langs()[i], &info);
  }
}

TEST(Languages, FromCodeReadsCodesAndLocaleNames) {
  // Only the part before '_', '-' or '.' decides, in either case, and it must match a code in
  // full: "It_IT" gives Italian, "jap" is no prefix match for "ja", and "_ja" has an empty
  // language part. Whatever matches no code gives English.
  struct {
    const char* code;
    i18n::Lang lang;
  } cases[] = {
      {"ja_JP.UTF-8", i18n::Japanese}, {"ko-KR", i18n::Korean},  {"FR", i18n::French},
      {"fr.UTF-8", i18n::French},      {"pt_BR", i18n::English}, {"", i18n::English},
      {"C.UTF-8", i18n::English},      {"es", i18n::Spanish},    {"It_IT", i18n::Italian},
      {"en_GB", i18n::English},        {"jap", i18n::English},   {"_ja", i18n::English},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::FromCode(c.code), c.lang) << '"' << c.code << '"';
}

TEST(Languages, FromSystemSkipsTheCLocale) {
  // The order is LC_ALL, LC_MESSAGES, LANG, passing over unset, empty and "C" values. The first
  // other value decides even if its language has no column: with LC_ALL "pt_BR" and LANG "ja_JP"
  // the answer is English, not Japanese.
  struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    i18n::Lang want;
  } cases[] = {
      {"C", nullptr, "it_IT.UTF-8", i18n::Italian},     {nullptr, nullptr, nullptr, i18n::English},
      {"C", nullptr, "ja_JP.UTF-8", i18n::Japanese},    {"", "ko_KR.UTF-8", "fr_FR", i18n::Korean},
      {"es_ES", "ko_KR.UTF-8", "fr_FR", i18n::Spanish}, {"C", "C", "C", i18n::English},
      {"pt_BR", nullptr, "ja_JP", i18n::English},
  };
  for (const auto& c : cases) {
    // All three are set or cleared for each case, so the locale of the machine running the test
    // cannot leak in.
    EnvScope a("LC_ALL", c.lc_all), b("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    EXPECT_EQ(i18n::FromSystem(), c.want)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST(Translate, AnswersTheCurrentLanguagesCell) {
  // A named array gives one known address for the pointer comparison; two equal literals need not
  // share one.
  static const char kAccept[] = "Accept ";
  {
    LangScope korean(i18n::Korean);
    EXPECT_STREQ(i18n::T("Accept "), "수락:");
    EXPECT_EQ(i18n::Current(), i18n::Korean);
  }
  EXPECT_EQ(i18n::T(kAccept), kAccept);  // English answers the very pointer
  EXPECT_EQ(i18n::T(nullptr), nullptr);
  for (int lang = 0; lang < i18n::kLangCount; ++lang) {
    LangScope scope(static_cast<i18n::Lang>(lang));
    for (const char* missing : {"%u G", "%u / %u G", "%zu / %zu%s", "accept "}) {
      // A text without a row comes back as the same pointer in every language, so callers can pass
      // format strings that are never translated.
      EXPECT_EQ(i18n::T(missing), missing) << lang;
    }
    EXPECT_EQ(i18n::T(nullptr), nullptr);
  }
  LangScope french(i18n::French);
  EXPECT_STREQ(i18n::T("'s game"), " ");
  EXPECT_STREQ(i18n::T("Achievement unlocked: "), "Succès débloqué : ");
  // A key with other blanks or case is a different text.
  EXPECT_STREQ(i18n::T("Accept  "), "Accept  ");
  EXPECT_STREQ(i18n::T("ACCEPT "), "ACCEPT ");
}

TEST(Translate, OverridesReplaceSingleTextsPerLanguage) {
  TempDir dir;
  // A line splits at its first tab, so the value for Refresh keeps its second tab and loses the
  // carriage return. The doubled backslash puts a backslash and an n in the file, which the loader
  // turns into a line break on both sides. Of two lines with the same key the later one wins.
  WriteWholeFile(dir / "fr.tsv",
                 "# a comment\tthat is not an override\n"
                 "Refresh\tRecharger\tmaintenant\r\n"
                 "Send\n"
                 "\n"
                 "Line\\none\tfirst\\nsecond\n"
                 "Achievements\tPremier\n"
                 "Achievements\tTrophées\n");
  WriteWholeFile(dir / "es.tsv", "Friends\tCompañeros\n");
  i18n::LoadOverrides(dir.path().string());
  {
    LangScope french(i18n::French);
    EXPECT_STREQ(i18n::T("Refresh"), "Recharger\tmaintenant");
    EXPECT_STREQ(i18n::T("Send"), "Envoyer");  // the line without a tab changed nothing
    EXPECT_STREQ(i18n::T("# a comment"), "# a comment");
    // This key has no row in the table: an override may also add a text.
    EXPECT_STREQ(i18n::T("Line\none"), "first\nsecond");
    EXPECT_STREQ(i18n::T("Achievements"), "Trophées");
    EXPECT_STREQ(i18n::T("Friends"), "Amis");  // Spanish overrides stay Spanish
  }
  {
    LangScope spanish(i18n::Spanish);
    EXPECT_STREQ(i18n::T("Friends"), "Compañeros");
  }
  // A later load keeps what its files do not mention and replaces what they do.
  TempDir again;
  WriteWholeFile(again / "fr.tsv", "Refresh\tRafraîchir\n");
  i18n::LoadOverrides(again.path().string());
  LangScope french(i18n::French);
  EXPECT_STREQ(i18n::T("Refresh"), "Rafraîchir");
  EXPECT_STREQ(i18n::T("Achievements"), "Trophées");
  auto texts = i18n::AllTexts(i18n::French);
  // The 3 are the distinct French override keys: Refresh, the two-line key and Achievements. The
  // repeated and the reloaded key count once each, and the last 1 is the language's own name.
  EXPECT_EQ(texts.size(), i18n::kRowCount + 3 + 1);
  EXPECT_EQ(texts.back(), "Français");
  // English never takes overrides.
  TempDir english;
  WriteWholeFile(english / "en.tsv", "Refresh\tNope\n");
  i18n::LoadOverrides(english.path().string());
  // The French scope is still alive here, so English has to be set by hand before the lookup.
  i18n::Set(i18n::English);
  EXPECT_STREQ(i18n::T("Refresh"), "Refresh");
}

TEST(Translate, AllTextsListsTheColumnThenTheName) {
  EXPECT_TRUE(i18n::AllTexts(i18n::English).empty());
  // Japanese is used because no test here loads overrides for it; French would carry the extra
  // texts of the test above if both run in one process.
  auto texts = i18n::AllTexts(i18n::Japanese);
  ASSERT_EQ(texts.size(), i18n::kRowCount + 1);
  for (size_t i = 0; i < i18n::kRowCount; ++i) {
    EXPECT_EQ(texts[i], i18n::kRows[i].text[i18n::Japanese]) << i;
  }
  EXPECT_EQ(texts.back(), "日本語");
}
