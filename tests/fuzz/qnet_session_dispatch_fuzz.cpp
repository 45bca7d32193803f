// XGI session messages from arbitrary bytes: blocks anywhere in guest memory (the last page
// included) whose records point anywhere, through the session dispatch, then the scripted
// service answers every ticket (sessions with contexts, properties and members, failures,
// vanished tickets) and a completion pass writes the records. Nothing may touch memory
// outside the guest's 4 GiB, and a refusal at dispatch sends nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "runtime/kernel/online/qnet_session_internal.h"
#include "tests/support/fuzz_guest.h"
#include "tests/support/guest_memory.h"
#include "tests/support/qnet_fake_client.h"

namespace {
struct Shape {
  uint32_t message;
  std::vector<uint32_t> pointers;  // offsets of guest addresses in the block
  std::vector<uint32_t> sizes;     // offsets of buffer sizes (kept below 16 KiB)
  bool object;                     // +0 names a session object
};

const Shape kShapes[] = {
    {0x000B0007, {24}, {20}, false},
    {0x000B0010, {20, 24}, {}, true},
    {0x000B0011, {}, {}, true},
    {0x000B0012, {16}, {}, true},
    {0x000B0013, {}, {}, true},
    {0x000B0014, {}, {}, true},
    {0x000B0015, {}, {}, true},
    {0x000B001B, {16}, {12}, false},
    {0x000B001C, {16, 20, 28}, {24}, false},
    {0x000B001D, {8}, {4}, true},
    {0x000B001E, {4}, {}, true},
    {0x000B0008, {}, {}, false},
};

qnet::Client::SessionInfo Session(FuzzReader& in) {
  qnet::Client::SessionInfo s;
  s.session_id = in.Word() % 3;
  s.host_xuid = in.Word() % 2 ? 0x0009000000000019ull : in.Word();
  s.host_gamertag = "Host";
  s.public_slots = int32_t(in.Word());
  s.open_public_slots = int32_t(in.Word() % 3);
  s.state = int32_t(in.Word() % 5);
  const uint32_t contexts = in.Word() % 4, properties = in.Word() % 4, members = in.Word() % 4;
  for (uint32_t i = 0; i < contexts; ++i) s.contexts.push_back({in.Word(), in.Word()});
  for (uint32_t i = 0; i < properties; ++i) {
    qnet::Client::StatProperty p;
    p.id = in.Word();
    p.type = uint8_t(in.Word() % 9);
    p.integer = int64_t(in.Word());
    p.real = double(in.Word());
    p.text = "text";
    s.properties.push_back(p);
  }
  for (uint32_t i = 0; i < members; ++i)
    s.members.push_back({0x0009000000000019ull + in.Word() % 3, "M", i == 0, (i & 1) != 0});
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  static FakeQnetClient* const fake = [] {
    auto* f = new FakeQnetClient;
    QnetGlue_SetNotifySink([](uint32_t, uint32_t) { return false; });
    QnetGlue_StartedForTest(true);
    f->isOnline = true;
    f->id.xuid = 0x0009000000000019ull;
    f->friendList.push_back({0x000900000000001Aull, "Friend", 0, 1, {}});
    return f;
  }();
  if (size < 16) return 0;
  QnetSession_ResetForTest();
  QnetSession_EnableForTest(true);
  FuzzGuestPlaceInput(base, data, size);

  FuzzReader in{data, size};
  QnetSession_SetSearchHostFilter(int(in.Word() % 3), 0x000900000000001Aull);
  for (int round = 0; round < 3; ++round) {
    for (int m = 0; m < 4; ++m) {
      const Shape& shape = kShapes[in.Word() % (sizeof(kShapes) / sizeof(kShapes[0]))];
      const uint32_t block = FuzzGuestAddress(in.Word()), length = in.Word() % 64;
      const uint32_t overlapped = in.Word() % 4 == 0 ? 0 : FuzzGuestAddress(in.Word());
      // The block's own pointers and sizes, made to land somewhere interesting.
      if (uint8_t* b = MmGetHostRange(block, 36)) {
        for (uint32_t off : shape.pointers) StoreBe32(b + off, FuzzGuestAddress(in.Word()));
        for (uint32_t off : shape.sizes) StoreBe32(b + off, LoadBe32(b + off) & 0x3FFF);
        if (shape.object) StoreBe32(b, 1 + in.Word() % 3);
      }
      const size_t ticketsBefore = fake->sessionTickets.size();
      uint32_t answer = 0;
      // As XMsgStartIORequest hands it over: the block checked for its stated length.
      QnetSession_Dispatch(shape.message, MmGetHostRange(block, length), length, overlapped,
                           &answer);
      // A refusal at dispatch sends nothing.
      if ((answer == kErrorInvalidParameter || answer == kErrorNotFound) &&
          fake->sessionTickets.size() != ticketsBefore)
        std::abort();
    }
    std::vector<uint64_t> tickets;
    {
      std::lock_guard lock(qnet_session::g_mutex);
      for (const auto& p : qnet_session::g_pending) tickets.push_back(p.ticket);
    }
    for (uint64_t t : tickets) {
      const uint32_t how = in.Word() % 4;
      if (how == 0) {
        fake->Forget(t);
        continue;
      }
      qnet::Client::SessionResult r;
      r.ok = how != 3;
      r.error = how == 3 ? "no_session" : "";
      r.session = Session(in);
      const uint32_t found = in.Word() % 3;
      for (uint32_t i = 0; i < found; ++i) r.sessions.push_back(Session(in));
      fake->FinishSession(t, how == 3 ? 3 : 2, r);
    }
    QnetSession_PassForTest();
  }
  fake->ClearRecords();
  return 0;
}
