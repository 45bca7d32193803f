// Base64 of RFC 4648 (standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qnet {
std::string Base64(const uint8_t* data, size_t size);
// The standard alphabet; stops at the first '=', skips CR and LF, drops leftover bits.
// Any other character gives an empty result with `ok` false.
std::vector<uint8_t> Base64Decode(std::string_view text, bool& ok);
}  // namespace qnet
