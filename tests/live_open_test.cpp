// Opening a live source: its stream information is read only until the video
// stream is known, and nothing is lost when that takes long (a key frame every
// 2 s, parameter sets only in band). Against real servers on 127.0.0.1. Open
// times are printed as "[measured] ..." (talvix-bench measures them side by side
// with GStreamer and OpenCV).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// 8 s at 25 fps with a key frame every 2 s, cut 0.6 s in without regard for key
// frames: a reader joins mid-way, as it joins a camera, and learns the picture
// size only from the first key frame's in-band parameter sets, 1.4 s in.
std::string LateParametersClip() {
  const std::string whole = MakeMedia(
      "late-parameters-whole.ts",
      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=8 -c:v libx264 -pix_fmt yuv420p "
      "-bf 0 -g 50 -keyint_min 50 -sc_threshold 0 -b:v 400k -f mpegts");
  return MakeMedia("late-parameters.ts", "-i '" + whole + "' -ss 0.6 -copyinkf -c copy -f mpegts");
}

// The time of the clip's first key frame, as ffprobe reads it.
double FirstKeyFrameTime(const std::string& path) {
  std::string out;
  RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" +
          path + "' | grep -m1 K",
      &out);
  return std::atof(out.c_str());
}

}  // namespace

// The picture size arrives 1.4 s into the stream: the open reads on until it
// has it, and from the first key frame on every picture comes, identical to
// ffmpeg's own decoding of the clip.
TEST(LiveOpenTest, LateParametersLoseNothing) {
  if (!NginxServer::Available()) GTEST_SKIP() << "nginx not installed";
  const std::string clip = LateParametersClip();
  const double key_time = FirstKeyFrameTime(clip);
  ASSERT_GT(key_time, 1.0) << "the clip must start well before its first key frame";
  // ffmpeg's own decoding gives the pictures from the key frame on (its times
  // start from the clip's start; ours are the stream's).
  const std::vector<ProbedPicture> expected = ProbePictures(clip, 320, 240);
  ASSERT_GT(expected.size(), 100u);

  // Served without byte ranges, paced: to FFmpeg a live HTTP stream.
  NginxOptions live;
  live.byte_ranges = false;
  live.rate_limit = 200 * 1024;
  NginxServer server(clip, live);
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  p.Init();
  const auto t0 = Clock::now();
  ASSERT_EQ(p.OpenFile(server.Url().c_str()), 0) << p.GetLastFailureText();
  std::printf("[measured] open of a source whose size comes 1.4 s in: %.3f s\n", Since(t0));
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  ASSERT_TRUE(info.Live);
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 240);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  std::vector<double> times;
  std::vector<std::string> md5s;
  while (p.WaitForPicture(10000) == 0 && times.size() < 1000) {
    times.push_back(p.GetTimeStamp());
    md5s.push_back(Md5Hex(p.GetFrameDatPtr(), 320 * 240 * 3));
    p.FrameDecoded = false;
  }
  ASSERT_FALSE(times.empty());
  // Pictures before the key frame (made from missing references) may come or
  // not; from the key frame on, each of ffmpeg's pictures, once, in order.
  std::size_t first = 0;
  while (first < times.size() && times[first] < key_time - 1e-3) ++first;
  ASSERT_EQ(times.size() - first, expected.size());
  EXPECT_NEAR(times[first], key_time, 1e-3);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(times[first + i] - times[first], expected[i].time - expected[0].time, 1e-3)
        << "picture " << i;
    EXPECT_EQ(md5s[first + i], expected[i].md5) << "picture " << i << " at " << expected[i].time;
  }
}

// A camera's first open: the stream information of our RTSP server's live
// stream (a key frame every second, parameter sets in the description) is read
// in a fraction of FFmpeg's default; the first picture follows.
TEST(LiveOpenTest, CameraOpensWithoutTheFullProbe) {
  if (!RtspServer::Available()) GTEST_SKIP() << "the RTSP test server was not built";
  RtspServer server(RtspServerOptions{});
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  p.Init();
  const auto t0 = Clock::now();
  ASSERT_EQ(p.OpenFile(server.Url("/live").c_str()), 0) << p.GetLastFailureText();
  const double opened = Since(t0);
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.Codec, "h264");
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 240);
  EXPECT_EQ(info.PixelFormat, "yuv420p");
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  ASSERT_EQ(p.WaitForPicture(5000), 0);
  std::printf("[measured] camera open %.3f s, first picture %.3f s\n", opened, Since(t0));
  // What the probe decoded is what playback decodes: the picture is the pattern.
  const std::uint8_t* bgr = p.GetFrameDatPtr();
  long sum = 0;
  for (int i = 0; i < 320 * 240 * 3; ++i) sum += bgr[i];
  EXPECT_GT(sum, 320L * 240 * 3 * 40) << "a blank first picture";
  EXPECT_EQ(p.StopThread(2000), 0);
}
