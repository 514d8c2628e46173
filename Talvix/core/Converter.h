// Building the BGR converter and running it.
#pragma once

#include "core/FfmpegApi.h"

namespace Talvix::detail {

// Returns a converter from (src_w, src_h, src_format) to packed BGR24 at
// (dst_w, dst_h), bicubic, reusing `old` when it already fits; `old` is consumed
// (freed when it does not fit). Null when libswscale refuses the conversion.
SwsContext* BuildConverter(SwsContext* old, int src_w, int src_h, AVPixelFormat src_format,
                           int dst_w, int dst_h);

// Scales the whole picture in `frame` into the packed buffer described by
// dst_data / dst_linesize.
void ScaleToBgr(SwsContext* converter, const AVFrame* frame, uint8_t* const dst_data[4],
                const int dst_linesize[4]);

}  // namespace Talvix::detail
