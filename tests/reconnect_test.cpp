// Automatic reconnection (SetReconnect) against real servers on 127.0.0.1: a
// server killed and restarted on its port, a frozen one, a stop during the
// back-off, fifty reconnections without growth, and sources that must never be
// reopened. Every bound is a generous limit for a hang, not a timing; the times
// measured are printed as "[measured] ...".
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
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
using Talvix::PlaybackState;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Measured(const std::string& what, double seconds) {
  std::printf("[measured] %s: %.3f s\n", what.c_str(), seconds);
}

#define REQUIRE_RTSP_SERVER()                                                           \
  do {                                                                                  \
    if (!RtspServer::Available()) GTEST_SKIP() << "the RTSP test server was not built"; \
  } while (0)
#define REQUIRE_NGINX()                                                   \
  do {                                                                    \
    if (!NginxServer::Available()) GTEST_SKIP() << "nginx not installed"; \
  } while (0)

// An mpegts clip for the live HTTP server: 20 s at 25 fps, about 60 KB/s.
std::string LiveTsClip() {
  return MakeMedia("reconnect-live.ts",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=20 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 25 -b:v 400k");
}

// nginx serving the clip paced (twice its rate) and without byte ranges: to
// FFmpeg a live HTTP stream, which cannot seek.
NginxOptions LiveHttp(int port = 0) {
  NginxOptions o;
  o.byte_ranges = false;
  o.rate_limit = 120 * 1024;
  o.port = port;
  return o;
}

RtspServerOptions LiveRtsp(int port = 0) {
  RtspServerOptions o;
  o.tcp_only = true;
  o.port = port;
  return o;
}

// Waits for `done`, acknowledging the pictures still on their way meanwhile.
bool AckUntil(FFMpegFunc& p, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        if (p.FrameDecoded) p.FrameDecoded = false;
        return done();
      },
      timeout);
}

bool WaitReconnecting(FFMpegFunc& p, std::chrono::milliseconds timeout = 15000ms) {
  return AckUntil(
      p, [&] { return p.GetPlaybackState() == PlaybackState::Reconnecting; }, timeout);
}

// Plays `url` with reconnection and the given longest back-off.
void StartLive(FFMpegFunc& p, const std::string& url, int max_backoff_ms, bool sync = true) {
  p.Init();
  ASSERT_EQ(p.SetReconnect(max_backoff_ms), 0);
  ASSERT_EQ(p.OpenFile(url.c_str()), 0) << p.GetLastFailureText();
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  ASSERT_TRUE(info.Live) << url << " is not live";
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, sync), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextPicture(p)) << "no picture from " << url;
}

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The state letter of /proc/<pid>/stat: 'T' while stopped (SIGSTOP), 'Z' once ended
// and not yet reaped; '?' when it cannot be read.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// ---- A server killed and restarted on its port --------------------------------------

enum class Server { Rtsp, Http };

