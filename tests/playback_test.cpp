// Playback: the decoding thread, the picture handshake, pause, end of source,
// looping and seeking.
#include <gtest/gtest.h>
#include <pthread.h>

#include <dirent.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

// Takes a clip through the call order the tests share: Init, OpenFile and StartStreaming on
// construction, then the reverse on destruction. The checks are EXPECTs because gtest's ASSERT
// macros return from the function and cannot be used in constructors or destructors; a failed open
// is therefore recorded and the test body still runs. StopThread must also return 0 when a test
// has already stopped the thread or it ended by itself.
struct Player {
  FFMpegFunc p;
  // With the default 0 x 0 the pictures keep the source's size; the first test relies on this when
  // it hashes 640 * 480 * 3 bytes.
  explicit Player(const std::string& path, int w = 0, int h = 0) {
    p.Init();
    EXPECT_EQ(p.OpenFile(path.c_str()), 0);
    EXPECT_EQ(p.StartStreaming(w, h), 0);
  }
  ~Player() {
    // The decoding thread works on what StartStreaming set up, so it has to end before the stream
    // is stopped and the file closed.
    EXPECT_EQ(p.StopThread(2000), 0);
    EXPECT_EQ(p.StopStreaming(), 0);
    EXPECT_EQ(p.CloseFile(), 0);
  }
};

}  // namespace

// In synchronized mode (StartThread's second argument true) FrameDecoded is the handshake: the
// thread raises it for a picture and goes no further until the host clears it. This host never
// does, so buffer and time must stay as they were.
TEST(PlaybackTest, HostThatNeverAcknowledgesSeesExactlyOnePicture) {
  Player pl(Clip640x480());
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); }));
  const size_t size = 640 * 480 * 3;
  const std::string first = Md5Hex(pl.p.GetFrameDatPtr(), size);
  const double t = pl.p.GetTimeStamp();
  // At 25 fps a picture lasts 40 ms, so 300 ms leaves room for about seven more if the thread did
  // not hold.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(pl.p.FrameDecoded);
  EXPECT_EQ(Md5Hex(pl.p.GetFrameDatPtr(), size), first);
  EXPECT_EQ(pl.p.GetTimeStamp(), t);
  EXPECT_FALSE(pl.p.ThreadStopped);
  const auto t0 = Clock::now();
  EXPECT_EQ(pl.p.StopThread(1000), 0);
  // The thread is waiting for the host here, and the stop has to wake it. Half of the 1000 ms
  // time-out as the limit tells a wake-up from a wait that ran out.
  EXPECT_LT(Clock::now() - t0, 500ms);
}

// The path is a function, not a string, so that a clip is made when its test runs and not when the
// parameters are listed. Lambdas without captures convert to this pointer type.
struct CountCase {
  const char* name;
  std::string (*path)();
  bool timed = true;  // a raw elementary stream carries no timestamps
};

class PlayToEndTest : public ::testing::TestWithParam<CountCase> {};

