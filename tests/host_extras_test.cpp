// Beyond the core interface: each failure says what went wrong in words, per
// object; FFmpeg's log lines reach the object's own callback; the stream
// information describes the source and the picture buffer; auto-rotation turns
// pictures upright as FFmpeg's own player does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"
#include "core/AutoRotate.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the next picture in synchronized mode; false when none came.
bool WaitPicture(FFMpegFunc& p, std::chrono::milliseconds timeout = 10000ms) {
  return WaitFor([&] { return p.FrameDecoded.load() || p.ThreadStopped.load(); }, timeout) &&
         p.FrameDecoded;
}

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

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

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
  std::thread opener(
      [&result, &fifo, player = p.get()] { result = player->OpenFile(fifo.c_str()); });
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

// ---- Stream information ------------------------------------------------------------

namespace {

std::string MpegTsClip() {  // starts at 1.4 s, as mpegts muxing does by default
  return MakeMedia("extras-clip.ts",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 25");
}
std::string TenBitMkv() {
  return MakeMedia(
      "extras-10bit.mkv",
      "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v ffv1 -pix_fmt yuv444p10le");
}
std::string AudioThenVideo() {
  return MakeMedia("extras-audio-first.mkv",
                   "-f lavfi -i sine=duration=1 -f lavfi -i testsrc2=size=96x64:rate=15:duration=1 "
                   "-map 0:a -map 1:v -c:a pcm_s16le -c:v mjpeg");
}

struct InfoCase {
  const char* name;
  std::string (*path)();
  const char* container;
  const char* codec;
  const char* pixel_format;
  int bit_depth;
  int width, height;
  double fps;           // average and nominal alike here
  std::int64_t frames;  // 0: the container does not say
  double start, duration, stream_duration;
  bool seekable;
  int stream_index;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class StreamInfoTest : public ::testing::TestWithParam<InfoCase> {};

}  // namespace

TEST_P(StreamInfoTest, DescribesTheSourceAndTheBuffer) {
  const InfoCase& c = GetParam();
  const std::string path = c.path();
  FFMpegFunc p;
  p.Init();
  Talvix::StreamInfo info;
  EXPECT_EQ(p.GetStreamInfo(&info), Talvix::kTrapped);  // nothing open yet
  ASSERT_EQ(p.OpenFile(path.c_str()), 0);
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.Container, c.container);
  EXPECT_EQ(info.Codec, c.codec);
  EXPECT_EQ(info.PixelFormat, c.pixel_format);
  EXPECT_EQ(info.BitDepth, c.bit_depth);
  EXPECT_EQ(info.Width, c.width);
  EXPECT_EQ(info.Height, c.height);
  EXPECT_NEAR(info.AverageFrameRate, c.fps, 1e-6);
  EXPECT_NEAR(info.NominalFrameRate, c.fps, 1e-6);
  EXPECT_EQ(info.FrameCount, c.frames);
  EXPECT_NEAR(info.StartTime, c.start, 1e-6);
  EXPECT_NEAR(info.Duration, c.duration, 0.05);
  EXPECT_DOUBLE_EQ(info.Duration, p.GetDuration());
  EXPECT_NEAR(info.StreamDuration, c.stream_duration, 0.05);
  EXPECT_EQ(info.Rotation, 0);
  EXPECT_FALSE(info.Live);
  EXPECT_EQ(info.Seekable, c.seekable);
  EXPECT_EQ(info.StreamIndex, c.stream_index);
  EXPECT_EQ(info.OutputWidth, 0);
  EXPECT_EQ(info.OutputBytes, 0u);

  ASSERT_EQ(p.StartStreaming(50, 30), 0);
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.OutputWidth, 50);
  EXPECT_EQ(info.OutputHeight, 30);
  EXPECT_EQ(info.OutputBytes, 50u * 30u * 3u);
  // The start time is on GetTimeStamp's clock: it is the first picture's time.
  ASSERT_EQ(p.StartThread(2000, true), 0);
  ASSERT_TRUE(WaitPicture(p));
  EXPECT_NEAR(p.GetTimeStamp(), info.StartTime, 1e-6);
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.OutputWidth, 0);
  EXPECT_EQ(info.OutputBytes, 0u);
  EXPECT_EQ(p.CloseFile(), 0);
  EXPECT_EQ(p.GetStreamInfo(&info), Talvix::kTrapped);
  EXPECT_EQ(p.GetLastFailureText(), "GetStreamInfo: no source open (OpenFile first)");
  EXPECT_EQ(p.GetStreamInfo(nullptr), Talvix::kTrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, StreamInfoTest,
    ::testing::Values(InfoCase{"Mp4", Clip10fps, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "yuv420p", 8,
                               320, 240, 10.0, 50, 0.0, 5.0, 5.0, true, 0},
                      InfoCase{"MpegTs", MpegTsClip, "mpegts", "h264", "yuv420p", 8, 320, 240, 25.0,
                               0, 1.4, 2.0, 2.0, true, 0},
                      InfoCase{"TenBitMatroska", TenBitMkv, "matroska,webm", "ffv1", "yuv444p10le",
                               10, 64, 48, 10.0, 0, 0.0, 1.0, 0.0, true, 0},
                      InfoCase{"VideoAfterAudio", AudioThenVideo, "matroska,webm", "mjpeg",
                               "yuvj420p", 8, 96, 64, 15.0, 0, 0.0, 1.0, 0.0, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream whose picture size changes mid-way: GetFrameWidth follows the source,
// the buffer keeps the size StartStreaming gave it, and the stream information
// says both.
TEST(StreamInfoTest, BufferSizeStaysWhenTheSourceSizeChanges) {
  const std::string big = MakeMedia("extras-size-a.ts",
                                    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.4 "
                                    "-c:v libx264 -pix_fmt yuv420p -bf 0");
  const std::string small = MakeMedia("extras-size-b.ts",
                                      "-f lavfi -i testsrc2=size=160x96:rate=25:duration=0.4 "
                                      "-c:v libx264 -pix_fmt yuv420p -bf 0 -output_ts_offset 0.4");
  const std::string both = WriteBytes("extras-size-change.ts", ReadAll(big) + ReadAll(small));
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(both.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  bool saw_small = false;
  for (int i = 0; i < 40 && WaitPicture(p); ++i) {
    Talvix::StreamInfo info;
    ASSERT_EQ(p.GetStreamInfo(&info), 0);
    EXPECT_EQ(info.OutputWidth, 320);
    EXPECT_EQ(info.OutputHeight, 240);
    EXPECT_EQ(info.OutputBytes, 320u * 240u * 3u);
    EXPECT_EQ(info.Width, p.GetFrameWidth());
    EXPECT_EQ(info.Height, p.GetFrameHeight());
    if (p.GetFrameWidth() == 160) saw_small = true;
    p.FrameDecoded = false;
  }
  EXPECT_TRUE(saw_small) << "the second part's size was never reported";
  EXPECT_EQ(p.StopThread(2000), 0);
}

// ---- Auto-rotation -------------------------------------------------------------

namespace {

// A 160x96 clip stored unturned with a display matrix asking for `rotate`
// degrees (the mp4 muxer's "rotate" tag; FFmpeg 5.1 reads a tag of 90 as a
// quarter turn counter-clockwise, so the turn that makes it upright is 270).
std::string RotatedClip(int rotate_tag) {
  const std::string plain = MakeMedia("extras-rotate-src.mp4",
                                      "-f lavfi -i testsrc2=size=160x96:rate=10:duration=0.5 "
                                      "-c:v libx264 -pix_fmt yuv420p -bf 0");
  return MakeMedia("extras-rotate-" + std::to_string(rotate_tag) + ".mp4",
                   "-i '" + plain + "' -c copy -metadata:s:v rotate=" + std::to_string(rotate_tag));
}

// The first picture as FFmpeg's command-line tool shows it (it turns pictures
// upright by default), as packed BGR.
std::string FfmpegFirstPicture(const std::string& path, bool autorotate) {
  std::string out;
  const std::string cmd = std::string("ffmpeg -nostdin -loglevel error ") +
                          (autorotate ? "" : "-noautorotate ") + "-i '" + path +
                          "' -frames:v 1 -f rawvideo -pix_fmt bgr24 -";
  EXPECT_EQ(RunCommand(cmd, &out), 0) << cmd;
  return out;
}

double MeanAbsDifference(const std::uint8_t* a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(static_cast<std::uint8_t>(b[i])));
  return b.empty() ? 1e9 : sum / static_cast<double>(b.size());
}

struct RotateCase {
  int tag;
  int rotation;  // clockwise turn that makes it upright
};

class AutoRotateTest : public ::testing::TestWithParam<RotateCase> {};

}  // namespace

TEST_P(AutoRotateTest, TurnsPicturesUprightAsFfmpegDoes) {
  const std::string path = RotatedClip(GetParam().tag);
  const bool quarter = GetParam().rotation != 180;
  const int up_w = quarter ? 96 : 160, up_h = quarter ? 160 : 96;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "auto-rotation on" : "auto-rotation off");
    FFMpegFunc p;
    p.Init();
    ASSERT_EQ(p.SetAutoRotate(on), 0);
    ASSERT_EQ(p.OpenFile(path.c_str()), 0);
    ASSERT_EQ(p.StartStreaming(0, 0), 0);
    Talvix::StreamInfo info;
    ASSERT_EQ(p.GetStreamInfo(&info), 0);
    EXPECT_EQ(info.Rotation, GetParam().rotation);
    EXPECT_EQ(info.Width, 160);  // the stream's own, unturned
    EXPECT_EQ(info.OutputWidth, on ? up_w : 160);
    EXPECT_EQ(info.OutputHeight, on ? up_h : 96);
    EXPECT_EQ(p.GetFrameWidth(), 160);
    ASSERT_EQ(p.StartThread(2000, true), 0);
    ASSERT_TRUE(WaitPicture(p));
    const std::string expected = FfmpegFirstPicture(path, on);
    ASSERT_EQ(expected.size(), info.OutputBytes);
    // The same conversion turned: equal but for rounding in the colour conversion.
    EXPECT_LT(MeanAbsDifference(p.GetFrameDatPtr(), expected), 1.0);
    EXPECT_EQ(p.StopThread(2000), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Turns, AutoRotateTest,
                         ::testing::Values(RotateCase{270, 90}, RotateCase{180, 180},
                                           RotateCase{90, 270}),
                         [](const auto& info) { return "Tag" + std::to_string(info.param.tag); });

// A size the host asks for is the upright picture's: the clip is scaled in its
// stored orientation, then turned (FFmpeg's scale, then its transpose filter).
TEST(AutoRotateTest, AHostsSizeIsTheUprightOne) {
  const std::string path = RotatedClip(270);  // upright after a quarter turn clockwise
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.SetAutoRotate(true), 0);
  ASSERT_EQ(p.OpenFile(path.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(48, 80), 0);
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), 0);
  EXPECT_EQ(info.OutputWidth, 48);
  EXPECT_EQ(info.OutputHeight, 80);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  ASSERT_TRUE(WaitPicture(p));
  std::string expected;
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -noautorotate -i '" + path +
                           "' -frames:v 1 -vf scale=80:48:flags=bicubic,transpose=clock "
                           "-f rawvideo -pix_fmt bgr24 -",
                       &expected),
            0);
  ASSERT_EQ(expected.size(), info.OutputBytes);
  EXPECT_LT(MeanAbsDifference(p.GetFrameDatPtr(), expected), 1.0);
  EXPECT_EQ(p.StopThread(2000), 0);
}

