// Network sources against real servers on 127.0.0.1: HTTP with byte ranges (nginx),
// RTSP carried over TCP (our GStreamer server), and servers that refuse, never
// answer, stall or die. Every bound below is a generous limit for a hang, not a
// timing; the times measured are printed as "[measured] ...".
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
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

constexpr int kW = 320;
constexpr int kH = 240;
// The two open time-outs (first attempt, then the RTSP fallback), in seconds.
constexpr double kOpenTimeouts = 5.0 + 2.5;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Measured(const std::string& what, double seconds) {
  std::printf("[measured] %s: %.3f s\n", what.c_str(), seconds);
}

// mp4 with its index at the end: reading it over HTTP needs byte ranges.
std::string TailIndexClip() {
  return MakeMedia("net-tail-index.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 25");
}

// mp4 with its index first, for the RTSP file mount and the stalling server.
std::string FastStartClip() {
  return MakeMedia("net-faststart.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 25 -movflags +faststart");
}

#define REQUIRE_RTSP_SERVER()                                                          \
  do {                                                                                 \
    if (!RtspServer::Available())                                                      \
      GTEST_SKIP() << "the RTSP test server was not built: gstreamer-rtsp-server-1.0 " \
                      "missing (scripts/setup-debian.sh --tests installs it)";         \
  } while (0)
#define REQUIRE_NGINX()                                                                    \
  do {                                                                                     \
    if (!NginxServer::Available())                                                         \
      GTEST_SKIP() << "nginx not installed (scripts/setup-debian.sh --tests installs it)"; \
  } while (0)

struct Picture {
  double time = 0.0;
  std::string md5;  // synchronized mode only: a free-running buffer may be half-written
};

// One host step: waits for a picture, records it (in synchronized mode `inspect`
// sees the held buffer too), acknowledges it. False when none came within
// `timeout` or the thread stopped with none pending.
bool NextPicture(FFMpegFunc& p, bool sync, Picture* out,
                 std::chrono::milliseconds timeout = 10000ms,
                 const std::function<void(const uint8_t*)>& inspect = nullptr) {
  PictureHost host(p, sync ? kW : 0, sync ? kH : 0);
  Shown shown;
  if (!host.Next(&shown, timeout, sync ? inspect : nullptr)) return false;
  if (out) *out = {shown.time, shown.md5};
  return true;
}

// The live mount's SMPTE bars, at a few points of the top bars and of the bottom
// row, so a picture decoded only partly (the first ones of a session are where
// that shows) is caught.
void ExpectTestPattern(const uint8_t* px, int index) {
  struct Point {
    int x, y;
    bool b, g, r;  // channel high (true) or low
  };
  constexpr Point points[] = {
      {22, 60, true, true, true},       // white
      {68, 60, false, true, true},      // yellow
      {114, 60, true, true, false},     // cyan
      {251, 60, false, false, true},    // red
      {297, 60, true, false, false},    // blue
      {75, 215, true, true, true},      // bottom row: white
      {185, 215, false, false, false},  // bottom row: black
  };
  for (const Point& pt : points) {
    const uint8_t* c = px + (pt.y * kW + pt.x) * 3;
    const bool want[3] = {pt.b, pt.g, pt.r};
    for (int ch = 0; ch < 3; ++ch) {
      if (want[ch])
        EXPECT_GT(c[ch], 150) << "picture " << index << " at " << pt.x << "," << pt.y;
      else
        EXPECT_LT(c[ch], 80) << "picture " << index << " at " << pt.x << "," << pt.y;
    }
  }
}

// ---- Real sources ------------------------------------------------------------------

enum class Kind { HttpFile, RtspLiveTcpOnly, RtspLiveUdpTcp, RtspFile };

// A running server and what a player should find at its URL.
struct Source {
  std::unique_ptr<NginxServer> http;
  std::unique_ptr<RtspServer> rtsp;
  std::string url;
  std::string file;  // the local file served, when there is one
  double duration = 0.0;
};

RtspServerOptions LiveServer(bool tcp_only) {
  RtspServerOptions o;
  o.tcp_only = tcp_only;
  return o;
}

RtspServerOptions FileServer(const std::string& file) {
  RtspServerOptions o;
  o.file = file;
  return o;
}

