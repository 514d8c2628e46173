// The shared decode function against a real decoder: draining returns every
// picture, and a drained decoder takes packets again.
#include <gtest/gtest.h>

#include <memory>

#include "Media.h"
#include "playback/DecodeStep.h"

using namespace talvix_test;
using Talvix::detail::DecodePacket;
using Talvix::detail::DecodeResult;

namespace {

struct Demuxed {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;

  explicit Demuxed(const std::string& path, int threads) {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(fmt, nullptr);
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* c = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    codec = avcodec_alloc_context3(c);
    avcodec_parameters_to_context(codec, fmt->streams[stream]->codecpar);
    codec->thread_count = threads;
    avcodec_open2(codec, c, nullptr);
  }
  ~Demuxed() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }

  // Decodes the whole file, drain included; returns the number of pictures.
  int DecodeAll() {
    int pictures = 0;
    auto count = [&](AVFrame*) {
      ++pictures;
      return true;
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream) {
        EXPECT_NE(DecodePacket(codec, pkt, frame, count), DecodeResult::Failed);
      }
      av_packet_unref(pkt);
    }
    EXPECT_EQ(DecodePacket(codec, nullptr, frame, count), DecodeResult::EndOfStream);
    return pictures;
  }
};

}  // namespace

TEST(DecodeStepTest, DrainReturnsEveryPictureWithFrameThreads) {
  for (int threads : {1, 0, 8}) {
    Demuxed d(ClipBFrames(), threads);
    ASSERT_NE(d.codec, nullptr);
    EXPECT_EQ(d.DecodeAll(), 100) << "threads " << threads;
  }
}

TEST(DecodeStepTest, DrainedDecoderTakesPacketsAgain) {
  // A looped live source: after a drain the next packets must decode again.
  Demuxed d(Clip10fps(), 0);
  ASSERT_NE(d.codec, nullptr);
  ASSERT_EQ(d.DecodeAll(), 50);
  ASSERT_GE(av_seek_frame(d.fmt, d.stream, 0, AVSEEK_FLAG_BACKWARD), 0);
  // No flush here on purpose: the decode function must recover by itself.
  EXPECT_EQ(d.DecodeAll(), 50);
}

TEST(DecodeStepTest, HandlerCanStopEarly) {
  Demuxed d(ClipBFrames(), 0);
  int seen = 0;
  DecodeResult r = DecodeResult::NeedInput;
  while (r != DecodeResult::Stopped && av_read_frame(d.fmt, d.pkt) >= 0) {
    if (d.pkt->stream_index == d.stream) {
      r = DecodePacket(d.codec, d.pkt, d.frame, [&](AVFrame*) { return ++seen < 3; });
    }
    av_packet_unref(d.pkt);
  }
  EXPECT_EQ(r, DecodeResult::Stopped);
  EXPECT_EQ(seen, 3);
}
