// Guest threads hash names and sample widgets while another thread prints the frontend
// report: every name ends up interned once and the report reads the censuses safely.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/hooks/fe_probe_internal.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"

namespace {
// The closing check steps through the indices by 97, so 0, 97 up to 1940 gives 21 names looked up
// for each thread.
constexpr int kNames = 2000;

TEST(FeProbeConcurrency, TwoThreadsHashWhileReportsRun) {
  uint8_t* base = EnsureTestGuestMemory();
  // The counter runs for the whole process, so the test compares the growth since this reading
  // rather than the total.
  const unsigned long long callsBefore = feprobe::Get(feprobe::g_counters[feprobe::kInternCalls]);
  std::atomic<bool> done{false};
  std::atomic<int> reports{0};
  // At least one report, even when the hashers finish before this thread is first scheduled.
  std::thread reporter([&] {
    do {
      const std::string text = feprobe::ReportText();
      EXPECT_NE(text.find("[fe] frontend METER widget probe"), std::string::npos);
      reports.fetch_add(1);
    } while (!done.load());
  });
  // Each hasher has its own context, text buffer and widget, so what the threads contend for is
  // the probes' own stores.
  auto hasher = [&](int thread, std::vector<uint32_t>* hashes) {
    PPCContext ctx{};
    const uint32_t text = TestGuestAlloc(32);
    const uint32_t widget = TestGuestAlloc(0x400);
    // Guest words are big-endian, so the vtable address is swapped before its raw bytes are copied
    // in.
    const uint32_t vt = __builtin_bswap32(feprobe::kClassVtables[0]);
    std::memcpy(base + widget, &vt, 4);
    for (int i = 0; i < kNames; ++i) {
      char name[32];
      const int n = std::snprintf(name, sizeof name, "thread%d-name%d", thread, i);
      // Each name overwrites the last one in the same buffer, so the lookups at the end pass only
      // if the probe kept its own copy of the text.
      std::memcpy(base + text, name, size_t(n) + 1);
      ctx.r3.u64 = text;
      ctx.r4.u64 = uint32_t(n);
      sub_827815D0(ctx, base);
      hashes->push_back(ctx.r3.u32);
      ctx.r3.u64 = widget;
      // Eight return addresses, 0x82000000 to 0x8200001C, are the same for both threads, which
      // makes them count into the same caller rows.
      ctx.lr = 0x82000000 + 4 * (i % 8);
      sub_8281A5E0(ctx, base);
      sub_82812098(ctx, base);
    }
  };
  std::vector<uint32_t> a, b;
  std::thread t1(hasher, 1, &a), t2(hasher, 2, &b);
  t1.join();
  t2.join();
  // Set only after both hashers are joined, so the reporter keeps printing for as long as names
  // are being added.
  done.store(true);
  reporter.join();
  EXPECT_GE(reports.load(), 1);
  // The sum must be exactly 4000; an increment lost between the two threads would leave it short.
  EXPECT_EQ(feprobe::Get(feprobe::g_counters[feprobe::kInternCalls]) - callsBefore, 2ull * kNames);
  for (int i = 0; i < kNames; i += 97) {
    char name[32];
    std::snprintf(name, sizeof name, "thread1-name%d", i);
    EXPECT_EQ(feprobe::NameOf(a[size_t(i)]), name);
    std::snprintf(name, sizeof name, "thread2-name%d", i);
    EXPECT_EQ(feprobe::NameOf(b[size_t(i)]), name);
  }
}
}  // namespace
