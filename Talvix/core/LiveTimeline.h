// Picture times of a live source across its reconnections. Each session a
// reopen brings starts its own clock, mostly at 0 again; a monitor that orders,
// paces or records pictures by their times wants them never to go back. So the
// first picture of a reopened session, and any picture whose time would lie
// before the last one shown, is given the last shown picture's time plus the
// time that passed on the wall clock between the two, and the pictures after it
// keep their distances from it. (Equal times stay equal: several slices of one
// picture.) Example: the last
// picture before a server went away at 12.40 s, the first after it 3.1 s later
// at 0.00 s of its session: it is shown at 15.50 s, the next at 15.54 s.
//
// Only the decoding thread uses it (and OpenFile, before any thread runs); a
// source that was never reopened keeps its own times (the shift is 0).
#pragma once

#include <chrono>

namespace Talvix::detail {

class LiveTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  // A reopen brought a new session: its first picture sets the shift.
  void SessionRestarted() noexcept {
    restarted_ = true;
    previous_shift_ = shift_;
  }

  // The time to show a picture at `session_ts` seconds of its session's clock;
  // `earlier_session`: it was decoded before the reopen (still queued then), so
  // the shift of its own session applies.
  double Continue(double session_ts, bool earlier_session = false,
                  Clock::time_point now = Clock::now()) noexcept {
    if (earlier_session) {
      const double ts = session_ts + previous_shift_;
      return Shown(shown_ && ts < last_ts_ ? last_ts_ + StepSinceLast(now) : ts, now);
    }
    // A new session's clock, and also one that jumps back within a session (an
    // RTSP session's times are set anew by the server's first sender report,
    // which may come after the first pictures of a reopen).
    if (shown_ && (restarted_ || session_ts + shift_ < last_ts_))
      shift_ = last_ts_ + StepSinceLast(now) - session_ts;
    restarted_ = false;
    return Shown(session_ts + shift_, now);
  }

  // What Continue adds to the current session's times.
  double Shift() const noexcept { return shift_; }

 private:
  // The wall-clock time since the last picture shown, at least a millisecond: two
  // pictures decoded in one burst still get times that go forward.
  double StepSinceLast(Clock::time_point now) const noexcept {
    const double gap = std::chrono::duration<double>(now - last_wall_).count();
    return gap > kMinStep ? gap : kMinStep;
  }
  static constexpr double kMinStep = 0.001;

  double Shown(double ts, Clock::time_point now) noexcept {
    last_ts_ = ts;
    last_wall_ = now;
    shown_ = true;
    return ts;
  }

  bool restarted_ = false;
  bool shown_ = false;
  double shift_ = 0.0;
  double previous_shift_ = 0.0;
  double last_ts_ = 0.0;
  Clock::time_point last_wall_{};
};

}  // namespace Talvix::detail
