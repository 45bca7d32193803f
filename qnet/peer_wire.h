// The peer datagrams ("QNPP") and the reflector's bind exchange ("QNPB"), built and read
// over byte spans with no socket, so the agent and the fuzzer share one reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qnet::peerwire {

inline constexpr uint8_t kMagic[4] = {'Q', 'N', 'P', 'P'};
inline constexpr uint8_t kBindMagic[4] = {'Q', 'N', 'P', 'B'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kMaxPayload = 2020;
inline constexpr size_t kMaxDatagram = 2048;
inline constexpr size_t kBindRequestSize = 64;
inline constexpr size_t kBindReplyMin = 30;

enum Type : uint8_t { kProbe = 1, kProbeAck = 2, kPing = 3, kPong = 4, kData = 5 };
enum BindType : uint8_t { kBindRequest = 1, kBindReply = 2 };

struct Header {
  uint8_t type = 0;
  uint64_t session = 0;
  uint64_t sender = 0;
  uint32_t nonce = 0;
};

struct BindReply {
  std::array<uint8_t, 16> token{};
  uint8_t family = 0;
  uint16_t port = 0;
  uint32_t ip = 0;
};

// Writes the 28-byte header into `out` (at least kHeaderSize bytes).
void WriteHeader(std::span<uint8_t> out, const Header& h);
// True for at least 28 bytes starting "QNPP" with version 1; the type is not checked.
bool ReadHeader(std::span<const uint8_t> in, Header& out);

void WriteBindRequest(std::span<uint8_t, kBindRequestSize> out,
                      const std::array<uint8_t, 16>& token);
// True for "QNPB", version 1, type 1 and 64 bytes or more (what a reflector reads).
bool ReadBindRequest(std::span<const uint8_t> in, std::array<uint8_t, 16>& token);
// Writes a reply of kBindReplyMin bytes.
void WriteBindReply(std::span<uint8_t, kBindReplyMin> out, const BindReply& r);
// True for at least 30 bytes of "QNPB", version 1, type 2; the token and family are the
// caller's to check.
bool ReadBindReply(std::span<const uint8_t> in, BindReply& out);

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) << 32 | GetU32(p + 4); }

}  // namespace qnet::peerwire
