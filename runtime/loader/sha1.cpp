#include "runtime/loader/sha1.h"

#include <algorithm>
#include <cstring>

// The one-shot digest API hides the chaining words this class must save and restore.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace sha1 {
namespace {
// libcrypto's block function picks the CPU's SHA instructions where present. Only its
// compression is used: the chaining words live here, so a state can be saved and resumed.
void Compress(uint32_t h[5], const uint8_t* blocks, size_t count) {
  SHA_CTX c;
  std::memset(&c, 0, sizeof(c));
  c.h0 = h[0];
  c.h1 = h[1];
  c.h2 = h[2];
  c.h3 = h[3];
  c.h4 = h[4];
  SHA1_Update(&c, blocks, count * 64);
  h[0] = c.h0;
  h[1] = c.h1;
  h[2] = c.h2;
  h[3] = c.h3;
  h[4] = c.h4;
}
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
  Compress(h_, block_, 1);
  blockLength_ = 0;
}

void SHA1::processByte(uint8_t byte) {
  block_[blockLength_++] = byte;
  bitCount_ += 8;
  if (blockLength_ == 64) ProcessBlock();
}

// Whole blocks go straight from the caller's bytes to the library; the block buffer still
// ends holding the last bytes fed at their offsets mod 64, as a saved state shows them.
void SHA1::processBytes(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bitCount_ += uint64_t(length) * 8;
  if (blockLength_ != 0) {
    size_t n = std::min(64 - blockLength_, length);
    std::memcpy(block_ + blockLength_, p, n);
    blockLength_ += n;
    p += n;
    length -= n;
    if (blockLength_ < 64) return;
    ProcessBlock();
  }
  size_t blocks = length / 64;
  if (blocks != 0) {
    Compress(h_, p, blocks);
    std::memcpy(block_, p + (blocks - 1) * 64, 64);
    p += blocks * 64;
    length -= blocks * 64;
  }
  std::memcpy(block_, p, length);
  blockLength_ = length;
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
