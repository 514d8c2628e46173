// Playback continuity: whatever the thread is doing when the host's controls
// meet (a stop while a picture is held or the queue is full, a pause, a stop with
// no wait at all, the end-of-source drain, a seek being caught up), a synchronized
// host sees every picture once, in order, byte-identical to ffmpeg's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

struct Player {
  FFMpegFunc p;
  // `buffers`: SetPictureBuffers' count.
  Player(const std::string& path, int w, int h, int buffers = 1) {
    p.Init();
    EXPECT_EQ(p.SetPictureBuffers(buffers), 0);
    EXPECT_EQ(p.OpenFile(path.c_str()), 0);
    EXPECT_EQ(p.StartStreaming(w, h), 0);
  }
  ~Player() {
    EXPECT_EQ(p.StopThread(2000), 0);
    EXPECT_EQ(p.StopStreaming(), 0);
    EXPECT_EQ(p.CloseFile(), 0);
  }
};

// Source-size pictures: no scaling, so ffmpeg's conversion is exactly ours.
constexpr int kW = 320, kH = 240;

std::string Mpeg4Avi() {
  return MakeMedia("continuity-mpeg4.avi",
                   "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v mpeg4 -q:v 4 -bf 2 "
                   "-g 24");
}
// Xvid in AVI packs each B-frame with the next P-frame into one packet.
std::string PackedXvidAvi() {
  return MakeMedia("continuity-xvid-packed.avi",
                   "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v libxvid -q:v 4 "
                   "-bf 2 -g 24");
}
std::string MjpegAvi() {
  return MakeMedia("continuity-mjpeg.avi",
                   "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -c:v mjpeg -q:v 4");
}
// One key frame for 20 s: a seek to the end decodes the whole file.
std::string LongGop() {
  return MakeMedia("continuity-long-gop.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=20 -c:v libx264 "
                   "-preset ultrafast -g 100000 -bf 2 -pix_fmt yuv420p");
}

// Pictures of 1080p and more are converted on several lanes side by side (on a
// machine with the cores for it), some of them ahead and copied into the buffer.
constexpr int kLargeW = 1920, kLargeH = 1080;
std::string LargeH264() {
  return MakeMedia("continuity-1080p.mp4",
                   "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 30 -c:v libx264 "
                   "-preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p");
}

const std::vector<ProbedPicture>& Expected(const std::string& path, int w = kW, int h = kH) {
  static std::map<std::string, std::vector<ProbedPicture>> cache;
  const std::string key = path + "@" + std::to_string(w) + "x" + std::to_string(h);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, ProbePictures(path, w, h)).first;
  return it->second;
}

void ExpectSame(const std::vector<Shown>& shown, const std::vector<ProbedPicture>& expected,
                size_t from = 0) {
  ASSERT_EQ(shown.size(), expected.size() - from);
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].md5, expected[from + i].md5) << "picture " << from + i;
    EXPECT_NEAR(shown[i].time, expected[from + i].time, 1e-6) << "picture " << from + i;
  }
}

// Waits until the thread has stopped (StopThread(0) may answer before it has).
void StopNow(FFMpegFunc& p) {
  const int r = p.StopThread(0);
  EXPECT_TRUE(r == 0 || r == Talvix::kTimedOut);
  ASSERT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 5000ms));
}

// ---- The table: a clip x where the host interrupts ----------------------------------

// One interruption, made by the host at picture `index` of `count`; it records
// what it sees into `shown` (every picture once).
using Interrupt = std::function<void(FFMpegFunc&, PictureHost&, size_t index, size_t count,
                                     std::vector<Shown>& shown)>;

struct ContinuityCase {
  std::string name;
  std::string (*clip)();
  const char* scenario;
  int w = kW, h = kH;  // the clip's size: no scaling
  // Two: the next picture goes into the second buffer while the host holds its
  // own, and the host acknowledges with AcknowledgePicture (the scenarios' own
  // acknowledgements clear FrameDecoded, which must do as well).
  int buffers = 1;
};

