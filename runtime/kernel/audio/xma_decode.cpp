// The decode thread: every millisecond, each live context's input packets are decoded into
// its output ring as 16-bit big-endian PCM, and the context words move as the hardware
// moves them. Also the null decoder, which retires input without decoding.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/core/memory.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/kernel/audio/audio.h"
#include "runtime/kernel/audio/xma.h"

namespace {

// A poll takes g_xmaMutex, walks the context slots and runs one pass over each slot in use. A pass
// copies the sixteen context words, checks them, then fills the output ring frame by frame,
// decoding another packet when the host context's pcm holds less than a frame. Leftover floats
// stay in pcm between polls, so frames and packets need not line up. The budget below caps the
// packets one context may take in a pass, so a single stream cannot hold the lock for long. The
// null decoder takes the same lock and edits only the guest's input words.
constexpr uint32_t kPacketBudget = 8;
// Counted in polls: with a sleep of one millisecond before each, 5000 polls take at least five
// seconds.
constexpr uint32_t kStatsEvery = 5000;

bool DecodeLog() { return TG_ENV_CACHED(Env_Present, "TG_XMA_DECODE_LOG"); }
bool NoLoop() { return TG_ENV_CACHED(Env_Present, "TG_XMA_NO_LOOP"); }

// The title writes these words without a lock, as it would for the hardware: every change
// of ours is merged into the word as it is now, touching only our own bits.
uint32_t LoadWord(be<uint32_t>* guest, unsigned word) {
  return be<uint32_t>::Swap(std::atomic_ref<uint32_t>(guest[word].raw).load());
}

// A failed exchange reloads old, so the merge is redone on whatever the title has just written.
// The value must already sit at its bit position, and its bits outside the mask are ignored: word
// 12345678, mask FF and value 9A give 1234569A.
void MergeWord(be<uint32_t>* guest, unsigned word, uint32_t mask, uint32_t value) {
  std::atomic_ref<uint32_t> cell(guest[word].raw);
  uint32_t old = cell.load();
  while (!cell.compare_exchange_weak(
      old, be<uint32_t>::Swap((be<uint32_t>::Swap(old) & ~mask) | (value & mask)))) {
  }
}

// One context's pass: its words as read at the start, with the pass's own changes.
struct Pass {
  unsigned slot;
  XmaHostCtx& host;
  be<uint32_t>* guest;
  // Host byte order. Set keeps this copy in step with the pass's own changes, but writes the title
  // makes after the load are not seen until the next pass.
  uint32_t w[16];
  int channels;
  uint32_t rate;
  // Shared by all frames of the pass, not renewed for each one.
  uint32_t budget = kPacketBudget;

