// Arbitrary switch lists and texture filter files: every accepted number lies in its range,
// every accepted match text is 1 to 8 (or 16) hex digits in the printed case, every bad entry
// is named on one line, and the filter file's lines come only from "only=" and "skip=" lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/gpu/draw/draw_diag.h"

namespace {
size_t Lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}
size_t NonEmptyEntries(std::string_view text) {
  size_t n = 0, at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view e = text.substr(at, comma - at);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t' || e.back() == '\r'))
      e.remove_suffix(1);
    n += !e.empty();
    at = comma + 1;
  }
  return n;
}
bool HexText(const std::string& s, size_t max, bool upper) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'))))
      return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The file is taken whole; a switch value ends at its first zero byte and holds no line
  // break, so each bad entry is one countable line.
  const drawdiag::TexFilterLines file = drawdiag::ParseTexFilterFile(all);
  if (file.only.find('\n') != std::string::npos || file.skip.find('\n') != std::string::npos)
    std::abort();
  std::string text(all.substr(0, all.find('\0')));
  for (char& c : text)
    if (c == '\n') c = ' ';
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  const std::vector<uint32_t> numbers = drawdiag::ParseNumberList("N", text, 255, log);
  std::fflush(log);
  const size_t afterNumbers = Lines(std::string(buf, len));
  const std::vector<uint64_t> hashes = drawdiag::ParseHashList("H", text, log);
  std::fflush(log);
  const size_t afterHashes = Lines(std::string(buf, len));
  const drawdiag::MatchList vs = drawdiag::ParseMatchList("V", text, 16, false, log);
  const drawdiag::MatchList tex = drawdiag::ParseMatchList("T", text, 8, true, log);
  std::fclose(log);
  const size_t total = Lines(std::string(buf, len));
  std::free(buf);
  const size_t entries = NonEmptyEntries(text);
  for (uint32_t n : numbers)
    if (n > 255) std::abort();
  if (numbers.size() + afterNumbers != entries) std::abort();
  if (hashes.size() + (afterHashes - afterNumbers) != entries) std::abort();
  for (const std::string& s : vs.items)
    if (!HexText(s, 16, false)) std::abort();
  for (const std::string& s : tex.items)
    if (!HexText(s, 8, true)) std::abort();
  if (vs.items.size() + tex.items.size() + (total - afterHashes) != 2 * entries) std::abort();
  (void)drawdiag::CensusPathForFrame(text, 42);
  return 0;
}
