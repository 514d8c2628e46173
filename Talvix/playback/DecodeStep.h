// The engine's one way of feeding the decoder, shared by playback, the seek's
// catch-up and the end-of-source drain: a packet goes in, and every picture the
// decoder has ready is received straight into a free slot of the picture queue.
#pragma once

#include "core/FfmpegApi.h"
#include "playback/PictureQueue.h"

namespace Talvix::detail {

// What became of one received picture.
enum class Offer {
  Keep,       // pushed into the queue
  Discard,    // not wanted (before a seek target, a free-running pause): dropped
  Interrupt,  // dropped, and the caller must act before decoding on (a re-seek)
};

enum class FeedResult {
  NeedInput,    // the packet was taken and every ready picture received: read the next
  QueueFull,    // the queue has no free slot; the packet, if not yet taken, stays pending
  EndOfStream,  // drained: every picture the decoder held has been received
  Interrupted,  // an offer answered Interrupt; the packet, if not yet taken, stays pending
};

// Sends the pending packet (`pending` true; `packet` nullptr means the
// end-of-stream marker, to drain) and receives into `queue`, handing each picture
// to `offer(frame)`. `pending` is cleared once the decoder has taken the packet
// (or refused it as invalid, when it is dropped): a packet still pending is the
// first thing the next call sends, so nothing is lost across a full queue or a
// stop of the thread.
//
// AVERROR(EAGAIN) from send means the decoder's output was not collected yet, never
// that the packet is unwanted: the pictures are received first, then the same
// packet is sent again. AVERROR_EOF with a real packet to send means the decoder
// was drained before: flushing returns it to taking input.
inline constexpr int kMaxSendRetries = 4;

template <class OfferPicture>
FeedResult FeedDecoder(AVCodecContext* codec_ctx, AVPacket* packet, bool& pending,
                       PictureQueue& queue, OfferPicture&& offer) {
  // A decoder that keeps answering EAGAIN to send while receive gives nothing
  // breaks its contract; the packet is then dropped rather than spun on.
  int send_retries = 0;
  for (;;) {
    while (AVFrame* slot = queue.Writable()) {
      const int r = avcodec_receive_frame(codec_ctx, slot);
      if (r == AVERROR_EOF) {
        if (!(pending && packet)) return FeedResult::EndOfStream;
        // Drained before, and a real packet waits: the decoder takes input again
        // once flushed.
        avcodec_flush_buffers(codec_ctx);
        continue;
      }
      // EAGAIN: input wanted. Any other error concerns one picture; decoding goes
      // on with the next packet.
      if (r < 0) break;
      const Offer o = offer(slot);
      if (o == Offer::Keep) {
        queue.Push();
      } else {
        av_frame_unref(slot);
        if (o == Offer::Interrupt) return FeedResult::Interrupted;
      }
    }
    if (queue.Full()) return FeedResult::QueueFull;
    if (!pending) return FeedResult::NeedInput;
    int r = avcodec_send_packet(codec_ctx, packet);
    if (r == AVERROR_EOF && packet) {
      avcodec_flush_buffers(codec_ctx);
      r = avcodec_send_packet(codec_ctx, packet);
    }
    if (r == AVERROR(EAGAIN) && ++send_retries <= kMaxSendRetries)
      continue;  // collect the output, then send again
    // Taken, or refused as invalid (dropped), or a second drain request on a
    // drained decoder (AVERROR_EOF): in each case nothing is left to send.
    pending = false;
    if (packet) av_packet_unref(packet);
  }
}

}  // namespace Talvix::detail
