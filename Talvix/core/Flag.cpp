// Flag waits sleep on a Linux futex keyed on the flag's word, so a store wakes the
// waiter at once instead of at its next poll.
#include "FFMpegFunc.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Talvix {
namespace {
// std::atomic<uint32_t> is layout-compatible with uint32_t on every target we
// build for; the futex needs the address of that word.
std::uint32_t* WordOf(const std::atomic<std::uint32_t>& a) {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&a));
}
}  // namespace

void Flag::WaitWhile(bool value, int timeout_ms) const noexcept {
  if (timeout_ms <= 0) return;
  const std::uint32_t expected = value ? 1u : 0u;
  // Pairs with the read-modify-write in NotifyWaiters (see there).
  waiters_.fetch_add(1, std::memory_order_acq_rel);
  if (state_.load(std::memory_order_acquire) == expected) {
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    // The kernel re-checks the word against `expected` before sleeping, so a store
    // between our load and the call is not missed.
    syscall(SYS_futex, WordOf(state_), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void Flag::WakeAll() noexcept {
  syscall(SYS_futex, WordOf(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace Talvix
