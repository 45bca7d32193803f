// A waiter woken by the request's event reads the completed result (TSan).
#include <thread>

#include <gtest/gtest.h>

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
