// Reopening a live network source that failed (SetReconnect): on the decoding
// thread, with growing waits between attempts, each ended at once by a stop.
#include "core/Reconnect.h"

#include <cstring>
#include <string>

#include "FFMpegFunc.h"
#include "core/Diagnostics.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/Pipeline.h"
#include "core/Seekability.h"
#include "core/Source.h"
#include "core/StreamInfo.h"

namespace Talvix::detail {
namespace {

// The longest wait SetReconnect accepts: an hour.
constexpr int kMaxBackoffLimitMs = 3600 * 1000;
// How much of a reopened stream its stream information reads (FFmpeg's default
// is 5 s). The stream is known from the first open; what is left to learn
// (parameter sets, the size) comes with the first key frame. On a live RTSP
// stream this makes the reopen several times faster (docs/performance.md), most of the
// default going to estimating a frame rate the first open already knows.
constexpr std::int64_t kReopenAnalyzeUs = 100 * 1000;

// The running decoder can go on with the new session's stream: same codec and the
// same out-of-band parameter sets. A size change within them is the decoder's own
// business (and the converter's geometry check).
bool SameDecoderParameters(const AVCodecContext* codec_ctx, const AVCodecParameters* par) {
  if (codec_ctx->codec_id != par->codec_id) return false;
  if (codec_ctx->extradata_size != par->extradata_size) return false;
  return par->extradata_size == 0 ||
         std::memcmp(codec_ctx->extradata, par->extradata,
                     static_cast<std::size_t>(par->extradata_size)) == 0;
}

// A live network source's failed read in words: FFmpeg's alone would read like a
// normal end ("End of file"), e.g. "connection lost: End of file from the server".
std::string LostConnectionText(int read_error) {
  return "connection lost: " + FfmpegErrorText(read_error) +
         (read_error == AVERROR_EOF ? " from the server" : "");
}

}  // namespace

// One reopen of the live source; kOk once the new session replaced the failed
// one, else a code of OpenFile's or StartStreaming's with the reason.
static int ReopenSource(Source& source, Pipeline& pipeline, Diagnostics& diag,
                        std::string& reason) {
  FormatCtxPtr fresh;
  // A stop interrupts the attempt; the mode is back to Playing on every way out,
  // and the attempt's remains are closed without waiting on their peer.
  struct ModeGuard {
    detail::ReconnectState& state;
    FormatCtxPtr& fresh;
    ~ModeGuard() {
      state.SetMode(detail::IoMode::Discarding);
      fresh.reset();
      state.SetMode(detail::IoMode::Playing);
    }
  } guard{source.Reconnect, fresh};
  source.Reconnect.SetMode(detail::IoMode::Reopening);
  // The reopened session is the same source: its traits stay those of the open.
  SourceTraits reopened;
  if (const int r = source.OpenSource(source.Reconnect.Source.c_str(), fresh, reopened, reason,
                                      kReopenAnalyzeUs, /*retry=*/true);
      r != kOk)
    return r;

  const int stream_index = FirstVideoStream(fresh.get());
  if (stream_index < 0) {
    reason = "the source has no video stream";
    source.LastOpenFault.cause = FailureKind::NoVideo;
    return kNoVideoStream;
  }
  const AVCodecParameters* par = fresh->streams[stream_index]->codecpar;
  if (SameDecoderParameters(pipeline.pCodecCtx.get(), par)) {
    // What the decoder holds of the failed session would only delay the new one.
    avcodec_flush_buffers(pipeline.pCodecCtx.get());
  } else {
    CodecCtxPtr decoder;
    int averror = 0;
    if (const int r = pipeline.MakeDecoder(fresh.get(), stream_index, source.Traits.live, decoder,
                                           reason, averror);
        r != kOk) {
      source.LastOpenFault = {averror, FailureKind::Unsupported};
      return r;
    }
    // Pictures still queued keep their own references to the old decoder's buffers.
    pipeline.pCodecCtx = std::move(decoder);
  }
  // Host threads read the published information, never these handles, while the
  // thread runs: the swap needs no lock.
  std::swap(source.pFormatCtx, fresh);  // the failed session goes with the guard
  pipeline.StreamIndex = stream_index;
  diag.Info.Publish(DescribeSource(source.pFormatCtx.get(), pipeline.StreamIndex, source.Traits));
  return kOk;
}

bool RecoverLiveSource(Source& source, Pipeline& pipeline, Diagnostics& diag, const Flag& stop,
                       std::atomic<int>& state, int read_error) {
  // A file's failed read is its end; so is a local pipe's. Files are never reopened.
  if (!source.Traits.live || source.Traits.local) return false;
  // A live network source has no end of its own: whatever ended it is a failure.
  const std::string shown = detail::SourceForReason(source.Reconnect.Source);
  // A bound that cut the read (SourceBounds) says why in its own words.
  const std::string bound = source.Bounds.StopText();
  diag.RecordFailure("VideoThread", read_error,
                     (bound.empty() ? LostConnectionText(read_error) : bound) + " (" + shown + ")",
                     read_error, source.Bounds.StopKind());
  if (source.Reconnect.MaxBackoffMs.load(std::memory_order_relaxed) <= 0) return false;
  state.store(static_cast<int>(PlaybackState::Reconnecting), std::memory_order_relaxed);
  // Read at each failure, so a host may change it between two.
  detail::Backoff backoff(source.Reconnect.MaxBackoffMs.load(std::memory_order_relaxed));
  for (;;) {
    // The wait sleeps on the stop flag: StopThread, StopStreaming and the
    // destructor end it at once.
    const int wait_ms = backoff.Next();
    if (detail::WaitForFlag(stop, true, wait_ms, wait_ms)) break;
    std::string reason;
    int code = ReopenSource(source, pipeline, diag, reason);
    if (code == kOk) {
      source.Reconnect.Count.fetch_add(1, std::memory_order_relaxed);
      state.store(static_cast<int>(PlaybackState::Playing), std::memory_order_relaxed);
      return true;
    }
    if (stop.load(std::memory_order_relaxed)) break;
    diag.RecordFailure("Reconnect", code, reason + " (" + shown + ")", source.LastOpenFault.averror,
                       source.LastOpenFault.cause);
  }
  // Stopped while reconnecting: not the end of the source. The failed session
  // stays in place, and the next StartThread's first read fails and reconnects.
  return true;
}

int SetReconnect(ReconnectState& reconnect, Diagnostics& diag, int max_backoff_ms) {
  return GuardMethod(diag.Failures, "SetReconnect", [&] {
    if (max_backoff_ms < 0 || max_backoff_ms > kMaxBackoffLimitMs)
      return diag.Fail("SetReconnect", kInvalidArgument,
                       "the longest back-off must be 0 (off) to 3600000 ms, not " +
                           std::to_string(max_backoff_ms));
    reconnect.MaxBackoffMs.store(max_backoff_ms, std::memory_order_relaxed);
    return kOk;
  });
}

}  // namespace Talvix::detail
