// The conversion lanes on their own, on pictures a real decoder gives: every
// picture comes out in order and equal to ffmpeg's own conversion, whichever way
// it goes into the buffer (converted ahead and copied by its lane or by the
// caller, converted straight into the buffer by a lane, or by the caller); a stop
// while the lanes convert leaves every picture queued and intact; a picture that
// cannot be converted is skipped and the lanes go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Media.h"
#include "core/ConvertedPicture.h"
#include "core/Converter.h"
#include "playback/ConvertLanes.h"
#include "playback/DecodeStep.h"
#include "playback/PictureQueue.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

using namespace talvix_test;
using Talvix::FramePtr;
using Talvix::detail::AllocatePaddedPicture;
using Talvix::detail::ConversionSettings;
using Talvix::detail::ConvertedPicture;
using Talvix::detail::ConverterThreads;
using Talvix::detail::ConvertLanes;
using Talvix::detail::FeedDecoder;
using Talvix::detail::FeedResult;
using Talvix::detail::Offer;
using Talvix::detail::PictureConverter;
using Talvix::detail::PictureQueue;

namespace {

constexpr int kSourceW = 1366;
constexpr int kSourceH = 768;
constexpr int kPictures = 12;
constexpr int kQueueDepth = 4;

// 1366x768 H.264, BT.709, 12 pictures at 25 fps.
std::string LanesClip() {
  return MakeMedia("lanes-1366x768-bt709.mp4",
                   "-f lavfi -i testsrc2=size=1366x768:rate=25:duration=0.48 -c:v libx264 "
                   "-preset ultrafast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
                   "-color_trc bt709 -color_range tv -bf 2 -g 6");
}

// 1280x720 H.264, BT.709 full range, 12 pictures at 25 fps: rows that libswscale's
// slice threads take at the source's size too (ConverterThreads::AnySize).
std::string FullRangeClip() {
  return MakeMedia("lanes-1280x720-bt709-full.mp4",
                   "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=0.48 -c:v libx264 "
                   "-preset ultrafast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
                   "-color_trc bt709 -color_range pc -bf 2 -g 6");
}

// ffmpeg's BGR24 pictures of the clip at w x h (bicubic), in decoding order.
std::vector<std::string> Reference(const std::string& path, int w, int h) {
  std::string raw;
  const std::string cmd = "ffmpeg -nostdin -loglevel error -i '" + path +
                          "' -map 0:v:0 -fps_mode passthrough -vf scale=" + std::to_string(w) +
                          ":" + std::to_string(h) + ":flags=bicubic -pix_fmt bgr24 -f rawvideo -";
  EXPECT_EQ(RunCommand(cmd, &raw), 0) << cmd;
  const std::size_t size = static_cast<std::size_t>(w) * h * 3;
  std::vector<std::string> pictures;
  for (std::size_t at = 0; at + size <= raw.size(); at += size)
    pictures.push_back(raw.substr(at, size));
  return pictures;
}

// The owner the lanes announce to: a buffer of w x h BGR24 pictures and the list
// of what was announced, in order.
class Host {
 public:
  Host(int w, int h, ConverterThreads threads = ConverterThreads::One)
      : w_(w), h_(h), target_(AllocatePaddedPicture(w, h, AV_PIX_FMT_BGR24)) {
    converter_.Configure(ConversionSettings{}, w, h, threads);
  }

  ConvertLanes MakeLanes() { return ConvertLanes(&Host::AnnounceConverted, &Host::Show, this); }

  struct Shown {
    double ts;
    std::string bgr;
  };
  std::vector<Shown> Announced() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The most announcements ever under way at once.
  int MostAtOnce() const { return most_at_once_.load(); }