Source StartSource(Kind kind) {
  Source s;
  switch (kind) {
    case Kind::HttpFile:
      s.file = TailIndexClip();
      s.http = std::make_unique<NginxServer>(s.file);
      if (s.http->Ready()) s.url = s.http->Url();
      s.duration = 4.0;
      break;
    case Kind::RtspLiveTcpOnly:
    case Kind::RtspLiveUdpTcp:
      s.rtsp = std::make_unique<RtspServer>(LiveServer(kind == Kind::RtspLiveTcpOnly));
      if (s.rtsp->Ready()) s.url = s.rtsp->Url("/live");
      break;
    case Kind::RtspFile:
      s.file = FastStartClip();
      s.rtsp = std::make_unique<RtspServer>(FileServer(s.file));
      if (s.rtsp->Ready()) s.url = s.rtsp->Url("/file");
      // The session's range is the container's duration; its stream has none.
      s.duration = 4.0;
      break;
  }
  return s;
}

bool NeedsRtsp(Kind k) { return k != Kind::HttpFile; }

#define REQUIRE_SERVER_FOR(kind) \
  if (NeedsRtsp(kind)) {         \
    REQUIRE_RTSP_SERVER();       \
  } else {                       \
    REQUIRE_NGINX();             \
  }

struct PlayCase {
  const char* name;
  Kind kind;
  bool sync;
};
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlaySourceTest : public ::testing::TestWithParam<PlayCase> {};

// Opens, plays 25 pictures in order and closes; an rtsp:// source is carried over
// TCP whatever the server offers. In synchronized mode every picture's content is
// checked: a file's pictures are exactly the local file's, one after the other,
// and every live picture shows the whole pattern.
TEST_P(PlaySourceTest, OpensAndPlays) {
  const PlayCase& c = GetParam();
  REQUIRE_SERVER_FOR(c.kind);
  Source src = StartSource(c.kind);
  ASSERT_FALSE(src.url.empty()) << "server did not start";
  const auto expected =
      src.file.empty() ? std::vector<ProbedPicture>{} : ProbePictures(src.file, kW, kH);

  FFMpegFunc p;
  p.Init();
  const auto t0 = Clock::now();
  ASSERT_EQ(p.OpenFile(src.url.c_str()), 0);
  Measured(std::string("open ") + c.name, Since(t0));
  if (src.rtsp) {
    EXPECT_EQ(src.rtsp->WaitTransport(), "TCP");
  }
  EXPECT_NEAR(p.GetDuration(), src.duration, 0.05);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  EXPECT_EQ(p.GetFrameWidth(), kW);
  EXPECT_EQ(p.GetFrameHeight(), kH);
  ASSERT_EQ(p.StartThread(2000, c.sync), 0);

  std::vector<Picture> shown;
  Picture pic;
  int index = 0;
  std::function<void(const uint8_t*)> pattern;
  if (src.file.empty()) pattern = [&](const uint8_t* px) { ExpectTestPattern(px, index++); };
  while (shown.size() < 25 && NextPicture(p, c.sync, &pic, 10000ms, pattern)) shown.push_back(pic);
  ASSERT_EQ(shown.size(), 25u);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].time, shown[i - 1].time) << i;

  if (c.sync && !expected.empty()) {
    // Where the first picture sits in the file (an RTSP session starts its clock
    // anywhere), then every following one is the next picture of the file.
    size_t at = 0;
    while (at < expected.size() && expected[at].md5 != shown[0].md5) ++at;
    ASSERT_LT(at, expected.size()) << "first picture is none of the file's";
    if (c.kind == Kind::HttpFile) {
      EXPECT_EQ(at, 0u);
      EXPECT_NEAR(shown[0].time, expected[0].time, 1e-6);
    }
    for (size_t i = 0; i < shown.size() && at + i < expected.size(); ++i)
      EXPECT_EQ(shown[i].md5, expected[at + i].md5) << "picture " << i;
  }

  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PlaySourceTest,
    ::testing::Values(PlayCase{"HttpFileSync", Kind::HttpFile, true},
                      PlayCase{"HttpFileFree", Kind::HttpFile, false},
                      PlayCase{"RtspLiveTcpOnlyServerSync", Kind::RtspLiveTcpOnly, true},
                      PlayCase{"RtspLiveTcpOnlyServerFree", Kind::RtspLiveTcpOnly, false},
                      PlayCase{"RtspLiveUdpTcpServerSync", Kind::RtspLiveUdpTcp, true},
                      PlayCase{"RtspLiveUdpTcpServerFree", Kind::RtspLiveUdpTcp, false},
                      PlayCase{"RtspFileSync", Kind::RtspFile, true},
                      PlayCase{"RtspFileFree", Kind::RtspFile, false}),
    [](const auto& info) { return std::string(info.param.name); });

