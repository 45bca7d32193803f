// Guest threads send session messages while the completion pass runs and the scripted
// service finishes their tickets: every request completes once, with its own record.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/qnet_session_internal.h"
#include "tests/runtime/kernel/online/online_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/guest_call.h"

namespace {
using namespace qnet_session;

// Sets up an online local user with session handling on, so creates are accepted and a completed
// session is hosted by this user's XUID.
class QnetSessionThreads : public OnlineFixture {
 protected:
  void SetUp() override {
    OnlineFixture::SetUp();
    fake.isOnline = true;
    fake.id.xuid = 0x0009000000000019ull;
    QnetGlue_StartedForTest(true);
    QnetSession_ResetForTest();
    QnetSession_EnableForTest(true);
  }
  void TearDown() override {
    QnetSession_ResetForTest();
    OnlineFixture::TearDown();
  }
};

TEST_F(QnetSessionThreads, GuestThreadsDispatchWhileRequestsComplete) {
  constexpr int kThreads = 4, kEach = 40;
  struct Request {
    uint32_t ov = 0, info = 0, block = 0;
  };
  // All guest blocks are allocated before any thread starts. The guest threads then only read this
  // table and write to blocks of their own.
  std::vector<std::vector<Request>> requests(kThreads);
  for (auto& list : requests)
    for (int i = 0; i < kEach; ++i)
      list.push_back({TestGuestAlloc(28), TestGuestAlloc(60), TestGuestAlloc(28)});
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  CaptureStderr([&] {
    std::thread completion([&] {
      // The loop outlives the senders until the pending list is empty, so a request queued just
      // before the flag drops is still completed.
      while (sending.load() || [] {
        std::lock_guard lock(g_mutex);
        return !g_pending.empty();
      }()) {
        // The service finishes whatever is pending, then the pass completes it.
        std::vector<uint64_t> tickets;
        {
          // Tickets are copied out so that g_mutex is released before the fake is called and the
          // pass runs.
          std::lock_guard lock(g_mutex);
          for (const Pending& p : g_pending) tickets.push_back(p.ticket);
        }
        for (uint64_t t : tickets) {
          qnet::Client::SessionResult r;
          r.ok = true;
          // The ticket doubles as the session id, so a record written for the wrong request shows
          // up as a duplicate in the set below.
          r.session.session_id = t;
          r.session.host_xuid = 0x0009000000000019ull;
          r.session.public_slots = 4;
          fake.FinishSession(t, 2, r);
        }
        QnetSession_PassForTest();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> guests;
    for (int t = 0; t < kThreads; ++t)
      guests.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const Request& r = requests[t][i];
          uint8_t* b = MmGetHostAddress(r.block);
          // Object keys run from 0x5000 to 0x509F without repeats, since a shared key would merge
          // two entries of the session table.
          StoreBe32(b, 0x5000 + t * kEach + i);
          StoreBe32(b + 4, 1);
          StoreBe32(b + 8, 4);
          StoreBe32(b + 20, r.info);
          // Starts non-zero so that a dispatch that never sets the result is not counted as sent.
          uint32_t result = 1;
          if (QnetSession_Dispatch(kMsgCreate, b, 28, r.ov, &result) && result == 0) ++sent;
          QnetSession_SetContext(0x8000 + t, i);
        }
      });
    for (auto& g : guests) g.join();
    // The flag may drop only after the guests are joined; earlier, the completion thread could
    // find the list empty and leave while requests were still coming.
    sending = false;
    completion.join();
  });
  EXPECT_EQ(sent.load(), kThreads * kEach);
  std::set<uint64_t> sessions;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const Request& r = requests[t][i];
      EXPECT_EQ(LoadBe32(MmGetHostAddress(r.ov)), 0u);
      sessions.insert(LoadBe64(MmGetHostAddress(r.info)));
    }
  EXPECT_EQ(sessions.size(), size_t(kThreads * kEach));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_sessions.size(), size_t(kThreads * kEach));
  // Each thread rewrites one context id 40 times, so four entries remain.
  EXPECT_EQ(g_contexts.size(), size_t(kThreads));
}
}  // namespace