 private:
  static bool AnnounceConverted(void* owner, const ConvertedPicture& picture, double ts) {
    Host& host = *static_cast<Host*>(owner);
    host.Enter();
    const bool ok = picture.bgr->width == host.w_ && picture.bgr->height == host.h_;
    if (ok) host.Record(picture.bgr, ts);
    host.Leave();
    return ok;
  }
  static bool Show(void* owner, const AVFrame* frame, double ts) {
    Host& host = *static_cast<Host*>(owner);
    host.Enter();
    const bool ok = host.converter_.Convert(frame, host.target_.get());
    if (ok) host.Record(host.target_.get(), ts);
    host.Leave();
    return ok;
  }
  void Enter() {
    const int now = ++at_once_;
    int most = most_at_once_.load();
    while (now > most && !most_at_once_.compare_exchange_weak(most, now)) {
    }
  }
  void Leave() { --at_once_; }
  void Record(const AVFrame* bgr, double ts) {
    std::string packed(static_cast<std::size_t>(w_) * h_ * 3, '\0');
    av_image_copy_plane(reinterpret_cast<std::uint8_t*>(packed.data()), w_ * 3, bgr->data[0],
                        bgr->linesize[0], w_ * 3, h_);
    std::lock_guard lock(mutex_);
    shown_.push_back({ts, std::move(packed)});
  }

  const int w_, h_;
  FramePtr target_;
  PictureConverter converter_;  // the buffer's: one announcement at a time uses it
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

// The clip's decoder, receiving into a picture queue as the decoding thread does.
class Decoder {
 public:
  explicit Decoder(const std::string& path) {
    EXPECT_TRUE(queue.Allocate(kQueueDepth));
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(fmt_, nullptr);
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return;
    const AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
    const AVCodec* c = avcodec_find_decoder(par->codec_id);
    codec_ = avcodec_alloc_context3(c);
    avcodec_parameters_to_context(codec_, par);
    codec_->thread_count = 0;  // frame threads, as the engine decodes files
    if (avcodec_open2(codec_, c, nullptr) < 0) avcodec_free_context(&codec_);
  }
  ~Decoder() {
    queue.Release();
    av_packet_free(&pkt_);
    avcodec_free_context(&codec_);
    avformat_close_input(&fmt_);
  }
  bool Ready() const { return codec_ != nullptr; }

  // Decodes until the queue is full or the clip has ended and drained.
  void Fill() {
    auto keep = [](const AVFrame*) { return Offer::Keep; };
    while (!queue.Full() && !drained_) {
      if (pending_) {
        if (FeedDecoder(codec_, pkt_, pending_, queue, keep) == FeedResult::QueueFull) return;
        continue;
      }
      if (draining_) {
        bool drain = true;
        if (FeedDecoder(codec_, nullptr, drain, queue, keep) == FeedResult::EndOfStream)
          drained_ = true;
        continue;
      }
      if (av_read_frame(fmt_, pkt_) < 0) {
        draining_ = true;
        continue;
      }
      if (pkt_->stream_index != stream_) {
        av_packet_unref(pkt_);
        continue;
      }
      pending_ = true;
    }
  }
  bool Done() { return drained_ && queue.Empty(); }
  double TimeOf(const AVFrame* frame) const {
    return static_cast<double>(frame->best_effort_timestamp) *
           av_q2d(fmt_->streams[stream_]->time_base);
  }
  ConvertLanes::RunSetup Setup(int lanes, int out_w, int out_h, bool sync,
                               ConverterThreads threads = ConverterThreads::One) const {
    return {.lanes = lanes,
            .lane_threads = threads,
            .out_w = out_w,
            .out_h = out_h,
            .settings = ConversionSettings{},
            .sync = sync,
            .turned = false,
            .src_w = codec_->width,
            .src_h = codec_->height,
            .src_format = codec_->pix_fmt,
            .src_range = codec_->color_range};
  }

  PictureQueue queue;

