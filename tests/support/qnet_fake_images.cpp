/*
 * Computes pixels from their coordinates alone and encodes them in memory, so a given size has the
 * same pixels on every run. The JPEG path feeds one frame to the encoder, drains its packets and
 * releases everything at a single exit.
 */
#include "tests/support/qnet_fake_images.h"

#include <cstdint>
#include <vector>

#include <stb/stb_image_write.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}
}  // namespace

std::string MakeTestPng(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
      // Spreads the columns over 0 to 255: at width 5, x = 2 gives 2 * 255 / 4 = 127. A width of 1
      // divides by 1 instead of 0.
      p[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
      // The cast wraps modulo 256, so x + y = 40 gives 280, stored as 24.
      p[2] = uint8_t((x + y) * 7);
    }
  std::string out;
  if (!stbi_write_png_to_func(Append, &out, width, height, 3, rgb.data(), width * 3)) return "";
  return out;
}

std::string MakeTestJpeg(int width, int height) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return "";
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::string out;
  bool good = ctx && frame && packet;
  if (good) {
    ctx->width = width;
    ctx->height = height;
    // Full-range planar YUV, the form the MJPEG encoder takes without any conversion.
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 25};
    good = avcodec_open2(ctx, codec, nullptr) == 0;
  }
  if (good) {
    frame->format = ctx->pix_fmt;
    frame->width = width;
    frame->height = height;
    good = av_frame_get_buffer(frame, 0) == 0;
  }
  if (good) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        frame->data[0][y * frame->linesize[0] + x] = uint8_t((x * 4 + y * 2) & 0xFF);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        // 4:2:0 chroma planes have half the size in each direction. Rows step by linesize, which
        // may be wider than the picture because of padding.
        frame->data[1][y * frame->linesize[1] + x] = uint8_t(96 + x);
        frame->data[2][y * frame->linesize[2] + x] = uint8_t(160 - y);
      }
    frame->pts = 0;
    // The null frame tells the encoder that no more input follows, so the loop below can drain it
    // to the end.
    good = avcodec_send_frame(ctx, frame) == 0 && avcodec_send_frame(ctx, nullptr) == 0;
  }
  while (good && avcodec_receive_packet(ctx, packet) == 0) {
    out.append(reinterpret_cast<const char*>(packet->data), size_t(packet->size));
    av_packet_unref(packet);
  }
  // These calls accept null pointers, so a failure at any earlier step can end here.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return good ? out : "";
}
