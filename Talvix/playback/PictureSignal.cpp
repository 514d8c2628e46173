#include "playback/PictureSignal.h"

#include <chrono>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FFMpegFunc.h"
#include "core/FlagWait.h"
#include "core/PlayerImpl.h"
#include "core/ResultGuard.h"

namespace Talvix {
namespace detail {
namespace {
// std::atomic<uint32_t> is layout-compatible with uint32_t on every target we
// build for; the futex needs the address of that word.
std::uint32_t* WordOf(const std::atomic<std::uint32_t>& a) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&a));
}
}  // namespace

void PictureSignal::Advance() noexcept {
  events_.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, WordOf(events_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void PictureSignal::WaitPast(std::uint32_t seen, int timeout_ms) const noexcept {
  if (timeout_ms == 0) return;
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  // The kernel compares the word with `seen` before sleeping.
  syscall(SYS_futex, WordOf(events_), FUTEX_WAIT_PRIVATE, seen, timeout_ms < 0 ? nullptr : &ts,
          nullptr, 0);
}

}  // namespace detail

namespace {
// ThreadStopped's store wakes the wait at once; the step only bounds a sleep.
constexpr int kEndingStepMs = 100;
}  // namespace

int FFMpegFunc::WaitForPicture(int timeout) {
  Impl& d = *d_;
  return detail::GuardResult(kTrapped, [&] {
    using Clock = std::chrono::steady_clock;
    detail::PictureSignal& signal = d.Playback.Signal;
    const bool bounded = timeout >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeout : 0);
    auto left_ms = [&]() -> int {
      if (!bounded) return detail::kWaitForever;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    for (;;) {
      const std::uint32_t seen = signal.Current();
      // Acquire: the picture and its time are in place when the flag reads true.
      if (FrameDecoded.load(std::memory_order_acquire)) return kOk;
      if (ThreadStopped.load(std::memory_order_acquire)) return kThreadEnded;
      const int left = left_ms();
      if (bounded && left == 0) return kTimedOut;
      if (signal.Ending.load(std::memory_order_acquire)) {
        // The thread announces nothing more; its last act is ThreadStopped.
        detail::WaitForFlag(ThreadStopped, true, left, kEndingStepMs);
        if (FrameDecoded.load(std::memory_order_acquire)) return kOk;
        if (ThreadStopped.load(std::memory_order_acquire)) return kThreadEnded;
        return kTimedOut;
      }
      signal.WaitPast(seen, left);
    }
  });
}

}  // namespace Talvix
