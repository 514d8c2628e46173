#include "core/Converter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <pthread.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

#include "core/PicturePadding.h"

namespace Talvix::detail {
namespace {

// Scaling is the costly step of the conversion (a bicubic downscale costs
// several times the plain format change), and one converter thread, even on a
// conversion lane of its own, falls behind the decoder's frame threads: spread
// over two slice threads it keeps up with them. Every further slice thread is one
// more wake-up per picture, and on a busy machine one more thread that must get a
// core before the picture is done: the CPU time per picture rises with each,
// while the rate does not. Without a size change libswscale's direct format
// conversion is faster on one thread than split (and, on a conversion lane, no
// longer holds up the decoder), so it stays there. The measurements behind the
// two: docs/performance.md, "Figures behind the engine's constants".
constexpr int kMaxScaleThreads = 2;

// libswscale's SIMD output stores whole blocks of pixels (up to 16), so the end of a
// row that is no multiple of the block spills into the first pixels of the next
// row, and the last row's past the picture.
// - With slices the next row may belong to a slice already written, whose first
//   pixels the spill then corrupts (seen at 100x80, 66x39, 14x70): slices only for
//   widths that are a multiple of 16, which never spill.
// - Without a size change, the direct YUV-to-RGB converters (yuv420p, yuvj420p,
//   yuv422p, yuvj422p and yuva420p at an even height, to any RGB output) check the
//   destination's stride instead and, where a whole last block does not fit into
//   it, leave the row's last width % 16 pixels unwritten (17 to 23, 33 to 39, ...
//   wide, on AVX2). ffmpeg's own frames have padded rows, so there every pixel is
//   converted. Every other conversion writes each row whole, spill or not.
//   Converting such a picture into padded rows and packing them into the host's
//   tight ones costs a second pass over every byte (see docs/performance.md), so
//   it is converted straight into the host's rows and only the right edge is
//   converted again, into padded rows of its own, and copied over the rows' ends
//   (ConvertRightEdge; at every width that is no multiple of 16, so that narrower
//   blocks are covered too). These converters treat each pixel on its own (one
//   chroma sample per two pixels, no filter), so the edge's pixels equal those of
//   the whole picture's conversion.
constexpr int kSpillFreeWidthMultiple = 16;
// The right edge converted again: the last whole block before the tail and the
// tail (17 to 31 pixels), starting at a multiple of 16, so that the chroma planes'
// samples start on a pair of pixels. Narrower pictures go through padded rows
// whole (ConvertRightEdge needs a whole block before the tail).
constexpr int kRightEdgeBlocks = 1;
constexpr int kRowAlignment = 64;
// Linux keeps 15 characters of a thread name (and its terminating zero).
constexpr const char* kSliceThreadName = "TalvixScale";
constexpr std::size_t kThreadNameBytes = 16;
// Rows per slice, at the least, for the direct converters: they convert two rows
// at a time (sharing one chroma row), so every slice starts on an even row.
constexpr int kUnscaledSliceRows = 2;

bool Scales(int src_w, int src_h, int dst_w, int dst_h) { return src_w != dst_w || src_h != dst_h; }

bool SpillFree(int dst_w) { return dst_w % kSpillFreeWidthMultiple == 0; }

// Without a size change, slices need rows that are padded as they are (the host's
// tight rows then take the threaded entry point as they are) and an even number
// of rows in every slice (libswscale splits the rows evenly).
bool UnscaledSlicesFit(int w, int h, AVPixelFormat format, int threads) {
  const int bpp = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(format)) / 8;
  return threads > 1 && bpp > 0 && w * bpp % kRowAlignment == 0 &&
         h % (kUnscaledSliceRows * threads) == 0;
}

// libswscale's choice of its direct YUV-to-RGB converter (the only ones that leave
// the rows' tails unwritten, see above): these source formats, an even height, an
// RGB output, no size change.
bool DirectYuvToRgb(int src_format, int h, AVPixelFormat dst_format) {
  switch (src_format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVA420P: return h % 2 == 0 && dst_format != AV_PIX_FMT_GRAY8;
    default: return false;
  }
}

// Where the right edge of a w-wide picture starts (see kRightEdgeBlocks).
int RightEdgeStart(int w) {
  return (w / kSpillFreeWidthMultiple - kRightEdgeBlocks) * kSpillFreeWidthMultiple;
}

// ffmpeg's scale filter reads the matrix from the picture's tag ("auto"), and takes
// BT.601 (BT.470BG) for untagged pictures, RGB, YCgCo and the reserved values.
const int* SourceMatrix(int colourspace) {
  if (colourspace < AVCOL_SPC_BT709 || colourspace > AVCOL_SPC_BT2020_CL ||
      colourspace == AVCOL_SPC_YCGCO)
    colourspace = AVCOL_SPC_BT470BG;
  return sws_getCoefficients(colourspace);
}

}  // namespace

