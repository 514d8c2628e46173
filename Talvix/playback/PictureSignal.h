// What WaitForPicture sleeps on: a counter the decoding thread advances after
// each announced picture and once more as it ends. A waiter reads the counter
// before it looks at the flags and sleeps only while the counter still holds
// that value, so no announcement or end falls between its check and its sleep.
#pragma once

#include <atomic>
#include <cstdint>

namespace Talvix::detail {

class PictureSignal {
 public:
  std::uint32_t Current() const noexcept { return events_.load(std::memory_order_acquire); }
  // After the state a waiter checks (FrameDecoded, Ending) has been written.
  void Advance() noexcept;
  // Sleeps while the counter is still `seen`, at most timeout_ms (< 0: no limit);
  // spurious returns are possible.
  void WaitPast(std::uint32_t seen, int timeout_ms) const noexcept;

  // Set by the thread just before its last act (ThreadStopped), cleared by
  // StartThread: a waiter that sees it waits for ThreadStopped itself.
  std::atomic<bool> Ending{false};

 private:
  std::atomic<std::uint32_t> events_{0};
  // Threads inside WaitPast: Advance wakes only when there are any.
  mutable std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace Talvix::detail
