// Hostile input: broken, truncated, fake and absurd sources and arguments, each
// driven through the whole host lifecycle. Every case must end in a clear
// negative result or a clean end of playback: no crash, no hang, no leak (the
// suite runs under ASan/LSan and TSan in CI).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <random>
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

// Far beyond anything a case needs: a case still running then is hung.
constexpr auto kHangBound = 60s;

// 160x120, 10 fps, 2 s: 20 pictures, no B-frames, the index up front so a
// truncated copy still opens.
std::string FastStartClip() {
  return MakeMedia("hostile-faststart.mp4",
                   "-f lavfi -i testsrc2=size=160x120:rate=10:duration=2 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 10 -movflags +faststart");
}

// The same pictures with the index at the end (ffmpeg's default layout).
std::string IndexAtEndClip() {
  return MakeMedia("hostile-indexatend.mp4",
                   "-f lavfi -i testsrc2=size=160x120:rate=10:duration=2 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 10");
}

std::string MkvClip() {
  return MakeMedia("hostile.mkv",
                   "-f lavfi -i testsrc2=size=160x120:rate=10:duration=2 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 10");
}

std::string TsClip() {
  return MakeMedia("hostile.ts",
                   "-f lavfi -i testsrc2=size=160x120:rate=10:duration=2 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 10");
}

// End offset of the first top-level MP4 box of the given type.
std::size_t BoxEnd(const std::string& mp4, const char* type) {
  std::size_t at = 0;
  while (at + 8 <= mp4.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(mp4.data() + at);
    const std::size_t size = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (size < 8) break;
    if (std::memcmp(b + 4, type, 4) == 0) return at + size;
    at += size;
  }
  ADD_FAILURE() << "no " << type << " box";
  return mp4.size();
}

// A prefix of `clip`: `keep(size)` bytes of it.
std::string Truncated(const std::string& clip, const std::string& name,
                      const std::function<std::size_t(const std::string&)>& keep) {
  const std::string bytes = ReadAll(clip);
  const std::size_t n = keep(bytes);
  EXPECT_LT(n, bytes.size());
  return WriteBytes(name, bytes.substr(0, n));
}

