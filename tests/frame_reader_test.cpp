// FrameReader: every picture it hands out, by number, by time or in batches, is
// the same picture of ffmpeg's own uninterrupted decode (framemd5 of BGR24),
// on every common container and codec, with B-frames, open GOPs and variable
// frame rates; and its answers to bad calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FFMpegFunc.h"
#include "FrameReader.h"
#include "Media.h"
#include "PictureHost.h"
#include "core/ResultCodeTable.h"

using namespace talvix_test;
using Talvix::FrameReader;
using Talvix::TimeRule;

namespace {

// Checks FrameReader against ffmpeg by MD5: DecodeAll decodes a clip to a list of reference
// pictures, and each picture the reader writes into a caller's buffer is hashed and compared with
// the entry of the same number. The parameterized suites make their clip with MakeMedia, open a
// reader, and then read singly, in batches or by time. Further suites cover output formats and
// scalers, refused calls, files cut short and files with cover art, where the player FFMpegFunc is
// compared too. Several tests use the file name seek-h264.mp4, and their ffmpeg options come out
// as the same string, so they all mean the same clip. A reader has to be opened before it can
// count or read pictures.
constexpr int kW = 320, kH = 240;
// The trailing space is needed, as callers append their codec options straight to this string. 3 s
// at 25 pictures/s make 75 pictures, numbered 0 to 74.
constexpr const char* kSource = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 ";

// The encode string holds the whole ffmpeg input as well as the codec options, because SetUp hands
// it to MakeMedia unchanged.
struct ReaderCase {
  const char* name;
  const char* file;
  const char* encode;  // ffmpeg options after the source
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its
// messages, instead of the struct's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// Holds one clip, its reference decode and an open reader for each test. GoogleTest builds a new
// fixture object per test, so no test sees the read position another one left behind.
class FrameReaderTest : public ::testing::TestWithParam<ReaderCase> {
 protected:
  // The steps depend on each other: the file must exist before it is decoded, and the reference
  // must be there before the reader's count is compared with it. A failed ASSERT here makes
  // GoogleTest skip the test body, so the tests can take an open reader and a filled reference for
  // granted.
  void SetUp() override {
    path_ = MakeMedia(GetParam().file, GetParam().encode);
    ref_ = DecodeAll(path_, kW, kH, &tick_);
    // Catches an empty or stunted reference, and keeps the fixed numbers in the tests in range:
    // with 41 pictures the run from n / 2 covers 20 to 25, and the batch's 10 to 13 exist too.
    ASSERT_GT(ref_.size(), 40u) << path_;
    ASSERT_EQ(reader_.Open(path_.c_str()), 0) << reader_.GetLastFailureText();
    // PictureCount gives its error code through the same return value, so a failed count also ends
    // up here as a mismatch, with the reader's reason printed.
    ASSERT_EQ(reader_.PictureCount(), static_cast<std::int64_t>(ref_.size()))
        << reader_.GetLastFailureText();
    bytes_ = reader_.PictureBytes();
    // Without a chosen format or size the reader gives packed BGR24 at the stream's size: 320 *
    // 240 * 3 = 230400 bytes, with no padding between rows.
    ASSERT_EQ(bytes_, std::size_t(kW) * kH * 3);
  }

  // A seed per case, so a failure repeats.
  std::mt19937 Rng() const {
    // Each call returns a new generator in its starting state, so the tests of one case begin with
    // the same sequence of random numbers, whichever of them runs first.
    return std::mt19937(static_cast<unsigned>(std::hash<std::string>{}(GetParam().name)));
  }

  // Hashes exactly bytes_ bytes from px and compares them with reference n. The caller must pass a
  // number within ref_, as the index is not checked here. A mismatch is recorded without ending
  // the test, so later pictures are still compared.
  void ExpectPicture(const std::uint8_t* px, std::int64_t n, const std::string& what) {
    EXPECT_EQ(Md5Hex(px, bytes_), ref_[static_cast<std::size_t>(n)].md5)
        << what << ": picture " << n;
  }

