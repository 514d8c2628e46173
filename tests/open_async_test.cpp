// OpenFileAsync and GetOpenState against real servers on 127.0.0.1: a camera
// that is down when the monitor starts and comes up later, an open that gives
// up, a close or destructor during the retries, and the calls refused while an
// open runs. Every bound is a generous limit for a hang, not a timing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;
using Talvix::OpenState;
using Talvix::PlaybackState;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool WaitOpenState(FFMpegFunc& p, OpenState want, std::chrono::milliseconds timeout = 30000ms) {
  return WaitFor([&] { return p.GetOpenState().State == want; }, timeout);
}

// An mpegts clip for the live HTTP server: 20 s at 25 fps.
std::string LiveTsClip() {
  return MakeMedia("open-async-live.ts",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=20 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 25 -b:v 400k");
}

enum class Server { Rtsp, Http };

// A server that can be stopped and started again on the port it first got.
class LateServer {
 public:
  explicit LateServer(Server kind) : kind_(kind) {}
  static bool Available(Server kind) {
    return kind == Server::Rtsp ? RtspServer::Available() : NginxServer::Available();
  }
  bool Start() {
    if (kind_ == Server::Rtsp) {
      RtspServerOptions o;
      o.tcp_only = true;
      o.port = port_;
      rtsp_ = std::make_unique<RtspServer>(o);
      if (!rtsp_->Ready()) return false;
      port_ = rtsp_->Port();
      url_ = rtsp_->Url("/live");
    } else {
      NginxOptions o;
      o.byte_ranges = false;  // live: FFmpeg cannot seek it
      o.rate_limit = 120 * 1024;
      o.port = port_;
      http_ = std::make_unique<NginxServer>(LiveTsClip(), o);
      if (!http_->Ready()) return false;
      port_ = http_->Port();
      url_ = http_->Url();
    }
    return true;
  }
  void Stop() {
    rtsp_.reset();
    http_.reset();
  }
  const std::string& Url() const { return url_; }

 private:
  Server kind_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<RtspServer> rtsp_;
  std::unique_ptr<NginxServer> http_;
};

struct LateCase {
  const char* name;
  Server server;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class CameraStartsLateTest : public ::testing::TestWithParam<LateCase> {};

}  // namespace

// The camera is down when the monitor starts: OpenFileAsync returns at once,
// the open keeps trying (Opening, Reconnecting, the refusal in words), and once
// the server is up the source opens by itself and plays.
TEST_P(CameraStartsLateTest, OpensOnceTheServerIsUp) {
  if (!LateServer::Available(GetParam().server)) GTEST_SKIP() << "the server is not installed";
  LateServer server(GetParam().server);
  ASSERT_TRUE(server.Start());  // only to learn a port and the URL
  server.Stop();
  const std::string url = server.Url();

  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.SetReconnect(300), 0);
  ASSERT_EQ(p.OpenFileAsync(url.c_str()), 0) << p.GetLastFailureText();
  // A refused connection is answered at once: a few attempts fail and the open
  // goes on trying.
  ASSERT_TRUE(WaitFor([&] { return p.GetOpenState().FailedAttempts >= 3; }, 30000ms))
      << p.GetLastFailureText();
  Talvix::OpenStatus status = p.GetOpenState();
  EXPECT_EQ(status.State, OpenState::Opening);
  EXPECT_EQ(status.Code, Talvix::kOpenFailed);
  EXPECT_NE(status.Reason.find("Connection refused"), std::string::npos) << status.Reason;
  EXPECT_NE(status.Reason.find(url), std::string::npos) << status.Reason;
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Reconnecting);
  EXPECT_EQ(p.GetLastFailure().Method, "OpenFile");
  // While it runs the source is the open's: the host's other calls wait their turn.
  EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kBusy);
  EXPECT_EQ(p.OpenFile(url.c_str()), Talvix::kBusy);
  EXPECT_EQ(p.OpenFileAsync(url.c_str()), Talvix::kBusy);

  ASSERT_TRUE(server.Start());
  const auto up = Clock::now();
  ASSERT_TRUE(WaitOpenState(p, OpenState::Open)) << p.GetOpenState().Reason;
  std::printf("[measured] %s: open after the server came up (back-off 300 ms): %.3f s\n",
              GetParam().name, Since(up));
  EXPECT_TRUE(p.FileOpenStatus);
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Stopped);
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_TRUE(info.Live);
  EXPECT_EQ(info.Width, 320);
  ASSERT_EQ(p.StartStreaming(0, 0), 0) << p.GetLastFailureText();
  ASSERT_EQ(p.StartThread(2000, true), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextPicture(p)) << p.GetLastFailureText();
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Playing);
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
  EXPECT_EQ(p.GetOpenState().State, OpenState::Closed);
}

