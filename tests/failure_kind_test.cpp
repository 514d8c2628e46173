// Each failure says what kind it is, whichever method failed, and carries
// FFmpeg's error where one of its calls caused it: one table of real situations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"

extern "C" {
#include <libavutil/error.h>
}

using namespace talvix_test;
using Talvix::FailureKind;
using Talvix::FFMpegFunc;

namespace {

// One situation: what the host does (its last call fails), and what it then reads.
struct KindCase {
  const char* name;
  std::function<void(FFMpegFunc&)> act;
  const char* method;
  int code;
  FailureKind kind;
  int averror;  // 0: no FFmpeg call caused it (our own stops included)
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

void Open(FFMpegFunc& p, const std::string& source) { p.OpenFile(source.c_str()); }

std::string NoVideoClip() {
  return MakeMedia("kind-audio-only.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac");
}

// A file its owner may not read; root reads every file, so the case skips as root.
std::string UnreadableFile() {
  const std::string path = WriteBytes("kind-unreadable.mp4", "not for reading\n");
  chmod(path.c_str(), 0);
  return path;
}

// An FFV1 file whose decoder configuration has one byte changed: the file opens, its
// decoder does not. Level 3 keeps the configuration in Matroska's CodecPrivate
// element (ID 0x63A2, then its size, then the bytes), guarded by a CRC in its last
// bytes.
std::string DamagedDecoderConfiguration() {
  const std::string made = MakeMedia(
      "kind-ffv1-level3.mkv", "-f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v ffv1 -level 3");
  std::string bytes = ReadAll(made);
  const std::size_t id = bytes.find("\x63\xA2");
  // A one-byte size (its top bit set) is what FFmpeg writes for these few bytes.
  if (id == std::string::npos || id + 3 >= bytes.size() ||
      !(static_cast<unsigned char>(bytes[id + 2]) & 0x80)) {
    ADD_FAILURE() << "no CodecPrivate element in " << made;
    return made;
  }
  const std::size_t size = static_cast<unsigned char>(bytes[id + 2]) & 0x7F;
  bytes[id + 3 + size - 1] ^= 0xFF;
  return WriteBytes("kind-ffv1-damaged-configuration.mkv", bytes);
}

// A finished (VOD) HLS playlist of 2 s, read from files: it can seek, but not past
// its end.
// Long enough that after the refused seek the thread finds a key frame and a
// picture to wait on: with the source's last key behind it, the playback would end
// ("no picture could be decoded") and that failure would replace the seek's.
std::string VodPlaylist() {
  return MakeMedia("kind-vod6.m3u8",
                   "-f lavfi -i testsrc=size=64x48:rate=10 -t 6 -c:v libx264 -g 10 -f hls "
                   "-hls_time 1 -hls_playlist_type vod");
}

// Plays `source` and asks for a time after its end.
void SeekPastTheEnd(FFMpegFunc& p, const std::string& source) {
  using namespace std::chrono_literals;
  Open(p, source);
  ASSERT_EQ(p.StartStreaming(0, 0), 0) << p.GetLastFailure().Reason;
  ASSERT_EQ(p.StartThread(10000, true), 0) << p.GetLastFailure().Reason;
  p.Seek(100.0);
  // Synchronized, the thread waits for the first picture's acknowledgement, which
  // the request ends; the seek is tried before anything further is read.
  ASSERT_TRUE(WaitFor([&] { return p.GetLastFailureDetail().Method == "Seek"; }, 30000ms))
      << p.GetLastFailure().Method << ": " << p.GetLastFailure().Reason;
}

class FailureKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(FailureKindTest, RecordsCodeKindAndAvError) {
  const KindCase& c = GetParam();
  if (std::string(c.name) == "UnreadableFile" && geteuid() == 0)
    GTEST_SKIP() << "root reads a file without read permission";
  FFMpegFunc p;
  p.Init();
  c.act(p);
  const Talvix::FailureDetail d = p.GetLastFailureDetail();
  EXPECT_EQ(d.Method, c.method) << d.Reason;
  EXPECT_EQ(d.Code, c.code) << d.Reason;
  EXPECT_EQ(d.Kind, c.kind) << d.Reason;
  EXPECT_EQ(d.AvError, c.averror) << d.Reason;
  // The same failure as GetLastFailure's.
  const Talvix::Failure f = p.GetLastFailure();
  EXPECT_EQ(f.Method, d.Method);
  EXPECT_EQ(f.Code, d.Code);
  EXPECT_EQ(f.Reason, d.Reason);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, FailureKindTest,
    ::testing::Values(
        KindCase{"MissingFile", [](FFMpegFunc& p) { Open(p, MediaDir() + "/kind-no-such.mp4"); },
                 "OpenFile", Talvix::kOpenFailed, FailureKind::NotFound, AVERROR(ENOENT)},
        KindCase{"Directory", [](FFMpegFunc& p) { Open(p, MediaDir()); }, "OpenFile",
                 Talvix::kOpenFailed, FailureKind::InvalidData, 0},
        KindCase{"UnreadableFile", [](FFMpegFunc& p) { Open(p, UnreadableFile()); }, "OpenFile",
                 Talvix::kOpenFailed, FailureKind::PermissionDenied, AVERROR(EACCES)},
        KindCase{
            "GarbageBytes",
            [](FFMpegFunc& p) { Open(p, WriteBytes("kind-garbage.mp4", RandomBytes(4096, 7))); },
            "OpenFile", Talvix::kOpenFailed, FailureKind::InvalidData, AVERROR_INVALIDDATA},
        KindCase{"NoVideo",
                 [](FFMpegFunc& p) {
                   Open(p, NoVideoClip());
                   p.StartStreaming(0, 0);
                 },
                 "StartStreaming", Talvix::kNoVideoStream, FailureKind::NoVideo, 0},
        KindCase{"RefusedPort",
                 [](FFMpegFunc& p) {
                   RefusingPort refused;
                   Open(p, "http://127.0.0.1:" + std::to_string(refused.Port()) + "/a.mp4");
                 },
                 "OpenFile", Talvix::kOpenFailed, FailureKind::ConnectionRefused,
                 AVERROR(ECONNREFUSED)},
        KindCase{"OpenDeadline",
                 [](FFMpegFunc& p) {
                   SilentListener silent;
                   p.SetOpenTimeout(300);
                   Open(p, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/a.mp4");
                 },
                 "OpenFile", Talvix::kOpenFailed, FailureKind::TimedOut, 0},
        KindCase{"PictureOverTheLimit",
                 [](FFMpegFunc& p) {
                   p.SetMaxPictureSize(64, 64);
                   Open(p, Clip10fps());
                   p.StartStreaming(0, 0);
                 },
                 "StartStreaming", Talvix::kPictureTooLarge, FailureKind::LimitExceeded, 0},
        KindCase{"StartStreamingBeforeOpen", [](FFMpegFunc& p) { p.StartStreaming(0, 0); },
                 "StartStreaming", Talvix::kTrapped, FailureKind::CallOutOfOrder, 0},
        KindCase{"SecondOpen",
                 [](FFMpegFunc& p) {
                   Open(p, Clip10fps());
                   Open(p, Clip10fps());
                 },
                 "OpenFile", Talvix::kBusy, FailureKind::Busy, 0},
        KindCase{"DamagedDecoderConfiguration",
                 [](FFMpegFunc& p) {
                   Open(p, DamagedDecoderConfiguration());
                   p.StartStreaming(0, 0);
                 },
                 "StartStreaming", Talvix::kDecoderOpenFailed, FailureKind::InvalidData,
                 AVERROR_INVALIDDATA},
        // FFmpeg's seek answers a bare -1 (no position for the time), which is not EPERM.
        KindCase{"SeekPastThePlaylistsEnd", [](FFMpegFunc& p) { SeekPastTheEnd(p, VodPlaylist()); },
                 "Seek", -1, FailureKind::InvalidArgument, -1},
        KindCase{"UnknownHostName",
                 [](FFMpegFunc& p) { Open(p, "http://no-such-host.invalid/x.mp4"); }, "OpenFile",
                 Talvix::kOpenFailed, FailureKind::HostUnreachable, AVERROR(EIO)},
        KindCase{"NanSeek", [](FFMpegFunc& p) { p.Seek(std::numeric_limits<double>::quiet_NaN()); },
                 "Seek", Talvix::kInvalidArgument, FailureKind::InvalidArgument, 0},
        KindCase{"CloseDuringOpenFileAsync",
                 [](FFMpegFunc& p) {
                   SilentListener silent;
                   p.SetOpenTimeout(0);
                   const std::string url =
                       "http://127.0.0.1:" + std::to_string(silent.Port()) + "/a";
                   ASSERT_EQ(p.OpenFileAsync(url.c_str()), 0);
                   p.CloseFile();
                 },
                 "OpenFile", Talvix::kOpenFailed, FailureKind::Interrupted, 0}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(FailureKindTest, NoneWithoutAFailure) {
  FFMpegFunc p;
  const Talvix::FailureDetail d = p.GetLastFailureDetail();
  EXPECT_EQ(d.Code, 0);
  EXPECT_EQ(d.Kind, FailureKind::None);
  EXPECT_EQ(d.AvError, 0);
}

}  // namespace
