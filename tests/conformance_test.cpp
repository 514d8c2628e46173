// Every picture the host gets equals ffmpeg's own conversion of the same picture,
// byte for byte: widths 1 to 66 and the common odd ones, output sizes, pixel
// formats, codecs, colour tags and ranges. The oracle is the ffmpeg CLI with the
// same scaler (its auto-inserted scale filter is bicubic, like ours; an explicit
// scale filter is told flags=bicubic), reading the same tags, with
// -fps_mode passthrough so that it gives exactly the decoded pictures. Built with
// TALVIX_CONFORMANCE_SLOW, the file holds the 4K cases instead (conformance_slow_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

namespace {

using talvix_test::MakeMedia;
using talvix_test::RunCommand;

struct Case {
  std::string name;  // also the media file's name
  std::string make;  // ffmpeg arguments making the clip (its extension last, after '|')
  int out_w = 0;     // 0: the source's own size
  int out_h = 0;
  bool legacy = false;             // Talvix::ColorConversion::Bt601Legacy
  bool warm = false;               // the process plays other clips first
  std::string format = "bgr24";    // the output format, by ffmpeg's name
  std::string scaler = "bicubic";  // the scaler, by ffmpeg's name
  int turn = 0;                    // SetAutoRotate: the clip's clockwise turn upright (90 or 270)
};

struct OutputChoice {
  const char* name;
  Talvix::OutputFormat format;
  int bytes_per_pixel;
};
const OutputChoice kOutputChoices[] = {{"bgr24", Talvix::OutputFormat::Bgr24, 3},
                                       {"rgb24", Talvix::OutputFormat::Rgb24, 3},
                                       {"gray", Talvix::OutputFormat::Gray8, 1},
                                       {"bgra", Talvix::OutputFormat::Bgra, 4},
                                       {"rgba", Talvix::OutputFormat::Rgba, 4}};
const OutputChoice& ChoiceOf(const Case& c) {
  for (const OutputChoice& o : kOutputChoices)
    if (c.format == o.name) return o;
  ADD_FAILURE() << "no output format " << c.format;
  return kOutputChoices[0];
}

struct ScalerChoice {
  const char* name;
  Talvix::Scaler scaler;
};
const ScalerChoice kScalerChoices[] = {{"bicubic", Talvix::Scaler::Bicubic},
                                       {"bilinear", Talvix::Scaler::Bilinear},
                                       {"area", Talvix::Scaler::Area},
                                       {"fast_bilinear", Talvix::Scaler::FastBilinear},
                                       {"lanczos", Talvix::Scaler::Lanczos}};
Talvix::Scaler ScalerOf(const Case& c) {
  for (const ScalerChoice& o : kScalerChoices)
    if (c.scaler == o.name) return o.scaler;
  ADD_FAILURE() << "no scaler " << c.scaler;
  return Talvix::Scaler::Bicubic;
}

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// testsrc2 of w x h, 3 pictures at 10/s (the source makes even sizes of at least
// 16 x 16 only: other sizes are cut from one).
std::string Source(int w, int h) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (w % 2 == 0 && h % 2 == 0 && w >= 16 && h >= 16)
    return "-f lavfi -i testsrc2=size=" + size + ":rate=10:duration=0.3 ";
  const int base_w = std::max(16, w + w % 2), base_h = std::max(16, h + h % 2);
  return "-f lavfi -i testsrc2=size=" + std::to_string(base_w) + "x" + std::to_string(base_h) +
         ":rate=10:duration=0.3 -vf format=yuv444p,crop=" + std::to_string(w) + ":" +
         std::to_string(h) + ":0:0 ";
}

std::string MediaFor(const Case& c) {
  const std::size_t bar = c.make.rfind('|');
  const std::string ext = c.make.substr(bar + 1);
  if (c.turn == 0) return MakeMedia("conf-" + c.name + ext, c.make.substr(0, bar));
  // A display matrix is written when the stream is copied (the mp4 muxer's "rotate"
  // tag; FFmpeg 5.1 reads a tag of 90 as a turn of 270 upright).
  const std::string plain = MakeMedia("conf-sideways" + ext, c.make.substr(0, bar));
  const std::string tag = c.turn == 270 ? "90" : "270";
  return MakeMedia("conf-sideways-" + tag + ext,
                   "-i '" + plain + "' -c copy -metadata:s:v rotate=" + tag);
}

