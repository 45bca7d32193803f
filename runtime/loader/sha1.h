// Incremental SHA-1: the loader's block digests, the title's XeCryptSha* and the
// WebSocket handshake all use this one implementation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sha1 {
class SHA1 {
 public:
  SHA1() { reset(); }
  virtual ~SHA1() = default;

  void reset();
  void processByte(uint8_t byte);
  void processBytes(const void* data, size_t length);
  // Ends the message; the five digest words in host order.
  void finalize(uint32_t digest[5]);
  // Ends the message; the 20 digest bytes, big-endian word order.
  void finalize(uint8_t digest[20]);

  // Resumes a message from a saved state: the chaining words, the count of bytes fed so
  // far and the 64-byte block buffer, whose first byteCount mod 64 bytes are pending.
  void restore(const uint32_t h[5], uint64_t byteCount, const uint8_t block[64]);
  // The chaining words and the block buffer of an unfinished message.
  void save(uint32_t h[5], uint8_t block[64]) const;

 private:
  void ProcessBlock();

  uint32_t h_[5];
  uint8_t block_[64];
  size_t blockLength_;
  uint64_t bitCount_;
};
}  // namespace sha1
