// The one decode function of the engine, shared by playback and the seek's
// catch-up: it feeds one packet (or the end-of-stream marker) and hands every
// picture the decoder has ready to a handler.
#pragma once

#include "core/FfmpegApi.h"

namespace Talvix::detail {

// Unrefs a reused packet when a read's scope ends, on every path.
struct PacketUnref {
  AVPacket* packet;
  ~PacketUnref() { av_packet_unref(packet); }
};

enum class DecodeResult {
  NeedInput,    // the packet was taken and every ready picture handed over: read the next
  EndOfStream,  // drained (packet was null): every picture the decoder held was handed over
  Stopped,      // the handler asked to stop (a stop or seek request); the rest stays queued
  Failed,       // the decoder refused the packet as invalid or failed; the packet is dropped
};

// Sends `packet` (nullptr: drain) to `codec_ctx` and receives into `frame` until
// the decoder needs input again. `on_picture(frame)` returns false to stop early.
//
// AVERROR(EAGAIN) from send means the decoder's output was not collected yet, never
// that the packet is unwanted: receive first, then send the same packet again, so
// no packet is ever dropped for a full decoder. AVERROR_EOF from send with a real
// packet means the decoder was drained before: flushing returns it to taking input.
template <class OnPicture>
DecodeResult DecodePacket(AVCodecContext* codec_ctx, const AVPacket* packet, AVFrame* frame,
                          OnPicture&& on_picture) {
  int r = avcodec_send_packet(codec_ctx, packet);
  if (r == AVERROR_EOF && packet) {
    avcodec_flush_buffers(codec_ctx);
    r = avcodec_send_packet(codec_ctx, packet);
  }
  bool resend = r == AVERROR(EAGAIN);
  // A second drain request on a drained decoder answers AVERROR_EOF: just collect.
  if (r < 0 && !resend && !(r == AVERROR_EOF && !packet)) return DecodeResult::Failed;
  for (;;) {
    r = avcodec_receive_frame(codec_ctx, frame);
    if (r == AVERROR(EAGAIN)) {
      if (!resend) return DecodeResult::NeedInput;
      // Output collected: the decoder must take the packet now. If it still
      // answers EAGAIN it breaks its contract; give up rather than spin.
      resend = false;
      r = avcodec_send_packet(codec_ctx, packet);
      if (r < 0) return DecodeResult::Failed;
      continue;
    }
    if (r == AVERROR_EOF) return DecodeResult::EndOfStream;
    if (r < 0) return DecodeResult::Failed;
    if (!on_picture(frame)) return DecodeResult::Stopped;
  }
}

}  // namespace Talvix::detail