// The turn itself on sizes that do not fill its tiles, against the plain
// definition of each turn.
TEST(AutoRotateTest, TurnsEverySizeExactly) {
  for (const int degrees : {90, 180, 270}) {
    for (const auto& [w, h] :
         {std::pair{1, 1}, std::pair{3, 5}, std::pair{33, 17}, std::pair{64, 70}}) {
      std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 3);
      for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<std::uint8_t>(i * 7 + i / 3);
      std::vector<std::uint8_t> dst(src.size(), 0), want(src.size(), 0);
      const int dw = degrees == 180 ? w : h;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int dx = w - 1 - x, dy = h - 1 - y;  // 180
          if (degrees == 90) dx = h - 1 - y, dy = x;
          if (degrees == 270) dx = y, dy = w - 1 - x;
          for (int c = 0; c < 3; ++c)
            want[(static_cast<std::size_t>(dy) * dw + dx) * 3 + c] =
                src[(static_cast<std::size_t>(y) * w + x) * 3 + c];
        }
      }
      Talvix::detail::RotateBgr(src.data(), w, h, degrees, dst.data());
      EXPECT_EQ(dst, want) << degrees << " degrees, " << w << "x" << h;
    }
  }
}

// ---- FFmpeg's log, per object ----------------------------------------------------

