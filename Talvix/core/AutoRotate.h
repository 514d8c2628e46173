// Turning pictures upright (SetAutoRotate): the converter scales into a picture of
// the source's orientation, which is then turned by a quarter, half or three
// quarters into the host's buffer. Everything is allocated when the pipeline is
// prepared; turning a picture allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/FfmpegApi.h"
#include "core/FfmpegHandles.h"

namespace Talvix::detail {

// Turns a packed BGR24 picture (src_w x src_h, stride 3 * src_w) by `degrees`
// clockwise (90, 180 or 270) into dst, which is src_h x src_w for 90 and 270 and
// src_w x src_h for 180 (stride 3 * its width).
void RotateBgr(const std::uint8_t* src, int src_w, int src_h, int degrees, std::uint8_t* dst);
// The same for a packed picture of 1, 3 or 4 bytes per pixel whose rows are
// src_stride bytes apart; dst is packed.
void RotatePacked(const std::uint8_t* src, std::size_t src_stride, int src_w, int src_h,
                  int bytes_per_pixel, int degrees, std::uint8_t* dst);

class PictureRotator {
 public:
  // The host's setting, read by the next StartStreaming.
  void Enable(bool on) noexcept { wanted_.store(on, std::memory_order_relaxed); }
  bool Wanted() const noexcept { return wanted_.load(std::memory_order_relaxed); }

  // The output size a host's request gives: the stream's upright size when it
  // asked for the source's own (fw or fh not positive), its request otherwise.
  static void UprightOutputSize(int degrees, int stream_w, int stream_h, int& fw, int& fh);

  // Prepares turning by `degrees` into an out_w x out_h buffer of `format` (0: none,
  // nothing allocated). Throws std::bad_alloc.
  void Prepare(int degrees, int out_w, int out_h, AVPixelFormat format);
  void Release() noexcept;
  bool Active() const noexcept { return degrees_ != 0; }
  // The size the converter scales to: the output's before turning.
  int ScaleWidth() const noexcept { return scale_w_; }
  int ScaleHeight() const noexcept { return scale_h_; }
  // The frame the converter writes when active.
  AVFrame* ScaleTarget() const noexcept { return target_.get(); }
  // Turns the scaled picture into `dst` (the host's buffer).
  void Turn(std::uint8_t* dst) const noexcept;

 private:
  std::atomic<bool> wanted_{false};
  int degrees_ = 0;
  int scale_w_ = 0;
  int scale_h_ = 0;
  int bytes_per_pixel_ = 0;
  // The converter's picture before the turn, rows padded.
  FramePtr target_;
};

}  // namespace Talvix::detail
