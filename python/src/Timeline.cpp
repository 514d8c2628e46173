#include "Timeline.h"

#include <cmath>

namespace talvix_py {

Timeline::Timeline(const Talvix::StreamInfo& info) : start_(info.StartTime) {
  const double nominal = info.NominalFrameRate;
  const double average = info.AverageFrameRate;
  // r_frame_rate is the rate every timestamp fits; on a variable-rate stream it is
  // a multiple of the real rate (or the time base), so only an average that
  // agrees with it confirms that it counts pictures.
  if (nominal > 0.0 && (average <= 0.0 || std::fabs(average - nominal) <= 0.01 * nominal))
    rate_ = nominal;
  else if (average > 0.0)
    rate_ = average;
  if (!std::isfinite(start_)) start_ = 0.0;
}

std::optional<std::int64_t> Timeline::Frame(double time) const {
  if (!(rate_ > 0.0) || !std::isfinite(time)) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(Position(time) * rate_));
}

}  // namespace talvix_py
