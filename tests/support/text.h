// Text checks shared by the tests.
#pragma once

#include <string_view>

// Whether `needle` stands anywhere in `haystack`.
inline bool Has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}