INSTANTIATE_TEST_SUITE_P(Servers, CameraStartsLateTest,
                         ::testing::Values(LateCase{"Rtsp", Server::Rtsp},
                                           LateCase{"LiveHttp", Server::Http}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without reconnection one attempt is made; with it, a local path that names
// nothing is not tried again either. Either way the open fails with its reason.
TEST(OpenAsyncTest, GivesUpWhenItMayNotRetry) {
  RefusingPort port;
  const std::string refused = "rtsp://127.0.0.1:" + std::to_string(port.Port()) + "/cam";
  const std::string missing = MediaDir() + "/open-async-no-such-file.mp4";
  struct Case {
    std::string source;
    int reconnect_ms;
    const char* words;
  };
  for (const Case& c :
       {Case{refused, 0, "Connection refused"}, Case{missing, 200, "No such file"}}) {
    SCOPED_TRACE(c.source);
    FFMpegFunc p;
    p.Init();
    ASSERT_EQ(p.SetReconnect(c.reconnect_ms), 0);
    ASSERT_EQ(p.OpenFileAsync(c.source.c_str()), 0);
    ASSERT_TRUE(WaitOpenState(p, OpenState::Failed));
    const Talvix::OpenStatus status = p.GetOpenState();
    EXPECT_EQ(status.FailedAttempts, 1);
    EXPECT_EQ(status.Code, Talvix::kOpenFailed);
    EXPECT_NE(status.Reason.find(c.words), std::string::npos) << status.Reason;
    EXPECT_TRUE(p.FileOpenStatus);
    EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Stopped);
    EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kTrapped);
    // A failed open leaves nothing open: a next one may start.
    EXPECT_EQ(p.CloseFile(), 0);
    EXPECT_EQ(p.GetOpenState().State, OpenState::Closed);
    EXPECT_EQ(p.OpenFileAsync(c.source.c_str()), 0);
  }
}

// A local file opens as OpenFile opens it, and plays.
TEST(OpenAsyncTest, LocalFileOpensAndPlays) {
  const std::string clip = Clip10fps();
  FFMpegFunc p;
  p.Init();
  EXPECT_EQ(p.GetOpenState().State, OpenState::Closed);
  ASSERT_EQ(p.OpenFileAsync(clip.c_str()), 0);
  ASSERT_TRUE(WaitOpenState(p, OpenState::Open)) << p.GetOpenState().Reason;
  EXPECT_EQ(p.GetOpenState().FailedAttempts, 0);
  EXPECT_EQ(p.GetOpenState().Reason, "");
  EXPECT_NEAR(p.GetDuration(), 5.0, 0.2);
  EXPECT_EQ(p.OpenFileAsync(clip.c_str()), Talvix::kBusy);  // one source at a time
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  int pictures = 0;
  while (NextPicture(p)) ++pictures;
  EXPECT_EQ(pictures, ProbeFrameCount(clip));
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
  // A source OpenFile opens is reported too.
  ASSERT_EQ(p.OpenFile(clip.c_str()), 0);
  EXPECT_EQ(p.GetOpenState().State, OpenState::Open);
}

TEST(OpenAsyncTest, NoSourceGiven) {
  FFMpegFunc p;
  EXPECT_EQ(p.OpenFileAsync(nullptr), Talvix::kOpenFailed);
  EXPECT_EQ(p.GetLastFailure().Method, "OpenFileAsync");
  EXPECT_EQ(p.GetOpenState().State, OpenState::Closed);
}

// ---- Ending an open that keeps trying -------------------------------------------------

enum class Ender { CloseFile, Destructor };

struct EndCase {
  const char* name;
  Ender ender;
  bool blocked;  // in a network call (a peer that never answers) rather than a wait
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOpenTest : public ::testing::TestWithParam<EndCase> {};

// Whether the open waits between attempts (a long back-off) or waits for a
// peer that never answers, a close or the destructor ends it at once.
TEST_P(EndOpenTest, EndsAtOnce) {
  RefusingPort refusing;
  SilentListener silent;
  const int port = GetParam().blocked ? silent.Port() : refusing.Port();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
  auto p = std::make_unique<FFMpegFunc>();
  p->Init();
  ASSERT_EQ(p->SetReconnect(60000), 0);
  ASSERT_EQ(p->OpenFileAsync(url.c_str()), 0);
  if (GetParam().blocked) {
    // The open waits in its first attempt (the peer took the connection and says
    // nothing; the attempt's time-out is 5 s): it is still running half a second on.
    EXPECT_FALSE(WaitFor([&] { return p->GetOpenState().State != OpenState::Opening; }, 500ms));
  } else {
    // Attempts after 0.1, 0.3, 0.7 and 1.5 s: then a wait of 1.6 s.
    ASSERT_TRUE(WaitFor([&] { return p->GetOpenState().FailedAttempts >= 5; }, 30000ms));
  }
  const auto t0 = Clock::now();
  if (GetParam().ender == Ender::CloseFile) {
    EXPECT_EQ(p->CloseFile(), 0);
    EXPECT_EQ(p->GetOpenState().State, OpenState::Closed);
    EXPECT_EQ(p->GetPlaybackState(), PlaybackState::Stopped);
  } else {
    p.reset();
  }
  const double took = Since(t0);
  std::printf("[measured] %s: open ended in %.3f s\n", GetParam().name, took);
  // An attempt's own time-out is 5 s, the wait up to 60 s.
  EXPECT_LT(took, 2.5);
}

INSTANTIATE_TEST_SUITE_P(
    Enders, EndOpenTest,
    ::testing::Values(EndCase{"CloseFileDuringTheWait", Ender::CloseFile, false},
                      EndCase{"DestructorDuringTheWait", Ender::Destructor, false},
                      EndCase{"CloseFileDuringAnAttempt", Ender::CloseFile, true},
                      EndCase{"DestructorDuringAnAttempt", Ender::Destructor, true}),
    [](const auto& info) { return std::string(info.param.name); });