// Holds the picture, lets the thread fill its queue, stops and starts: the held
// picture is still announced afterwards (same time, same pixels).
void StopWhileHolding(FFMpegFunc& p, PictureHost& host, size_t, size_t, std::vector<Shown>& shown,
                      int stop_timeout) {
  Shown held;
  if (!host.WaitHeld(&held)) return;
  std::this_thread::sleep_for(20ms);  // the decode-ahead queue fills meanwhile
  if (stop_timeout == 0) {
    StopNow(p);
  } else {
    ASSERT_EQ(p.StopThread(stop_timeout), 0);
  }
  ASSERT_TRUE(p.FrameDecoded);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  Shown again;
  ASSERT_TRUE(host.Next(&again, 2000ms));
  EXPECT_EQ(again.md5, held.md5);
  EXPECT_EQ(again.time, held.time);
  shown.push_back(again);
}

const std::map<std::string, std::pair<size_t, Interrupt>>& Scenarios() {
  static const std::map<std::string, std::pair<size_t, Interrupt>> table = {
      // Stop and start while the host holds a picture (the queue full behind it).
      {"StopWhileHolding",
       {7, [](FFMpegFunc& p, PictureHost& h, size_t i, size_t n,
              std::vector<Shown>& s) { StopWhileHolding(p, h, i, n, s, 1000); }}},
      // The same with StopThread(0): nothing may be cut short (a local read).
      {"StopZeroWhileHolding",
       {5, [](FFMpegFunc& p, PictureHost& h, size_t i, size_t n,
              std::vector<Shown>& s) { StopWhileHolding(p, h, i, n, s, 0); }}},
      // Stop with no wait right after an acknowledgement, the thread busy decoding.
      {"StopZeroAfterAcknowledging",
       {1,
        [](FFMpegFunc& p, PictureHost& h, size_t i, size_t n, std::vector<Shown>& s) {
          Shown x;
          if (!h.Next(&x)) return;
          s.push_back(x);
          // After the last one the thread ends by itself, and a start would replay.
          if (i + 1 == n) return;
          StopNow(p);
          ASSERT_EQ(p.StartThread(2000, true), 0);
        }}},
      // A pause, then a stop while paused; the start clears the pause.
      {"StopWhilePaused",
       {9,
        [](FFMpegFunc& p, PictureHost& h, size_t, size_t, std::vector<Shown>& s) {
          Shown x;
          if (!h.WaitHeld(&x)) return;
          p.Pausing = true;
          p.FrameDecoded = false;
          s.push_back(x);
          std::this_thread::sleep_for(20ms);
          ASSERT_EQ(p.StopThread(1000), 0);
          ASSERT_EQ(p.StartThread(2000, true), 0);
          EXPECT_FALSE(p.Pausing);
        }}},
      // A new pipeline on the same source (to change the output size, say): it goes
      // on with the picture after the last one shown.
      {"RestartStreaming",
       {8,
        [](FFMpegFunc& p, PictureHost& h, size_t i, size_t n, std::vector<Shown>& s) {
          Shown x;
          if (!h.Next(&x)) return;
          s.push_back(x);
          if (i + 1 == n) return;
          Talvix::StreamInfo info;
          ASSERT_EQ(p.GetStreamInfo(&info), 0);
          ASSERT_EQ(p.StopThread(1000), 0);
          ASSERT_EQ(p.StopStreaming(), 0);
          ASSERT_EQ(p.StartStreaming(info.OutputWidth, info.OutputHeight), 0);
          ASSERT_EQ(p.StartThread(2000, true), 0);
        }}},
      // Pause and resume with no stop.
      {"PauseAndResume",
       {6,
        [](FFMpegFunc& p, PictureHost& h, size_t, size_t, std::vector<Shown>& s) {
          Shown x;
          if (!h.WaitHeld(&x)) return;
          p.Pausing = true;
          p.FrameDecoded = false;
          s.push_back(x);
          std::this_thread::sleep_for(20ms);
          p.Pausing = false;
        }}},
  };
  return table;
}

void PrintTo(const ContinuityCase& c, std::ostream* os) { *os << c.name; }

class ContinuityTest : public ::testing::TestWithParam<ContinuityCase> {};