struct ReturnCase {
  const char* name;
  Server server;
  bool sync;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

class ServerReturnsTest : public ::testing::TestWithParam<ReturnCase> {};

// Pictures come again by themselves once the server is back; the state says
// Reconnecting meanwhile, and the count grows by one.
TEST_P(ServerReturnsTest, PicturesResumeAfterTheServerReturns) {
  const bool rtsp = GetParam().server == Server::Rtsp;
  if (rtsp)
    REQUIRE_RTSP_SERVER();
  else
    REQUIRE_NGINX();
  std::unique_ptr<RtspServer> rtsp_server;
  std::unique_ptr<NginxServer> http_server;
  int port = 0;
  std::string url;
  auto start = [&] {
    if (rtsp) {
      rtsp_server = std::make_unique<RtspServer>(LiveRtsp(port));
      if (!rtsp_server->Ready()) return false;
      port = rtsp_server->Port();
      url = rtsp_server->Url("/live");
    } else {
      http_server = std::make_unique<NginxServer>(LiveTsClip(), LiveHttp(port));
      if (!http_server->Ready()) return false;
      port = http_server->Port();
      url = http_server->Url();
    }
    return true;
  };
  auto kill = [&] {
    if (rtsp)
      rtsp_server->Process().Kill();
    else
      http_server->Process().Kill();
  };
  ASSERT_TRUE(start());
  constexpr int kMaxBackoffMs = 400;
  FFMpegFunc p;
  StartLive(p, url, kMaxBackoffMs, GetParam().sync);
  if (HasFatalFailure()) return;
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Playing);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto killed = Clock::now();
    kill();
    // Pictures already on their way may still come; then the read fails.
    ASSERT_TRUE(WaitReconnecting(p)) << "the failure was not noticed";
    const auto noticed = Clock::now();
    Measured(std::string(GetParam().name) + ": failure noticed after the kill", Since(killed));
    std::this_thread::sleep_for(1000ms);  // a few attempts fail against the closed port
    EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Reconnecting);
    EXPECT_EQ(p.GetLastFailure().Method, "Reconnect");
    EXPECT_EQ(p.GetLastFailure().Code, Talvix::kOpenFailed);
    EXPECT_NE(p.GetLastFailure().Reason.find("Connection refused"), std::string::npos)
        << p.GetLastFailureText();
    EXPECT_FALSE(p.ThreadStopped);

    if (p.FrameDecoded) p.FrameDecoded = false;  // one from before the kill
    // No picture comes while reconnecting: this is the last one shown.
    const double last_before = p.GetTimeStamp();
    // The engine may reopen as soon as the server listens, before start() has
    // seen it ready: the server is back from here on.
    const auto restarting = Clock::now();
    ASSERT_TRUE(start()) << "the server did not come back on port " << port;
    const auto back = Clock::now();
    ASSERT_TRUE(AckUntil(
        p, [&] { return p.GetReconnectCount() == round; }, 20000ms))
        << "no reopen after the server's return: " << p.GetLastFailureText();
    double previous = 0.0;
    ASSERT_TRUE(NextPicture(p, 20000ms, &previous))
        << "no picture after the server's return: " << p.GetLastFailureText();
    // The target is 1 s; with a 400 ms back-off it is the wait plus one open.
    Measured(std::string(GetParam().name) + ": first picture after the server's return (back-off " +
                 std::to_string(kMaxBackoffMs) + " ms)",
             Since(back));
    EXPECT_LT(Since(back), 15.0);
    EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Playing);
    EXPECT_EQ(p.GetReconnectCount(), round);
    // The new session's clock starts anew; the times shown go on, the first one
    // by at least the time the server was away after the failure was noticed
    // (the last picture was shown before that, the first new one after the
    // server was started again).
    EXPECT_GE(previous - last_before,
              std::chrono::duration<double>(restarting - noticed).count() - 0.001)
        << "before " << last_before << " s, after " << previous << " s";
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(WaitFor([&] { return p.FrameDecoded.load(); }, 20000ms));
      // Synchronized, the time is the announced picture's; free-running, the
      // thread may have published the next one's already.
      const double now = p.GetTimeStamp();
      if (GetParam().sync)
        EXPECT_GT(now, previous);
      else
        EXPECT_GE(now, previous);
      previous = now;
      p.FrameDecoded = false;
    }
  }
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_TRUE(info.Live);
  EXPECT_EQ(info.OutputWidth, 320);
  const auto t0 = Clock::now();
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_LT(Since(t0), 2.0);
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Stopped);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerReturnsTest,
                         ::testing::Values(ReturnCase{"Rtsp", Server::Rtsp, true},
                                           ReturnCase{"RtspFreeRunning", Server::Rtsp, false},
                                           ReturnCase{"LiveHttp", Server::Http, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A frozen server ---------------------------------------------------------------------

// A server that stops answering (SIGSTOP) without closing anything is noticed by
// the read time-out, then reopened once it answers again.
TEST(ReconnectTest, FrozenServerIsReopenedAfterTheReadTimeOut) {
  REQUIRE_RTSP_SERVER();
  RtspServer server(LiveRtsp());
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  StartLive(p, server.Url("/live"), 300);
  if (HasFatalFailure()) return;
  server.Process().Signal(SIGSTOP);
  const auto frozen = Clock::now();
  ASSERT_TRUE(WaitReconnecting(p, 30000ms));
  Measured("frozen server noticed (read time-out)", Since(frozen));
  // A server that went away instead (a hangup of its session ends a stopped process
  // with SIGHUP and SIGCONT) is a lost connection, not this test's case: say so.
  EXPECT_EQ(ProcessState(server.Process().Pid()), 'T') << "the frozen server did not stay stopped";
  // By the time-out, not by anything the server said.
  EXPECT_GT(Since(frozen), 2.0) << p.GetLastFailureText();
  EXPECT_EQ(p.GetLastFailureDetail().Kind, Talvix::FailureKind::TimedOut) << p.GetLastFailureText();
  EXPECT_EQ(p.GetLastFailure().Method, "VideoThread");
  server.Process().Signal(SIGCONT);
  const auto thawed = Clock::now();
  // A picture decoded before the freeze may still be announced (the host's
  // acknowledgement and the failed read race on a loaded machine): the reopen
  // is what counts, then a picture of the new session.
  ASSERT_TRUE(AckUntil(
      p, [&] { return p.GetReconnectCount() >= 1; }, 30000ms))
      << p.GetLastFailureText();
  ASSERT_TRUE(NextPicture(p, 30000ms)) << p.GetLastFailureText();
  Measured("first picture after the frozen server answers again", Since(thawed));
  EXPECT_EQ(p.GetReconnectCount(), 1);
  EXPECT_EQ(p.StopThread(2000), 0);
}

// Each retry against a server that is gone says so once on the log: one open
// attempt per retry (the first attempt's 5 s socket time-out), not the second
// attempt's too (2.5 s), which would only fail again.
TEST(ReconnectTest, EachRetryLogsOneLine) {
  REQUIRE_RTSP_SERVER();
  RtspServer server(LiveRtsp());
  ASSERT_TRUE(server.Ready());
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> refused;
    static void Take(void* user, int, const char* line) {
      auto* self = static_cast<Lines*>(user);
      if (!std::strstr(line, "failed: Connection refused")) return;
      std::lock_guard<std::mutex> lock(self->mutex);
      self->refused.emplace_back(line);
    }
  } lines;
  FFMpegFunc p;
  p.SetLogCallback(&Lines::Take, &lines);
  StartLive(p, server.Url("/live"), 100);
  if (HasFatalFailure()) return;
  server.Process().Kill();
  ASSERT_TRUE(WaitReconnecting(p));
  // At 100 ms a retry, a second holds several.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(lines.mutex);
        return lines.refused.size() >= 4;
      },
      10000ms));
  EXPECT_EQ(p.StopThread(2000), 0);
  p.SetLogCallback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(lines.mutex);
  for (const std::string& line : lines.refused)
    EXPECT_NE(line.find("timeout=5000000"), std::string::npos) << "a second attempt: " << line;
}

