// The decoding thread: start, stop, one turn of reading and decoding, the picture
// hand-over and the end of the source.
#include <pthread.h>

#include <algorithm>

#include "FFMpegFunc.h"
#include "core/PlayerImpl.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/ResultGuard.h"
#include "playback/DecodeStep.h"

namespace Talvix {
namespace {

// Linux limits thread names to 15 characters.
constexpr const char* kThreadName = "FFMpegVideoThre";
constexpr int kStartStopPollMs = 10;
constexpr int kAckPollMs = 1;
constexpr int kPausePollMs = 10;
constexpr int kDeadSourceBackoffMs = 10;
// Longest time StopThread lets a read finish before interrupting it.
constexpr int kGracefulStopMs = 250;


}  // namespace

int FFMpegFunc::StartThread(int timeout, bool sync) {
  Impl& d = *d_;
  return detail::GuardMethod(d.Failures, "StartThread", [&] {
    if (!d.PipelinePrepared) return kNotPrepared;
    if (!ThreadStopped.load(std::memory_order_acquire)) return kBusy;
    // A thread that ended by itself has set ThreadStopped as its last act: the join
    // returns at once.
    d.JoinThread();
    d.WaitShowEnd.store(sync, std::memory_order_relaxed);
    d.ThreadStarted.store(false, std::memory_order_relaxed);
    // Set here rather than by the thread, so that a StopThread issued before a
    // late thread begins is neither lost nor answered "stopped" too early.
    d.ThreadStop.store(false, std::memory_order_relaxed);
    d.AbortIo.store(false, std::memory_order_relaxed);
    ThreadStopped.store(false, std::memory_order_relaxed);
    try {
      d.Worker = std::thread(&FFMpegFunc::VideoThread, this);
    } catch (...) {
      ThreadStopped.store(true, std::memory_order_release);
      throw;
    }
    return detail::WaitForFlag(d.ThreadStarted, true, timeout, kStartStopPollMs) ? kOk : kTimedOut;
  });
}

int FFMpegFunc::StopThread(int timeout) {
  Impl& d = *d_;
  return detail::GuardMethod(d.Failures, "StopThread", [&] {
    // A stop seen between two reads leaves the source as it was, so a later
    // StartThread plays on; an interrupted read may not: an RTSP-over-TCP session
    // cut mid-packet loses its framing for good. So the thread first gets a quarter
    // of the wait, at most kGracefulStopMs, to finish the read it is in (a flowing
    // stream delivers a packet every few tens of ms); only a read still blocked
    // then, on a stalled peer, is interrupted. Without a wait it is interrupted now.
    const int grace = std::clamp(timeout / 4, 0, kGracefulStopMs);
    if (grace > 0) {
      d.RequestStop(false);
      if (detail::WaitForFlag(ThreadStopped, true, grace, kStartStopPollMs)) return kOk;
    }
    d.RequestStop(true);
    return detail::WaitForFlag(ThreadStopped, true, timeout - grace, kStartStopPollMs) ? kOk
                                                                                     : kTimedOut;
  });
}

void FFMpegFunc::Impl::RequestStop(bool interrupt_io) noexcept {
  ThreadStop.store(true, std::memory_order_relaxed);
  if (interrupt_io) AbortIo.store(true, std::memory_order_relaxed);
  // The thread may sleep on either of these; let it see the request now.
  self.FrameDecoded.NotifyWaiters();
  self.Pausing.NotifyWaiters();
}

void FFMpegFunc::Impl::JoinThread() noexcept {
  if (Worker.joinable() && Worker.get_id() != std::this_thread::get_id()) Worker.join();
}

double FFMpegFunc::GetTimeStamp() {
  Impl& d = *d_;
  return detail::GuardResult(0.0, [&] {
    const AVFormatContext* format_ctx = detail::Require(d.pFormatCtx).get();
    if (d.StreamIndex < 0 || static_cast<unsigned>(d.StreamIndex) >= format_ctx->nb_streams)
      throw detail::MissingHandle{};
    detail::Require(d.pFrameInput);
    return d.PublishedTs.load(std::memory_order_relaxed);
  });
}

void FFMpegFunc::VideoThread() {
  Impl& d = *d_;
  pthread_setname_np(pthread_self(), kThreadName);
  d.LastReadFailed = false;
  FrameDecoded.store(false, std::memory_order_relaxed);
  Pausing.store(false, std::memory_order_relaxed);
  // Last start-up write: StartThread returns only once the others are in place.
  d.ThreadStarted.store(true, std::memory_order_release);
  // No flush here: after a stop in mid-stream the decoder still holds the next
  // pictures (and the references the following packets need), and the queue the
  // pictures decoded ahead; flushing would drop them and make playback skip to the
  // next key frame. Every path that moves the position (a seek, the end of the
  // source) flushes itself.

  while (!d.ThreadStop.load(std::memory_order_relaxed)) {
    // A failure trapped in a turn ends that turn only.
    detail::GuardResult(0, [&] {
      d.RunTurn();
      return 0;
    });
  }
  // Release: the host may release every handle once it sees this. Nothing of the
  // object is touched after it but the flag's own wake-up.
  ThreadStopped.store(true, std::memory_order_release);
}

void FFMpegFunc::Impl::RunTurn() {
  if (SeekStep()) return;
  const bool sync = WaitShowEnd.load(std::memory_order_relaxed);
  // A picture decoded ahead goes to the host as soon as it has acknowledged.
  if (AheadCount > 0 && !self.FrameDecoded.load(std::memory_order_acquire) &&
      !self.Pausing.load(std::memory_order_relaxed) && !ShowAhead())
    return;
  if (sync && self.Pausing.load(std::memory_order_relaxed)) {
    WaitWhilePausedInSync();
    return;
  }
  AVPacket* packet = detail::Require(pPacket).get();
  detail::PacketUnref unref{packet};
  if (av_read_frame(pFormatCtx.get(), packet) < 0) {
    EndOfSource();
    return;
  }
  LastReadFailed = false;
  if (self.Pausing.load(std::memory_order_relaxed)) {
    if (!sync) {
      // Free-running pause: packets are read and discarded, one per 10 ms, so the
      // position moves on while paused.
      av_packet_unref(packet);
      detail::WaitForFlag(ThreadStop, true, kPausePollMs, kPausePollMs);
      return;
    }
    // Synchronized: a pause that arrived while this packet was read. The packet is
    // kept and decoded on resume: dropping it would lose its picture and corrupt
    // those that refer to it.
    if (!WaitWhilePausedInSync()) return;
  }
  if (packet->stream_index == StreamIndex) DecodeAndShow(packet);
}

detail::DecodeResult FFMpegFunc::Impl::DecodeAndShow(const AVPacket* packet) {
  return detail::DecodePacket(pCodecCtx.get(), packet, pFrameInput.get(),
                              [&](AVFrame*) { return ShowPicture(true); });
}

bool FFMpegFunc::Impl::ShowPicture(bool honour_pause) {
  AVFrame* frame = pFrameInput.get();
  if (WaitShowEnd.load(std::memory_order_relaxed)) {
    if (honour_pause && AheadEnabled &&
        (AheadCount > 0 || self.FrameDecoded.load(std::memory_order_acquire))) {
      // The host still holds a picture: keep this one for later (in order) and go
      // on decoding; only a full queue waits for the host.
      if (SeekPending()) return false;
      if (AheadCount == kAheadDepth && !ShowAhead()) return false;
      av_frame_move_ref(AheadFrames[(AheadFirst + AheadCount) % kAheadDepth].get(), frame);
      ++AheadCount;
      return true;
    }
    // The buffer and the published time stay as the host sees them until it has
    // acknowledged the previous picture; decoding this one went on meanwhile.
    if (!WaitForAcknowledgement()) return false;
    // A pause that came while the host looked at the previous picture holds this one.
    if (honour_pause && self.Pausing.load(std::memory_order_relaxed) && !WaitWhilePausedInSync())
      return false;
  } else if (honour_pause && self.Pausing.load(std::memory_order_relaxed)) {
    return true;  // a free-running pause discards what is decoded
  }
  // A picture from before a pending seek would only delay the target.
  if (honour_pause && SeekPending()) return false;
  ShowFrame(frame);
  return true;
}

// Shows the oldest picture decoded ahead once the host has acknowledged the one it
// holds. False on a stop or seek request (the queue is then left as it is).
bool FFMpegFunc::Impl::ShowAhead() {
  if (!WaitForAcknowledgement()) return false;
  if (self.Pausing.load(std::memory_order_relaxed) && !WaitWhilePausedInSync()) return false;
  if (SeekPending()) return false;
  AVFrame* frame = AheadFrames[AheadFirst].get();
  ShowFrame(frame);
  av_frame_unref(frame);
  AheadFirst = (AheadFirst + 1) % kAheadDepth;
  --AheadCount;
  return true;
}

void FFMpegFunc::Impl::DropAhead() noexcept {
  for (auto& ahead : AheadFrames)
    if (ahead) av_frame_unref(ahead.get());
  AheadFirst = AheadCount = 0;
}

// Converts `frame` into the buffer, publishes its time and announces it; a picture
// that cannot be converted is skipped.
void FFMpegFunc::Impl::ShowFrame(const AVFrame* frame) {
  if (!ConvertToBgr(frame)) return;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    const AVRational tb = pFormatCtx->streams[StreamIndex]->time_base;
    PublishedTs.store(static_cast<double>(frame->best_effort_timestamp) *
                          (static_cast<double>(tb.num) / static_cast<double>(tb.den)),
                      std::memory_order_relaxed);
  }
  // Release: the picture and its time are in place before the host sees the flag.
  self.FrameDecoded.store(true, std::memory_order_release);
}

