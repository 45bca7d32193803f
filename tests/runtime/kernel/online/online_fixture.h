// The online glue's test fixture: a scripted client installed as the glue's port, recorded
// notifications, an injected clock and the glue's state reset around every test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "tests/support/guest_memory.h"
#include "tests/support/qnet_fake_client.h"

// Each test begins with cleared records and a clock at 1,000,000 ms. SetUp resets the glue, then
// plugs in a sink that appends notifications to the shared Posted() record and a clock that reads
// FakeNowMs(); tests move that clock by hand and count what was posted. TearDown resets the glue
// before it takes both hooks out. The hooks capture nothing, so their state lives in function
// statics instead of the fixture.
struct PostedNotifications {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> posted;
  std::atomic<bool> listenerTakes{true};
  size_t Count(uint32_t id) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& p : posted) n += p.first == id;
    return n;
  }
  std::vector<std::pair<uint32_t, uint32_t>> All() {
    std::lock_guard lock(mutex);
    return posted;
  }
};

inline PostedNotifications& Posted() {
  static PostedNotifications p;
  return p;
}
inline std::atomic<int64_t>& FakeNowMs() {
  static std::atomic<int64_t> now{1'000'000};
  return now;
}

class OnlineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestGuestMemory();
    // A grace left in the environment would shift the 30000 ms default that the timing tests count
    // on.
    unsetenv("TG_QNET_SIGNIN_GRACE_MS");
    QnetGlue_ResetForTest();
    QnetSocial_ResetForTest();
    {
      std::lock_guard lock(Posted().mutex);
      Posted().posted.clear();
    }
    Posted().listenerTakes = true;
    QnetGlue_SetNotifySink([](uint32_t id, uint32_t parameter) {
      std::lock_guard lock(Posted().mutex);
      Posted().posted.push_back({id, parameter});
      return Posted().listenerTakes.load();
    });
    FakeNowMs() = 1'000'000;
    QnetGlue_SetClock([] { return FakeNowMs().load(); });
  }
  void TearDown() override {
    QnetGlue_ResetForTest();
    QnetSocial_ResetForTest();
    QnetGlue_SetNotifySink(nullptr);
    QnetGlue_SetClock(nullptr);
    unsetenv("TG_QNET_SIGNIN_GRACE_MS");
  }
  FakeQnetClient fake;
};

// A guest argument list whose entries point at the given addresses.
inline void FillArgumentList(uint8_t* list, std::initializer_list<uint32_t> addresses) {
  uint32_t i = 0;
  for (uint32_t a : addresses) {
    StoreBe32(list + 16 * i, 4);
    StoreBe64(list + 16 * i + 8, a);
    ++i;
  }
  // The count sits at byte 512, right behind 32 slots of 16 bytes, so a list holds at most 32
  // addresses.
  StoreBe32(list + 512, i);
}