struct Geometry {
  int w = 0;
  int h = 0;
};

Geometry ProbeSize(const std::string& path) {
  std::string out;
  EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                       "-of csv=p=0:s=x '" +
                           path + "'",
                       &out),
            0);
  Geometry g;
  std::sscanf(out.c_str(), "%dx%d", &g.w, &g.h);
  return g;
}

// ffmpeg's pictures in the case's output format, one string each. A turned clip is
// scaled in its stored orientation and then transposed, as the engine does.
std::vector<std::string> OraclePictures(const Case& c, const std::string& path, int w, int h) {
  const bool quarter = c.turn == 90 || c.turn == 270;
  std::string filter;
  if (c.out_w > 0 || c.scaler != "bicubic" || quarter) {
    const int sw = quarter ? h : w, sh = quarter ? w : h;
    filter = "scale=" + std::to_string(sw) + ":" + std::to_string(sh) + ":flags=" + c.scaler;
  }
  if (c.legacy) {
    // libswscale's defaults: BT.601 and the range of the pixel format's name.
    filter += std::string(filter.empty() ? "scale=flags=bicubic" : "") + ":in_color_matrix=bt601";
  }
  if (quarter)
    filter += ",format=" + c.format + ",transpose=" + (c.turn == 90 ? "clock" : "cclock");
  const std::string cmd =
      std::string("ffmpeg -nostdin -loglevel error ") + (quarter ? "-noautorotate " : "") + "-i '" +
      path + "' -map 0:v:0 -fps_mode passthrough " +
      (filter.empty() ? "" : "-vf '" + filter + "' ") + "-pix_fmt " + c.format + " -f rawvideo -";
  std::string raw;
  EXPECT_EQ(RunCommand(cmd, &raw), 0) << cmd;
  const std::size_t size = static_cast<std::size_t>(w) * h * ChoiceOf(c).bytes_per_pixel;
  std::vector<std::string> pictures;
  for (std::size_t at = 0; size > 0 && at + size <= raw.size(); at += size)
    pictures.push_back(raw.substr(at, size));
  EXPECT_EQ(raw.size() % std::max<std::size_t>(size, 1), 0u) << cmd;
  return pictures;
}

// Our pictures, played synchronized from the start.
std::vector<std::string> EnginePictures(const Case& c, const std::string& path, int w, int h) {
  Talvix::FFMpegFunc p;
  p.Init();
  std::vector<std::string> pictures;
  if (p.OpenFile(path.c_str()) != Talvix::kOk) {
    ADD_FAILURE() << "OpenFile " << path;
    return pictures;
  }
  if (c.legacy) {
    EXPECT_EQ(p.SetColorConversion(Talvix::ColorConversion::Bt601Legacy), Talvix::kOk);
  }
  const OutputChoice& out = ChoiceOf(c);
  EXPECT_EQ(p.SetOutputFormat(out.format), Talvix::kOk);
  EXPECT_EQ(p.SetScaler(ScalerOf(c)), Talvix::kOk);
  EXPECT_EQ(p.SetAutoRotate(c.turn != 0), Talvix::kOk);
  EXPECT_EQ(p.StartStreaming(c.out_w, c.out_h), Talvix::kOk) << p.GetLastFailureText();
  const std::size_t size = static_cast<std::size_t>(w) * h * out.bytes_per_pixel;
  Talvix::StreamInfo info;
  EXPECT_EQ(p.GetStreamInfo(&info), Talvix::kOk);
  EXPECT_EQ(info.OutputWidth, w);
  EXPECT_EQ(info.OutputHeight, h);
  EXPECT_EQ(info.OutputBytes, size);
  EXPECT_EQ(info.Rotation, c.turn);
  Talvix::PictureLayout layout;
  EXPECT_EQ(p.GetPictureLayout(&layout), Talvix::kOk);
  EXPECT_EQ(layout.Format, out.format);
  EXPECT_EQ(layout.BytesPerPixel, out.bytes_per_pixel);
  EXPECT_EQ(layout.Stride, w * out.bytes_per_pixel);
  EXPECT_EQ(layout.Bytes, size);
  EXPECT_EQ(p.StartThread(5000, true), Talvix::kOk);
  talvix_test::PictureHost host(p);
  while (host.Next(nullptr, std::chrono::milliseconds(10000), [&](const std::uint8_t* px) {
    pictures.emplace_back(reinterpret_cast<const char*>(px), size);
  })) {
  }
  p.StopThread(5000);
  p.StopStreaming();
  p.CloseFile();
  return pictures;
}

