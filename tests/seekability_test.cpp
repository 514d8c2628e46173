// Which sources count as seekable, live and local, on real containers, and the
// traits an open records from those rules.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <unistd.h>

#include "Media.h"
#include "core/FfmpegApi.h"
#include "core/Seekability.h"
#include "core/SourceTraits.h"

using namespace talvix_test;

namespace {

struct Opened {
  AVFormatContext* fmt = nullptr;
  int stream = -1;
  explicit Opened(const std::string& url) {
    if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(fmt, nullptr);
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  }
  ~Opened() { avformat_close_input(&fmt); }
};

struct SeekabilityCase {
  const char* name;
  std::string (*url)();
  bool seekable;
  bool live;
};

class SeekabilityTest : public ::testing::TestWithParam<SeekabilityCase> {};

TEST_P(SeekabilityTest, Classifies) {
  Opened o(GetParam().url());
  ASSERT_NE(o.fmt, nullptr);
  ASSERT_GE(o.stream, 0);
  EXPECT_EQ(Talvix::detail::SourceCanSeek(o.fmt, o.stream), GetParam().seekable);
  EXPECT_EQ(Talvix::detail::SourceIsLive(o.fmt), GetParam().live);
  // The traits an open records are those rules' answers, asked once.
  const std::string url = GetParam().url();
  Talvix::detail::SourceTraits traits = Talvix::detail::SourceTraits::OfName(url.c_str());
  traits.LearnOpened(o.fmt);
  traits.LearnStreams(o.fmt);
  EXPECT_EQ(traits.seekable, GetParam().seekable);
  EXPECT_EQ(traits.live, GetParam().live);
  EXPECT_TRUE(traits.local);
  EXPECT_FALSE(traits.network);
}

std::string Matroska() {
  return MakeMedia(
      "seekability.mkv",
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SeekabilityTest,
    ::testing::Values(SeekabilityCase{"Mp4", [] { return Clip10fps(); }, true, false},
                      // Matroska streams carry no duration of their own; the container does.
                      SeekabilityCase{"MatroskaWithoutStreamDuration", &Matroska, true, false},
                      SeekabilityCase{"RawElementaryStream", [] { return ClipRawH264(); }, false,
                                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe cannot be rewound: a live source, even of a container that reports a
// duration (Matroska) and would be seekable as a file.
TEST(SeekabilityTest, PipeIsLive) {
  for (const std::string& path : {Matroska(), ClipRawH264()}) {
    const std::string data = ReadAll(path);
    ASSERT_FALSE(data.empty());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    {
      Opened o("pipe:" + std::to_string(fds[0]));
      ASSERT_NE(o.fmt, nullptr) << path;
      EXPECT_TRUE(Talvix::detail::SourceIsLive(o.fmt)) << path;
      EXPECT_FALSE(Talvix::detail::SourceCanSeek(o.fmt, o.stream)) << path;
      // Read the rest so the writer ends.
      AVPacket* pkt = av_packet_alloc();
      while (av_read_frame(o.fmt, pkt) >= 0) av_packet_unref(pkt);
      av_packet_free(&pkt);
    }
    writer.join();
    ::close(fds[0]);
  }
}

struct NameCase {
  const char* name;
  Talvix::detail::SourceKind kind;
  bool network;
  bool local;
};

class SourceTraitsOfName : public ::testing::TestWithParam<NameCase> {};

// What the name alone decides. Local is the protocol FFmpeg picks for the name:
// a pipe or a concatenation is read from this machine, a socket is not, even
// one that is not over the network.
TEST_P(SourceTraitsOfName, KindNetworkAndLocal) {
  const NameCase& c = GetParam();
  const Talvix::detail::SourceTraits traits = Talvix::detail::SourceTraits::OfName(c.name);
  EXPECT_EQ(traits.kind, c.kind) << c.name;
  EXPECT_EQ(traits.network, c.network) << c.name;
  EXPECT_EQ(traits.local, c.local) << c.name;
  // Unknown until an open.
  EXPECT_FALSE(traits.live);
  EXPECT_FALSE(traits.seekable);
}

using Talvix::detail::SourceKind;
INSTANTIATE_TEST_SUITE_P(
    Names, SourceTraitsOfName,
    ::testing::Values(NameCase{"/media/clip.mp4", SourceKind::LocalPath, false, true},
                      NameCase{"clip.mp4", SourceKind::LocalPath, false, true},
                      NameCase{"file:/media/clip.mp4", SourceKind::LocalPath, false, true},
                      NameCase{"file:///media/clip.mp4", SourceKind::LocalPath, false, true},
                      NameCase{"pipe:0", SourceKind::Other, false, true},
                      NameCase{"concat:a.ts|b.ts", SourceKind::Other, false, true},
                      NameCase{"unix:/run/cam.sock", SourceKind::Other, false, false},
                      NameCase{"rtsp://127.0.0.1:8554/cam", SourceKind::Rtsp, true, false},
                      NameCase{"RTSPS://127.0.0.1/cam", SourceKind::Rtsp, true, false},
                      NameCase{"http://127.0.0.1/clip.mp4", SourceKind::Http, true, false},
                      NameCase{"https://127.0.0.1/clip.mp4", SourceKind::Http, true, false},
                      NameCase{"tcp://127.0.0.1:9000", SourceKind::Other, true, false},
                      NameCase{"nosuchproto://x", SourceKind::Other, true, false}));

TEST(SeekabilityTest, NoContextOrStreamIsNeither) {
  EXPECT_FALSE(Talvix::detail::SourceCanSeek(nullptr, 0));
  EXPECT_FALSE(Talvix::detail::SourceIsLive(nullptr));
  Opened o(Clip10fps());
  ASSERT_NE(o.fmt, nullptr);
  EXPECT_FALSE(Talvix::detail::SourceCanSeek(o.fmt, -1));
  EXPECT_FALSE(Talvix::detail::SourceCanSeek(o.fmt, static_cast<int>(o.fmt->nb_streams)));
}

}  // namespace
