// tg_xma_bank: writes an XMA2 sound bank for the stand-in title. With --min-frames N it
// tries seeds from 1 upward and keeps the first bank that the xma2 decoder, reading the
// packets in play order, turns into at least N frames. With --mods DIR (mono banks) it also
// writes an audio mod for the bank into DIR: a 16-bit WAV and the substitution list that
// replaces every decoded packet with it, in play order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/kernel/audio/audio_mods.h"
#include "runtime/kernel/audio/xma.h"
#include "tools/wav_writer.h"
#include "tools/xma_writer.h"

namespace {

constexpr int kRates[4] = {24000, 32000, 44100, 48000};

int Usage() {
  std::fprintf(stderr,
               "usage: tg_xma_bank <out> --packets N --channels 1|2 --rate-index 0..3 "
               "[--skip PACKET COUNT]... [--seed S] [--min-frames N] [--mods DIR]\n");
  return 2;
}

// Frames the decoder yields over the bank's packets in play order.
uint64_t FramesDecoded(const xma::BankSpec& spec) {
  const std::vector<uint8_t> packets = xma::BankPackets(spec);
  XmaDecoder* d = Xma_Create(int(spec.channels), kRates[spec.rateIndex]);
  if (d == nullptr) return 0;
  std::vector<float> floats;
  for (uint32_t i : xma::PlayOrder(packets.data(), spec.packets))
    Xma_DecodePacket(d, packets.data() + size_t(i) * xma::kPacketBytes, xma::kPacketBytes, floats);
  Xma_Destroy(d);
  return floats.size() / (512u * spec.channels);
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f != nullptr && std::fwrite(data, 1, size, f) == size;
  return f != nullptr && std::fclose(f) == 0 && ok;
}

// The mod's sound: sample i = ((i x 37) mod 20,000) - 10,000, mono, 16-bit, 48 kHz.
std::vector<uint8_t> ModWav(uint64_t frames) {
  std::vector<int16_t> samples(frames);
  for (uint64_t i = 0; i < frames; ++i) samples[i] = int16_t(int((i * 37) % 20000) - 10000);
  return wav::Pcm16(1, samples);
}

// Decodes the bank once as the decode loop does; every packet that decodes gets a line: the
// first starts the sound, the others continue it from the frames decoded before them.
int WriteMods(const xma::BankSpec& spec, const std::string& dir) {
  if (spec.channels != 1) {
    std::fprintf(stderr, "tg_xma_bank: --mods needs a mono bank\n");
    return 2;
  }
  const std::vector<uint8_t> packets = xma::BankPackets(spec);
  XmaDecoder* d = Xma_Create(1, kRates[spec.rateIndex]);
  if (d == nullptr) return 1;
  std::vector<float> floats;
  std::string lines;
  bool first = true;
  for (uint32_t i : xma::PlayOrder(packets.data(), spec.packets)) {
    const uint8_t* packet = packets.data() + size_t(i) * xma::kPacketBytes;
    const size_t start = floats.size();
    if (Xma_DecodePacket(d, packet, xma::kPacketBytes, floats) < 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%016llx 0 %zu %c\n", (unsigned long long)XmaSubst_Key(packet),
                  start, first ? 'u' : 'c');
    lines += line;
    first = false;
  }
  Xma_Destroy(d);
  const uint64_t frames = floats.size();
  const std::string list =
      "# The stand-in's mod: its mono bank replaced by a generated ramp.\n"
      "sound 0 1 " +
      std::to_string(frames) + " standin_ramp.wav\n" + lines;
  const std::vector<uint8_t> wav = ModWav(frames);
  if (!WriteFile(dir + "/standin_ramp.wav", wav.data(), wav.size()) ||
      !WriteFile(dir + "/substitutions.txt", list.data(), list.size())) {
    std::fprintf(stderr, "tg_xma_bank: cannot write the mod into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* out = argv[1];
  xma::BankSpec spec;
  uint64_t minFrames = 0;
  bool seedGiven = false;
  std::string mods;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> unsigned long {
      if (i + 1 >= argc) std::exit(Usage());
      return std::strtoul(argv[++i], nullptr, 0);
    };
    if (arg == "--packets") {
      spec.packets = uint32_t(next());
    } else if (arg == "--channels") {
      spec.channels = uint32_t(next());
    } else if (arg == "--rate-index") {
      spec.rateIndex = uint32_t(next());
    } else if (arg == "--seed") {
      spec.seed = next();
      seedGiven = true;
    } else if (arg == "--min-frames") {
      minFrames = next();
    } else if (arg == "--mods") {
      if (i + 1 >= argc) return Usage();
      mods = argv[++i];
    } else if (arg == "--skip") {
      const uint32_t packet = uint32_t(next());
      spec.skips[packet] = uint32_t(next());
    } else {
      return Usage();
    }
  }
  if (spec.packets == 0 || spec.packets > 4095 || (spec.channels != 1 && spec.channels != 2) ||
      spec.rateIndex > 3)
    return Usage();
  if (minFrames > 0) {
    if (!seedGiven) spec.seed = 1;
    // The library's complaints about the refused packets of every tried seed are noise here.
    const int savedErr = dup(2);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    uint64_t frames = 0;
    for (int tries = 0; (frames = FramesDecoded(spec)) < minFrames; ++tries, ++spec.seed) {
      if (tries >= 1000) {
        dup2(savedErr, 2);
        std::fprintf(stderr, "tg_xma_bank: no seed up to %llu gives %llu frames\n",
                     (unsigned long long)spec.seed, (unsigned long long)minFrames);
        return 1;
      }
    }
    dup2(savedErr, 2);
    close(devNull);
    close(savedErr);
    std::printf("tg_xma_bank: seed %llu, %llu frames\n", (unsigned long long)spec.seed,
                (unsigned long long)frames);
  }
  const std::vector<uint8_t> bank = xma::Bank(spec);
  FILE* f = std::fopen(out, "wb");
  if (f == nullptr || std::fwrite(bank.data(), 1, bank.size(), f) != bank.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "tg_xma_bank: cannot write %s\n", out);
    return 1;
  }
  if (!mods.empty()) {
    const int savedErr = dup(2);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    const int rc = WriteMods(spec, mods);
    dup2(savedErr, 2);
    close(devNull);
    close(savedErr);
    if (rc != 0) std::fprintf(stderr, "tg_xma_bank: the mod for %s was not written\n", out);
    return rc;
  }
  return 0;
}
