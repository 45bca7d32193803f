/*
 * Supports translated guest code on the host: import call tracing, the guest clock and bounded
 * string reads. The clock scales the host counter by a rate that init measures, so init must
 * succeed before guest_ticks is used, unless deterministic mode is on. In that mode time moves
 * only through AdvanceFrame.
 */
#include "runtime/cpu/core/guest_code.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

thread_local constinit PPCContext* g_ppcContext = nullptr;

bool KernelCallWhoMatches(std::string_view list, std::string_view name) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view item =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Items must match whole and blanks are not trimmed: "A, B" does not match "B".
    if (!item.empty() && item == name) return true;
    if (comma == std::string_view::npos || comma + 1 == list.size()) break;
    pos = comma + 1;
  }
  return false;
}

void KernelCallTrace(const char* name, uint64_t count) {
  std::string_view n(name);
  if (n.starts_with("__imp__")) n.remove_prefix(7);
  // count is the number of earlier calls, so 0 marks the first.
  if (count != 0) {
    std::fprintf(stderr, "[kcall+] %.*s hit %llu times\n", int(n.size()), n.data(),
                 static_cast<unsigned long long>(count));
    return;
  }
  std::fprintf(stderr, "[kcall] %.*s\n", int(n.size()), n.data());
  static const char* who = std::getenv("TG_KCALL_WHO");
  if (who != nullptr && who[0] != '\0' && KernelCallWhoMatches(who, n)) {
    std::string label(n);
    RvDumpGuestBacktrace(label.c_str());
  }
}

namespace tg_timebase {
uint64_t host_hz = 0;
bool deterministic = false;
uint64_t virtual_ticks = 0;

bool init() {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  uint64_t c0 = host_rdtsc();
  timespec want{0, 20'000'000};
  timespec left{};
  while (nanosleep(&want, &left) != 0) want = left;
  uint64_t c1 = host_rdtsc();
  auto t1 = clock::now();
  uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  host_hz = 0;
  if (c1 > c0 && ns > 0) {
    unsigned __int128 prod = (unsigned __int128)(c1 - c0) * 1'000'000'000u;
    // 60,000,000 ticks over 20,000,000 ns give 3,000,000,000 Hz.
    host_hz = uint64_t(prod / ns);
  }
  if (std::getenv("TG_DETERMINISTIC_CLOCK") != nullptr) {
    deterministic = true;
    virtual_ticks = kDeterministicStart;
    std::fprintf(stderr,
                 "[timebase] TG_DETERMINISTIC_CLOCK: the guest clock advances %llu ticks per "
                 "PRESENTED FRAME and does not track wall time. This MANUFACTURES a condition — "
                 "never use it for a gate run.\n",
                 static_cast<unsigned long long>(kTicksPerFrame));
  }
  return host_hz != 0;
}

uint64_t guest_ticks() {
  if (deterministic) return __atomic_load_n(&virtual_ticks, __ATOMIC_RELAXED);
  // A 64-bit product would wrap after about two minutes of counter time at 3 GHz.
  unsigned __int128 prod = (unsigned __int128)host_rdtsc() * kGuestHz;
  return uint64_t(prod / host_hz);
}

void AdvanceFrame() {
  if (deterministic)
    __atomic_store_n(&virtual_ticks, virtual_ticks + kTicksPerFrame, __ATOMIC_RELAXED);
}
}  // namespace tg_timebase

size_t GuestStringLength(const uint8_t* base, uint32_t address, size_t limit) {
  // Computed in 64 bits, so address 0 yields the full 4 GiB; 0xFFFFFFF0 leaves 16 bytes.
  uint64_t room = (uint64_t(1) << 32) - address;
  size_t bound = size_t(std::min<uint64_t>(room, limit));
  const void* nul = std::memchr(base + address, 0, bound);
  // Without a NUL inside the bound, the bound itself is the length.
  return nul == nullptr ? bound : size_t(static_cast<const uint8_t*>(nul) - (base + address));
}

std::string_view GuestString(const uint8_t* base, uint32_t address, size_t limit) {
  // The null page is no-access: a pointer into it reads as no string, like 0 does.
  if (address < kNullPageBytes) return {};
  return {reinterpret_cast<const char*>(base + address), GuestStringLength(base, address, limit)};
}
