/*
 * Translates English interface texts into the current language. T looks first in the overrides
 * read by LoadOverrides, then in an index over the built-in table, and falls back to the English
 * key itself. The current language, the index pointer and the per-language override flags are
 * atomics, so a lookup without overrides takes no lock once the index exists. One mutex guards the
 * override maps and the single building of the index. Languages come from a code or the
 * environment through FromCode and FromSystem, but take effect only when passed to Set.
 */
#include "overlay/i18n.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qnet::i18n {
namespace {

// Entries must stand in Lang order, because Info uses the enum value as the position: Japanese is
// 4 and has to be the fifth entry.
constexpr LangInfo kLangTable[kLangCount] = {
    {English, "en", "English", false}, {French, "fr", "Français", false},
    {Spanish, "es", "Español", false}, {Italian, "it", "Italiano", false},
    {Japanese, "ja", "日本語", true},  {Korean, "ko", "한국어", true},
};

const std::vector<LangInfo> g_langs(std::begin(kLangTable), std::end(kLangTable));

std::atomic<int> g_current{English};
std::mutex g_mutex;
// Guarded by g_mutex; the English map stays empty.
std::unordered_map<std::string, std::string> g_overrides[kLangCount];
// Guarded by g_mutex while it is made; read-only once published.
using Index = std::unordered_map<std::string_view, const Row*>;
// Null until the first lookup that needs the table. The release store pairs with the acquire loads
// in GetIndex, so a thread that sees the pointer also sees the filled map.
std::atomic<const Index*> g_index{nullptr};
// Lets T skip the mutex for a language that has no overrides.
std::atomic<bool> g_has_overrides[kLangCount];

// Builds the index on first use. The pointer is checked again under the lock because another
// thread may have finished the build while this one waited. The caller must not hold g_mutex,
// which is not recursive.
const Index& GetIndex() {
  const Index* index = g_index.load(std::memory_order_acquire);
  if (index) return *index;
  std::lock_guard<std::mutex> lock(g_mutex);
  index = g_index.load(std::memory_order_acquire);
  if (index) return *index;
  auto made = std::make_unique<Index>();
  made->reserve(2 * kRowCount);
  // The keys are views of the table's own string literals, so nothing is copied and they never
  // dangle. emplace keeps the first row if two share an English text.
  for (const Row& row : kRows) made->emplace(row.text[English], &row);
  index = made.release();  // lives until the process ends
  g_index.store(index, std::memory_order_release);
  return *index;
}

// Turns a backslash followed by n into a newline and copies everything else, a lone trailing
// backslash included. There is no escape for the backslash itself: two backslashes and an n give
// one backslash and a newline.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

const LangInfo& Info(Lang lang) {
  int index = static_cast<int>(lang);
  // A value outside the enum, such as one cast from a stored number, gets the English record
  // instead of reading past the vector.
  if (index < 0 || index >= kLangCount) index = English;
  return g_langs[static_cast<size_t>(index)];
}

const std::vector<LangInfo>& Langs() { return g_langs; }

// Compares only the part before the first '-', '.' or '_', with ASCII capitals lowered:
// "ja_JP.UTF-8" becomes "ja" and "FR" becomes "fr". The match is exact, so "fra" or an empty code
// gives English.
Lang FromCode(const std::string& code) {
  std::string head;
  for (char c : code) {
    if (c == '-' || c == '.' || c == '_') break;
    head.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const LangInfo& info : g_langs) {
    if (head == info.code) return info.lang;
  }
  return English;
}

Lang FromSystem() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first usable variable decides, even if its language is unknown here. "C.UTF-8" is not
    // equal to "C", so it goes to FromCode, yields the head "c" and gives English without a look
    // at the later variables.
    if (value && *value && std::strcmp(value, "C") != 0) return FromCode(value);
  }
  return English;
}

void Set(Lang lang) {
  int index = static_cast<int>(lang);
  if (index < 0 || index >= kLangCount) index = English;
  // The clamp here is what lets T use the stored value as an array index without a check.
  g_current.store(index, std::memory_order_relaxed);
}

Lang Current() { return static_cast<Lang>(g_current.load(std::memory_order_relaxed)); }

const char* T(const char* english) {
  if (!english) return nullptr;
  int lang = g_current.load(std::memory_order_relaxed);
  // English returns the caller's own pointer, with no lookup and no lock.
  if (lang == English) return english;
  if (g_has_overrides[lang].load(std::memory_order_acquire)) {
    // The lock ends with this block, before GetIndex is called, which may take the same mutex.
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto& map = g_overrides[lang];
    auto it = map.find(english);
    // An override is returned even when it is empty, unlike an empty table cell, which falls back
    // to English below.
    if (it != map.end()) return it->second.c_str();
  }
  const Index& index = GetIndex();
  auto it = index.find(std::string_view(english));
  if (it == index.end()) return english;
  const char* cell = it->second->text[lang];
  return cell && *cell ? cell : english;
}

// Adds to the maps without clearing them: a second call replaces texts whose keys recur and keeps
// the rest. A missing file leaves its language as it was. The mutex is held during the file
// reading, so lookups that need it wait.
void LoadOverrides(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const LangInfo& info : g_langs) {
    if (info.lang == English) continue;
    std::ifstream in(folder + "/" + info.code + ".tsv", std::ios::binary);
    if (!in) continue;
    auto& map = g_overrides[info.lang];
    std::string line;
    while (std::getline(in, line)) {
      // The file is opened in binary mode, so a line ending in CR LF still carries its CR here,
      // which would otherwise become part of the text.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A key that begins with '#' therefore cannot be overridden from a file.
      if (line.empty() || line[0] == '#') continue;
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string_view view(line);
      // Only the first tab separates, so later tabs stay in the text. Both sides are unescaped,
      // which lets a key with a line break match the newline in the code's literal. The last of
      // several lines with the same key wins.
      map[Unescape(view.substr(0, tab))] = Unescape(view.substr(tab + 1));
    }
    // Set after the map is filled, so a thread that sees the flag goes on to take the lock and
    // finds the entries.
    g_has_overrides[info.lang].store(!map.empty(), std::memory_order_release);
  }
}

std::vector<std::string> AllTexts(Lang lang) {
  std::vector<std::string> out;
  int index = static_cast<int>(lang);
  // English is 0, so this one comparison turns away negative values as well as English.
  if (index <= English || index >= kLangCount) return out;
  out.reserve(kRowCount + 1);
  for (const Row& row : kRows) {
    const char* cell = row.text[index];
    if (cell && *cell) out.emplace_back(cell);
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Added beside the table cells, not in place of them, so a replaced text still appears in the
    // result. The texts are copied, so the list stays valid after a later LoadOverrides.
    for (const auto& [key, text] : g_overrides[index]) out.push_back(text);
  }
  out.emplace_back(Info(lang).name);
  return out;
}

}  // namespace qnet::i18n
