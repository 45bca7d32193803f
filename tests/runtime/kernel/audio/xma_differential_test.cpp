// The decode loop against a direct decode: the same packets in the same order through the
// library's own calls, converted by the clamp rule, must give the ring's bytes exactly.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "runtime/cpu/core/guest_code.h"
#include "runtime/kernel/audio/xma.h"
#include "tests/support/xma_fixture.h"
#include "tools/xma_writer.h"

namespace {

// Mono at 48 kHz, decoded packet by packet with running time stamps.
std::vector<float> DirectDecode(const std::vector<const uint8_t*>& packets) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = 48000;
  av_channel_layout_default(&c->ch_layout, 1);
  // The context owns its extradata and avcodec_free_context releases it, so it must come from
  // libavutil's allocator. The zeroed padding behind the 34 format bytes is required because
  // libavcodec's readers may run past the end.
  c->extradata = static_cast<uint8_t*>(av_mallocz(34 + AV_INPUT_BUFFER_PADDING_SIZE));
  c->extradata_size = 34;
  const std::vector<uint8_t> wave = xma::WaveFormat(1);
  std::memcpy(c->extradata, wave.data(), wave.size());
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> out;
  int64_t position = 0;
  for (const uint8_t* p : packets) {
    pkt->data = const_cast<uint8_t*>(p);
    pkt->size = 2048;
    // The time stamp is the number of samples received so far, so it moves with the real output
    // and stands still across a refused packet.
    pkt->pts = pkt->dts = position;
    if (avcodec_send_packet(c, pkt) < 0) continue;
    // One packet can yield several frames, and all are drained before the next send, which could
    // otherwise be turned away because output is pending.
    while (avcodec_receive_frame(c, frame) == 0) {
      position += frame->nb_samples;
      const auto* plane = reinterpret_cast<const float*>(frame->extended_data[0]);
      out.insert(out.end(), plane, plane + frame->nb_samples);
      av_frame_unref(frame);
    }
  }
  // The packet only borrowed the caller's bytes, so the pointer is cleared before the packet is
  // freed. The decoder is never sent a flush, so samples it still holds back are not part of the
  // result.
  pkt->data = nullptr;
  pkt->size = 0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return out;
}

TEST(XmaDifferential, RingMatchesDirectDecode) {
  XmaTestSetUp();
  constexpr uint32_t kPackets = 256, kHalf = 128, kBlocks = 28;
  const std::vector<uint8_t> bank =
      xma::BankPackets({.packets = kPackets, .channels = 1, .seed = 5, .skips = {{10, 1}}});
  const uint32_t input = XmaTestPhysical(kPackets * 2048);
  std::memcpy(g_memory.base + input, bank.data(), bank.size());
  const uint32_t ring = XmaTestPhysical(kBlocks * kXmaBlockBytes);

  // Buffer 0 plays twice (one loop), then the voice flips to buffer 1.
  std::vector<const uint8_t*> order;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t i : xma::PlayOrder(bank.data(), kHalf)) order.push_back(bank.data() + i * 2048);
  for (uint32_t i : xma::PlayOrder(bank.data() + kHalf * 2048, kHalf))
    order.push_back(bank.data() + (kHalf + i) * 2048);
  std::vector<int16_t> expected;
  for (float x : DirectDecode(order)) expected.push_back(XmaReferenceSample(x));
  // The ring holds 28 * 128 = 3584 samples, so at least 4096 expected samples force the output to
  // wrap around it.
  ASSERT_GE(expected.size(), 8u * 512u);

  XmaTestContext c;
  // The address words take physical addresses, so the top three bits are masked off.
  c.SetWord(5, input & 0x1FFFFFFFu);
  c.SetWord(6, (input + kHalf * 2048) & 0x1FFFFFFFu);
  c.SetWord(7, ring & 0x1FFFFFFFu);
  c.Set(kXmaIn0Packets, kHalf);
  c.Set(kXmaIn1Packets, kHalf);
  c.Set(kXmaIn0Valid, 1);
  c.Set(kXmaIn1Valid, 1);
  c.Set(kXmaLoopCount, 1);
  c.Set(kXmaRingBlocks, kBlocks);
  c.Set(kXmaRateIndex, 3);
  c.Set(kXmaOutValid, 1);

  std::vector<int16_t> got;
  for (int poll = 0; poll < 2000; ++poll) {
    const uint32_t read = c.Get(kXmaOutReadOffset);
    Xma_DecodePoll();
    const uint32_t write = c.Get(kXmaWriteOffset);
    // Equal offsets can mean an empty or a full ring; a cleared output-valid flag marks the full
    // one. Otherwise the distance is taken modulo the ring: read 24 and write 4 give (4 + 28 - 24)
    // % 28 = 8 blocks, or 1024 samples.
    const uint32_t blocks = c.Get(kXmaOutValid) == 0 ? kBlocks : (write + kBlocks - read) % kBlocks;
    const std::vector<int16_t> now = XmaRingSamples(ring, kBlocks, read, blocks * 128);
    got.insert(got.end(), now.begin(), now.end());
    // The test plays the consumer here: it marks everything just copied as read and makes the ring
    // valid again, so the next poll has room to write.
    c.Set(kXmaOutReadOffset, write);
    c.Set(kXmaOutValid, 1);
    // Spent inputs alone are not the end, since decoded blocks may still be waiting; a poll that
    // adds nothing is needed too. The limit of 2000 polls turns a stall into failed checks instead
    // of a hang.
    if (c.Get(kXmaIn0Valid) == 0 && c.Get(kXmaIn1Valid) == 0 && blocks == 0) break;
  }
  EXPECT_EQ(c.Get(kXmaCurrentBuffer), 1u);
  EXPECT_EQ(c.Get(kXmaLoopCount), 0u);
  // Output reaches the ring in groups of 512 samples, so an incomplete tail of the direct decode
  // is cut off: 5000 samples would leave 4608.
  ASSERT_EQ(got.size(), expected.size() / 512 * 512);
  expected.resize(got.size());
  EXPECT_TRUE(got == expected);
  // The count covers each packet as often as it is played, so buffer 0's packets count once per
  // pass.
  EXPECT_EQ(g_xmaHost[c.Slot()].packetsFed, order.size());
}

}  // namespace