class RestartTest : public ::testing::TestWithParam<Kind> {};

// StopThread between reads leaves the source intact: StartThread again plays on
// from where it stopped (an interrupted read would break an RTSP-over-TCP session).
TEST_P(RestartTest, StopThenStartPlaysOn) {
  REQUIRE_SERVER_FOR(GetParam());
  Source src = StartSource(GetParam());
  ASSERT_FALSE(src.url.empty());
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(src.url.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  double last = -1.0;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(p.StartThread(2000, true), 0);
    Picture pic;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(NextPicture(p, true, &pic)) << "round " << round << ", picture " << i;
      EXPECT_GT(pic.time, last) << "round " << round;
      last = pic.time;
    }
    EXPECT_EQ(p.StopThread(1000), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RestartTest,
                         ::testing::Values(Kind::HttpFile, Kind::RtspLiveTcpOnly),
                         [](const auto& info) {
                           return std::string(info.param == Kind::HttpFile ? "Http" : "RtspLive");
                         });

// ---- Seeking -----------------------------------------------------------------------

struct HttpSeekCase {
  const char* name;
  double play_until;  // seconds played before the seek
  double target;
};
void PrintTo(const HttpSeekCase& c, std::ostream* os) { *os << c.name; }

class HttpSeekTest : public ::testing::TestWithParam<HttpSeekCase> {};

// Over HTTP with byte ranges a seek lands like on a local file, backwards too: the
// first picture after it is the file's first at or after the target.
TEST_P(HttpSeekTest, FirstPictureAfterSeekIsAtTarget) {
  REQUIRE_NGINX();
  const std::string file = TailIndexClip();
  const auto expected = ProbePictures(file, kW, kH);
  NginxServer server(file);
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(server.Url().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  Picture pic;
  do {
    ASSERT_TRUE(NextPicture(p, true, &pic));
  } while (pic.time < GetParam().play_until);

  // Requested while a picture is held, so everything decoded before the request
  // is dropped and the next picture shown is the target.
  ASSERT_TRUE(WaitFor([&] { return p.FrameDecoded.load(); }, 10000ms));
  p.Seek(GetParam().target);
  p.FrameDecoded = false;
  ASSERT_TRUE(NextPicture(p, true, &pic));
  size_t at = 0;
  while (expected[at].time < GetParam().target - 1e-9) ++at;
  EXPECT_NEAR(pic.time, expected[at].time, 1e-6);
  EXPECT_EQ(pic.md5, expected[at].md5);
  ASSERT_TRUE(NextPicture(p, true, &pic));
  EXPECT_EQ(pic.md5, expected[at + 1].md5);
  EXPECT_EQ(p.StopThread(1000), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, HttpSeekTest,
                         ::testing::Values(HttpSeekCase{"Forward", 0.0, 2.5},
                                           HttpSeekCase{"Backward", 3.0, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

class RtspSeekTest : public ::testing::TestWithParam<Kind> {};

// An RTSP session never seeks (a file served over RTSP still reports its
// container's duration): Seek stores the request and playback goes on where it was.
TEST_P(RtspSeekTest, SeekChangesNothing) {
  REQUIRE_RTSP_SERVER();
  Source src = StartSource(GetParam());
  ASSERT_FALSE(src.url.empty());
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(src.url.c_str()), 0);
  EXPECT_NEAR(p.GetDuration(), src.duration, 0.05);
  // However little the open read of it (FFmpeg gives a served file's length to its
  // stream when the probe read no picture's time).
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_FALSE(info.Seekable);
  EXPECT_TRUE(info.Live);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  Picture pic;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(NextPicture(p, true, &pic));
  ASSERT_TRUE(WaitFor([&] { return p.FrameDecoded.load(); }, 10000ms));
  const double before = p.GetTimeStamp();
  p.Seek(0.0);
  p.FrameDecoded = false;
  double last = before;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(NextPicture(p, true, &pic));
    EXPECT_GT(pic.time, last) << "picture " << i << " after the seek";
    last = pic.time;
  }
  EXPECT_LT(last - before, 1.0);  // ten pictures at 25 fps: no jump anywhere either
  EXPECT_EQ(p.StopThread(1000), 0);
}

INSTANTIATE_TEST_SUITE_P(Rtsp, RtspSeekTest,
                         ::testing::Values(Kind::RtspLiveTcpOnly, Kind::RtspFile),
                         [](const auto& info) {
                           return std::string(info.param == Kind::RtspFile ? "File" : "Live");
                         });

// ---- Open failures -----------------------------------------------------------------

enum class Fault {
  Refused,       // nothing listens
  Silent,        // connections are accepted and never answered
  NoMediaAfter,  // an RTSP server that describes and sets up, then never plays
};

struct OpenFailCase {
  const char* name;
  Fault fault;
  const char* scheme;  // "http" or "rtsp"
  double bound;        // seconds: generous limit for a hang
};
void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.name; }

class OpenFailureTest : public ::testing::TestWithParam<OpenFailCase> {};

// A refused port fails at once; a peer that stops answering fails when the first
// attempt's 5 s and the fallback's 2.5 s have run out.
TEST_P(OpenFailureTest, FailsWithinTheTimeOuts) {
  const OpenFailCase& c = GetParam();
  RefusingPort refused;
  SilentListener silent;
  std::unique_ptr<RtspServer> server;
  int port = c.fault == Fault::Refused ? refused.Port() : silent.Port();
  if (c.fault == Fault::NoMediaAfter) {
    REQUIRE_RTSP_SERVER();
    RtspServerOptions o;
    o.tcp_only = true;
    o.gate_closed = true;
    server = std::make_unique<RtspServer>(o);
    port = server->Port();
  }
  ASSERT_GT(port, 0);
  const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) +
                          (std::string(c.scheme) == "rtsp" ? "/live" : "/clip.mp4");
  FFMpegFunc p;
  p.Init();
  const auto t0 = Clock::now();
  EXPECT_EQ(p.OpenFile(url.c_str()), Talvix::kOpenFailed);
  const double took = Since(t0);
  Measured(std::string("open failure ") + c.name, took);
  EXPECT_LT(took, c.bound);
  EXPECT_TRUE(p.FileOpenStatus);
  EXPECT_EQ(p.GetDuration(), 0.0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenFailureTest,
    ::testing::Values(OpenFailCase{"HttpRefused", Fault::Refused, "http", 3.0},
                      OpenFailCase{"RtspRefused", Fault::Refused, "rtsp", 3.0},
                      OpenFailCase{"HttpSilent", Fault::Silent, "http", kOpenTimeouts + 4.0},
                      OpenFailCase{"RtspSilent", Fault::Silent, "rtsp", kOpenTimeouts + 4.0},
                      OpenFailCase{"RtspNoMediaAfterSetup", Fault::NoMediaAfter, "rtsp",
                                   kOpenTimeouts + 4.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stalls during playback --------------------------------------------------------

enum class Stall { RtspNoMedia, RtspFrozen, HttpPartial };

// A source that plays, then stalls on request.
struct StallingSource {
  std::unique_ptr<RtspServer> rtsp;
  std::unique_ptr<StallingHttpServer> http;
  std::string url;
  Stall kind;

  explicit StallingSource(Stall k) : kind(k) {
    if (k == Stall::HttpPartial) {
      // A third of the file: the header and about a second of pictures.
      const std::string file = FastStartClip();
      http = std::make_unique<StallingHttpServer>(
          file, static_cast<long>(std::filesystem::file_size(file) / 3));
      if (http->Ready()) url = http->Url();
    } else {
      rtsp = std::make_unique<RtspServer>(LiveServer(true));
      if (rtsp->Ready()) url = rtsp->Url("/live");
    }
  }
  // The HTTP one stalls by itself once its part is sent.
  void Begin() {
    if (kind == Stall::RtspNoMedia) rtsp->Stall();  // connection open, RTSP answered, no media
    if (kind == Stall::RtspFrozen) rtsp->Process().Signal(SIGSTOP);  // nothing at all
  }
  ~StallingSource() {
    if (kind == Stall::RtspFrozen && rtsp) rtsp->Process().Kill();
  }
};

bool StallNeedsRtsp(Stall s) { return s != Stall::HttpPartial; }

// Plays until the source has stalled and pictures stopped coming.
void PlayIntoStall(FFMpegFunc& p, StallingSource& src) {
  ASSERT_EQ(p.OpenFile(src.url.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, false), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextPicture(p, false, nullptr));
  src.Begin();
  // The stall has reached the thread when no picture came for half a second.
  while (NextPicture(p, false, nullptr, 500ms)) {
  }
  ASSERT_FALSE(p.ThreadStopped);
}

struct StallCase {
  const char* name;
  Stall stall;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public ::testing::TestWithParam<StallCase> {};

// A read blocked on a stalled peer is interrupted: StopThread(1000) succeeds, and
// the teardown that follows does not wait on the peer either.
TEST_P(StallTest, StopThreadEndsABlockedRead) {
  if (StallNeedsRtsp(GetParam().stall)) REQUIRE_RTSP_SERVER();
  StallingSource src(GetParam().stall);
  ASSERT_FALSE(src.url.empty());
  FFMpegFunc p;
  p.Init();
  PlayIntoStall(p, src);
  if (HasFatalFailure()) return;
  auto t0 = Clock::now();
  EXPECT_EQ(p.StopThread(1000), 0);
  Measured(std::string("StopThread on stall ") + GetParam().name, Since(t0));
  t0 = Clock::now();
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
  const double close = Since(t0);
  Measured(std::string("StopStreaming+CloseFile on stall ") + GetParam().name, close);
  EXPECT_LT(close, 3.0);
}

// The destructor, with the thread still blocked on the stalled peer, returns as
// promptly as StopThread does.
TEST_P(StallTest, DestructorDoesNotWaitOnThePeer) {
  if (StallNeedsRtsp(GetParam().stall)) REQUIRE_RTSP_SERVER();
  StallingSource src(GetParam().stall);
  ASSERT_FALSE(src.url.empty());
  auto p = std::make_unique<FFMpegFunc>();
  p->Init();
  PlayIntoStall(*p, src);
  if (HasFatalFailure()) return;
  const auto t0 = Clock::now();
  p.reset();
  const double took = Since(t0);
  Measured(std::string("destructor on stall ") + GetParam().name, took);
  EXPECT_LT(took, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
                         ::testing::Values(StallCase{"RtspNoMedia", Stall::RtspNoMedia},
                                           StallCase{"RtspFrozenServer", Stall::RtspFrozen},
                                           StallCase{"HttpPartialBody", Stall::HttpPartial}),
                         [](const auto& info) { return std::string(info.param.name); });

class StallEndTest : public ::testing::TestWithParam<StallCase> {};

// With nobody stopping it, the thread still ends: the socket time-out turns the
// stall into a read failure, the end of a source that is not looped. (An RTSP
// peer that keeps its session alive, sending RTCP but no media, resets that
// time-out with every packet: only a stop ends that wait, so it is not a case
// here.)
TEST_P(StallEndTest, UnstoppedThreadEndsAtTheReadTimeOut) {
  if (StallNeedsRtsp(GetParam().stall)) REQUIRE_RTSP_SERVER();
  StallingSource src(GetParam().stall);
  ASSERT_FALSE(src.url.empty());
  FFMpegFunc p;
  p.Init();
  PlayIntoStall(p, src);
  if (HasFatalFailure()) return;
  const auto t0 = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 30000ms));
  Measured(std::string("thread end after stall ") + GetParam().name, Since(t0) + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallEndTest,
                         ::testing::Values(StallCase{"RtspFrozenServer", Stall::RtspFrozen},
                                           StallCase{"HttpPartialBody", Stall::HttpPartial}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A server killed during playback --------------------------------------------------

class ServerKilledTest : public ::testing::TestWithParam<bool> {};

// The end of a live stream ends the thread, looped or not: a live source cannot
// restart, so LoopSet changes nothing (no retrying, no spinning).
TEST_P(ServerKilledTest, EndsLoopedOrNot) {
  REQUIRE_RTSP_SERVER();
  const bool looped = GetParam();
  RtspServer server(LiveServer(true));
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(server.Url("/live").c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  p.LoopSet = looped;
  ASSERT_EQ(p.StartThread(2000, false), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextPicture(p, false, nullptr));
  server.Process().Kill();
  const auto t0 = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 10000ms));
  Measured(std::string("thread end after server killed") + (looped ? ", looped" : ""), Since(t0));
  EXPECT_EQ(p.StopThread(1000), 0);
}

INSTANTIATE_TEST_SUITE_P(Loop, ServerKilledTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Looped" : "NotLooped"; });

// ---- HLS playlists over HTTP ---------------------------------------------------------

// A folder of its own for one test's generated files, removed with it.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/talvix-net-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// An HLS playlist of three one-second segments (75 pictures) written by the ffmpeg
// CLI into a folder of its own, served by nginx with its segments and any other
// files a case writes beside them: finished (#EXT-X-ENDLIST, a recording) or not
// (a live playlist that may still grow).
class HlsPlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NGINX();
    ASSERT_FALSE(dir_.path.empty());
  }

  // Writes the playlist and its segments; false when ffmpeg could not.
  bool MakePlaylist(bool finished) {
    playlist_ = dir_.path + "/clip.m3u8";
    const int r = RunCommand(
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
        "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 -f hls -hls_time 1 -hls_list_size 0 "
        "-hls_segment_filename '" +
        dir_.path + "/clip%d.ts' " +
        (finished ? "-hls_playlist_type vod '" : "-hls_flags omit_endlist '") + playlist_ + "'");
    segments_.clear();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path))
      if (entry.path().extension() == ".ts") segments_.push_back(entry.path().string());
    return r == 0 && segments_.size() == 3;
  }

  // A file of the case's own beside the playlist; returns its path.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f) << path;
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return path;
  }

  // Serves `file` with the segments and every file in `beside`; false when nginx
  // did not come up.
  bool Serve(const std::string& file, const std::vector<std::string>& beside = {}) {
    NginxOptions options;
    options.companions = segments_;
    options.companions.insert(options.companions.end(), beside.begin(), beside.end());
    server_ = std::make_unique<NginxServer>(file, options);
    return server_->Ready();
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/" + name;
  }

  // The finished playlist, and its 75 pictures as ffmpeg decodes the local copy
  // (expected_). Under ASSERT_NO_FATAL_FAILURE.
  void MakeFinishedPlaylist() {
    ASSERT_TRUE(MakePlaylist(true));
    expected_ = ProbePictures(playlist_, kW, kH);
    ASSERT_EQ(expected_.size(), 75u);
  }

  // Opens what Serve serves in `p` and starts its synchronized playback. Under
  // ASSERT_NO_FATAL_FAILURE.
  void PlayServed(FFMpegFunc& p) {
    p.Init();
    ASSERT_EQ(p.OpenFile(server_->Url().c_str()), 0) << p.GetLastFailureText();
    ASSERT_EQ(p.StartStreaming(0, 0), 0);
    ASSERT_EQ(p.StartThread(2000, true), 0);
  }

  ScratchDir dir_;
  std::string playlist_;
  std::vector<std::string> segments_;
  std::vector<ProbedPicture> expected_;
  std::unique_ptr<NginxServer> server_;
};

// A finished playlist is a recording, not a live source: it seeks, and its end is
// the normal end. Played to the end with SetReconnect on, every picture is the
// local playlist's, the thread ends, nothing is recorded as a failure and nothing
// is reopened (read as live, its end was "connection lost" and it replayed for
// ever).
TEST_F(HlsPlaylistTest, FinishedPlaylistEndsLikeAFile) {
  ASSERT_NO_FATAL_FAILURE(MakeFinishedPlaylist());
  ASSERT_TRUE(Serve(playlist_));

  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(server_->Url().c_str()), 0);
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.Container, "hls");
  EXPECT_FALSE(info.Live);
  EXPECT_TRUE(info.Seekable);
  EXPECT_NEAR(info.Duration, 3.0, 0.05);
  ASSERT_EQ(p.SetReconnect(200), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  // framemd5 counts time from the first picture; the player keeps the stream's clock.
  Picture pic;
  double first = 0.0;
  for (size_t i = 0; i < expected_.size(); ++i) {
    ASSERT_TRUE(NextPicture(p, true, &pic)) << "picture " << i;
    if (i == 0) first = pic.time;
    EXPECT_EQ(pic.md5, expected_[i].md5) << "picture " << i;
    EXPECT_NEAR(pic.time - first, expected_[i].time, 1e-6) << "picture " << i;
  }
  EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 10000ms));
  EXPECT_EQ(p.GetLastFailure().Code, 0) << p.GetLastFailureText();
  EXPECT_EQ(p.GetReconnectCount(), 0);
  EXPECT_EQ(p.StopThread(1000), 0);
}

// A playlist without its end may still grow: a live source, which cannot seek.
TEST_F(HlsPlaylistTest, UnfinishedPlaylistIsLive) {
  ASSERT_TRUE(MakePlaylist(false));
  ASSERT_TRUE(Serve(playlist_));

  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(server_->Url().c_str()), 0);
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.Container, "hls");
  EXPECT_TRUE(info.Live);
  EXPECT_FALSE(info.Seekable);
}