  // The whole updated word is handed to the merge, yet the mask lets only this field through, so
  // stale neighbours in the copy never overwrite the title's newer bits.
  void Set(const XmaField& f, uint32_t value) {
    w[f.word] = f.Put(w[f.word], value);
    MergeWord(guest, f.word, f.Mask(), w[f.word]);
  }
  uint32_t Get(const XmaField& f) const { return f.Get(w[f.word]); }
};

void LogFirstPacket(Pass& p, uint32_t mapped, const uint8_t* packet, uint32_t index,
                    uint32_t count) {
  std::fprintf(stderr,
               "[xma] ctx%u first packet @%08X: %02X %02X %02X %02X %02X %02X %02X %02X %02X "
               "%02X %02X %02X\n",
               p.slot, mapped, packet[0], packet[1], packet[2], packet[3], packet[4], packet[5],
               packet[6], packet[7], packet[8], packet[9], packet[10], packet[11]);
  // The validation run is at most 16 packets and must not pass the buffer's end: with 20 packets
  // and index 10, wanted is 16, left is 10, and 10 are validated.
  const uint64_t wanted = uint64_t(std::min<uint32_t>(16, count)) * kXmaPacketBytes;
  const uint64_t left = uint64_t(count - index) * kXmaPacketBytes;
  const uint64_t bytes = std::min(wanted, left);
  if (const uint8_t* run = MmGetHostRange(mapped, bytes))
    g_xmaDecoderOps.validate(run, size_t(bytes), p.channels, int(p.rate));
}

// The buffer in use ran out: loop it or let it go.
void BufferUsedUp(Pass& p, uint32_t current, uint32_t address, uint32_t count) {
  const uint32_t loops = p.Get(kXmaLoopCount);
  if (loops == 0 || NoLoop()) {
    const XmaField& mine = current ? kXmaIn1Valid : kXmaIn0Valid;
    const XmaField& other = current ? kXmaIn0Valid : kXmaIn1Valid;
    p.Set(mine, 0);
    // The switch happens only if the other buffer is ready; otherwise the current one stays
    // selected and waits to be made valid again. Either way the next read starts at bit 0.
    if (p.Get(other)) p.Set(kXmaCurrentBuffer, current ^ 1u);
    p.Set(kXmaReadBits, 0);
    return;
  }
  const uint32_t readBits = p.Get(kXmaReadBits);
  // An endless loop keeps its count, while a finite one goes down by one each time, so 2 becomes
  // 1, then 0, and the next end of the buffer releases it.
  const uint32_t now = loops == kXmaLoopForever ? loops : loops - 1;
  p.Set(kXmaLoopCount, now);
  if (DecodeLog() && p.host.loopLogs < 3) {
    ++p.host.loopLogs;
    std::fprintf(stderr,
                 "[xma] ctx%u LOOP #%u: in%d=%08X %u pkts (%u bits), read %u bits, loopCount %u, "
                 "loopStart %u bits, loopEnd %u bits, dw1=%08X dw4=%08X\n",
                 p.slot, p.host.loopLogs, int(current), address, count, count * 16384u, readBits,
                 now, p.Get(kXmaLoopStart), p.Get(kXmaLoopEnd), p.w[1], p.w[4]);
  }
  p.Set(kXmaReadBits, 0);
  static std::atomic<uint64_t> loopsSeen{0};
  // Prints on the first loop and then on each 256th, counted over all contexts together.
  if ((loopsSeen.fetch_add(1) & 0xFF) == 0)
    std::fprintf(stderr,
                 "[xma] hardware loop sustained on ctx %u (loopCount now %u); TG_XMA_NO_LOOP=1 "
                 "disables\n",
                 p.slot, now);
}

// Decodes the next input packet into pcm; false when there is no more input this poll.
bool XmaDecodeOnePacket(Pass& p) {
  const uint32_t current = p.Get(kXmaCurrentBuffer);
  const uint32_t address = current ? p.w[6] : p.w[5];
  const uint32_t count = current ? p.Get(kXmaIn1Packets) : p.Get(kXmaIn0Packets);
  const bool valid = (current ? p.Get(kXmaIn1Valid) : p.Get(kXmaIn0Valid)) != 0;
  if (p.budget == 0 || count == 0 || address == 0 || !valid) return false;
  const uint32_t index = p.Get(kXmaPacketIndex);
  // Returns false even when the buffer was looped or switched, which ends this pass; decoding goes
  // on from the new position at the next poll.
  if (index >= count) {
    BufferUsedUp(p, current, address, count);
    return false;
  }
  --p.budget;
  XmaHostCtx& h = p.host;
  // A new channel count or rate needs a new decoder. The floats left in pcm are interleaved for
  // the old layout, so they are dropped along with the consumed mark.
  if (h.decoder == nullptr || h.channels != uint32_t(p.channels) || h.rate != p.rate) {
    g_xmaDecoderOps.destroy(h.decoder);
    h.decoder = g_xmaDecoderOps.create(p.channels, int(p.rate));
    h.channels = uint32_t(p.channels);
    h.rate = p.rate;
    h.pcm.clear();
    h.consumed = 0;
    h.substSound = -1;
    if (h.decoder == nullptr) return false;  // tried again next poll
  }
  const uint32_t packetAddress = address + index * kXmaPacketBytes;
  // This return and the one for an unmapped packet leave the read offset alone, so the same packet
  // is tried again at the next poll.
  if (!Xma_UsableAddress(packetAddress)) return false;
  const uint32_t mapped = Xma_MapAddress(packetAddress);
  const uint8_t* packet = MmGetHostRange(mapped, kXmaPacketBytes);
  if (packet == nullptr) return false;
  // Frames only advance consumed; the used floats are erased here, once per packet, to spare a
  // move per frame. With 3000 floats and 2048 consumed, 952 move to the front and consumed must
  // return to 0.
  if (h.consumed > 0) {
    h.pcm.erase(h.pcm.begin(), h.pcm.begin() + ptrdiff_t(h.consumed));
    h.consumed = 0;
  }
  if (!h.firstPacketLogged) {
    h.firstPacketLogged = true;
    if (DecodeLog()) LogFirstPacket(p, mapped, packet, index, count);
  }
  // Taken before the decode, which appends: it marks where this packet's floats begin.
  const size_t first = h.pcm.size();
  const int appended = g_xmaDecoderOps.decode(h.decoder, packet, kXmaPacketBytes, h.pcm);
  ++h.packetsFed;
  // A refused packet is only counted. The read offset still moves past it below, so one bad packet
  // cannot stall the stream.
  if (appended < 0) {
    ++h.packetsRefused;
  } else {
    h.samples += uint64_t(appended);
    XmaSubst_Swap(p.slot, h, packet, p.channels, first);
  }
  // The fourth byte counts the packets of other streams that follow this one.
  const uint32_t next = index + 1 + packet[3];
  // A packet is 2048 bytes, or 16384 bits, hence the shift by 14. At index 3 with a skip of 2,
  // next is 6 and the offset 98304 bits. It may lie past the buffer's end, which the next call
  // finds by comparing index with count.
  p.Set(kXmaReadBits, (next << 14) & kXmaPacketIndex.Mask());
  return true;
}

// The caller must have count floats ready after consumed, and advances consumed itself. The count
// covers all channels, and each sample's offset wraps separately, so a frame may run over the
// ring's end.
void WriteFrame(XmaHostCtx& h, uint8_t* ring, uint32_t ringBytes, uint32_t at, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) {
    float x = h.pcm[h.consumed + n];
    // NaN is replaced first because clamp would let it through, and converting it to an integer is
    // undefined.
    x = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    h.peak = std::max(h.peak, std::fabs(x));
    // The fraction is cut off, not rounded: 0.5 gives 16383 and -1.0 gives -32767.
    const auto sample = int16_t(double(x) * 32767.0);
    *reinterpret_cast<be<int16_t>*>(ring + (at + 2 * n) % ringBytes) = sample;
  }
}