// Every picture ffprobe counts is shown, in order, matching ffmpeg's own
// conversion of the same picture; then the thread stops by itself.
TEST_P(PlayToEndTest, ShowsEveryPictureInOrderThenStops) {
  const std::string path = GetParam().path();
  const int w = 160, h = 120;
  const auto expected = ProbePictures(path, w, h);
  // Two independent counts must agree first; otherwise a reference list cut short could match a
  // playback cut short in the same way.
  ASSERT_EQ(static_cast<int>(expected.size()), ProbeFrameCount(path));
  Player pl(path, w, h);
  PictureHost host(pl.p, w, h);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  const auto shown = host.PlayToEnd();
  // An ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].md5, expected[i].md5) << "picture " << i;
    if (!GetParam().timed) continue;
    EXPECT_NEAR(shown[i].time, expected[i].time, 1e-6) << "picture " << i;
    if (i) {
      // Strictly greater: a picture shown twice, or B-frames left in decoding order, would fail
      // here.
      EXPECT_GT(shown[i].time, shown[i - 1].time);
    }
  }
  ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
  const auto t0 = Clock::now();
  EXPECT_EQ(pl.p.StopThread(1000), 0);
  EXPECT_LT(Clock::now() - t0, 100ms);  // no wait at all; generous for loaded machines

  // A second StartThread replays from the first picture (a source without
  // timestamps has no stream duration and so never seeks back).
  if (!GetParam().timed) return;
  // The stream was not restarted in between: StopThread alone is enough before another StartThread
  // on the same source.
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  Shown again;
  ASSERT_TRUE(host.Next(&again));
  EXPECT_EQ(again.md5, expected[0].md5);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, PlayToEndTest,
    ::testing::Values(CountCase{"H264BFramesThreaded", [] { return ClipBFrames(); }},
                      CountCase{"Mp4TimeBase10", [] { return Clip10fps(); }},
                      CountCase{"RawH264", [] { return ClipRawH264(); }, false},
                      CountCase{"MjpegAvi",
                                [] {
                                  return MakeMedia("mjpeg.avi",
                                                   "-f lavfi -i testsrc2=size=320x240:rate=25:"
                                                   "duration=1 -c:v mjpeg -q:v 3");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaybackTest, PixelsAreBgrTopRowFirstWithPackedStride) {
  // Top half red, bottom half blue, scaled from 64x48 to 30x20.
  Player pl(ClipRedBlue(), 30, 20);
  PictureHost host(pl.p, 30, 20);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); }));
  const uint8_t* px = pl.p.GetFrameDatPtr();
  // Rows are packed at 30 * 3 = 90 bytes with no padding: pixel (29, 17) starts at byte (17 * 30 +
  // 29) * 3 = 1617.
  auto at = [&](int x, int y) { return px + (y * 30 + x) * 3; };
  // First, middle and last column. Rows 2 and 17 keep away from the colour edge at row 10, where
  // scaling mixes red and blue.
  for (int x : {0, 15, 29}) {
    const uint8_t* top = at(x, 2);
    EXPECT_LT(top[0], 40);   // B
    EXPECT_LT(top[1], 40);   // G
    EXPECT_GT(top[2], 200);  // R
    const uint8_t* bottom = at(x, 17);
    EXPECT_GT(bottom[0], 200);
    EXPECT_LT(bottom[1], 40);
    EXPECT_LT(bottom[2], 40);
  }
}

// Nobody clears FrameDecoded here, yet the clip must play to its end; a thread that waited for the
// host would run into the 10 s limit.
TEST(PlaybackTest, FreeRunningReplacesPictures) {
  Player pl(Clip640x480(), 64, 48);
  ASSERT_EQ(pl.p.StartThread(2000, false), 0);
  // FrameDecoded stays true unless the host clears it; times keep moving.
  ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }, 10000ms));
  EXPECT_TRUE(pl.p.FrameDecoded);
  EXPECT_NEAR(pl.p.GetTimeStamp(), 2.0 - 0.04, 1e-6);  // the last picture's time
}

TEST(PlaybackTest, LoopSetRestartsAtTimeZero) {
  Player pl(Clip10fps(), 32, 24);
  PictureHost host(pl.p, 32, 24);
  pl.p.LoopSet = true;
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  std::vector<double> times;
  Shown s;
  while (times.size() < 120 && host.Next(&s)) times.push_back(s.time);
  // 120 pictures are two full passes of 50 and 20 of a third, so indexes 50 and 100 are both
  // restarts.
  ASSERT_EQ(times.size(), 120u);
  // 50 pictures per pass, from 0.0 to 4.9.
  EXPECT_NEAR(times[49], 4.9, 1e-9);
  EXPECT_EQ(times[50], 0.0);
  EXPECT_EQ(times[100], 0.0);
  EXPECT_FALSE(pl.p.ThreadStopped);
}

