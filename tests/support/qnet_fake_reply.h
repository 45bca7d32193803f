// The REST model's answer helpers, shared by its route files: a JSON answer, an error answer
// in the service's {"error": code} form, and an id as 16 lower-case hex digits.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "tests/support/qnet_fake_service.h"

namespace qnet_fake {

inline HttpScript Json(int status, std::string body) {
  HttpScript s;
  s.status = status;
  s.headers = {{"Content-Type", "application/json"}};
  s.body = std::move(body);
  return s;
}

inline HttpScript Error(int status, const char* code) {
  return Json(status, std::string("{\"error\":\"") + code + "\"}");
}

inline std::string Hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%016" PRIx64, v);
  return buf;
}

}  // namespace qnet_fake
