// The network library's start-up, address and random-number imports. The random source is
// the linear congruential generator the title's own tools expect, seeded once per process
// from the system's entropy so that two copies of the program never hand out the same bytes.
#include <atomic>
#include <cstring>

#include <sys/random.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/xam/xam_internal.h"

namespace {
constexpr uint32_t kXnAddrBytes = 36;
constexpr uint32_t kWsaDataBytes = 400;
constexpr uint32_t kXnAddrOnline = 0x8A;
constexpr uint32_t kXnAddrPending = 1;

uint32_t Advance(uint32_t state) { return state * 1664525u + 1013904223u; }

uint32_t EntropySeed() {
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = 0x2545F491u;
  return seed;
}

std::atomic<uint32_t>& RandomState() {
  static std::atomic<uint32_t> state{EntropySeed()};
  return state;
}

// Takes `length` steps of the shared state in one exchange, so concurrent callers get
// disjoint runs of the sequence.
void FillRandom(uint8_t* out, uint32_t length) {
  std::atomic<uint32_t>& state = RandomState();
  uint32_t start = state.load(std::memory_order_relaxed), end;
  do {
    end = start;
    for (uint32_t i = 0; i < length; ++i) {
      end = Advance(end);
      out[i] = uint8_t(end >> 24);
    }
  } while (!state.compare_exchange_weak(start, end, std::memory_order_relaxed));
}
}  // namespace

void NetRandom_SetStateForTest(uint32_t state) {
  RandomState().store(state, std::memory_order_relaxed);
}

TG_IMPORT(NetDll_XNetStartup) { GuestResult(ctx, 0); }
TG_IMPORT(NetDll_XNetCleanup) { GuestResult(ctx, 0); }
TG_IMPORT(NetDll_WSACleanup) { GuestResult(ctx, 0); }

TG_IMPORT(NetDll_WSAStartup) {
  GuestArgs a{ctx, base};
  if (uint8_t* data = a.Ptr<uint8_t>(3, kWsaDataBytes)) {
    *reinterpret_cast<be<uint16_t>*>(data) = uint16_t(a.U32(2));
    *reinterpret_cast<be<uint16_t>*>(data + 2) = 0x0202;
    *reinterpret_cast<be<uint16_t>*>(data + 390) = 64;
    *reinterpret_cast<be<uint16_t>*>(data + 392) = 1024;
    *reinterpret_cast<be<uint32_t>*>(data + 396) = 0;
  } else if (a.U32(3) != 0) {
    return GuestResult(ctx, kStatusInvalidParameter);
  }
  GuestResult(ctx, 0);
}

TG_IMPORT(NetDll_XNetGetTitleXnAddr) {
  GuestArgs a{ctx, base};
  uint8_t* record = a.Ptr<uint8_t>(2, kXnAddrBytes);
  if (record == nullptr) return GuestResult(ctx, kXnAddrPending);
  if (Xam_Glue().localXnAddr(record)) return GuestResult(ctx, kXnAddrOnline);
  std::memset(record, 0, kXnAddrBytes);
  GuestResult(ctx, kXnAddrPending);
}

TG_IMPORT(NetDll_XNetRandom) {
  GuestArgs a{ctx, base};
  const uint32_t length = a.U32(3);
  uint8_t* buffer = a.Ptr<uint8_t>(2, length);
  if (buffer == nullptr) return GuestResult(ctx, length == 0 ? 0 : kStatusInvalidParameter);
  FillRandom(buffer, length);
  GuestResult(ctx, 0);
}