// Plays a synchronized source to its end; the pictures' MD5s in order (at most
// `limit`, a bound for a source that would not end).
std::vector<std::string> PlayToTheEnd(FFMpegFunc& p, size_t limit = 200) {
  std::vector<std::string> md5s;
  Picture pic;
  while (md5s.size() < limit && NextPicture(p, true, &pic, 10000ms)) md5s.push_back(pic.md5);
  EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 10000ms));
  return md5s;
}

// A master playlist naming one variant, whose media playlist FFmpeg opens on a
// connection of its own: played through it, every picture is the local playlist's
// (each segment, too, on a connection of its own).
TEST_F(HlsPlaylistTest, VariantOfAMasterPlaylistPlays) {
  ASSERT_NO_FATAL_FAILURE(MakeFinishedPlaylist());
  const std::string master =
      Write("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nclip.m3u8\n");
  ASSERT_TRUE(Serve(master, {playlist_}));

  FFMpegFunc p;
  ASSERT_NO_FATAL_FAILURE(PlayServed(p));
  const auto md5s = PlayToTheEnd(p);
  ASSERT_EQ(md5s.size(), expected_.size());
  for (size_t i = 0; i < md5s.size(); ++i) EXPECT_EQ(md5s[i], expected_[i].md5) << "picture " << i;
  EXPECT_EQ(p.GetLastFailure().Code, 0) << p.GetLastFailureText();
  EXPECT_EQ(p.StopThread(1000), 0);
}

