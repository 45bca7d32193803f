// Guest paths are outside input: whatever the bytes, a translation is empty or lies below
// the device's mount with no '..' component and no NUL, and a container's FileName names
// a folder right inside the save root.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/kernel/fs/storage.h"

namespace {
const std::string kMount = "/nonexistent/tg_fuzz_mount";

bool HasDotDotComponent(const std::string& rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool mounted = [] {
    VfsMountDevice("fz", kMount);
    return true;
  }();
  (void)mounted;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const std::string& guest : {input, "fz:" + input, "FZ:\\" + input}) {
    std::string host = VfsTranslate(guest);
    if (host.empty()) continue;
    if (host.find('\0') != std::string::npos) __builtin_trap();
    if (host != kMount && host.compare(0, kMount.size() + 1, kMount + "/") != 0) __builtin_trap();
    if (host.size() > kMount.size() && HasDotDotComponent(host.substr(kMount.size() + 1)))
      __builtin_trap();
  }
  std::string folder = ContentFolderName(input);
  if (folder.empty() || folder == "." || folder == ".." ||
      folder.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
    __builtin_trap();
  return 0;
}
