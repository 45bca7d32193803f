// Audio as the rest of the runtime sees it: start-up, the XMA context array and the fields
// of an XMA context record.
#pragma once

#include <cstdint>

// Allocates the XMA contexts, publishes them to the decoder register and starts the decode
// thread.
void Audio_Init();

// Guest address of the context array (0 until Audio_Init allocated it).
uint32_t Audio_XmaContextArray();
uint32_t Audio_XmaContextCount();
uint32_t Audio_XmaContextSize();
// Whether a slot is handed out (false past the last slot).
bool Audio_XmaContextInUse(unsigned slot);

// The null decoder: retires input packets for `periodUs` microseconds of playback without
// decoding anything.
void NullDecoderConsume(int periodUs);
// TG_XMA_NULL_DECODER_MS_PER_PKT read afresh: 40 when unset or unusable, 0 for a value not
// above 0.
long Xma_NullDecoderMsPerPacketSwitch();

// A field of an XMA context: bits [shift, shift + width) of 32-bit word `word` (each word
// big-endian in guest memory).
struct XmaField {
  uint32_t word;
  uint32_t shift;
  uint32_t width;

  constexpr uint32_t Mask() const {
    return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u) << shift;
  }
  constexpr uint32_t Get(uint32_t value) const { return (value & Mask()) >> shift; }
  constexpr uint32_t Put(uint32_t value, uint32_t field) const {
    return (value & ~Mask()) | ((field << shift) & Mask());
  }
};

inline constexpr XmaField kXmaIn0Packets{0, 0, 12};
inline constexpr XmaField kXmaLoopCount{0, 12, 8};
inline constexpr XmaField kXmaIn0Valid{0, 20, 1};
inline constexpr XmaField kXmaIn1Valid{0, 21, 1};
inline constexpr XmaField kXmaRingBlocks{0, 22, 5};
inline constexpr XmaField kXmaWriteOffset{0, 27, 5};
inline constexpr XmaField kXmaIn1Packets{1, 0, 12};
inline constexpr XmaField kXmaRateIndex{1, 27, 2};
inline constexpr XmaField kXmaStereo{1, 29, 1};
inline constexpr XmaField kXmaOutValid{1, 31, 1};
inline constexpr XmaField kXmaReadBits{2, 0, 26};
inline constexpr XmaField kXmaPacketIndex{2, 14, 12};
inline constexpr XmaField kXmaLoopStart{3, 0, 26};
inline constexpr XmaField kXmaLoopEnd{4, 0, 26};
inline constexpr XmaField kXmaCurrentBuffer{4, 31, 1};
inline constexpr XmaField kXmaIn0Address{5, 0, 32};
inline constexpr XmaField kXmaIn1Address{6, 0, 32};
inline constexpr XmaField kXmaOutAddress{7, 0, 32};
inline constexpr XmaField kXmaOutReadOffset{9, 0, 5};

inline constexpr uint32_t kXmaLoopForever = 255;
inline constexpr uint32_t kXmaSampleRates[4] = {24000, 32000, 44100, 48000};
inline constexpr uint32_t kXmaPacketBytes = 2048;
inline constexpr uint32_t kXmaBlockBytes = 256;
inline constexpr uint32_t kXmaContextArrayRegister = 0x7FEA1800;
