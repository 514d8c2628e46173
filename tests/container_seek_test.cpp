// Seeking and looping on every common container, checked picture by picture
// against ffprobe's frame list (best-effort timestamps) and ffmpeg's own decode
// (framemd5 of BGR24 at the source size).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

constexpr int kW = 320, kH = 240;
constexpr const char* kSource = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 ";

// The pictures in decoding output order, as ffprobe times them and ffmpeg
// converts them at the source size (every picture passed through, none dropped or
// repeated).
struct Probed {
  double tick = 0.0;  // the stream's time base, in seconds
  std::vector<DecodedPicture> frames;
  std::int64_t Ticks(size_t i) const { return std::llround(frames[i].time / tick); }
};

Probed Probe(const std::string& path) {
  Probed p;
  p.frames = DecodeAll(path, kW, kH, &p.tick);
  return p;
}

// Opens `path` at the source size for synchronized playback with `buffers` picture
// buffers and starts the thread (call through ASSERT_NO_FATAL_FAILURE).
void StartSynchronized(FFMpegFunc& p, const std::string& path, int buffers) {
  p.Init();
  ASSERT_EQ(p.OpenFile(path.c_str()), 0);
  ASSERT_EQ(p.SetPictureBuffers(buffers), 0);
  ASSERT_EQ(p.StartStreaming(kW, kH), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
}

// With two buffers the host acknowledges by the call, which may hand it the next
// picture at once; with one, by clearing the flag.
PictureHost::Acknowledge AcknowledgeFor(int buffers) {
  return buffers == 2 ? PictureHost::Acknowledge::Call : PictureHost::Acknowledge::ClearFlag;
}

struct ContainerCase {
  const char* name;
  const char* file;
  const char* encode;  // ffmpeg output options
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

// The first picture shown for a target: the first whose best-effort timestamp is
// at or after the target truncated to ticks (none: past the end).
size_t ExpectedIndex(const Probed& p, double ts) {
  const auto target = static_cast<std::int64_t>(ts / p.tick);
  for (size_t i = 0; i < p.frames.size(); ++i)
    if (p.frames[i].timed && p.Ticks(i) >= target) return i;
  return p.frames.size();
}

struct Target {
  const char* name;
  double ts;
};

std::vector<Target> Targets(const Probed& p) {
  // The last picture with a timestamp of its own (the last of an AVI with B-frames
  // may have none).
  size_t last = p.frames.size() - 1;
  while (last > 0 && !p.frames[last].timed) --last;
  const size_t mid = p.frames.size() / 2 + 3;  // not a key frame (one per second)
  const double frame = 1.0 / 25;
  return {
      {"start", 0.0},
      {"middle", p.frames[mid].time},
      {"between two pictures", p.frames[mid].time + frame / 2},
      {"the last picture", p.frames[last].time},
      {"past the end", p.frames[last].time + 10.0},
  };
}

class ContainerSeekTest : public ::testing::TestWithParam<ContainerCase> {
 protected:
  void SetUp() override {
    path_ = MakeMedia(GetParam().file, std::string(kSource) + GetParam().encode);
    probed_ = Probe(path_);
    ASSERT_GT(probed_.frames.size(), 50u) << path_;
  }

  // The pictures a synchronized host sees from index `from` on must be ffmpeg's,
  // in order, to the end of the file (or `count` of them).
  void ExpectFrom(const std::vector<Shown>& shown, size_t from, const std::string& what) {
    const auto& f = probed_.frames;
    ASSERT_LE(from + shown.size(), f.size()) << what;
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].md5, f[from + i].md5) << what << ": picture " << from + i;
      if (f[from + i].timed) {
        EXPECT_NEAR(shown[i].time, f[from + i].time, 1e-6) << what << ": picture " << from + i;
      }
    }
  }

  std::string path_;
  Probed probed_;
};