// ---- A stop during the back-off ------------------------------------------------------------

enum class Ender { StopThread, StopStreaming, Destructor };

class StopDuringBackoffTest : public ::testing::TestWithParam<Ender> {};

// The server never returns and the back-off has grown long: each way to stop
// ends it at once, not after the wait.
TEST_P(StopDuringBackoffTest, EndsTheWaitAtOnce) {
  REQUIRE_RTSP_SERVER();
  RtspServer server(LiveRtsp());
  ASSERT_TRUE(server.Ready());
  auto p = std::make_unique<FFMpegFunc>();
  StartLive(*p, server.Url("/live"), 60000);
  if (HasFatalFailure()) return;
  server.Process().Kill();
  ASSERT_TRUE(WaitReconnecting(*p));
  // Attempts after 0.1, 0.3, 0.7 and 1.5 s (each refused at once): at 1.7 s the
  // thread is in a wait of 1.6 s.
  std::this_thread::sleep_for(1700ms);
  const auto t0 = Clock::now();
  switch (GetParam()) {
    case Ender::StopThread: EXPECT_EQ(p->StopThread(5000), 0); break;
    case Ender::StopStreaming: EXPECT_EQ(p->StopStreaming(), 0); break;
    case Ender::Destructor: p.reset(); break;
  }
  const double took = Since(t0);
  Measured("stop during a back-off", took);
  EXPECT_LT(took, 0.5);
  if (p) {
    EXPECT_TRUE(p->ThreadStopped);
    EXPECT_EQ(p->GetPlaybackState(), PlaybackState::Stopped);
  }
}

