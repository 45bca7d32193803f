// Scratch folders and whole-file reads and writes for the tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh directory under the system's temporary folder, removed with everything in it
// when the object goes away (also when a failed assertion leaves the test early).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parent directories.
void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);
// Every regular file below `dir`, by relative path ("a/b.bin"), with its bytes.
std::map<std::string, std::vector<uint8_t>> ReadTreeBytes(const std::filesystem::path& dir);
// Every entry (files and directories) below `dir`, by relative path.
std::vector<std::string> ListTree(const std::filesystem::path& dir);
// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::filesystem::path& file);
// Writes `text` as the whole file, creating its parent directories.
void WriteWholeFile(const std::filesystem::path& file, const std::string& text);
