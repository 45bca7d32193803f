// Guest memory for unit tests: the real guest memory and heaps, set up once per test program.
#pragma once

#include <cstdint>

// Makes g_memory usable; returns its base.
uint8_t* EnsureTestGuestMemory();
