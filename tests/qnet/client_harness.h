// A client against the REST model: its own data folder, every log line and event kept,
// and a check that no secret the model knows turns up in anything the client produced.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnet/client.h"
#include "qnet/client_impl.h"
#include "tests/qnet/qnet_fixture.h"
#include "tests/support/qnet_fake_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

inline constexpr uint32_t kTitle = 0x4d5307a2;
inline constexpr char kTitleHex[] = "4d5307a2";
inline constexpr uint64_t kXuidA = 0x0009000000a1b2c3ull;
inline constexpr uint64_t kXuidB = 0x0009000000d4e5f6ull;
// Marker passwords: any of them in an output is a leak.
inline constexpr char kPassA[] = "PASSMARKa81f3c";
inline constexpr char kPassB[] = "PASSMARKb7720e";

struct Captured {
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<qnet::Event> events;
  std::string All() {
    std::lock_guard<std::mutex> g(mu);
    std::string out;
    for (const auto& l : logs) out += l + "\n";
    for (const auto& e : events)
      out += "event " + std::to_string(e.kind) + " " + e.text + e.gamertag + "\n";
    return out;
  }
  bool HasLog(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int Events(uint32_t kind) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }
};

class ClientHarness : public ::testing::Test {
 protected:
  ClientHarness() : api(QnetService::pki()) {
    QnetService::TrustTestCa();
    api.AddAccount("Alpha", kPassA, kXuidA);
    api.AddAccount("Bravo", kPassB, kXuidB);
  }

  qnet::Options MakeOptions() {
    qnet::Options o;
    o.title_id = kTitle;
    o.server = api.base_url();
    o.data_dir = dir.path().string();
    o.on_log = [this](qnet::LogLevel l, const std::string& t) {
      std::lock_guard<std::mutex> g(seen.mu);
      seen.logs.push_back(std::to_string(int(l)) + " " + t);
    };
    o.on_event = [this](const qnet::Event& e) {
      std::lock_guard<std::mutex> g(seen.mu);
      seen.events.push_back(e);
    };
    return o;
  }

  // An Impl set up as Start would, without a worker: tests drive its steps directly.
  void Prepare(qnet::Client::Impl& s, const qnet::Options& o) {
    s.options = o;
    if (!o.server.empty()) s.transport.set_base_url(o.server);
    s.data_dir = o.data_dir;
    ASSERT_TRUE(s.store.Open(s.data_dir));
    s.session_dir = s.data_dir;
  }

  std::filesystem::path SessionPath() const { return dir / "session.json"; }

  void WriteSession(const std::string& body) { WriteWholeFile(SessionPath(), body); }
  void WriteSession(const std::string& a, const std::string& r) {
    WriteSession("{\"access_token\":\"" + a + "\",\"refresh_token\":\"" + r +
                 "\",\"launcher_profile\":\"main\"}");
  }

  // Every output of the run, against every token and password the model knows.
  void ExpectNoSecrets(const std::string& extra = "") {
    std::string all = seen.All() + extra;
    for (const ApiLogEntry& e : api.Log()) all += e.Line() + " " + e.body + "\n";
    for (const std::string& s : api.Secrets()) EXPECT_FALSE(Has(all, s)) << "leaked " << all;
  }

  // Generous: a loaded machine under TSan can take seconds over one sign-in; passing tests
  // return as soon as `done` holds.
  static bool WaitUntil(const std::function<bool()>& done, int ms = 60000) {
    return FakeService::WaitUntil(done, ms);
  }

  TempDir dir;
  FakeApi api;
  Captured seen;
};
