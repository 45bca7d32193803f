/*
 * Swaps a scripted decoder into g_xmaDecoderOps and builds the contexts, packets and ring reads a
 * decode test needs. The script and its record are static members of FakeXmaDecoder, so one script
 * serves all decoders at a time and Install resets it. XmaTestSetUp has to run before contexts or
 * buffers are made, as they live in guest memory.
 */
#include "tests/support/xma_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/audio/xma.h"
#include "runtime/kernel/memory/heap.h"
#include "tests/support/guest_call.h"
#include "tests/support/guest_memory.h"

namespace {

struct FakeState {
  int channels;
};

XmaDecoder* FakeCreate(int channels, int rate) {
  // Recorded before the failure check, so refused creations show up in `opened` too.
  FakeXmaDecoder::opened.emplace_back(channels, rate);
  if (FakeXmaDecoder::failCreate) return nullptr;
  // XmaDecoder serves only as an opaque handle here; FakeDestroy and FakeDecode cast it back to
  // FakeState.
  return reinterpret_cast<XmaDecoder*>(new FakeState{channels});
}

void FakeDestroy(XmaDecoder* d) { delete reinterpret_cast<FakeState*>(d); }

int FakeDecode(XmaDecoder* d, const uint8_t* packet, size_t, std::vector<float>& out) {
  if (d == nullptr) return -1;
  // The hook runs before the packet id and `refuse` are read, so it can still change the outcome
  // of this very call.
  if (FakeXmaDecoder::during) FakeXmaDecoder::during();
  const int id = packet[4];
  // Refused packets are recorded as well, so `decoded` lists attempts, not successes.
  FakeXmaDecoder::decoded.push_back(id);
  if (FakeXmaDecoder::refuse.count(id) != 0) return -1;
  const size_t count =
      512u * size_t(reinterpret_cast<FakeState*>(d)->channels) + FakeXmaDecoder::extraFloats;
  // `n` counts floats across all channels, not sample frames: stereo without extras appends 1024
  // values, n from 0 to 1023. What `out` already held is kept.
  for (size_t n = 0; n < count; ++n) out.push_back(FakeXmaDecoder::value(id, n));
  return int(count);
}

bool FakeValidate(const uint8_t*, size_t, int, int) {
  ++FakeXmaDecoder::validations;
  return true;
}

}  // namespace

void FakeXmaDecoder::Install() {
  value = Ramp;
  refuse.clear();
  during = nullptr;
  failCreate = false;
  extraFloats = 0;
  opened.clear();
  decoded.clear();
  validations = 0;
  g_xmaDecoderOps = {FakeCreate, FakeDestroy, FakeDecode, FakeValidate};
}

// Only the operations table changes back; the record stays readable until the next Install.
void FakeXmaDecoder::Restore() { g_xmaDecoderOps = kXmaLibavcodecOps; }

int16_t XmaReferenceSample(float x) {
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  // The cast truncates toward zero: 0.5 gives 16383.5 and then 16383. After the clamp the lowest
  // result is -32767.
  return int16_t(double(x) * 32767.0);
}

void XmaTestSetUp() {
  EnsureTestGuestMemory();
  if (!Xma_AllocateContextArray()) std::abort();
}

XmaTestContext::XmaTestContext() {
  GuestCall call;
  const uint32_t cell = call.Alloc(4);
  // On failure `address` stays 0, which tells the destructor that there is nothing to release.
  if (call.Call(__imp__XMACreateContext, {cell}) == 0) address = call.U32(cell);
}

XmaTestContext::XmaTestContext(uint32_t r13) : r13_(r13) {
  GuestCall call(r13);
  const uint32_t cell = TestGuestAlloc(4);
  if (call.Call(__imp__XMACreateContext, {cell}) == 0) address = call.U32(cell);
}

XmaTestContext::~XmaTestContext() {
  if (address == 0) return;
  // An `r13_` of 0 marks the default constructor, so the release runs on the same kind of guest
  // context as the creation.
  if (r13_ == 0) {
    GuestCall call;
    call.Call(__imp__XMAReleaseContext, {address});
  } else {
    GuestCall call(r13_);
    call.Call(__imp__XMAReleaseContext, {address});
  }
}

// The decode thread may be reading the words: the title's side is atomic too.
uint32_t XmaTestContext::Word(unsigned i) const {
  auto* word = reinterpret_cast<be<uint32_t>*>(g_memory.base + address) + i;
  // The atomic access works on the raw big-endian word, and the swap to host order happens on the
  // copy.
  return be<uint32_t>::Swap(std::atomic_ref<uint32_t>(word->raw).load());
}

void XmaTestContext::SetWord(unsigned i, uint32_t value) {
  auto* word = reinterpret_cast<be<uint32_t>*>(g_memory.base + address) + i;
  std::atomic_ref<uint32_t>(word->raw).store(be<uint32_t>::Swap(value));
}

// Contexts lie 64 bytes apart, so an address 128 bytes into the array is slot 2.
unsigned XmaTestContext::Slot() const { return (address - Audio_XmaContextArray()) / 64; }

uint32_t XmaTestPhysical(uint32_t bytes) {
  // A block that lands on physical address 0 is not freed, so the second request cannot be given
  // the same place.
  void* p = g_heap.AllocPhysical(bytes, 4096);
  // Physical address 0 reads as "no buffer" in a context.
  if (p != nullptr && (MmGetGuestAddress(p) & 0x1FFFFFFFu) == 0)
    p = g_heap.AllocPhysical(bytes, 4096);
  if (p == nullptr) std::abort();
  std::memset(p, 0, bytes);
  return MmGetGuestAddress(p);
}

uint32_t XmaTestInput(const std::vector<int>& ids, const std::vector<int>& skips) {
  const uint32_t input = XmaTestPhysical(uint32_t(ids.size()) * kXmaPacketBytes);
  for (size_t k = 0; k < ids.size(); ++k) {
    // Packets lie back to back, and bytes not set below remain zero from XmaTestPhysical.
    uint8_t* packet = g_memory.base + input + k * kXmaPacketBytes;
    packet[0] = 0x04;  // one frame
    packet[3] = uint8_t(k < skips.size() ? skips[k] : 0);
    // Only the low byte of an id survives, so ids above 255 come back from FakeDecode changed.
    packet[4] = uint8_t(ids[k]);
  }
  return input;
}

std::vector<int16_t> XmaRingSamples(uint32_t ring, uint32_t ringBlocks, uint32_t block,
                                    uint32_t count) {
  std::vector<int16_t> out;
  const uint32_t bytes = ringBlocks * kXmaBlockBytes;
  for (uint32_t n = 0; n < count; ++n) {
    // The offset wraps at the ring's end, so a run may start in the last block and go on in the
    // first. `ringBlocks` must not be 0.
    const uint32_t at = (block * kXmaBlockBytes + 2 * n) % bytes;
    out.push_back(*reinterpret_cast<const be<int16_t>*>(g_memory.base + ring + at));
  }
  return out;
}