// The flag makes ContextPass skip this slot while it stands, so the report is not repeated at
// every poll.
void Decline(Pass& p, uint32_t current, uint32_t input, uint32_t blocks) {
  p.host.declined = true;
  std::fprintf(stderr,
               "[xma] ctx%u DECLINED: the context layout does not hold here — in%d=%08X out=%08X "
               "blocks=%u. Decoding was skipped rather than guessed. Raw:\n",
               p.slot, int(current), input, p.w[7], blocks);
  for (int row = 0; row < 2; ++row) {
    const uint32_t* r = p.w + 8 * row;
    std::fprintf(stderr, "[xma]   %08X %08X %08X %08X %08X %08X %08X %08X\n", r[0], r[1], r[2],
                 r[3], r[4], r[5], r[6], r[7]);
  }
}

void ContextPass(unsigned slot, uint32_t array) {
  XmaHostCtx& h = g_xmaHost[slot];
  if (g_xmaContextUsed[slot].load() == 0 || h.declined) return;
  auto* guest = reinterpret_cast<be<uint32_t>*>(
      MmGetHostRange(array + kXmaContextBytes * slot, kXmaContextBytes));
  if (guest == nullptr) return;
  Pass p{slot, h, guest, {}, 1, 0};
  // Each word is loaded atomically, but the sixteen together are not one snapshot: the title may
  // write between two loads.
  for (unsigned i = 0; i < 16; ++i) p.w[i] = LoadWord(guest, i);
  const uint32_t blocks = p.Get(kXmaRingBlocks);
  if (p.w[7] == 0 || blocks == 0 || (p.Get(kXmaIn0Valid) == 0 && p.Get(kXmaIn1Valid) == 0) ||
      p.Get(kXmaOutValid) == 0)
    return;
  const uint32_t out = Xma_MapAddress(p.w[7]);
  const uint32_t ringBytes = blocks * kXmaBlockBytes;
  // The sum is made in 64 bits because a ring near the top of the address space would wrap in 32;
  // ending exactly at 4 GiB is accepted.
  const bool ringFits = p.w[7] % 4 == 0 && uint64_t(out) + ringBytes <= (uint64_t(1) << 32);
  const bool stereo = p.Get(kXmaStereo) != 0;
  p.channels = stereo ? 2 : 1;
  p.rate = kXmaSampleRates[p.Get(kXmaRateIndex)];
  // Checked on the first pass that has input and output. A failure here declines the slot, whereas
  // a ring that stops fitting later only skips the poll.
  if (!h.validated) {
    const uint32_t current = p.Get(kXmaCurrentBuffer);
    const uint32_t input = current ? p.w[6] : p.w[5];
    if (!Xma_UsableAddress(input) || !ringFits) return Decline(p, current, input, blocks);
    h.validated = true;
    if (DecodeLog())
      std::fprintf(stderr,
                   "[xma] ctx%u live: in0=%08X(%u pkts,v%d) in1=%08X(%u pkts,v%d) out=%08X "
                   "blocks=%u stereo=%d rate=%d\n",
                   slot, p.w[5], p.Get(kXmaIn0Packets), int(p.Get(kXmaIn0Valid)), p.w[6],
                   p.Get(kXmaIn1Packets), int(p.Get(kXmaIn1Valid)), p.w[7], blocks, int(stereo),
                   int(p.rate));
  } else if (!ringFits) {
    return;
  }
  uint8_t* ring = MmGetHostRange(out, ringBytes);
  if (ring == nullptr) return;
  // Counted in floats over both channels: stereo is 512 pairs, 2048 bytes in 8 blocks, and mono is
  // 512 samples, 1024 bytes in 4 blocks. Both come to 256 bytes a block.
  const uint32_t samplesPerFrame = stereo ? 1024 : 512;
  const uint32_t blocksPerFrame = stereo ? 8 : 4;
  if (blocksPerFrame > blocks) return;
  // The remainder keeps both offsets inside the ring whatever the words hold.
  uint32_t write = p.Get(kXmaWriteOffset) % blocks;
  const uint32_t read = p.Get(kXmaOutReadOffset) % blocks;
  // Equal offsets are read as an empty ring, since a full one is marked by clearing output-valid.
  // With 32 blocks, write 28 and read 4, 8 blocks are free, room for one stereo frame.
  uint32_t free = read == write ? blocks : (blocks - write + read) % blocks;
  if (free < blocksPerFrame) return;
  bool wrote = false;
  bool starved = false;
  while (free >= blocksPerFrame && !starved) {
    // One frame may need several packets. If input ends first, the partial frame stays in pcm for
    // a later poll.
    while (h.pcm.size() - h.consumed < samplesPerFrame) {
      if (!XmaDecodeOnePacket(p)) {
        starved = true;
        break;
      }
    }
    if (starved) break;
    WriteFrame(h, ring, ringBytes, write * kXmaBlockBytes, samplesPerFrame);
    h.consumed += samplesPerFrame;
    ++h.framesWritten;
    free -= blocksPerFrame;
    write = (write + blocksPerFrame) % blocks;
    wrote = true;
  }
  // With nothing written the offsets are left as they were. If some frames were written before the
  // input ran out, they are still published below.
  if (starved && !wrote) {
    ++h.starvedPolls;
    return;
  }
  // Published after the samples are in the ring, so the title does not see the new offset ahead of
  // the data.
  p.Set(kXmaWriteOffset, write);
  // At least one frame was written to get here, so equal offsets now mean full, not empty.
  // Clearing the bit makes later passes return early until it is set again.
  if (write == read) {
    ++h.ringFull;
    // The title owns the rest of word 1; only the output-valid bit is ours to clear.
    std::atomic_ref<uint32_t>(guest[1].raw).fetch_and(be<uint32_t>::Swap(~kXmaOutValid.Mask()));
  }
}