  std::string path_;
  // Indexed by picture number: entry n is what Read(n) must produce.
  std::vector<DecodedPicture> ref_;
  // Seconds per tick of the stream's clock, filled in by DecodeAll.
  // TimesPickThePictureByEitherRule divides by it to get from seconds to ticks.
  double tick_ = 0;
  FrameReader reader_;
  std::size_t bytes_ = 0;
};

// The index's times are the decoder's: those ffprobe reports for each picture.
TEST_P(FrameReaderTest, TimesAreTheDecodersAndKeysStartIntervals) {
  // The sizes must agree before the loop, which indexes both lists with the same i.
  std::vector<double> times;
  ASSERT_EQ(reader_.PictureTimes(&times), 0);
  ASSERT_EQ(times.size(), ref_.size());
  for (std::size_t i = 0; i < ref_.size(); ++i) {
    if (ref_[i].timed) {
      EXPECT_NEAR(times[i], ref_[i].time, 1e-6) << "picture " << i;
    }
    // Equal neighbours are allowed; only a step back in time is an error. This is also checked for
    // pictures without a reference time, which the comparison above passes over.
    if (i > 0) {
      EXPECT_GE(times[i], times[i - 1]) << "picture " << i;
    }
  }
  std::vector<std::int64_t> keys;
  // The first picture must be a key, or there would be no place to start decoding for the pictures
  // before the first key.
  ASSERT_EQ(reader_.KeyPictures(&keys), 0);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_LT(keys.back(), static_cast<std::int64_t>(ref_.size()));
  Talvix::StreamInfo info;
  ASSERT_EQ(reader_.Info(&info), 0);
  EXPECT_EQ(info.FrameCount, static_cast<std::int64_t>(ref_.size()));
  EXPECT_EQ(info.OutputWidth, kW);
  EXPECT_EQ(info.OutputBytes, bytes_);
}

// Single pictures in a random order (each one a jump forward or back), then the
// first and the last, then a run read one by one.
TEST_P(FrameReaderTest, SinglePicturesAreExact) {
  // Builds the list of numbers first and reads it in one loop afterwards, so that the same reader
  // carries its position from each read to the next. With 75 pictures the run in the middle is 37
  // to 42.
  auto rng = Rng();
  const auto n = static_cast<std::int64_t>(ref_.size());
  std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
  std::vector<std::int64_t> order;
  for (int i = 0; i < 12; ++i) order.push_back(pick(rng));
  order.push_back(0);
  order.push_back(n - 1);
  for (std::int64_t i = n / 2; i < n / 2 + 6; ++i) order.push_back(i);
  // Jumps again after reading on (a caller that read on is drained again).
  for (int i = 0; i < 4; ++i) order.push_back(pick(rng));
  std::vector<std::uint8_t> px(bytes_);
  // A failed read ends the test at once, because px would still hold an earlier picture and the
  // hash would only add a misleading second failure.
  for (const std::int64_t i : order) {
    ASSERT_EQ(reader_.Read(i, px.data(), px.size()), 0)
        << i << ": " << reader_.GetLastFailureText();
    ExpectPicture(px.data(), i, "Read");
  }
}

// One batch: unsorted, with repeats, spread and clustered; results in the order asked.
TEST_P(FrameReaderTest, BatchesAreExactInTheOrderAsked) {
  // The batch has 23 entries: 16 random ones, the repeat, the last and the first picture, and 10
  // to 13. At 230400 bytes each the buffer is 5299200 bytes.
  auto rng = Rng();
  const auto n = static_cast<std::int64_t>(ref_.size());
  std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
  std::vector<std::int64_t> want;
  for (int i = 0; i < 16; ++i) want.push_back(pick(rng));
  want.push_back(want.front());  // a repeat
  want.push_back(n - 1);
  want.push_back(0);
  for (std::int64_t i = 10; i < 14; ++i) want.push_back(i);
  std::vector<std::uint8_t> px(want.size() * bytes_);
  ASSERT_EQ(reader_.ReadBatch(want.data(), want.size(), px.data(), px.size()), 0)
      << reader_.GetLastFailureText();
  // Slot i must hold want[i], whatever order the reader decoded in. A repeated number has to fill
  // both of its slots.
  for (std::size_t i = 0; i < want.size(); ++i)
    ExpectPicture(px.data() + i * bytes_, want[i], "batch slot " + std::to_string(i));
}

// Times: both rules against ffprobe's list, and the pictures ReadAt gives.
TEST_P(FrameReaderTest, TimesPickThePictureByEitherRule) {
  // Works out the expected number for both rules by a plain scan over the time list, then asks the
  // reader and compares number and picture.
  std::vector<double> times;
  ASSERT_EQ(reader_.PictureTimes(&times), 0);
  auto rng = Rng();
  // The range reaches 0.1 s beyond both ends, so a drawn time can also fall where one of the rules
  // has no picture to give.
  std::uniform_real_distribution<double> when(times.front() - 0.1, times.back() + 0.1);
  std::vector<std::uint8_t> px(bytes_);
  for (int i = 0; i < 12; ++i) {
    const double t = i == 0 ? times[times.size() / 2] : when(rng);  // one exactly on a picture
    // Shown at t: the last picture whose time is <= t.
    std::int64_t shown = -1;
    // The last match wins, so among pictures with equal times this gives the highest number. It
    // stays -1 when t is before the first picture.
    for (std::size_t k = 0; k < times.size(); ++k)
      if (times[k] <= t) shown = static_cast<std::int64_t>(k);
    // The seek's: the first whose tick is at or after t's, truncated.
    const auto target = static_cast<std::int64_t>(t / tick_);
    // The list's size stands for no picture found; it is one past the last valid number.
    std::int64_t first = static_cast<std::int64_t>(times.size());
    // Walks from the last picture to the first, so the lowest matching number remains. With a tick
    // of 0.001 s, t = 0.0405 becomes target 40, and a picture at 0.040 s still counts although it
    // is slightly before t. Rounding the picture's own time keeps a quotient such as 39.9999 from
    // dropping to tick 39.
    for (std::size_t k = times.size(); k-- > 0;)
      if (std::llround(times[k] / tick_) >= target) first = static_cast<std::int64_t>(k);

    // A value that is neither a picture number nor the -1 used above, so the first comparison of
    // got fails if ReadAt succeeds without writing it.
    std::int64_t got = -2;
    // With no picture shown yet at t, the rule must refuse with kPictureOutOfRange and not fall
    // back to picture 0.
    if (shown < 0) {
      EXPECT_EQ(reader_.NumberAt(t, TimeRule::ShownAt, &got), Talvix::kPictureOutOfRange) << t;
    } else {
      ASSERT_EQ(reader_.ReadAt(t, px.data(), px.size(), TimeRule::ShownAt, &got), 0) << t;
      EXPECT_EQ(got, shown) << t;
      ExpectPicture(px.data(), shown, "shown at " + std::to_string(t));
    }
    // The mirror case: past the last picture's tick there is nothing at or after t, and the last
    // picture must not be given in its place.
    if (first == static_cast<std::int64_t>(times.size())) {
      EXPECT_EQ(reader_.NumberAt(t, TimeRule::FirstAtOrAfter, &got), Talvix::kPictureOutOfRange)
          << t;
    } else {
      ASSERT_EQ(reader_.ReadAt(t, px.data(), px.size(), TimeRule::FirstAtOrAfter, &got), 0) << t;
      EXPECT_EQ(got, first) << t;
      ExpectPicture(px.data(), first, "first at or after " + std::to_string(t));
    }
  }
}

// The seeking table's clips (the same files), a variable frame rate, open GOPs.
INSTANTIATE_TEST_SUITE_P(
    Containers, FrameReaderTest,
    ::testing::Values(
        ReaderCase{"Mp4H264BFrames", "seek-h264.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25"},
        ReaderCase{"MovHevc", "seek-hevc.mov",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v libx265 -pix_fmt yuv420p -x265-params keyint=25:bframes=3:log-level=error "
                   "-tag:v hvc1"},
        ReaderCase{"MatroskaH264", "seek-h264.mkv",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25"},
        ReaderCase{
            "WebmVp9", "seek-vp9.webm",
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
            "-c:v libvpx-vp9 -pix_fmt yuv420p -g 25 -deadline realtime -cpu-used 8 -b:v 500k"},
        ReaderCase{"TsH264BFrames", "seek-h264.ts",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25"},
        ReaderCase{"TsMpeg2", "seek-mpeg2.ts",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v mpeg2video -q:v 4 "
                   "-bf 2 -g 12"},
        ReaderCase{
            "AviMpeg4", "seek-mpeg4.avi",
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v mpeg4 -q:v 4 -bf 2 -g 25"},
        ReaderCase{
            "AviPackedXvid", "seek-xvid.avi",
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v libxvid -q:v 4 -bf 2 -g 25"},
        ReaderCase{"AviMjpeg", "seek-mjpeg.avi",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v mjpeg -q:v 4"},
        ReaderCase{"FlvH264", "seek-h264.flv",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 2 -g 25"},
        ReaderCase{
            "OggTheora", "seek-theora.ogv",
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v libtheora -q:v 6 -g 25"},
        // Open GOPs: key pictures that are not IDR, with B-frames before them in
        // presentation order that refer to the interval before.
        ReaderCase{"Mp4H264OpenGop", "reader-opengop.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 3 -x264-params "
                   "keyint=20:min-keyint=20:open-gop=1:scenecut=0"},
        ReaderCase{"TsMpeg2OpenGop", "reader-opengop-mpeg2.ts",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 "
                   "-c:v mpeg2video -q:v 4 -bf 2 -g 12 -flags -cgop"},
        // A variable frame rate: 25 pictures/s, then 10/s, then 50/s.
        ReaderCase{
            "Mp4H264Vfr", "reader-vfr.mp4",
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
            "-vf "
            "setpts='if(lt(N\\,30)\\,N/25\\,if(lt(N\\,60)\\,1.2+(N-30)/10\\,4.2+(N-60)/50))/TB' "
            "-fps_mode vfr -enc_time_base 1/1000 -c:v libx264 -pix_fmt yuv420p -bf 2 -g 30"},
        ReaderCase{
            "MkvH264Vfr", "reader-vfr.mkv",
            "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
            "-vf "
            "setpts='if(lt(N\\,30)\\,N/25\\,if(lt(N\\,60)\\,1.2+(N-30)/10\\,4.2+(N-60)/50))/TB' "
            "-fps_mode vfr -c:v libx264 -pix_fmt yuv420p -bf 2 -g 30"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another output size: the same pictures as ffmpeg's bicubic scale of them.
TEST(FrameReaderScaled, PicturesAtAnotherSizeAreFfmpegsScale) {
  const std::string path = MakeMedia(
      "seek-h264.mp4", std::string(kSource) + "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25");
  // One size enlarges the 320x240 clip and one shrinks it. Neither width is a multiple of 16: 854
  // = 53 * 16 + 6 and 130 = 8 * 16 + 2.
  for (const auto& [w, h] : {std::pair{854, 480}, std::pair{130, 98}}) {
    const auto ref = DecodeAll(path, w, h);
    FrameReader r;
    ASSERT_EQ(r.Open(path.c_str(), w, h), 0) << r.GetLastFailureText();
    ASSERT_EQ(r.PictureBytes(), std::size_t(w) * h * 3);
    // Jumps back and forward and asks for picture 3 twice, so the scaled output is also checked
    // for a repeated entry.
    const std::int64_t want[] = {60, 3, 41, 3};
    std::vector<std::uint8_t> px(4 * r.PictureBytes());
    ASSERT_EQ(r.ReadBatch(want, 4, px.data(), px.size()), 0) << r.GetLastFailureText();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Md5Hex(px.data() + i * r.PictureBytes(), r.PictureBytes()),
                ref[static_cast<std::size_t>(want[i])].md5)
          << w << "x" << h << " picture " << want[i];
  }
}

// ---- Output formats and scalers ------------------------------------------------

// A clip tagged as phones and cameras tag theirs: BT.709, full range.
std::string Bt709FullRangeClip(int w = 640, int h = 360) {
  // The size goes into the file name of every clip but the default one, so clips of different
  // sizes never share a file. Each has 2 s at 25 pictures/s, which is 50 pictures, numbered 0 to
  // 49.
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  return MakeMedia(
      w == 640 && h == 360 ? "reader-bt709-full.mp4" : "reader-bt709-full-" + size + ".mp4",
      "-f lavfi -i testsrc2=size=" + size +
          ":rate=25:duration=2 "
          "-vf scale=out_color_matrix=bt709:out_range=full -c:v libx264 -pix_fmt yuv420p "
          "-color_range pc -colorspace bt709 -color_primaries bt709 -color_trc bt709 -bf 2 -g 25");
}

// Describes one conversion twice: format and scaler for the reader, pix_fmt and flags for ffmpeg.
// Both halves must name the same conversion, or the hashes differ although the reader is right.
struct ConversionCase {
  const char* name;
  Talvix::OutputFormat format;
  Talvix::Scaler scaler;
  int width, height;    // 0: the stream's
  const char* pix_fmt;  // ffmpeg's names for the same
  const char* flags;
  int bytes_per_pixel;
  // The defaults let a case leave these two out. They must stay the last members, as the cases
  // fill the struct by position.
  int clip_width = 640, clip_height = 360;  // the clip's own size
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// The pictures of a batch and of single reads are ffmpeg's conversion with the same
// pixel format and scale flags; the layout tells the format. Widths that are no
// multiple of 16 are written past their rows' ends by libswscale: the pictures
// around each one in a batch, and the spare bytes behind a picture, stay as they
// were.
TEST_P(FrameReaderConversionTest, PicturesAreFfmpegsConversion) {
  const ConversionCase& c = GetParam();
  const std::string path = Bt709FullRangeClip(c.clip_width, c.clip_height);
  FrameReader r;
  // Format and scaler are set before Open here; changing the format on an open reader is tested
  // separately in SettingsChangeAnOpenReaderAndRefuseUnknownValues.
  ASSERT_EQ(r.SetOutputFormat(c.format), 0);
  ASSERT_EQ(r.SetScaler(c.scaler), 0);
  ASSERT_EQ(r.Open(path.c_str(), c.width, c.height), 0) << r.GetLastFailureText();
  // A case with size 0 keeps the clip's own size, but DecodeAll and the layout checks need the
  // real numbers, so they are filled in here.
  const int w = c.width > 0 ? c.width : c.clip_width, h = c.height > 0 ? c.height : c.clip_height;
  const auto ref = DecodeAll(path, w, h, nullptr, c.pix_fmt, c.flags);
  ASSERT_EQ(r.PictureCount(), static_cast<std::int64_t>(ref.size()));
  Talvix::PictureLayout layout;
  ASSERT_EQ(r.GetPictureLayout(&layout), 0);
  EXPECT_EQ(layout.Format, c.format);
  EXPECT_EQ(layout.Width, w);
  EXPECT_EQ(layout.Height, h);
  EXPECT_EQ(layout.BytesPerPixel, c.bytes_per_pixel);
  // Rows follow each other without padding: a width of 854 in RGB24 gives a stride of 2562 bytes,
  // not one rounded up for alignment.
  EXPECT_EQ(layout.Stride, w * c.bytes_per_pixel);
  const std::size_t bytes = r.PictureBytes();
  ASSERT_EQ(bytes, layout.Bytes);
  ASSERT_EQ(bytes, std::size_t(w) * h * c.bytes_per_pixel);
  // Out of order, one repeated; the buffer exactly as large as the batch.
  const std::int64_t want[] = {38, 3, 20, 3, 49};
  // The last slot ends where the vector ends, so the reader has no room to let a row of that
  // picture run over.
  std::vector<std::uint8_t> px(std::size(want) * bytes);
  ASSERT_EQ(r.ReadBatch(want, std::size(want), px.data(), px.size()), 0) << r.GetLastFailureText();
  // Hashing starts only after the whole batch is written, so a picture that spilled into its
  // neighbour's slot shows up as a wrong hash there.
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(Md5Hex(px.data() + i * bytes, bytes), ref[static_cast<std::size_t>(want[i])].md5)
        << "batch slot " << i << ", picture " << want[i];
  // The same batch again with spare bytes behind it, which stay as they were.
  constexpr std::uint8_t kMark = 0xA5;
  // The whole buffer starts out as the mark, the picture slots included, so a slot the reader did
  // not fill fails its hash as well.
  std::vector<std::uint8_t> spare(std::size(want) * bytes + Talvix::kReadSpareBytes, kMark);
  ASSERT_EQ(r.ReadBatch(want, std::size(want), spare.data(), spare.size()), 0)
      << r.GetLastFailureText();
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(Md5Hex(spare.data() + i * bytes, bytes), ref[static_cast<std::size_t>(want[i])].md5)
        << "batch with spare bytes, slot " << i << ", picture " << want[i];
  EXPECT_TRUE(std::all_of(spare.end() - Talvix::kReadSpareBytes, spare.end(), [](std::uint8_t b) {
    return b == kMark;
  })) << "the spare bytes behind the batch were written";
  // Single pictures into a buffer exactly their size, and into one with spare bytes.
  std::vector<std::uint8_t> one(bytes);
  std::vector<std::uint8_t> roomy(bytes + Talvix::kReadSpareBytes, kMark);
  // The reads go 11, 21, 12, 22, so the exact and the roomy buffer take turns while the reader
  // jumps forward and back. The roomy buffer is not marked again for the second round; its spare
  // bytes must still carry the mark from the start.
  for (const std::int64_t n : {std::int64_t{11}, std::int64_t{12}}) {
    ASSERT_EQ(r.Read(n, one.data(), one.size()), 0) << r.GetLastFailureText();
    EXPECT_EQ(Md5Hex(one.data(), bytes), ref[static_cast<std::size_t>(n)].md5) << "picture " << n;
    ASSERT_EQ(r.Read(n + 10, roomy.data(), roomy.size()), 0) << r.GetLastFailureText();
    EXPECT_EQ(Md5Hex(roomy.data(), bytes), ref[static_cast<std::size_t>(n + 10)].md5)
        << "picture " << n + 10 << " with spare bytes";
    EXPECT_TRUE(std::all_of(roomy.begin() + static_cast<std::ptrdiff_t>(bytes), roomy.end(),
                            [](std::uint8_t b) { return b == kMark; }))
        << "the spare bytes behind picture " << n + 10 << " were written";
  }
}

// The first five cases use the 640x360 clip. Of the widths, 1280 is 80 * 16, while 854 and 1366
// leave a remainder of 6 pixels. The last four name a larger clip and leave the output size at 0,
// so only the pixel format is converted.
INSTANTIATE_TEST_SUITE_P(
    Formats, FrameReaderConversionTest,
    ::testing::Values(
        ConversionCase{"Rgb24AtItsSize", Talvix::OutputFormat::Rgb24, Talvix::Scaler::Bicubic, 0, 0,
                       "rgb24", "bicubic", 3},
        ConversionCase{"Gray8At854x480Area", Talvix::OutputFormat::Gray8, Talvix::Scaler::Area, 854,
                       480, "gray", "area", 1},
        ConversionCase{"BgraAt1366x768Lanczos", Talvix::OutputFormat::Bgra, Talvix::Scaler::Lanczos,
                       1366, 768, "bgra", "lanczos", 4},
        ConversionCase{"RgbaAt1280x720Bilinear", Talvix::OutputFormat::Rgba,
                       Talvix::Scaler::Bilinear, 1280, 720, "rgba", "bilinear", 4},
        ConversionCase{"Bgr24At854x480FastBilinear", Talvix::OutputFormat::Bgr24,
                       Talvix::Scaler::FastBilinear, 854, 480, "bgr24", "fast_bilinear", 3},
        // Clips of these sizes read at their own size: no scaling, rows that are no
        // multiple of 16 pixels.
        ConversionCase{"Rgb24At854x480ItsSize", Talvix::OutputFormat::Rgb24,
                       Talvix::Scaler::Bicubic, 0, 0, "rgb24", "bicubic", 3, 854, 480},
        ConversionCase{"Bgr24At1366x768ItsSize", Talvix::OutputFormat::Bgr24,
                       Talvix::Scaler::Bicubic, 0, 0, "bgr24", "bicubic", 3, 1366, 768},
        ConversionCase{"Gray8At854x480ItsSize", Talvix::OutputFormat::Gray8,
                       Talvix::Scaler::Bicubic, 0, 0, "gray", "bicubic", 1, 854, 480},
        ConversionCase{"BgraAt1366x768ItsSize", Talvix::OutputFormat::Bgra, Talvix::Scaler::Bicubic,
                       0, 0, "bgra", "bicubic", 4, 1366, 768}),
    [](const auto& info) { return std::string(info.param.name); });

// A format set on an open reader holds from the next picture; a value outside the
// enumeration is refused and changes nothing.
TEST(FrameReaderConversion, SettingsChangeAnOpenReaderAndRefuseUnknownValues) {
  const std::string path = Bt709FullRangeClip();
  const auto rgb = DecodeAll(path, 640, 360, nullptr, "rgb24");
  const auto gray = DecodeAll(path, 640, 360, nullptr, "gray");
  FrameReader r;
  Talvix::PictureLayout layout;
  // The pointer is valid here, so the refusal can only come from the reader not being open. The
  // null pointer is tried after Open for the same reason.
  EXPECT_EQ(r.GetPictureLayout(&layout), Talvix::kNotOpen);
  ASSERT_EQ(r.Open(path.c_str()), 0) << r.GetLastFailureText();
  EXPECT_EQ(r.GetPictureLayout(nullptr), Talvix::kInvalidArgument);
  // Tries a value above the enumeration and, for the scaler, one below it.
  EXPECT_EQ(r.SetOutputFormat(static_cast<Talvix::OutputFormat>(5)), Talvix::kInvalidArgument);
  EXPECT_EQ(r.SetScaler(static_cast<Talvix::Scaler>(-1)), Talvix::kInvalidArgument);
  // The failure text names the method of the most recent failure, so SetScaler must have replaced
  // SetOutputFormat.
  EXPECT_NE(r.GetLastFailureText().find("SetScaler"), std::string::npos) << r.GetLastFailureText();
  ASSERT_EQ(r.PictureBytes(), std::size_t(640) * 360 * 3);  // still BGR24
  ASSERT_EQ(r.SetOutputFormat(Talvix::OutputFormat::Rgb24), 0);
  // Sized for RGB24, 691200 bytes. The gray pictures later need only 230400 of them, which is why
  // those calls pass PictureBytes and not px.size().
  std::vector<std::uint8_t> px(r.PictureBytes());
  ASSERT_EQ(r.Read(30, px.data(), px.size()), 0) << r.GetLastFailureText();
  EXPECT_EQ(Md5Hex(px.data(), px.size()), rgb[30].md5);
  ASSERT_EQ(r.SetOutputFormat(Talvix::OutputFormat::Gray8), 0);
  // The size follows the new format at once, before any picture is read in it.
  ASSERT_EQ(r.PictureBytes(), std::size_t(640) * 360);
  ASSERT_EQ(r.GetPictureLayout(&layout), 0);
  EXPECT_EQ(layout.Format, Talvix::OutputFormat::Gray8);
  ASSERT_EQ(r.Read(31, px.data(), r.PictureBytes()), 0) << r.GetLastFailureText();
  EXPECT_EQ(Md5Hex(px.data(), r.PictureBytes()), gray[31].md5);
}

// ---- Bad calls and bad files: a clear code and a reason, nothing else -----------

struct BadCall {
  const char* name;
  int code;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the reader and
  // the clip's path reach them as arguments.
  int (*call)(FrameReader& r, const std::string& clip);
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

// One buffer shared by all bad calls, with room for four BGR24 pictures, 921600 bytes. Except
// where a case passes a smaller size or a null pointer on purpose, the buffer is never the reason
// for a refusal.
std::vector<std::uint8_t>& Buffer() {
  static std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3 * 4);
  return px;
}

class FrameReaderBadCallTest : public ::testing::TestWithParam<BadCall> {};

// Runs one bad call on a new reader and checks the code and the reason, then proves that the
// refusal left the reader usable by reading a picture from the good clip.
TEST_P(FrameReaderBadCallTest, AnswersWithItsCodeAndAReason) {
  const std::string clip = MakeMedia(
      "seek-h264.mp4", std::string(kSource) + "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25");
  FrameReader r;
  const int code = GetParam().call(r, clip);
  EXPECT_EQ(code, GetParam().code);
  // The text is taken before the recovery below, which makes further calls on the same reader. Its
  // part before the colon is the method's name, so "Read: ..." is looked up as "FrameReader.Read";
  // a text without a colon would find no entry and fail.
  const std::string text = r.GetLastFailureText();
  EXPECT_FALSE(text.empty());
  // The code is one the table of codes gives the method that failed ("Read: ...").
  EXPECT_NE(Talvix::detail::FindResultCode("FrameReader." + text.substr(0, text.find(':')), code),
            nullptr)
      << text;
  // The reader still works afterwards (or opens afterwards) with the good clip.
  if (r.PictureBytes() == 0) {
    // PictureBytes is 0 while nothing is open, which tells the cases that never opened the clip
    // from those that did. A second Open on an open reader would answer kBusy.
    ASSERT_EQ(r.Open(clip.c_str()), 0) << r.GetLastFailureText();
  }
  auto& px = Buffer();
  EXPECT_EQ(r.Read(7, px.data(), r.PictureBytes()), 0) << r.GetLastFailureText();
}

// The cases ignore its result. Had the clip not opened, a read would answer kNotOpen, as
// ReadBeforeOpen shows, and the case would fail on its code.
int OpenGood(FrameReader& r, const std::string& clip) { return r.Open(clip.c_str()); }

// A failure without words of its own is given the table's.
TEST(FrameReaderFailureText, WithoutWordsOfItsOwnTheTablesAreGiven) {
  FrameReader r;
  // The error code comes back in place of a count, so callers must check the value before using it
  // as a number of pictures.
  ASSERT_EQ(r.PictureCount(), Talvix::kNotOpen);
  EXPECT_EQ(
      r.GetLastFailureText(),
      std::string("PictureCount: ") +
          Talvix::detail::FindResultCode("FrameReader.PictureCount", Talvix::kNotOpen)->words);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FrameReaderBadCallTest,
    ::testing::Values(BadCall{"MissingFile", Talvix::kOpenFailed,
                              [](FrameReader& r, const std::string&) {
                                return r.Open("/nonexistent/clip.mp4");
                              }},
                      BadCall{"NullPath", Talvix::kInvalidArgument,
                              [](FrameReader& r, const std::string&) { return r.Open(nullptr); }},
                      BadCall{"Garbage", Talvix::kOpenFailed,
                              [](FrameReader& r, const std::string&) {
                                // The temporary string lives until the end of the full expression,
                                // so the pointer from c_str() stays valid for the whole Open call.
                                return r.Open(
                                    WriteBytes("reader-garbage.bin", RandomBytes(4096, 7)).c_str());
                              }},
                      BadCall{"AudioOnly", Talvix::kNoVideo,
                              [](FrameReader& r, const std::string&) {
                                return r.Open(MakeMedia("reader-audio.m4a",
                                                        "-f lavfi -i sine=duration=1 -c:a aac")
                                                  .c_str());
                              }},
                      BadCall{"AbsurdSize", Talvix::kPictureTooLarge,
                              [](FrameReader& r, const std::string& c) {
                                // The size is refused at Open, before a buffer is involved: one
                                // such BGR24 picture would take 100000 * 100000 * 3 bytes, which
                                // is 30 GB.
                                return r.Open(c.c_str(), 100000, 100000);
                              }},
                      BadCall{"OpenTwice", Talvix::kBusy,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                return r.Open(c.c_str());
                              }},
                      BadCall{"ReadBeforeOpen", Talvix::kNotOpen,
                              [](FrameReader& r, const std::string&) {
                                return r.Read(0, Buffer().data(), Buffer().size());
                              }},
                      BadCall{"CountBeforeOpen", Talvix::kNotOpen,
                              [](FrameReader& r, const std::string&) {
                                return static_cast<int>(r.PictureCount());
                              }},
                      BadCall{"NegativeNumber", Talvix::kPictureOutOfRange,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                return r.Read(-1, Buffer().data(), Buffer().size());
                              }},
                      BadCall{"NumberPastTheEnd", Talvix::kPictureOutOfRange,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                // The count is one past the last number: with 75 pictures, 75 is
                                // the smallest number that must be refused.
                                return r.Read(r.PictureCount(), Buffer().data(), Buffer().size());
                              }},
                      BadCall{"BatchWithOneBadNumber", Talvix::kPictureOutOfRange,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                // One bad number refuses the whole batch, although 1 and 2 exist.
                                // Three pictures would fit into the shared buffer, so the number
                                // is the only thing wrong.
                                const std::int64_t n[] = {1, 2, 1 << 30};
                                return r.ReadBatch(n, 3, Buffer().data(), Buffer().size());
                              }},
                      BadCall{"NanTime", Talvix::kInvalidTime,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                return r.ReadAt(std::nan(""), Buffer().data(), Buffer().size());
                              }},
                      BadCall{"InfiniteTime", Talvix::kInvalidTime,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                // Infinity is refused as a time, with kInvalidTime, and not
                                // treated as a time past the end, which is what 1e9 gets below.
                                return r.ReadAt(std::numeric_limits<double>::infinity(),
                                                Buffer().data(), Buffer().size(),
                                                TimeRule::FirstAtOrAfter);
                              }},
                      BadCall{"TimeBeforeTheFirstPicture", Talvix::kPictureOutOfRange,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                return r.ReadAt(-5.0, Buffer().data(), Buffer().size(),
                                                TimeRule::ShownAt);
                              }},
                      BadCall{"TimePastTheLastPicture", Talvix::kPictureOutOfRange,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                // The rule matters: ShownAt would have an answer for this time,
                                // the last picture, while FirstAtOrAfter has none.
                                return r.ReadAt(1e9, Buffer().data(), Buffer().size(),
                                                TimeRule::FirstAtOrAfter);
                              }},
                      BadCall{"NullBuffer", Talvix::kInvalidArgument,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                // The stated size is more than the 230400 bytes needed, so the
                                // null pointer is the cause and not the size.
                                return r.Read(3, nullptr, 1000000);
                              }},
                      BadCall{"BufferTooSmall", Talvix::kBufferTooSmall,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                // One byte short of a picture. The real buffer is larger, so this
                                // checks that the reader goes by the size it is told.
                                return r.Read(3, Buffer().data(), r.PictureBytes() - 1);
                              }},
                      BadCall{"BatchBufferTooSmall", Talvix::kBufferTooSmall,
                              [](FrameReader& r, const std::string& c) {
                                OpenGood(r, c);
                                const std::int64_t n[] = {1, 2};
                                // Two pictures need 460800 bytes but the size given is that of
                                // one; the batch is refused as a whole.
                                return r.ReadBatch(n, 2, Buffer().data(), r.PictureBytes());
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file cut short: the index ends where its packets end, and every picture the
// reader reports is either handed out or refused with kDecodeFailed.
TEST(FrameReaderTruncated, CutFilesAnswerForEveryPicture) {
  // MPEG-TS suits this test: it is a run of small packets without an index at the end, so a file
  // cut anywhere can still be opened and read up to the cut.
  const std::string whole =
      MakeMedia("seek-h264.ts", std::string(kSource) + "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25");
  const std::string bytes = ReadAll(whole);
  for (const double part : {0.3, 0.77}) {
    const std::string cut =
        WriteBytes("reader-cut-" + std::to_string(part) + ".ts",
                   bytes.substr(0, static_cast<std::size_t>(bytes.size() * part)));
    // The reference is decoded from the cut file, not from the whole one, as the pictures near the
    // cut depend on data that is gone.
    const auto ref = DecodeAll(cut, kW, kH);
    FrameReader r;
    ASSERT_EQ(r.Open(cut.c_str()), 0) << r.GetLastFailureText();
    const std::int64_t n = r.PictureCount();
    ASSERT_GT(n, 0) << r.GetLastFailureText();
    std::vector<std::uint8_t> px(r.PictureBytes());
    // Goes from n - 1 down to 0, so the damaged end comes first and every later read is a step
    // back. A failed decode at the end must not spoil the pictures read after it.
    for (std::int64_t i = n; i-- > 0;) {
      const int code = r.Read(i, px.data(), px.size());
      ASSERT_TRUE(code == 0 || code == Talvix::kDecodeFailed) << i << ": " << code;
      // Hashes are compared only if both sides count the same number of pictures. Otherwise number
      // i could mean different pictures on the two sides.
      if (code == 0 && static_cast<std::size_t>(i) < ref.size() &&
          n == static_cast<std::int64_t>(ref.size())) {
        EXPECT_EQ(Md5Hex(px.data(), px.size()), ref[static_cast<std::size_t>(i)].md5)
            << part << " picture " << i;
      }
    }
  }
}

}  // namespace

// ---- Cover art -----------------------------------------------------------------

namespace {

// The MP4 `src` with its moov box's udta (where the cover art lives) moved in front
// of its tracks, as some taggers write it: FFmpeg then lists the cover as stream 0.
// Offsets into mdat stay valid, as moov keeps its size.
std::string CoverListedFirst(const std::string& src) {
  // Reads a box's 32-bit big-endian size, which includes its 8-byte header: the bytes 00 00 01 2C
  // give 300. The casts to uint8_t keep bytes from 0x80 up from being sign-extended. The caller
  // must make sure that four bytes are there.
  auto box_size = [](const std::string& b, std::size_t at) {
    return (std::size_t(std::uint8_t(b[at])) << 24) | (std::size_t(std::uint8_t(b[at + 1])) << 16) |
           (std::size_t(std::uint8_t(b[at + 2])) << 8) | std::size_t(std::uint8_t(b[at + 3]));
  };
  const std::string bytes = ReadAll(src);
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += box_size(bytes, at)) {
    // Sizes 0 and 1 have special meanings in MP4 and are not handled here. Stopping also keeps a
    // size of 0 from repeating the loop forever at the same place.
    if (box_size(bytes, at) < 8) break;
    if (bytes.compare(at + 4, 4, "moov") != 0) continue;
    const std::size_t end = at + box_size(bytes, at);
    std::string udta, others;
    // Walks the boxes inside moov, starting after its header, and sorts them into udta and all
    // others. The others keep their order.
    for (std::size_t child = at + 8; child + 8 <= end && box_size(bytes, child) >= 8;
         child += box_size(bytes, child)) {
      const std::string box = bytes.substr(child, box_size(bytes, child));
      (box.compare(4, 4, "udta") == 0 ? udta : others) += box;
    }
    if (udta.empty()) break;
    // mvhd stays first.
    const std::size_t mvhd = box_size(others, 0);
    // Puts the file together again as moov header, mvhd, udta, remaining boxes and the rest of the
    // file. With an mvhd of 108 bytes, a trak of 600 and a udta of 98, the udta moves from offset
    // 716 to 116 within moov and the trak from 116 to 214, while moov still ends at 814. This
    // relies on mvhd being the first box in others.
    return bytes.substr(0, at + 8) + others.substr(0, mvhd) + udta + others.substr(mvhd) +
           bytes.substr(end);
  }
  // The unchanged bytes are still returned, so the caller gets a playable file, but the test is
  // already marked as failed.
  ADD_FAILURE() << src << " has no moov box with a udta";
  return bytes;
}

std::string CoverVideo() {
  // Cut to 1 s, which is 25 pictures. The cover files copy this stream without encoding it again,
  // so its decode serves as the reference for them.
  return MakeMedia("cover-video.mp4",
                   std::string(kSource) + "-t 1 -c:v libx264 -pix_fmt yuv420p -bf 2 -g 25");
}
std::string CoverPicture() {
  // At 200x200 the cover differs in size from the 320x240 video, so a player that took the wrong
  // stream would already show it in its frame width.
  return MakeMedia("cover-picture.png", "-f lavfi -i color=red:size=200x200 -frames:v 1");
}

struct CoverCase {
  const char* name;
  // A function, so the files are made when the test runs and not while the table is set up.
  std::string (*make)();  // the file
  int video_index;        // the video stream's index; -1: none
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

const CoverCase kCoverCases[] = {
    {"Mp4CoverAfterVideo",
     [] {
       // The cover is input 0 and the video input 1; mapping 1 first makes the video output stream
       // 0, and the disposition marks output stream 1 as the attached picture.
       return MakeMedia("cover-after.mp4",
                        "-i '" + CoverPicture() + "' -i '" + CoverVideo() +
                            "' -map 1 -map 0 -c copy -disposition:1 attached_pic");
     },
     0},
    {"Mp4CoverListedFirst",
     [] {
       // Mapping the cover first does not settle where it is listed on reading, as it is stored in
       // udta and not as a track. That is why the file is rewritten afterwards.
       const std::string tagged =
           MakeMedia("cover-tagged.mp4", "-i '" + CoverPicture() + "' -i '" + CoverVideo() +
                                             "' -map 0 -map 1 -c copy -disposition:0 attached_pic");
       return WriteBytes("cover-first.mp4", CoverListedFirst(tagged));
     },
     1},
    {"MkvCoverAttachment",
     [] {
       // Here the cover is a Matroska attachment. The muxer needs its MIME type, and FFmpeg uses
       // that type to present it as an attached picture stream.
       return MakeMedia("cover-attached.mkv", "-i '" + CoverVideo() + "' -attach '" +
                                                  CoverPicture() +
                                                  "' -metadata:s:t mimetype=image/png -c copy");
     },
     0},
    {"AudioWithCoverOnly",
     [] {
       // The only video stream is the cover, so a lookup that accepts any video stream would
       // succeed here where it must fail.
       return MakeMedia("cover-audio.mp4",
                        "-i '" + CoverPicture() +
                            "' -f lavfi -i sine=duration=1 -map 0 -map 1 -c:v copy "
                            "-c:a aac -disposition:0 attached_pic");
     },
     -1},
};

class CoverArtTest : public ::testing::TestWithParam<CoverCase> {};

// The player and the reader take the same stream: the video, never the picture
// attached to the file, wherever the container lists it.
TEST_P(CoverArtTest, PlayerAndReaderOpenTheVideoNotTheCover) {
  const CoverCase& c = GetParam();
  const std::string path = c.make();
  // The fixture is what it claims: the cover is a stream of its own, attached.
  std::string streams;
  // Prints one line per stream with index, type and the attached_pic flag, such as "0,video,0" for
  // the video and "1,video,1" for a cover listed after it.
  ASSERT_EQ(RunCommand("ffprobe -v error -show_entries stream=index,codec_type:stream_disposition="
                       "attached_pic -of csv=p=0 '" +
                           path + "'",
                       &streams),
            0);
  EXPECT_NE(streams.find("video,1"), std::string::npos) << streams;
  // Listed first, where a lookup that takes any video stream would take it.
  if (c.video_index == 1) {
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the cover's line.
    EXPECT_EQ(streams.rfind("0,video,1", 0), 0u) << streams;
  }

  Talvix::FFMpegFunc p;
  ASSERT_EQ(p.Init(), Talvix::kOk);
  ASSERT_EQ(p.OpenFile(path.c_str()), Talvix::kOk) << p.GetLastFailureText();
  FrameReader r;
  // Opening the file succeeds in the player even without a video, and the refusal comes from
  // StartStreaming. The reader looks for its stream in Open and refuses there, with a code of its
  // own.
  if (c.video_index < 0) {
    EXPECT_EQ(p.StartStreaming(0, 0), Talvix::kNoVideoStream);
    EXPECT_EQ(r.Open(path.c_str()), Talvix::kNoVideo);
    return;
  }
  const auto ref = DecodeAll(CoverVideo(), kW, kH);
  ASSERT_EQ(ref.size(), 25u);

  ASSERT_EQ(p.StartStreaming(0, 0), Talvix::kOk) << p.GetLastFailureText();
  EXPECT_EQ(p.GetFrameWidth(), kW);
  EXPECT_EQ(p.GetFrameHeight(), kH);
  Talvix::StreamInfo info;
  ASSERT_EQ(p.GetStreamInfo(&info), Talvix::kOk);
  // The index is the stream's place in the file, so it is 1 where the cover is listed first.
  EXPECT_EQ(info.StreamIndex, c.video_index);
  // The order is fixed: StartStreaming has to come before the thread is started, and the host then
  // plays what the thread delivers. The count check after StopThread fails if a picture was lost
  // or shown twice.
  ASSERT_EQ(p.StartThread(5000, true), Talvix::kOk);
  talvix_test::PictureHost host(p, kW, kH);
  const auto shown = host.PlayToEnd();
  p.StopThread(5000);
  // Must hold before the loop, which indexes ref with the numbers of the pictures shown.
  ASSERT_EQ(shown.size(), ref.size());
  for (std::size_t i = 0; i < shown.size(); ++i)
    EXPECT_EQ(shown[i].md5, ref[i].md5) << "player, picture " << i;

  ASSERT_EQ(r.Open(path.c_str()), 0) << r.GetLastFailureText();
  ASSERT_EQ(r.PictureCount(), static_cast<std::int64_t>(ref.size()));
  std::vector<std::uint8_t> px(r.PictureBytes());
  ASSERT_EQ(px.size(), std::size_t(kW) * kH * 3);
  // The first, a middle and the last of the 25 pictures.
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{13}, std::int64_t{24}}) {
    ASSERT_EQ(r.Read(n, px.data(), px.size()), 0) << r.GetLastFailureText();
    EXPECT_EQ(Md5Hex(px.data(), px.size()), ref[static_cast<std::size_t>(n)].md5)
        << "reader, picture " << n;
  }
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Containers, CoverArtTest, ::testing::ValuesIn(kCoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
