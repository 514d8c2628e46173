// Beyond the core interface: each failure says what went wrong in words, per
// object; FFmpeg's log lines reach the object's own callback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

std::string AudioOnlyClip() {
  return MakeMedia("extras-audio-only.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac");
}

// What the host sees after a failed call: the same failure both ways.
void ExpectFailure(FFMpegFunc& p, const std::string& method, int code,
                   const std::string& reason_part) {
  const Talvix::Failure f = p.GetLastFailure();
  EXPECT_EQ(f.Method, method);
  EXPECT_EQ(f.Code, code);
  EXPECT_NE(f.Reason.find(reason_part), std::string::npos)
      << "reason '" << f.Reason << "' lacks '" << reason_part << "'";
  EXPECT_EQ(p.GetLastFailureText(), f.Method + ": " + f.Reason);
}

}  // namespace

TEST(FailureTest, NoneOnAFreshObjectNorAfterSuccess) {
  FFMpegFunc p;
  EXPECT_EQ(p.GetLastFailure().Code, 0);
  EXPECT_EQ(p.GetLastFailureText(), "");
  const std::string clip = Clip10fps();
  ASSERT_EQ(p.OpenFile(clip.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
  EXPECT_EQ(p.GetLastFailure().Code, 0);
  EXPECT_EQ(p.GetLastFailureText(), "");
}

// The sources a user mistypes or misnames, each told apart by its words.
struct OpenFailureCase {
  const char* name;
  std::string (*source)();
  std::string reason;  // a part of the reason; the source is always named too
};

class OpenFailureReasonTest : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailureReasonTest, SaysWhyAndNamesTheSource) {
  const std::string source = GetParam().source();
  FFMpegFunc p;
  p.Init();
  EXPECT_EQ(p.OpenFile(source.c_str()), Talvix::kOpenFailed);
  ExpectFailure(p, "OpenFile", Talvix::kOpenFailed, GetParam().reason + " (" + source + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OpenFailureReasonTest,
    ::testing::Values(
        OpenFailureCase{"MissingFile", [] { return MediaDir() + "/extras-no-such.mp4"; },
                        "No such file or directory"},
        OpenFailureCase{"TextNamedMp4",
                        [] { return WriteBytes("extras-text.mp4", "just some notes, no video\n"); },
                        "Invalid data found when processing input"},
        OpenFailureCase{"Directory", [] { return MediaDir(); }, "is a directory"},
        OpenFailureCase{"SchemeTypo", [] { return std::string("rtps://127.0.0.1:8554/cam"); },
                        "Protocol not found"},
        OpenFailureCase{"RefusedPort",
                        [] {
                          static RefusingPort refused;
                          return "rtsp://127.0.0.1:" + std::to_string(refused.Port()) + "/x";
                        },
                        "Connection refused"},
        OpenFailureCase{"RefusedHttpPort",
                        [] {
                          static RefusingPort refused;
                          return "http://127.0.0.1:" + std::to_string(refused.Port()) + "/a.mp4";
                        },
                        "Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailureTest, RtspNotFoundIsTheServersAnswer) {
  if (!RtspServer::Available()) GTEST_SKIP() << "the RTSP test server was not built";
  RtspServer server({});
  ASSERT_TRUE(server.Ready());
  const std::string url = server.Url("/no-such-mount");
  FFMpegFunc p;
  p.Init();
  EXPECT_EQ(p.OpenFile(url.c_str()), Talvix::kOpenFailed);
  ExpectFailure(p, "OpenFile", Talvix::kOpenFailed, "Server returned 404 Not Found (" + url + ")");
}

TEST(FailureTest, AUrlsPasswordIsNotRepeated) {
  RefusingPort refused;
  const std::string port = std::to_string(refused.Port());
  FFMpegFunc p;
  p.Init();
  const std::string url = "rtsp://admin:s3cret@127.0.0.1:" + port + "/cam";
  EXPECT_EQ(p.OpenFile(url.c_str()), Talvix::kOpenFailed);
  const std::string text = p.GetLastFailureText();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("(rtsp://admin:***@127.0.0.1:" + port + "/cam)"), std::string::npos) << text;
}

// Calls out of order and sources without a playable picture: every negative
// result comes with its method and reason.
TEST(FailureTest, EveryRefusedCallIsRecorded) {
  FFMpegFunc p;
  p.Init();
  EXPECT_EQ(p.OpenFile(nullptr), Talvix::kOpenFailed);
  ExpectFailure(p, "OpenFile", Talvix::kOpenFailed, "no source given");
  EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kTrapped);
  ExpectFailure(p, "StartStreaming", Talvix::kTrapped, "no source open");
  EXPECT_EQ(p.GetFrameWidth(), Talvix::kTrapped);
  ExpectFailure(p, "GetFrameWidth", Talvix::kTrapped, "no pipeline prepared");
  EXPECT_EQ(p.StartThread(100, true), Talvix::kNotPrepared);
  ExpectFailure(p, "StartThread", Talvix::kNotPrepared, "StartStreaming first");

  const std::string audio = AudioOnlyClip();
  ASSERT_EQ(p.OpenFile(audio.c_str()), 0);
  const std::string clip = Clip10fps();
  EXPECT_EQ(p.OpenFile(clip.c_str()), Talvix::kBusy);
  ExpectFailure(p, "OpenFile", Talvix::kBusy, "already open");
  EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kNoVideoStream);
  ExpectFailure(p, "StartStreaming", Talvix::kNoVideoStream, "no video stream");
  ASSERT_EQ(p.CloseFile(), 0);

  ASSERT_EQ(p.OpenFile(clip.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kBusy);
  ExpectFailure(p, "StartStreaming", Talvix::kBusy, "already prepared");
  EXPECT_EQ(p.CloseFile(), Talvix::kBusy);
  ExpectFailure(p, "CloseFile", Talvix::kBusy, "StopStreaming first");
}

TEST(FailureTest, ObjectsKeepTheirOwnFailures) {
  FFMpegFunc a, b;
  a.Init();
  const std::string missing = MediaDir() + "/extras-missing-a.mp4";
  EXPECT_EQ(a.OpenFile(missing.c_str()), Talvix::kOpenFailed);
  EXPECT_EQ(b.GetLastFailure().Code, 0);
  EXPECT_EQ(b.StartStreaming(0, 0), Talvix::kTrapped);
  EXPECT_EQ(a.GetLastFailure().Method, "OpenFile");
  EXPECT_EQ(b.GetLastFailure().Method, "StartStreaming");
}

// A FIFO nobody writes to holds OpenFile in its wait; destroying the object ends
// that wait at once instead of after the FIFO time-out.
TEST(FailureTest, DestructorEndsAFifoWaitAtOnce) {
  const std::string fifo = MediaDir() + "/extras-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  auto p = std::make_unique<FFMpegFunc>();
  int result = 0;
  std::thread opener([&] { result = p->OpenFile(fifo.c_str()); });
  std::this_thread::sleep_for(200ms);  // well inside the FIFO wait
  const auto t0 = Clock::now();
  p.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  opener.join();
  std::printf("[measured] destructor during a FIFO wait: %.3f s\n", seconds);
  EXPECT_LT(seconds, 1.0);  // the wait itself lasts 5 s
  EXPECT_EQ(result, Talvix::kOpenFailed);
  ::unlink(fifo.c_str());
}
