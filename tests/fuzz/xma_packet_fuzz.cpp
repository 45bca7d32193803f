// Xma_DecodePacket on arbitrary packets: -1, or exactly the floats it appended, whole sample
// frames of the decoder's channel count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/kernel/audio/xma.h"

// The first input byte sets up one decoder, and the rest goes through it in order as 2048-byte
// packets that all append to the same vector, so each call is judged by how much that vector grew.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 0x05 gives 2 channels at 44100 Hz.
  const int channels = 1 + (data[0] & 1);
  static const int kRates[4] = {24000, 32000, 44100, 48000};
  XmaDecoder* d = Xma_Create(channels, kRates[(data[0] >> 1) & 3]);
  if (d == nullptr) std::abort();
  std::vector<float> out;
  for (size_t at = 1; at < size; at += 2048) {
    // Zero padding keeps a short last packet at full length.
    std::vector<uint8_t> packet(2048, 0);
    for (size_t i = 0; i < 2048 && at + i < size; ++i) packet[i] = data[at + i];
    const size_t before = out.size();
    const int n = Xma_DecodePacket(d, packet.data(), packet.size(), out);
    if (n < -1) std::abort();
    if (n == -1 && out.size() != before) std::abort();
    if (n >= 0 && (size_t(n) != out.size() - before || n % channels != 0)) std::abort();
  }
  Xma_Destroy(d);
  return 0;
}
