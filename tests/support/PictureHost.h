// The tests' one host loop: wait for a picture, look at it, acknowledge it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FFMpegFunc.h"

namespace talvix_test {

// One picture as the host saw it.
struct Shown {
  double time = 0.0;
  std::string md5;  // of the whole buffer; empty when the host does not hash
};

// A host of one player. It sleeps in WaitForPicture, reads the picture while it is
// announced and clears FrameDecoded. In synchronized mode the buffer is stable
// until then; free-running it is not, so a free-running host should not hash.
class PictureHost {
 public:
  // How the host gives a picture back: clearing FrameDecoded, or AcknowledgePicture
  // (with two buffers it may take the next picture at once).
  enum class Acknowledge { ClearFlag, Call };
  // `w` x `h`: the output size, for the md5 of the buffer (0 x 0: no md5).
  PictureHost(Talvix::FFMpegFunc& p, int w, int h, Acknowledge how = Acknowledge::ClearFlag)
      : p_(p), bytes_(std::size_t(w) * h * 3), how_(how) {}
  explicit PictureHost(Talvix::FFMpegFunc& p) : PictureHost(p, 0, 0) {}

  // Waits up to `timeout` for the next picture, records it in *shown, lets
  // `inspect` see the buffer while it is held, then acknowledges it. False when
  // none came in time or the thread ended with none announced.
  bool Next(Shown* shown = nullptr,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
            const std::function<void(const std::uint8_t*)>& inspect = nullptr);

  // Waits for the next picture and leaves it announced (not acknowledged).
  bool WaitHeld(Shown* shown = nullptr,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // Up to `n` pictures (n == 0: until the thread ends); fewer when the thread
  // ends, when one wait exceeds `timeout` or `overall` has passed.
  std::vector<Shown> Take(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                          std::chrono::milliseconds overall = std::chrono::milliseconds(60000));
  std::vector<Shown> PlayToEnd(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return Take(0, timeout);
  }

 private:
  void Record(Shown* shown) const;

  Talvix::FFMpegFunc& p_;
  std::size_t bytes_;
  Acknowledge how_;
};

// A synchronized host that polls FrameDecoded instead of sleeping in WaitForPicture:
// waits up to `timeout` for the next picture, stores its time in *shown_ts (read
// before the acknowledgement: after it the thread may already publish the next
// picture) and acknowledges it. False when none came in time or the thread ended.
bool NextPicture(Talvix::FFMpegFunc& p,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000),
                 double* shown_ts = nullptr);

}  // namespace talvix_test
