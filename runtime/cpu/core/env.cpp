#include "runtime/cpu/core/env.h"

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
