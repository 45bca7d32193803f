// Scenes of the XMA decoder: the context array and its imports, a mono bank decoded into a
// ring the scene drains, a stereo loop and buffer flip, a declined context that plays once
// re-created, and a voice switched from mono to stereo at another rate.
#include <cstring>
#include <initializer_list>

#include "standin.h"

namespace {
constexpr uint32_t kFrame = 0x2000;
constexpr uint32_t kRegister = 0x7FEA1800;
constexpr uint32_t kContexts = 320;
constexpr uint32_t kPacket = 2048;
constexpr uint32_t kBankHeader = 16;
constexpr uint32_t kMonoPackets = 64;
constexpr uint32_t kStereoPackets = 96;
constexpr uint32_t kWaitMs = 4000;

#define K(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, 0x829BC004)

// Context words are shared with the decoder as they are with the hardware.
uint32_t Word(uint8_t* base, uint32_t context, unsigned i) {
  return __builtin_bswap32(
      __atomic_load_n(reinterpret_cast<uint32_t*>(base + context + 4 * i), __ATOMIC_ACQUIRE));
}
void SetWord(uint8_t* base, uint32_t context, unsigned i, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base + context + 4 * i), __builtin_bswap32(value),
                   __ATOMIC_RELEASE);
}
void OrWord(uint8_t* base, uint32_t context, unsigned i, uint32_t bits) {
  __atomic_fetch_or(reinterpret_cast<uint32_t*>(base + context + 4 * i), __builtin_bswap32(bits),
                    __ATOMIC_ACQ_REL);
}

constexpr uint32_t kIn0Valid = 1u << 20, kIn1Valid = 1u << 21, kOutValid = 1u << 31;
uint32_t WriteOffset(uint32_t w0) { return w0 >> 27; }
uint32_t LoopCount(uint32_t w0) { return (w0 >> 12) & 0xFF; }
uint32_t PacketIndex(uint32_t w2) { return (w2 >> 14) & 0xFFF; }
uint32_t Physical(uint32_t va) { return va & 0x1FFFFFFFu; }

// Word 0 for a buffer-0 packet count, loop count, valid bits and ring size (write offset 0).
uint32_t Word0(uint32_t packets, uint32_t loops, uint32_t valid, uint32_t blocks) {
  return packets | loops << 12 | valid | blocks << 22;
}
// Word 1 for a buffer-1 packet count, rate index and channels, output valid.
uint32_t Word1(uint32_t packets, uint32_t rateIndex, bool stereo) {
  return packets | rateIndex << 27 | (stereo ? 1u << 29 : 0u) | kOutValid;
}

struct Scratch {
  uint32_t attributes, name, text, out, iosb, word, interval;
  explicit Scratch(uint32_t sp)
      : attributes(sp + 0x100),
        name(sp + 0x110),
        text(sp + 0x120),
        out(sp + 0x200),
        iosb(sp + 0x208),
        word(sp + 0x220),
        interval(sp + 0x228) {}
};

void Sleep(PPCContext& ctx, uint8_t* base, const Scratch& s, uint32_t ms) {
  PPC_STORE_U64(s.interval, uint64_t(-int64_t(ms) * 10000));
  K(KeDelayExecutionThread, 1, 0, s.interval);
}

uint32_t Physical(PPCContext& ctx, uint8_t* base, uint32_t bytes) {
  const uint32_t b = K(MmAllocatePhysicalMemoryEx, 0, bytes, 4, 0, 0xFFFFFFFF, 0x1000);
  if (b != 0) std::memset(base + b, 0, bytes);
  return b;
}

