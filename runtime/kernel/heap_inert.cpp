// The guest heaps are not built yet.
#include "runtime/kernel/heap.h"

GuestHeap g_heap;

bool GuestHeap::Init() { return true; }
