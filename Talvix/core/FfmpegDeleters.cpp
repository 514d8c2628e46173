extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>

#include "core/FfmpegHandles.h"

namespace Talvix::detail {

// Closes the input's I/O as well as freeing the context, which is why OpenAttempt hands over only
// a context that opened. FFmpeg nulls the pointer it is given, here just the parameter's copy.
void FormatCtxDeleter::operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
void CodecCtxDeleter::operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
// Also drops the frame's references to its data buffers; one still referenced elsewhere stays
// alive.
void FrameDeleter::operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
void PacketDeleter::operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
void SwsCtxDeleter::operator()(SwsContext* p) const noexcept { sws_freeContext(p); }
// Picture buffers come from std::malloc (the pipeline's and the rotator's).
void FrameBufferDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

}  // namespace Talvix::detail
