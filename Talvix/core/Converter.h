// Building the BGR converter and running it.
#pragma once

#include "core/FfmpegApi.h"

namespace Talvix::detail {

// Slices: a converter that changes the size runs on libswscale's slice threads (see
// ScaleToBgr), one that keeps it on the calling thread. One: always the calling
// thread (the conversion lanes, which run several pictures at once instead).
enum class ConverterThreads { Slices, One };

// Returns a converter from (src_w, src_h, src_format) to packed BGR24 at
// (dst_w, dst_h), bicubic; `old` is consumed (freed). Null when libswscale refuses
// the conversion.
SwsContext* BuildConverter(SwsContext* old, int src_w, int src_h, AVPixelFormat src_format,
                           int dst_w, int dst_h,
                           ConverterThreads threading = ConverterThreads::Slices);

// Scales the whole picture in `frame` into `dst`, a frame describing the packed
// BGR buffer: its data[0] / linesize[0], width, height, format and a buf[0] that
// references the buffer (libswscale's threaded entry point takes references to
// both pictures instead of copying them).
void ScaleToBgr(SwsContext* converter, const AVFrame* frame, AVFrame* dst);

}  // namespace Talvix::detail
