// Turning BGR pictures by quarter turns.
#include "core/AutoRotate.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Converter.h"
#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// A quarter turn reads rows and writes columns: done in tiles that stay in the
// cache on both sides.
constexpr int kTile = 32;

// The pixel size is a template parameter, so each memcpy has a constant length. Source rows may be
// padded (src_stride), while dst is written without gaps; the two must not overlap.
template <int kBytes>
void TurnPacked(const std::uint8_t* src, std::size_t src_stride, int src_w, int src_h, int degrees,
                std::uint8_t* dst) {
  const std::size_t dst_row = static_cast<std::size_t>(src_w) * kBytes;
  if (degrees == 180) {
    for (int y = 0; y < src_h; ++y) {
      const std::uint8_t* s = src + static_cast<std::size_t>(y) * src_stride;
      // A half turn sends the first source pixel to the last place of the mirrored row, and d then
      // walks backwards. For a 4 x 2 picture of 3 bytes, pixel (0, 0) goes to row 1, byte 9.
      std::uint8_t* d = dst + static_cast<std::size_t>(src_h - 1 - y) * dst_row +
                        static_cast<std::size_t>(src_w - 1) * kBytes;
      for (int x = 0; x < src_w; ++x, s += kBytes, d -= kBytes) std::memcpy(d, s, kBytes);
    }
    return;
  }
  // 90 clockwise: source (x, y) lands at (src_h - 1 - y, x); 270: at (y, src_w - 1 - x).
  const std::size_t dst_stride = static_cast<std::size_t>(src_h) * kBytes;
  const bool clockwise = degrees == 90;
  for (int ty = 0; ty < src_h; ty += kTile) {
    // The last tile is clipped: a height of 70 gives rows 0-31, 32-63 and 64-69.
    const int y_end = std::min(src_h, ty + kTile);
    for (int tx = 0; tx < src_w; tx += kTile) {
      const int x_end = std::min(src_w, tx + kTile);
      for (int y = ty; y < y_end; ++y) {
        const std::uint8_t* s =
            src + static_cast<std::size_t>(y) * src_stride + static_cast<std::size_t>(tx) * kBytes;
        // One source row fills one destination column, so this offset holds for the whole inner
        // loop. With a 3 x 2 source, pixel (0, 0) lands in column 1, row 0 for 90, and in column
        // 0, row 2 for 270.
        const std::size_t column = static_cast<std::size_t>(clockwise ? src_h - 1 - y : y) * kBytes;
        for (int x = tx; x < x_end; ++x, s += kBytes) {
          const int row = clockwise ? x : src_w - 1 - x;
          std::memcpy(dst + static_cast<std::size_t>(row) * dst_stride + column, s, kBytes);
        }
      }
    }
  }
}

}  // namespace

// Pixel sizes other than 1, 3 and 4 leave dst untouched.
void RotatePacked(const std::uint8_t* src, std::size_t src_stride, int src_w, int src_h,
                  int bytes_per_pixel, int degrees, std::uint8_t* dst) {
  switch (bytes_per_pixel) {
    case 1: TurnPacked<1>(src, src_stride, src_w, src_h, degrees, dst); break;
    case 3: TurnPacked<3>(src, src_stride, src_w, src_h, degrees, dst); break;
    case 4: TurnPacked<4>(src, src_stride, src_w, src_h, degrees, dst); break;
    default: break;
  }
}

void RotateBgr(const std::uint8_t* src, int src_w, int src_h, int degrees, std::uint8_t* dst) {
  RotatePacked(src, static_cast<std::size_t>(src_w) * 3, src_w, src_h, 3, degrees, dst);
}

void PictureRotator::UprightOutputSize(int degrees, int stream_w, int stream_h, int& fw, int& fh) {
  // A request counts only when both sides are positive: 640 x 0 for a 1920 x 1080 stream at 90
  // becomes 1080 x 1920.
  if (fw > 0 && fh > 0) return;
  const bool quarter = degrees == 90 || degrees == 270;
  fw = quarter ? stream_h : stream_w;
  fh = quarter ? stream_w : stream_h;
}

void PictureRotator::Prepare(int degrees, int out_w, int out_h, AVPixelFormat format) {
  // Dropping the old state first leaves the rotator inactive if the angle needs no turn or the
  // allocation throws.
  Release();
  if (degrees != 90 && degrees != 180 && degrees != 270) return;
  const bool quarter = degrees != 180;
  // The sides are swapped back here: a 1080 x 1920 output at 90 is scaled as 1920 x 1080.
  const int w = quarter ? out_h : out_w;
  const int h = quarter ? out_w : out_h;
  // Padded rows: the converter writes every pixel in place (see core/Converter.cpp).
  target_ = AllocatePaddedPicture(w, h, format);
  if (!target_) throw std::bad_alloc();
  degrees_ = degrees;
  scale_w_ = w;
  scale_h_ = h;
  bytes_per_pixel_ = BytesPerPixel(format);
}

void PictureRotator::Release() noexcept {
  target_.reset();
  degrees_ = scale_w_ = scale_h_ = bytes_per_pixel_ = 0;
}

// Call only while Active(), since target_ is null otherwise. dst needs room for scale_w_ *
// scale_h_ * bytes_per_pixel_ bytes.
void PictureRotator::Turn(std::uint8_t* dst) const noexcept {
  RotatePacked(target_->data[0], static_cast<std::size_t>(target_->linesize[0]), scale_w_, scale_h_,
               bytes_per_pixel_, degrees_, dst);
}

}  // namespace Talvix::detail
