// Arbitrary TG_VK_PS_CONST_SCALE text: every accepted entry names a row 0..255 and a component
// 0..3, each comes from its own comma-separated item, and each item prints exactly one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/gpu/draw/draw_consts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The environment hands over a C string: it ends at the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string input(text.c_str());
  // One line per item is countable only while items hold no line breaks of their own.
  for (char& c : input)
    if (c == '\n') c = ' ';
  char* buf = nullptr;
  size_t len = 0;
  FILE* log = open_memstream(&buf, &len);
  const std::vector<PsConstScale> list = ParsePsConstScale(input.c_str(), log);
  std::fclose(log);
  const std::string lines(buf, len);
  std::free(buf);
  size_t items = 0;
  for (size_t at = 0; at <= input.size();) {
    size_t comma = input.find(',', at);
    if (comma == std::string::npos) comma = input.size();
    if (comma > at) ++items;
    at = comma + 1;
  }
  if (list.size() > items) std::abort();
  for (const PsConstScale& e : list)
    if (e.row > 255 || e.component > 3) std::abort();
  size_t accepted = 0, total = 0;
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    ++total;
    if (lines.compare(at, 30, "[vk] TG_VK_PS_CONST_SCALE: pc(") == 0) ++accepted;
    at = end + 1;
  }
  if (accepted != list.size() || total != items) std::abort();
  return 0;
}
