// The log's memory of recent output: the last 120 s, at most 16 MiB, oldest first.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct RingChunk {
  int64_t ns = 0;  // steady-clock time of the read that produced it
  std::string bytes;
};

struct LogRing {
  static constexpr uint64_t kMaxBytes = 16ull << 20;
  static constexpr int64_t kMaxAgeNs = 120'000'000'000;
  std::deque<RingChunk> chunks;
  uint64_t bytes = 0;
};

// Appends a chunk read at `ns`, then drops old chunks past the byte or age limit; the new
// chunk itself always stays. The caller serialises access.
void LogRing_Append(LogRing& ring, int64_t ns, std::string bytes);
// The text of every chunk read at a time in [from, to], oldest first.
std::string LogRing_Collect(const LogRing& ring, int64_t from, int64_t to);
