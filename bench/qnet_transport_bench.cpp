// Transport::Request of 1 KiB of JSON from the TLS fake service against a bare libcurl
// handle with the same options, fresh per request as the transport's is (goal: within
// 0.95x of its rate); a reused handle beside them prices the missing connection reuse.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "qnet/transport.h"
#include "tests/support/qnet_fake_service.h"
#include "tests/support/test_ca.h"

namespace {

// The order of the members matters: fake is built from pki, so pki has to be declared first.
struct Service {
  TestPki pki;
  FakeService fake{pki};
  Service() {
    // libcurl takes proxy settings from the environment, and a proxy would put another hop between
    // client and service.
    UnsetProxyVariables();
    // The text around the padding is 8 characters before and 2 after, so 1014 letters make a body
    // of exactly 1024 bytes.
    std::string json = "{\"pad\":\"" + std::string(1024 - 10, 'p') + "\"}";
    fake.Route("/bench/json", HttpScript{200, {{"Content-Type", "application/json"}}, json});
    // Configure reads this variable, so Service::Get() has to run before any handle is configured;
    // each benchmark calls it first.
    setenv("QNET_CA_FILE", pki.ca_file().c_str(), 1);
  }
  static Service& Get() {
    static Service* s = new Service;
    return *s;
  }
};

// libcurl may deliver a body in several pieces, hence the append. It takes a return value other
// than the number of bytes offered as a failure and aborts the transfer.
size_t Keep(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The transport's settings on a bare handle.
void Configure(CURL* curl, curl_slist* headers, const std::string& url, std::string* body) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl copies string options but not this list, so the list has to stay alive until the last
  // transfer with the handle is done.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5001L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "rozaroz/0.1");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name as well as chain to the given CA.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, std::getenv("QNET_CA_FILE"));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
}

// Each append returns the head of the list, and a null start creates it. A name with nothing after
// the colon tells libcurl to leave that header out.
curl_slist* Headers() {
  curl_slist* h = curl_slist_append(nullptr, "accept: application/json, image/*");
  h = curl_slist_append(h, "authorization: Bearer tok");
  return curl_slist_append(h, "expect:");
}

// The base URL and token are set once, outside the timing; the token matches the one in Headers().
void TransportRequest1KiB(benchmark::State& state) {
  Service& s = Service::Get();
  qnet::Transport t;
  t.set_base_url(s.fake.base_url());
  t.set_bearer("tok");
  for (auto _ : state) {
    qnet::Response r = t.Request("GET", "/bench/json", nullptr);
    if (r.status != 200) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}

// Everything from creating the handle to its cleanup lies inside the loop, so each request pays
// for a new connection and TLS handshake. The header list is freed only after the transfer has
// used it.
void BareCurlFreshHandle(benchmark::State& state) {
  Service& s = Service::Get();
  qnet::EnsureCurlInitialised();
  std::string url = s.fake.base_url() + "/bench/json";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = Headers();
    std::string body;
    Configure(curl, headers, url, &body);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body.data());
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
}

// The handle keeps its options and its open connection between transfers, so it is configured once
// and later requests can skip the handshake.
void BareCurlReusedHandle(benchmark::State& state) {
  Service& s = Service::Get();
  qnet::EnsureCurlInitialised();
  std::string url = s.fake.base_url() + "/bench/json";
  CURL* curl = curl_easy_init();
  curl_slist* headers = Headers();
  std::string body;
  Configure(curl, headers, url, &body);
  for (auto _ : state) {
    // Keep appends to the same string each time; without the clear, three requests would leave
    // 3072 bytes in it.
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// A request is largely spent waiting on the socket, which CPU time would leave out.
BENCHMARK(TransportRequest1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareCurlFreshHandle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareCurlReusedHandle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
