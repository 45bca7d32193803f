// XMA2 packets to interleaved floats through libavcodec's xma2 decoder.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

#include "runtime/kernel/audio/xma.h"

// Creating a decoder describes the stream in a small extradata block and opens the codec with it.
// Each packet is then sent with the running sample position as its time stamp, and the finished
// frames are drained and appended as interleaved floats to the caller's vector, which is never
// cleared here. The position moves on with the frames received, not with the packets sent.
// Validation runs the same path on a decoder of its own, so it disturbs no live stream. The log
// callback is installed before the first codec lookup and shared by the whole process.
struct XmaDecoder {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int channels = 0;
  int64_t position = 0;  // running sample position, the packets' time stamps
};

XmaDecoderOps g_xmaDecoderOps = kXmaLibavcodecOps;

namespace {

constexpr size_t kExtradataBytes = 34;
constexpr size_t kPacketBytes = 2048;

// The library reports every packet it cannot use; bad packets are routine for a game's
// streams, so warnings are thinned and the chatter below warning level is dropped. A message
// may come in several calls: it is collected on its thread until its line feed and printed as
// one line, at the most severe level of its pieces.
void LibraryLog(void* avcl, int level, const char* format, va_list args) {
  thread_local std::string pending;
  thread_local int pendingLevel = AV_LOG_QUIET;
  // Kept between calls by the library's formatter to know whether the next piece starts a new line
  // and needs its prefix.
  thread_local int prefix = 1;
  char text[512];
  av_log_format_line2(avcl, level, format, args, text, sizeof text, &prefix);
  // Lower levels are more severe, so the minimum wins: a warning (24) followed by an error (16) is
  // judged as 16.
  pendingLevel = pending.empty() ? level : std::min(pendingLevel, level);
  pending += text;
  // The limit of 1024 characters forces out a message whose line feed never comes, so pending
  // cannot grow without end.
  if ((pending.empty() || pending.back() != '\n') && pending.size() < 1024) return;
  std::string line = std::move(pending);
  // A moved-from string has no promised content, so it is emptied before the next message.
  pending.clear();
  // Dropped before the count below, so chatter does not use up the lines that are printed.
  if (pendingLevel > AV_LOG_WARNING) return;
  static std::atomic<uint64_t> lines{0};
  const uint64_t n = lines.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!Xma_RepeatPrints(n)) return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (n <= 8)
    std::fprintf(stderr, "[xma] libavcodec: %s\n", line.c_str());
  else
    std::fprintf(stderr, "[xma] libavcodec: %s (%llu lines so far)\n", line.c_str(),
                 (unsigned long long)n);
}

// Called by both entry points that look up the codec; the flag makes the installation happen once,
// even with several threads.
void RouteLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(LibraryLog); });
}

// Multi-byte fields are little-endian: 65536 is stored as 00 00 01 00. The buffer must arrive
// zeroed, since the bytes not written here are left as they are. A channel count other than 2 gets
// the front-centre mask.
void FillExtradata(uint8_t* e, int channels) {
  auto le16 = [&](size_t at, uint16_t v) {
    e[at] = uint8_t(v);
    e[at + 1] = uint8_t(v >> 8);
  };
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) e[at + i] = uint8_t(v >> (8 * i));
  };
  le16(0, 1);                        // streams
  le32(2, channels == 2 ? 3u : 4u);  // front left + right, or front centre
  le32(6, 0);                        // samples encoded
  le32(10, 65536);                   // bytes per block
  e[30] = 0;                         // loop count
  e[31] = 4;                         // encoder version
  le16(32, 1);                       // block count
}

// The line is used as a format and must take two ints, channels then rate.
void CountedFailure(std::atomic<uint64_t>& count, const char* line, int channels, int rate) {
  if (Xma_RepeatPrints(count.fetch_add(1, std::memory_order_relaxed) + 1))
    std::fprintf(stderr, line, channels, rate);
}

// Ends at the first nonzero result, whether the library wants more input, has reached the end or
// failed. The position counts samples per channel, so a stereo frame of 512 adds 512 while 1024
// floats are appended.
void ReceiveAll(XmaDecoder* d, std::vector<float>& out) {
  while (avcodec_receive_frame(d->ctx, d->frame) == 0) {
    d->position += d->frame->nb_samples;
    AppendFrame(d->frame, d->ctx->ch_layout.nb_channels, out);
    av_frame_unref(d->frame);
  }
}

}  // namespace

bool Xma_CodecAvailable() {
  RouteLibraryLog();
  return avcodec_find_decoder(AV_CODEC_ID_XMA2) != nullptr;
}

