// The digest class over libcrypto's compression: saved states resume at every block
// boundary case and the saved buffer keeps the bytes a guest state record shows.
#include "runtime/loader/sha1.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
struct Vector {
  std::string message;
  const char* digest;
};

const std::vector<Vector>& FipsVectors() {
  static const std::vector<Vector> v = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return v;
}

std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST(Sha1, FipsVectorsInOnePieceAndBytewise) {
  for (const Vector& v : FipsVectors()) {
    sha1::SHA1 whole;
    whole.processBytes(v.message.data(), v.message.size());
    uint8_t digest[20];
    whole.finalize(digest);
    EXPECT_EQ(Hex(digest, 20), v.digest) << v.message.size() << " bytes in one piece";
    if (v.message.size() > 1000) continue;
    sha1::SHA1 bytes;
    for (char c : v.message) bytes.processByte(uint8_t(c));
    bytes.finalize(digest);
    EXPECT_EQ(Hex(digest, 20), v.digest) << v.message.size() << " bytes one at a time";
  }
}

TEST(Sha1, SaveAndRestoreAtEveryBlockBoundaryCase) {
  for (const Vector& v : FipsVectors()) {
    for (size_t split : {0, 1, 63, 64, 65}) {
      if (split > v.message.size()) continue;
      sha1::SHA1 first;
      first.processBytes(v.message.data(), split);
      uint32_t h[5];
      uint8_t block[64];
      first.save(h, block);
      // The pending bytes sit at the start of the saved buffer.
      EXPECT_EQ(std::memcmp(block, v.message.data() + (split - split % 64), split % 64), 0)
          << split;
      sha1::SHA1 second;
      second.restore(h, split, block);
      second.processBytes(v.message.data() + split, v.message.size() - split);
      uint8_t digest[20];
      second.finalize(digest);
      EXPECT_EQ(Hex(digest, 20), v.digest) << v.message.size() << " bytes split at " << split;
    }
  }
}

// Whole blocks taken straight from the input still leave the buffer as byte-wise feeding
// does: each slot holds the last byte fed at its offset mod 64.
TEST(Sha1, SavedBufferHoldsTheLastBytesAtTheirOffsets) {
  std::string m;
  for (int i = 0; i < 300; ++i) m += char(i * 7 + 3);
  for (size_t length : {64, 65, 127, 128, 200, 300}) {
    for (size_t first : {0, 1, 63, 64, 65}) {
      if (first > length) continue;
      sha1::SHA1 sha;
      sha.processBytes(m.data(), first);
      sha.processBytes(m.data() + first, length - first);
      uint32_t h[5];
      uint8_t block[64];
      sha.save(h, block);
      for (size_t slot = 0; slot < 64; ++slot) {
        size_t at = (length - 1) / 64 * 64 + slot;
        if (at >= length) at -= 64;
        EXPECT_EQ(block[slot], uint8_t(m[at]))
            << length << " bytes, " << first << " first, slot " << slot;
      }
    }
  }
}
}  // namespace
