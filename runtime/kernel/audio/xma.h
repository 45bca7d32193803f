// The XMA2 packet decoder, the host side of each XMA context and the decode loop, shared by
// the files of this folder and their tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct XmaDecoder;

// --- packet decoder (libavcodec's xma2) ---

bool Xma_CodecAvailable();
// A decoder for `channels` at `rate` Hz; null (with its line) when the library cannot open one.
XmaDecoder* Xma_Create(int channels, int rate);
void Xma_Destroy(XmaDecoder* decoder);
// The library's codec context of an open decoder.
const AVCodecContext* Xma_CodecContext(const XmaDecoder* decoder);
// Decodes one packet and appends its samples, interleaved; the number of floats appended,
// or -1 when there is no decoder or the library refuses the packet.
int Xma_DecodePacket(XmaDecoder* decoder, const uint8_t* packet, size_t bytes,
                     std::vector<float>& out);
// Appends one decoded frame's float samples, channel after channel per sample.
void AppendFrame(const AVFrame* frame, int channels, std::vector<float>& out);
// Decodes up to 16 whole packets and flushes, then prints their level; true when some
// sound came out.
bool Xma_Validate(const uint8_t* bytes, size_t length, int channels, int rate);

// Whether the n-th occurrence (from 1) of a repeated warning prints: the first 8, then
// the powers of two.
inline bool Xma_RepeatPrints(uint64_t n) { return n <= 8 || (n & (n - 1)) == 0; }

// The decoder as the decode loop calls it; tests put a scripted decoder in its place.
struct XmaDecoderOps {
  XmaDecoder* (*create)(int channels, int rate);
  void (*destroy)(XmaDecoder* decoder);
  int (*decode)(XmaDecoder* decoder, const uint8_t* packet, size_t bytes, std::vector<float>& out);
  bool (*validate)(const uint8_t* bytes, size_t length, int channels, int rate);
};
inline constexpr XmaDecoderOps kXmaLibavcodecOps{Xma_Create, Xma_Destroy, Xma_DecodePacket,
                                                 Xma_Validate};
// The decoder in use (libavcodec's unless a test replaced it); change it only while no
// poll runs.
extern XmaDecoderOps g_xmaDecoderOps;

// --- contexts ---

inline constexpr uint32_t kXmaContextCount = 320;
inline constexpr uint32_t kXmaContextBytes = 64;

// Host state of one context slot; reset when the slot is released.
struct XmaHostCtx {
  XmaDecoder* decoder = nullptr;
  uint32_t channels = 0;
  uint32_t rate = 0;
  std::vector<float> pcm;  // interleaved, decoded but not yet written out
  size_t consumed = 0;     // floats at the front of pcm already in the ring
  bool validated = false;
  bool declined = false;  // final for this context's life
  uint32_t loopLogs = 0;
  uint64_t framesWritten = 0;
  uint64_t starvedPolls = 0;
  float peak = 0.0f;
  uint64_t packetsFed = 0;
  uint64_t packetsRefused = 0;
  uint64_t samples = 0;
  uint64_t ringFull = 0;
  bool firstPacketLogged = false;
  // Audio substitution state.
  int32_t substSound = -1;
  uint32_t substNextStart = 0;
  uint64_t substPackets = 0;
};

extern std::mutex g_xmaMutex;
extern std::atomic<uint32_t> g_xmaContextArray;
extern std::atomic<uint8_t> g_xmaContextUsed[kXmaContextCount];
extern XmaHostCtx g_xmaHost[kXmaContextCount];
// Set before the decode thread starts; it runs while this is set.
extern std::atomic<bool> g_xmaDecodeRunning;

// Allocates and publishes the context array once; false when the physical arena is full.
bool Xma_AllocateContextArray();
// Destroys a slot's decoder and resets its host state; call under g_xmaMutex.
void Xma_ResetHost(unsigned slot);

// The guest address a physical address in a context stands for.
inline uint32_t Xma_MapAddress(uint32_t address) {
  return address < 0xA0000000u ? (address & 0x1FFFFFFFu) | 0xA0000000u : address;
}
// Non-zero, word-aligned and with room for one packet below 4 GiB.
inline bool Xma_UsableAddress(uint32_t address) {
  return address != 0 && address % 4 == 0 && Xma_MapAddress(address) <= 0xFFFFF800u;
}

// --- decode loop ---

// One poll of the decode thread: every context in use, then the statistics step.
void Xma_DecodePoll();
// The decode thread's body (runs while the decoder is marked running).
void XmaDecodeThread();

// --- audio substitution (the packet step's hook) ---

// Loads the substitutions once, at decode-thread start.
void XmaSubst_Load();
// May replace the floats a packet just appended, from pcm[firstFloat] on.
void XmaSubst_Swap(unsigned slot, XmaHostCtx& host, const uint8_t* packet, int channels,
                   size_t firstFloat);
