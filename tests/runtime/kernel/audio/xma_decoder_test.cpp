/*
 * Exercises the XMA decoder wrapper from three sides: opening and decoding with generated packets,
 * turning hand-built frames into interleaved floats with AppendFrame, and the log text that
 * reaches stderr. Decoded samples pile up in one caller-owned vector, so many checks compare its
 * size or content before and after a call. Tests that count log lines come in pairs: the
 * XmaDecoderChild half skips unless TG_XMA_TEST_CHILD is set, and its XmaDecoder partner runs it
 * by name in a child process with that variable set, showing the child's output on failure.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "runtime/kernel/audio/xma.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tools/xma_writer.h"

namespace {

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(XmaDecoder, OpensEveryChannelCountAndRate) {
  for (int channels : {1, 2}) {
    for (int rate : {24000, 32000, 44100, 48000}) {
      SCOPED_TRACE(std::to_string(channels) + " ch at " + std::to_string(rate));
      XmaDecoder* d = Xma_Create(channels, rate);
      ASSERT_NE(d, nullptr);
      const AVCodecContext* c = Xma_CodecContext(d);
      EXPECT_EQ(c->ch_layout.nb_channels, channels);
      EXPECT_EQ(c->sample_rate, rate);
      EXPECT_EQ(c->sample_fmt, AV_SAMPLE_FMT_FLTP);
      EXPECT_EQ(c->block_align, 2048);
      EXPECT_EQ(c->extradata_size, 34);
      Xma_Destroy(d);
    }
  }
}

// The repeated-warning counters are process-wide, so these run in fresh child processes.
bool InChild() { return std::getenv("TG_XMA_TEST_CHILD") != nullptr; }

TEST(XmaDecoderChild, FailedOpens) {
  if (!InChild()) GTEST_SKIP() << "run by XmaDecoder.FailedOpensSayWhyAndAreThinned";
  const std::string err = CaptureStderr([] {
    EXPECT_EQ(Xma_Create(0, 48000), nullptr);
    EXPECT_EQ(Xma_Create(1, 0), nullptr);
    // With the two calls above this makes 20 failures, which share one count. Separate counts per
    // argument pair would give 10 lines, nine for ch=0 (19 failures) and one for ch=1, so the 9
    // checked below also rules that out.
    for (int i = 0; i < 18; ++i) Xma_Create(0, 48000);
  });
  EXPECT_TRUE(Has(err, "[xma] avcodec_open2 failed (ch=0 rate=48000)\n")) << err;
  EXPECT_TRUE(Has(err, "[xma] avcodec_open2 failed (ch=1 rate=0)\n")) << err;
  EXPECT_EQ(CountOf(err, "avcodec_open2 failed"), 9u) << err;  // 1..8 and 16
}

TEST(XmaDecoder, FailedOpensSayWhyAndAreThinned) {
  std::string output;
  EXPECT_TRUE(
      RunSelfTestsWith("XmaDecoderChild.FailedOpens", {{"TG_XMA_TEST_CHILD", "1"}}, &output))
      << output;
}

TEST(XmaDecoder, NullDecoderLeavesTheArrayAlone) {
  // The vector starts with one sample so that both a clear and an append by the refused call would
  // show.
  std::vector<float> out{1.0f};
  const std::vector<uint8_t> packet = xma::RandomPacket(1, 0);
  EXPECT_EQ(Xma_DecodePacket(nullptr, packet.data(), packet.size(), out), -1);
  EXPECT_EQ(out, std::vector<float>{1.0f});
}

// The caller owns the frame and must release it with av_frame_free. Format, sample count and
// channel layout have to be set before av_frame_get_buffer, which sizes the planes from them; the
// 0 lets the library pick the alignment.
AVFrame* MakeFrame(AVSampleFormat format, int channels, int samples) {
  AVFrame* f = av_frame_alloc();
  f->format = format;
  f->nb_samples = samples;
  av_channel_layout_default(&f->ch_layout, channels);
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  return f;
}

TEST(XmaDecoder, AppendFrameInterleavesPlanarChannels) {
  AVFrame* f = MakeFrame(AV_SAMPLE_FMT_FLTP, 2, 3);
  for (int i = 0; i < 3; ++i) {
    reinterpret_cast<float*>(f->extended_data[0])[i] = 0.1f * float(i + 1);
    reinterpret_cast<float*>(f->extended_data[1])[i] = -0.1f * float(i + 1);
  }
  // The 9.0f already present must stay in front, which shows that AppendFrame adds to the vector
  // instead of replacing it.
  std::vector<float> out{9.0f};
  AppendFrame(f, 2, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
  // A channel the frame lacks comes out silent.
  out.clear();
  AVFrame* mono = MakeFrame(AV_SAMPLE_FMT_FLTP, 1, 2);
  reinterpret_cast<float*>(mono->extended_data[0])[0] = 0.5f;
  reinterpret_cast<float*>(mono->extended_data[0])[1] = 0.25f;
  AppendFrame(mono, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.25f, 0.0f}));
  av_frame_free(&f);
  av_frame_free(&mono);
}

TEST(XmaDecoder, AppendFrameCopiesInterleavedSamples) {
  AVFrame* f = MakeFrame(AV_SAMPLE_FMT_FLT, 2, 2);
  // A packed format keeps all channels in the first plane, so two samples of two channels are four
  // floats in a row, already in output order.
  float* s = reinterpret_cast<float*>(f->extended_data[0]);
  s[0] = 0.1f, s[1] = 0.2f, s[2] = 0.3f, s[3] = 0.4f;
  std::vector<float> out;
  AppendFrame(f, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  // A frame without samples adds nothing, so the size stays at the 4 floats of the first call.
  f->nb_samples = 0;
  AppendFrame(f, 2, out);
  EXPECT_EQ(out.size(), 4u);
  av_frame_free(&f);
}

TEST(XmaDecoder, DecodesWholeFramesInterleaved) {
  const std::vector<uint8_t> bank = xma::BankPackets({.packets = 64, .channels = 2, .seed = 1});
  XmaDecoder* d = Xma_Create(2, 48000);
  ASSERT_NE(d, nullptr);
  std::vector<float> out;
  int refused = 0;
  for (size_t i = 0; i < 64; ++i) {
    const size_t before = out.size();
    const int n = Xma_DecodePacket(d, bank.data() + i * 2048, 2048, out);
    // Generated packets may be refused. A refusal is a negative result and must leave the output
    // untouched; otherwise the result is the number of floats appended over both channels, which
    // is why it has to be even for stereo.
    if (n < 0) {
      ++refused;
      EXPECT_EQ(out.size(), before);
    } else {
      EXPECT_EQ(size_t(n), out.size() - before);
      EXPECT_EQ(n % 2, 0);
    }
  }
  // If every packet were refused, the checks on decoded output would never have run, so at least
  // one must decode.
  EXPECT_LT(refused, 64);
  Xma_Destroy(d);
}

TEST(XmaDecoder, ValidateFeedsWholePacketsUpToSixteen) {
  const std::vector<uint8_t> bank = xma::BankPackets({.packets = 20, .channels = 1, .seed = 1});
  // Only whole 2048-byte packets count: 1000 bytes hold none, and 40000 bytes hold 19, which the
  // limit cuts to 16. The bank's 20 packets are 40960 bytes, so both lengths stay inside it.
  struct Case {
    size_t bytes;
    const char* line;
  } cases[] = {{1000, "[xma] validate: fed 0 pkts -> "},
               {40000, "[xma] validate: fed 16 pkts -> "}};
  for (const Case& c : cases) {
    bool ok = true;
    const std::string err =
        CaptureStderr([&] { ok = Xma_Validate(bank.data(), c.bytes, 1, 48000); });
    EXPECT_TRUE(Has(err, c.line)) << err;
    EXPECT_TRUE(Has(err, "decoder ch=1 rate=48000 fmt=fltp rms=")) << err;
    // A flush alone gives the decoder's held-back frame of silence: no sound.
    EXPECT_EQ(ok, c.bytes > 2048) << err;
  }
}

TEST(XmaDecoderChild, LibraryLog) {
  if (!InChild()) GTEST_SKIP() << "run by XmaDecoder.LibraryLogIsRoutedAndThinned";
  const std::string err = CaptureStderr([] {
    // This is the only runtime call before the first av_log, so the log routing checked below has
    // to be in place once it returns.
    Xma_CodecAvailable();
    av_log(nullptr, AV_LOG_INFO, "chatter\n");
    // Of these 20 errors, 1 to 8 are printed, 9 to 15 are dropped, and 16 comes out with the
    // running total.
    for (int i = 1; i <= 20; ++i) av_log(nullptr, AV_LOG_ERROR, "bad packet %d\n", i);
    // Real refusals go the same way.
    const std::vector<uint8_t> bank = xma::BankPackets({.packets = 64, .channels = 1, .seed = 7});
    XmaDecoder* d = Xma_Create(1, 48000);
    std::vector<float> out;
    int refused = 0;
    for (size_t i = 0; i < 64; ++i)
      refused += Xma_DecodePacket(d, bank.data() + i * 2048, 2048, out) < 0;
    EXPECT_GT(refused, 0);
    Xma_Destroy(d);
  });
  EXPECT_FALSE(Has(err, "chatter"));
  EXPECT_TRUE(Has(err, "[xma] libavcodec: bad packet 1\n")) << err;
  EXPECT_TRUE(Has(err, "[xma] libavcodec: bad packet 8\n"));
  EXPECT_FALSE(Has(err, "bad packet 9"));
  EXPECT_TRUE(Has(err, "[xma] libavcodec: bad packet 16 (16 lines so far)"));
  size_t start = 0;
  // Walks the captured text line by line and requires the 18-character prefix on each, so library
  // output that bypassed the routing would be caught. A last line without a newline is checked as
  // well.
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    EXPECT_EQ(err.compare(start, 18, "[xma] libavcodec: "), 0) << err.substr(start, end - start);
    start = end + 1;
  }
}

TEST(XmaDecoderChild, LibraryLogPieces) {
  if (!InChild()) GTEST_SKIP() << "run by XmaDecoder.AMessageInPiecesIsOneLine";
  const std::string err = CaptureStderr([] {
    Xma_CodecAvailable();
    // Only a newline ends a message, so these three calls must give one line with a single prefix.
    av_log(nullptr, AV_LOG_ERROR, "packet %d: ", 4);
    av_log(nullptr, AV_LOG_ERROR, "%s", "invalid ");
    av_log(nullptr, AV_LOG_ERROR, "header\n");
    // The pieces of one message may differ in level: a warning continued by an error still forms
    // one line.
    av_log(nullptr, AV_LOG_WARNING, "second ");
    av_log(nullptr, AV_LOG_ERROR, "message\n");
    // Below the warning level both the start and the continuation are dropped, and neither may
    // leak into a printed line.
    av_log(nullptr, AV_LOG_INFO, "chatter ");
    av_log(nullptr, AV_LOG_VERBOSE, "in pieces\n");
  });
  EXPECT_EQ(err, "[xma] libavcodec: packet 4: invalid header\n[xma] libavcodec: second message\n");
}

TEST(XmaDecoder, AMessageInPiecesIsOneLine) {
  std::string output;
  EXPECT_TRUE(
      RunSelfTestsWith("XmaDecoderChild.LibraryLogPieces", {{"TG_XMA_TEST_CHILD", "1"}}, &output))
      << output;
}

TEST(XmaDecoder, LibraryLogIsRoutedAndThinned) {
  std::string output;
  EXPECT_TRUE(RunSelfTestsWith("XmaDecoderChild.LibraryLog", {{"TG_XMA_TEST_CHILD", "1"}}, &output))
      << output;
}

}  // namespace