void StatisticsStep(unsigned inUse) {
  static uint64_t polls = 0;
  if (!DecodeLog() || ++polls % kStatsEvery != 0) return;
  char line[512];
  size_t used = 0;
  line[0] = '\0';
  for (unsigned slot = 0; slot < kXmaContextCount; ++slot) {
    XmaHostCtx& h = g_xmaHost[slot];
    if (g_xmaContextUsed[slot].load() == 0) continue;
    if (h.framesWritten == 0 && h.starvedPolls == 0 && h.packetsFed == 0) continue;
    // Stops adding slots when little room is left. snprintf returns the length it wanted, so used
    // is also capped at 511 to stay inside the line.
    if (used < 472) {
      const int n = std::snprintf(
          line + used, sizeof line - used,
          " %u:%lluf/pk%.2f/starve%llu/pkt%llu/refused%llu/smp%llu/full%llu", slot,
          (unsigned long long)h.framesWritten, double(h.peak), (unsigned long long)h.starvedPolls,
          (unsigned long long)h.packetsFed, (unsigned long long)h.packetsRefused,
          (unsigned long long)h.samples, (unsigned long long)h.ringFull);
      if (n > 0) used = std::min(sizeof line - 1, used + size_t(n));
    }
    // Reset even for slots that did not fit in the line, so the figures cover one interval.
    h.framesWritten = h.starvedPolls = h.packetsFed = h.packetsRefused = h.samples = 0;
    h.ringFull = 0;
    h.peak = 0.0f;
  }
  std::fprintf(stderr, "[xma] %u ctx allocated, active:%s\n", inUse,
               used == 0 ? " (none decoded)" : line);
}

}  // namespace

