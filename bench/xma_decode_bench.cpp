// Xma_DecodePacket over a 256-packet bank against the library's bare send and receive of the
// same packets on a decoder opened the same way. Goal: packets per second at least 0.95 of
// the bare calls' ("ratio" of BM_DecoderAgainstBare, which alternates the two in one loop so
// that a busy machine slows both alike).
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "runtime/kernel/audio/xma.h"
#include "tools/xma_writer.h"

namespace {
constexpr uint32_t kPackets = 256;
constexpr int kRounds = 8;  // the bank again and again, so timer pauses weigh little

// The bank is built once, on the first call, and every benchmark here reads those same bytes.
// Packet i starts at byte i * 2048.
const std::vector<uint8_t>& Bank() {
  static const std::vector<uint8_t> bank =
      xma::BankPackets({.packets = kPackets, .channels = 2, .seed = 5});
  return bank;
}

void BM_XmaDecodePacket(benchmark::State& state) {
  const std::vector<uint8_t>& bank = Bank();
  std::vector<float> out;
  out.reserve(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets a new decoder, so no stream state carries over from the last one.
    // Opening and closing it stay outside the timed part.
    XmaDecoder* d = Xma_Create(2, 48000);
    out.clear();
    state.ResumeTiming();
    for (int round = 0; round < kRounds; ++round)
      for (uint32_t i = 0; i < kPackets; ++i)
        Xma_DecodePacket(d, bank.data() + i * 2048, 2048, out);
    state.PauseTiming();
    Xma_Destroy(d);
    state.ResumeTiming();
  }
  // One iteration counts as 256 * 8 = 2048 items, so the reported items per second are packets per
  // second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kPackets * kRounds);
}
BENCHMARK(BM_XmaDecodePacket)->Unit(benchmark::kMillisecond);

// Opens a stereo 48 kHz decoder straight from libavcodec. The caller owns the context and releases
// it with avcodec_free_context, which frees the extradata too.
AVCodecContext* OpenBare() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = 48000;
  av_channel_layout_default(&c->ch_layout, 2);
  // The extradata has to come from libavutil's allocator because the context frees it, and
  // libavcodec requires zeroed padding behind it. It must be filled before avcodec_open2, which
  // reads it.
  c->extradata = static_cast<uint8_t*>(av_mallocz(34 + AV_INPUT_BUFFER_PADDING_SIZE));
  c->extradata_size = 34;
  const std::vector<uint8_t> wave = xma::WaveFormat(2);
  std::memcpy(c->extradata, wave.data(), wave.size());
  avcodec_open2(c, codec, nullptr);
  return c;
}

void BM_BareSendReceive(benchmark::State& state) {
  const std::vector<uint8_t>& bank = Bank();
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    state.PauseTiming();
    AVCodecContext* c = OpenBare();
    state.ResumeTiming();
    for (uint32_t i = 0; i < kPackets * kRounds; ++i) {
      // The packet only borrows the bank's bytes, and the cast is there because AVPacket's data
      // pointer is not const. The index wraps at the bank's end: i = 300 takes packet 44, at byte
      // 90112.
      pkt->data = const_cast<uint8_t*>(bank.data() + (i % kPackets) * 2048);
      pkt->size = 2048;
      if (avcodec_send_packet(c, pkt) < 0) continue;
      // A packet may yield no frame or several, so frames are drained until the call returns
      // nonzero, before the next packet is sent.
      while (avcodec_receive_frame(c, frame) == 0) {
        benchmark::DoNotOptimize(frame->extended_data[0]);
        av_frame_unref(frame);
      }
    }
    state.PauseTiming();
    avcodec_free_context(&c);
    state.ResumeTiming();
  }
  // Drops the borrowed pointer into the bank before the packet is freed.
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPackets * kRounds);
}
BENCHMARK(BM_BareSendReceive)->Unit(benchmark::kMillisecond);

// Returns the seconds spent in the decode calls alone; creating the decoder, clearing the output
// and destroying the decoder fall outside the two clock readings.
double OursOnce(const std::vector<uint8_t>& bank, std::vector<float>& out) {
  XmaDecoder* d = Xma_Create(2, 48000);
  out.clear();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round)
    for (uint32_t i = 0; i < kPackets; ++i) Xma_DecodePacket(d, bank.data() + i * 2048, 2048, out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Xma_Destroy(d);
  return seconds;
}

double BareOnce(const std::vector<uint8_t>& bank, AVPacket* pkt, AVFrame* frame) {
  AVCodecContext* c = OpenBare();
  int64_t position = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kPackets * kRounds; ++i) {
    pkt->data = const_cast<uint8_t*>(bank.data() + (i % kPackets) * 2048);
    pkt->size = 2048;
    // Stamps the packet with the number of samples received so far: after one frame of 512
    // samples, the next packet carries 512.
    pkt->pts = pkt->dts = position;
    if (avcodec_send_packet(c, pkt) < 0) continue;
    while (avcodec_receive_frame(c, frame) == 0) {
      position += frame->nb_samples;
      benchmark::DoNotOptimize(frame->extended_data[0]);
      av_frame_unref(frame);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  avcodec_free_context(&c);
  return seconds;
}

// The time the library reports for this benchmark includes opening and closing both decoders; only
// the ratio rests on the inner clocks.
void BM_DecoderAgainstBare(benchmark::State& state) {
  const std::vector<uint8_t>& bank = Bank();
  std::vector<float> out;
  out.reserve(1 << 20);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    ours += OursOnce(bank, out);
    bare += BareOnce(bank, pkt, frame);
  }
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  // Both sides handle the same number of packets, so the inverse ratio of times is the ratio of
  // speeds: 1.9 s bare against 2.0 s ours gives 0.95.
  state.counters["ratio"] = bare / ours;  // our packets per second over the bare calls'
}
BENCHMARK(BM_DecoderAgainstBare)->Unit(benchmark::kMillisecond);
}  // namespace
