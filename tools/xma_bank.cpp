// tg_xma_bank: writes an XMA2 sound bank for the stand-in title. With --min-frames N it
// tries seeds from 1 upward and keeps the first bank that the xma2 decoder, reading the
// packets in play order, turns into at least N frames.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/kernel/audio/xma.h"
#include "tools/xma_writer.h"

namespace {

constexpr int kRates[4] = {24000, 32000, 44100, 48000};

int Usage() {
  std::fprintf(stderr,
               "usage: tg_xma_bank <out> --packets N --channels 1|2 --rate-index 0..3 "
               "[--skip PACKET COUNT]... [--seed S] [--min-frames N]\n");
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* out = argv[1];
  xma::BankSpec spec;
  uint64_t minFrames = 0;
  bool seedGiven = false;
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
  return 0;
}