TEST_P(ContinuityTest, EveryPictureOnceInOrderIdenticalToFfmpeg) {
  const ContinuityCase& c = GetParam();
  const std::string path = c.clip();
  const auto& expected = Expected(path, c.w, c.h);
  ASSERT_GT(expected.size(), 10u);
  const auto& [every, interrupt] = Scenarios().at(c.scenario);
  Player pl(path, c.w, c.h, c.buffers);
  PictureHost host(
      pl.p, c.w, c.h,
      c.buffers == 2 ? PictureHost::Acknowledge::Call : PictureHost::Acknowledge::ClearFlag);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  std::vector<Shown> shown;
  const size_t n = expected.size();
  for (size_t i = 0; shown.size() < n; ++i) {
    const size_t before = shown.size();
    if (i % every == every - 1) {
      interrupt(pl.p, host, shown.size(), n, shown);
      if (HasFatalFailure()) return;
    } else {
      Shown s;
      if (host.Next(&s)) shown.push_back(s);
    }
    if (shown.size() == before) break;  // nothing came: the end (or a loss)
  }
  ExpectSame(shown, expected);
  EXPECT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
}

std::vector<ContinuityCase> Cases() {
  std::vector<ContinuityCase> cases;
  const std::pair<const char*, std::string (*)()> clips[] = {
      {"H264BFrames", [] { return ClipBFrames(); }},
      {"Mpeg4", &Mpeg4Avi},
      {"PackedXvid", &PackedXvidAvi},
      {"Mjpeg", &MjpegAvi},
  };
  for (const int buffers : {1, 2}) {
    const std::string suffix = buffers == 2 ? "_TwoBuffers" : "";
    for (const auto& [scenario, unused] : Scenarios()) {
      for (const auto& [clip_name, clip] : clips)
        cases.push_back({std::string(clip_name) + "_" + scenario + suffix, clip, scenario.c_str(),
                         kW, kH, buffers});
      cases.push_back(
          {"Large_" + scenario + suffix, &LargeH264, scenario.c_str(), kLargeW, kLargeH, buffers});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ContinuityTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// ---- The end-of-source drain ----------------------------------------------------------

// The host holds one of the last pictures long enough for the thread to read to
// the end and drain the decoder into its queue; a stop then, and a start, lose
// none of them.
TEST(ContinuityTest, StopDuringTheDrainLosesNothing) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  for (size_t hold_at : {expected.size() - 6, expected.size() - 3, expected.size() - 1}) {
    Player pl(path, kW, kH);
    PictureHost host(pl.p, kW, kH);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    std::vector<Shown> shown = host.Take(hold_at);
    ASSERT_EQ(shown.size(), hold_at);
    Shown held;
    ASSERT_TRUE(host.WaitHeld(&held));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pl.p.StopThread(1000), 0);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    const auto rest = host.PlayToEnd(5000ms);
    shown.insert(shown.end(), rest.begin(), rest.end());
    ExpectSame(shown, expected);
  }
}

// ---- Seeks meeting stops, newer seeks and the end ---------------------------------------

size_t IndexAt(const std::vector<ProbedPicture>& expected, double t) {
  size_t i = 0;
  while (i < expected.size() && expected[i].time < t - 1e-9) ++i;
  return i;
}

// A stop during the catch-up of a seek keeps the seek: the next start shows the
// target, then everything after it.
TEST(ContinuityTest, StopDuringCatchUpKeepsTheSeek) {
  const std::string path = LongGop();
  const auto& expected = Expected(path);
  for (auto wait : {0ms, 20ms, 60ms}) {
    Player pl(path, kW, kH);
    PictureHost host(pl.p, kW, kH);
    pl.p.Seek(18.0);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    std::this_thread::sleep_for(wait);
    ASSERT_EQ(pl.p.StopThread(1000), 0);
    EXPECT_FALSE(pl.p.FrameDecoded && pl.p.GetTimeStamp() < 18.0 - 1e-9);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    ExpectSame(host.PlayToEnd(), expected, IndexAt(expected, 18.0));
  }
}

// A newer request replaces an older one at once, also while the older one is
// being caught up: the superseded target is never shown.
TEST(ContinuityTest, NewerSeekReplacesTheOlderAtOnce) {
  const std::string path = LongGop();
  const auto& expected = Expected(path);
  Player pl(path, kW, kH);
  PictureHost host(pl.p, kW, kH);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  ASSERT_EQ(host.Take(3).size(), 3u);
  Shown held;
  ASSERT_TRUE(host.WaitHeld(&held));
  pl.p.Seek(15.0);
  pl.p.FrameDecoded = false;
  std::this_thread::sleep_for(5ms);
  pl.p.Seek(2.0);
  const auto after = host.Take(3);
  ASSERT_EQ(after.size(), 3u);
  const size_t at = IndexAt(expected, 2.0);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].md5, expected[at + i].md5) << i;
    EXPECT_NEAR(after[i].time, expected[at + i].time, 1e-6) << i;
  }
}

