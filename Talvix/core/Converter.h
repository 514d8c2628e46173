// Turning decoded pictures into the host's packed picture: size, pixel format and
// colour, the way ffmpeg's scale filter does it.
#pragma once

#include <atomic>

#include "core/FfmpegApi.h"
#include "core/FfmpegHandles.h"

namespace Talvix::detail {

// Slices: a converter that changes the size runs on libswscale's slice threads (see
// PictureConverter::Convert), one that keeps it on the calling thread. One: always
// the calling thread (the conversion lanes, which run several pictures at once
// instead). AnySize: slice threads also without a size change, where the rows
// allow it (a file's pictures shown at their own size, converted on a lane while
// the decoder goes on: there the one lane's format change is what holds the rate).
enum class ConverterThreads { Slices, One, AnySize };

// What the host asked the conversion to make (settled by StartStreaming).
struct ConversionSettings {
  AVPixelFormat format = AV_PIX_FMT_BGR24;  // the packed output format
  int scaler = SWS_BICUBIC;                 // libswscale's scaling algorithm flag
  // True: the matrix and range the source's pictures are tagged with, as ffmpeg's
  // scale filter reads them. False: libswscale's defaults (BT.601, and full range
  // only for the yuvj* formats), what cv2 and PyAV answer.
  bool source_colour = true;
};

// The host's choice, read by the next StartStreaming (any thread, relaxed: a setting
// read once, before the decoding thread exists).
class ConversionChoice {
 public:
  void SetFormat(AVPixelFormat format) noexcept {
    format_.store(format, std::memory_order_relaxed);
  }
  void SetScaler(int scaler) noexcept { scaler_.store(scaler, std::memory_order_relaxed); }
  void SetSourceColour(bool on) noexcept { source_colour_.store(on, std::memory_order_relaxed); }
  ConversionSettings Read() const noexcept {
    return {static_cast<AVPixelFormat>(format_.load(std::memory_order_relaxed)),
            scaler_.load(std::memory_order_relaxed),
            source_colour_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<int> format_{AV_PIX_FMT_BGR24};
  std::atomic<int> scaler_{SWS_BICUBIC};
  std::atomic<bool> source_colour_{true};
};

// Bytes per pixel of a packed output format (1, 3 or 4).
int BytesPerPixel(AVPixelFormat format) noexcept;

// A stride for out_w pixels of `bytes_per_pixel` that libswscale's block stores
// never overrun into the next row (rounded up to 64 bytes).
int PaddedStride(int width, int bytes_per_pixel) noexcept;

// Whether a picture out_w pixels wide is converted without a byte written past the
// end of any row (out_w * bytes per pixel): such pictures may be converted straight
// into tight rows back to back, the last one ending where its buffer ends. Others
// are converted into a padded picture (AllocatePaddedPicture) and copied out.
bool WritesWithinRows(int out_w) noexcept;

// A frame owning a cleared picture of w x h in `format`, rows PaddedStride apart,
// with room behind the last row for the block stores; null when out of memory.
FramePtr AllocatePaddedPicture(int w, int h, AVPixelFormat format);

// One source geometry's libswscale context, rebuilt when the pictures change
// size, format or range, and the colour details applied to it.
class PictureConverter {
 public:
  // The output: out_w x out_h in settings.format. Drops the context.
  void Configure(const ConversionSettings& settings, int out_w, int out_h,
                 ConverterThreads threads) noexcept;
  // Builds the context for pictures of src_w x src_h in src_format (an AVPixelFormat)
  // and src_range (an AVColorRange) now, so that the first picture allocates
  // nothing; false when libswscale refuses the conversion.
  bool Prepare(int src_w, int src_h, int src_format, int src_range);
  // Converts the whole picture into dst, a frame describing an out_w x out_h
  // picture of the output format (data[0], linesize[0], width, height, format,
  // and a buf[0] referencing it for libswscale's threaded entry point). False:
  // the picture has no usable geometry, or libswscale refuses it.
  bool Convert(const AVFrame* frame, AVFrame* dst);
  void Release() noexcept;
  // What Configure settled.
  const ConversionSettings& Settings() const noexcept { return settings_; }
  int OutputWidth() const noexcept { return out_w_; }
  int OutputHeight() const noexcept { return out_h_; }
  ConverterThreads Threads() const noexcept { return threads_; }

 private:
  bool Ensure(int src_w, int src_h, int src_format, int src_range);
  // A context from the source's format and range (src_format_, src_range_) to the
  // output format, src_w x src_h to dst_w x dst_h.
  SwsCtxPtr Build(int src_w, int src_h, int dst_w, int dst_h, int threads) const;
  void ApplyColour(const AVFrame* frame);
  // Converts the picture's right edge into edge_ and copies it over dst's rows' ends.
  void ConvertRightEdge(const AVFrame* frame, AVFrame* dst);

  ConversionSettings settings_;
  int out_w_ = 0;
  int out_h_ = 0;
  ConverterThreads threads_ = ConverterThreads::Slices;
  SwsCtxPtr context_;
  int context_threads_ = 1;  // the slice threads context_ was built with
  int src_w_ = 0, src_h_ = 0, src_format_ = -1, src_range_ = 0;
  // The colour details last given to context_ (-1: none yet).
  int colourspace_ = -1, colour_range_ = -1;
  // Where a conversion at the source's size goes first when the destination's rows
  // are too tight for libswscale's block stores and the picture is narrower than
  // 32 (see Convert); then packed into dst.
  FramePtr padded_;
  // The right edge of wider such pictures, converted again by edge_context_ into
  // padded rows (see core/Converter.cpp).
  SwsCtxPtr edge_context_;
  FramePtr edge_;
};

}  // namespace Talvix::detail
