// The content guard's hash of a guest range: exact up to a byte limit, eight spread windows
// above it. Pure; equal bytes give equal hashes. Declared here for the caches below the draw
// path, defined once beside the draw path's guard pool.
#pragma once

#include <cstdint>

// (n XOR 0x14650FB0739D0383) * FNV prime, the seed every guard starts from.
inline uint64_t GuardSeed(uint64_t n) { return (n ^ 0x14650FB0739D0383ull) * 0x100000001B3ull; }
// A 64-bit fold of n bytes from h: four lanes over 32-byte blocks (unless
// TG_VK_GUARD_FOLD_SERIAL), then 8-byte words, then bytes.
uint64_t GuardFold(uint64_t h, const uint8_t* data, uint64_t n);
// The guard of n bytes: GuardFold(seed(n)) when n <= limit, else limit / 8 bytes at the start
// and at (n - limit / 8) * k / 7 for k = 1..7; adds the bytes hashed to *counter.
uint64_t GuardOver(const uint8_t* data, uint64_t n, uint64_t limit, uint64_t* counter);
