// The picture buffer's guard. The decoding thread (or a conversion lane)
// converts into the buffer under it and CopyLatestPicture copies out under it, so
// a copy is always one whole picture, in either mode, from any host thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Talvix::detail {

class LatestPicture {
 public:
  // A new pipeline's buffer of `bytes` bytes (nullptr: none); no picture yet.
  void Attach(const std::uint8_t* buffer, std::size_t bytes) noexcept;

  // Runs `convert()` (the conversion into the buffer; false: nothing written)
  // while no copy reads the buffer, then records `ts` and a new serial.
  template <class Convert>
  bool Publish(double ts, Convert&& convert) {
    Hold hold(turns_);
    if (!convert()) return false;
    ts_ = ts;
    ++serial_;
    return true;
  }

  // The picture of time `ts` is in `buffer` now (the buffers were swapped): copies
  // read it from here on, and it has a new serial.
  void Republish(const std::uint8_t* buffer, double ts) noexcept {
    Hold hold(turns_);
    buffer_ = buffer;
    ts_ = ts;
    ++serial_;
  }

  // Copies the latest picture into dst: 0, or kTrapped (no buffer), kNoPicture,
  // kBufferTooSmall.
  int Copy(std::uint8_t* dst, std::size_t size, double* ts, std::uint64_t* serial);

 private:
  // Turns in the order they were asked for (a ticket lock): a copy waits for at
  // most the conversion under way and the copies asked for before it, the thread
  // for at most the copies asked for before its conversion, however eagerly either
  // side comes back. Nobody copying costs the thread two atomic additions per
  // picture and no system call.
  class Turns {
   public:
    void Take() noexcept;
    void Pass() noexcept;

   private:
    std::atomic<std::uint32_t> next_{0};
    // Acquire on taking, release on passing: what one holder wrote, the next sees.
    std::atomic<std::uint32_t> serving_{0};
  };
  struct Hold {
    explicit Hold(Turns& t) noexcept : turns(t) { turns.Take(); }
    ~Hold() { turns.Pass(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Turns& turns;
  };

  Turns turns_;
  const std::uint8_t* buffer_ = nullptr;  // these under a turn
  std::size_t bytes_ = 0;
  std::uint64_t serial_ = 0;  // 0: no picture yet
  double ts_ = 0.0;
};

}  // namespace Talvix::detail