// Reads a bank of the game data into physical memory; the address of its first packet, or 0.
uint32_t LoadBank(PPCContext& ctx, uint8_t* base, const Scratch& s, const char* path,
                  uint32_t packets) {
  const uint32_t bytes = kBankHeader + packets * kPacket;
  const uint32_t at = Physical(ctx, base, bytes + kPacket);
  if (at == 0) return 0;
  PPC_STORE_U32(ctx.r1.u32 + 0x54, 0x40);
  const uint32_t attributes = StandinObjectAttributes(base, s.attributes, s.name, s.text, path);
  if (K(NtCreateFile, s.out, 0x80000000u, attributes, s.iosb, 0, 0, 1, 1) != 0) return 0;
  const uint32_t h = PPC_LOAD_U32(s.out);
  // The packets land on a 2,048-byte boundary, as the title's banks do.
  const uint32_t file = at + kPacket - kBankHeader;
  const bool read =
      K(NtReadFile, h, 0, 0, 0, s.iosb, file, bytes, 0) == 0 && PPC_LOAD_U32(s.iosb + 4) == bytes;
  K(NtClose, h);
  if (!read || std::memcmp(base + file, "XMAB", 4) != 0) return 0;
  return at + kPacket;
}

uint32_t Create(PPCContext& ctx, uint8_t* base, const Scratch& s) {
  return K(XMACreateContext, s.word) == 0 ? PPC_LOAD_U32(s.word) : 0;
}

// Whether any ring sample is the one value the clamp rule never writes.
bool HasMinus32768(uint8_t* base, uint32_t ring, uint32_t blocks) {
  for (uint32_t i = 0; i < blocks * 256; i += 2)
    if (PPC_LOAD_U16(ring + i) == 0x8000) return true;
  return false;
}

bool AllZero(uint8_t* base, uint32_t at, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i)
    if (PPC_LOAD_U8(at + i) != 0) return false;
  return true;
}

uint32_t Sum(uint8_t* base, uint32_t at, uint32_t bytes) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < bytes; ++i) sum = sum * 31 + PPC_LOAD_U8(at + i);
  return sum;
}

// The scene drains the ring: the read offset follows the write offset and a full ring is
// handed back.
// The long waits give up only after kWaitMs polls without progress (the context's first and
// third words unchanged), so a decoder slowed by a loaded machine still finishes.
class Stall {
 public:
  bool Going(uint8_t* base, uint32_t context) {
    const uint64_t now = uint64_t(Word(base, context, 0)) << 32 | Word(base, context, 2);
    if (now != last_) {
      last_ = now;
      idle_ = 0;
    }
    return idle_++ < kWaitMs;
  }

 private:
  uint64_t last_ = ~0ull;
  uint32_t idle_ = 0;
};

void Drain(uint8_t* base, uint32_t context) {
  const uint32_t w0 = Word(base, context, 0);
  SetWord(base, context, 9, WriteOffset(w0));
  OrWord(base, context, 1, kOutValid);
}
}  // namespace

// 830: the array published at the decoder register, 320 contexts and a refused 321st, a
// released slot handed out again, releases that are not ours, and no cell.
PPC_FUNC_IMPL(sub_829BC000) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t first = Create(ctx, base, s);
  STANDIN_CHECK(first != 0, 1);
  const uint32_t published = PPC_LOAD_U8(kRegister) | PPC_LOAD_U8(kRegister + 1) << 8 |
                             PPC_LOAD_U8(kRegister + 2) << 16 |
                             uint32_t(PPC_LOAD_U8(kRegister + 3)) << 24;
  STANDIN_CHECK(published == Physical(first), 2);
  STANDIN_CHECK(first >= 0xA0000000u, 3);
  for (uint32_t i = 1; i < kContexts; ++i) STANDIN_CHECK(Create(ctx, base, s) == first + 64 * i, 4);
  PPC_STORE_U32(s.word, 0xDEADBEEF);
  STANDIN_CHECK(K(XMACreateContext, s.word) == 0xC0000017u && PPC_LOAD_U32(s.word) == 0, 5);
  const uint32_t slot17 = first + 17 * 64;
  PPC_STORE_U32(slot17 + 8, 0x12345678);
  K(XMAReleaseContext, slot17);
  STANDIN_CHECK(Create(ctx, base, s) == slot17 && PPC_LOAD_U32(slot17 + 8) == 0, 6);
  K(XMAReleaseContext, slot17 + 4);  // not on a boundary: nothing is released
  STANDIN_CHECK(K(XMACreateContext, s.word) == 0xC0000017u, 7);
  STANDIN_CHECK(K(XMACreateContext, 0) == 0xC000000Du, 8);
  for (uint32_t i = 0; i < kContexts; ++i) K(XMAReleaseContext, first + 64 * i);
  STANDIN_CHECK(Create(ctx, base, s) == first, 9);
  K(XMAReleaseContext, first);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC000);

