// Environment switches: one reading of each rule, cached at the call site.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// Present at all, even empty.
bool Env_Present(const char* name);
// Present, not empty and not "0".
bool Env_On(const char* name);
// Present and its first character is neither '0' nor the end of the string.
bool Env_FirstCharOn(const char* name);
// The value, or `fallback` when unset.
std::string Env_Value(const char* name, const char* fallback = "");

// Parses all of `text` as a number in [min, max]: base 10, or 16 after "0x", or with base 0
// also octal after a leading 0. No sign, no blanks, no trailing characters, no wrap.
bool Env_ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out, int base = 10);

// The number a switch holds; `fallback` when unset or empty, and also when the text is not a
// number in [min, max], which prints one warning line naming the variable.
uint64_t Env_Number(const char* name, uint64_t fallback, uint64_t min, uint64_t max, int base = 10);

// A whole number that may carry a leading '-', in [min, max]; otherwise as Env_Number.
int64_t Env_Signed(const char* name, int64_t fallback, int64_t min, int64_t max);

// Parses all of `text` as one plain decimal fraction (no blanks, hex, "inf" or "nan") that is
// finite and in [min, max].
bool Env_ParseFloat(const char* text, double min, double max, double* out);

// The same for a decimal fraction: all of the text read as one finite number in [min, max],
// else `fallback` with one warning line naming the variable.
double Env_Float(const char* name, double fallback, double min, double max);

// Reads a switch once per call site and keeps the answer for the process.
#define TG_ENV_CACHED(rule, name)     \
  ([]() -> bool {                     \
    static const bool v = rule(name); \
    return v;                         \
  }())

// Prints a warning at most `limit` times per call site.
#define TG_WARN_CAPPED(limit, ...)                                       \
  do {                                                                   \
    static std::atomic<int> tg_warn_count{0};                            \
    if (tg_warn_count.fetch_add(1, std::memory_order_relaxed) < (limit)) \
      std::fprintf(stderr, __VA_ARGS__);                                 \
  } while (0)
