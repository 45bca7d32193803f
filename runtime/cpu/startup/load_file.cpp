#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "runtime/cpu/startup/startup.h"

std::vector<uint8_t> LoadFile(const char* path) {
  std::error_code ec;
  // A directory opens as a stream on Linux but has no bytes to give: refuse it up front.
  bool regular = std::filesystem::is_regular_file(path, ec);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes;
  bool ok = regular && in.good();
  if (ok) {
    std::streamoff end = in.tellg();
    ok = end >= 0;
    if (ok) {
      bytes.resize(size_t(end));
      in.seekg(0);
      in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(end));
      ok = in.gcount() == std::streamsize(end);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "runtime: cannot open %s\n", path);
    std::fflush(nullptr);
    std::exit(1);
  }
  return bytes;
}
