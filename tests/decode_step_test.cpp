// The shared decode function against a real decoder and the real picture queue:
// draining returns every picture, a full queue keeps the packet pending without
// losing anything, and a drained decoder takes packets again.
#include <gtest/gtest.h>

#include "Media.h"
#include "playback/DecodeStep.h"
#include "playback/PictureQueue.h"

using namespace talvix_test;
using Talvix::detail::FeedDecoder;
using Talvix::detail::FeedResult;
using Talvix::detail::Offer;
using Talvix::detail::PictureQueue;

namespace {

struct Demuxed {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  int stream = -1;
  PictureQueue queue;

  Demuxed(const std::string& path, int threads, int depth) {
    EXPECT_TRUE(queue.Allocate(depth));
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
    queue.Release();
    av_packet_free(&pkt);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }

  // Decodes the whole file, drain included, taking pictures out of the queue only
  // when it is full (the way a host that holds a picture lets it fill). Returns
  // the pictures' timestamps in the order they left the queue.
  std::vector<int64_t> DecodeAll() {
    std::vector<int64_t> out;
    auto keep = [](const AVFrame*) { return Offer::Keep; };
    auto take_one = [&] {
      out.push_back(queue.Front()->best_effort_timestamp);
      queue.Pop();
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index != stream) {
        av_packet_unref(pkt);
        continue;
      }
      bool pending = true;
      while (FeedDecoder(codec, pkt, pending, queue, keep) == FeedResult::QueueFull) {
        take_one();
      }
      EXPECT_FALSE(pending);
    }
    bool drain = true;
    FeedResult r;
    while ((r = FeedDecoder(codec, nullptr, drain, queue, keep)) == FeedResult::QueueFull)
      take_one();
    EXPECT_EQ(r, FeedResult::EndOfStream);
    while (!queue.Empty()) take_one();
    return out;
  }
};

void ExpectAscending(const std::vector<int64_t>& ts) {
  for (size_t i = 1; i < ts.size(); ++i) EXPECT_LT(ts[i - 1], ts[i]) << "picture " << i;
}

}  // namespace

TEST(DecodeStepTest, EveryPictureInOrderThroughAnyQueueDepthAndThreads) {
  for (int threads : {1, 0, 8}) {
    for (int depth : {1, 4}) {
      Demuxed d(ClipBFrames(), threads, depth);
      ASSERT_NE(d.codec, nullptr);
      const auto ts = d.DecodeAll();
      EXPECT_EQ(ts.size(), 100u) << "threads " << threads << " depth " << depth;
      ExpectAscending(ts);
    }
  }
}

TEST(DecodeStepTest, DrainedDecoderTakesPacketsAgain) {
  // A looped source: after a drain the next packets must decode again.
  Demuxed d(Clip10fps(), 0, 4);
  ASSERT_NE(d.codec, nullptr);
  ASSERT_EQ(d.DecodeAll().size(), 50u);
  ASSERT_GE(av_seek_frame(d.fmt, d.stream, 0, AVSEEK_FLAG_BACKWARD), 0);
  // No flush here on purpose: the decode function must recover by itself.
  EXPECT_EQ(d.DecodeAll().size(), 50u);
}

TEST(DecodeStepTest, InterruptLeavesThePacketPendingAndDiscardDropsOnlyThatPicture) {
  Demuxed d(ClipBFrames(), 0, 4);
  ASSERT_NE(d.codec, nullptr);
  int seen = 0;
  int interrupts = 0;
  // Every third picture is discarded and every fifth interrupts the feed: the
  // packet then stays pending and the next call goes on with it.
  auto offer = [&](const AVFrame*) {
    ++seen;
    if (seen % 5 == 0) {
      ++interrupts;
      return Offer::Interrupt;
    }
    return seen % 3 == 0 ? Offer::Discard : Offer::Keep;
  };
  int kept = 0;
  auto feed_all = [&](AVPacket* p, bool& pending) {
    for (;;) {
      const FeedResult r = FeedDecoder(d.codec, p, pending, d.queue, offer);
      while (!d.queue.Empty()) {
        ++kept;
        d.queue.Pop();
      }
      if (r == FeedResult::Interrupted || r == FeedResult::QueueFull) continue;
      return r;
    }
  };
  while (av_read_frame(d.fmt, d.pkt) >= 0) {
    if (d.pkt->stream_index != d.stream) {
      av_packet_unref(d.pkt);
      continue;
    }
    bool pending = true;
    EXPECT_EQ(feed_all(d.pkt, pending), FeedResult::NeedInput);
    EXPECT_FALSE(pending);
  }
  bool drain = true;
  EXPECT_EQ(feed_all(nullptr, drain), FeedResult::EndOfStream);
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(interrupts, 20);
  // Discarded: every third that did not interrupt (multiples of 3 but not of 15).
  EXPECT_EQ(kept, 100 - 20 - (33 - 6));
}
