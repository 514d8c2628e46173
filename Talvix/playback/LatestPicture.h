// The picture buffer's guard. The decoding thread converts into the buffer under
// it and CopyLatestPicture copies out under it, so a copy is always one whole
// picture, in either mode, from any host thread. Nobody copying costs the thread
// one uncontended lock per picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Talvix::detail {

class LatestPicture {
 public:
  // A new pipeline's buffer of `bytes` bytes (nullptr: none); no picture yet.
  void Attach(const std::uint8_t* buffer, std::size_t bytes) noexcept;

  // Runs `convert()` (the conversion into the buffer; false: nothing written)
  // while no copy reads the buffer, then records `ts` and a new serial. Copiers
  // already waiting go first, so a copy waits for at most one conversion however
  // fast the pictures come; the thread waits for at most one copy.
  template <class Convert>
  bool Publish(double ts, Convert&& convert) {
    const std::uint32_t done = copies_done_.load(std::memory_order_seq_cst);
    if (copiers_waiting_.load(std::memory_order_seq_cst) > 0)
      copies_done_.wait(done, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!convert()) return false;
    ts_ = ts;
    ++serial_;
    return true;
  }

  // Copies the latest picture into dst: 0, or kTrapped (no buffer), kNoPicture,
  // kBufferTooSmall.
  int Copy(std::uint8_t* dst, std::size_t size, double* ts, std::uint64_t* serial);

 private:
  std::mutex mutex_;
  const std::uint8_t* buffer_ = nullptr;  // guarded by mutex_
  std::size_t bytes_ = 0;                 // guarded by mutex_
  std::uint64_t serial_ = 0;              // guarded by mutex_; 0: no picture yet
  double ts_ = 0.0;                       // guarded by mutex_
  // Copiers between their arrival and the end of their copy; the thread defers
  // its next conversion to them once. seq_cst with copies_done_: a thread that
  // sees a waiter also sees the count move when that waiter has copied.
  std::atomic<int> copiers_waiting_{0};
  std::atomic<std::uint32_t> copies_done_{0};
};

}  // namespace Talvix::detail
