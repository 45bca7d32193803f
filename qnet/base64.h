// Base64 of RFC 4648 (standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qnet {
std::string Base64(const uint8_t* data, size_t size);
}  // namespace qnet
