/*
 * Allocates from one memory region in constant time, keeping its bookkeeping inside that region.
 * Fragments form a chain in address order that covers the region without gaps, and the free ones
 * also sit in bins by power-of-two size. Allocation uses the bin mask to pick a fragment and
 * splits off the rest; freeing merges it with free neighbours and bins the result. Nothing here
 * locks, so callers must serialise their calls, as GuestHeap does with its user mutex.
 */
#include <bit>
#include <cstring>

#include "runtime/kernel/memory/user_heap_internal.h"

namespace {
// The header in front of each block. The first four fields stay valid for the fragment's whole
// life.
struct Fragment {
  Fragment* next;  // address order
  Fragment* prev;
  // Includes the header and is a multiple of the minimum fragment; while used it is also a power
  // of two.
  size_t size;
  size_t used;
  // Only while free, in the first bytes after the header.
  Fragment* nextFree;
  // Null marks the head of a bin, which is how Unlink knows to update the bin itself.
  Fragment* prevFree;
};
// The free links overlay the caller's bytes, so a used block pays for the first four fields alone.
static_assert(offsetof(Fragment, nextFree) == kUserHeapHeaderSize);
}  // namespace

struct UserHeapInstance {
  Fragment* bins[64];
  // Bit n is set exactly while bins[n] is not empty.
  uint64_t mask;
  size_t capacity;
};
static_assert(sizeof(UserHeapInstance) <= kUserHeapInstanceSize);

namespace {
// With the 64-byte minimum, 64 gives bin 0, 128 and 192 give bin 1, and 256 gives bin 2. A size
// below the minimum has no valid bin.
unsigned BinOf(size_t size) { return unsigned(std::bit_width(size / kUserHeapMinFragment) - 1); }

// The bin is derived from the size, so this must run before the size changes.
void Unlink(UserHeapInstance* h, Fragment* f) {
  unsigned bin = BinOf(f->size);
  if (f->prevFree != nullptr)
    f->prevFree->nextFree = f->nextFree;
  else
    h->bins[bin] = f->nextFree;
  if (f->nextFree != nullptr) f->nextFree->prevFree = f->prevFree;
  if (h->bins[bin] == nullptr) h->mask &= ~(uint64_t(1) << bin);
}

// The size must be final by now, because a later Unlink looks in the bin it gives.
void Push(UserHeapInstance* h, Fragment* f) {
  unsigned bin = BinOf(f->size);
  f->prevFree = nullptr;
  f->nextFree = h->bins[bin];
  if (f->nextFree != nullptr) f->nextFree->prevFree = f;
  h->bins[bin] = f;
  h->mask |= uint64_t(1) << bin;
}

Fragment* FragmentOf(const void* pointer) {
  return reinterpret_cast<Fragment*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(pointer)) -
                                     kUserHeapHeaderSize);
}

Fragment* First(const UserHeapInstance* h) {
  return reinterpret_cast<Fragment*>(reinterpret_cast<uint8_t*>(const_cast<UserHeapInstance*>(h)) +
                                     kUserHeapInstanceSize);
}
}  // namespace

UserHeapInstance* UserHeapInit(void* base, size_t size) {
  if (base == nullptr || reinterpret_cast<uintptr_t>(base) % 32 != 0 ||
      size < kUserHeapInstanceSize + kUserHeapMinFragment)
    return nullptr;
  auto* h = static_cast<UserHeapInstance*>(base);
  // Empty bins must read as null before the first Push links against them.
  std::memset(h, 0, kUserHeapInstanceSize);
  size_t capacity = size - kUserHeapInstanceSize;
  // This limit keeps bit_ceil in UserHeapAllocate representable, as no accepted request rounds
  // above 2^63.
  if (capacity > (size_t(1) << 63)) capacity = size_t(1) << 63;
  h->capacity = capacity / kUserHeapMinFragment * kUserHeapMinFragment;
  Fragment* f = First(h);
  f->next = nullptr;
  f->prev = nullptr;
  f->size = h->capacity;
  f->used = 0;
  Push(h, f);
  return h;
}