// A variant's media playlist is held to the master's caps: its bytes, its segments,
// and the variants of every nested playlist together (a variant that is itself a
// master, naming more masters). FFmpeg parses it with no interrupt check between
// its lines.
struct NestedPlaylistCase {
  const char* name;
  std::string (*variant)();  // the variant's playlist
  const char* words;         // the cap, in the failure's words
};

void PrintTo(const NestedPlaylistCase& c, std::ostream* os) { *os << c.name; }

std::string RepeatedEntries(const std::string& head, const std::string& entry, int count,
                            bool endlist) {
  std::string text = head;
  text.reserve(text.size() + entry.size() * static_cast<size_t>(count) + 32);
  for (int i = 0; i < count; ++i) text += entry;
  if (endlist) text += "#EXT-X-ENDLIST\n";
  return text;
}

constexpr const char* kMediaHead = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";

const NestedPlaylistCase kNestedPlaylistCases[] = {
    // 2 MB of segments with long names: past 256 KiB at about 1,200 segments.
    {"LargerThanTheByteCap",
     [] {
       return RepeatedEntries(kMediaHead, "#EXTINF:1.0,\n" + std::string(180, 's') + ".ts\n", 11000,
                              true);
     },
     "the playlist is larger than 256 KiB"},
    // 10,100 short entries in 200 KB: within the bytes, over the segments (a tag
    // cut by the end of a read is not counted: a few per 32 KB).
    {"MoreSegmentsThanTheCap",
     [] { return RepeatedEntries(kMediaHead, "#EXTINF:1,\nclip0.ts\n", 10100, true); },
     "the playlist declares more than 10000 segments"},
    // Itself a master of 300 variants.
    {"MoreVariantsThanTheCap",
     [] {
       return RepeatedEntries("#EXTM3U\n", "#EXT-X-STREAM-INF:BANDWIDTH=1\nclip.m3u8\n", 300,
                              false);
     },
     "the playlist declares more than 256 variants and renditions"},
};