// A paused thread must keep its place in the source. Next returning false after 300 ms without a
// picture ends the counting loop, and the total then has to add up, for example 2 + 1 + 47 = 50.
TEST(PlaybackTest, PauseInSynchronizedModeHoldsPictures) {
  Player pl(Clip10fps(), 32, 24);
  PictureHost host(pl.p, 32, 24);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  Shown s;
  ASSERT_TRUE(host.Next(&s));
  ASSERT_TRUE(host.Next(&s));
  pl.p.Pausing = true;
  // At most the picture being prepared when the pause came may still arrive.
  int during = 0;
  while (host.Next(&s, 300ms)) ++during;
  EXPECT_LE(during, 1);
  pl.p.Pausing = false;
  const auto rest = host.PlayToEnd();
  // Nothing lost across the pause: 50 pictures in all.
  EXPECT_EQ(2 + during + static_cast<int>(rest.size()), 50);
}

// Unlike the synchronized pause, this one goes on consuming packets, so the source runs out after
// about 50 * 10 ms = 0.5 s, well within the 5 s limit.
TEST(PlaybackTest, PauseInFreeRunningModeKeepsReading) {
  Player pl(Clip10fps(), 32, 24);
  pl.p.Pausing = true;  // cleared by the thread at start
  ASSERT_EQ(pl.p.StartThread(2000, false), 0);
  // Read without waiting: the thread has to clear the flag before StartThread returns, or a pause
  // set by the host just afterwards could be lost.
  EXPECT_FALSE(pl.p.Pausing);
  ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); }));
  pl.p.Pausing = true;
  pl.p.FrameDecoded = false;
  // 50 packets at one per 10 ms: the end of the file comes while paused.
  EXPECT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }, 5000ms));
}

// ts is the time asked for, first_time the time of the picture that must answer it. They differ
// where the target is cut to whole ticks: in doubles 0.3 / 0.1 is 2.9999999999999996, which cuts
// to 2.
struct SeekCase {
  const char* name;
  double ts;
  double first_time;
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

// time base 1/10: 2.5 s is 25 ticks; 0.3 s truncates to 2 ticks (0.2 s).
TEST_P(SeekTest, FirstPictureAfterSeekIsAtTarget) {
  const auto expected = ProbePictures(Clip10fps(), 32, 24);
  Player pl(Clip10fps(), 32, 24);
  PictureHost host(pl.p, 32, 24);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  Shown s;
  // Three pictures put playback at 0.2 s, so the one possibly prepared already is 0.3 s. That
  // equals no target in the list, and the check below can tell it from the answer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.Next(&s));
  pl.p.Seek(GetParam().ts);
  // The picture prepared before the seek may still come first.
  ASSERT_TRUE(host.Next(&s));
  // Only one old picture is tolerated; a second one fails the time check.
  if (std::abs(s.time - GetParam().first_time) > 1e-9) {
    ASSERT_TRUE(host.Next(&s));
  }
  EXPECT_NEAR(s.time, GetParam().first_time, 1e-9);
  // Ten pictures a second make the index time * 10, so 2.5 s is picture 25. Rounding keeps a
  // product just under a whole number from picking the picture before.
  const auto idx = static_cast<size_t>(std::lround(GetParam().first_time * 10));
  EXPECT_EQ(s.md5, expected[idx].md5);
  ASSERT_TRUE(host.Next(&s));
  EXPECT_NEAR(s.time, GetParam().first_time + 0.1, 1e-9);
}

// Negative zero compares equal to zero, so it must count as a seek to the start and not as a
// negative, cancelling value.
INSTANTIATE_TEST_SUITE_P(Targets, SeekTest,
                         ::testing::Values(SeekCase{"TwoPointFive", 2.5, 2.5},
                                           SeekCase{"ZeroPointThreeTruncates", 0.3, 0.2},
                                           SeekCase{"Backwards", 0.0, 0.0},
                                           SeekCase{"NegativeZero", -0.0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seek asked for while no thread runs is kept and applied before the first picture, so nothing
// from the start of the clip is shown.
TEST(PlaybackTest, SeekBeforeStartThread) {
  Player pl(Clip10fps(), 32, 24);
  PictureHost host(pl.p, 32, 24);
  pl.p.Seek(3.0);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  Shown s;
  ASSERT_TRUE(host.Next(&s));
  EXPECT_NEAR(s.time, 3.0, 1e-9);
}

TEST(PlaybackTest, SeekWhilePausedShowsTheTarget) {
  // 20 s at 10 fps: a free-running pause reads one packet per 10 ms, so the end
  // is far behind the target.
  const std::string path =
      MakeMedia("clip10fps-20s.mp4",
                "-f lavfi -i testsrc2=size=160x120:rate=10:duration=20 -c:v libx264 "
                "-pix_fmt yuv420p -bf 0 -g 10 -video_track_timescale 10");
  for (bool sync : {true, false}) {
    Player pl(path, 32, 24);
    ASSERT_EQ(pl.p.StartThread(2000, sync), 0);
    ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); }));
    pl.p.Pausing = true;
    std::this_thread::sleep_for(50ms);
    // The order matters. The sleep lets a picture already under way arrive, and clearing the flag
    // before Seek means that the next one raised can be the target's; clearing it after Seek could
    // wipe out the target picture itself.
    pl.p.FrameDecoded = false;
    pl.p.Seek(4.0);
    ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded && pl.p.GetTimeStamp() == 4.0; }))
        << "sync=" << sync << " t=" << pl.p.GetTimeStamp();
  }
}

