/*
 * Prepares the title's command tables and rows in guest memory and drives the native pump over
 * them. LayOut publishes the rows, Row edits one, Poll runs the pump and Field reads the outcome.
 * Instances share one root folder, one row block and one controller block, so building a new one
 * wipes what an earlier one set up.
 */
#include "tests/support/kbm_title.h"

#include <cstdlib>
#include <cstring>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/kbm_internal.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"
#include "tests/support/temp_dir.h"
#include "tools/input_tables.h"

namespace {
void Put(uint8_t* base, uint32_t at, uint32_t v) {
  *reinterpret_cast<be<uint32_t>*>(base + at) = v;
}
}  // namespace

const std::filesystem::path& KbmTitle::Root() {
  static TempDir dir;
  // The static makes setenv run once, on the first call, after the folder exists.
  static const bool set = [] { return setenv("TG_ROOT", dir.path().c_str(), 1) == 0; }();
  (void)set;
  return dir.path();
}

KbmTitle::KbmTitle() : base(EnsureTestGuestMemory()) {
  Root();
  inputtables::Write(base, 0);
  // Allocated once and reused by later instances, which is why both blocks are cleared again
  // below.
  static const uint32_t rowsAt = TestGuestAlloc(kbm::kCommands * kRowBytes);
  static const uint32_t controllerAt = TestGuestAlloc(0x8000);
  rows = rowsAt;
  controller = controllerAt;
  std::memset(base + rows, 0, kbm::kCommands * kRowBytes);
  std::memset(base + controller, 0, 0x8000);
  std::filesystem::remove(Root() / "kbmap.txt");
  kbm::ResetSpliceForTests();
  kbm::ResetFeedForTests();
  kbm::ResetPromptsForTests();
}

void KbmTitle::LayOut(uint32_t count, uint32_t bound) {
  // Offset 4 is the field Row writes as s1. `bound` must not exceed kbm::kCommands, the number of
  // rows allocated; rows from `bound` on keep what they held.
  for (uint32_t i = 0; i < bound; ++i) Put(base, rows + i * kRowBytes + 4, 63);
  Put(base, kbm::kRowsPointer, rows);
  Put(base, kbm::kRowCount, count);
}

void KbmTitle::Row(uint32_t command, uint32_t s1, uint32_t m1, uint32_t s2, uint32_t m2,
                   uint32_t comb) {
  const uint32_t at = rows + command * kRowBytes;
  Put(base, at + 4, s1);
  Put(base, at + 8, m1);
  Put(base, at + 12, s2);
  Put(base, at + 16, m2);
  Put(base, at + 20, comb);
}

uint32_t KbmTitle::Field(uint32_t command, uint32_t offset) const {
  // The offset is in bytes, as in Row: 4 reads s1 and 20 reads comb.
  return kbm::Load32(base, rows + command * kRowBytes + offset);
}

void KbmTitle::Poll(int times) {
  PPCContext ctx{};
  for (int i = 0; i < times; ++i) NativeKbm_Pump(ctx, base);
}

void KbmTitle::GoLive() {
  // One poll runs before the rows are published, and the 121 after it see 200 bound rows.
  Poll();
  LayOut(kbm::kCommands, 200);
  Poll(121);
}

void KbmTitle::WriteMap(const std::string& text) { WriteWholeFile(Root() / "kbmap.txt", text); }
