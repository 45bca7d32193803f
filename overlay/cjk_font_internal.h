// The CJK font search with its folders and home given, so tests can point it at their own.
#pragma once

#include <string>
#include <vector>

#include "overlay/i18n.h"

namespace qnet::i18n {

// The folders the search walks on this machine, in order.
const std::vector<std::string>& SystemFontRoots();
// FindCjkFont over the given folders; home may be null (no per-user fallbacks).
std::string FindCjkFontIn(Lang lang, const std::vector<std::string>& roots, const char* home);

}  // namespace qnet::i18n