// Synchronized: Seek before the start and Seek while the host holds a picture;
// the first picture shown is the target, and the rest follow in order.
TEST_P(ContainerSeekTest, SynchronizedSeeksAreExact) {
  for (const Target& target : Targets(probed_)) {
    const size_t at = ExpectedIndex(probed_, target.ts);
    const size_t want = std::min<size_t>(probed_.frames.size() - at, 4);
    for (bool before_start : {true, false}) {
      const std::string what =
          std::string(target.name) + (before_start ? " (before the start)" : " (while playing)");
      FFMpegFunc p;
      p.Init();
      ASSERT_EQ(p.OpenFile(path_.c_str()), 0);
      ASSERT_EQ(p.StartStreaming(kW, kH), 0);
      PictureHost host(p, kW, kH);
      if (before_start) {
        p.Seek(target.ts);
        ASSERT_EQ(p.StartThread(2000, true), 0);
      } else {
        ASSERT_EQ(p.StartThread(2000, true), 0);
        ASSERT_EQ(host.Take(3).size(), 3u) << what;
        ASSERT_TRUE(host.WaitHeld()) << what;
        p.Seek(target.ts);
        p.FrameDecoded = false;
      }
      const auto shown = host.Take(want, 10000ms);
      ASSERT_EQ(shown.size(), want) << what;
      ExpectFrom(shown, at, what);
      if (at + want == probed_.frames.size()) {
        EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); })) << what;
      }
      EXPECT_EQ(p.StopThread(1000), 0);
      EXPECT_EQ(p.StopStreaming(), 0);
      EXPECT_EQ(p.CloseFile(), 0);
    }
  }
}

// Seeks one after another, the host looking at one or two pictures after each
// (random access, a scrubbing bar), with one buffer and with two: each target is
// exact, and so is playing on after the last, whose picture after the target the
// engine did not decode (it drains the decoder at a jump's target).
TEST_P(ContainerSeekTest, JumpsAreExact) {
  const std::vector<Target> all = Targets(probed_);
  auto find = [&](const char* name) {
    return *std::find_if(all.begin(), all.end(),
                         [&](const Target& t) { return std::string(t.name) == name; });
  };
  // Each a jump but the first; playing on follows the last.
  const std::vector<Target> jumps = {find("middle"),
                                     find("start"),
                                     find("the last picture"),
                                     {"one second in", probed_.frames[25].time},
                                     find("between two pictures")};
  for (int buffers : {1, 2}) {
    for (bool look_at_next : {false, true}) {
      const std::string how = std::to_string(buffers) + " buffer(s)" +
                              (look_at_next ? ", the picture after each target read too" : "");
      FFMpegFunc p;
      ASSERT_NO_FATAL_FAILURE(StartSynchronized(p, path_, buffers));
      PictureHost host(p, kW, kH, AcknowledgeFor(buffers));
      ASSERT_EQ(host.Take(2).size(), 2u) << how;
      ASSERT_TRUE(host.WaitHeld()) << how;
      size_t at = 0;
      for (const Target& target : jumps) {
        const std::string what = how + ": " + target.name;
        at = ExpectedIndex(probed_, target.ts);
        p.Seek(target.ts);
        p.FrameDecoded = false;
        Shown shown;
        ASSERT_TRUE(host.WaitHeld(&shown)) << what;
        ExpectFrom({shown}, at, what);
        if (look_at_next && at + 1 < probed_.frames.size()) {
          ASSERT_TRUE(host.Next()) << what;
          ASSERT_TRUE(host.WaitHeld(&shown)) << what;
          ExpectFrom({shown}, at + 1, what + ", the picture after");
        }
      }
      // Played on from the last target (or the picture after it, held).
      const size_t from = look_at_next ? at + 1 : at;
      const auto on = host.Take(6);
      ASSERT_EQ(on.size(), 6u) << how;
      ExpectFrom(on, from, how + ": playing on");
      // Played on: the next seek (with a picture held, so none is being announced
      // while it is asked for) is not a jump; the one after it is, past the end.
      ASSERT_TRUE(host.WaitHeld()) << how;
      p.Seek(find("middle").ts);
      p.FrameDecoded = false;
      Shown mid;
      ASSERT_TRUE(host.WaitHeld(&mid)) << how;
      ExpectFrom({mid}, ExpectedIndex(probed_, find("middle").ts), how + ": middle again");
      p.Seek(find("past the end").ts);
      p.FrameDecoded = false;
      EXPECT_FALSE(host.WaitHeld()) << how << ": past the end";
      EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); })) << how;
      EXPECT_EQ(p.StopThread(1000), 0);
      EXPECT_EQ(p.StopStreaming(), 0);
      EXPECT_EQ(p.CloseFile(), 0);
    }
  }
}

