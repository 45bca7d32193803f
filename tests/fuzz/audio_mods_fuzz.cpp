// The audio mod list and its WAV files from arbitrary bytes: the input is parsed as
// substitutions.txt whose every sound file reads as the same bytes, and as a WAV for one
// and two channels. Nothing may crash or read outside the buffer; a WAV that loads holds
// exactly its declared frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kernel/audio/audio_mods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees every read past the end.
  const std::vector<uint8_t> bytes(data, data + size);
  XmaSubstTables tables;
  XmaSubst_Parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "fuzz/",
      [&bytes](const std::string&, std::vector<uint8_t>& out) {
        out = bytes;
        return true;
      },
      tables);
  size_t entries = 0;
  for (const auto& [key, list] : tables.packets) {
    entries += list.size();
    for (const XmaSubstPacket& p : list)
      if (p.sound >= tables.sounds.size()) std::abort();
  }
  if (entries != tables.entries) std::abort();
  for (const XmaSubstSound& s : tables.sounds)
    if (s.channels != 0 && s.samples.size() != s.frames * s.channels) std::abort();
  for (uint32_t channels = 1; channels <= 2; ++channels) {
    for (uint64_t frames : {uint64_t(0), uint64_t(3), uint64_t(1) << 62}) {
      std::vector<float> samples;
      if (XmaSubst_ReadWav(bytes.data(), bytes.size(), channels, frames, samples) &&
          samples.size() != frames * channels)
        std::abort();
    }
  }
  return 0;
}