// A negative time or NaN withdraws the pending seek to 4.0, so playback starts at 0.0. NaN is
// tried separately because every ordered comparison with it is false, so a plain "less than zero"
// test does not catch it.
TEST(PlaybackTest, CancelledSeekChangesNothing) {
  for (double cancel : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    Player pl(Clip10fps(), 32, 24);
    PictureHost host(pl.p, 32, 24);
    pl.p.Seek(4.0);
    pl.p.Seek(cancel);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    Shown s;
    ASSERT_TRUE(host.Next(&s));
    EXPECT_EQ(s.time, 0.0);
  }
}

// The seek is dropped without ending playback: all 50 pictures still come.
TEST(PlaybackTest, SeekOnStreamWithoutDurationChangesNothing) {
  Player pl(ClipRawH264(), 32, 24);
  PictureHost host(pl.p, 32, 24);
  pl.p.Seek(1.0);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  const auto shown = host.PlayToEnd();
  EXPECT_EQ(shown.size(), 50u);
}

// The target is not pulled back to the last picture of the 5 s clip: the source simply ends and
// the thread stops. Infinity is the extreme case, a time no integer tick count can hold.
TEST(PlaybackTest, SeekBeyondTheEndShowsNothingEarlier) {
  for (double ts : {1000.0, std::numeric_limits<double>::infinity()}) {
    Player pl(Clip10fps(), 32, 24);
    PictureHost host(pl.p, 32, 24);
    pl.p.Seek(ts);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    EXPECT_TRUE(host.PlayToEnd().empty());
    EXPECT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
  }
}

TEST(PlaybackTest, StopThreadDuringLongCatchUpIsPrompt) {
  const std::string path =
      MakeMedia("long.mp4",
                "-f lavfi -i testsrc2=size=640x360:rate=25:duration=60 -c:v libx264 "
                "-preset ultrafast -g 100000 -pix_fmt yuv420p");
  Player pl(path);
  // At 25 fps the target is picture 1475, and all before it must be decoded without being shown.
  // The 100 ms sleep puts the stop inside that work, so the thread has to notice it between
  // pictures and not only when it hands one over.
  pl.p.Seek(59.0);  // one key frame: the catch-up decodes the whole file
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(pl.p.StopThread(2000), 0);
  EXPECT_LT(Clock::now() - t0, 1000ms);
}