// Returns null on failure, with what was allocated so far released; on success the caller owns the
// result and ends it with Xma_Destroy.
XmaDecoder* Xma_Create(int channels, int rate) {
  RouteLibraryLog();
  auto* d = new XmaDecoder{};
  d->channels = channels;
  d->codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
  if (d->codec == nullptr) {
    static std::atomic<uint64_t> missing{0};
    if (Xma_RepeatPrints(missing.fetch_add(1) + 1))
      std::fprintf(stderr, "[xma] no XMA2 decoder in libavcodec\n");
    delete d;
    return nullptr;
  }
  d->ctx = avcodec_alloc_context3(d->codec);
  if (d->ctx == nullptr) {
    delete d;
    return nullptr;
  }
  d->ctx->sample_rate = rate;
  av_channel_layout_default(&d->ctx->ch_layout, channels);
  // Allocated with the library's allocator because the context takes ownership and frees it. The
  // zeroed padding is there for readers that run past the data's end.
  d->ctx->extradata =
      static_cast<uint8_t*>(av_mallocz(kExtradataBytes + AV_INPUT_BUFFER_PADDING_SIZE));
  d->ctx->extradata_size = int(kExtradataBytes);
  FillExtradata(d->ctx->extradata, channels);
  if (avcodec_open2(d->ctx, d->codec, nullptr) < 0) {
    // The decode loop retries every poll, so the line is thinned.
    static std::atomic<uint64_t> failures{0};
    CountedFailure(failures, "[xma] avcodec_open2 failed (ch=%d rate=%d)\n", channels, rate);
    avcodec_free_context(&d->ctx);
    delete d;
    return nullptr;
  }
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  // One tick is one sample, so the position serves directly as a time stamp.
  d->ctx->pkt_timebase = AVRational{1, rate};
  return d;
}

// Null is accepted, so a caller may destroy before its first create.
void Xma_Destroy(XmaDecoder* d) {
  if (d == nullptr) return;
  av_frame_free(&d->frame);
  av_packet_free(&d->packet);
  avcodec_free_context(&d->ctx);
  delete d;
}

// The context still belongs to the decoder and is valid only until Xma_Destroy.
const AVCodecContext* Xma_CodecContext(const XmaDecoder* d) {
  return d != nullptr ? d->ctx : nullptr;
}

// Returns the floats appended over all channels, or -1 if the packet was refused. Zero is no
// error: the packet was taken but no frame is finished yet.
int Xma_DecodePacket(XmaDecoder* d, const uint8_t* packet, size_t bytes, std::vector<float>& out) {
  if (d == nullptr || d->ctx == nullptr) return -1;
  // The library copies an unowned packet before it keeps anything of it.
  d->packet->data = const_cast<uint8_t*>(packet);
  d->packet->size = int(bytes);
  d->packet->pts = d->position;
  d->packet->dts = d->position;
  const size_t before = out.size();
  const int sent = avcodec_send_packet(d->ctx, d->packet);
  // Cleared on success and failure alike, so the reused packet does not keep pointing at the
  // caller's memory.
  d->packet->data = nullptr;
  d->packet->size = 0;
  if (sent < 0) return -1;
  ReceiveAll(d, out);
  return int(out.size() - before);
}

void AppendFrame(const AVFrame* frame, int channels, std::vector<float>& out) {
  const int count = frame->nb_samples;
  if (count <= 0 || channels <= 0) return;
  // Planar frames hold one array per channel and are woven together: in stereo, sample 5 of
  // channel 1 lands at 5 * 2 + 1 = 11. A channel without a plane is filled with silence.
  if (av_sample_fmt_is_planar(AVSampleFormat(frame->format))) {
    const int planes = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : channels;
    const size_t at = out.size();
    out.resize(at + size_t(count) * size_t(channels));
    float* dst = out.data() + at;
    for (int c = 0; c < channels; ++c) {
      const auto* plane =
          c < planes ? reinterpret_cast<const float*>(frame->extended_data[c]) : nullptr;
      for (int i = 0; i < count; ++i)
        dst[size_t(i) * size_t(channels) + size_t(c)] = plane != nullptr ? plane[i] : 0.0f;
    }
  } else {
    // Packed samples are already interleaved and are copied in one run.
    const auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
    if (samples == nullptr) return;
    out.insert(out.end(), samples, samples + size_t(count) * size_t(channels));
  }
}

bool Xma_Validate(const uint8_t* bytes, size_t length, int channels, int rate) {
  XmaDecoder* d = Xma_Create(channels, rate);
  if (d == nullptr) return false;
  std::vector<float> floats;
  size_t fed = 0;
  // Whole packets only, at most 16: a length of 5000 gives 2 and ignores the remaining 904 bytes.
  const size_t packets = std::min<size_t>(length / kPacketBytes, 16);
  for (; fed < packets; ++fed)
    Xma_DecodePacket(d, bytes + fed * kPacketBytes, kPacketBytes, floats);
  // The decoder holds one frame back until the end of the stream.
  if (avcodec_send_packet(d->ctx, nullptr) >= 0) ReceiveAll(d, floats);
  double squares = 0.0;
  float peak = 0.0f;
  for (float x : floats) {
    squares += double(x) * double(x);
    peak = std::max(peak, std::fabs(x));
  }
  // An empty result would divide by zero, so its level is given as 0.
  const double rms = floats.empty() ? 0.0 : std::sqrt(squares / double(floats.size()));
  const char* format = av_get_sample_fmt_name(d->ctx->sample_fmt);
  std::fprintf(stderr,
               "[xma] validate: fed %zu pkts -> %zu float samples, decoder ch=%d rate=%d fmt=%s "
               "rms=%.4f peak=%.4f\n",
               fed, floats.size(), d->ctx->ch_layout.nb_channels, d->ctx->sample_rate,
               format != nullptr ? format : "?", rms, double(peak));
  Xma_Destroy(d);
  // Output that is pure silence counts as a failure, just like no output.
  return !floats.empty() && peak > 0.0f;
}