// 831: the mono bank through a 16-block ring that the scene drains each time it fills.
PPC_FUNC_IMPL(sub_829BC100) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t packets =
      LoadBank(ctx, base, s, "game:\\data\\standin\\xma_mono.bank", kMonoPackets);
  STANDIN_CHECK(packets != 0, 1);
  const uint32_t ring = Physical(ctx, base, 16 * 256);
  const uint32_t c = Create(ctx, base, s);
  STANDIN_CHECK(ring != 0 && c != 0, 2);
  SetWord(base, c, 5, Physical(packets));
  SetWord(base, c, 7, Physical(ring));
  SetWord(base, c, 0, Word0(kMonoPackets, 0, kIn0Valid, 16));
  SetWord(base, c, 1, Word1(0, 3, false));
  uint32_t fills = 0;
  bool retired = false;
  for (Stall stall; !retired && stall.Going(base, c);) {
    const uint32_t w0 = Word(base, c, 0), w1 = Word(base, c, 1), w2 = Word(base, c, 2);
    STANDIN_CHECK(PacketIndex(w2) != 6, 3);  // packet 5 skips packet 6
    STANDIN_CHECK(WriteOffset(w0) % 4 == 0, 4);
    if ((w1 & kOutValid) == 0) {
      ++fills;
      STANDIN_CHECK(WriteOffset(w0) == (Word(base, c, 9) & 31), 5);
      STANDIN_CHECK(!HasMinus32768(base, ring, 16), 6);
      const uint32_t sum = Sum(base, ring, 16 * 256);
      Sleep(ctx, base, s, 5);
      STANDIN_CHECK(Word(base, c, 0) == w0 && Word(base, c, 2) == w2, 7);
      STANDIN_CHECK(Sum(base, ring, 16 * 256) == sum, 8);
      Drain(base, c);
    }
    retired = (w0 & kIn0Valid) == 0;
    Sleep(ctx, base, s, 1);
  }
  STANDIN_CHECK(retired, 9);
  STANDIN_CHECK((Word(base, c, 2) & 0x03FFFFFF) == 0, 10);
  STANDIN_CHECK(fills >= 1, 11);
  K(XMAReleaseContext, c);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC100);

// 832: the stereo bank as two buffers, the first looped twice; a second context whose ring
// is too small for a stereo frame.
PPC_FUNC_IMPL(sub_829BC200) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t packets =
      LoadBank(ctx, base, s, "game:\\data\\standin\\xma_stereo.bank", kStereoPackets);
  STANDIN_CHECK(packets != 0, 1);
  const uint32_t ring = Physical(ctx, base, 16 * 256);
  const uint32_t small = Physical(ctx, base, 4 * 256);
  const uint32_t c = Create(ctx, base, s);
  const uint32_t d = Create(ctx, base, s);
  STANDIN_CHECK(ring != 0 && small != 0 && c != 0 && d != 0, 2);
  const uint32_t half = kStereoPackets / 2;
  SetWord(base, c, 5, Physical(packets));
  SetWord(base, c, 6, Physical(packets + half * kPacket));
  SetWord(base, c, 7, Physical(ring));
  SetWord(base, c, 0, Word0(half, 2, kIn0Valid | kIn1Valid, 16));
  SetWord(base, c, 1, Word1(half, 2, true));
  SetWord(base, d, 5, Physical(packets));
  SetWord(base, d, 7, Physical(small));
  SetWord(base, d, 0, Word0(half, 0, kIn0Valid, 4));
  SetWord(base, d, 1, Word1(0, 2, true));
  uint32_t lastLoops = 2;
  bool sawOne = false, done = false;
  for (Stall stall; !done && stall.Going(base, c);) {
    const uint32_t w0 = Word(base, c, 0);
    const uint32_t loops = LoopCount(w0);
    STANDIN_CHECK(loops <= lastLoops, 3);
    sawOne = sawOne || loops == 1;
    lastLoops = loops;
    // Until buffer 0 has played three times the voice stays on it.
    if ((Word(base, c, 4) >> 31) != 0) STANDIN_CHECK(loops == 0 && (w0 & kIn0Valid) == 0, 4);
    done = (w0 & (kIn0Valid | kIn1Valid)) == 0;
    Drain(base, c);
    Sleep(ctx, base, s, 1);
  }
  STANDIN_CHECK(done && sawOne && lastLoops == 0, 5);
  STANDIN_CHECK((Word(base, c, 4) >> 31) == 1, 6);
  STANDIN_CHECK((Word(base, c, 2) & 0x03FFFFFF) == 0, 7);
  STANDIN_CHECK(AllZero(base, small, 4 * 256), 8);
  STANDIN_CHECK(WriteOffset(Word(base, d, 0)) == 0 && Word(base, d, 2) == 0, 9);
  K(XMAReleaseContext, d);
  K(XMAReleaseContext, c);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC200);

