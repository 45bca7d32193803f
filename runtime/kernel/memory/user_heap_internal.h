// The constant-time power-of-two allocator behind the guest user heap: 64 bins of free
// fragments, a bin mask, 32-byte fragment headers. The instance and every header live
// in the memory it manages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct UserHeapInstance;

inline constexpr size_t kUserHeapInstanceSize = 576;
inline constexpr size_t kUserHeapHeaderSize = 32;
inline constexpr size_t kUserHeapMinFragment = 64;

// Places an instance at `base` over `size` bytes; null when base is null or not 32-byte
// aligned, or size is below 640.
UserHeapInstance* UserHeapInit(void* base, size_t size);
// A block of at least `amount` bytes, or null (amount 0 or no room).
void* UserHeapAllocate(UserHeapInstance* heap, size_t amount);
// Returns a block; the caller guarantees it is a live block of this heap.
void UserHeapFree(UserHeapInstance* heap, void* pointer);
// The usable size of a live block: its fragment size minus the header.
size_t UserHeapBlockSize(const UserHeapInstance* heap, const void* pointer);
size_t UserHeapCapacity(const UserHeapInstance* heap);
// Walks the fragment chain and the bins; false with the first broken invariant.
bool UserHeapCheck(const UserHeapInstance* heap, std::string* why);
