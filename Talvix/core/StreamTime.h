// Stream ticks and seconds: the one pair of conversions between a stream's time
// base and the seconds the interface speaks.
#pragma once

#include <cstdint>

#include "core/FfmpegApi.h"

namespace Talvix::detail {

// `ticks` of `tb` in seconds; 0.0 for AV_NOPTS_VALUE or a time base without a
// denominator.
inline double TicksToSeconds(std::int64_t ticks, AVRational tb) noexcept {
  return ticks == AV_NOPTS_VALUE || tb.den == 0 ? 0.0 : static_cast<double>(ticks) * av_q2d(tb);
}

// Seconds to ticks of `tb`, truncated toward zero (0.3 s at 1/10 is 2 ticks: the
// quotient is just below 3); infinity or absurd values are clamped to a tick far
// beyond any real stream that still leaves demuxers room for their own
// arithmetic, as converting them is undefined.
inline std::int64_t SecondsToTicks(double seconds, AVRational tb) noexcept {
  constexpr double kMaxTicks = 4.0e18;
  const double ticks = seconds / av_q2d(tb);
  return ticks < kMaxTicks ? static_cast<std::int64_t>(ticks)
                           : static_cast<std::int64_t>(kMaxTicks);
}

}  // namespace Talvix::detail
