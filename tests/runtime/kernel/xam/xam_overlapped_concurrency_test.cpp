// A waiter woken by the request's event reads the completed result (TSan), and the event is
// set only once the result is there.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "tests/support/guest_call.h"

TEST(XMsgCompletionConcurrency, WaiterSeesTheResultAfterTheEvent) {
  GuestCall g(0x4000);
  for (int round = 0; round < 200; ++round) {
    const uint32_t ov = TestGuestAlloc(28);
    Event* event = CreateKernelObject<Event>(true, false);
    g.Put32(ov, 997);
    g.Put32(ov + 12, KernelHandleOf(event));
    uint32_t seen = 0, length = 0;
    std::thread waiter([&] {
      event->Wait(kWaitInfinite);
      seen = g.U32(ov);
      length = g.U32(ov + 4);
    });
    Xam_CompleteOverlapped(ov, uint32_t(round), 28);
    waiter.join();
    EXPECT_EQ(seen, uint32_t(round));
    EXPECT_EQ(length, 28u);
    DestroyKernelObject(KernelHandleOf(event));
  }
}

// With the event's lock held here, the completing thread can write the record but cannot
// set the event: the result must appear all the same, for a poller of the word that never
// waits on the event reads it then.
TEST(XMsgCompletionConcurrency, TheResultIsWrittenBeforeTheEventIsSet) {
  GuestCall g(0x4000);
  const uint32_t ov = TestGuestAlloc(28);
  Event* event = CreateKernelObject<Event>(true, false);
  g.Put32(ov, 997);
  g.Put32(ov + 12, KernelHandleOf(event));
  // The word is read as the title's poller reads it, while the other thread stores it.
  auto result = [&] {
    auto* word = reinterpret_cast<uint32_t*>(MmGetHostAddress(ov));
    return __builtin_bswap32(std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire));
  };
  std::unique_lock hold(event->mutex);
  std::thread completer([&] { Xam_CompleteOverlapped(ov, 0x1234, 28); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (result() == 997 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const uint32_t seen = result();
  hold.unlock();
  completer.join();
  EXPECT_EQ(seen, 0x1234u) << "10 s on, the result word was still pending: the event is set "
                              "before the result is written";
  EXPECT_EQ(g.U32(ov + 4), 28u);
  EXPECT_EQ(event->Wait(0), 0u);
  DestroyKernelObject(KernelHandleOf(event));
}