void Xma_DecodePoll() {
  std::lock_guard lock(g_xmaMutex);
  const uint32_t array = g_xmaContextArray.load();
  unsigned inUse = 0;
  if (array != 0) {
    for (unsigned slot = 0; slot < kXmaContextCount; ++slot) {
      if (g_xmaContextUsed[slot].load() != 0) ++inUse;
      ContextPass(slot, array);
    }
  }
  StatisticsStep(inUse);
}

void XmaDecodeThread() {
  ThreadBudget_NameSelf("tg-xma-decode");
  // The thread starts before start-up mounts the game directory, so the substitutions are
  // loaded at the first poll that can decode anything: no context is handed out before the
  // title runs, and the title runs after the mount.
  bool substLoaded = false;
  while (g_xmaDecodeRunning.load()) {
    // An interrupted sleep stores the remaining time in wait, and the loop sleeps just that.
    timespec wait{0, 1'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    if (!substLoaded) {
      bool anyInUse = false;
      for (unsigned slot = 0; slot < kXmaContextCount && !anyInUse; ++slot)
        anyInUse = g_xmaContextUsed[slot].load() != 0;
      if (anyInUse) {
        XmaSubst_Load();
        substLoaded = true;
      }
    }
    Xma_DecodePoll();
  }
}

long Xma_NullDecoderMsPerPacketSwitch() {
  // Forty milliseconds a packet unless set otherwise; zero or less turns the pacing off.
  const int64_t v = Env_Signed("TG_XMA_NULL_DECODER_MS_PER_PKT", 40, INT64_MIN, LONG_MAX);
  return v <= 0 ? 0L : long(v);
}

void NullDecoderConsume(int periodUs) {
  static const long msPerPacket = Xma_NullDecoderMsPerPacketSwitch();
  static double credit = 0.0;
  uint32_t retire = 0;
  {
    std::lock_guard lock(g_xmaMutex);
    if (msPerPacket > 0) {
      // The fraction is carried to the next call under the lock. A period of 5000 us at 40 ms a
      // packet gives 0.125, so the eighth call retires one packet.
      const double due = double(periodUs) / 1000.0 / double(msPerPacket) + credit;
      retire = uint32_t(std::floor(due));
      credit = due - std::floor(due);
      if (retire == 0) return;
    }
    const uint32_t array = g_xmaContextArray.load();
    if (array == 0) return;
    for (unsigned slot = 0; slot < kXmaContextCount; ++slot) {
      if (g_xmaContextUsed[slot].load() == 0) continue;
      auto* guest = reinterpret_cast<be<uint32_t>*>(
          MmGetHostRange(array + kXmaContextBytes * slot, kXmaContextBytes));
      if (guest == nullptr) continue;
      const uint32_t w0 = LoadWord(guest, 0);
      if (kXmaIn0Valid.Get(w0) == 0 && kXmaIn1Valid.Get(w0) == 0) continue;
      const uint32_t count = kXmaIn0Packets.Get(w0);
      // Here retire is 0 only when pacing is off, and the input is then released at once. Retiring
      // 1 of 8 packets leaves 7; once retire reaches the count, both valid bits are cleared
      // together.
      if (retire != 0 && retire < count)
        MergeWord(guest, 0, kXmaIn0Packets.Mask(), count - retire);
      else
        MergeWord(guest, 0, kXmaIn0Valid.Mask() | kXmaIn1Valid.Mask(), 0);
    }
  }
}