// Free-running: a seek while paused shows the target and holds it (reading goes
// on, what is decoded is discarded); the latest-picture copy reads it whole.
// (Pictures decoded before the thread saw the pause may still come first.)
TEST_P(ContainerSeekTest, FreeRunningSeeksAreExact) {
  std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3);
  for (const Target& target : Targets(probed_)) {
    const size_t at = ExpectedIndex(probed_, target.ts);
    FFMpegFunc p;
    p.Init();
    ASSERT_EQ(p.OpenFile(path_.c_str()), 0);
    ASSERT_EQ(p.StartStreaming(kW, kH), 0);
    ASSERT_EQ(p.StartThread(2000, false), 0);
    ASSERT_EQ(p.WaitForPicture(5000), 0);
    p.Pausing = true;
    std::uint64_t before = 0;
    ASSERT_EQ(p.CopyLatestPicture(px.data(), px.size(), nullptr, &before), 0);
    p.Seek(target.ts);
    if (at == probed_.frames.size()) {
      // Past the end: nothing more is shown, the source ends.
      EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 10000ms)) << target.name;
    } else {
      const double want = probed_.frames[at].time;
      double ts = -1;
      std::uint64_t serial = 0;
      ASSERT_TRUE(WaitFor(
          [&] {
            return p.CopyLatestPicture(px.data(), px.size(), &ts, &serial) == 0 &&
                   serial > before && std::abs(ts - want) < 1e-6;
          },
          10000ms))
          << target.name << ": last shown " << ts;
      EXPECT_EQ(Md5Hex(px.data(), px.size()), probed_.frames[at].md5) << target.name;
      // Paused: the target stays; nothing after it is shown.
      std::this_thread::sleep_for(50ms);
      std::uint64_t later = 0;
      ASSERT_EQ(p.CopyLatestPicture(px.data(), px.size(), &ts, &later), 0);
      EXPECT_EQ(later, serial) << target.name;
      EXPECT_NEAR(ts, want, 1e-6) << target.name;
    }
    EXPECT_EQ(p.StopThread(1000), 0);
    EXPECT_EQ(p.StopStreaming(), 0);
    EXPECT_EQ(p.CloseFile(), 0);
  }
}