namespace {

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;  // level, line
  static void Take(void* user, int level, const char* line) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(level, line);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [level, line] : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // The lines without their context addresses ("[h264 @ 0x...] "), sorted: the
  // same decode logs the same set, whichever object or frame thread logged it.
  std::vector<std::string> Normalised() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& [level, line] : lines) {
      std::string l = line;
      const auto at = l.find(" @ 0x");
      if (at != std::string::npos) l.erase(at, l.find(']', at) - at);
      out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string CutMp4() {  // its index (at the end) is cut away: "moov atom not found"
  return WriteBytes("extras-cut.mp4", ReadAll(Clip10fps()).substr(0, 30000));
}

// A raw H.264 stream with bytes flipped all through: the decoder complains.
std::string DamagedH264() {
  std::string bytes = ReadAll(ClipRawH264());
  for (std::size_t i = 5000; i < bytes.size(); i += 997)
    bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
  return WriteBytes("extras-damaged.h264", bytes);
}

}  // namespace

TEST(LogTest, EachObjectGetsTheLinesOfItsOwnSource) {
  const std::string cut = CutMp4();
  RefusingPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/a.mp4";
  LogLines lines_a, lines_b;
  FFMpegFunc a, b, quiet;
  a.Init();
  a.SetLogCallback(&LogLines::Take, &lines_a);
  b.SetLogCallback(&LogLines::Take, &lines_b);
  EXPECT_EQ(quiet.OpenFile(cut.c_str()), Talvix::kOpenFailed);  // to FFmpeg's default: stderr
  EXPECT_EQ(a.OpenFile(cut.c_str()), Talvix::kOpenFailed);
  EXPECT_EQ(b.OpenFile(url.c_str()), Talvix::kOpenFailed);
  EXPECT_EQ(lines_a.Normalised(),
            std::vector<std::string>{"[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found\n"});
  // A protocol's line, from the thread that opens.
  EXPECT_TRUE(lines_b.Has("] Connection to tcp://127.0.0.1:" + std::to_string(refused.Port()) +
                          " failed: Connection refused\n"))
      << "b's lines: " << ::testing::PrintToString(lines_b.Normalised());
  EXPECT_FALSE(lines_b.Has("moov atom"));
  for (const auto& [level, line] : lines_a.lines) EXPECT_EQ(level, 16);  // AV_LOG_ERROR

  // Turned off: the lines go back to FFmpeg's default.
  a.SetLogCallback(nullptr, nullptr);
  FFMpegFunc again;
  again.SetLogCallback(&LogLines::Take, &lines_b);
  again.SetLogCallback(nullptr, nullptr);
  const std::size_t before = lines_a.lines.size();
  EXPECT_EQ(a.OpenFile(cut.c_str()), Talvix::kOpenFailed);
  EXPECT_EQ(again.OpenFile(cut.c_str()), Talvix::kOpenFailed);
  EXPECT_EQ(lines_a.lines.size(), before);
  EXPECT_FALSE(lines_b.Has("moov atom"));
}

