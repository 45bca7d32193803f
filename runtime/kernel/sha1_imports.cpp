// The title's SHA-1 imports, over the guest's 88-byte state record.
#include <algorithm>
#include <cstring>

#include "runtime/cpu/core/imports.h"
#include "runtime/loader/sha1.h"

namespace {
struct _XECRYPT_SHA_STATE {
  be<uint32_t> count;
  be<uint32_t> state[5];
  uint8_t buffer[64];
};
static_assert(sizeof(_XECRYPT_SHA_STATE) == 88);

// Feeds a guest range; false (nothing fed) when the range touches the null page or runs
// past the top of guest memory, where a wrapped range would read page 0.
bool Feed(sha1::SHA1& sha, uint8_t* base, uint32_t data, uint32_t length) {
  if (length == 0) return true;
  const uint8_t* bytes = MmGetHostRange(data, length, base);
  if (bytes == nullptr) return false;
  sha.processBytes(bytes, length);
  return true;
}

sha1::SHA1 Resume(const _XECRYPT_SHA_STATE& s) {
  uint32_t h[5];
  for (int i = 0; i < 5; ++i) h[i] = s.state[i];
  sha1::SHA1 sha;
  sha.restore(h, s.count, s.buffer);
  return sha;
}

void WriteDigest(sha1::SHA1& sha, uint8_t* base, uint32_t out, uint32_t size) {
  uint8_t digest[20];
  sha.finalize(digest);
  const uint32_t n = std::min<uint32_t>(size, 20);
  uint8_t* to = MmGetHostRange(out, n, base);
  if (to != nullptr) std::memcpy(to, digest, n);
}

constexpr uint32_t kInitialChain[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
}  // namespace

TG_IMPORT(XeCryptShaInit) {
  auto* s = GuestArgs{ctx, base}.Ptr<_XECRYPT_SHA_STATE>(1, sizeof(_XECRYPT_SHA_STATE));
  if (s == nullptr) return;
  s->count = 0;
  for (int i = 0; i < 5; ++i) s->state[i] = kInitialChain[i];
}

TG_IMPORT(XeCryptShaUpdate) {
  GuestArgs a{ctx, base};
  auto* s = a.Ptr<_XECRYPT_SHA_STATE>(1, sizeof(_XECRYPT_SHA_STATE));
  uint32_t data = a.U32(2);
  uint32_t length = a.U32(3);
  if (s == nullptr || (length != 0 && data == 0)) return;
  // The record's count is 32-bit: the resumed message length is taken modulo 2^32 bytes.
  sha1::SHA1 sha = Resume(*s);
  if (!Feed(sha, base, data, length)) return;
  uint32_t h[5];
  sha.save(h, s->buffer);
  for (int i = 0; i < 5; ++i) s->state[i] = h[i];
  s->count = s->count + length;
}

TG_IMPORT(XeCryptShaFinal) {
  GuestArgs a{ctx, base};
  auto* s = a.Ptr<_XECRYPT_SHA_STATE>(1, sizeof(_XECRYPT_SHA_STATE));
  uint32_t out = a.U32(2);
  if (s == nullptr || out == 0) return;
  sha1::SHA1 sha = Resume(*s);
  WriteDigest(sha, base, out, a.U32(3));
}

TG_IMPORT(XeCryptSha) {
  GuestArgs a{ctx, base};
  uint32_t out = a.U32(7);
  if (out == 0) return;
  sha1::SHA1 sha;
  for (int pair = 0; pair < 3; ++pair) {
    uint32_t data = a.U32(1 + 2 * pair);
    uint32_t length = a.U32(2 + 2 * pair);
    if (data == 0 || (pair == 2 && length == 0)) continue;
    // A digest of only part of the message would be a wrong one: none is written.
    if (!Feed(sha, base, data, length)) return;
  }
  WriteDigest(sha, base, out, a.U32(8));
}
