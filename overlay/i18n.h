// The overlay's interface text in six languages. Code writes every visible text in English
// and passes it through T, which answers the current language's text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qnet::i18n {

enum Lang : int { English = 0, French = 1, Spanish = 2, Italian = 3, Japanese = 4, Korean = 5 };
inline constexpr int kLangCount = 6;

struct LangInfo {
  Lang lang;
  const char* code;  // two lower-case letters
  const char* name;  // the language's own name, UTF-8
  bool cjk;          // needs CJK glyphs
};

// One text in every language, in Lang order; the English cell is the key.
struct Row {
  const char* text[kLangCount];
};

inline constexpr size_t kRowCount = 351;
extern const Row kRows[kRowCount];

// The record of a language (0 to 5).
const LangInfo& Info(Lang lang);
const std::vector<LangInfo>& Langs();
// A language code or locale name ("ja_JP.UTF-8", "ko-KR", "FR"); English when unknown.
Lang FromCode(const std::string& code);
// The language of LC_ALL, LC_MESSAGES or LANG (the first set, non-empty and not "C").
Lang FromSystem();
void Set(Lang lang);
Lang Current();
// The current language's text of an English key; the key itself when there is none (or
// null for null). Override texts stay valid until the next LoadOverrides.
const char* T(const char* english);
// Reads <code>.tsv override files ("key<TAB>text", "\n" escapes) from a folder.
void LoadOverrides(const std::string& folder);
// Every text a language draws (its table column, its overrides, its own name), for the
// glyph-range builder; empty for English.
std::vector<std::string> AllTexts(Lang lang);
// The path of an installed CJK font for a language that needs one, or "".
std::string FindCjkFont(Lang lang);

}  // namespace qnet::i18n
