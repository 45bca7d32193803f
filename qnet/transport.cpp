/*
 * Sends one blocking HTTP request per call through libcurl and returns either a status with a body
 * or an error text. Request and RequestRaw only prepare the bytes; both end in Perform, which
 * checks the server address, builds the URL and headers, runs the transfer and frees the handle.
 * The server address, token and default timeout are plain members read anew by each request,
 * without a lock in this class.
 */
#include "qnet/transport.h"

#include <mutex>

#include <curl/curl.h>

#include "qnet/net_guard.h"

namespace qnet {
namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  // The check comes before the append, so a body may reach the limit exactly but never pass it.
  auto* body = static_cast<std::string*>(target);
  size_t n = size * count;
  if (body->size() + n > kMaxResponseBody) return 0;  // libcurl aborts with its write error
  body->append(data, n);
  return n;
}

void StripTrailingSlashes(std::string& url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

}  // namespace

void EnsureCurlInitialised() {
  static std::once_flag once;
  // Global initialisation isn't guaranteed to be thread-safe in every libcurl build, so call_once
  // makes concurrent callers wait until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Gives "" for a body that isn't JSON, isn't an object or has no string under "error", so it can
// be called on whatever came back.
std::string Response::ErrorCode() const {
  json::ParseResult r = json::Parse(body);
  if (!r.ok || r.value.kind != json::Kind::kObject) return "";
  const json::Value& e = r.value["error"];
  return e.kind == json::Kind::kString ? e.text : "";
}

Transport::Transport() { EnsureCurlInitialised(); }

void Transport::set_base_url(std::string url) {
  StripTrailingSlashes(url);
  base_url = std::move(url);
}

Response Transport::Request(std::string_view method, std::string_view path,
                            const json::Value* body) {
  if (!body) return Perform(method, path, nullptr, "", timeout_ms);
  std::string text = body->Serialize();
  return Perform(method, path, &text, "application/json", timeout_ms);
}

Response Transport::RequestRaw(std::string_view method, std::string_view path,
                               std::string_view body, std::string_view content_type,
                               int64_t timeout) {
  std::string bytes(body);
  return Perform(method, path, &bytes, content_type, timeout);
}

Response Transport::Perform(std::string_view method, std::string_view path, const std::string* body,
                            std::string_view content_type, int64_t timeout) {
  Response res;
  // A timeout of 0 or less falls back to the member, 10000 ms unless changed.
  int64_t limit = timeout < 1 ? timeout_ms : timeout;
  if (base_url.empty()) {
    res.error = "no server configured";
    return res;
  }
  // Checked for each request because the address and allow_insecure are public and can change
  // between calls. A refusal returns before a handle exists, so there is nothing to free.
  if (!AdmitUrl(base_url, allow_insecure, res.error)) return res;
  CURL* curl = curl_easy_init();
  if (!curl) {
    res.error = "could not create a curl handle";
    return res;
  }
  std::string url = base_url;
  // base_url can be assigned without its setter, so it is trimmed again. "host/" with "v1/me" and
  // "host" with "/v1/me" both give "host/v1/me".
  StripTrailingSlashes(url);
  if (!path.empty() && path.front() != '/') url += '/';
  url += path;

  curl_slist* headers = curl_slist_append(nullptr, "accept: application/json, image/*");
  if (body)
    headers = curl_slist_append(headers, ("content-type: " + std::string(content_type)).c_str());
  if (!bearer.empty())
    headers = curl_slist_append(headers, ("authorization: Bearer " + bearer).c_str());
  // A header name without a value removes that header, so libcurl doesn't pause before a larger
  // body to wait for a 100 Continue.
  headers = curl_slist_append(headers, "expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer to this list, so it is freed after the transfer, not here.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limit));
  // Half the default timeout, 5001 ms for 10000. The added 1 keeps a tiny timeout from giving 0,
  // which libcurl reads as its own much longer default.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeout_ms / 2 + 1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "rozaroz/0.1");
  // A redirect comes back as a plain 3xx status, so the token goes only to the address that was
  // checked above.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = Env("QNET_CA_FILE");
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // CURLOPT_CUSTOMREQUEST keeps the pointer: the text must outlive the transfer.
  std::string custom(method);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, custom.c_str());
    if (body) {
      // The explicit size lets the body contain zero bytes. libcurl doesn't copy the data, so the
      // caller's string must last until the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    res.status = code;
  } else {
    res.error = curl_easy_strerror(rc);
    // Part of a body may have arrived before the failure; it is dropped so it can't be taken for a
    // full answer.
    res.body.clear();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return res;
}

}  // namespace qnet