 private:
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* pkt_ = av_packet_alloc();
  int stream_ = -1;
  bool pending_ = false;
  bool draining_ = false;
  bool drained_ = false;
};

struct LaneCase {
  const char* name;
  int lanes;
  int out_w, out_h;
  // The waiting pictures are submitted to be converted ahead before each one is
  // shown (as while the host holds its picture); otherwise each goes straight.
  bool ahead;
  // The lanes' and the caller's converters.
  ConverterThreads threads;
  std::string (*clip)();
};

void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

// 854x480 BGR is small enough for the caller to copy; 1366x768 is copied by its lane.
constexpr auto kOne = ConverterThreads::One;
constexpr auto kAnySize = ConverterThreads::AnySize;
const LaneCase kLaneCases[] = {
    {"NoLaneCallerConverts", 0, 854, 480, true, kOne, LanesClip},
    {"OneLaneStraightScaled", 1, 854, 480, false, kOne, LanesClip},
    {"OneLaneStraightOwnSize", 1, kSourceW, kSourceH, false, kOne, LanesClip},
    {"OneLaneAheadCopiedHere", 1, 854, 480, true, kOne, LanesClip},
    {"OneLaneAheadCopiedByLane", 1, kSourceW, kSourceH, true, kOne, LanesClip},
    {"TwoLanesAheadCopiedByLane", 2, kSourceW, kSourceH, true, kOne, LanesClip},
    {"FourLanesAheadCopiedHere", 4, 854, 480, true, kOne, LanesClip},
    {"FourLanesAheadCopiedByLane", 4, kSourceW, kSourceH, true, kOne, LanesClip},
    // Slice threads at the source's size, straight into the buffer and ahead.
    {"OneLaneSlicedStraightOwnSize", 1, 1280, 720, false, kAnySize, FullRangeClip},
    {"OneLaneSlicedAheadOwnSize", 1, 1280, 720, true, kAnySize, FullRangeClip},
    // Where the rows do not allow slices the same converter stays on one thread.
    {"OneLaneSlicedStraightOddWidth", 1, kSourceW, kSourceH, false, kAnySize, LanesClip},
    {"TwoLanesSlicedScaled", 2, 640, 360, true, ConverterThreads::Slices, FullRangeClip},
};

// The clip's decoder, ffmpeg's conversion of its pictures and the lanes, begun for
// the case's run.
class LanesOnTheClip : public ::testing::TestWithParam<LaneCase> {
 protected:
  void SetUp() override {
    reference = Reference(clip, c.out_w, c.out_h);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kPictures));
    ASSERT_TRUE(d.Ready());
    lanes.Begin(d.Setup(c.lanes, c.out_w, c.out_h, c.ahead, c.threads));
  }
  void TearDown() override { lanes.Release(); }

  // In this order: each is made from those before it.
  const LaneCase& c = GetParam();
  const std::string clip = c.clip();
  std::vector<std::string> reference;  // ffmpeg's BGR24 pictures at the output size
  Decoder d{clip};
  Host host{c.out_w, c.out_h, c.threads};
  ConvertLanes lanes = host.MakeLanes();
};

class ConvertLanesOrder : public LanesOnTheClip {};

