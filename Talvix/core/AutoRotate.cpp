// Turning BGR pictures by quarter turns.
#include "core/AutoRotate.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// The converter's vector stores run past a row's end (see the picture buffer's
// padding in Pipeline.cpp); the scaled picture keeps the same margin.
constexpr std::size_t kTailPadding = 256;
// A quarter turn reads rows and writes columns: done in tiles that stay in the
// cache on both sides.
constexpr int kTile = 32;

inline void CopyPixel(const std::uint8_t* s, std::uint8_t* d) {
  d[0] = s[0];
  d[1] = s[1];
  d[2] = s[2];
}

}  // namespace

void RotateBgr(const std::uint8_t* src, int src_w, int src_h, int degrees, std::uint8_t* dst) {
  const std::size_t src_stride = static_cast<std::size_t>(src_w) * 3;
  if (degrees == 180) {
    for (int y = 0; y < src_h; ++y) {
      const std::uint8_t* s = src + static_cast<std::size_t>(y) * src_stride;
      std::uint8_t* d = dst + static_cast<std::size_t>(src_h - 1 - y) * src_stride +
                        static_cast<std::size_t>(src_w - 1) * 3;
      for (int x = 0; x < src_w; ++x, s += 3, d -= 3) CopyPixel(s, d);
    }
    return;
  }
  // 90 clockwise: source (x, y) lands at (src_h - 1 - y, x); 270: at (y, src_w - 1 - x).
  const std::size_t dst_stride = static_cast<std::size_t>(src_h) * 3;
  const bool clockwise = degrees == 90;
  for (int ty = 0; ty < src_h; ty += kTile) {
    const int y_end = std::min(src_h, ty + kTile);
    for (int tx = 0; tx < src_w; tx += kTile) {
      const int x_end = std::min(src_w, tx + kTile);
      for (int y = ty; y < y_end; ++y) {
        const std::uint8_t* s = src + static_cast<std::size_t>(y) * src_stride +
                                static_cast<std::size_t>(tx) * 3;
        const std::size_t column = static_cast<std::size_t>(clockwise ? src_h - 1 - y : y) * 3;
        for (int x = tx; x < x_end; ++x, s += 3) {
          const int row = clockwise ? x : src_w - 1 - x;
          CopyPixel(s, dst + static_cast<std::size_t>(row) * dst_stride + column);
        }
      }
    }
  }
}

void PictureRotator::UprightOutputSize(int degrees, int stream_w, int stream_h, int& fw, int& fh) {
  if (fw > 0 && fh > 0) return;
  const bool quarter = degrees == 90 || degrees == 270;
  fw = quarter ? stream_h : stream_w;
  fh = quarter ? stream_w : stream_h;
}

void PictureRotator::Prepare(int degrees, int out_w, int out_h) {
  Release();
  if (degrees != 90 && degrees != 180 && degrees != 270) return;
  const bool quarter = degrees != 180;
  const int w = quarter ? out_h : out_w;
  const int h = quarter ? out_w : out_h;
  const int size = av_image_get_buffer_size(AV_PIX_FMT_BGR24, w, h, 1);
  if (size < 0) throw std::bad_alloc();
  buffer_.reset(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size) + kTailPadding)));
  target_.reset(av_frame_alloc());
  if (!buffer_ || !target_) throw std::bad_alloc();
  av_image_fill_arrays(target_->data, target_->linesize, buffer_.get(), AV_PIX_FMT_BGR24, w, h, 1);
  target_->format = AV_PIX_FMT_BGR24;
  target_->width = w;
  target_->height = h;
  // A reference for the converter's threaded entry point; the buffer is owned by buffer_.
  target_->buf[0] = av_buffer_create(buffer_.get(), static_cast<std::size_t>(size),
                                     [](void*, std::uint8_t*) {}, nullptr, 0);
  if (!target_->buf[0]) throw std::bad_alloc();
  degrees_ = degrees;
  scale_w_ = w;
  scale_h_ = h;
}

void PictureRotator::Release() noexcept {
  target_.reset();  // its reference before the buffer it describes
  buffer_.reset();
  degrees_ = scale_w_ = scale_h_ = 0;
}

void PictureRotator::Turn(std::uint8_t* dst) const noexcept {
  RotateBgr(buffer_.get(), scale_w_, scale_h_, degrees_, dst);
}

}  // namespace Talvix::detail

