#include "playback/PictureSignal.h"

#include <chrono>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Talvix::detail {
namespace {
// std::atomic<uint32_t> is layout-compatible with uint32_t on every target we
// build for; the futex needs the address of that word.
std::uint32_t* WordOf(const std::atomic<std::uint32_t>& a) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&a));
}
}  // namespace

void PictureSignal::Advance() noexcept {
  events_.fetch_add(1, std::memory_order_seq_cst);
  // Most hosts never call WaitForPicture (they poll or wait on FrameDecoded): no
  // system call per picture for them. Both read-modify-writes are seq_cst, as is
  // the waiter's increment: either the waiter is seen here, or the waiter's sleep
  // (which the kernel takes only while the counter is still `seen`) sees the new
  // count.
  if (waiters_.fetch_add(0, std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, WordOf(events_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void PictureSignal::WaitPast(std::uint32_t seen, int timeout_ms) const noexcept {
  if (timeout_ms == 0) return;
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  // The kernel compares the word with `seen` before sleeping.
  syscall(SYS_futex, WordOf(events_), FUTEX_WAIT_PRIVATE, seen, timeout_ms < 0 ? nullptr : &ts,
          nullptr, 0);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace Talvix::detail
