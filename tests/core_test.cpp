// Player core: result codes, opening and closing, decoder and converter set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

using namespace talvix_test;
using Talvix::FFMpegFunc;

// Every call is made out of turn on an object that has opened nothing. The stopping and closing
// calls still answer 0, while the starting calls answer an error code. ThreadStopped is read again
// at the end because a refused StartThread must leave it true: the loops below that wait for a
// picture also end on it.
TEST(CoreTest, FreshObjectAnswersWithSentinels) {
  FFMpegFunc p;
  EXPECT_EQ(p.GetFrameWidth(), Talvix::kTrapped);
  EXPECT_EQ(p.GetFrameHeight(), Talvix::kTrapped);
  EXPECT_EQ(p.GetDuration(), 0.0);
  EXPECT_EQ(p.GetTimeStamp(), 0.0);
  EXPECT_EQ(p.GetFrameDatPtr(), nullptr);
  EXPECT_TRUE(p.ThreadStopped);
  EXPECT_FALSE(p.FileOpenStatus);
  EXPECT_FALSE(p.FrameDecoded);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);  // nothing was opened: returns at once
  EXPECT_EQ(p.StopThread(0), 0);
  EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kTrapped);
  EXPECT_EQ(p.StartThread(100, true), Talvix::kNotPrepared);
  EXPECT_TRUE(p.ThreadStopped);
}

// Init may be repeated. Several tests below open files without calling it at all and expect 0, so
// it is not a precondition of OpenFile.
TEST(CoreTest, InitTwiceSucceeds) {
  FFMpegFunc p;
  EXPECT_EQ(p.Init(), 0);
  EXPECT_EQ(p.Init(), 0);
}

// The path is a function rather than a string, so a clip is made when its test runs and not while
// the table of cases is built.
struct OpenCase {
  const char* name;
  std::string (*path)();
  int expected;
};

class OpenFileTest : public ::testing::TestWithParam<OpenCase> {};

// FileOpenStatus is expected true after a failed open as well, so only the return code tells
// whether there is a source.
TEST_P(OpenFileTest, ReturnsCodeAndLeavesNoSource) {
  FFMpegFunc p;
  p.Init();
  const std::string path = GetParam().path();
  EXPECT_EQ(p.OpenFile(path.c_str()), GetParam().expected);
  EXPECT_TRUE(p.FileOpenStatus);
  if (GetParam().expected != 0) {
    // A failed open answers as a fresh object does: no duration, and kTrapped from StartStreaming.
    EXPECT_EQ(p.GetDuration(), 0.0);
    EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kTrapped);
  }
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OpenFileTest,
    ::testing::Values(OpenCase{"LocalMp4", [] { return Clip640x480(); }, 0},
                      OpenCase{"MissingPath", [] { return MediaDir() + "/no-such-file.mp4"; }, -1},
                      OpenCase{"Directory", [] { return MediaDir(); }, -1},
                      OpenCase{"Garbage",
                               [] { return WriteBytes("garbage.mp4", RandomBytes(64 * 1024, 42)); },
                               -1},
                      OpenCase{"EmptyFile", [] { return WriteBytes("empty.mp4", ""); }, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreTest, OpenFileNullptrFailsCleanly) {
  FFMpegFunc p;
  EXPECT_EQ(p.OpenFile(nullptr), Talvix::kOpenFailed);
  EXPECT_TRUE(p.FileOpenStatus);
  EXPECT_EQ(p.CloseFile(), 0);
}

TEST(CoreTest, OpenCloseCyclesOnOneObject) {
  FFMpegFunc p;
  const std::string a = Clip640x480();
  const std::string b = Clip10fps();
  for (int i = 0; i < 5; ++i) {
    // The clips alternate b, a, b, a, b, so no open is given the same file as the one before it.
    ASSERT_EQ(p.OpenFile((i % 2 ? a : b).c_str()), 0);
    EXPECT_GT(p.GetDuration(), 0.0);
    EXPECT_EQ(p.CloseFile(), 0);
    // Closing does not lower FileOpenStatus; the duration going back to 0 is what shows that the
    // source is gone.
    EXPECT_TRUE(p.FileOpenStatus);
    EXPECT_EQ(p.GetDuration(), 0.0);
  }
  EXPECT_EQ(p.CloseFile(), 0);  // a second close does not wait
}

// The second open must be refused without touching the first source, which is then still good
// enough to prepare a pipeline of its own width.
TEST(CoreTest, OpenFileTwiceKeepsTheFirstSource) {
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(Clip640x480().c_str()), 0);
  EXPECT_EQ(p.OpenFile(Clip10fps().c_str()), Talvix::kBusy);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  EXPECT_EQ(p.GetFrameWidth(), 640);
}

