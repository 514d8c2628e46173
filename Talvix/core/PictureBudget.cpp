/*
 * Estimates a decoded picture's bytes to cap a codec context's frame threads, which must happen
 * before avcodec_open2 starts them, and to decide whether pictures may be decoded ahead.
 */
#include "core/PictureBudget.h"

#include <algorithm>
#include <thread>

#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// FFmpeg's own automatic choice: one thread per core and one more, at most 16.
int AutomaticThreads() noexcept {
  // May return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(cores + 1, 16u));
}

}  // namespace

long long PictureBytes(int width, int height, int format) noexcept {
  // Widened before multiplying, so large dimensions do not overflow int.
  const long long planar420 = static_cast<long long>(width) * height * 3 / 2;
  if (format < 0) return planar420;
  const int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(format), width, height, 64);
  return bytes > 0 ? std::max<long long>(bytes, planar420) : planar420;
}

void FitDecoderThreads(AVCodecContext* codec_ctx, int width, int height, int format) noexcept {
  if (!(codec_ctx->thread_type & FF_THREAD_FRAME)) return;
  // At least 1, so a zero-sized picture cannot cause a division by zero below.
  const long long picture = std::max(1LL, PictureBytes(width, height, format));
  // A frame thread holds about 2.3 pictures (docs/performance.md, "Figures behind
  // the engine's constants").
  const long long fit = kDecodedPictureBudget * 10 / (picture * 23);
  const int wanted = codec_ctx->thread_count > 0 ? codec_ctx->thread_count : AutomaticThreads();
  if (fit >= wanted) return;
  // In 4:2:0, fit is 9 at 3840x2160 but 1 at 8192x8192, where frame threading is dropped and
  // thread_count stays as asked.
  if (fit < 2) {
    codec_ctx->thread_type = FF_THREAD_SLICE;
    return;
  }
  codec_ctx->thread_count = static_cast<int>(fit);
}

bool DecodeAheadFits(int width, int height, int format) noexcept {
  return PictureBytes(width, height, format) < kLargestPictureAhead;
}

}  // namespace Talvix::detail