// A zero time-out lets StartThread give up before the new thread has begun, and StopThread may
// give up as well, so its result is not checked. StopStreaming must then settle the matter: once
// it returns 0, no thread may still be using what it released. Fifty rounds, alternating both
// modes, vary the timing.
TEST(PlaybackTest, LateThreadNeverRunsOnAReleasedPipeline) {
  Player pl(Clip640x480(), 64, 48);
  for (int i = 0; i < 50; ++i) {
    const int r = pl.p.StartThread(0, i % 2 == 0);
    EXPECT_TRUE(r == 0 || r == Talvix::kTimedOut);
    pl.p.StopThread(0);
    ASSERT_EQ(pl.p.StopStreaming(), 0);
    EXPECT_TRUE(pl.p.ThreadStopped);
    // Sets the stream up again for the next round and, after the last one, for Player's
    // destructor.
    ASSERT_EQ(pl.p.StartStreaming(64, 48), 0);
  }
}

TEST(PlaybackTest, ThreadIsNamed) {
  Player pl(Clip640x480(), 64, 48);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  // Linux keeps at most 15 characters of a thread name, and this one is exactly that long.
  EXPECT_GT(FindThread("FFMpegVideoThre"), 0);
}

TEST(PlaybackTest, TimeStampBeforeAnyPictureIsZero) {
  Player pl(Clip10fps(), 32, 24);
  EXPECT_EQ(pl.p.GetTimeStamp(), 0.0);
  pl.p.Seek(2.0);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); }));
  // The time is the picture's place in the source, not the time played: the first picture shown
  // already reports 2.0.
  EXPECT_NEAR(pl.p.GetTimeStamp(), 2.0, 1e-9);
}

TEST(PlaybackTest, ResolutionChangeMidStreamKeepsOutputSize) {
  const std::string a = MakeMedia("part-a.ts",
                                  "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 "
                                  "-c:v libx264 -pix_fmt yuv420p -bf 0");
  const std::string b = MakeMedia("part-b.ts",
                                  "-f lavfi -i testsrc2=size=640x360:rate=25:duration=1 "
                                  "-c:v libx264 -pix_fmt yuv420p -bf 0");
  // FFmpeg's concat protocol reads the files as one run of bytes, which MPEG-TS allows, so the
  // decoder meets the new size in mid-stream.
  const std::string joined = "concat:" + a + "|" + b;
  Player pl(joined, 100, 80);
  PictureHost host(pl.p, 100, 80);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  std::vector<int> widths;
  Shown s;
  while (host.Next(&s)) widths.push_back(pl.p.GetFrameWidth());
  // 25 pictures from each part. GetFrameWidth follows the source, 320 and then 640, while the host
  // goes on receiving 100 x 80.
  ASSERT_EQ(widths.size(), 50u);
  EXPECT_EQ(widths.front(), 320);
  EXPECT_EQ(widths.back(), 640);
}

// A raw stream has no duration: at its end the loop cannot seek back. It ends as
// if it were not looped (no retrying in a loop, no thread left idling), and every
// picture was shown first.
TEST(PlaybackTest, LoopedSourceThatCannotSeekEndsLikeAnUnloopedOne) {
  for (bool sync : {true, false}) {
    Player pl(ClipRawH264(), 32, 24);
    PictureHost host(pl.p, 32, 24);
    pl.p.LoopSet = true;
    ASSERT_EQ(pl.p.StartThread(2000, sync), 0);
    if (sync) {
      // Counted only in synchronized mode; a free-running thread replaces pictures without
      // waiting, so a host could miss some.
      EXPECT_EQ(host.PlayToEnd().size(), 50u);
    }
    ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }, 10000ms)) << "sync=" << sync;
    const auto t0 = Clock::now();
    EXPECT_EQ(pl.p.StopThread(1000), 0);
    EXPECT_LT(Clock::now() - t0, 100ms);
  }
}