// 833: an input address with no room for a packet is declined; the slot re-created with
// good addresses decodes.
PPC_FUNC_IMPL(sub_829BC300) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t packets =
      LoadBank(ctx, base, s, "game:\\data\\standin\\xma_mono.bank", kMonoPackets);
  const uint32_t ring = Physical(ctx, base, 16 * 256);
  const uint32_t c = Create(ctx, base, s);
  STANDIN_CHECK(packets != 0 && ring != 0 && c != 0, 1);
  SetWord(base, c, 5, 0xFFFFFC00u);
  SetWord(base, c, 7, Physical(ring));
  SetWord(base, c, 0, Word0(4, 0, kIn0Valid, 16));
  SetWord(base, c, 1, Word1(0, 3, false));
  Sleep(ctx, base, s, 20);
  STANDIN_CHECK(AllZero(base, ring, 16 * 256) && Word(base, c, 2) == 0, 2);
  STANDIN_CHECK(WriteOffset(Word(base, c, 0)) == 0, 3);
  K(XMAReleaseContext, c);
  STANDIN_CHECK(Create(ctx, base, s) == c, 4);
  SetWord(base, c, 5, Physical(packets));
  SetWord(base, c, 7, Physical(ring));
  SetWord(base, c, 0, Word0(kMonoPackets, 0, kIn0Valid, 16));
  SetWord(base, c, 1, Word1(0, 3, false));
  bool played = false;
  for (uint32_t ms = 0; ms < kWaitMs && !played; ++ms) {
    played = WriteOffset(Word(base, c, 0)) != 0 || (Word(base, c, 1) & kOutValid) == 0;
    Sleep(ctx, base, s, 1);
  }
  STANDIN_CHECK(played && !AllZero(base, ring, 16 * 256), 5);
  K(XMAReleaseContext, c);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC300);