void* UserHeapAllocate(UserHeapInstance* h, size_t amount) {
  if (h == nullptr || amount == 0 || amount > h->capacity - kUserHeapHeaderSize) return nullptr;
  // 100 bytes plus the 32-byte header make 132, rounded up to 256.
  size_t need = std::bit_ceil(amount + kUserHeapHeaderSize);
  if (need < kUserHeapMinFragment) need = kUserHeapMinFragment;
  unsigned optimal = BinOf(need);
  // Drops the bins below the optimal one. As `need` is a power of two, every fragment in the
  // remaining bins is large enough and none below could be, so no list is searched.
  uint64_t candidates = h->mask & ~((uint64_t(1) << optimal) - 1);
  if (candidates == 0) return nullptr;
  Fragment* f = h->bins[std::countr_zero(candidates)];
  Unlink(h, f);
  size_t rest = f->size - need;
  // Both sizes are multiples of the minimum, so the rest is either zero or a valid fragment.
  if (rest >= kUserHeapMinFragment) {
    auto* r = reinterpret_cast<Fragment*>(reinterpret_cast<uint8_t*>(f) + need);
    r->size = rest;
    r->used = 0;
    r->prev = f;
    r->next = f->next;
    if (r->next != nullptr) r->next->prev = r;
    f->next = r;
    f->size = need;
    Push(h, r);
  }
  f->used = 1;
  return reinterpret_cast<uint8_t*>(f) + kUserHeapHeaderSize;
}

// The pointer must come from UserHeapAllocate and still be live; nothing here verifies it. One
// look to each side is enough, since two free fragments are never left adjacent.
void UserHeapFree(UserHeapInstance* h, void* pointer) {
  if (h == nullptr || pointer == nullptr) return;
  Fragment* f = FragmentOf(pointer);
  f->used = 0;
  if (f->prev != nullptr && f->prev->used == 0) {
    Fragment* p = f->prev;
    // The neighbour leaves its bin under its old size; the merged fragment enters a bin once, at
    // the end.
    Unlink(h, p);
    p->size += f->size;
    p->next = f->next;
    if (p->next != nullptr) p->next->prev = p;
    f = p;
  }
  if (f->next != nullptr && f->next->used == 0) {
    Fragment* n = f->next;
    Unlink(h, n);
    f->size += n->size;
    f->next = n->next;
    if (f->next != nullptr) f->next->prev = f;
  }
  Push(h, f);
}

// A 100-byte request reports 224: the 256-byte fragment less its header.
size_t UserHeapBlockSize(const UserHeapInstance*, const void* pointer) {
  return pointer == nullptr ? 0 : FragmentOf(pointer)->size - kUserHeapHeaderSize;
}

size_t UserHeapCapacity(const UserHeapInstance* h) { return h == nullptr ? 0 : h->capacity; }

// Walks the address chain first, then the bins, and compares the number of free fragments in both.
bool UserHeapCheck(const UserHeapInstance* h, std::string* why) {
  auto fail = [&](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (h->capacity % kUserHeapMinFragment != 0) return fail("capacity not a multiple of 64");
  size_t covered = 0, freeInChain = 0;
  const Fragment* prev = nullptr;
  for (const Fragment* f = First(h); f != nullptr; f = f->next) {
    if (f->prev != prev) return fail("address chain back link broken");
    if (f->size == 0 || f->size % kUserHeapMinFragment != 0)
      return fail("fragment size not a multiple of 64");
    if (f->used != 0 && !std::has_single_bit(f->size))
      return fail("used fragment not a power of two");
    if (f->next != nullptr &&
        reinterpret_cast<const uint8_t*>(f) + f->size != reinterpret_cast<const uint8_t*>(f->next))
      return fail("gap or overlap in the address chain");
    if (f->used == 0 && prev != nullptr && prev->used == 0)
      return fail("two adjacent free fragments");
    if (f->used == 0) ++freeInChain;
    covered += f->size;
    prev = f;
  }
  if (covered != h->capacity) return fail("the address chain does not cover the capacity");
  size_t freeInBins = 0;
  for (unsigned bin = 0; bin < 64; ++bin) {
    bool bit = (h->mask >> bin) & 1;
    if (bit != (h->bins[bin] != nullptr)) return fail("mask bit disagrees with its bin");
    const Fragment* before = nullptr;
    for (const Fragment* f = h->bins[bin]; f != nullptr; f = f->nextFree) {
      if (f->used != 0) return fail("used fragment in a bin");
      if (BinOf(f->size) != bin) return fail("fragment in the wrong bin");
      if (f->prevFree != before) return fail("bin back link broken");
      before = f;
      // Stops a looping bin list as soon as it yields more fragments than the chain holds.
      if (++freeInBins > freeInChain) return fail("bins hold more fragments than the chain");
    }
  }
  if (freeInBins != freeInChain) return fail("a free fragment is missing from the bins");
  return true;
}
