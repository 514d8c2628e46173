#include "core/Converter.h"

#include <algorithm>

extern "C" {
#include <libavutil/cpu.h>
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

bool Scales(int src_w, int src_h, int dst_w, int dst_h) {
  return src_w != dst_w || src_h != dst_h;
}

// libswscale's SIMD output stores whole blocks of pixels, so the end of a row that
// is no multiple of the block spills into the first pixels of the next row. On one
// thread the next row is written afterwards and the spill vanishes; with slices
// the next row may belong to a slice already written, whose first pixels it then
// corrupts (seen at 100x80, 66x39, 14x70). Widths that are a multiple of 16 never
// spill (checked over every 8th width to 700 from yuv420p/422p/444p/nv12/yuvj420p).
constexpr int kSpillFreeWidthMultiple = 16;

bool SlicesAreSafe(int dst_w) { return dst_w % kSpillFreeWidthMultiple == 0; }

}  // namespace

SwsContext* BuildConverter(SwsContext* old, int src_w, int src_h, AVPixelFormat src_format,
                           int dst_w, int dst_h, ConverterThreads threading) {
  sws_freeContext(old);
  // sws_init_context with AV_PIX_FMT_NONE trips an assertion inside libswscale that
  // aborts the process: never ask for an unknown format.
  if (src_format == AV_PIX_FMT_NONE || src_w <= 0 || src_h <= 0) return nullptr;
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  // The options sws_getContext sets, plus the slice threads.
  const int threads =
      threading == ConverterThreads::Slices && Scales(src_w, src_h, dst_w, dst_h) &&
              SlicesAreSafe(dst_w)
          ? std::clamp(av_cpu_count(), 1, kMaxScaleThreads)
          : 1;
  if (av_opt_set_int(c, "srcw", src_w, 0) < 0 || av_opt_set_int(c, "srch", src_h, 0) < 0 ||
      av_opt_set_int(c, "src_format", src_format, 0) < 0 ||
      av_opt_set_int(c, "dstw", dst_w, 0) < 0 || av_opt_set_int(c, "dsth", dst_h, 0) < 0 ||
      av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGR24, 0) < 0 ||
      av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0) < 0 ||
      av_opt_set_int(c, "threads", threads, 0) < 0 || sws_init_context(c, nullptr, nullptr) < 0) {
    sws_freeContext(c);
    return nullptr;
  }
  return c;
}

void ScaleToBgr(SwsContext* converter, const AVFrame* frame, AVFrame* dst) {
  // The threaded path (libswscale splits the output rows among its slice threads,
  // each with the full filter, so the result is that of one sws_scale call).
  if (Scales(frame->width, frame->height, dst->width, dst->height) &&
      sws_scale_frame(converter, dst, frame) >= 0)
    return;
  sws_scale(converter, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize);
}

}  // namespace Talvix::detail