INSTANTIATE_TEST_SUITE_P(Enders, StopDuringBackoffTest,
                         ::testing::Values(Ender::StopThread, Ender::StopStreaming,
                                           Ender::Destructor),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ender::StopThread: return "StopThread";
                             case Ender::StopStreaming: return "StopStreaming";
                             case Ender::Destructor: return "Destructor";
                           }
                           return "";
                         });

// A stop while reconnecting is not the end: the next StartThread goes on
// reconnecting, and plays once the server is back.
TEST(ReconnectTest, StartThreadAfterAStopGoesOnReconnecting) {
  REQUIRE_RTSP_SERVER();
  auto server = std::make_unique<RtspServer>(LiveRtsp());
  ASSERT_TRUE(server->Ready());
  const int port = server->Port();
  FFMpegFunc p;
  StartLive(p, server->Url("/live"), 200);
  if (HasFatalFailure()) return;
  server->Process().Kill();
  ASSERT_TRUE(WaitReconnecting(p));
  EXPECT_EQ(p.StopThread(2000), 0);
  server = std::make_unique<RtspServer>(LiveRtsp(port));
  ASSERT_TRUE(server->Ready());
  ASSERT_EQ(p.StartThread(2000, true), 0);
  // A picture decoded before the stop may come first; then the reopen.
  EXPECT_TRUE(AckUntil(
      p, [&] { return p.GetReconnectCount() == 1; }, 20000ms))
      << p.GetLastFailureText();
  EXPECT_TRUE(NextPicture(p)) << p.GetLastFailureText();
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Playing);
  EXPECT_EQ(p.StopThread(2000), 0);
}

// ---- Fifty reconnections ---------------------------------------------------------------------

// A short live HTTP stream ends every few pictures and is reopened each time:
// after fifty reopens the process holds as many descriptors and threads as after
// the first, and its memory has not grown with them.
TEST(ReconnectTest, FiftyReconnectionsLeaveNothingBehind) {
  REQUIRE_NGINX();
  const std::string clip = MakeMedia("reconnect-short.ts",
                                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.2 "
                                     "-c:v libx264 -pix_fmt yuv420p -bf 0");
  NginxOptions options;
  options.byte_ranges = false;  // live: ends and is reopened
  NginxServer server(clip, options);
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  StartLive(p, server.Url(), 100);
  if (HasFatalFailure()) return;
  auto reconnect_to = [&](int count) {
    return AckUntil(
        p, [&] { return p.GetReconnectCount() >= count; }, 60000ms);
  };
  ASSERT_TRUE(reconnect_to(5));
  const std::size_t fds = CountEntries("/proc/self/fd");
  const std::size_t threads = CountEntries("/proc/self/task");
  const long memory = ResidentKiB();
  const auto t0 = Clock::now();
  ASSERT_TRUE(reconnect_to(55)) << p.GetLastFailureText();
  Measured("50 reconnections", Since(t0));
  // Between two reopens a session may be open or not: one descriptor either way.
  EXPECT_LE(CountEntries("/proc/self/fd"), fds + 1);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  const long grown = ResidentKiB() - memory;
  std::printf("[measured] resident memory over 50 reconnections: %+ld KiB\n", grown);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory in quarantine; its leak check covers that build.)
  EXPECT_LT(grown, 8 * 1024);