// The last one or two pictures of a B-frame clip are reachable by a seek.
TEST(ContinuityTest, SeekToTheLastPictures) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  for (size_t back : {1, 2, 3}) {
    const size_t at = expected.size() - back;
    for (bool sync : {true, false}) {
      Player pl(path, kW, kH);
      PictureHost host(pl.p, kW, kH);
      pl.p.Seek(expected[at].time);
      ASSERT_EQ(pl.p.StartThread(2000, sync), 0);
      if (sync) {
        ExpectSame(host.PlayToEnd(), expected, at);
      } else {
        ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
        EXPECT_TRUE(pl.p.FrameDecoded);
        EXPECT_NEAR(pl.p.GetTimeStamp(), expected.back().time, 1e-6);
      }
    }
  }
}

// A seek requested while the host holds the last picture of an unlooped source is
// carried out: playback goes on from the target instead of ending.
TEST(ContinuityTest, SeekWhileHoldingTheLastPictureIsCarriedOut) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  Player pl(path, kW, kH);
  PictureHost host(pl.p, kW, kH);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  ASSERT_EQ(host.Take(expected.size() - 1).size(), expected.size() - 1);
  Shown last;
  ASSERT_TRUE(host.WaitHeld(&last));
  EXPECT_EQ(last.md5, expected.back().md5);
  std::this_thread::sleep_for(30ms);  // the thread waits at the end for the acknowledgement
  pl.p.Seek(1.0);
  pl.p.FrameDecoded = false;
  ExpectSame(host.PlayToEnd(), expected, IndexAt(expected, 1.0));

  // And a seek requested after the end is kept for the next start.
  ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
  pl.p.Seek(2.0);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  Shown first;
  ASSERT_TRUE(host.Next(&first));
  EXPECT_NEAR(first.time, 2.0, 1e-6);
}

// LoopSet is read once the host has acknowledged the last picture: raised (or
// cleared) while the last picture is held, it takes effect.
TEST(ContinuityTest, LoopSetIsReadAfterTheLastAcknowledgement) {
  const std::string path = Clip10fps();
  const auto expected = ProbePictures(path, kW, kH);
  for (bool raise : {true, false}) {
    Player pl(path, kW, kH);
    PictureHost host(pl.p, kW, kH);
    pl.p.LoopSet = !raise;
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    ASSERT_EQ(host.Take(expected.size() - 1).size(), expected.size() - 1);
    Shown last;
    ASSERT_TRUE(host.WaitHeld(&last));
    EXPECT_EQ(last.md5, expected.back().md5);
    std::this_thread::sleep_for(30ms);
    pl.p.LoopSet = raise;
    pl.p.FrameDecoded = false;
    Shown next;
    if (raise) {
      ASSERT_TRUE(host.Next(&next));
      EXPECT_EQ(next.md5, expected.front().md5);
      EXPECT_EQ(next.time, expected.front().time);
    } else {
      EXPECT_FALSE(host.Next(&next, 2000ms));
      EXPECT_TRUE(pl.p.ThreadStopped);
    }
  }
}

// ---- Changing mode across a stop ---------------------------------------------------------

// A synchronized run stopped with pictures queued, then started free-running: the
// queued pictures go out in order without waiting for anybody, and a host that
// never clears FrameDecoded still sees the thread end.
TEST(ContinuityTest, FreeRunningStartAfterSynchronizedStopNeverWaits) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  Player pl(path, kW, kH);
  PictureHost host(pl.p, kW, kH);
  ASSERT_EQ(pl.p.StartThread(2000, true), 0);
  ASSERT_EQ(host.Take(10).size(), 10u);
  ASSERT_TRUE(host.WaitHeld());
  std::this_thread::sleep_for(30ms);  // the queue fills
  ASSERT_EQ(pl.p.StopThread(1000), 0);
  ASSERT_EQ(pl.p.StartThread(2000, false), 0);
  double last = -1.0;
  bool ordered = true;
  const auto deadline = Clock::now() + 10s;
  while (!pl.p.ThreadStopped && Clock::now() < deadline) {
    const double t = pl.p.GetTimeStamp();
    ordered = ordered && t >= last;
    last = t;
  }
  EXPECT_TRUE(pl.p.ThreadStopped);
  EXPECT_TRUE(ordered);
  EXPECT_NEAR(pl.p.GetTimeStamp(), expected.back().time, 1e-6);
}