// Looping restarts from the first picture with none of the second pass lost, in
// both modes (free-running: the thread is still running a second pass after the
// first one's time).
TEST_P(ContainerSeekTest, LoopRestartsFromTheFirstPicture) {
  const auto& f = probed_.frames;
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(path_.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(kW, kH), 0);
  PictureHost host(p, kW, kH);
  p.LoopSet = true;
  p.Seek(f[f.size() - 3].time);  // the last three pictures, then the second pass
  ASSERT_EQ(p.StartThread(2000, true), 0);
  const auto tail = host.Take(3);
  ExpectFrom(tail, f.size() - 3, "end of the first pass");
  const auto second = host.Take(f.size());
  ExpectFrom(second, 0, "second pass");
  EXPECT_EQ(second.size(), f.size());
  const auto third = host.Take(2);
  ExpectFrom(third, 0, "third pass");
  EXPECT_FALSE(p.ThreadStopped);
  EXPECT_EQ(p.StopThread(1000), 0);

  // Free-running and looped, the thread never ends by itself.
  ASSERT_EQ(p.StartThread(2000, false), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.ThreadStopped);
  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerSeekTest,
    ::testing::Values(
        ContainerCase{"Mp4H264BFrames", "seek-h264.mp4",
                      "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25"},
        ContainerCase{
            "MovHevc", "seek-hevc.mov",
            "-c:v libx265 -pix_fmt yuv420p -x265-params keyint=25:bframes=3:log-level=error "
            "-tag:v hvc1"},
        ContainerCase{"MatroskaH264", "seek-h264.mkv", "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25"},
        ContainerCase{"WebmVp9", "seek-vp9.webm",
                      "-c:v libvpx-vp9 -pix_fmt yuv420p -g 25 -deadline realtime -cpu-used 8 "
                      "-b:v 500k"},
        ContainerCase{"TsH264BFrames", "seek-h264.ts", "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25"},
        ContainerCase{"TsMpeg2", "seek-mpeg2.ts", "-c:v mpeg2video -q:v 4 -bf 2 -g 12"},
        ContainerCase{"AviMpeg4", "seek-mpeg4.avi", "-c:v mpeg4 -q:v 4 -bf 2 -g 25"},
        ContainerCase{"AviPackedXvid", "seek-xvid.avi", "-c:v libxvid -q:v 4 -bf 2 -g 25"},
        ContainerCase{"AviMjpeg", "seek-mjpeg.avi", "-c:v mjpeg -q:v 4"},
        ContainerCase{"FlvH264", "seek-h264.flv", "-c:v libx264 -pix_fmt yuv420p -bf 2 -g 25"},
        ContainerCase{"OggTheora", "seek-theora.ogv", "-c:v libtheora -q:v 6 -g 25"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A seek the source refuses (an HLS playlist asked for a time after its end) plays
// on from where playback stood. libavformat drops what it read ahead before it asks
// the demuxer and then tries the far end of the range, so reading on from where
// the source stood afterwards lost the pictures between (and with no key frame
// left, the playback ended as if the source had none).
TEST(RefusedSeekTest, PlaysOnAfterTheLastPictureShown) {
  const std::string path = MakeMedia(
      "refused-seek-vod.m3u8",
      std::string(kSource) + "-c:v libx264 -g 10 -f hls -hls_time 1 -hls_playlist_type vod");
  const Probed probed = Probe(path);
  ASSERT_EQ(probed.frames.size(), 75u);
  for (int buffers : {1, 2}) {
    for (size_t shown_before : {0, 1, 30}) {
      const std::string what = std::to_string(buffers) + " buffer(s), " +
                               std::to_string(shown_before) + " picture(s) shown before";
      FFMpegFunc p;
      ASSERT_NO_FATAL_FAILURE(StartSynchronized(p, path, buffers));
      PictureHost host(p, kW, kH, AcknowledgeFor(buffers));
      std::vector<Shown> shown;
      if (shown_before > 0) {
        if (shown_before > 1) shown = host.Take(shown_before - 1);  // Take(0): to the end
        Shown held;
        ASSERT_TRUE(host.WaitHeld(&held)) << what;
        shown.push_back(held);
        p.Seek(100.0);
        p.FrameDecoded = false;
      } else {
        p.Seek(100.0);
      }
      const std::vector<Shown> rest = host.PlayToEnd();
      shown.insert(shown.end(), rest.begin(), rest.end());
      ASSERT_EQ(shown.size(), probed.frames.size()) << what << [&] {
        std::string t;
        for (const Shown& x : shown) t += " " + std::to_string(x.time);
        return t;
      }();
      for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].md5, probed.frames[i].md5) << what << ": picture " << i;
        EXPECT_NEAR(shown[i].time, probed.frames[i].time, 1e-6) << what << ": picture " << i;
      }
      // The end is the source's: the refusal stays the last failure.
      EXPECT_EQ(p.GetLastFailureDetail().Method, "Seek")
          << what << ": " << p.GetLastFailureDetail().Reason;
      EXPECT_EQ(p.StopThread(1000), 0);
      EXPECT_EQ(p.StopStreaming(), 0);
      EXPECT_EQ(p.CloseFile(), 0);
    }
  }
}

}  // namespace