class NestedPlaylistTest : public HlsPlaylistTest,
                           public ::testing::WithParamInterface<NestedPlaylistCase> {};

TEST_P(NestedPlaylistTest, VariantPlaylistKeepsToTheCaps) {
  const NestedPlaylistCase& c = GetParam();
  ASSERT_TRUE(MakePlaylist(true));
  const std::string variant = Write("variant.m3u8", c.variant());
  const std::string master =
      Write("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nvariant.m3u8\n");
  ASSERT_TRUE(Serve(master, {variant, playlist_}));

  FFMpegFunc p;
  p.Init();
  const auto t0 = Clock::now();
  // The header's read fails, or, when FFmpeg's demuxer sets the variant aside as
  // broken and goes on, the stream-information read that follows.
  const int r = p.OpenFile(server_->Url().c_str());
  Measured(std::string("variant playlist refused, ") + c.name, Since(t0));
  EXPECT_TRUE(r == Talvix::kOpenFailed || r == Talvix::kStreamInfoFailed) << r;
  const Talvix::Failure f = p.GetLastFailure();
  EXPECT_EQ(f.Method, "OpenFile");
  // The cap's words, naming the variant's playlist.
  EXPECT_NE(f.Reason.find(std::string(c.words) + ": " + Url("variant.m3u8")), std::string::npos)
      << f.Reason;
}

