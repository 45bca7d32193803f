/*
 * Reads switches from the process environment and turns their text into booleans, strings and
 * bounded numbers. The number readers take the variable, hand its text to a strict parser and
 * return the fallback when that refuses it. Unset or empty falls back silently, while bad text
 * also prints a warning. The fallback itself is not checked against the range.
 */
#include "runtime/cpu/core/env.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>

bool Env_Present(const char* name) { return std::getenv(name) != nullptr; }

bool Env_On(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

bool Env_FirstCharOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

std::string Env_Value(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

bool Env_ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out, int base) {
  // A sign or a blank is no digit in any base, so the loop below refuses it too.
  if (text == nullptr || text[0] == '\0') return false;
  // With base 0, "0x1F" gives 31, "017" gives 15 and a lone "0" is decimal. The prefix is also
  // accepted, but not required, with base 16.
  int b = base;
  const char* p = text;
  if ((base == 16 || base == 0) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    b = 16;
  } else if (base == 0) {
    b = p[0] == '0' && p[1] != '\0' ? 8 : 10;
  }
  // Refuses a bare "0x".
  if (*p == '\0') return false;
  uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9')
      digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      digit = *p - 'A' + 10;
    else
      return false;
    if (digit >= b) return false;
    // Tests before multiplying, so value cannot wrap. In base 10, 1844674407370955161 may still
    // take a 5, which gives UINT64_MAX, but not a 6.
    if (value > (UINT64_MAX - uint64_t(digit)) / uint64_t(b)) return false;
    value = value * uint64_t(b) + uint64_t(digit);
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

uint64_t Env_Number(const char* name, uint64_t fallback, uint64_t min, uint64_t max, int base) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  uint64_t value = 0;
  if (Env_ParseNumber(v, min, max, &value, base)) return value;
  std::fprintf(
      stderr, "[env] %s=%s is not a whole number in %" PRIu64 "..%" PRIu64 " — using %" PRIu64 "\n",
      name, v, min, max, fallback);
  return fallback;
}

int64_t Env_Signed(const char* name, int64_t fallback, int64_t min, int64_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  const bool negative = v[0] == '-';
  uint64_t magnitude = 0;
  // The sign is stripped here because the parser takes none. A negative magnitude may reach 2^63,
  // one more than INT64_MAX, so that INT64_MIN can be read.
  if (Env_ParseNumber(v + (negative ? 1 : 0), 0, negative ? uint64_t(INT64_MAX) + 1 : INT64_MAX,
                      &magnitude)) {
    // Negating while unsigned avoids signed overflow at 2^63.
    const int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    if (value >= min && value <= max) return value;
  }
  std::fprintf(
      stderr, "[env] %s=%s is not a whole number in %" PRId64 "..%" PRId64 " — using %" PRId64 "\n",
      name, v, min, max, fallback);
  return fallback;
}

bool Env_ParseFloat(const char* text, double min, double max, double* out) {
  if (text == nullptr || text[0] == '\0') return false;
  // strtod alone would take leading blanks, hex, "inf" and "nan"; only a plain decimal counts.
  for (const char* p = text; *p != '\0'; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == '-' || *p == '+' || *p == 'e' ||
          *p == 'E'))
      return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // The character filter still lets "1-2" through; strtod stops at the second sign, so the end
  // check refuses it. errno was cleared above so that ERANGE can only come from this call.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < min ||
      value > max)
    return false;
  *out = value;
  return true;
}

double Env_Float(const char* name, double fallback, double min, double max) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  double value = 0;
  if (Env_ParseFloat(v, min, max, &value)) return value;
  std::fprintf(stderr, "[env] %s=%s is not a number in %g..%g — using %g\n", name, v, min, max,
               fallback);
  return fallback;
}
