// "tg_defaults.env" over arbitrary bytes: each usable line sets its variable when the
// environment leaves it unset (the first such line wins), exactly to the value written,
// and the report has one line for each variable it set. The variables go again after each
// input, so the harness's own environment stays as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cpu/startup/startup.h"
#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempDir dir;
  static const std::filesystem::path file = dir.path() / "tg_defaults.env";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);

  // What the file should set: lines split at '\n' only, nothing trimmed.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> expected;
  std::set<std::string> seen;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string name, value;
    if (ParseDefaultsLine(text.substr(at, end - at), name, value)) {
      if (name.find('=') != std::string::npos) __builtin_trap();
      if (std::getenv(name.c_str()) == nullptr && seen.insert(name).second)
        expected.emplace_back(name, value);
    }
    at = end + 1;
  }

  const std::string report = ApplyDefaultsFile(file);
  size_t lines = 0;
  for (char c : report) lines += c == '\n';
  if (lines != expected.size()) __builtin_trap();
  for (const auto& [name, value] : expected) {
    const char* got = std::getenv(name.c_str());
    if (got == nullptr || value != got) __builtin_trap();
    if (report.find("[defaults] " + name + "=" + value + " ") == std::string::npos)
      __builtin_trap();
    unsetenv(name.c_str());
  }
  return 0;
}