INSTANTIATE_TEST_SUITE_P(Caps, NestedPlaylistTest, ::testing::ValuesIn(kNestedPlaylistCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A segment FFmpeg's HLS demuxer cannot have during playback is skipped, and it
// plays on with the next: one that fails to open (a 404) and one of garbage, which
// FFmpeg reads through without a picture or an error. The loss is recorded, naming
// the segment, and the other segments' pictures are shown.
struct LostSegmentCase {
  const char* name;
  bool garbage;       // the segment is there, but random bytes; else not there (404)
  const char* words;  // the failure's reason, before the segment's URL
};

void PrintTo(const LostSegmentCase& c, std::ostream* os) { *os << c.name; }

class LostSegmentTest : public HlsPlaylistTest,
                        public ::testing::WithParamInterface<LostSegmentCase> {};

TEST_P(LostSegmentTest, LossIsRecorded) {
  const LostSegmentCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeFinishedPlaylist());
  // The playlist names a fourth segment, lost.ts, before the last one.
  std::string text = ReadAll(playlist_);
  const size_t last = text.rfind("#EXTINF");
  ASSERT_NE(last, std::string::npos);
  text.insert(last, "#EXTINF:1.000000,\nlost.ts\n");
  const std::string gap = Write("gap.m3u8", text);
  std::vector<std::string> beside;
  if (c.garbage) {
    std::string noise(150000, '\0');
    uint32_t x = 12345;
    for (char& b : noise) b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    beside.push_back(Write("lost.ts", noise));
  }
  ASSERT_TRUE(Serve(gap, beside));

  FFMpegFunc p;
  ASSERT_NO_FATAL_FAILURE(PlayServed(p));
  const auto md5s = PlayToTheEnd(p);
  // Every picture of the three real segments (a garbage segment may take the one
  // before it along: FFmpeg's MPEG-TS demuxer joins it to the garbage).
  if (c.garbage)
    EXPECT_GE(md5s.size(), expected_.size() - 1);
  else
    EXPECT_EQ(md5s.size(), expected_.size());
  const Talvix::Failure f = p.GetLastFailure();
  EXPECT_EQ(f.Method, "VideoThread");
  EXPECT_LT(f.Code, 0);
  EXPECT_NE(f.Reason.find(std::string("lost a segment: ") + c.words + " (" + Url("lost.ts") + ")"),
            std::string::npos)
      << f.Reason;
  EXPECT_EQ(p.StopThread(1000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, LostSegmentTest,
    ::testing::Values(LostSegmentCase{"NotThere", false, "Server returned 404 Not Found"},
                      LostSegmentCase{"Garbage", true,
                                      "not media: it begins as no segment format does"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- CloseFile while OpenFile runs on another thread -------------------------------

class CloseWhileOpeningTest : public ::testing::TestWithParam<bool> {};

// CloseFile waits for the open still connecting (to a listener that never answers,
// or to a real server), then closes whatever it opened.
TEST_P(CloseWhileOpeningTest, WaitsThenCloses) {
  const bool real = GetParam();
  if (real) REQUIRE_RTSP_SERVER();
  SilentListener silent;
  std::unique_ptr<RtspServer> server;
  std::string url = "rtsp://127.0.0.1:" + std::to_string(silent.Port()) + "/live";
  if (real) {
    server = std::make_unique<RtspServer>(LiveServer(true));
    ASSERT_TRUE(server->Ready());
    url = server->Url("/live");
  }
  FFMpegFunc p;
  p.Init();
  std::atomic<int> opened{1};
  std::thread opener([&] { opened = p.OpenFile(url.c_str()); });
  std::this_thread::sleep_for(300ms);  // the open is under way (it takes over a second)
  const auto t0 = Clock::now();
  EXPECT_EQ(p.CloseFile(), 0);
  const double took = Since(t0);
  Measured(std::string("CloseFile during open, ") + (real ? "real server" : "silent listener"),
           took);
  EXPECT_TRUE(p.FileOpenStatus);  // it returned only once the open had finished
  opener.join();
  EXPECT_EQ(opened.load(), real ? 0 : Talvix::kOpenFailed);
  EXPECT_LT(took, kOpenTimeouts + 4.0);
  // Nothing is left open.
  EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kTrapped);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, CloseWhileOpeningTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "RealServer" : "SilentListener";
});

}  // namespace
