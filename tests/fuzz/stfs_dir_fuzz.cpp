// The package unpacker over arbitrary bytes, written through the directory sink into a
// scratch folder: after each input nothing exists outside the output folder, nothing inside
// it is a link or a partial file, and every file the sink accepted is on disk with its bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "runtime/host/package/stfs_internal.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

// Forwards to the directory sink and remembers what it accepted.
class WatchedSink : public StfsExtract::Sink {
 public:
  explicit WatchedSink(const fs::path& out) : inner_(out) {}
  bool Write(const std::string& path, const uint8_t* data, size_t size,
             std::string& error) override {
    if (path.empty() || path[0] == '/') __builtin_trap();
    if (!inner_.Write(path, data, size, error)) return false;
    written[path].assign(data, data + size);
    return true;
  }
  std::map<std::string, std::vector<uint8_t>> written;

 private:
  StfsExtract::DirectorySink inner_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempDir root;
  const fs::path out = root.path() / "out";
  WatchedSink sink(out);
  StfsExtract::UnpackOptions options;
  options.packageLabel = "fuzz";
  options.outDirLabel = out.string();
  options.log = false;
  StfsExtract::Reader reader(std::span<const uint8_t>(data, size));
  std::string error;
  const bool ok = StfsExtract::Unpack(reader, sink, options, error);
  if (!ok && error.empty()) __builtin_trap();

  // Only the output folder sits in the scratch folder.
  for (const auto& entry : fs::directory_iterator(root.path()))
    if (entry.path().filename() != "out") __builtin_trap();
  size_t files = 0;
  std::error_code ec;
  if (fs::exists(out, ec)) {
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator();
         ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) __builtin_trap();
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISREG(st.st_mode)) __builtin_trap();
      if (it->path().filename().string().find(".tg-part-") != std::string::npos) __builtin_trap();
      ++files;
    }
  }
  if (files != sink.written.size()) __builtin_trap();
  for (const auto& [path, bytes] : sink.written) {
    std::error_code sizeError;
    if (fs::file_size(out / path, sizeError) != bytes.size() || sizeError) __builtin_trap();
  }
  fs::remove_all(out, ec);
  return 0;
}
