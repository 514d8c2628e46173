#include "core/Converter.h"

namespace Talvix::detail {

SwsContext* BuildConverter(SwsContext* old, int src_w, int src_h, AVPixelFormat src_format,
                           int dst_w, int dst_h) {
  // sws_getContext with AV_PIX_FMT_NONE trips an assertion inside libswscale that
  // aborts the process: never ask for an unknown format.
  if (src_format == AV_PIX_FMT_NONE || src_w <= 0 || src_h <= 0) {
    sws_freeContext(old);
    return nullptr;
  }
  return sws_getCachedContext(old, src_w, src_h, src_format, dst_w, dst_h, AV_PIX_FMT_BGR24,
                              SWS_BICUBIC, nullptr, nullptr, nullptr);
}

void ScaleToBgr(SwsContext* converter, const AVFrame* frame, uint8_t* const dst_data[4],
                const int dst_linesize[4]) {
  sws_scale(converter, frame->data, frame->linesize, 0, frame->height, dst_data, dst_linesize);
}

}  // namespace Talvix::detail
