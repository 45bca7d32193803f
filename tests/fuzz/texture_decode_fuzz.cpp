// The CPU half of a texture upload over arbitrary fetch dwords and a 1 MiB window of guest
// memory. Input: six dwords, one flag byte (bit 0 cube, bit 1 one face replicated, bit 2
// addresses kept as given, bit 3 the mip checks' verify arm), then the window's bytes
// (repeated to fill it). Addresses are folded into the window unless bit 2 is set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/gpu/cache/texture_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 25;
  constexpr uint64_t kWindow = 1 << 20;
  if (size < kHeader) return 0;
  uint32_t d[6];
  std::memcpy(d, data, sizeof d);
  const uint8_t flags = data[24];
  if (!(flags & 4)) {
    d[1] = (d[1] & 0xE0000FFFu) | (d[1] & 0x000FF000u);
    d[5] = (d[5] & 0xE0000FFFu) | (d[5] & 0x000FF000u);
  }
  static std::vector<uint8_t> window(kWindow);
  const size_t body = size - kHeader;
  for (size_t i = 0; i < kWindow; ++i) window[i] = body ? data[kHeader + i % body] : 0;
  const xenos::TextureFetch f = xenos::DecodeTextureFetchWords(d);
  TexDecodeOptions o;
  o.maxBytes = 4 << 20;
  o.verifyMipGuard = (flags & 8) != 0;
  TexDecoded out;
  DecodeTexture(window.data(), kWindow, f, flags & 1, flags & 2, o, out);
  if (out.status == TexDecodeStatus::kOk) {
    // Every region lies inside the decoded buffer.
    for (const VkBufferImageCopy& r : out.regions)
      if (r.bufferOffset > out.data.size()) __builtin_trap();
  }
  return 0;
}