bool FFMpegFunc::Impl::WaitForAcknowledgement() {
  // Acquire: the host's reads of the buffer finish before we overwrite it.
  return detail::WaitForFlag(self.FrameDecoded, false, detail::kWaitForever, kAckPollMs,
                             [&] { return ThreadStop.load(std::memory_order_relaxed); });
}

bool FFMpegFunc::Impl::WaitWhilePausedInSync() {
  // A seek request ends the wait too: seeking while paused still shows the target.
  return detail::WaitForFlag(self.Pausing, false, detail::kWaitForever, kPausePollMs, [&] {
    return ThreadStop.load(std::memory_order_relaxed) || SeekPending();
  });
}

void FFMpegFunc::Impl::EndOfSource() {
  // Drain: the decoder still holds pictures (B-frame reordering, frame threads);
  // each is shown like any other. The flush returns the decoder to taking packets,
  // for a loop or a live source whose packets come back.
  const detail::DecodeResult drained = DecodeAndShow(nullptr);
  avcodec_flush_buffers(pCodecCtx.get());
  if (drained == detail::DecodeResult::Stopped) return;  // a stop or seek is handled next
  // Every picture decoded ahead is shown before the end is handled (a loop would
  // otherwise seek them away).
  while (AheadCount > 0)
    if (!ShowAhead()) return;

  const bool loop = self.LoopSet.load(std::memory_order_relaxed);
  if (!loop) {
    // In synchronized mode the host sees self.ThreadStopped only after the last picture.
    if (WaitShowEnd.load(std::memory_order_relaxed)) WaitForAcknowledgement();
    ThreadStop.store(true, std::memory_order_relaxed);
  }
  ReqSeekTs.store(0.0, std::memory_order_relaxed);
  // A looped source that cannot seek (a dead live stream), or whose restart failed
  // at once, would retry the read in a tight loop: back off.
  if (loop && (LastReadFailed || !StreamHasDuration()))
    detail::WaitForFlag(ThreadStop, true, kDeadSourceBackoffMs, kDeadSourceBackoffMs);
  LastReadFailed = true;
}

}  // namespace Talvix
