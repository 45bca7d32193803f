// "tg_defaults.env": name=value lines that fill variables the environment leaves unset.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "runtime/cpu/startup/startup.h"

bool ParseDefaultsLine(std::string_view line, std::string& name, std::string& value) {
  if (line.empty() || line[0] == '#') return false;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  // The environment cannot hold a NUL: such a line would set a shorter name or value than
  // the one the report names.
  if (line.find('\0') != std::string_view::npos) return false;
  name.assign(line.substr(0, eq));
  value.assign(line.substr(eq + 1));
  return true;
}

std::string ApplyDefaultsFile(const std::filesystem::path& file) {
  std::string report;
  std::ifstream in(file, std::ios::binary);
  if (!in) return report;
  std::string line, name, value;
  while (std::getline(in, line)) {
    if (!ParseDefaultsLine(line, name, value)) continue;
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (setenv(name.c_str(), value.c_str(), 0) != 0) continue;
    report += "[defaults] " + name + "=" + value + " (from tg_defaults.env; set " + name +
              " in the environment to override)\n";
  }
  return report;
}