// Three objects decode the same damaged stream at once, on their decoding threads
// and the decoders' frame threads: the two with a callback each get the
// decoder's complaints once, the same set, and none of the third's.
TEST(LogTest, DecoderLinesFromEveryThreadReachTheirObject) {
  const std::string damaged = DamagedH264();
  LogLines lines[2];
  FFMpegFunc players[3];
  players[0].SetLogCallback(&LogLines::Take, &lines[0]);
  players[1].SetLogCallback(&LogLines::Take, &lines[1]);
  for (FFMpegFunc& p : players) {
    p.Init();
    ASSERT_EQ(p.OpenFile(damaged.c_str()), 0);
    ASSERT_EQ(p.StartStreaming(0, 0), 0);
    ASSERT_EQ(p.StartThread(2000, false), 0);
  }
  for (FFMpegFunc& p : players)
    EXPECT_TRUE(WaitFor([&] { return p.ThreadStopped.load(); }, 20000ms));
  const auto a = lines[0].Normalised();
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(lines[0].Has("[h264 @ 0x"));
  EXPECT_EQ(a, lines[1].Normalised());
}

// A callback that itself logs through FFmpeg gets on: its own line goes to
// FFmpeg's default, not back into the callback it is in.
TEST(LogTest, ACallbackMayLogThroughFfmpeg) {
  struct Relay {
    int calls = 0;
    static void Take(void* user, int, const char* line) {
      ++static_cast<Relay*>(user)->calls;
      av_log(nullptr, AV_LOG_ERROR, "relayed: %s", line);
    }
  } relay;
  const std::string cut = CutMp4();
  FFMpegFunc p;
  p.SetLogCallback(&Relay::Take, &relay);
  EXPECT_EQ(p.OpenFile(cut.c_str()), Talvix::kOpenFailed);
  EXPECT_EQ(relay.calls, 1);
}
