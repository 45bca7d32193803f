// Text checks shared by the tests.
#pragma once

#include <cstddef>
#include <string_view>

// Whether `needle` stands anywhere in `haystack`.
inline bool Has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// How many times `needle` stands in `haystack` (overlaps counted).
inline size_t CountOf(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}
