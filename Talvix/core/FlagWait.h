// Waiting for a Flag: every wait on one of the object's flags (thread start and
// stop, the picture acknowledgement, pauses, a reconnection's back-off) goes
// through WaitForFlag, so the deadline arithmetic exists once. The engine waits in
// three other ways, each for a reason a flag cannot serve:
// - PictureSignal (WaitForPicture): a host may wait on any thread, with the
//   thread's end as a second condition, so it sleeps on a counter the thread
//   advances with each announcement and at its end, not on FrameDecoded;
// - LatestPicture's turns (CopyLatestPicture): a ticket lock, so copies and
//   writes of the buffer take turns in arrival order;
// - ConvertLanes: a mutex and condition variables per lane, since a lane's job is
//   handed over with data (the picture, its time) under the lane's lock.
#pragma once

#include <chrono>

#include "FFMpegFunc.h"

namespace Talvix::detail {

inline constexpr int kWaitForever = -1;

// Waits until `flag` reads `want` (acquire) and returns true; returns false once
// `timeout_ms` have passed (kWaitForever: no limit; 0 or less: one check only) or
// as soon as `give_up()` is true. Sleeps on the flag at most `step_ms` at a time:
// a store to the flag wakes it at once, the step bounds the delay for conditions
// that change without a store to this flag.
template <class GiveUp>
bool WaitForFlag(const Flag& flag, bool want, int timeout_ms, int step_ms, GiveUp&& give_up) {
  using Clock = std::chrono::steady_clock;
  // The picture hand-over waits without a limit once per picture: no clock read then.
  const bool bounded = timeout_ms != kWaitForever;
  const auto deadline =
      bounded ? Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0)
              : Clock::time_point{};
  for (;;) {
    if (flag.load(std::memory_order_acquire) == want) return true;
    if (give_up()) return false;
    int nap = step_ms;
    if (bounded) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (left < nap) nap = static_cast<int>(left);
    }
    flag.WaitWhile(!want, nap);
  }
}

inline bool WaitForFlag(const Flag& flag, bool want, int timeout_ms, int step_ms) {
  return WaitForFlag(flag, want, timeout_ms, step_ms, [] { return false; });
}

}  // namespace Talvix::detail