// 834: a 44.1 kHz mono voice held at a full ring, switched to the 48 kHz stereo bank.
PPC_FUNC_IMPL(sub_829BC380) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t mono = LoadBank(ctx, base, s, "game:\\data\\standin\\xma_mono.bank", kMonoPackets);
  const uint32_t stereo =
      LoadBank(ctx, base, s, "game:\\data\\standin\\xma_stereo.bank", kStereoPackets);
  const uint32_t ring = Physical(ctx, base, 16 * 256);
  const uint32_t c = Create(ctx, base, s);
  STANDIN_CHECK(mono != 0 && stereo != 0 && ring != 0 && c != 0, 1);
  SetWord(base, c, 5, Physical(mono));
  SetWord(base, c, 7, Physical(ring));
  SetWord(base, c, 0, Word0(kMonoPackets, 0, kIn0Valid, 16));
  SetWord(base, c, 1, Word1(0, 2, false));
  bool full = false;
  for (uint32_t ms = 0; ms < kWaitMs && !full; ++ms) {
    full = (Word(base, c, 1) & kOutValid) == 0;
    if (!full) Sleep(ctx, base, s, 1);
  }
  STANDIN_CHECK(full, 2);
  // A full ring is left alone by the decoder, so the voice can be reprogrammed.
  std::memset(base + ring, 0, 16 * 256);
  SetWord(base, c, 5, Physical(stereo));
  SetWord(base, c, 2, 0);
  SetWord(base, c, 9, 0);
  SetWord(base, c, 0, Word0(kStereoPackets, 0, kIn0Valid, 16));
  SetWord(base, c, 1, Word1(0, 3, true));
  bool wrote = false;
  for (uint32_t ms = 0; ms < kWaitMs && !wrote; ++ms) {
    const uint32_t w0 = Word(base, c, 0);
    STANDIN_CHECK(WriteOffset(w0) % 8 == 0, 3);  // whole stereo frames only
    wrote = WriteOffset(w0) != 0 || (Word(base, c, 1) & kOutValid) == 0;
    Sleep(ctx, base, s, 1);
  }
  STANDIN_CHECK(wrote && !AllZero(base, ring, 8 * 256), 4);
  STANDIN_CHECK(!HasMinus32768(base, ring, 16), 5);
  K(XMAReleaseContext, c);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC380);

// --- the render driver: the title's mixing callback and the scenes that drive it ---

namespace {
constexpr uint32_t kCallback = 0x829BC700;
constexpr uint32_t kHandle = 0x41550000;
// The callback's state block, reached through the context cell.
constexpr uint32_t kStateEntries = 0x00;  // every call
constexpr uint32_t kStateCalls = 0x04;    // calls that made a frame (below the limit)
constexpr uint32_t kStateLimit = 0x08;
constexpr uint32_t kStateStall = 0x0C;     // the call index that sleeps 20 ms
constexpr uint32_t kStateCellSeen = 0x10;  // r3 of the latest call
constexpr uint32_t kStateFrame = 0x40;
constexpr uint32_t kStateTimes = kStateFrame + 6144;
constexpr uint32_t kMaxCalls = 600;
constexpr uint32_t kStateBytes = kStateTimes + 8 * kMaxCalls;

#define KC(name, ...) Kcall(ctx, base, STANDIN_THUNK(name), {__VA_ARGS__}, kCallback + 4)

// Six-channel sample n of frame k: full scale every 50th frame, negative full scale halfway,
// else ramps whose stereo mix never gives a (0, 0) pair.
float FrameSample(uint32_t k, uint32_t channel, uint32_t n) {
  if (k % 50 == 49) return 1.0f;
  if (k % 50 == 24) return -1.0f;
  const float a = float(k % 64 + 1) / 128.0f, b = float(n) / 1024.0f;
  switch (channel) {
    case 0:
      return a + b;
    case 1:
      return -a - b;
    case 2:
      return 0.25f;
    case 3:
      return k % 2 == 1 ? 0.125f : -0.125f;
    case 4:
      return b;
    default:
      return -b;
  }
}

uint32_t NewState(PPCContext& ctx, uint8_t* base, uint32_t limit, uint32_t stall) {
  const uint32_t state = Physical(ctx, base, kStateBytes);
  if (state == 0) return 0;
  PPC_STORE_U32(state + kStateLimit, limit);
  PPC_STORE_U32(state + kStateStall, stall);
  return state;
}

// The state block is shared between the scene and the pump thread.
uint32_t Load32(uint8_t* base, uint32_t at) {
  return __builtin_bswap32(
      __atomic_load_n(reinterpret_cast<uint32_t*>(base + at), __ATOMIC_ACQUIRE));
}
void Store32(uint8_t* base, uint32_t at, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base + at), __builtin_bswap32(value),
                   __ATOMIC_RELEASE);
}

// Waits until the callback made `calls` frames; false after `ms` milliseconds.
bool WaitCalls(PPCContext& ctx, uint8_t* base, const Scratch& s, uint32_t state, uint32_t calls,
               uint32_t ms) {
  for (uint32_t t = 0; t < ms; ++t) {
    if (Load32(base, state + kStateCalls) >= calls) return true;
    Sleep(ctx, base, s, 1);
  }
  return Load32(base, state + kStateCalls) >= calls;
}

