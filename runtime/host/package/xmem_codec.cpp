// XMemCompress framing, decoding and verification; the LZX encoder is lzx_encoder.cpp.
#include <string>

#include "runtime/host/package/overlay_gen_error_internal.h"
#include "runtime/host/package/xmem_codec_internal.h"
#include "runtime/loader/lzx.h"

namespace OverlayGen {
namespace {
uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t ReadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
}  // namespace

void AppendBE16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void AppendBE32(std::vector<uint8_t>& out, uint32_t value) {
  AppendBE16(out, uint16_t(value >> 16));
  AppendBE16(out, uint16_t(value));
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

// After the 8-byte header, each chunk is a big-endian length, a 5-byte header (0xFF, decoded size,
// compressed size) and the LZX data. The sizes are 16-bit, so a chunk decodes to at most 65535
// bytes.
std::vector<uint8_t> LzxDecodeEntry(const std::vector<uint8_t>& bytes, const std::string& label) {
  if (bytes.size() < 16) Refuse(label + ": stored entry too small to be compressed");
  const uint8_t* in = bytes.data();
  const size_t size = bytes.size();
  const uint32_t total = ReadBE32(in);
  // A power of two shares no bit with its predecessor: 0x8000 & 0x7FFF is 0, while 0x6000 & 0x5FFF
  // leaves 0x4000 and is refused.
  const uint32_t window = ReadBE32(in + 4);
  // The header is untrusted: its size claim is bounded before any allocation follows it, and
  // the output grows only by what each chunk really decodes.
  if (total > kXMemMaxDecoded)
    Refuse(label + ": stream header promises " + std::to_string(total) +
           " decoded bytes, more than the " + std::to_string(kXMemMaxDecoded) +
           " this decoder accepts");
  // The decoder takes the window as a bit count; any other value would be silently misread.
  if (window != 0 && (window & (window - 1)) != 0)
    Refuse(label + ": LZX window size " + std::to_string(window) + " is not a power of two");

  std::vector<uint8_t> out;
  uint64_t written = 0;
  size_t pos = 8;
  // `pos` never passes `size`, because a chunk is accepted only if it fits in what remains; the
  // unsigned subtraction therefore cannot wrap.
  while (size - pos >= 4) {
    const uint32_t length = ReadBE32(in + pos);
    // A zero or oversized length ends the stream as trailing padding would. Whether it ended too
    // early is settled by the total after the loop.
    if (length == 0 || length > size - pos - 4) break;
    const size_t chunk = pos + 4;
    if (length <= 4 || in[chunk] != 0xFF)
      Refuse(label + ": chunk without the 0xFF XMemCompress header");
    const uint16_t decoded = ReadBE16(in + chunk + 1);
    const uint16_t compressed = ReadBE16(in + chunk + 3);
    // The 5 header bytes count towards the length, so a chunk of 105 holds at most 100 compressed
    // bytes.
    if (compressed > length - 5 || written + decoded > total)
      Refuse(label + ": chunk lengths inconsistent with the stream header");
    // Grown before out.data() is taken, since resizing can move the buffer.
    out.resize(size_t(written + decoded));
    if (decoded != 0 && lzxDecompress(in + chunk + 5, compressed, out.data() + written, decoded,
                                      window, nullptr, 0) != 0)
      Refuse(label + ": lzxDecompress refused a chunk");
    written += decoded;
    pos = chunk + length;
  }
  if (written != total)
    Refuse(label + ": decoded " + std::to_string(written) + " of " + std::to_string(total) +
           " bytes");
  return out;
}

// A stream the decoder rejects is refused inside LzxDecodeEntry; one that decodes to other bytes
// is refused here.
void VerifyEncodedStream(const std::vector<uint8_t>& encoded, const std::vector<uint8_t>& input,
                         const std::string& label) {
  if (LzxDecodeEntry(encoded, label) != input)
    Refuse(label + ": encoded stream decoded to DIFFERENT bytes");
}

}  // namespace OverlayGen
