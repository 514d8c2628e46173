// Seeking: the request, the demuxer seek and the catch-up to the target picture.
#include <cmath>
#include <cstdint>

#include "FFMpegFunc.h"
#include "core/PlayerImpl.h"
#include "core/FfmpegApi.h"
#include "core/ResultGuard.h"
#include "playback/DecodeStep.h"
#include "playback/Seekability.h"

namespace Talvix {
namespace {

// Far beyond any real stream, yet leaves demuxers room for their own arithmetic.
constexpr double kMaxTargetTicks = 4.0e18;


}  // namespace

void FFMpegFunc::Seek(double ts) {
  Impl& d = *d_;
  d.ReqSeekTs.store(ts, std::memory_order_relaxed);
  // A thread paused in synchronized mode waits on Pausing; the request ends that wait.
  Pausing.NotifyWaiters();
}

bool FFMpegFunc::Impl::StreamHasDuration() const {
  return detail::SourceCanSeek(pFormatCtx.get(), StreamIndex);
}

bool FFMpegFunc::Impl::SeekPending() const noexcept {
  const double req = ReqSeekTs.load(std::memory_order_relaxed);
  return req >= 0.0 && StreamHasDuration();  // NaN compares false
}

bool FFMpegFunc::Impl::SeekStep() {
  if (!StreamHasDuration()) return false;  // live source: the request stays pending
  if (!(ReqSeekTs.load(std::memory_order_relaxed) >= 0.0)) return false;
  // Taken with one exchange, so a Seek landing between a load and a store is kept.
  const double req = ReqSeekTs.exchange(-1.0, std::memory_order_relaxed);
  if (!(req >= 0.0)) return false;  // cancelled in between

  const AVRational tb = pFormatCtx->streams[StreamIndex]->time_base;
  const double ticks = req / (static_cast<double>(tb.num) / static_cast<double>(tb.den));
  // Truncated toward zero (0.3 s at 1/10 is 2 ticks: the quotient is just below 3);
  // infinity or absurd values are clamped, as converting them is undefined.
  const std::int64_t target = ticks < kMaxTargetTicks ? static_cast<std::int64_t>(ticks)
                                                      : static_cast<std::int64_t>(kMaxTargetTicks);
  const int r = avformat_seek_file(pFormatCtx.get(), StreamIndex, INT64_MIN, target, INT64_MAX, 0);
  if (r < 0) {
    // The host captures this with av_log_set_callback.
    av_log(nullptr, AV_LOG_WARNING, "Seek error! ret = %d\n", r);
    return false;
  }
  CarryOutSeek(target);
  return true;
}

void FFMpegFunc::Impl::CarryOutSeek(std::int64_t target) {
  avcodec_flush_buffers(pCodecCtx.get());
  DropAhead();  // decoded before the seek
  // libavformat no longer exposes the stream's last DTS; record the DTS of each
  // video packet read since the seek instead.
  std::int64_t last_dts = AV_NOPTS_VALUE;
  bool reached = false;
  auto on_picture = [&](AVFrame* frame) {
    if (reached) return ShowPicture(true);
    const bool at_target = last_dts != AV_NOPTS_VALUE && last_dts >= target &&
                           frame->best_effort_timestamp != AV_NOPTS_VALUE &&
                           frame->best_effort_timestamp >= target;
    if (!at_target) return true;  // discarded unconverted
    reached = true;
    // The target is shown even while paused.
    return ShowPicture(false);
  };

  AVPacket* packet = detail::Require(pPacket).get();
  while (!reached && !ThreadStop.load(std::memory_order_relaxed)) {
    detail::PacketUnref unref{packet};
    if (av_read_frame(pFormatCtx.get(), packet) < 0) {
      // The target lies beyond the last packet: drain with the same test, so nothing
      // from before the target is shown, and make the decoder ready for packets again.
      detail::DecodePacket(pCodecCtx.get(), nullptr, pFrameInput.get(), on_picture);
      avcodec_flush_buffers(pCodecCtx.get());
      return;
    }
    LastReadFailed = false;
    if (packet->stream_index != StreamIndex) continue;
    if (packet->dts != AV_NOPTS_VALUE) last_dts = packet->dts;
    if (detail::DecodePacket(pCodecCtx.get(), packet, pFrameInput.get(), on_picture) ==
        detail::DecodeResult::Stopped)
      return;
  }
}

}  // namespace Talvix
