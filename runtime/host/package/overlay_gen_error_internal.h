// The overlay generator's refusal and the file helpers its phases share. Archive and codec
// code raise GenError through Refuse; only the generator's driver (or a tool) catches it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace OverlayGen {

// One sentence saying why a generated file cannot be made.
class GenError : public std::runtime_error {
 public:
  explicit GenError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void Refuse(const std::string& message);

// Writes the whole file (creating its parent directories) or refuses: the bytes go to a
// file beside it that then replaces it, so a reader sees the old file or the new one.
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// Returns the whole file or refuses.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

}  // namespace OverlayGen