// Free-running, large pictures are converted straight into the buffer or, when they
// pile up, ahead on lanes side by side and copied in: either way each picture the
// host copies is whole and the right one for its time, in order, up to the last.
TEST(ContinuityTest, FreeRunningLargePicturesComeWholeAndInOrder) {
  const std::string path = LargeH264();
  const auto& expected = Expected(path, kLargeW, kLargeH);
  std::map<double, std::string> by_time;
  for (const auto& e : expected) by_time[std::round(e.time * 1000) / 1000] = e.md5;
  Player pl(path, kLargeW, kLargeH);
  ASSERT_EQ(pl.p.StartThread(2000, false), 0);
  std::vector<std::uint8_t> copy(std::size_t(kLargeW) * kLargeH * 3);
  double last_ts = -1.0;
  std::uint64_t last_serial = 0;
  int checked = 0;
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    const bool ended = pl.p.ThreadStopped;  // read before the copy: it then sees the last
    double ts = 0;
    std::uint64_t serial = 0;
    if (pl.p.CopyLatestPicture(copy.data(), copy.size(), &ts, &serial) == 0 &&
        serial != last_serial) {
      EXPECT_GT(serial, last_serial);
      EXPECT_GT(ts, last_ts);
      const auto it = by_time.find(std::round(ts * 1000) / 1000);
      ASSERT_NE(it, by_time.end()) << ts;
      EXPECT_EQ(Md5Hex(copy.data(), copy.size()), it->second) << "picture at " << ts;
      last_serial = serial;
      last_ts = ts;
      ++checked;
    }
    if (ended || Clock::now() > deadline) break;
  }
  EXPECT_TRUE(pl.p.ThreadStopped);
  EXPECT_GT(checked, 0);
  EXPECT_NEAR(last_ts, expected.back().time, 1e-6);
}

// ---- Free-running pause -------------------------------------------------------------------

// A free-running pause keeps the decoder fed: every picture after the resume is
// whole (one key frame only, so a damaged reference would show until the end).
TEST(ContinuityTest, FreeRunningPauseNeverDamagesLaterPictures) {
  const std::string path = LongGop();
  const auto& expected = Expected(path);
  std::map<double, std::string> by_time;
  for (const auto& e : expected) by_time[std::round(e.time * 1000) / 1000] = e.md5;
  Player pl(path, kW, kH);
  ASSERT_EQ(pl.p.StartThread(2000, false), 0);
  std::vector<std::uint8_t> copy(kW * kH * 3);
  int checked = 0, after_pause = 0;
  bool paused_once = false;
  const auto deadline = Clock::now() + 30s;
  std::uint64_t last_serial = 0;
  while (!pl.p.ThreadStopped && Clock::now() < deadline) {
    double ts = 0;
    std::uint64_t serial = 0;
    if (pl.p.CopyLatestPicture(copy.data(), copy.size(), &ts, &serial) != 0 ||
        serial == last_serial) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    last_serial = serial;
    const auto it = by_time.find(std::round(ts * 1000) / 1000);
    ASSERT_NE(it, by_time.end()) << ts;
    EXPECT_EQ(Md5Hex(copy.data(), copy.size()), it->second) << "picture at " << ts;
    ++checked;
    if (paused_once) ++after_pause;
    if (!paused_once && ts > 3.0) {
      pl.p.Pausing = true;
      std::this_thread::sleep_for(200ms);  // 20 packets read and decoded, none shown
      pl.p.Pausing = false;
      paused_once = true;
    }
  }
  EXPECT_TRUE(paused_once);
  EXPECT_GT(after_pause, 10);
  EXPECT_GT(checked, 20);
}

// ---- A live source -------------------------------------------------------------------------