uint32_t Register(PPCContext& ctx, uint8_t* base, const Scratch& s, uint32_t state) {
  PPC_STORE_U32(s.text, kCallback);
  PPC_STORE_U32(s.text + 4, state);
  PPC_STORE_U32(s.word, 0);
  const uint32_t rc = K(XAudioRegisterRenderDriverClient, s.text, s.word);
  return rc == 0 && PPC_LOAD_U32(s.word) == kHandle ? 0 : rc | 1;
}
}  // namespace

// The title's render-driver callback: r3 is the context cell, which holds its state block.
PPC_FUNC_IMPL(sub_829BC700) {
  StandinEnterFrame(ctx, base, 0x80);
  const uint32_t cell = ctx.r3.u32;
  const uint32_t state = PPC_LOAD_U32(cell);
  const uint32_t interval = ctx.r1.u32 + 0x40;
  Store32(base, state + kStateEntries, Load32(base, state + kStateEntries) + 1);
  Store32(base, state + kStateCellSeen, cell);
  const uint32_t k = Load32(base, state + kStateCalls);
  if (k < PPC_LOAD_U32(state + kStateLimit) && k < kMaxCalls) {
    KC(KeQuerySystemTime, state + kStateTimes + 8 * k);
    if (k == PPC_LOAD_U32(state + kStateStall)) {
      PPC_STORE_U64(interval, uint64_t(-int64_t(20) * 10000));
      KC(KeDelayExecutionThread, 1, 0, interval);
    }
    const uint32_t frame = state + kStateFrame;
    for (uint32_t c = 0; c < 6; ++c)
      for (uint32_t n = 0; n < 256; ++n) {
        const float x = FrameSample(k, c, n);
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        PPC_STORE_U32(frame + 4 * (256 * c + n), bits);
      }
    KC(XAudioSubmitRenderDriverFrame, kHandle, frame);
    // Counted after the submission, so a scene that sees the count sees the frame counted.
    Store32(base, state + kStateCalls, k + 1);
  }
  StandinLeaveFrame(ctx, base);
}
PPC_WEAK_FUNC(sub_829BC700);

// 840: speaker configuration and volume, refused pointers, ten callbacks through the cell,
// silence after unregistration, and a second registration on the same cell and pump.
PPC_FUNC_IMPL(sub_829BC400) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  STANDIN_CHECK(K(XAudioGetSpeakerConfig, s.word) == 0 && PPC_LOAD_U32(s.word) == 0x00010001u, 1);
  STANDIN_CHECK(K(XAudioGetSpeakerConfig, 0) == 0xC000000Du, 2);
  STANDIN_CHECK(
      K(XAudioGetVoiceCategoryVolume, 3, s.word) == 0 && PPC_LOAD_U32(s.word) == 0x3F800000u, 3);
  STANDIN_CHECK(K(XAudioGetVoiceCategoryVolume, 3, 0) == 0xC000000Du, 4);
  STANDIN_CHECK(K(XAudioRegisterRenderDriverClient, 0, s.word) == 0xC000000Du, 5);
  STANDIN_CHECK(K(XAudioRegisterRenderDriverClient, s.text, 0) == 0xC000000Du, 6);
  const uint32_t first = NewState(ctx, base, 10, ~0u);
  const uint32_t second = NewState(ctx, base, 5, ~0u);
  STANDIN_CHECK(first != 0 && second != 0, 7);
  STANDIN_CHECK(Register(ctx, base, s, first) == 0, 8);
  STANDIN_CHECK(WaitCalls(ctx, base, s, first, 10, 3000), 9);
  const uint32_t cell = Load32(base, first + kStateCellSeen);
  STANDIN_CHECK(cell != 0 && Load32(base, cell) == first, 10);
  STANDIN_CHECK(K(XAudioUnregisterRenderDriverClient, kHandle) == 0, 11);
  Sleep(ctx, base, s, 10);
  const uint32_t entries = Load32(base, first + kStateEntries);
  Sleep(ctx, base, s, 50);
  STANDIN_CHECK(Load32(base, first + kStateEntries) == entries, 12);
  STANDIN_CHECK(Register(ctx, base, s, second) == 0, 13);
  STANDIN_CHECK(WaitCalls(ctx, base, s, second, 5, 3000), 14);
  STANDIN_CHECK(Load32(base, second + kStateCellSeen) == cell && Load32(base, cell) == second, 15);
  STANDIN_CHECK(K(XAudioUnregisterRenderDriverClient, kHandle) == 0, 16);
  // The output queue drains before the scene ends.
  Sleep(ctx, base, s, 250);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC400);

