// Notification listeners: areas, order and match, handles that are not listeners, session
// handles, and a post after a close.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/objects/kernel_objects.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "tests/support/guest_call.h"

namespace {
// The mask goes in through Arg as a full 64-bit value, because area 63 needs the top bit. The new
// handle comes back in r3.
uint32_t Listener(GuestCall& g, uint64_t mask) {
  g.Arg(1, mask);
  g.Call(__imp__XamNotifyCreateListener);
  return g.ctx.r3.u32;
}

struct Next {
  uint32_t taken, id, parameter;
};
// Both out words are filled with 0xEEEEEEEE first, so a zero read back was written by the call. A
// match of 0 takes the oldest notification whatever its id.
Next GetNext(GuestCall& g, uint32_t listener, uint32_t match = 0) {
  const uint32_t out = g.Alloc(8);
  g.Put32(out, 0xEEEEEEEE);
  g.Put32(out + 4, 0xEEEEEEEE);
  uint32_t taken = g.Call(__imp__XNotifyGetNext, {listener, match, out, out + 4});
  return {taken, g.U32(out), g.U32(out + 4)};
}

// Takes until nothing is left, so a test can start from an empty queue whatever the listener held
// when it was created.
void Drain(GuestCall& g, uint32_t listener) {
  while (GetNext(g, listener).taken != 0) {
  }
}
}  // namespace

TEST(XamNotify, AreasDecideWhoReceives) {
  GuestCall g;
  // Bit n of the mask admits area n. For the ids used here the area equals the id shifted right by
  // 25: 0x02000002 gives 1, 0x0000000A gives 0 and 0x7E000005 gives 63.
  const uint32_t areaOne = Listener(g, 2), areaZero = Listener(g, 1);
  ASSERT_NE(areaOne, 0u);
  EXPECT_TRUE(PostGuestNotification(0x02000002, 7));
  EXPECT_TRUE(PostGuestNotification(0x0000000A, 1));
  const Next first = GetNext(g, areaOne);
  EXPECT_EQ(first.taken, 1u);
  EXPECT_EQ(first.id, 0x02000002u);
  EXPECT_EQ(first.parameter, 7u);
  EXPECT_EQ(GetNext(g, areaOne).taken, 0u) << "0x0000000A is area 0";
  EXPECT_EQ(GetNext(g, areaZero).id, 0x0000000Au);
  // Area 63 takes the top mask bit.
  const uint32_t top = Listener(g, 1ull << 63);
  EXPECT_TRUE(PostGuestNotification(0x7E000005, 3));
  EXPECT_EQ(GetNext(g, top).id, 0x7E000005u);
  g.Call(__imp__NtClose, {areaOne});
  g.Call(__imp__NtClose, {areaZero});
  g.Call(__imp__NtClose, {top});
  // The post reports whether a listener took it, so all three have to be closed before this can be
  // false.
  EXPECT_FALSE(PostGuestNotification(0x7E000005, 3)) << "nobody listens";
}

TEST(XamNotify, OrderAndMatch) {
  GuestCall g;
  const uint32_t l = Listener(g, ~0ull);
  Drain(g, l);
  PostGuestNotification(0x0000000A, 1);
  PostGuestNotification(0x02000001, 2);
  PostGuestNotification(0x0000000A, 3);
  // The match takes the second of three from the middle of the queue; 1 and 3 must then still come
  // out in that order.
  Next matched = GetNext(g, l, 0x02000001);
  EXPECT_EQ(matched.taken, 1u);
  EXPECT_EQ(matched.parameter, 2u);
  // A match that finds nothing clears both out words and leaves the queue as it was.
  const Next none = GetNext(g, l, 0x02000002);
  EXPECT_EQ(none.taken, 0u);
  EXPECT_EQ(none.id, 0u);
  EXPECT_EQ(none.parameter, 0u);
  EXPECT_EQ(GetNext(g, l).parameter, 1u);
  EXPECT_EQ(GetNext(g, l).parameter, 3u);
  const Next empty = GetNext(g, l);
  EXPECT_EQ(empty.taken, 0u);
  EXPECT_EQ(empty.id, 0u);
  EXPECT_EQ(empty.parameter, 0u);
  // Out pointers are optional.
  PostGuestNotification(0x0000000A, 4);
  EXPECT_EQ(g.Call(__imp__XNotifyGetNext, {l, 0, 0, 0}), 1u);
  g.Call(__imp__NtClose, {l});
}

TEST(XamNotify, HandlesThatAreNotListeners) {
  GuestCall g;
  // The event is a live handle of the wrong type, while the other values name no listener at all.
  // Each must give the same empty answer with cleared out words.
  const uint32_t event = KernelHandleOf(CreateKernelObject<Event>(true, false));
  for (uint32_t handle : {event, 0u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x70000000u}) {
    const Next n = GetNext(g, handle);
    EXPECT_EQ(n.taken, 0u);
    EXPECT_EQ(n.id, 0u);
    EXPECT_EQ(n.parameter, 0u);
  }
  const uint32_t out = g.Alloc(4);
  EXPECT_EQ(g.Call(__imp__XamSessionRefObjByHandle, {event, out}), 0xC0000008u);
  g.Call(__imp__NtClose, {event});
}

TEST(XamNotify, SessionHandles) {
  GuestCall g;
  const uint32_t out = g.Alloc(4), found = g.Alloc(4);
  EXPECT_EQ(g.Call(__imp__XamSessionCreateHandle, {0}), 0xC000000Du);
  EXPECT_EQ(g.Call(__imp__XamSessionCreateHandle, {out}), 0u);
  const uint32_t session = g.U32(out);
  EXPECT_TRUE(IsKernelHandleValue(session));
  g.Put32(found, 0xEEEEEEEE);
  EXPECT_EQ(g.Call(__imp__XamSessionRefObjByHandle, {session, found}), 0u);
  // What is stored as the object is the session's own handle value.
  EXPECT_EQ(g.U32(found), session);
  EXPECT_EQ(g.Call(__imp__XamSessionRefObjByHandle, {session, 0}), 0xC000000Du);
  const uint32_t listener = Listener(g, 2);
  // The word still holds the session from the earlier success, so the zero read next shows that a
  // failed lookup clears it.
  EXPECT_EQ(g.Call(__imp__XamSessionRefObjByHandle, {listener, found}), 0xC0000008u);
  EXPECT_EQ(g.U32(found), 0u);
  g.Call(__imp__NtClose, {session});
  EXPECT_EQ(g.Call(__imp__XamSessionRefObjByHandle, {session, found}), 0xC0000008u);
  g.Call(__imp__NtClose, {listener});
}

// A closed listener leaves the list: posting afterwards touches no released queue (ASan).
TEST(XamNotify, CloseThenPost) {
  GuestCall g;
  const uint32_t l = Listener(g, 2);
  // This one is left unread, so the listener is closed with a notification still in its queue.
  PostGuestNotification(0x02000002, 1);
  g.Call(__imp__NtClose, {l});
  EXPECT_FALSE(PostGuestNotification(0x02000002, 2));
  EXPECT_EQ(GetNext(g, l).taken, 0u);
}
