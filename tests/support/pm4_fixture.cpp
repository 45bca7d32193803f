/*
 * Gives a test a command ring and buffers in guest memory and records the draws and interrupts a
 * walk produces. The records are statics shared by fixtures, because the sinks are free functions
 * without a fixture pointer; the constructor empties them, so one fixture should live at a time.
 */
#include "tests/support/pm4_fixture.h"

#include <cstring>

#include "tests/support/guest_memory.h"

namespace {
void RecordDraw(uint8_t*, const Pm4Draw& d) { Pm4Fixture::Draws().push_back(d); }
void RecordInterrupt() { ++Pm4Fixture::Interrupts(); }
}  // namespace

std::vector<Pm4Draw>& Pm4Fixture::Draws() {
  static std::vector<Pm4Draw> v;
  return v;
}
int& Pm4Fixture::Interrupts() {
  static int n = 0;
  return n;
}

Pm4Fixture::Pm4Fixture() : base(EnsureTestGuestMemory()) {
  Pm4_ResetForTesting();
  std::memset(base + kRing, 0, 4 * kRingDwords);
  std::memset(base + kBuffers, 0, 0x100000);
  std::memset(base + kData, 0, 0x10000);
  Draws().clear();
  Interrupts() = 0;
  Pm4_SetDrawSink(RecordDraw);
  Pm4_SetInterruptSink(RecordInterrupt);
  Pm4_SetRingBuffer(kRing, 4 * kRingDwords);
}

Pm4Fixture::~Pm4Fixture() {
  Pm4_SetDrawSink(nullptr);
  Pm4_SetInterruptSink(nullptr);
  Pm4_SetRptrPublishSlot(0);
  Pm4_ResetForTesting();
}

void Pm4Fixture::Append(const pm4::Pm4Writer& w) {
  w.StoreWrapped(base + kRing, kRingDwords, wptr);
  // Counted in words, not bytes: 5 words appended at 8190 leave the pointer at 3.
  wptr = (wptr + uint32_t(w.size())) % kRingDwords;
}

uint32_t Pm4Fixture::Submit(const pm4::Pm4Writer& w) {
  Append(w);
  return Walk();
}

uint32_t Pm4Fixture::Walk() { return Pm4_Execute(base, wptr); }

uint32_t Pm4Fixture::Buffer(const pm4::Pm4Writer& w) {
  uint32_t at = nextBuffer;
  w.Store(base + at);
  // Rounds up to 64 bytes with a gap after the data: 10 words advance by 64, 16 words by 128.
  nextBuffer += uint32_t(4 * w.size() + 64) & ~63u;
  return at;
}

uint32_t Pm4Fixture::Word(uint32_t address) const {
  uint32_t v;
  std::memcpy(&v, base + address, 4);
  // Guest words are big-endian, so the bytes are swapped for a little-endian host.
  return __builtin_bswap32(v);
}

void Pm4Fixture::PutWord(uint32_t address, uint32_t value) {
  uint32_t v = __builtin_bswap32(value);
  std::memcpy(base + address, &v, 4);
}
