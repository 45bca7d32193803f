/*
 * Packs and unpacks peer datagram headers and the bind request and reply at fixed byte offsets.
 * Each reader checks length, magic and version before it fills its output, so a refused packet
 * leaves the output unchanged.
 */
#include "qnet/peer_wire.h"

#include <cstring>

namespace qnet::peerwire {

// Writes 28 bytes without checking the span, so the caller must supply at least that many.
void WriteHeader(std::span<uint8_t> out, const Header& h) {
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  p[4] = kVersion;
  p[5] = h.type;
  p[6] = 0;
  p[7] = 0;
  PutU64(p + 8, h.session);
  PutU64(p + 16, h.sender);
  PutU32(p + 24, h.nonce);
}

bool ReadHeader(std::span<const uint8_t> in, Header& out) {
  if (in.size() < kHeaderSize) return false;
  const uint8_t* p = in.data();
  // Bytes 6 and 7, written as zero, are not checked here.
  if (std::memcmp(p, kMagic, 4) != 0 || p[4] != kVersion) return false;
  out.type = p[5];
  out.session = GetU64(p + 8);
  out.sender = GetU64(p + 16);
  out.nonce = GetU32(p + 24);
  return true;
}

void WriteBindRequest(std::span<uint8_t, kBindRequestSize> out,
                      const std::array<uint8_t, 16>& token) {
  // Clearing first sends every byte not set below as zero.
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), kBindMagic, 4);
  out[4] = kVersion;
  out[5] = kBindRequest;
  std::memcpy(out.data() + 8, token.data(), 16);
}

bool ReadBindRequest(std::span<const uint8_t> in, std::array<uint8_t, 16>& token) {
  if (in.size() < kBindRequestSize) return false;
  const uint8_t* p = in.data();
  // Requests and replies share one magic; byte 5 tells them apart.
  if (std::memcmp(p, kBindMagic, 4) != 0 || p[4] != kVersion || p[5] != kBindRequest) return false;
  std::memcpy(token.data(), p + 8, 16);
  return true;
}

void WriteBindReply(std::span<uint8_t, kBindReplyMin> out, const BindReply& r) {
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), kBindMagic, 4);
  out[4] = kVersion;
  out[5] = kBindReply;
  out[7] = r.family;
  std::memcpy(out.data() + 8, r.token.data(), 16);
  PutU16(out.data() + 24, r.port);
  // The address follows the two-byte port directly, filling bytes 26 to 29.
  PutU32(out.data() + 26, r.ip);
}

bool ReadBindReply(std::span<const uint8_t> in, BindReply& out) {
  // A longer reply is accepted and its extra bytes are ignored.
  if (in.size() < kBindReplyMin) return false;
  const uint8_t* p = in.data();
  if (std::memcmp(p, kBindMagic, 4) != 0 || p[4] != kVersion || p[5] != kBindReply) return false;
  out.family = p[7];
  std::memcpy(out.token.data(), p + 8, 16);
  out.port = GetU16(p + 24);
  out.ip = GetU32(p + 26);
  return true;
}

}  // namespace qnet::peerwire
