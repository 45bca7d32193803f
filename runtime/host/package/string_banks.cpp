/*
 * Rewrites the game's per-language string banks so that prompts name keyboard keys, and writes the
 * changed banks into the overlay tree. WriteStringBanks finds the banks through BankLanguages,
 * patches two English titles in the raw bytes, then has ParseBcs split the bank into strings by
 * id. It replaces one string, lays the bank out afresh and parses the result again before writing.
 * A rebuilt bank is padded to the length of the one it replaces, and the run is refused if no
 * English bank was written.
 */
#include <algorithm>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/overlay_gen_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"

namespace OverlayGen {
namespace {
// Does no bounds check; ParseBcs proves the four bytes exist before each call.
uint32_t Le32(const std::vector<uint8_t>& b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// Every position where `from` fits, replaced by `to` (same length) when there is exactly one.
void EditOnce(std::vector<uint8_t>& bytes, const std::string& from, const std::string& to) {
  size_t count = 0, at = 0;
  for (size_t i = 0; i + from.size() <= bytes.size(); ++i)
    if (std::equal(from.begin(), from.end(), bytes.begin() + long(i))) {
      if (count++ == 0) at = i;
    }
  // None means the text is not the expected one, and several would leave it open which to change.
  if (count != 1)
    Refuse("str_en.bcs holds " + std::to_string(count) +
           " of a title string expected exactly once — refusing the KB edit");
  std::copy(to.begin(), to.end(), bytes.begin() + long(at));
}

bool IsLs(const std::vector<uint8_t>& s) {
  const std::string text(s.begin(), s.end());
  return text == "LS" || text == "LS ";
}
}  // namespace

// Layout: a count n, n ids, n string offsets from the start of the file, then zero-terminated
// strings. With n = 2 the ids are at 4 and 8 and the offsets at 12 and 16. An id that occurs twice
// keeps its last string in the map, while `ids` records every occurrence in file order.
std::map<uint32_t, std::vector<uint8_t>> ParseBcs(const std::vector<uint8_t>& bytes,
                                                  const std::string& label,
                                                  std::vector<uint32_t>* ids) {
  if (bytes.size() < 4) Refuse(label + ": truncated .bcs");
  const uint64_t n = Le32(bytes, 0);
  if (bytes.size() < 4 + 8 * n) Refuse(label + ": .bcs index truncated");
  std::map<uint32_t, std::vector<uint8_t>> out;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t id = Le32(bytes, 4 + 4 * i);
    const uint64_t at = Le32(bytes, 4 + 4 * n + 4 * i);
    std::vector<uint8_t> s;
    // An offset past the end yields an empty string, and a string without a terminator runs to the
    // end of the file.
    if (at < bytes.size()) {
      auto begin = bytes.begin() + long(at);
      s.assign(begin, std::find(begin, bytes.end(), uint8_t(0)));
    }
    out[id] = std::move(s);
    if (ids != nullptr) ids->push_back(id);
  }
  return out;
}

std::vector<std::string> BankLanguages(const std::filesystem::path& frontend) {
  std::vector<std::string> codes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(frontend, ec)) {
    const std::string name = entry.path().filename().string();
    // More than 8 characters leaves at least one for the code: "str_en.bcs" has 10 and gives "en".
    if (name.size() > 8 && name.compare(0, 4, "str_") == 0 &&
        name.compare(name.size() - 4, 4, ".bcs") == 0)
      codes.push_back(name.substr(4, name.size() - 8));
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

void WriteStringBanks(const Paths& paths, const Progress& progress) {
  if (progress) progress("PREPARING KEY PROMPTS - STRINGS", 0.78f);
  const std::filesystem::path frontend = paths.game / "data" / "frontend";
  bool wroteEnglish = false;
  for (const std::string& code : BankLanguages(frontend)) {
    const std::string file = "str_" + code + ".bcs";
    std::vector<uint8_t> bytes = ReadFileBytes(frontend / file);
    if (code == "en") {
      // The explicit length 12 keeps the zero byte in the pattern, so only a string ending in
      // these words matches.
      EditOnce(bytes, std::string("PRESS START\0", 12), std::string("PRESS ENTER\0", 12));
      EditOnce(bytes, "LEFT STICK ", "A / D KEYS ");
    }
    // Parsed after the edits above, so the rebuilt bank carries them too.
    std::vector<uint32_t> ids;
    std::map<uint32_t, std::vector<uint8_t>> map = ParseBcs(bytes, file, &ids);
    auto ls = map.find(4049);
    if (ls == map.end() || !IsLs(ls->second)) continue;
    ls->second = {'M', 'A', 'S', 'H'};
    std::vector<uint8_t> out;
    AppendLE32(out, uint32_t(ids.size()));
    for (uint32_t id : ids) AppendLE32(out, id);
    // The strings start right after the index, at 20 for two ids. Each id gets its own copy plus a
    // terminator, even where the source shared one.
    uint64_t at = 4 + 8 * uint64_t(ids.size());
    for (uint32_t id : ids) {
      AppendLE32(out, uint32_t(at));
      at += map[id].size() + 1;
    }
    for (uint32_t id : ids) {
      out.insert(out.end(), map[id].begin(), map[id].end());
      out.push_back(0);
    }
    const auto back = ParseBcs(out, "rebuilt", nullptr);
    if (back != map) Refuse("rebuilt str_" + code + ".bcs does not read back");
    // A bank that grew (ids sharing a string) no longer fits where the title loads it.
    if (out.size() > bytes.size()) continue;
    out.resize(bytes.size(), 0);
    WriteFileBytes(paths.overlay / "data" / "frontend" / file, out);
    if (code == "en") wroteEnglish = true;
  }
  if (!wroteEnglish)
    Refuse(
        "str_en.bcs was not written — the English bank is the one this overlay cannot do without");
}

}  // namespace OverlayGen
