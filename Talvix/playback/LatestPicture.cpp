/*
 * Gives threads sharing one picture buffer turns by ticket, so replacing, filling and copying it
 * never overlap.
 */
#include "playback/LatestPicture.h"

#include <cstring>

#include "FFMpegFunc.h"

namespace Talvix::detail {

void LatestPicture::Turns::Take() noexcept {
  const std::uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
  // Only equality is tested, so the counters may wrap past 2^32 - 1 to 0.
  for (std::uint32_t now = serving_.load(std::memory_order_acquire); now != ticket;
       now = serving_.load(std::memory_order_acquire))
    serving_.wait(now, std::memory_order_acquire);
}

void LatestPicture::Turns::Pass() noexcept {
  serving_.fetch_add(1, std::memory_order_release);
  // Waiters hold different tickets, and waking only one could wake the wrong thread.
  serving_.notify_all();
}

void LatestPicture::Attach(const std::uint8_t* buffer, std::size_t bytes) noexcept {
  Hold hold(turns_);
  buffer_ = buffer;
  bytes_ = buffer ? bytes : 0;
  serial_ = 0;
  ts_ = 0.0;
}

int LatestPicture::Copy(std::uint8_t* dst, std::size_t size, double* ts, std::uint64_t* serial) {
  Hold hold(turns_);
  if (!buffer_) return kTrapped;
  if (serial_ == 0) return kNoPicture;
  // A refused copy leaves ts and serial untouched.
  if (!dst || size < bytes_) return kBufferTooSmall;
  std::memcpy(dst, buffer_, bytes_);
  if (ts) *ts = ts_;
  if (serial) *serial = serial_;
  return kOk;
}

}  // namespace Talvix::detail
