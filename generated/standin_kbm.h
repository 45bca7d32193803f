// Where the stand-in's set-source function logs inside a controller object: a count, then
// (token, float value) pairs, big-endian.
#pragma once

#include <cstdint>

inline constexpr uint32_t kStandinSourceLogCount = 0x2800;
inline constexpr uint32_t kStandinSourceLog = 0x2804;
inline constexpr uint32_t kStandinSourceLogEntries = 1024;
inline constexpr uint32_t kStandinControllerBytes =
    kStandinSourceLog + 8 * kStandinSourceLogEntries;

// Where the stand-in keeps port 0's command rows and its port-0 controller object.
inline constexpr uint32_t kStandinKbmRows = 0x82A30000;
inline constexpr uint32_t kStandinKbmController = 0x82A32000;
