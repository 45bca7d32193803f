/*
 * Scratch directories and whole-file helpers built on std::filesystem and streams. The tree
 * readers use the non-throwing iterator forms, so a directory that cannot be opened gives an empty
 * result and an error during the walk ends it with what was found so far.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <stdlib.h>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a mutable string. If it fails, path_ stays
  // empty and the destructor removes nothing.
  std::string pattern = (fs::temp_directory_path() / "tg_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // Takes removal errors silently, because a destructor must not throw.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void WriteBytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::map<std::string, std::vector<uint8_t>> ReadTreeBytes(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Keys use forward slashes on any platform, so they compare equal to literals such as
    // "a/b.bin".
    files[fs::relative(it->path(), dir).generic_string()].assign(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>());
  }
  return files;
}

std::vector<std::string> ListTree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).generic_string());
  // Directory iteration has no defined order; sorting lets callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the text can be
  // read back at once.
  std::ofstream(file, std::ios::binary) << text;
}
