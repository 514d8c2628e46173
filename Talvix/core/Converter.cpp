#include "core/Converter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

namespace Talvix::detail {
namespace {

// Scaling is the costly step of the conversion (at 1080p to 640x360 about five
// times the plain format change; at 480p to 640x360 as much CPU as decoding the
// picture), and one converter thread, even on a conversion lane of its own,
// falls behind the decoder's frame threads: spread over a few slice threads it
// keeps up with them. Beyond four the slices get thin, and on a busy machine every
// slice thread is one more that must get a core before the picture is done (eight
// measured 6-8 % slower than four with the cores taken by other work). Without a
// size change libswscale's direct format conversion is faster on one thread than
// split (and, on a conversion lane, no longer holds up the decoder), so it
// stays there.
constexpr int kMaxScaleThreads = 4;

// libswscale's SIMD output stores whole blocks of pixels (up to 16), so the end of a
// row that is no multiple of the block spills into the first pixels of the next
// row, and the last row's past the picture.
// - With slices the next row may belong to a slice already written, whose first
//   pixels the spill then corrupts (seen at 100x80, 66x39, 14x70): slices only for
//   widths that are a multiple of 16, which never spill.
// - Without a size change, the direct YUV-to-RGB converters (yuv420p, yuvj420p,
//   yuv422p to any RGB output) check the destination's stride instead and, where a
//   whole last block does not fit into it, leave the row's last width % 16 pixels
//   unwritten (17 to 23, 33 to 39, ... wide, on AVX2). ffmpeg's own frames have
//   padded rows, so there every pixel is converted: such a picture is converted
//   into padded rows first and packed into the host's tight ones.
constexpr int kSpillFreeWidthMultiple = 16;
// Behind the last row of a picture: the last row's spill (yuv420p to BGR24 at the
// source's own size, 2 pixels wide: 42 bytes beyond, on AVX2).
constexpr int kTailPadding = 256;
constexpr int kRowAlignment = 64;

bool Scales(int src_w, int src_h, int dst_w, int dst_h) {
  return src_w != dst_w || src_h != dst_h;
}

bool SpillFree(int dst_w) { return dst_w % kSpillFreeWidthMultiple == 0; }

// ffmpeg's scale filter reads the matrix from the picture's tag ("auto"), and takes
// BT.601 (BT.470BG) for untagged pictures, RGB, YCgCo and the reserved values.
const int* SourceMatrix(int colourspace) {
  if (colourspace < AVCOL_SPC_BT709 || colourspace > AVCOL_SPC_BT2020_CL ||
      colourspace == AVCOL_SPC_YCGCO)
    colourspace = AVCOL_SPC_BT470BG;
  return sws_getCoefficients(colourspace);
}

}  // namespace

int BytesPerPixel(AVPixelFormat format) noexcept {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  return d ? av_get_padded_bits_per_pixel(d) / 8 : 0;
}

int PaddedStride(int width, int bytes_per_pixel) noexcept {
  const int pixels = (width + kSpillFreeWidthMultiple - 1) / kSpillFreeWidthMultiple *
                     kSpillFreeWidthMultiple;
  return (pixels * bytes_per_pixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

FramePtr AllocatePaddedPicture(int w, int h, AVPixelFormat format) {
  const int bpp = BytesPerPixel(format);
  if (w <= 0 || h <= 0 || bpp <= 0) return nullptr;
  FramePtr f(av_frame_alloc());
  if (!f) return nullptr;
  const int stride = PaddedStride(w, bpp);
  const std::size_t size = static_cast<std::size_t>(stride) * h + kTailPadding;
  f->buf[0] = av_buffer_allocz(size);
  if (!f->buf[0]) return nullptr;
  f->data[0] = f->buf[0]->data;
  f->linesize[0] = stride;
  f->format = format;
  f->width = w;
  f->height = h;
  return f;
}

void PictureConverter::Configure(const ConversionSettings& settings, int out_w, int out_h,
                                 ConverterThreads threads) noexcept {
  Release();
  settings_ = settings;
  out_w_ = out_w;
  out_h_ = out_h;
  threads_ = threads;
}

void PictureConverter::Release() noexcept {
  context_.reset();
  padded_.reset();
  src_w_ = src_h_ = 0;
  src_format_ = -1;
  src_range_ = 0;
  colourspace_ = colour_range_ = -1;
}

bool PictureConverter::Prepare(int src_w, int src_h, int src_format, int src_range) {
  return Ensure(src_w, src_h, src_format, src_range);
}

bool PictureConverter::Ensure(int src_w, int src_h, int src_format, int src_range) {
  // The range is part of the build only where the source's colour is honoured.
  if (!settings_.source_colour) src_range = AVCOL_RANGE_UNSPECIFIED;
  if (context_ && src_w == src_w_ && src_h == src_h_ && src_format == src_format_ &&
      src_range == src_range_)
    return true;
  context_.reset();
  colourspace_ = colour_range_ = -1;
  src_w_ = src_w;
  src_h_ = src_h;
  src_format_ = src_format;
  src_range_ = src_range;
  // sws_init_context with AV_PIX_FMT_NONE trips an assertion inside libswscale that
  // aborts the process: never ask for an unknown format.
  if (src_format < 0 || src_w <= 0 || src_h <= 0 || out_w_ <= 0 || out_h_ <= 0) return false;
  const bool scales = Scales(src_w, src_h, out_w_, out_h_);
  if (!scales && !SpillFree(out_w_)) {
    if (!padded_) padded_ = AllocatePaddedPicture(out_w_, out_h_, settings_.format);
    if (!padded_) return false;
  }
  SwsContext* c = sws_alloc_context();
  if (!c) return false;
  SwsCtxPtr owned(c);
  const int threads = threads_ == ConverterThreads::Slices && scales && SpillFree(out_w_)
                          ? std::clamp(av_cpu_count(), 1, kMaxScaleThreads)
                          : 1;
  // The options sws_getContext sets, plus the slice threads, plus, as ffmpeg's scale
  // filter does, the range the pictures are tagged with (a yuv420p picture may be
  // full range too, not only the yuvj* formats).
  if (av_opt_set_int(c, "srcw", src_w, 0) < 0 || av_opt_set_int(c, "srch", src_h, 0) < 0 ||
      av_opt_set_int(c, "src_format", src_format, 0) < 0 ||
      av_opt_set_int(c, "dstw", out_w_, 0) < 0 || av_opt_set_int(c, "dsth", out_h_, 0) < 0 ||
      av_opt_set_int(c, "dst_format", settings_.format, 0) < 0 ||
      av_opt_set_int(c, "sws_flags", settings_.scaler, 0) < 0 ||
      av_opt_set_int(c, "threads", threads, 0) < 0)
    return false;
  if (src_range != AVCOL_RANGE_UNSPECIFIED &&
      av_opt_set_int(c, "src_range", src_range == AVCOL_RANGE_JPEG, 0) < 0)
    return false;
  if (sws_init_context(c, nullptr, nullptr) < 0) return false;
  context_ = std::move(owned);
  return true;
}

void PictureConverter::ApplyColour(const AVFrame* frame) {
  if (!settings_.source_colour) return;
  if (frame->colorspace == colourspace_ && frame->color_range == colour_range_) return;
  colourspace_ = frame->colorspace;
  colour_range_ = frame->color_range;
  // What ffmpeg's scale filter does with every picture by default: the matrix of
  // the picture's tag for both sides, its range when tagged (else the one the
  // context was built with), the rest as they are.
  int* inv_table = nullptr;
  int* table = nullptr;
  int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(context_.get(), &inv_table, &in_full, &table, &out_full,
                               &brightness, &contrast, &saturation) < 0)
    return;
  const int* matrix = SourceMatrix(frame->colorspace);
  if (frame->color_range != AVCOL_RANGE_UNSPECIFIED) in_full = frame->color_range == AVCOL_RANGE_JPEG;
  sws_setColorspaceDetails(context_.get(), matrix, in_full, matrix, out_full, brightness,
                           contrast, saturation);
}

bool PictureConverter::Convert(const AVFrame* frame, AVFrame* dst) {
  if (frame->width <= 0 || frame->height <= 0 || frame->format < 0) return false;
  // Geometry from the picture itself: the codec context lags behind under frame
  // threading, and a context made for another geometry would read beyond the
  // picture.
  if (!Ensure(frame->width, frame->height, frame->format, frame->color_range)) return false;
  ApplyColour(frame);
  SwsContext* c = context_.get();
  if (!Scales(frame->width, frame->height, out_w_, out_h_)) {
    const int bpp = BytesPerPixel(settings_.format);
    if (padded_ && dst->linesize[0] < PaddedStride(out_w_, bpp)) {
      sws_scale(c, frame->data, frame->linesize, 0, frame->height, padded_->data,
                padded_->linesize);
      av_image_copy_plane(dst->data[0], dst->linesize[0], padded_->data[0],
                          padded_->linesize[0], out_w_ * bpp, out_h_);
      return true;
    }
    sws_scale(c, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize);
    return true;
  }
  // The threaded path (libswscale splits the output rows among its slice threads,
  // each with the full filter, so the result is that of one sws_scale call).
  if (sws_scale_frame(c, dst, frame) >= 0) return true;
  sws_scale(c, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize);
  return true;
}

}  // namespace Talvix::detail
