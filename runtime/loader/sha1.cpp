#include "runtime/loader/sha1.h"

#include <cstring>

namespace sha1 {
namespace {
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
}  // namespace

void SHA1::reset() {
  h_[0] = 0x67452301;
  h_[1] = 0xEFCDAB89;
  h_[2] = 0x98BADCFE;
  h_[3] = 0x10325476;
  h_[4] = 0xC3D2E1F0;
  blockLength_ = 0;
  bitCount_ = 0;
}

void SHA1::restore(const uint32_t h[5], uint64_t byteCount, const uint8_t block[64]) {
  std::memcpy(h_, h, sizeof(h_));
  std::memcpy(block_, block, sizeof(block_));
  blockLength_ = size_t(byteCount % 64);
  bitCount_ = byteCount * 8;
}

void SHA1::save(uint32_t h[5], uint8_t block[64]) const {
  std::memcpy(h, h_, sizeof(h_));
  std::memcpy(block, block_, sizeof(block_));
}

void SHA1::ProcessBlock() {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
           uint32_t(block_[4 * i + 2]) << 8 | uint32_t(block_[4 * i + 3]);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  blockLength_ = 0;
}

void SHA1::processByte(uint8_t byte) {
  block_[blockLength_++] = byte;
  bitCount_ += 8;
  if (blockLength_ == 64) ProcessBlock();
}

void SHA1::processBytes(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t n = 64 - blockLength_;
    if (n > length) n = length;
    std::memcpy(block_ + blockLength_, p, n);
    blockLength_ += n;
    bitCount_ += uint64_t(n) * 8;
    p += n;
    length -= n;
    if (blockLength_ == 64) ProcessBlock();
  }
}

void SHA1::finalize(uint32_t digest[5]) {
  uint64_t bits = bitCount_;
  block_[blockLength_++] = 0x80;
  if (blockLength_ > 56) {
    while (blockLength_ < 64) block_[blockLength_++] = 0;
    ProcessBlock();
  }
  while (blockLength_ < 56) block_[blockLength_++] = 0;
  for (int i = 7; i >= 0; --i) block_[blockLength_++] = uint8_t(bits >> (8 * i));
  ProcessBlock();
  std::memcpy(digest, h_, sizeof(h_));
  reset();
}

void SHA1::finalize(uint8_t digest[20]) {
  uint32_t words[5];
  finalize(words);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = uint8_t(words[i] >> 24);
    digest[4 * i + 1] = uint8_t(words[i] >> 16);
    digest[4 * i + 2] = uint8_t(words[i] >> 8);
    digest[4 * i + 3] = uint8_t(words[i]);
  }
}
}  // namespace sha1