// A live RTSP session (a file paced by the server): stops with a wait let the read
// in progress finish, so the session goes on where it stopped and no picture is
// lost or repeated.
TEST(ContinuityTest, LiveRtspStopAndStartLosesNothing) {
  if (!RtspServer::Available()) GTEST_SKIP() << "no RTSP server program";
  const std::string path =
      MakeMedia("continuity-rtsp.mp4",
                "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 -movflags +faststart");
  const auto& expected = Expected(path);
  RtspServerOptions options;
  options.tcp_only = true;
  options.file = path;
  RtspServer server(options);
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(server.Url("/file").c_str()), 0);
  ASSERT_EQ(p.StartStreaming(kW, kH), 0);
  PictureHost host(p, kW, kH);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  std::vector<Shown> shown;
  for (size_t i = 0; shown.size() < expected.size(); ++i) {
    Shown s;
    if (i % 10 == 9) {
      // Holding the picture, then stopping and starting: it stays announced.
      if (!host.WaitHeld(&s)) break;
      ASSERT_EQ(p.StopThread(1000), 0);
      std::this_thread::sleep_for(30ms);
      ASSERT_EQ(p.StartThread(2000, true), 0);
      Shown again;
      ASSERT_TRUE(host.Next(&again));
      EXPECT_EQ(again.md5, s.md5);
      shown.push_back(again);
    } else if (i % 10 == 4) {
      if (!host.Next(&s)) break;
      shown.push_back(s);
      ASSERT_EQ(p.StopThread(1000), 0);
      ASSERT_EQ(p.StartThread(2000, true), 0);
    } else {
      if (!host.Next(&s)) break;
      shown.push_back(s);
    }
  }
  // The RTP clock is not the file's: compare pixels, and times only for order.
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].md5, expected[i].md5) << "picture " << i;
    if (i) {
      EXPECT_GT(shown[i].time, shown[i - 1].time) << "picture " << i;
    }
  }
  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

// ---- A new pipeline on a source that played -------------------------------------------

// After the end, a new pipeline plays the source again from its first picture.
TEST(ContinuityTest, StartStreamingAfterTheEndReplaysFromTheStart) {
  for (auto clip : {&ClipBFrames, &Mpeg4Avi}) {
    const std::string path = clip();
    const auto& expected = Expected(path);
    Player pl(path, kW, kH);
    PictureHost host(pl.p, kW, kH);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    ExpectSame(host.PlayToEnd(), expected);
    ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
    ASSERT_EQ(pl.p.StopStreaming(), 0);
    ASSERT_EQ(pl.p.StartStreaming(kW, kH), 0);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    ExpectSame(host.PlayToEnd(), expected);
  }
}

// ---- A held picture when a seek meets a stop --------------------------------------------

// The host holds a picture, asks for a seek and the thread is stopped, at once or
// a little later: either way the held picture is still announced after the next
// start (the buffer untouched under the host), and the target follows its
// acknowledgement.
TEST(ContinuityTest, HeldPictureOutlivesASeekMeetingAStop) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  const size_t target = IndexAt(expected, 2.0);
  for (const int buffers : {1, 2}) {
    for (auto gap : {0ms, 30ms}) {
      SCOPED_TRACE(std::to_string(buffers) + " buffers");
      Player pl(path, kW, kH, buffers);
      PictureHost host(
          pl.p, kW, kH,
          buffers == 2 ? PictureHost::Acknowledge::Call : PictureHost::Acknowledge::ClearFlag);
      ASSERT_EQ(pl.p.StartThread(2000, true), 0);
      ASSERT_EQ(host.Take(5).size(), 5u);
      Shown held;
      ASSERT_TRUE(host.WaitHeld(&held));
      pl.p.Seek(2.0);
      std::this_thread::sleep_for(gap);
      ASSERT_EQ(pl.p.StopThread(1000), 0);
      ASSERT_TRUE(pl.p.FrameDecoded) << "gap " << gap.count() << " ms";
      ASSERT_EQ(pl.p.StartThread(2000, true), 0);
      std::this_thread::sleep_for(20ms);
      Shown again;
      ASSERT_TRUE(host.Next(&again));
      EXPECT_EQ(again.md5, held.md5) << "gap " << gap.count() << " ms";
      EXPECT_EQ(again.time, held.time);
      ExpectSame(host.PlayToEnd(), expected, target);
    }
  }
}

// ---- Two picture buffers ------------------------------------------------------------------