// A raw H.264 stream has no container to state its length, so the answer is 0.0. That is also the
// answer with nothing open, so a zero duration alone does not mean a failed open.
TEST(CoreTest, GetDuration) {
  {
    FFMpegFunc p;
    ASSERT_EQ(p.OpenFile(Clip90s().c_str()), 0);
    EXPECT_NEAR(p.GetDuration(), 90.0, 1e-6);
  }
  {
    FFMpegFunc p;
    ASSERT_EQ(p.OpenFile(ClipRawH264().c_str()), 0);
    EXPECT_EQ(p.GetDuration(), 0.0);
  }
}

struct StreamingCase {
  const char* name;
  std::string (*path)();
  int fw, fh;
  int expected;
};

class StartStreamingTest : public ::testing::TestWithParam<StreamingCase> {};

// StopStreaming and CloseFile must answer 0 after a failed StartStreaming too, so a caller can use
// one clean-up path for every code.
TEST_P(StartStreamingTest, ReturnsCode) {
  FFMpegFunc p;
  const std::string path = GetParam().path();
  ASSERT_EQ(p.OpenFile(path.c_str()), 0);
  EXPECT_EQ(p.StartStreaming(GetParam().fw, GetParam().fh), GetParam().expected);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

// HugeOutput asks for 100000 x 100000 x 3 = 30,000,000,000 bytes, far beyond what an int can hold.
// IntMaxWidth does the same through one side only: 2147483647 x 2 x 3. Both have to be refused
// before any buffer is made.
INSTANTIATE_TEST_SUITE_P(
    Codes, StartStreamingTest,
    ::testing::Values(
        StreamingCase{"Ok", [] { return Clip640x480(); }, 0, 0, 0},
        StreamingCase{"AudioOnly",
                      [] { return MakeMedia("audio.m4a", "-f lavfi -i sine=duration=1 -c:a aac"); },
                      0, 0, Talvix::kNoVideoStream},
        StreamingCase{"ZeroSizeVideo",
                      [] {
                        // NAL unit types 7 and 8 are H.264's parameter sets, which carry the
                        // picture size. Without them the stream is still found as video, but its
                        // size stays zero.
                        return MakeMedia("zerosize.ts",
                                         "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 "
                                         "-c:v libx264 -bsf:v filter_units=remove_types=7-8");
                      },
                      0, 0, Talvix::kInvalidVideoSize},
        StreamingCase{"NoDecoder",
                      [] {
                        // The tag belongs to no known codec, so there is a video stream but
                        // nothing to decode it with.
                        return MakeMedia("zzzz.avi",
                                         "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                                         "-c:v rawvideo -vtag ZZZZ -strict -1");
                      },
                      0, 0, Talvix::kDecoderOpenFailed},
        StreamingCase{"HugeOutput", [] { return Clip640x480(); }, 100000, 100000,
                      Talvix::kBufferSizeFailed},
        StreamingCase{"IntMaxWidth", [] { return Clip640x480(); }, INT32_MAX, 2,
                      Talvix::kBufferSizeFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// A requested size counts only when both sides are positive. 320x0 and -5x240 fall back to the
// source's 640x480, while 320x240 is taken as it is.
struct SizeCase {
  int fw, fh, out_w, out_h;
};

class OutputSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OutputSizeTest, BufferAndStrideFollowTheSettledSize) {
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(Clip640x480().c_str()), 0);
  const auto c = GetParam();
  ASSERT_EQ(p.StartStreaming(c.fw, c.fh), 0);
  // These two report the source's size, not the output's: they stay 640 and 480 even when the
  // buffer is 66x39.
  EXPECT_EQ(p.GetFrameWidth(), 640);
  EXPECT_EQ(p.GetFrameHeight(), 480);
  uint8_t* ptr = p.GetFrameDatPtr();
  ASSERT_NE(ptr, nullptr);
  // Play synchronized and check the whole buffer is written with the settled size:
  // the last row's last pixel of testsrc2 is never left at the fill value.
  const size_t size = static_cast<size_t>(c.out_w) * c.out_h * 3;
  // The rows are packed without padding: 66x39 gives rows of 198 bytes and 7722 bytes in all. A
  // host that sizes its reads by width x height x 3 depends on this.
  std::memset(ptr, 0xAB, size);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  while (!p.FrameDecoded && !p.ThreadStopped) std::this_thread::yield();
  // The wait also ends when the thread stops, so this tells a picture from a playback that died
  // early.
  ASSERT_TRUE(p.FrameDecoded);
  // The first testsrc2 picture's bottom-right corner is not 0xABABAB in BGR.
  const uint8_t* last = ptr + size - 3;
  EXPECT_FALSE(last[0] == 0xAB && last[1] == 0xAB && last[2] == 0xAB);
  EXPECT_EQ(p.GetFrameDatPtr(), ptr);
  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.GetFrameDatPtr(), ptr);  // stable until StopStreaming
  // Compare against ffmpeg's own bicubic BGR24 of the same picture.
  const auto pics = ProbePictures(Clip640x480(), c.out_w, c.out_h);
  ASSERT_FALSE(pics.empty());
  // FrameDecoded is never cleared here, so synchronized playback must not have written a second
  // picture over the first. The hash would then differ from pics[0].
  EXPECT_EQ(Md5Hex(ptr, size), pics[0].md5);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.GetFrameDatPtr(), nullptr);
  EXPECT_EQ(p.GetFrameWidth(), Talvix::kTrapped);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutputSizeTest,
                         ::testing::Values(SizeCase{0, 0, 640, 480}, SizeCase{320, 0, 640, 480},
                                           SizeCase{320, 240, 320, 240},
                                           SizeCase{-5, 240, 640, 480},
                                           // Widths that are no multiple of the SIMD
                                           // block: the row ends are the risky part.
                                           SizeCase{100, 80, 100, 80}, SizeCase{66, 39, 66, 39},
                                           SizeCase{14, 70, 14, 70}));

// The order of the -map options puts the sound at index 0. A width of 160 can only come from the
// video stream, so taking the first stream blindly would fail here.
TEST(CoreTest, AudioFirstFileSelectsStreamOne) {
  const std::string path =
      MakeMedia("audiofirst.mp4",
                "-f lavfi -i sine=duration=1 -f lavfi -i testsrc2=size=160x120:rate=10:duration=1 "
                "-map 0:a -map 1:v -c:a aac -c:v libx264");
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(path.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  EXPECT_EQ(p.GetFrameWidth(), 160);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  while (!p.FrameDecoded && !p.ThreadStopped) std::this_thread::yield();
  EXPECT_TRUE(p.FrameDecoded);  // pictures come from the video stream at index 1
}

// Set-up goes OpenFile, StartStreaming, StartThread, and it is undone in reverse. A step taken too
// early or twice is refused and changes nothing, whereas repeated stops answer 0.
TEST(CoreTest, OutOfOrderCallsAreRefused) {
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(Clip640x480().c_str()), 0);
  EXPECT_EQ(p.StartThread(100, true), Talvix::kNotPrepared);
  EXPECT_TRUE(p.ThreadStopped);
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  uint8_t* ptr = p.GetFrameDatPtr();
  EXPECT_EQ(p.StartStreaming(320, 240), Talvix::kBusy);  // the first pipeline is kept
  EXPECT_EQ(p.GetFrameDatPtr(), ptr);
  EXPECT_EQ(p.CloseFile(), Talvix::kBusy);  // never under a prepared pipeline
  // The refused close must have left the source open, or the duration would be 0.
  EXPECT_GT(p.GetDuration(), 0.0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  EXPECT_EQ(p.StartThread(2000, true), Talvix::kBusy);
  EXPECT_EQ(p.CloseFile(), Talvix::kBusy);
  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.StopThread(0), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

// A failed set-up must not count as a prepared pipeline: StartThread still answers kNotPrepared,
// and the retry gets 0 rather than kBusy.
TEST(CoreTest, FailedStartStreamingLeavesNothingBehind) {
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(Clip640x480().c_str()), 0);
  EXPECT_EQ(p.StartStreaming(100000, 100000), Talvix::kBufferSizeFailed);
  EXPECT_EQ(p.StartThread(100, true), Talvix::kNotPrepared);
  // A retry with a sound size works without StopStreaming in between.
  EXPECT_EQ(p.StartStreaming(64, 48), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

TEST(CoreTest, DestructorReleasesWhatTheHostLeft) {
  // Run under LeakSanitizer in CI: a source, a pipeline and a playing thread left.
  auto p = std::make_unique<FFMpegFunc>();
  ASSERT_EQ(p->OpenFile(Clip640x480().c_str()), 0);
  ASSERT_EQ(p->StartStreaming(0, 0), 0);
  p->LoopSet = true;
  ASSERT_EQ(p->StartThread(2000, false), 0);
  // No stop or close was called, so the destructor alone has to end the thread before it frees
  // what the thread uses. Without LeakSanitizer this test only notices a crash or a hang.
  p.reset();
  SUCCEED();
}

TEST(CoreTest, CloseFileWaitsForOpenOnAnotherThread) {
  FFMpegFunc p;
  const std::string path = Clip640x480();
  std::thread opener([&] { EXPECT_EQ(p.OpenFile(path.c_str()), 0); });
  while (!p.FileOpenStatus) std::this_thread::yield();
  // Had the close not waited, the opener could store its source afterwards and the duration read
  // after the join would be 90 or so rather than 0.
  EXPECT_EQ(p.CloseFile(), 0);
  opener.join();
  EXPECT_EQ(p.GetDuration(), 0.0);
}

TEST(CoreTest, PixelFormatUnknownUntilTheFirstPicture) {
  // MJPEG whose first 150 pictures lost their frame header (SOF0 turned into a
  // comment marker): more than the probe reads, so the stream opens with its size
  // from the AVI header but no pixel format. Building a converter for an unknown
  // format would abort the process; the pipeline must wait for the first real
  // picture instead.
  const std::string src = MakeMedia(
      "mjpeg-big.avi", "-f lavfi -i testsrc2=size=640x480:rate=25:duration=8 -c:v mjpeg -q:v 1");
  const std::string path = MediaDir() + "/mjpeg-noformat.avi";
  // The damaged clip is made once and kept. It is written under a temporary name and then renamed,
  // so an interrupted run cannot leave half a file that later runs take for a whole one.
  if (!std::filesystem::exists(path)) {
    std::string d = ReadAll(src);
    size_t at = 0;
    for (int n = 0; n < 150; ++n) {
      // Each round finds the start of the next picture and then its frame header. The search goes
      // on from the header just changed, so no picture is damaged twice.
      at = d.find("\xff\xd8\xff", at);
      ASSERT_NE(at, std::string::npos);
      at = d.find("\xff\xc0", at);
      ASSERT_NE(at, std::string::npos);
      // Only the marker's second byte changes. The segment keeps its length, so the decoder can
      // skip it as a comment and no offset in the AVI moves.
      d[at + 1] = '\xfe';
    }
    WriteBytes("mjpeg-noformat.avi.tmp", d);
    std::filesystem::rename(path + ".tmp", path);
  }
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(path.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(64, 48), 0);
  EXPECT_EQ(p.GetFrameWidth(), 640);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  talvix_test::PictureHost host(p);
  const int shown =
      static_cast<int>(host.Take(0, std::chrono::seconds(20), std::chrono::seconds(20)).size());
  EXPECT_EQ(shown, ProbeFrameCount(path));
  // 8 seconds at 25 fps are 200 pictures, and 150 of them are damaged, which leaves 50. The fixed
  // number catches a probe and a player that agree on a wrong count.
  EXPECT_EQ(shown, 50);
}
