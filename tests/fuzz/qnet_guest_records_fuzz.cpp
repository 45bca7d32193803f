// The online glue's guest records from arbitrary bytes: argument lists, mute queries,
// XUserReadStats blocks and statistics specs placed anywhere in guest memory (the last page
// included) and pointing anywhere, through both dispatchers, the enumerators and a
// completion round. Nothing may touch memory outside the guest's 4 GiB.
#include <cstdint>
#include <vector>

#include "runtime/cpu/core/memory.h"
#include "runtime/kernel/online/online_internal.h"
#include "runtime/kernel/online/qnet_glue.h"
#include "tests/support/fuzz_guest.h"
#include "tests/support/guest_memory.h"
#include "tests/support/qnet_fake_client.h"

namespace {
// The host pointer an import hands the glue for `length` bytes at `address` (null when the
// range leaves guest memory), as XAM checks it.
uint8_t* Checked(uint32_t address, uint64_t length) { return MmGetHostRange(address, length); }

// An overlapped record anywhere: misaligned, across the null-page edge or off the end of
// guest memory too (XAM refuses to complete those, so nothing may be written there).
uint32_t Overlapped(uint32_t word) { return FuzzGuestAddress(word); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const base = EnsureTestGuestMemory();
  static FakeQnetClient* const fake = [] {
    auto* f = new FakeQnetClient;
    QnetGlue_SetNotifySink([](uint32_t, uint32_t) { return false; });
    QnetGlue_StartedForTest(true);
    QnetStats_EnableForTest(true);
    for (uint64_t i = 0; i < 5; ++i) {
      qnet::Client::Friend fr;
      fr.xuid = 0x0009000000000100ull + i;
      fr.gamertag = "Friend" + std::to_string(i);
      fr.relation = int(i % 4);
      fr.presence.state = int(i % 3);
      fr.presence.rich_text = "\xF0\x9F\x98\x80 rich \xE2\x82";
      f->friendList.push_back(fr);
    }
    f->mutes = {0x0009000000000101ull};
    return f;
  }();
  if (size < 16) return 0;
  // The same bytes in the scratch page and at the very end of guest memory.
  FuzzGuestPlaceInput(base, data, size);

  FuzzReader in{data, size};
  const uint32_t flags = in.Word();
  fake->isOnline = (flags & 1) != 0;
  std::vector<uint32_t> handles;

  // Social calls: the first parameter as XMsgInProcessCall checks it (32 bytes).
  static const uint32_t kSocial[] = {0x00058004, 0x00058006, 0x0005800E,
                                     0x00058020, 0x00058023, 0x00058099};
  for (int call = 0; call < 3; ++call) {
    const uint32_t message = kSocial[in.Word() % 6];
    const uint32_t first = FuzzGuestAddress(in.Word()), second = FuzzGuestAddress(in.Word());
    uint32_t answer = 0;
    QnetSocial_Dispatch(message, Checked(first, 32), second, &answer);
    // A created friends enumerator's handle lands in entry 4's word.
    if (message == 0x00058020 && answer == 0) {
      uint32_t handle = 0;
      if (ReadArgument(second, 4, &handle)) handles.push_back(handle);
    }
  }

  // XUserReadStats, its block as XMsgStartIORequest checks it.
  {
    const uint32_t block = FuzzGuestAddress(in.Word()), messageSize = in.Word() % 64;
    const uint32_t overlapped = Overlapped(in.Word());
    // The results buffer is zeroed whole before it is written: a size of up to 16 KiB keeps
    // the run's touched memory small (any range still gets its checks).
    if (uint8_t* b = Checked(block, 28)) StoreBe32(b + 20, LoadBe32(b + 20) & 0x3FFF);
    uint32_t answer = 0;
    QnetStats_Dispatch(0x000B0021, Checked(block, messageSize), messageSize, overlapped, &answer);
  }

  // A stats enumerator over a spec array anywhere, as XamUserCreateStatsEnumerator checks it.
  {
    const uint32_t kind = in.Word() % 4, rows = in.Word() % 102, specCount = in.Word() % 66;
    const uint32_t specs = FuzzGuestAddress(in.Word());
    be<uint32_t> sizeOut{0}, handleOut{0};
    const uint64_t specBytes = uint64_t(kStatsSpecBytesGlue) * (specCount > 64 ? 64 : specCount);
    if (QnetStats_CreateEnumerator(0, kind, in.Word(), rows, specCount, Checked(specs, specBytes),
                                   &sizeOut, &handleOut) == 0)
      handles.push_back(handleOut);
  }

  // Every enumerator read into a buffer anywhere, with an overlapped anywhere.
  for (uint32_t handle : handles) {
    for (int page = 0; page < 2; ++page) {
      const uint32_t buffer = FuzzGuestAddress(in.Word()), bytes = in.Word() % 0x3000;
      const uint32_t ov = Overlapped(in.Word());
      uint32_t answer = 0;
      be<uint32_t> items{0};
      if (!QnetSocial_Enumerate(handle, buffer, bytes, &items, ov, &answer))
        QnetStats_Enumerate(handle, buffer, bytes, &items, ov, &answer);
    }
  }

  // The service answers every pending read with rows of text and bytes.
  {
    std::vector<uint64_t> tickets;
    {
      std::lock_guard lock(fake->mutex());
      tickets.swap(fake->readTickets);
    }
    for (uint64_t t : tickets) {
      qnet::Client::StatsResult r;
      r.ok = true;
      r.views.resize(1);
      r.views[0].view_id = in.Word() % 3;
      r.views[0].total = 9;
      for (int i = 0; i < 3; ++i) {
        qnet::Client::StatsRow row;
        row.gamertag = "SomeoneWithALongName";
        row.columns.resize(2);
        row.columns[0].value.type = 4;
        row.columns[0].value.text = std::string(in.Word() % 40, '\xE9');
        row.columns[1].value.type = 6;
        row.columns[1].value.text = std::string(in.Word() % 40, 'b');
        r.views[0].rows.push_back(row);
      }
      fake->FinishStats(t, 2, r);
    }
    QnetStats_RoundForTest();
  }
  for (uint32_t handle : handles) DestroyKernelObject(handle);
  fake->ClearRecords();
  QnetStats_ResetForTest();
  QnetSocial_ResetForTest();
  return 0;
}
