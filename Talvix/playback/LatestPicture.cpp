#include "playback/LatestPicture.h"

#include <cstring>

#include "FFMpegFunc.h"
#include "core/PlayerImpl.h"
#include "core/ResultGuard.h"

namespace Talvix {
namespace detail {

void LatestPicture::Attach(const std::uint8_t* buffer, std::size_t bytes) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_ = buffer;
  bytes_ = buffer ? bytes : 0;
  serial_ = 0;
  ts_ = 0.0;
}

int LatestPicture::Copy(std::uint8_t* dst, std::size_t size, double* ts, std::uint64_t* serial) {
  copiers_waiting_.fetch_add(1, std::memory_order_seq_cst);
  int result = kOk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffer_) {
      result = kTrapped;
    } else if (serial_ == 0) {
      result = kNoPicture;
    } else if (!dst || size < bytes_) {
      result = kBufferTooSmall;
    } else {
      std::memcpy(dst, buffer_, bytes_);
      if (ts) *ts = ts_;
      if (serial) *serial = serial_;
    }
  }
  // Leave the waiters first, then count the copy: a thread that saw this copier
  // waiting is then sure to see the count change (see Publish).
  copiers_waiting_.fetch_sub(1, std::memory_order_seq_cst);
  copies_done_.fetch_add(1, std::memory_order_seq_cst);
  copies_done_.notify_all();
  return result;
}

}  // namespace detail

int FFMpegFunc::CopyLatestPicture(std::uint8_t* dst, std::size_t size, double* ts,
                                  std::uint64_t* serial) {
  Impl& d = *d_;
  return detail::GuardResult(kTrapped, [&] { return d.Playback.Latest.Copy(dst, size, ts, serial); });
}

}  // namespace Talvix