#endif
  EXPECT_FALSE(p.ThreadStopped);
  EXPECT_EQ(p.StopThread(2000), 0);
}

// ---- Sources that are never reopened ------------------------------------------------------

// A file, and an HTTP file that can seek, end as they always did: Ended, no
// reopen, whatever the setting.
TEST(ReconnectTest, FilesAndSeekableSourcesAreNeverReopened) {
  REQUIRE_NGINX();
  const std::string clip = MakeMedia("reconnect-file.mp4",
                                     "-f lavfi -i testsrc2=size=160x96:rate=25:duration=0.4 "
                                     "-c:v libx264 -pix_fmt yuv420p -bf 0");
  NginxServer server(clip);
  ASSERT_TRUE(server.Ready());
  for (const std::string& source : {clip, server.Url()}) {
    SCOPED_TRACE(source);
    FFMpegFunc p;
    p.Init();
    ASSERT_EQ(p.SetReconnect(100), 0);
    ASSERT_EQ(p.OpenFile(source.c_str()), 0);
    ASSERT_EQ(p.StartStreaming(0, 0), 0);
    ASSERT_EQ(p.StartThread(2000, true), 0);
    int pictures = 0;
    while (NextPicture(p)) ++pictures;
    EXPECT_EQ(pictures, 10);
    EXPECT_TRUE(p.ThreadStopped);
    EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Ended);
    EXPECT_EQ(p.GetReconnectCount(), 0);
  }
}

// Without the setting, a live source that fails ends the playback, and says why.
TEST(ReconnectTest, OffALiveSourcesFailureEndsPlayback) {
  REQUIRE_RTSP_SERVER();
  RtspServer server(LiveRtsp());
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  StartLive(p, server.Url("/live"), 0);
  if (HasFatalFailure()) return;
  server.Process().Kill();
  EXPECT_TRUE(AckUntil(
      p, [&] { return p.ThreadStopped.load(); }, 15000ms));
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Ended);
  EXPECT_EQ(p.GetReconnectCount(), 0);
  EXPECT_EQ(p.GetLastFailure().Method, "VideoThread");
  // A killed server closes the connection: said as a lost connection, not as an end.
  EXPECT_EQ(p.GetLastFailure().Reason.rfind("connection lost: ", 0), 0u)
      << p.GetLastFailure().Reason;
}

TEST(ReconnectTest, SettingIsChecked) {
  FFMpegFunc p;
  EXPECT_EQ(p.SetReconnect(-1), Talvix::kInvalidArgument);
  EXPECT_EQ(p.GetLastFailure().Method, "SetReconnect");
  EXPECT_EQ(p.SetReconnect(3600 * 1000 + 1), Talvix::kInvalidArgument);
  EXPECT_EQ(p.SetReconnect(0), 0);
  EXPECT_EQ(p.SetReconnect(5000), 0);
  EXPECT_EQ(p.GetPlaybackState(), PlaybackState::Stopped);
  EXPECT_EQ(p.GetReconnectCount(), 0);
}

// ---- talvix-play --reconnect -------------------------------------------------------------

