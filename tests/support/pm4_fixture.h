// A ring and indirect buffers in test guest memory, with recording sinks.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/gpu/pm4/command_processor.h"
#include "tools/pm4_writer.h"

struct Pm4Fixture {
  static constexpr uint32_t kRing = 0xA0100000u;
  static constexpr uint32_t kRingDwords = 8192;
  static constexpr uint32_t kBuffers = 0xA0200000u;
  static constexpr uint32_t kData = 0xA0300000u;

  uint8_t* base;
  uint32_t wptr = 0;
  uint32_t nextBuffer = kBuffers;

  static std::vector<Pm4Draw>& Draws();
  static int& Interrupts();

  // Clears the walk, the sinks' records and the memory the fixture uses; registers the ring.
  Pm4Fixture();
  ~Pm4Fixture();
  // Appends to the ring and advances the write pointer (no walk).
  void Append(const pm4::Pm4Writer& w);
  // Appends and walks; the cursor returned.
  uint32_t Submit(const pm4::Pm4Writer& w);
  uint32_t Walk();
  // Places a buffer in guest memory; its guest address.
  uint32_t Buffer(const pm4::Pm4Writer& w);
  uint32_t Word(uint32_t address) const;
  void PutWord(uint32_t address, uint32_t value);
};