// 841: 600 callbacks, the 100th stalling 20 ms: the pump never bursts to catch up and keeps
// its rate.
PPC_FUNC_IMPL(sub_829BC500) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t state = NewState(ctx, base, kMaxCalls, 99);
  STANDIN_CHECK(state != 0, 1);
  STANDIN_CHECK(Register(ctx, base, s, state) == 0, 2);
  STANDIN_CHECK(WaitCalls(ctx, base, s, state, kMaxCalls, 8000), 3);
  STANDIN_CHECK(K(XAudioUnregisterRenderDriverClient, kHandle) == 0, 4);
  const uint32_t times = state + kStateTimes;
  // System time counts 100 ns units.
  for (uint32_t i = 0; i + 2 < kMaxCalls; ++i)
    STANDIN_CHECK(PPC_LOAD_U64(times + 8 * (i + 2)) - PPC_LOAD_U64(times + 8 * i) >= 50'000, 5);
  const uint64_t took = PPC_LOAD_U64(times + 8 * (kMaxCalls - 1)) - PPC_LOAD_U64(times);
  STANDIN_CHECK(took >= 598ull * 53'330, 6);
  STANDIN_CHECK(took <= 50'000'000, 7);
  Sleep(ctx, base, s, 400);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC500);

namespace {
// The 16-bit ring sample of the mod's WAV sample i.
int16_t ModRingSample(uint32_t i) {
  const int wav = int((uint64_t(i) * 37) % 20000) - 10000;
  float x = float(int16_t(wav)) * (1.0f / 32768.0f);
  x = x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
  return int16_t(double(x) * 32767.0);
}
}  // namespace

// 842: the mono bank with the build's audio mod: every frame in the ring is the mod's WAV.
PPC_FUNC_IMPL(sub_829BC600) {
  StandinEnterFrame(ctx, base, kFrame);
  const Scratch s(ctx.r1.u32);
  const uint32_t packets =
      LoadBank(ctx, base, s, "game:\\data\\standin\\xma_mono.bank", kMonoPackets);
  const uint32_t ring = Physical(ctx, base, 4 * 256);
  const uint32_t c = Create(ctx, base, s);
  STANDIN_CHECK(packets != 0 && ring != 0 && c != 0, 1);
  SetWord(base, c, 5, Physical(packets));
  SetWord(base, c, 7, Physical(ring));
  SetWord(base, c, 0, Word0(kMonoPackets, 0, kIn0Valid, 4));
  SetWord(base, c, 1, Word1(0, 3, false));
  uint32_t frames = 0;
  bool retired = false, last = false;
  for (uint32_t ms = 0; ms < kWaitMs && !last; ++ms) {
    last = retired;
    if ((Word(base, c, 1) & kOutValid) == 0) {
      for (uint32_t n = 0; n < 512; ++n)
        STANDIN_CHECK(int16_t(PPC_LOAD_U16(ring + 2 * n)) == ModRingSample(512 * frames + n), 2);
      ++frames;
      Drain(base, c);
    }
    retired = (Word(base, c, 0) & kIn0Valid) == 0;
    Sleep(ctx, base, s, retired ? 5 : 1);
  }
  STANDIN_CHECK(retired, 3);
  STANDIN_CHECK(frames >= 8, 4);
  K(XMAReleaseContext, c);
  StandinLeaveFrame(ctx, base);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_829BC600);
