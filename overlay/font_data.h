// The fonts compiled into the program (cut by tools/cut_fonts, embedded at build time).
#pragma once

#include <cstddef>

namespace notosans {
extern const unsigned char kRegular[];
extern const size_t kRegularSize;
extern const unsigned char kBold[];
extern const size_t kBoldSize;
}  // namespace notosans

namespace notocjk {
// Noto Sans CJK JP cut to the interface's characters (CFF outlines).
extern const unsigned char kSubset[];
extern const size_t kSubsetSize;
// The characters outside ASCII the subset was cut for, UTF-8, ascending.
extern const char kSubsetChars[];
}  // namespace notocjk
