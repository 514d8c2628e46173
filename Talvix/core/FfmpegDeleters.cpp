extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/FfmpegHandles.h"
#include "core/PlayerImpl.h"

namespace Talvix::detail {

void FormatCtxDeleter::operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
void CodecCtxDeleter::operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
void FrameDeleter::operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
void PacketDeleter::operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
void SwsCtxDeleter::operator()(SwsContext* p) const noexcept { sws_freeContext(p); }
void FrameBufferDeleter::operator()(std::uint8_t* p) const noexcept {
  FFMpegFunc::av_free(p);
}

}  // namespace Talvix::detail