// A y4m clip made by ffmpeg whose header is rewritten to claim w x h: the
// picture data that follows is far too short for that size.
std::string ClaimedY4m(const std::string& name, const std::string& size) {
  std::string bytes = ReadAll(MakeMedia("hostile-64x48.y4m",
                                        "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                                        "-pix_fmt yuv420p -frames:v 3"));
  const std::string own = "W64 H48";
  const auto at = bytes.find(own);
  EXPECT_NE(at, std::string::npos);
  bytes.replace(at, own.size(), size);
  return WriteBytes(name, bytes);
}

// A raw MJPEG stream whose every picture's start-of-frame header claims w x h.
std::string ClaimedMjpeg(const std::string& name, unsigned w, unsigned h) {
  std::string bytes = ReadAll(MakeMedia("hostile-64x48.mjpeg",
                                        "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                                        "-c:v mjpeg -q:v 5 -frames:v 3 -f mjpeg"));
  int patched = 0;
  for (std::size_t at = 0; (at = bytes.find("\xff\xc0", at)) != std::string::npos; at += 2) {
    // Marker, length (2), precision (1), height (2), width (2).
    if (at + 9 > bytes.size()) break;
    bytes[at + 5] = static_cast<char>(h >> 8);
    bytes[at + 6] = static_cast<char>(h & 0xff);
    bytes[at + 7] = static_cast<char>(w >> 8);
    bytes[at + 8] = static_cast<char>(w & 0xff);
    ++patched;
  }
  EXPECT_EQ(patched, 3);
  return WriteBytes(name, bytes);
}

struct Outcome {
  int open = INT_MIN;
  int streaming = INT_MIN;
  int pictures = 0;    // first pass, played to its end
  int replayed = 0;    // second pass, after Seek(0.0)
  bool ended = false;  // both passes ended by themselves
};

// Counts the pictures a synchronized host is shown until the thread ends by
// itself (or a generous bound passes).
int PlayToEnd(FFMpegFunc& p, int w, int h, bool* ended) {
  // Every byte read (the md5): ASan checks the buffer's size.
  PictureHost host(p, w, h);
  const auto shown = host.Take(0, 30s, 30s);
  for (const Shown& s : shown) {
    EXPECT_FALSE(s.md5.empty());
    EXPECT_FALSE(std::isnan(s.time));
  }
  *ended = p.ThreadStopped;
  return static_cast<int>(shown.size());
}

// The whole lifecycle; every call that the host makes whatever happened before
// must answer as the header says.
Outcome Lifecycle(const std::string& path, int fw, int fh) {
  Outcome o;
  FFMpegFunc p;
  p.Init();
  o.open = p.OpenFile(path.c_str());
  EXPECT_TRUE(p.FileOpenStatus);
  if (o.open == 0) {
    o.streaming = p.StartStreaming(fw, fh);
    if (o.streaming == 0) {
      const int w = fw > 0 && fh > 0 ? fw : p.GetFrameWidth();
      const int h = fw > 0 && fh > 0 ? fh : p.GetFrameHeight();
      bool ended1 = false, ended2 = false;
      EXPECT_EQ(p.StartThread(5000, true), 0);
      o.pictures = PlayToEnd(p, w, h, &ended1);
      p.Seek(0.0);
      EXPECT_EQ(p.StartThread(5000, true), 0);
      o.replayed = PlayToEnd(p, w, h, &ended2);
      o.ended = ended1 && ended2;
      EXPECT_EQ(p.StopThread(2000), 0);
    } else {
      EXPECT_EQ(p.StartThread(1000, true), Talvix::kNotPrepared);
      p.Seek(1.0);
      EXPECT_TRUE(p.ThreadStopped);
    }
    EXPECT_EQ(p.StopStreaming(), 0);
    EXPECT_EQ(p.GetFrameDatPtr(), nullptr);
  } else {
    EXPECT_EQ(p.GetDuration(), 0.0);
    EXPECT_EQ(p.StartStreaming(fw, fh), Talvix::kTrapped);
    EXPECT_EQ(p.StartThread(1000, true), Talvix::kNotPrepared);
    p.Seek(1.0);
    EXPECT_EQ(p.StopThread(0), 0);
    EXPECT_EQ(p.StopStreaming(), 0);
  }
  EXPECT_EQ(p.CloseFile(), 0);
  EXPECT_EQ(p.GetDuration(), 0.0);
  return o;
}

// Runs the lifecycle on a thread of its own so that a hang fails the case
// instead of blocking the suite (the stuck thread cannot be recovered: abort).
Outcome LifecycleWithin(const std::string& path, int fw, int fh) {
  auto run = std::async(std::launch::async, [&] { return Lifecycle(path, fw, fh); });
  if (run.wait_for(kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "lifecycle still running after " << kHangBound.count() << " s: " << path;
    std::fflush(nullptr);
    std::abort();
  }
  return run.get();
}

struct HostileCase {
  const char* name;
  std::string (*path)();
  int fw, fh;
  int open;                        // OpenFile's answer
  int streaming;                   // StartStreaming's, when the open succeeded
  int min_pictures, max_pictures;  // first pass, when playback ran
  bool replays;                    // Seek(0.0) then StartThread plays the same again
                                   // (a stream without duration never seeks: nothing)
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, ClearResultOrCleanEnd) {
  const HostileCase& c = GetParam();
  const Outcome o = LifecycleWithin(c.path(), c.fw, c.fh);
  ASSERT_EQ(o.open, c.open);
  if (c.open != 0) return;
  ASSERT_EQ(o.streaming, c.streaming);
  if (c.streaming != 0) return;
  EXPECT_TRUE(o.ended) << "playback did not end by itself";
  EXPECT_GE(o.pictures, c.min_pictures);
  EXPECT_LE(o.pictures, c.max_pictures);
  EXPECT_EQ(o.replayed, c.replays ? o.pictures : 0);
}

constexpr int kFail = Talvix::kOpenFailed;
constexpr int kBadSize = Talvix::kBufferSizeFailed;

INSTANTIATE_TEST_SUITE_P(
    Sources, HostileInputTest,
    ::testing::Values(
        HostileCase{"EmptyFile", [] { return WriteBytes("hostile-empty.mkv", ""); }, 32, 24,
                    kFail, 0, 0, 0, false},
        // Truncated copies of one clip: inside the first box header, inside the
        // index, right after the index (no picture data), half way, one byte short.
        HostileCase{"CutInFileTypeBox",
                    [] { return Truncated(FastStartClip(), "hostile-cut4.mp4",
                                          [](const std::string&) -> std::size_t { return 4; }); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"CutInsideIndex",
                    [] { return Truncated(FastStartClip(), "hostile-cutmoov.mp4",
                                          [](const std::string& b) { return BoxEnd(b, "moov") - 200; }); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"CutAfterIndex",
                    [] { return Truncated(FastStartClip(), "hostile-cutdata.mp4",
                                          [](const std::string& b) { return BoxEnd(b, "moov") + 8; }); },
                    32, 24, 0, 0, 0, 0, true},
        HostileCase{"CutHalfWay",
                    [] { return Truncated(FastStartClip(), "hostile-cuthalf.mp4",
                                          [](const std::string& b) { return b.size() / 2; }); },
                    32, 24, 0, 0, 1, 19, true},
        HostileCase{"CutOneByteShort",
                    [] { return Truncated(FastStartClip(), "hostile-cut1.mp4",
                                          [](const std::string& b) { return b.size() - 1; }); },
                    32, 24, 0, 0, 19, 20, true},
        HostileCase{"IndexAtEndCutHalfWay",
                    [] { return Truncated(IndexAtEndClip(), "hostile-noindex.mp4",
                                          [](const std::string& b) { return b.size() / 2; }); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"MkvCutInHeader",
                    [] { return Truncated(MkvClip(), "hostile-cut10.mkv",
                                          [](const std::string&) -> std::size_t { return 10; }); },
                    32, 24, kFail, 0, 0, 0, false},
        // Matroska gives the container a duration but not the stream: it seeks by
        // the container's.
        HostileCase{"MkvCutHalfWay",
                    [] { return Truncated(MkvClip(), "hostile-cuthalf.mkv",
                                          [](const std::string& b) { return b.size() / 2; }); },
                    32, 24, 0, 0, 1, 19, true},
        HostileCase{"TsCutInFirstPacket",
                    [] { return Truncated(TsClip(), "hostile-cut100.ts",
                                          [](const std::string&) -> std::size_t { return 100; }); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"TsCutHalfWay",
                    [] { return Truncated(TsClip(), "hostile-cuthalf.ts",
                                          [](const std::string& b) { return b.size() / 2; }); },
                    32, 24, 0, 0, 1, 19, true},
        // Random bytes behind the extensions hosts trust. The raw H.264 demuxer
        // takes any data named .h264, so only the stream information fails.
        HostileCase{"RandomMp4", [] { return WriteBytes("hostile-random.mp4", RandomBytes(65536, 1)); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"RandomMkv", [] { return WriteBytes("hostile-random.mkv", RandomBytes(65536, 2)); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"RandomAvi", [] { return WriteBytes("hostile-random.avi", RandomBytes(65536, 3)); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"RandomTs", [] { return WriteBytes("hostile-random.ts", RandomBytes(65536, 4)); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"RandomH264", [] { return WriteBytes("hostile-random.h264", RandomBytes(65536, 5)); },
                    32, 24, Talvix::kStreamInfoFailed, 0, 0, 0, false},
        HostileCase{"RandomY4m", [] { return WriteBytes("hostile-random.y4m", RandomBytes(65536, 6)); },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"Directory",
                    [] {
                      const std::string d = MediaDir() + "/hostile-dir.mp4";
                      std::filesystem::create_directories(d);
                      return d;
                    },
                    32, 24, kFail, 0, 0, 0, false},
        HostileCase{"DevZero", [] { return std::string("/dev/zero"); }, 32, 24, kFail, 0, 0, 0, false},
        // Streams claiming enormous pictures they do not carry: beyond FFmpeg's
        // picture size limit, the demuxer refuses; below it, our picture limit
        // (8192 x 8192 by default) does; below that, the decoder cannot make a
        // picture of the data.
        HostileCase{"Y4mClaims16384Square",
                    [] { return ClaimedY4m("hostile-16384.y4m", "W16384 H16384"); }, 32, 24,
                    kFail, 0, 0, 0, false},
        HostileCase{"Y4mClaims16000SquareAtOwnSize",
                    [] { return ClaimedY4m("hostile-16000.y4m", "W16000 H16000"); }, 0, 0,
                    0, Talvix::kPictureTooLarge, 0, 0, false},
        HostileCase{"MjpegClaims65535Square",
                    [] { return ClaimedMjpeg("hostile-65535.mjpeg", 65535, 65535); }, 32, 24,
                    0, Talvix::kInvalidVideoSize, 0, 0, false},
        HostileCase{"MjpegClaims8000Square",
                    [] { return ClaimedMjpeg("hostile-8000.mjpeg", 8000, 8000); }, 32, 24,
                    0, Talvix::kInvalidVideoSize, 0, 0, false},
        // A real 8K picture scaled down to a thumbnail.
        HostileCase{"Mjpeg8K",
                    [] { return MakeMedia("hostile-8k.avi",
                                          "-f lavfi -i color=c=green:size=7680x4320:rate=1:duration=2 "
                                          "-c:v mjpeg -q:v 31 -pix_fmt yuvj420p"); },
                    32, 24, 0, 0, 2, 2, true},
        // A raw stream whose pictures (about 7 MB each) are larger than what a parser
        // may assemble from a network source: a local file still plays in full.
        HostileCase{"RawMjpegPicturesBeyondTheNetworkLimit",
                    [] { return MakeMedia("hostile-4k-noise.mjpeg",
                                          "-f lavfi -i testsrc2=size=3840x2160:rate=2:duration=1 "
                                          "-vf noise=alls=60:allf=t -c:v mjpeg -q:v 1 "
                                          "-pix_fmt yuvj420p"); },
                    32, 24, 0, 0, 2, 2, false},
        // Absurd output sizes: a non-positive side selects the stream's own size,
        // one the picture-size limit refuses fails cleanly.
        HostileCase{"SizeNegative", [] { return FastStartClip(); }, -1, -1, 0, 0, 20, 20, true},
        HostileCase{"SizeIntMin", [] { return FastStartClip(); }, INT_MIN, INT_MIN, 0, 0, 20, 20, true},
        HostileCase{"SizeZeroByIntMax", [] { return FastStartClip(); }, 0, INT_MAX, 0, 0, 20, 20, true},
        HostileCase{"SizeIntMaxByNegative", [] { return FastStartClip(); }, INT_MAX, -7, 0, 0, 20, 20, true},
        HostileCase{"SizeOnePixel", [] { return FastStartClip(); }, 1, 1, 0, 0, 20, 20, true},
        HostileCase{"SizeIntMaxSquare", [] { return FastStartClip(); }, INT_MAX, INT_MAX, 0, kBadSize, 0, 0, false},
        HostileCase{"SizeOneByIntMax", [] { return FastStartClip(); }, 1, INT_MAX, 0, kBadSize, 0, 0, false},
        HostileCase{"SizeHugeWidth", [] { return FastStartClip(); }, 100000000, 1, 0, kBadSize, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(HostileSourceTest, FifoWithoutWriterIsRefusedWithinTheOpenTimeOut) {
  const std::string fifo = MediaDir() + "/hostile-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  FFMpegFunc p;
  auto open = std::async(std::launch::async, [&] { return p.OpenFile(fifo.c_str()); });
  // The open time-out is 5 s; a blocking open(2) would never return by itself.
  if (open.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "OpenFile blocked on a FIFO without writer";
    // Connecting a writer releases the blocked open, so the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    open.wait();
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(open.get(), Talvix::kOpenFailed);
  EXPECT_TRUE(p.FileOpenStatus);
  EXPECT_EQ(p.StartStreaming(32, 24), Talvix::kTrapped);
  EXPECT_EQ(p.StartThread(1000, true), Talvix::kNotPrepared);
  EXPECT_EQ(p.CloseFile(), 0);
  ::unlink(fifo.c_str());
}

// ---- Seek with values a host gets wrong, during synchronized playback ---------

enum class AfterSeek {
  Continues,  // no request: the pictures go on in order, none lost
  Restarts,   // a request for 0: the first picture comes again, then the rest
  Ends,       // beyond the end: nothing more is shown and the thread ends
};

struct HostileSeek {
  const char* name;
  double ts;
  AfterSeek after;
};

void PrintTo(const HostileSeek& c, std::ostream* os) { *os << c.name; }

class HostileSeekTest : public ::testing::TestWithParam<HostileSeek> {};

std::vector<double> Times(FFMpegFunc& p, int max_pictures) {
  std::vector<double> times;
  PictureHost host(p);
  for (const Shown& s : host.Take(static_cast<std::size_t>(max_pictures), 30s, 30s))
    times.push_back(s.time);
  return times;
}

// 20 pictures at 0.0, 0.1, ... 1.9; three are shown before the seek.
TEST_P(HostileSeekTest, PlaybackStaysSound) {
  const HostileSeek& c = GetParam();
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(FastStartClip().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(16, 12), 0);
  ASSERT_EQ(p.StartThread(5000, true), 0);
  const auto before = Times(p, 3);
  ASSERT_EQ(before.size(), 3u);
  p.Seek(c.ts);
  const auto after = Times(p, 100);
  EXPECT_TRUE(p.ThreadStopped) << "playback did not end by itself";
  switch (c.after) {
    case AfterSeek::Continues:
      ASSERT_EQ(after.size(), 17u);
      for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_NEAR(after[i], 0.3 + 0.1 * static_cast<double>(i), 1e-6) << i;
      break;
    case AfterSeek::Restarts: {
      // The picture prepared before the request may still come first.
      ASSERT_GE(after.size(), 20u);
      const std::size_t at = after.size() - 20;
      EXPECT_LE(at, 1u);
      for (std::size_t i = 0; i < 20; ++i)
        EXPECT_NEAR(after[at + i], 0.1 * static_cast<double>(i), 1e-6) << i;
      break;
    }
    case AfterSeek::Ends:
      EXPECT_LE(after.size(), 1u);
      if (!after.empty()) {
        EXPECT_NEAR(after[0], 0.3, 1e-6);
      }
      break;
  }
  // The object is still sound: a sensible seek then plays from its target.
  EXPECT_EQ(p.StopThread(2000), 0);
  p.Seek(0.5);
  ASSERT_EQ(p.StartThread(5000, true), 0);
  const auto resumed = Times(p, 1);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_NEAR(resumed[0], 0.5, 1e-6);
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HostileSeekTest,
    ::testing::Values(
        HostileSeek{"NaN", std::numeric_limits<double>::quiet_NaN(), AfterSeek::Continues},
        HostileSeek{"MinusInfinity", -std::numeric_limits<double>::infinity(),
                    AfterSeek::Continues},
        HostileSeek{"MinusDblMax", -DBL_MAX, AfterSeek::Continues},
        HostileSeek{"TinyNegative", -1e-300, AfterSeek::Continues},
        HostileSeek{"MinusZero", -0.0, AfterSeek::Restarts},
        HostileSeek{"Denormal", std::numeric_limits<double>::denorm_min(), AfterSeek::Restarts},
        HostileSeek{"PlusInfinity", std::numeric_limits<double>::infinity(), AfterSeek::Ends},
        HostileSeek{"DblMax", DBL_MAX, AfterSeek::Ends},
        HostileSeek{"FarBeyondTheEnd", 1e9, AfterSeek::Ends},
        HostileSeek{"JustBeyondTheEnd", 2.5, AfterSeek::Ends}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Methods called out of order ----------------------------------------------

enum class Op {
  Open,       // the 160x120 clip
  OpenOther,  // a 64x48 clip
  OpenBad,    // a missing path
  Close,
  Stream,  // StartStreaming(16, 12)
  StopStreaming,
  Start,      // StartThread(5000, sync)
  Stop,       // StopThread(2000)
  Seek,       // Seek(arg)
  Picture,    // a picture comes, at time arg (negative: any time); acknowledged
  PlayToEnd,  // acknowledge until the thread ends by itself
  Width,      // GetFrameWidth()
  Stopped,    // ThreadStopped (1 or 0)
};

struct Step {
  Op op;
  int expect = 0;  // result code, or the value read
  double arg = -1.0;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;  // the object is destroyed after the last one
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class OutOfOrderTest : public ::testing::TestWithParam<Sequence> {};

std::string OtherClip() {
  return MakeMedia("hostile-other.mp4",
                   "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 0");
}

TEST_P(OutOfOrderTest, EachCallAnswersAsDocumented) {
  const std::string clip = FastStartClip(), other = OtherClip();
  auto p = std::make_unique<FFMpegFunc>();
  int n = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    switch (s.op) {
      case Op::Open: EXPECT_EQ(p->OpenFile(clip.c_str()), s.expect); break;
      case Op::OpenOther: EXPECT_EQ(p->OpenFile(other.c_str()), s.expect); break;
      case Op::OpenBad:
        EXPECT_EQ(p->OpenFile((MediaDir() + "/hostile-missing.mp4").c_str()), s.expect);
        break;
      case Op::Close: EXPECT_EQ(p->CloseFile(), s.expect); break;
      case Op::Stream: EXPECT_EQ(p->StartStreaming(16, 12), s.expect); break;
      case Op::StopStreaming: EXPECT_EQ(p->StopStreaming(), s.expect); break;
      case Op::Start: EXPECT_EQ(p->StartThread(5000, true), s.expect); break;
      case Op::Stop: EXPECT_EQ(p->StopThread(2000), s.expect); break;
      case Op::Seek: p->Seek(s.arg); break;
      case Op::Picture: {
        const auto t = Times(*p, 1);
        ASSERT_EQ(t.size(), 1u) << "no picture";
        if (s.arg >= 0) {
          EXPECT_NEAR(t[0], s.arg, 1e-6);
        }
        break;
      }
      case Op::PlayToEnd:
        Times(*p, 1000);
        EXPECT_TRUE(p->ThreadStopped);
        break;
      case Op::Width: EXPECT_EQ(p->GetFrameWidth(), s.expect); break;
      case Op::Stopped: EXPECT_EQ(p->ThreadStopped ? 1 : 0, s.expect); break;
    }
  }
  // Whatever was left running or open goes with the object (LSan checks).
  auto end = std::async(std::launch::async, [&] { p.reset(); });
  EXPECT_EQ(end.wait_for(kHangBound), std::future_status::ready) << "destructor hangs";
}

constexpr int kBusy = Talvix::kBusy;
constexpr int kTrapped = Talvix::kTrapped;
constexpr int kNotPrepared = Talvix::kNotPrepared;

INSTANTIATE_TEST_SUITE_P(
    Sequences, OutOfOrderTest,
    ::testing::Values(
        Sequence{"StreamAfterClose",
                 {{Op::Open},
                  {Op::Close},
                  {Op::Stream, kTrapped},
                  {Op::Start, kNotPrepared},
                  {Op::Stop},
                  {Op::StopStreaming},
                  {Op::Close},
                  {Op::Width, kTrapped}}},
        Sequence{"StartAfterStopStreaming",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::StopStreaming},
                  {Op::Start, kNotPrepared},
                  {Op::Stopped, 1},
                  {Op::Close}}},
        // A stop with no thread leaves no request behind for the next thread.
        Sequence{"StopThreadBeforeStart",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::Stop},
                  {Op::Stop},
                  {Op::Start},
                  {Op::Picture, 0, 0.0},
                  {Op::Picture, 0, 0.1}}},
        Sequence{"OpenWhilePlaying",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::Start},
                  {Op::Picture, 0, 0.0},
                  {Op::OpenOther, kBusy},
                  {Op::Picture, 0, 0.1},
                  {Op::Width, 160},
                  {Op::Close, kBusy},
                  {Op::Picture, 0, 0.2},
                  {Op::Stop},
                  {Op::StopStreaming},
                  {Op::Close}}},
        Sequence{"CloseAfterThreadEndedByItself",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::Start},
                  {Op::PlayToEnd},
                  {Op::Close, kBusy},
                  {Op::Stop},
                  {Op::StopStreaming},
                  {Op::Close}}},
        Sequence{"StopStreamingWhilePlaying",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::Start},
                  {Op::Picture},
                  {Op::StopStreaming},
                  {Op::Stopped, 1},
                  {Op::Start, kNotPrepared},
                  {Op::Close}}},
        Sequence{"OpenAfterFailedOpen",
                 {{Op::OpenBad, Talvix::kOpenFailed},
                  {Op::Stream, kTrapped},
                  {Op::Open},
                  {Op::Stream},
                  {Op::Width, 160},
                  {Op::Start},
                  {Op::Picture, 0, 0.0}}},
        Sequence{"ReopenAnotherSource",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::Start},
                  {Op::Picture},
                  {Op::Stop},
                  {Op::StopStreaming},
                  {Op::Close},
                  {Op::Close},
                  {Op::OpenOther},
                  {Op::Stream},
                  {Op::Width, 64},
                  {Op::Start},
                  {Op::Picture, 0, 0.0}}},
        // A request made with no thread is carried out by the next StartThread,
        // whatever state it was made in.
        Sequence{
            "SeekBeforeOpen",
            {{Op::Seek, 0, 1.2}, {Op::Open}, {Op::Stream}, {Op::Start}, {Op::Picture, 0, 1.2}}},
        Sequence{"SeekAfterStopStreaming",
                 {{Op::Open},
                  {Op::Stream},
                  {Op::StopStreaming},
                  {Op::Seek, 0, 0.7},
                  {Op::Stream},
                  {Op::Start},
                  {Op::Picture, 0, 0.7}}},
        // Destroyed with the thread waiting for an acknowledgement, and with
        // every resource still held.
        Sequence{"DestroyWithPictureUnacknowledged",
                 {{Op::Open}, {Op::Stream}, {Op::Start}, {Op::Seek, 0, 1.0}}},
        Sequence{
            "StreamAgainAfterRelease",
            {{Op::Open}, {Op::Stream}, {Op::StopStreaming}, {Op::Stream}, {Op::Stream, kBusy}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The picture-size limit -----------------------------------------------------

namespace {

// Peak resident memory of this process so far (VmHWM), in megabytes.
long PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// What the sanitizers add to a workload's memory (shadow, quarantine, redzones).
long PeakRssBoundMb(long plain) {
  const std::string sanitize = TALVIX_TEST_SANITIZE;
  if (sanitize.find("thread") != std::string::npos) return plain * 4;
  if (sanitize.find("address") != std::string::npos) return plain * 2;
  return plain;
}

}  // namespace

TEST(PictureLimitTest, SettingRefusesSidesBelowOne) {
  FFMpegFunc p;
  EXPECT_EQ(p.SetMaxPictureSize(0, 100), Talvix::kInvalidArgument);
  EXPECT_EQ(p.SetMaxPictureSize(100, -1), Talvix::kInvalidArgument);
  EXPECT_EQ(p.GetLastFailureText(), "SetMaxPictureSize: width and height must be above 0 (100x-1)");
  // The refused values changed nothing: the 160x120 clip is within the default.
  ASSERT_EQ(p.OpenFile(FastStartClip().c_str()), 0);
  EXPECT_EQ(p.StartStreaming(16, 12), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

struct LimitCase {
  const char* name;
  int max_w, max_h;  // SetMaxPictureSize
  int fw, fh;        // StartStreaming
  int streaming;
  const char* failure;  // GetLastFailureText, "" when StartStreaming succeeds
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PictureLimitCaseTest : public ::testing::TestWithParam<LimitCase> {};

// The 160x120 clip against limits around it, at its own size and at others.
TEST_P(PictureLimitCaseTest, StartStreamingKeepsToTheLimit) {
  const LimitCase& c = GetParam();
  FFMpegFunc p;
  ASSERT_EQ(p.SetMaxPictureSize(c.max_w, c.max_h), 0);
  ASSERT_EQ(p.OpenFile(FastStartClip().c_str()), 0);
  EXPECT_EQ(p.StartStreaming(c.fw, c.fh), c.streaming);
  if (c.streaming == 0) {
    ASSERT_EQ(p.StartThread(5000, true), 0);
    EXPECT_EQ(p.WaitForPicture(5000), 0);
    EXPECT_EQ(p.StopThread(2000), 0);
  } else {
    EXPECT_EQ(p.GetLastFailureText(), c.failure);
    EXPECT_EQ(p.GetFrameDatPtr(), nullptr);
    EXPECT_EQ(p.StartThread(1000, true), Talvix::kNotPrepared);
  }
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PictureLimitCaseTest,
    ::testing::Values(
        LimitCase{"SourceExactlyAtTheLimit", 160, 120, 0, 0, 0, ""},
        LimitCase{"SourceWiderThanTheLimit", 159, 1000, 32, 24, Talvix::kPictureTooLarge,
                  "StartStreaming: picture 160x120 exceeds the limit 159x1000"},
        LimitCase{"SourceTallerThanTheLimit", 1000, 119, 32, 24, Talvix::kPictureTooLarge,
                  "StartStreaming: picture 160x120 exceeds the limit 1000x119"},
        LimitCase{"OutputBeyondTheLimit", 640, 480, 641, 10, Talvix::kPictureTooLarge,
                  "StartStreaming: output size 641x10 exceeds the limit 640x480"},
        // Beyond what FFmpeg can represent, the size is refused as before the limit.
        LimitCase{"OutputFfmpegRefuses", 640, 480, INT_MAX, INT_MAX, Talvix::kBufferSizeFailed,
                  "StartStreaming: output size 2147483647x2147483647 refused: Invalid argument"},
        LimitCase{"OutputUpToTheDefaultLimit", 8192, 8192, 8192, 16, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A real 8192 x 8192 clip (about 200 KB: flat pictures compress to nothing) is
// within the default limit. FFmpeg's frame threads would each hold pictures of
// their own, 100 MB apiece (1.8 GB on 16 threads): large pictures get slice
// threads only and no decoding ahead.
TEST(PictureLimitTest, LargestDefaultPictureDecodesInBoundedMemory) {
  const std::string clip = MakeMedia("hostile-8192.mp4",
                                     "-f lavfi -i color=c=gray:size=8192x8192:rate=2:duration=2 "
                                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(clip.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(320, 240), 0);
  bool ended = false;
  ASSERT_EQ(p.StartThread(5000, true), 0);
  EXPECT_EQ(PlayToEnd(p, 320, 240, &ended), 4);
  EXPECT_TRUE(ended);
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
  const long peak = PeakRssMb();
  std::printf("[measured] 8192x8192 clip at 320x240: peak RSS %ld MB\n", peak);
  EXPECT_LE(peak, PeakRssBoundMb(512));
}

// ---- A packet that never ends -----------------------------------------------------

// An H.264 SEI unit (user data unregistered) with `payload` bytes, none of them 0.
std::string SeiUnit(std::size_t payload) {
  std::string unit("\x00\x00\x00\x01\x06\x05", 6);
  for (std::size_t n = payload;; n -= 255) {
    unit += static_cast<char>(n >= 255 ? 255 : n);
    if (n < 255) break;
  }
  std::string data = "TALVIXHOSTILESEI";
  while (data.size() < payload) data += static_cast<char>('a' + data.size() % 26);
  return unit + data.substr(0, payload) + "\x80";
}

// 24 MB of raw H.264 made only of SEI units (28 bytes each): the parser never
// sees a picture boundary, and FFmpeg's probing keeps about 8 KB per unit of the
// packet it assembles (7.5 GB before the bound), its parser's time growing with
// the square of their number where realloc copies (the sanitizers'). No packet
// may hold more units than a picture has: the open fails with its reason, at once
// and in bounded memory, in every build.
TEST(HostileSourceTest, RawStreamOfSeiUnitsFailsInBoundedMemory) {
  const std::string unit = SeiUnit(20);
  std::string stream;
  stream.reserve(24000000);
  while (stream.size() + unit.size() <= 24000000) stream += unit;
  const std::string path = WriteBytes("hostile-sei-units.h264", stream);
  FFMpegFunc p;
  EXPECT_EQ(p.OpenFile(path.c_str()), Talvix::kStreamInfoFailed);
  EXPECT_EQ(p.GetLastFailureText(),
            "OpenFile: stream information unreadable: a packet grew beyond 4096 NAL units "
            "without a picture boundary (" +
                path + ")");
  EXPECT_EQ(p.StartStreaming(32, 24), Talvix::kTrapped);
  EXPECT_EQ(p.CloseFile(), 0);
  const long peak = PeakRssMb();
  std::printf("[measured] raw H.264 of SEI units, local: peak RSS %ld MB\n", peak);
  EXPECT_LE(peak, PeakRssBoundMb(1024));
}

// ---- A source that opens and has no picture to give -----------------------------

struct NoPictureCase {
  const char* name;
  bool sync;
  bool looped;
  bool paused;  // free-running only: reading goes on while paused
};

void PrintTo(const NoPictureCase& c, std::ostream* os) { *os << c.name; }

class NoPictureTest : public ::testing::TestWithParam<NoPictureCase> {};

// The index of a clip without its pictures: every pass ends with nothing decoded.
// That is a recorded failure, not an end, and a looped source is not rewound for
// ever; a second start fails the same way.
TEST_P(NoPictureTest, EndsWithARecordedFailure) {
  const NoPictureCase& c = GetParam();
  const std::string clip = ClipWithoutPictures();
  ASSERT_FALSE(clip.empty());
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(clip.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(32, 24), 0);
  p.LoopSet = c.looped;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(p.StartThread(5000, c.sync), 0);
    if (c.paused) p.Pausing = true;
    EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(p.ThreadStopped); }, 10s))
        << "the thread did not end by itself";
    EXPECT_FALSE(p.FrameDecoded);
    EXPECT_EQ(p.GetPlaybackState(), Talvix::PlaybackState::Ended);
    EXPECT_EQ(p.GetLastFailureText(), "VideoThread: no picture could be decoded (" + clip + ")");
    EXPECT_EQ(p.StopThread(2000), 0);
  }
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoPictureTest,
                         ::testing::Values(NoPictureCase{"Synchronized", true, false, false},
                                           NoPictureCase{"SynchronizedLooped", true, true, false},
                                           NoPictureCase{"FreeRunningLooped", false, true, false},
                                           NoPictureCase{"FreeRunningLoopedPaused", false, true,
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seek past the last picture shows nothing, rightly: not a failure. The pass
// after it, from the start, plays in full.
TEST(NoPictureTest, SeekPastTheEndIsNoFailure) {
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(FastStartClip().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(16, 12), 0);
  p.Seek(5.0);
  ASSERT_EQ(p.StartThread(5000, true), 0);
  EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(p.ThreadStopped); }, 10s));
  EXPECT_EQ(p.GetLastFailure().Code, 0) << p.GetLastFailureText();
  bool ended = false;
  ASSERT_EQ(p.StartThread(5000, true), 0);
  EXPECT_EQ(PlayToEnd(p, 16, 12, &ended), 20);
  EXPECT_TRUE(ended);
  EXPECT_EQ(p.GetLastFailure().Code, 0) << p.GetLastFailureText();
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

// ---- TLS settings -----------------------------------------------------------------

TEST(TlsSettingTest, UnreadableCaFileIsRefusedInWords) {
  FFMpegFunc p;
  const std::string missing = MediaDir() + "/hostile-no-such-ca.pem";
  EXPECT_EQ(p.SetTlsCaFile(missing.c_str()), Talvix::kInvalidArgument);
  EXPECT_EQ(p.GetLastFailureText(),
            "SetTlsCaFile: cannot read the CA file: No such file or directory (" + missing + ")");
  // Back to the system's authorities, and verification off and on: always taken.
  EXPECT_EQ(p.SetTlsCaFile(nullptr), 0);
  EXPECT_EQ(p.SetTlsCaFile(""), 0);
  EXPECT_EQ(p.SetTlsVerify(false), 0);
  EXPECT_EQ(p.SetTlsVerify(true), 0);
  // A local file is not touched by either.
  ASSERT_EQ(p.OpenFile(FastStartClip().c_str()), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}
