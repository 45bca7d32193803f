// --smoke: the timebase and the function mapping table, checked without starting the title.
#include <cstdio>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/startup/startup.h"

// Walks the table up to its terminator, an entry whose guest and host are both zero, and keeps
// going after a bad entry so that one run reports them all. Returns 1 for an empty table or any
// failed check, otherwise 0.
int SmokeCheckMappings(const PPCFuncMapping* table) {
  size_t count = 0;
  int failures = 0;
  uint64_t lowest = ~0ull, highest = 0, previous = 0;
  auto fail = [&](size_t index, uint64_t guest, const char* reason) {
    // Only the first 20 failures are printed, but all are counted: 23 failures give 20 lines and
    // "and 3 more".
    if (failures < 20)
      std::fprintf(stderr, "  FAIL [%zu] 0x%08lX: %s\n", index, static_cast<unsigned long>(guest),
                   reason);
    ++failures;
  };
  // An entry with just one half zero does not end the walk, so a null host with a real guest
  // address is still reported.
  for (size_t i = 0; table[i].guest != 0 || table[i].host != nullptr; ++i) {
    const PPCFuncMapping& e = table[i];
    if (e.host == nullptr) fail(i, e.guest, "null host function pointer");
    // The sum is widened to 64 bits so an image ending at the top of the 32-bit space cannot wrap
    // to a small limit.
    if (e.guest < PPC_IMAGE_BASE || e.guest >= uint64_t(PPC_IMAGE_BASE) + PPC_IMAGE_SIZE)
      fail(i, e.guest, "guest address outside the image");
    if (e.guest % 4 != 0) fail(i, e.guest, "guest address not word-aligned");
    // The first entry has no predecessor; previous is still 0 then.
    if (i != 0 && e.guest <= previous)
      fail(i, e.guest, "guest address not strictly increasing (duplicate or unsorted)");
    // Updated even after a failure, so for 0x100, 0x300, 0x200, 0x280 only 0x200 is reported as
    // out of order.
    previous = e.guest;
    if (e.guest < lowest) lowest = e.guest;
    if (e.guest > highest) highest = e.guest;
    ++count;
  }
  if (count == 0) lowest = 0;
  std::printf(
      "  mapped %zu entries, 0x%08lX..0x%08lX\n         (guest functions + kernel import thunks + "
      "save/restore ladders)\n",
      count, static_cast<unsigned long>(lowest), static_cast<unsigned long>(highest));
  // Flushed before anything goes to stderr, so the two streams keep their order when they share an
  // output.
  std::fflush(stdout);
  if (count == 0) {
    std::fprintf(stderr, "FAIL: the mapping table is empty.\n");
    return 1;
  }
  if (failures > 20) std::fprintf(stderr, "  ... and %d more\n", failures - 20);
  if (failures != 0) {
    std::fprintf(stderr, "FAIL: %d bad mapping entries.\n", failures);
    return 1;
  }
  std::printf("OK: every generated symbol resolved and every mapping entry is sane.\n");
  return 0;
}

int ToolMode_Smoke() {
  std::printf("Pale Harbor 2: Tollgate — phase 0.2 smoke harness\n");
  std::printf("  image  0x%08lX..0x%08lX  (%.2f MB)\n", static_cast<unsigned long>(PPC_IMAGE_BASE),
              static_cast<unsigned long>(PPC_IMAGE_BASE + PPC_IMAGE_SIZE),
              PPC_IMAGE_SIZE / (1024.0 * 1024.0));
  std::printf("  code   0x%08llX + 0x%llX\n", static_cast<unsigned long long>(PPC_CODE_BASE),
              static_cast<unsigned long long>(PPC_CODE_SIZE));
  std::fflush(stdout);
  if (!tg_timebase::init()) {
    std::fprintf(
        stderr,
        "FAIL: timebase calibration returned 0 — every guest `mftb` would divide by zero.\n");
    return 1;
  }
  std::printf("  host TSC %.3f GHz -> guest timebase %.6f MHz\n", tg_timebase::host_hz / 1e9,
              49.875);
  return SmokeCheckMappings(PPCFuncMappings);
}
