// Where a playback's pictures are converted (ConvertLanes::PlaceFor), as a table:
// which sources get lanes, and which convert on the decoding thread on one thread
// (the floor's way) or on libswscale's slice threads, and on what threads each
// lane converts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "playback/ConvertLanes.h"

extern "C" {
#include <libavutil/cpu.h>
}

using Talvix::detail::ConverterThreads;
using Talvix::detail::ConvertLanes;

namespace {

struct PlaceCase {
  const char* name;
  bool live;
  bool decoder_threaded;
  int queue;
  int src_w, src_h, out_w, out_h;
  int want_lanes;  // -1: several, as the cores allow
  ConverterThreads want_threads;
  ConverterThreads want_lane_threads;
};

class ConversionPlacement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(ConversionPlacement, LanesAndThreads) {
  const PlaceCase& c = GetParam();
  if (av_cpu_count() < 2) GTEST_SKIP() << "one core: no lane anywhere";
  const ConvertLanes::Placement got = ConvertLanes::PlaceFor(c.live, c.decoder_threaded, c.queue,
                                                             c.src_w, c.src_h, c.out_w, c.out_h);
  if (c.want_lanes >= 0) {
    EXPECT_EQ(got.lanes, c.want_lanes);
  } else {
    EXPECT_GE(got.lanes, 1);
    EXPECT_LE(got.lanes, std::min(ConvertLanes::kMaxLanes, c.queue));
  }
  EXPECT_EQ(got.decoding_thread, c.want_threads);
  EXPECT_EQ(got.lane_threads, c.want_lane_threads);
}

constexpr auto kOne = ConverterThreads::One;
constexpr auto kSlices = ConverterThreads::Slices;
constexpr auto kAnySize = ConverterThreads::AnySize;
const PlaceCase kCases[] = {
    // A camera: converted as it comes, on slice threads, whatever its decoder.
    {"live_scaled", true, false, 1, 1280, 720, 640, 360, 0, kSlices, kOne},
    {"live_source_size", true, true, 1, 1920, 1080, 1920, 1080, 0, kSlices, kOne},
    // MJPEG (a decoder without threads) scaled: one thread decodes and converts.
    {"threadless_scaled", false, false, 4, 1280, 720, 640, 360, 0, kOne, kOne},
    {"threadless_scaled_large", false, false, 4, 3840, 2160, 640, 360, 0, kOne, kOne},
    // At its own size the format change is cheap: a lane overlaps it with the decode.
    // (its conversions on slice threads where the rows allow, see PictureConverter)
    {"threadless_source_size", false, false, 4, 1280, 720, 1280, 720, 1, kAnySize, kAnySize},
    {"large_source_size", false, true, 4, 1920, 1080, 1920, 1080, 1, kAnySize, kAnySize},
    // Small pictures scaled: two lanes of one thread each, side by side.
    {"small_scaled", false, true, 4, 854, 480, 640, 360, 2, kSlices, kOne},
    {"small_scaled_short_queue", false, true, 1, 854, 480, 640, 360, 1, kSlices, kOne},
    {"large_scaled", false, true, 4, 1920, 1080, 640, 360, -1, kSlices, kOne},
    {"large_scaled_short_queue", false, true, 1, 1920, 1080, 640, 360, 1, kSlices, kOne},
    // No queue to convert ahead from: the decoding thread converts, as the floor does.
    {"no_queue", false, true, 0, 854, 480, 640, 360, 0, kOne, kOne},
};

INSTANTIATE_TEST_SUITE_P(Sources, ConversionPlacement, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