bool WritesWithinRows(int out_w) noexcept { return out_w > 0 && SpillFree(out_w); }

int BytesPerPixel(AVPixelFormat format) noexcept {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  return d ? av_get_padded_bits_per_pixel(d) / 8 : 0;
}

int PaddedStride(int width, int bytes_per_pixel) noexcept {
  const int pixels =
      (width + kSpillFreeWidthMultiple - 1) / kSpillFreeWidthMultiple * kSpillFreeWidthMultiple;
  return (pixels * bytes_per_pixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

FramePtr AllocatePaddedPicture(int w, int h, AVPixelFormat format) {
  const int bpp = BytesPerPixel(format);
  if (w <= 0 || h <= 0 || bpp <= 0) return nullptr;
  FramePtr f(av_frame_alloc());
  if (!f) return nullptr;
  const int stride = PaddedStride(w, bpp);
  // Behind the last row: that row's spill (core/PicturePadding.h).
  const std::size_t size = static_cast<std::size_t>(stride) * h + kPictureTailPadding;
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
  edge_context_.reset();
  padded_.reset();
  edge_.reset();
  src_w_ = src_h_ = 0;
  src_format_ = -1;
  src_range_ = 0;
  colourspace_ = colour_range_ = -1;
}

bool PictureConverter::Prepare(int src_w, int src_h, int src_format, int src_range) {
  return Ensure(src_w, src_h, src_format, src_range);
}

SwsCtxPtr PictureConverter::Build(int src_w, int src_h, int dst_w, int dst_h, int threads) const {
  SwsCtxPtr c(sws_alloc_context());
  if (!c) return nullptr;
  // The options sws_getContext sets, plus the slice threads, plus, as ffmpeg's scale
  // filter does, the range the pictures are tagged with (a yuv420p picture may be
  // full range too, not only the yuvj* formats).
  SwsContext* raw = c.get();
  if (av_opt_set_int(raw, "srcw", src_w, 0) < 0 || av_opt_set_int(raw, "srch", src_h, 0) < 0 ||
      av_opt_set_int(raw, "src_format", src_format_, 0) < 0 ||
      av_opt_set_int(raw, "dstw", dst_w, 0) < 0 || av_opt_set_int(raw, "dsth", dst_h, 0) < 0 ||
      av_opt_set_int(raw, "dst_format", settings_.format, 0) < 0 ||
      av_opt_set_int(raw, "sws_flags", settings_.scaler, 0) < 0 ||
      av_opt_set_int(raw, "threads", threads, 0) < 0)
    return nullptr;
  if (src_range_ != AVCOL_RANGE_UNSPECIFIED &&
      av_opt_set_int(raw, "src_range", src_range_ == AVCOL_RANGE_JPEG, 0) < 0)
    return nullptr;
  if (threads <= 1) return sws_init_context(raw, nullptr, nullptr) < 0 ? nullptr : std::move(c);
  // libswscale's slice threads are started here and take the name of the thread
  // that starts them (the decoding thread's, a lane's): named for what they do, so
  // that a thread list tells them from the thread that decodes.
  char creator[kThreadNameBytes] = {};
  const bool named = pthread_getname_np(pthread_self(), creator, sizeof creator) == 0;
  if (named) pthread_setname_np(pthread_self(), kSliceThreadName);
  const int r = sws_init_context(raw, nullptr, nullptr);
  if (named) pthread_setname_np(pthread_self(), creator);
  return r < 0 ? nullptr : std::move(c);
}

bool PictureConverter::Ensure(int src_w, int src_h, int src_format, int src_range) {
  // The range is part of the build only where the source's colour is honoured.
  if (!settings_.source_colour) src_range = AVCOL_RANGE_UNSPECIFIED;
  if (context_ && src_w == src_w_ && src_h == src_h_ && src_format == src_format_ &&
      src_range == src_range_)
    return true;
  context_.reset();
  edge_context_.reset();
  colourspace_ = colour_range_ = -1;
  src_w_ = src_w;
  src_h_ = src_h;
  src_format_ = src_format;
  src_range_ = src_range;
  // sws_init_context with AV_PIX_FMT_NONE trips an assertion inside libswscale that
  // aborts the process: never ask for an unknown format.
  if (src_format < 0 || src_w <= 0 || src_h <= 0 || out_w_ <= 0 || out_h_ <= 0) return false;
  const bool scales = Scales(src_w, src_h, out_w_, out_h_);
  // What an unscaled conversion into the host's tight rows needs (see the top).
  if (!scales && !SpillFree(out_w_) && DirectYuvToRgb(src_format, src_h, settings_.format)) {
    const int edge_x = RightEdgeStart(out_w_);
    if (edge_x > 0) {
      const int edge_w = out_w_ - edge_x;
      if (!edge_ || edge_->width != edge_w)
        edge_ = AllocatePaddedPicture(edge_w, out_h_, settings_.format);
      if (!edge_) return false;
      edge_context_ = Build(edge_w, src_h, edge_w, out_h_, 1);
      if (!edge_context_) return false;
    } else {
      if (!padded_) padded_ = AllocatePaddedPicture(out_w_, out_h_, settings_.format);
      if (!padded_) return false;
    }
  }
  const int slice_threads = std::clamp(av_cpu_count(), 1, kMaxScaleThreads);
  const int threads =
      SpillFree(out_w_) && ((threads_ != ConverterThreads::One && scales) ||
                            (threads_ == ConverterThreads::AnySize &&
                             UnscaledSlicesFit(out_w_, out_h_, settings_.format, slice_threads)))
          ? slice_threads
          : 1;
  context_ = Build(src_w, src_h, out_w_, out_h_, threads);
  context_threads_ = threads;
  if (!context_) {
    edge_context_.reset();
    return false;
  }
  return true;
}

void PictureConverter::ApplyColour(const AVFrame* frame) {
  if (!settings_.source_colour) return;
  if (frame->colorspace == colourspace_ && frame->color_range == colour_range_) return;
  colourspace_ = frame->colorspace;
  colour_range_ = frame->color_range;
  // What ffmpeg's scale filter does with every picture by default: the matrix of
  // the picture's tag for both sides, its range when tagged (else the one the
  // context was built with), the rest as they are. The right edge's context takes
  // the same.
  for (SwsContext* c : {context_.get(), edge_context_.get()}) {
    if (!c) continue;
    int* inv_table = nullptr;
    int* table = nullptr;
    int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(c, &inv_table, &in_full, &table, &out_full, &brightness, &contrast,
                                 &saturation) < 0)
      continue;
    const int* matrix = SourceMatrix(frame->colorspace);
    if (frame->color_range != AVCOL_RANGE_UNSPECIFIED)
      in_full = frame->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(c, matrix, in_full, matrix, out_full, brightness, contrast,
                             saturation);
  }
}

void PictureConverter::ConvertRightEdge(const AVFrame* frame, AVFrame* dst) {
  // The source's planes from the edge's first column on: chroma planes advance by
  // the subsampled width (the edge starts at a multiple of 16, so on a whole sample).
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  const int edge_x = out_w_ - edge_->width;
  const std::uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
  for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->data[p]; ++p) {
    int step = 0;
    for (int k = 0; k < d->nb_components; ++k)
      if (d->comp[k].plane == p) step = std::max(step, d->comp[k].step);
    const int shift = p == 1 || p == 2 ? d->log2_chroma_w : 0;
    planes[p] = frame->data[p] + static_cast<std::ptrdiff_t>(edge_x >> shift) * step;
  }
  sws_scale(edge_context_.get(), planes, frame->linesize, 0, frame->height, edge_->data,
            edge_->linesize);
  const int bpp = BytesPerPixel(settings_.format);
  av_image_copy_plane(dst->data[0] + static_cast<std::ptrdiff_t>(edge_x) * bpp, dst->linesize[0],
                      edge_->data[0], edge_->linesize[0], edge_->width * bpp, out_h_);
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
    // Rows padded for the block stores (the conversion lanes', the turn's) take
    // every pixel as they are.
    const bool tight = dst->linesize[0] < PaddedStride(out_w_, BytesPerPixel(settings_.format));
    if (tight && padded_) {
      sws_scale(c, frame->data, frame->linesize, 0, frame->height, padded_->data,
                padded_->linesize);
      av_image_copy_plane(dst->data[0], dst->linesize[0], padded_->data[0], padded_->linesize[0],
                          out_w_ * BytesPerPixel(settings_.format), out_h_);
      return true;
    }
    if (context_threads_ > 1 && !tight && sws_scale_frame(c, dst, frame) >= 0) return true;
    sws_scale(c, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize);
    if (tight && edge_context_) ConvertRightEdge(frame, dst);
    return true;
  }
  // The threaded path (libswscale splits the output rows among its slice threads,
  // each with the full filter, so the result is that of one sws_scale call). It
  // takes references to both pictures, four allocations each time: on one thread
  // the plain call makes the same picture without them.
  if (context_threads_ > 1 && sws_scale_frame(c, dst, frame) >= 0) return true;
  sws_scale(c, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize);
  return true;
}

}  // namespace Talvix::detail
