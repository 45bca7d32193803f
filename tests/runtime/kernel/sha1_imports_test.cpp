/*
 * Checks SHA-1 at two levels against the same known digests: the loader's C++ class, then the
 * guest imports, which keep their progress in an 88-byte record in guest memory. RandomSplits cuts
 * the messages into pieces for both, from generators with fixed seeds, so a failing split comes
 * back on the next run. For the imports, Arg loads a register and Call runs the function; a record
 * goes through Init, then Update for each piece, then Final. The last tests cover hashing three
 * buffers in one call, and null or out-of-range pointers.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/loader/sha1.h"
#include "tests/support/guest_call.h"

namespace {
struct Vector {
  std::string message;
  const char* digest;
};

// Other tests pick entries by index: 0 is "abc", 1 the 56-byte message and 2 the million bytes.
// Keep those places when adding a vector. The list is static, so the long string is built once.
const std::vector<Vector>& FipsVectors() {
  static const std::vector<Vector> v = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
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

// Split points that hit every block boundary case: empty pieces, single bytes, pieces
// that end exactly on a block and pieces that span several blocks.
std::vector<size_t> RandomSplits(size_t length, std::mt19937& rng) {
  std::vector<size_t> pieces;
  std::uniform_int_distribution<int> kind(0, 4);
  size_t done = 0;
  // An empty message gives no pieces at all. A zero-length piece does not advance the loop; it
  // ends because the other kinds keep coming up.
  while (done < length) {
    size_t n;
    switch (kind(rng)) {
      case 0:
        n = 0;
        break;
      case 1:
        n = 1;
        break;
      case 2:
        // Fills up the current block: at done = 100 the piece is 64 - 36 = 28 bytes and ends at
        // 128. On a boundary it is a whole block of 64.
        n = 64 - done % 64;
        break;
      case 3:
        n = std::uniform_int_distribution<size_t>(1, 63)(rng);
        break;
      default:
        n = std::uniform_int_distribution<size_t>(64, 40000)(rng);
        break;
    }
    // Cuts the last piece so that the pieces add up to exactly the message length.
    n = std::min(n, length - done);
    pieces.push_back(n);
    done += n;
  }
  return pieces;
}

TEST(Sha1, FipsVectorsWithRandomSplits) {
  std::mt19937 rng(180);
  for (const Vector& v : FipsVectors()) {
    // The generator runs on between rounds, so each round draws new splits.
    for (int round = 0; round < 8; ++round) {
      sha1::SHA1 sha;
      size_t at = 0;
      for (size_t n : RandomSplits(v.message.size(), rng)) {
        // Single bytes take the other entry point, so both are mixed within one message and must
        // share the same block position.
        if (n == 1)
          sha.processByte(uint8_t(v.message[at]));
        else
          sha.processBytes(v.message.data() + at, n);
        at += n;
      }
      uint8_t digest[20];
      sha.finalize(digest);
      EXPECT_EQ(Hex(digest, 20), v.digest) << v.message.size() << " bytes, round " << round;
    }
  }
}

TEST(Sha1, SaveAndRestoreResumeTheSameMessage) {
  const std::string& m = FipsVectors()[2].message;
  sha1::SHA1 first;
  // 100003 is 1562 * 64 + 35, so the state is saved with 35 bytes waiting in a partly filled
  // block. Restore needs the byte count as well as the hash words and the block to carry on from
  // there.
  first.processBytes(m.data(), 100003);
  uint32_t h[5];
  uint8_t block[64];
  first.save(h, block);
  sha1::SHA1 second;
  second.restore(h, 100003, block);
  second.processBytes(m.data() + 100003, m.size() - 100003);
  uint8_t digest[20];
  second.finalize(digest);
  EXPECT_EQ(Hex(digest, 20), FipsVectors()[2].digest);
}

// The guest imports over the 88-byte state record, fed in random splits.
TEST(XeCryptSha, InitUpdateFinalMatchesFipsVectors) {
  std::mt19937 rng(1);
  for (const Vector& v : FipsVectors()) {
    GuestCall g;
    uint32_t state = g.Alloc(88);
    uint32_t data = v.message.empty() ? 0 : g.Bytes(v.message.data(), v.message.size());
    uint32_t digest = g.Alloc(20);
    g.Arg(1, state);
    g.Call(__imp__XeCryptShaInit);
    EXPECT_EQ(g.ctx.r3.u64, state);
    // The first word of the record counts the bytes fed; the hash words follow, and 0x67452301 is
    // SHA-1's first initial value.
    EXPECT_EQ(g.U32(state + 4), 0x67452301u);
    size_t at = 0;
    for (size_t n : RandomSplits(v.message.size(), rng)) {
      g.Arg(1, state);
      // An empty piece is passed with a null pointer and must change nothing.
      g.Arg(2, n == 0 ? 0 : data + at);
      g.Arg(3, n);
      g.Call(__imp__XeCryptShaUpdate);
      at += n;
    }
    EXPECT_EQ(g.U32(state), uint32_t(v.message.size())) << "the count of bytes fed";
    // Final has to pad and finish on a copy, since the whole record is compared with this one
    // afterwards.
    uint8_t before[88];
    std::memcpy(before, g.base + state, 88);
    g.Arg(1, state);
    g.Arg(2, digest);
    g.Arg(3, 20);
    g.Call(__imp__XeCryptShaFinal);
    EXPECT_EQ(Hex(g.base + digest, 20), v.digest) << v.message.size();
    EXPECT_EQ(std::memcmp(before, g.base + state, 88), 0) << "Final leaves the record alone";
  }
}

TEST(XeCryptSha, OneCallOverThreeBuffers) {
  GuestCall g;
  const std::string& m = FipsVectors()[1].message;  // 56 bytes
  uint32_t data = g.Bytes(m.data(), m.size());
  uint32_t digest = g.Alloc(24);
  // Four bytes more than a digest, so that a write past the 20th shows.
  std::memset(g.base + digest, 0xEE, 24);
  // The 56 bytes go in as 10 + 40 + 6, each part a pointer and a length.
  g.Arg(1, data);
  g.Arg(2, 10);
  g.Arg(3, data + 10);
  g.Arg(4, 40);
  g.Arg(5, data + 50);
  g.Arg(6, 6);
  g.Arg(7, digest);
  g.Arg(8, 20);
  g.Call(__imp__XeCryptSha);
  EXPECT_EQ(Hex(g.base + digest, 20), FipsVectors()[1].digest);
  EXPECT_EQ(g.base[digest + 20], 0xEE);

  // "abc" in the first pair; a null second pair and a zero-length third are left out;
  // a digest size of 8 writes 8 bytes.
  uint32_t abc = g.Str("abc");
  std::memset(g.base + digest, 0xEE, 24);
  g.Arg(1, abc);
  g.Arg(2, 3);
  // Nonzero on purpose: the null pointer alone must make the pair be skipped. Register 7 still
  // holds the digest address from the first call.
  g.Arg(3, 0);
  g.Arg(4, 99);
  g.Arg(5, data);
  g.Arg(6, 0);
  g.Arg(8, 8);
  g.Call(__imp__XeCryptSha);
  // Eight bytes are the first 16 hex digits.
  EXPECT_EQ(Hex(g.base + digest, 8), std::string(FipsVectors()[0].digest).substr(0, 16));
  EXPECT_EQ(g.base[digest + 8], 0xEE);
}

TEST(XeCryptSha, NullPointersDoNothing) {
  GuestCall g;
  g.Arg(1, 0);
  g.Call(__imp__XeCryptShaInit);
  uint32_t state = g.Alloc(88);
  g.Arg(1, state);
  g.Call(__imp__XeCryptShaInit);
  g.Arg(2, 0);
  g.Arg(3, 5);  // length without data: not fed
  g.Call(__imp__XeCryptShaUpdate);
  EXPECT_EQ(g.U32(state), 0u);
  g.Arg(2, 0);
  g.Call(__imp__XeCryptShaFinal);
  // With no digest address the call only has to return.
  g.Arg(7, 0);
  g.Call(__imp__XeCryptSha);
}

TEST(XeCryptSha, RangesIntoPageZeroOrPastTheTopAreRefused) {
  GuestCall g;
  const uint32_t state = g.Alloc(88);
  const uint32_t digest = g.Alloc(20);
  // A record that would end past 4 GiB is not one.
  g.Arg(1, 0xFFFFFFC0);
  g.Call(__imp__XeCryptShaInit);
  EXPECT_EQ(g.U32(0xFFFFFFC4), 0u);
  // One range starts in page zero, one needs 32 bytes where 16 remain, and one has an end that
  // wraps to 0xFFFFFFFE in 32 bits.
  const struct {
    uint32_t data;
    uint32_t length;
  } rows[] = {{0x00000010, 4}, {0xFFFFFFF0, 0x20}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& row : rows) {
    // A fresh record for each row, so its count starts at 0.
    g.Arg(1, state);
    g.Call(__imp__XeCryptShaInit);
    g.Arg(1, state);
    g.Arg(2, row.data);
    g.Arg(3, row.length);
    g.Call(__imp__XeCryptShaUpdate);
    EXPECT_EQ(g.U32(state), 0u) << std::hex << row.data << ": nothing fed, nothing counted";
    g.Arg(1, row.data);
    g.Arg(2, row.length);
    g.Arg(3, 0);
    g.Arg(5, 0);
    g.Arg(7, digest);
    g.Arg(8, 20);
    g.Put32(digest, 0xA5A5A5A5);
    g.Call(__imp__XeCryptSha);
    EXPECT_EQ(g.U32(digest), 0xA5A5A5A5u) << std::hex << row.data << ": no partial digest";
  }
  // A digest that would end past 4 GiB is not written.
  g.Arg(1, 0);
  // All three inputs are null, which is allowed, so the digest's range is the only reason to
  // refuse: 20 bytes at 0xFFFFFFF0, where 16 remain.
  g.Arg(3, 0);
  g.Arg(5, 0);
  g.Arg(7, 0xFFFFFFF0);
  g.Arg(8, 20);
  g.Call(__imp__XeCryptSha);
  EXPECT_EQ(g.U32(0xFFFFFFF0), 0u);
}
}  // namespace