// Every picture is announced once, in the queue's order, equal to ffmpeg's, one
// announcement at a time.
TEST_P(ConvertLanesOrder, EveryPictureInOrderAsFfmpegConvertsIt) {
  EXPECT_EQ(lanes.ConvertsAhead(), c.lanes > 0);
  std::vector<double> queued_times;
  for (d.Fill(); !d.Done(); d.Fill()) {
    if (c.ahead) lanes.Submit(d.queue);
    AVFrame* front = d.queue.Front();
    const double ts = d.TimeOf(front);
    queued_times.push_back(ts);
    EXPECT_TRUE(lanes.Announce(front, ts)) << "picture " << queued_times.size() - 1;
    d.queue.Pop();
  }
  lanes.WaitFront();
  EXPECT_FALSE(lanes.Announcing());
  EXPECT_FALSE(lanes.FrontConverting());
  const auto shown = host.Announced();
  ASSERT_EQ(shown.size(), reference.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].ts, queued_times[i]) << "picture " << i;
    EXPECT_TRUE(shown[i].bgr == reference[i]) << "picture " << i << " differs from ffmpeg's";
  }
  EXPECT_TRUE(std::is_sorted(queued_times.begin(), queued_times.end()));
  EXPECT_EQ(host.MostAtOnce(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConvertLanesOrder, ::testing::ValuesIn(kLaneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop while every lane converts a picture ahead: nothing is announced, every
// picture stays queued and intact, and the next run shows them all.
TEST(ConvertLanesTest, StopWhileConvertingKeepsThePicturesQueued) {
  const std::string clip = LanesClip();
  const auto reference = Reference(clip, kSourceW, kSourceH);
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(kPictures));
  Decoder d(clip);
  ASSERT_TRUE(d.Ready());
  Host host(kSourceW, kSourceH);
  ConvertLanes lanes = host.MakeLanes();
  d.Fill();
  ASSERT_EQ(d.queue.Size(), kQueueDepth);
  for (int round = 0; round < 3; ++round) {
    lanes.Begin(d.Setup(ConvertLanes::kMaxLanes, kSourceW, kSourceH, true));
    lanes.Submit(d.queue);
    lanes.Stop();
    EXPECT_FALSE(lanes.FrontConverting());
    EXPECT_FALSE(lanes.Announcing());
  }
  EXPECT_TRUE(host.Announced().empty());
  ASSERT_EQ(d.queue.Size(), kQueueDepth);

  // A stop right after an announcement was handed to a lane waits for it: the
  // picture is in the buffer once Stop returns.
  lanes.Begin(d.Setup(ConvertLanes::kMaxLanes, kSourceW, kSourceH, true));
  lanes.Submit(d.queue);
  ASSERT_TRUE(lanes.Announce(d.queue.Front(), d.TimeOf(d.queue.Front())));
  d.queue.Pop();
  lanes.Stop();
  ASSERT_EQ(host.Announced().size(), 1u);

  // The lanes start again with the next run; the rest of the clip follows in order.
  lanes.Begin(d.Setup(ConvertLanes::kMaxLanes, kSourceW, kSourceH, true));
  for (d.Fill(); !d.Done(); d.Fill()) {
    lanes.Submit(d.queue);
    ASSERT_TRUE(lanes.Announce(d.queue.Front(), d.TimeOf(d.queue.Front())));
    d.queue.Pop();
  }
  lanes.Stop();
  const auto shown = host.Announced();
  ASSERT_EQ(shown.size(), reference.size());
  for (std::size_t i = 0; i < shown.size(); ++i)
    EXPECT_TRUE(shown[i].bgr == reference[i]) << "picture " << i << " differs from ffmpeg's";
  lanes.Release();
}

class ConvertLanesRefused : public LanesOnTheClip {};

// A picture libswscale refuses (here: tagged with a hardware format) is converted
// neither by its lane nor by the caller: Announce answers false or the lane skips
// it, and the pictures after it are shown as ever.
TEST_P(ConvertLanesRefused, PictureThatCannotBeConvertedIsSkipped) {
  constexpr int kRefused = 5;
  int index = 0;   // of the queue's oldest picture
  int tagged = 0;  // pictures decoded so far, the refused one tagged as it arrives
  for (d.Fill(); !d.Done(); d.Fill()) {
    for (; tagged < index + d.queue.Size(); ++tagged)
      if (tagged == kRefused) d.queue.At(tagged - index)->format = AV_PIX_FMT_VAAPI;
    if (c.ahead) lanes.Submit(d.queue);
    const bool announced = lanes.Announce(d.queue.Front(), d.TimeOf(d.queue.Front()));
    // A lane converting straight into the buffer finds out on its own thread.
    const bool straight_on_lane = c.lanes > 0 && !c.ahead;
    if (index != kRefused || straight_on_lane)
      EXPECT_TRUE(announced) << "picture " << index;
    else
      EXPECT_FALSE(announced) << "picture " << index;
    d.queue.Pop();
    ++index;
  }
  lanes.WaitFront();
  const auto shown = host.Announced();
  ASSERT_EQ(shown.size(), reference.size() - 1);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const std::size_t ref = i < kRefused ? i : i + 1;
    EXPECT_TRUE(shown[i].bgr == reference[ref]) << "picture " << ref << " differs from ffmpeg's";
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ConvertLanesRefused,
                         ::testing::Values(kLaneCases[0], kLaneCases[1], kLaneCases[3],
                                           kLaneCases[7]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