// Where two pictures differ: how many bytes, which columns, by how many levels.
std::string Difference(const std::string& ours, const std::string& theirs, int w, int bpp) {
  std::size_t bytes = 0;
  int first_col = w, last_col = -1, max_levels = 0;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    ++bytes;
    const int col =
        static_cast<int>(i / static_cast<std::size_t>(bpp) % static_cast<std::size_t>(w));
    first_col = std::min(first_col, col);
    last_col = std::max(last_col, col);
    max_levels = std::max(max_levels, std::abs(static_cast<std::uint8_t>(ours[i]) -
                                               static_cast<std::uint8_t>(theirs[i])));
  }
  std::ostringstream os;
  os << bytes << " bytes differ, columns " << first_col << ".." << last_col << ", up to "
     << max_levels << " levels";
  return os.str();
}

// Plays a few other clips (different sizes and formats) so that the heap holds
// other pictures' bytes.
void PlayOtherClips() {
  const std::string a =
      MakeMedia("conf-other-a.mkv", Source(640, 360) + "-c:v ffv1 -pix_fmt yuv444p");
  const std::string b = MakeMedia(
      "conf-other-b.mp4", Source(854, 480) + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  for (const std::string& path : {a, b}) {
    Case other{"other", "", 0, 0};
    const Geometry g = ProbeSize(path);
    EXPECT_FALSE(EnginePictures(other, path, g.w, g.h).empty());
  }
}

class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, EveryPictureEqualsFfmpegs) {
  const Case& c = GetParam();
  if (c.warm) PlayOtherClips();
  const std::string path = MediaFor(c);
  const Geometry source = ProbeSize(path);
  ASSERT_GT(source.w, 0);
  const bool quarter = c.turn == 90 || c.turn == 270;
  const int w = c.out_w > 0 ? c.out_w : quarter ? source.h : source.w;
  const int h = c.out_h > 0 ? c.out_h : quarter ? source.w : source.h;
  const std::vector<std::string> theirs = OraclePictures(c, path, w, h);
  const std::vector<std::string> ours = EnginePictures(c, path, w, h);
  ASSERT_FALSE(theirs.empty());
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_TRUE(ours[i] == theirs[i])
        << "picture " << i << " of " << w << "x" << h << ": "
        << Difference(ours[i], theirs[i], w, ChoiceOf(c).bytes_per_pixel);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

std::string H264(const std::string& extra = "") {
  return "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + extra + "|.mp4";
}

#ifdef TALVIX_CONFORMANCE_SLOW
// 4K widths (built as conformance_slow_test, which holds these cases only): the two
// common ones, which are multiples of 16, and odd ones beside them whose last pixels
// take the right edge's second conversion (3842 = 240 x 16 + 2, 3850 = 240 x 16 +
// 10), at the source's size, in a 4-byte format, and scaled down and up.
const Case kFourK[] = {
    {"s3840x2160", Source(3840, 2160) + H264()},
    {"s4096x2160", Source(4096, 2160) + H264()},
    {"s3842x2160", Source(3842, 2160) + H264()},
    {"s3850x2160", Source(3850, 2160) + H264()},
    {"s3842x2160_bgra", Source(3842, 2160) + H264(), 0, 0, false, false, "bgra"},
    {"s3842x2160_to_1366x768", Source(3842, 2160) + H264(), 1366, 768},
    {"s854x480_to_3842x2160", Source(854, 480) + H264(), 3842, 2160},
};
INSTANTIATE_TEST_SUITE_P(FourK, Conformance, ::testing::ValuesIn(kFourK), CaseName);

#else
// Widths 1 to 66, each: FFV1 keeps any size, yuv420p (odd widths: chroma rounded up).
std::vector<Case> Widths() {
  std::vector<Case> cases;
  for (int w = 1; w <= 66; ++w)
    cases.push_back({"w" + std::to_string(w), Source(w, 6) + "-c:v ffv1 -pix_fmt yuv420p|.mkv"});
  return cases;
}

// Common sizes whose width is no multiple of 16, and one that is next to one.
const Case kSizes[] = {
    {"s854x480", Source(854, 480) + H264()},
    {"s1366x768", Source(1366, 768) + H264()},
    {"s1918x1080", Source(1918, 1080) + H264()},
    {"s642x480", Source(642, 480) + H264()},
    {"s850x480", Source(850, 480) + H264()},
    {"s322x240", Source(322, 240) + H264()},
    {"s641x479", Source(641, 479) + "-c:v ffv1 -pix_fmt yuv420p|.mkv"},
    {"s33x17", Source(33, 17) + "-c:v ffv1 -pix_fmt yuv420p|.mkv"},
    {"s854x480_after_others", Source(854, 480) + H264(), 0, 0, false, true},
};

// Output sizes, from an 854x480 source.
const Case kOutputs[] = {
    {"o641x479", Source(854, 480) + H264(), 641, 479},
    {"o33x17", Source(854, 480) + H264(), 33, 17},
    {"o1x1", Source(854, 480) + H264(), 1, 1},
    {"o1366x768", Source(854, 480) + H264(), 1366, 768},
    {"o640x360", Source(854, 480) + H264(), 640, 360},
};

// Pixel formats as decoded, at a width that is no multiple of 16 (stored raw
// where no codec keeps the format).
const Case kFormats[] = {
    {"f_yuv420p", Source(70, 30) + "-c:v rawvideo -pix_fmt yuv420p|.nut"},
    {"f_yuvj420p", Source(70, 30) + "-c:v mjpeg -pix_fmt yuvj420p|.avi"},
    {"f_yuv422p", Source(70, 30) + "-c:v rawvideo -pix_fmt yuv422p|.nut"},
    {"f_yuv444p", Source(70, 30) + "-c:v rawvideo -pix_fmt yuv444p|.nut"},
    {"f_nv12", Source(70, 30) + "-c:v rawvideo -pix_fmt nv12|.nut"},
    {"f_gray", Source(70, 30) + "-c:v rawvideo -pix_fmt gray|.nut"},
    {"f_yuv420p10le", Source(70, 30) + "-c:v rawvideo -pix_fmt yuv420p10le|.nut"},
    {"f_rgb24", Source(70, 30) + "-c:v rawvideo -pix_fmt rgb24|.nut"},
    {"f_pal8", Source(70, 30) + "-c:v rawvideo -pix_fmt pal8|.avi"},
    {"f_yuv422p_scaled", Source(70, 30) + "-c:v rawvideo -pix_fmt yuv422p|.nut", 51, 23},
    {"f_yuv420p10le_scaled", Source(70, 30) + "-c:v rawvideo -pix_fmt yuv420p10le|.nut", 51, 23},
};

// Codecs, at 326x180 (326 = 20 x 16 + 6).
const Case kCodecs[] = {
    {"c_h264", Source(326, 180) + H264()},
    {"c_hevc",
     Source(326, 180) +
         "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p|.mp4"},
    {"c_vp9",
     Source(326, 180) + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p|.webm"},
    {"c_av1", Source(326, 180) + "-c:v libsvtav1 -preset 12 -pix_fmt yuv420p|.mkv"},
    {"c_mpeg4", Source(326, 180) + "-c:v mpeg4 -pix_fmt yuv420p|.mp4"},
    {"c_mjpeg", Source(326, 180) + "-c:v mjpeg -pix_fmt yuvj422p|.mkv"},
    // A decoder without threads, scaled: decoded and converted on one thread.
    {"c_mjpeg_scaled", Source(854, 480) + "-c:v mjpeg -pix_fmt yuvj422p|.avi", 640, 360},
    {"c_prores", Source(326, 180) + "-c:v prores_ks -profile:v 0|.mov"},
    {"c_ffv1", Source(326, 180) + "-c:v ffv1 -pix_fmt yuv422p|.mkv"},
};

// Colour tags (H.264 carries them in its stream), at the source's size and scaled.
std::string Tagged(const std::string& space, const std::string& range) {
  return Source(326, 180) + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -colorspace " + space +
         " -color_primaries " +
         (space == "bt2020nc"    ? "bt2020"
          : space == "smpte170m" ? "smpte170m"
                                 : "bt709") +
         " -color_trc " +
         (space == "bt2020nc"    ? "bt2020-10"
          : space == "smpte170m" ? "smpte170m"
                                 : "bt709") +
         " -color_range " + range + "|.mp4";
}
const Case kColours[] = {
    {"t_untagged", Source(326, 180) + H264()},
    {"t_bt709", Tagged("bt709", "tv")},
    {"t_bt709_scaled", Tagged("bt709", "tv"), 160, 90},
    {"t_bt2020nc", Tagged("bt2020nc", "tv")},
    {"t_smpte170m", Tagged("smpte170m", "tv")},
    {"t_full_range", Tagged("bt709", "pc")},
    {"t_full_range_scaled", Tagged("bt709", "pc"), 160, 90},
    // H.264 decodes a full-range stream as yuvj420p; FFV1 keeps yuv420p, flagged.
    {"t_full_range_601", Source(326, 180) + H264("-color_range pc")},
    {"t_yuv420p_full_range", Source(326, 180) + "-c:v ffv1 -pix_fmt yuv420p -color_range pc|.mkv"},
    {"t_yuv420p_full_range_709",
     Source(326, 180) + "-c:v ffv1 -pix_fmt yuv420p -colorspace bt709 -color_range pc|.mkv"},
    {"t_fcc", Tagged("fcc", "tv")},
    {"t_smpte240m", Tagged("smpte240m", "tv")},
    {"t_bt709_10bit", Source(326, 180) + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le "
                                         "-colorspace bt709 -color_range tv|.mp4"},
    // The legacy answer: BT.601 whatever the tag.
    {"t_bt709_legacy", Tagged("bt709", "tv"), 0, 0, true},
    {"t_bt709_legacy_scaled", Tagged("bt709", "tv"), 160, 90, true},
    {"t_untagged_legacy", Source(326, 180) + H264(), 0, 0, true},
};

// Each output format and each scaler, from a BT.709 clip of a width that is no
// multiple of 16, at its own size and scaled to odd sizes.
std::vector<Case> OutputsAndScalers() {
  std::vector<Case> cases;
  for (const OutputChoice& o : kOutputChoices) {
    Case c{std::string("fmt_") + o.name, Tagged("bt709", "tv")};
    c.format = o.name;
    cases.push_back(c);
    c.name += "_scaled";
    c.out_w = 161;
    c.out_h = 91;
    cases.push_back(c);
  }
  for (const ScalerChoice& o : kScalerChoices) {
    Case c{std::string("scaler_") + o.name, Source(326, 180) + H264(), 161, 91};
    c.scaler = o.name;
    cases.push_back(c);
    c.name += "_up";
    c.out_w = 641;
    c.out_h = 359;
    cases.push_back(c);
  }
  return cases;
}

// A clip stored sideways (161x97, 4:4:4 so that H.264 keeps the odd size), with a
// display matrix asking for a turn of 90 or 270 (MediaFor).
std::vector<Case> Turns() {
  std::vector<Case> cases;
  for (const int turn : {90, 270}) {
    const std::string name = "turn" + std::to_string(turn);
    Case c{name, Source(161, 97) + "-c:v libx264 -preset ultrafast -pix_fmt yuv444p|.mp4"};
    c.turn = turn;
    cases.push_back(c);
    c.name = name + "_scaled";
    c.out_w = 41;
    c.out_h = 33;
    cases.push_back(c);
    c.name = name + "_gray";
    c.out_w = c.out_h = 0;
    c.format = "gray";
    cases.push_back(c);
    c.name = name + "_rgba_scaled";
    c.out_w = 41;
    c.out_h = 33;
    c.format = "rgba";
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Widths, Conformance, ::testing::ValuesIn(Widths()), CaseName);
INSTANTIATE_TEST_SUITE_P(Sizes, Conformance, ::testing::ValuesIn(kSizes), CaseName);
INSTANTIATE_TEST_SUITE_P(Outputs, Conformance, ::testing::ValuesIn(kOutputs), CaseName);
INSTANTIATE_TEST_SUITE_P(Formats, Conformance, ::testing::ValuesIn(kFormats), CaseName);
INSTANTIATE_TEST_SUITE_P(Codecs, Conformance, ::testing::ValuesIn(kCodecs), CaseName);
INSTANTIATE_TEST_SUITE_P(Colours, Conformance, ::testing::ValuesIn(kColours), CaseName);
INSTANTIATE_TEST_SUITE_P(OutputsAndScalers, Conformance, ::testing::ValuesIn(OutputsAndScalers()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Turns, Conformance, ::testing::ValuesIn(Turns()), CaseName);
#endif

}  // namespace
