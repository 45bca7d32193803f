// A comma-decimal locale built at test time, for checks that a reader or writer ignores
// the process locale.
#pragma once

#include <filesystem>
#include <string>

// The locale "de_DE.UTF-8" is compiled into `dir` with localedef. Returns false when that
// fails; point LOCPATH at `dir` and LC_ALL at kCommaLocale to use it.
bool MakeCommaLocale(const std::filesystem::path& dir);

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";