// With two buffers the pictures alternate between them (the host's stays where it
// is until acknowledged); with one, every picture is in the same buffer.
TEST(ContinuityTest, TwoBuffersTakeTurns) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  for (const int buffers : {1, 2}) {
    Player pl(path, kW, kH, buffers);
    ASSERT_EQ(pl.p.StartThread(2000, true), 0);
    std::vector<const std::uint8_t*> where;
    std::vector<Shown> shown;
    while (pl.p.WaitForPicture(10000) == 0) {
      where.push_back(pl.p.GetFrameDatPtr());
      shown.push_back({pl.p.GetTimeStamp(), Md5Hex(where.back(), std::size_t(kW) * kH * 3)});
      pl.p.AcknowledgePicture();
    }
    ExpectSame(shown, expected);
    ASSERT_GT(where.size(), 2u);
    for (size_t i = 1; i < where.size(); ++i) {
      if (buffers == 2) {
        EXPECT_NE(where[i], where[i - 1]) << "picture " << i;
      } else {
        EXPECT_EQ(where[i], where[0]) << "picture " << i;
      }
    }
    if (buffers == 2) {
      EXPECT_EQ(where[2], where[0]);
    }
  }
}

// A seek asked for while a picture is put into, or waits in, the second buffer:
// the acknowledgement does not take that picture (it is from before the target),
// and the next one announced is the target, whichever way the host acknowledges.
TEST(ContinuityTest, TwoBuffersSeekDropsTheWaitingPicture) {
  const std::string path = ClipBFrames();
  const auto& expected = Expected(path);
  const size_t target = IndexAt(expected, 2.0);
  for (const bool by_call : {true, false})
    for (const auto gap : {0ms, 20ms}) {
      SCOPED_TRACE(std::string(by_call ? "AcknowledgePicture" : "FrameDecoded = false") + ", " +
                   std::to_string(gap.count()) + " ms");
      Player pl(path, kW, kH, 2);
      PictureHost host(pl.p, kW, kH, PictureHost::Acknowledge::Call);
      ASSERT_EQ(pl.p.StartThread(2000, true), 0);
      ASSERT_EQ(host.Take(3).size(), 3u);
      ASSERT_TRUE(host.WaitHeld());
      // At once: the next picture is likely still being put into the second buffer;
      // after 20 ms it waits there.
      std::this_thread::sleep_for(gap);
      pl.p.Seek(2.0);
      if (by_call) {
        EXPECT_EQ(pl.p.AcknowledgePicture(), 0);
      } else {
        pl.p.FrameDecoded = false;
      }
      ExpectSame(host.PlayToEnd(), expected, target);
    }
}

TEST(ContinuityTest, PictureBuffersTakeOneOrTwo) {
  FFMpegFunc p;
  for (const int bad : {0, 3, -1}) EXPECT_EQ(p.SetPictureBuffers(bad), Talvix::kInvalidArgument);
  EXPECT_EQ(p.SetPictureBuffers(2), 0);
  EXPECT_EQ(p.SetPictureBuffers(1), 0);
  // Nothing to acknowledge and no pipeline: the flag is cleared, nothing else.
  EXPECT_EQ(p.AcknowledgePicture(), 0);
  EXPECT_FALSE(p.FrameDecoded);
}

// ---- A pause that meets the loop point --------------------------------------------------

// A looped source's restart is not a host seek: a pause holds its first picture
// back like any other, and resuming shows it.
TEST(ContinuityTest, PauseHoldsBackTheLoopsFirstPicture) {
  const std::string path = MjpegAvi();
  const auto& expected = Expected(path);
  struct Row {
    const char* name;
    bool sync;
  };
  for (const Row& row : {Row{"SynchronizedPauseThenAcknowledge", true},
                         Row{"FreeRunningPauseReadsOnToTheEnd", false}}) {
    Player pl(path, kW, kH);
    PictureHost host(pl.p, kW, kH);
    pl.p.LoopSet = true;
    ASSERT_EQ(pl.p.StartThread(2000, row.sync), 0);
    if (row.sync) {
      ASSERT_EQ(host.Take(expected.size() - 1).size(), expected.size() - 1) << row.name;
      ASSERT_TRUE(host.WaitHeld()) << row.name;
      // Paused before the acknowledgement: the end and the restart come after it.
      pl.p.Pausing = true;
      pl.p.FrameDecoded = false;
    } else {
      // Free-running, the pause reads on, a packet per 10 ms: through the end and
      // the loop point well within the pause.
      ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); })) << row.name;
      pl.p.Pausing = true;
      std::this_thread::sleep_for(20ms);
      pl.p.FrameDecoded = false;
    }
    const auto until = Clock::now() + (row.sync ? 300ms : 1600ms);
    bool announced = false;
    while (Clock::now() < until && !announced) {
      announced = pl.p.FrameDecoded;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(announced) << row.name;
    pl.p.Pausing = false;
    Shown next;
    ASSERT_TRUE(host.Next(&next)) << row.name;
    if (row.sync) {
      EXPECT_EQ(next.md5, expected.front().md5) << row.name;
      EXPECT_EQ(next.time, expected.front().time) << row.name;
    }
  }
}

