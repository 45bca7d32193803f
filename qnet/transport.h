// Blocking HTTPS requests to the service's REST API: one call, one fresh libcurl handle,
// the peer and its name always verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qnet/json.h"

namespace qnet {

// Largest response body kept; the JSON reader's limit too.
inline constexpr size_t kMaxResponseBody = 8388608;

struct Response {
  int64_t status = 0;  // 0 when no answer came
  std::string body;    // "" after a transport failure
  std::string error;   // "" when an answer came

  // The service's short error code: the string "error" member of a JSON object body.
  std::string ErrorCode() const;
};

class Transport {
 public:
  Transport();
  ~Transport() = default;

  static bool Available() { return true; }

  void set_base_url(std::string url);
  void set_bearer(std::string token) { bearer = std::move(token); }

  // A null body sends none; otherwise its compact text as application/json.
  Response Request(std::string_view method, std::string_view path, const json::Value* body);
  // The bytes always go with their content type; a timeout below 1 means `timeout_ms`.
  Response RequestRaw(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view content_type, int64_t timeout_ms);
  Response Perform(std::string_view method, std::string_view path, const std::string* body,
                   std::string_view content_type, int64_t timeout_ms);

  std::string base_url;
  std::string bearer;
  int64_t timeout_ms = 10000;
  bool allow_insecure = false;
};

// libcurl's process-wide set-up, once.
void EnsureCurlInitialised();

}  // namespace qnet
