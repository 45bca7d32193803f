// The guest heaps: the user heap and the physical, 4 KiB-page and 64 KiB-page arenas.
#pragma once

#include <cstdint>

class GuestHeap {
 public:
  bool Init();
};

extern GuestHeap g_heap;