#ifdef TALVIX_PLAY_EXE
// As a user runs it: the failure and the return are told on stderr, and the
// pictures go on, numbered on from where they stopped.
TEST(ReconnectTest, TalvixPlayTellsAndGoesOn) {
  REQUIRE_RTSP_SERVER();
  auto server = std::make_unique<RtspServer>(LiveRtsp());
  ASSERT_TRUE(server->Ready());
  const int port = server->Port();
  const std::string url = server->Url("/live");
  ChildProcess play({"/bin/sh", "-c",
                     std::string("exec '") + TALVIX_PLAY_EXE +
                         "' --reconnect --max-backoff 200 --print '" + url + "' 2>&1"});
  size_t at = 0;
  ASSERT_NE(play.WaitLine("10 ", 20000ms, &at), "");
  server->Process().Kill();
  const std::string failed = play.WaitLine("talvix-play: '" + url + "' failed (", 20000ms, &at);
  EXPECT_NE(failed.find("): reconnecting"), std::string::npos) << failed;
  server = std::make_unique<RtspServer>(LiveRtsp(port));
  ASSERT_TRUE(server->Ready());
  EXPECT_NE(play.WaitLine("talvix-play: '" + url + "' reconnected (1 time)", 20000ms, &at), "");
  // The picture lines so far: the next ones go on from the last index.
  long last = -1;
  for (size_t i = 0; i < at; ++i)
    if (!play.Lines()[i].empty() && std::isdigit(static_cast<unsigned char>(play.Lines()[i][0])))
      last = std::stol(play.Lines()[i]);
  EXPECT_NE(play.WaitLine(std::to_string(last + 5) + " ", 20000ms, &at), "");
  play.Signal(SIGINT);
  EXPECT_NE(play.WaitLine("talvix-play: ", 20000ms, &at).find(" pictures in "), std::string::npos);
  // The times go on increasing across the reconnection, as they come from the engine.
  double previous = -1.0;
  int timed = 0;
  for (const std::string& line : play.Lines()) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const double t = std::atof(line.c_str() + line.find(' ') + 1);
    EXPECT_GT(t, previous) << line;
    previous = t;
    ++timed;
  }
  EXPECT_GT(timed, 15);
  if (HasFailure())
    for (const std::string& line : play.Lines())
      std::printf("talvix-play said: %s\n", line.c_str());
}

// A camera that is down when talvix-play starts: it says so once, keeps trying,
// and plays once the server is up.
TEST(ReconnectTest, TalvixPlayWaitsForACameraThatIsDown) {
  REQUIRE_RTSP_SERVER();
  auto server = std::make_unique<RtspServer>(LiveRtsp());
  ASSERT_TRUE(server->Ready());
  const int port = server->Port();
  const std::string url = server->Url("/live");
  server.reset();
  ChildProcess play({"/bin/sh", "-c",
                     std::string("exec '") + TALVIX_PLAY_EXE +
                         "' --reconnect --max-backoff 200 --print '" + url + "' 2>&1"});
  size_t at = 0;
  const std::string waiting =
      play.WaitLine("talvix-play: '" + url + "' cannot be reached yet (", 20000ms, &at);
  EXPECT_NE(waiting.find("Connection refused"), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("): trying again"), std::string::npos) << waiting;
  server = std::make_unique<RtspServer>(LiveRtsp(port));
  ASSERT_TRUE(server->Ready());
  EXPECT_NE(play.WaitLine("talvix-play: '" + url + "' opened after ", 20000ms, &at), "");
  EXPECT_NE(play.WaitLine("5 ", 20000ms, &at), "");
  play.Signal(SIGINT);
  EXPECT_NE(play.WaitLine("talvix-play: ", 20000ms, &at).find(" pictures in "), std::string::npos);
  if (HasFailure())
    for (const std::string& line : play.Lines())
      std::printf("talvix-play said: %s\n", line.c_str());
}

// Without --reconnect the failure ends it, with the reason and status 3.
TEST(ReconnectTest, TalvixPlayWithoutReconnectSaysWhyItEnded) {
  REQUIRE_RTSP_SERVER();
  RtspServer server(LiveRtsp());
  ASSERT_TRUE(server.Ready());
  const std::string url = server.Url("/live");
  ChildProcess play(
      {"/bin/sh", "-c",
       std::string("'") + TALVIX_PLAY_EXE + "' --print '" + url + "' 2>&1; echo status $?"});
  size_t at = 0;
  ASSERT_NE(play.WaitLine("5 ", 20000ms, &at), "");
  server.Process().Kill();
  EXPECT_NE(play.WaitLine("talvix-play: '" + url + "' failed: connection lost: ", 20000ms, &at),
            "");
  EXPECT_NE(play.WaitLine("status 3", 20000ms, &at), "");
}
#endif