// ---- What the getters report when the pictures change size or format --------------

struct Geometry {
  int width = 0, height = 0;
  std::string format;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << " " << g.format;
}

// ffprobe's size and format of each picture, in order.
std::vector<Geometry> ProbeGeometry(const std::string& path) {
  std::string out;
  RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=width,height,pix_fmt "
      "-of csv=p=0 '" +
          path + "'",
      &out);
  std::vector<Geometry> all;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Geometry g;
    std::string w, h;
    // Lines may end in a comma (an empty side-data column).
    if (std::getline(fields, w, ',') && std::getline(fields, h, ',') &&
        std::getline(fields, g.format, ',')) {
      g.width = std::stoi(w);
      g.height = std::stoi(h);
      all.push_back(g);
    }
  }
  return all;
}

// Three parts joined: the middle one of another size or format.
std::string Changing(const char* name, const char* middle_size, const char* middle_format) {
  auto part = [&](const std::string& tag, const char* size, const char* format) {
    return MakeMedia(std::string(name) + "-" + tag + ".ts",
                     std::string("-f lavfi -i testsrc2=size=") + size +
                         ":rate=25:duration=0.6 -c:v libx264 -bf 0 -pix_fmt " + format);
  };
  return "concat:" + part("a", "320x240", "yuv420p") + "|" + part("b", middle_size, middle_format) +
         "|" + part("c", "320x240", "yuv420p");
}

// Whichever way a picture reached the buffer (converted by the decoding thread or
// on a lane, ahead or not), the getters and GetStreamInfo report that picture's
// size and format while it is shown, and the last one's after the end. The host
// holds each picture 10 ms, so pictures pile up and are converted ahead on a lane;
// in the second run it turns free-running for the last part, whose pictures are
// converted straight into the buffer.
TEST(ContinuityTest, GettersReportTheShownPicturesGeometry) {
  struct Row {
    const char* name;
    const char* middle_size;
    const char* middle_format;
  };
  for (const Row& row :
       {Row{"SizeChange", "160x120", "yuv420p"}, Row{"FormatChange", "320x240", "yuv444p"}}) {
    const std::string path = Changing(row.name, row.middle_size, row.middle_format);
    const auto expected = ProbeGeometry(path);
    ASSERT_GT(expected.size(), 30u) << row.name;
    // The first picture of the last part.
    size_t last_part = expected.size();
    while (last_part > 0 && expected[last_part - 1] == expected.back()) --last_part;
    for (bool free_running_last_part : {false, true}) {
      Player pl(path, kW, kH);
      PictureHost host(pl.p, kW, kH);
      ASSERT_EQ(pl.p.StartThread(2000, true), 0);
      std::vector<Geometry> seen;
      auto now = [&] {
        Talvix::StreamInfo info;
        EXPECT_EQ(pl.p.GetStreamInfo(&info), 0);
        EXPECT_EQ(info.Width, pl.p.GetFrameWidth());
        EXPECT_EQ(info.Height, pl.p.GetFrameHeight());
        return Geometry{info.Width, info.Height, info.PixelFormat};
      };
      const size_t take = free_running_last_part ? last_part : expected.size();
      while (seen.size() < take && host.Next(nullptr, 5000ms, [&](const std::uint8_t*) {
        seen.push_back(now());
        std::this_thread::sleep_for(10ms);
      })) {
      }
      ASSERT_EQ(seen.size(), take) << row.name;
      EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin())) << row.name;
      if (free_running_last_part) {
        ASSERT_EQ(pl.p.StopThread(1000), 0);
        ASSERT_EQ(pl.p.StartThread(2000, false), 0);
      }
      ASSERT_TRUE(WaitFor([&] { return pl.p.ThreadStopped.load(); }));
      EXPECT_EQ(now(), expected.back())
          << row.name << (free_running_last_part ? " free-running" : "");
    }
  }
}

}  // namespace
