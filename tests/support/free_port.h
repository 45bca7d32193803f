// Ports for a test's servers and peers, chosen free by the kernel, so two runs of the suite
// on one machine never reach for the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// `count` distinct ports the kernel had free for `sockType` (SOCK_STREAM or SOCK_DGRAM) on
// every address, each held until all are chosen; empty when a socket could not be bound.
// The ports are released again: the program that takes one binds it itself.
std::vector<uint16_t> FreePorts(int sockType, size_t count);
// One such port; 0 when none could be had.
uint16_t FreePort(int sockType);
